#include "schedule/zone.h"

#include <date/tz.h>

#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>

namespace ostrel::schedule {

namespace {

// Where the system keeps its compiled zone files, the database that date/tz reads too.
constexpr char kZoneDir[] = "/usr/share/zoneinfo/";

// Spans that date/tz ends at its own far end hold until the last listed change is past.
const Seconds kOpenEnd = Seconds(date::sys_days(date::year(9999) / 1 / 1).time_since_epoch());

// The yearly rule at the end of a compiled zone file (format version 2 and later): the text
// between the file's last two line ends. Null when there is none or it cannot be read.
std::shared_ptr<const PosixRule> ReadRule(const std::string& name) {
  std::ifstream in(kZoneDir + name, std::ios::binary);
  if (!in) return nullptr;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() < 6 || bytes.compare(0, 4, "TZif") != 0 || bytes[4] < '2' ||
      bytes.back() != '\n')
    return nullptr;
  size_t open = bytes.rfind('\n', bytes.size() - 2);
  if (open == std::string::npos) return nullptr;
  auto rule = PosixRule::Parse(std::string_view(bytes).substr(open + 1, bytes.size() - open - 2));
  if (!rule) return nullptr;
  return std::make_shared<const PosixRule>(*rule);
}

// Each zone's file is read once per process.
std::shared_ptr<const PosixRule> RuleOf(const std::string& name) {
  static std::mutex mu;  // guards rules
  static auto* rules = new std::map<std::string, std::shared_ptr<const PosixRule>, std::less<>>;
  std::lock_guard lock(mu);
  auto it = rules->find(name);
  if (it != rules->end()) return it->second;
  auto rule = ReadRule(name);
  rules->emplace(name, rule);
  return rule;
}

}  // namespace

base::Result<Zone> Zone::Load(std::string_view name) {
  if (name.empty()) return base::Fail(kUnknownZone);
  const date::time_zone* zone = nullptr;
  try {
    zone = date::locate_zone(name);
  } catch (const std::exception&) {
    return base::Fail(base::Error(kUnknownZone, "unknown time zone " + std::string(name)));
  }
  return Zone(zone, RuleOf(std::string(zone->name())));
}

OffsetSpan Zone::At(Seconds t) const {
  date::sys_info info = zone_->get_info(t);
  if (info.end < kOpenEnd || !after_last_) {
    return {.offset = info.offset, .begin = info.begin, .end = info.end};
  }
  OffsetSpan span = after_last_->At(t);
  span.begin = std::max(span.begin, info.begin);
  return span;
}

Seconds Zone::FromLocal(LocalSeconds wall) const {
  // The wall time read as UTC, then moved by the offset of the span it meets.
  Seconds as_utc(wall.time_since_epoch());
  OffsetSpan first = At(as_utc);
  Seconds t = as_utc - first.offset;
  if (t >= first.begin && t < first.end) return t;
  return as_utc - At(t).offset;
}

}  // namespace ostrel::schedule

#include "schedule/rule.h"

#include <date/date.h>

#include "schedule/record.h"
#include "schedule/zone.h"

namespace ostrel::schedule {

namespace {

// The rule without its zone; the zone is checked by loading it.
bool ValidFields(const Rule& r) {
  if (r.hour < 0 || r.hour > 23 || r.minute < 0 || r.minute > 59) return false;
  if (r.frequency == "daily") return true;
  if (r.frequency == "weekly") return r.weekday >= 0 && r.weekday <= 6;
  if (r.frequency == "monthly") return r.day >= 1 && r.day <= 28;
  return false;
}

bool RunsOn(const Rule& r, date::local_days day) {
  if (r.frequency == "weekly") return date::weekday(day).c_encoding() == r.weekday;
  if (r.frequency == "monthly")
    return static_cast<unsigned>(date::year_month_day(day).day()) == r.day;
  return true;
}

}  // namespace

base::Status Rule::Validate() const {
  if (!ValidFields(*this) || !Zone::Load(time_zone)) return base::Fail(kErrInvalidRule);
  return {};
}

Instant Rule::Find(Instant from, int direction) const {
  if (!ValidFields(*this)) return kZeroInstant;
  auto zone = Zone::Load(time_zone);
  if (!zone) return kZeroInstant;
  auto from_seconds = std::chrono::floor<std::chrono::seconds>(from);
  auto today = std::chrono::floor<date::days>(zone->ToLocal(from_seconds));
  // The search starts a day behind: a change that moves a run time across midnight (Santiago
  // changes at 24:00) can put the run of the day before or after on the starting day.
  for (int offset = -1; offset <= kSearchDays; ++offset) {
    // Whole calendar days, so a 23- or 25-hour day neither skips nor repeats a run.
    date::local_days day = today + date::days(direction * offset);
    // The day the candidate was built for decides, also when its time falls in a change that
    // moves it across midnight.
    if (!RunsOn(*this, day)) continue;
    LocalSeconds wall = day + std::chrono::hours(hour) + std::chrono::minutes(minute);
    Instant candidate = zone->FromLocal(wall);
    if (direction > 0 ? candidate > from : candidate <= from) return candidate;
  }
  return kZeroInstant;
}

Instant Rule::Next(Instant after) const { return Find(after, +1); }
Instant Rule::Last(Instant at_or_before) const { return Find(at_or_before, -1); }

std::string RuleJson(const Rule& rule) {
  // Strings and integers only: the encoding cannot fail.
  return *json::Marshal(rule);
}

base::Result<Rule> ParseRule(std::string_view text) {
  Rule rule;
  if (auto s = json::Decode(text, &rule, {.allow_unknown_fields = true}); !s)
    return base::Fail(s.error());
  return rule;
}

Instant Record::Due(Instant now) const {
  Instant last = rule.Last(now);
  if (IsZero(last) || last < created_at) return rule.Next(now);
  return last;
}

}  // namespace ostrel::schedule

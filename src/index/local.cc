// The local retrieval's binding, scope, periods and full-text queries.
#include "index/local.h"

#include <ctime>
#include <filesystem>

#include "index/schema.h"
#include "index/stems.h"
#include "runes/runes.h"

namespace ostrel::index {

namespace {

// Far beyond real dates yet below the int64_t maximum, so an open period needs no special case in
// a range comparison.
constexpr int64_t kOpenEnd = int64_t{1} << 62;

// The Unix millisecond of local midnight of the day `days_after` days after a valid
// YYYY-MM-DD day.
std::optional<int64_t> LocalMidnight(std::string_view day, int days_after) {
  // The length is checked first, so the fixed positions read below exist.
  if (day.size() != 10 || day[4] != '-' || day[7] != '-') return std::nullopt;
  int parts[3] = {0, 0, 0};
  const int starts[3] = {0, 5, 8}, lengths[3] = {4, 2, 2};
  for (int i = 0; i < 3; ++i) {
    for (int k = 0; k < lengths[i]; ++k) {
      char c = day[starts[i] + k];
      if (c < '0' || c > '9') return std::nullopt;
      parts[i] = parts[i] * 10 + (c - '0');
    }
  }
  // mktime normalises impossible days instead of refusing them: 2024-02-30 becomes 1 March, and
  // the changed day gives it away. Noon is used because a clock change can remove midnight.
  std::tm check{};
  check.tm_year = parts[0] - 1900;
  check.tm_mon = parts[1] - 1;
  check.tm_mday = parts[2];
  check.tm_hour = 12;
  check.tm_isdst = -1;
  if (std::mktime(&check) == -1 || check.tm_mday != parts[2] || check.tm_mon != parts[1] - 1) {
    return std::nullopt;  // such as 2024-02-30
  }
  std::tm tm{};
  tm.tm_year = parts[0] - 1900;
  tm.tm_mon = parts[1] - 1;
  // The day may run past the month's end, and mktime carries it over: 31 January plus one becomes
  // 1 February. Adding 24 hours instead would miss midnight on days when the clocks change.
  tm.tm_mday = parts[2] + days_after;
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  if (t == -1) return std::nullopt;
  return static_cast<int64_t>(t) * 1000;
}

}  // namespace

std::pair<int64_t, int64_t> PeriodRange(const Period& period) {
  int64_t from = LocalMidnight(period.date_from, 0).value_or(0);
  auto next = LocalMidnight(period.date_to, 1);
  // The end is inclusive, one millisecond before the next midnight. In UTC, 2024-03-01 to
  // 2024-03-01 gives 1709251200000 to 1709337599999.
  return {from, next ? *next - 1 : kOpenEnd};
}

std::string LocalDay(int64_t millis) {
  // Rounds down for times before 1970 too: -1 gives second -1, where plain division would give 0
  // and so the next day.
  std::time_t t = static_cast<std::time_t>(millis >= 0 ? millis / 1000 : (millis - 999) / 1000);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return buf;
}

std::string FtsPhrase(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string FtsQuery(std::string_view query) {
  std::string out;
  for (const std::string& word : QueryWords(query)) {
    if (!out.empty()) out += " OR ";
    // A word w with one stem s gives ({text} : "w" OR {stems} : "s"); the brackets keep each
    // word's alternatives together.
    out += "({text} : " + FtsPhrase(word);
    for (const std::string& stem : QueryStems(word)) out += " OR {stems} : " + FtsPhrase(stem);
    out += ")";
  }
  return out;
}

std::string NameQuery(std::string_view query) {
  std::string out;
  for (const std::string& word : QueryWords(query)) {
    if (!out.empty()) out += " OR ";
    out += FtsPhrase(word);
  }
  return out;
}

base::Result<std::vector<Searchable>> SearchableSources(const base::Context& ctx, Index& index) {
  auto sources = index.Sources(ctx);
  if (!sources) return base::Fail(sources.error());
  std::vector<Searchable> out;
  for (const Source& s : *sources) {
    // Estimated sources are still waiting, so they are not offered.
    if (s.estimated) continue;
    out.push_back({s.id, std::filesystem::path(s.path).filename().string(), s.scanning});
  }
  return out;
}

std::unique_ptr<Retrieval> Bind(std::shared_ptr<Index> index, std::string source,
                                std::vector<std::string> attached) {
  return std::make_unique<Local>(std::move(index), std::move(source), std::move(attached));
}

Local::Local(std::shared_ptr<index::Index> index, std::string source,
             std::vector<std::string> attached)
    : index_(std::move(index)), source_(std::move(source)) {
  auto json = json::Marshal(attached);
  // If the list cannot be written as JSON, the scope falls back to no attached files.
  attached_json_ = json ? *json : "[]";
}

// The order must follow the placeholders of kScope: source, source, attached ids, source. The
// caller's next free parameter is first + 4.
void Local::BindScope(db::Statement& q, int first) const {
  q.BindAt(first, source_);
  q.BindAt(first + 1, source_);
  q.BindAt(first + 2, attached_json_);
  q.BindAt(first + 3, source_);
}

}  // namespace ostrel::index

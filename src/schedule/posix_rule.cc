/*
 * Reads a POSIX TZ text and works out which UTC offset holds at an instant. Parse moves one
 * string_view forward through small readers, each taking its part off the front, so their order is
 * the grammar. It keeps offsets east of UTC and two yearly changes in local time. At turns those
 * changes into instants for three neighbouring years and finds the pair around the time asked for.
 */
#include "schedule/posix_rule.h"

#include <date/date.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>

namespace ostrel::schedule {

namespace {

base::Error Bad(std::string_view what) { return base::Error(kBadPosixRule, std::string(what)); }

// Consumes the character only on a match, so callers can use it to test for optional parts.
bool Take(std::string_view& s, char c) {
  if (s.empty() || s.front() != c) return false;
  s.remove_prefix(1);
  return true;
}

// Digits as a number no greater than limit; nullopt without a digit or past the limit.
std::optional<int> Number(std::string_view& s, int limit) {
  if (s.empty() || !std::isdigit(static_cast<unsigned char>(s.front()))) return std::nullopt;
  int n = 0;
  while (!s.empty() && std::isdigit(static_cast<unsigned char>(s.front()))) {
    n = n * 10 + (s.front() - '0');
    // Checked after each digit, so a long run of digits stops before n can overflow. Some digits
    // may be consumed by then, which does no harm as the callers give up on the text.
    if (n > limit) return std::nullopt;
    s.remove_prefix(1);
  }
  return n;
}

// A zone name: three or more letters, or anything of letters, digits, + and - inside <>.
base::Status Name(std::string_view& s) {
  size_t n = 0;
  if (Take(s, '<')) {
    while (n < s.size() && s[n] != '>') {
      char c = s[n];
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-')
        return base::Fail(Bad("bad character in a quoted zone name"));
      ++n;
    }
    // In "<+13-13" the scan meets legal characters up to the end and finds no closing bracket.
    if (n == s.size()) return base::Fail(Bad("unclosed zone name"));
    s.remove_prefix(n + 1);
  } else {
    while (n < s.size() && std::isalpha(static_cast<unsigned char>(s[n]))) ++n;
    s.remove_prefix(n);
  }
  // Holds for both forms, and n leaves out the brackets. "UT0" stops at the digit with n = 2 and
  // is refused.
  if (n < 3) return base::Fail(Bad("zone name shorter than three characters"));
  return {};
}

// [+-]hh[:mm[:ss]] with hours up to max_hours.
std::optional<std::chrono::seconds> Time(std::string_view& s, int max_hours) {
  int sign = 1;
  if (Take(s, '-')) {
    sign = -1;
  } else {
    // The result is ignored because the plus sign is optional.
    Take(s, '+');
  }
  auto h = Number(s, max_hours);
  if (!h) return std::nullopt;
  int total = *h * 3600;
  // Minutes and then seconds, each optional, but a colon must be followed by a number.
  for (int unit : {60, 1}) {
    if (!Take(s, ':')) break;
    auto part = Number(s, 59);
    if (!part) return std::nullopt;
    total += *part * unit;
  }
  // The sign covers the whole sum: "-10:30" is -(36000 + 1800) = -37800 seconds.
  return std::chrono::seconds(sign * total);
}

}  // namespace

// The first character picks the form: J, M or a bare number. Fails on a field out of range, and
// leaves the rest of the text in s for Parse.
base::Result<PosixRule::Change> PosixRule::ParseChange(std::string_view& s) {
  Change c;
  if (Take(s, 'J')) {
    auto n = Number(s, 365);
    if (!n || *n < 1) return base::Fail(Bad("bad Julian day"));
    c.form = Change::Form::kJulian;
    c.day = *n;
  } else if (Take(s, 'M')) {
    auto m = Number(s, 12);
    if (!m || *m < 1 || !Take(s, '.')) return base::Fail(Bad("bad month"));
    auto w = Number(s, 5);
    if (!w || *w < 1 || !Take(s, '.')) return base::Fail(Bad("bad week"));
    auto d = Number(s, 6);
    if (!d) return base::Fail(Bad("bad weekday"));
    c.form = Change::Form::kMonthWeekDay;
    c.month = *m;
    c.week = *w;
    c.weekday = *d;
  } else {
    auto n = Number(s, 365);
    if (!n) return base::Fail(Bad("bad day of the year"));
    c.form = Change::Form::kZeroBased;
    c.day = *n;
  }
  // Without a slash the time stays at Change's default of 02:00.
  if (Take(s, '/')) {
    // The extended form allows times from -167 to 167 hours.
    auto t = Time(s, 167);
    if (!t) return base::Fail(Bad("bad time of change"));
    c.time = *t;
  }
  return c;
}

base::Result<PosixRule> PosixRule::Parse(std::string_view s) {
  PosixRule r;
  if (auto st = Name(s); !st) return base::Fail(st.error());
  // POSIX counts offsets west of UTC.
  auto standard = Time(s, 24);
  if (!standard) return base::Fail(Bad("bad standard offset"));
  // The sign is turned here: "CET-1" reads as -3600 and is stored as +3600, one hour east.
  r.standard_ = -*standard;
  if (s.empty()) return r;
  if (auto st = Name(s); !st) return base::Fail(st.error());
  r.has_summer_ = true;
  // Summer time is an hour ahead of standard unless an offset follows: "CET-1CEST" gives two
  // hours.
  r.summer_ = r.standard_ + std::chrono::hours(1);
  if (!s.empty() && s.front() != ',') {
    auto summer = Time(s, 24);
    if (!summer) return base::Fail(Bad("bad summer offset"));
    // The second offset may be the smaller one: "IST-1GMT0" has standard_ at one hour and summer_
    // at zero.
    r.summer_ = -*summer;
  }
  // Compiled zone files always state the changes of a zone with summer time.
  if (!Take(s, ',')) return base::Fail(Bad("summer time without its changes"));
  auto start = ParseChange(s);
  if (!start) return base::Fail(start.error());
  if (!Take(s, ',')) return base::Fail(Bad("summer time without its end"));
  auto end = ParseChange(s);
  if (!end) return base::Fail(end.error());
  if (!s.empty()) return base::Fail(Bad("trailing characters"));
  r.start_ = *start;
  r.end_ = *end;
  return r;
}

// Gives a wall-clock reading, not an instant; At subtracts the offset in force to get UTC.
std::chrono::seconds PosixRule::LocalAt(const Change& c, int year) {
  date::year y{year};
  date::local_days day;
  switch (c.form) {
    case Change::Form::kJulian:
      // Day 60 is always 1 March: 29 February is never counted.
      day = date::local_days{y / date::January / 1} +
            date::days{c.day - 1 + (y.is_leap() && c.day > 59 ? 1 : 0)};
      break;
    case Change::Form::kZeroBased:
      // Counts 29 February: day 59 is that date in a leap year and 1 March in others.
      day = date::local_days{y / date::January / 1} + date::days{c.day};
      break;
    case Change::Form::kMonthWeekDay: {
      auto ym = y / date::month{static_cast<unsigned>(c.month)};
      date::weekday wd{static_cast<unsigned>(c.weekday)};
      // Week 5 means the last such weekday, even in a month that has only four; weeks 1 to 4 exist
      // in each month.
      day = c.week == 5 ? date::local_days{ym / wd[date::last]}
                        : date::local_days{ym / wd[static_cast<unsigned>(c.week)]};
      break;
    }
  }
  // The time may be negative or pass 24 hours and so move the change to another day: Saturday at
  // 24:00 is Sunday at 00:00.
  return std::chrono::duration_cast<std::chrono::seconds>(day.time_since_epoch()) + c.time;
}

OffsetSpan PosixRule::At(Seconds t) const {
  if (!has_summer_) return {.offset = standard_};
  // The UTC year may differ from the local one near New Year; the neighbouring years cover that.
  int year = static_cast<int>(date::year_month_day{std::chrono::floor<date::days>(t)}.year());
  // The changes of the year before to the year after surround t on both sides.
  struct Point {
    Seconds at;
    std::chrono::seconds offset;
  };
  std::array<Point, 6> points;
  size_t n = 0;
  for (int y = year - 1; y <= year + 1; ++y) {
    // A change is stated in the local time that holds until it.
    points[n++] = {Seconds(LocalAt(start_, y) - standard_), summer_};
    // For "M10.5.0/3" with summer time at two hours, 03:00 local is 01:00 UTC.
    points[n++] = {Seconds(LocalAt(end_, y) - summer_), standard_};
  }
  // Which change comes first in a year depends on the rule: southern zones start summer time late
  // in the year.
  std::sort(points.begin(), points.end(),
            [](const Point& a, const Point& b) { return a.at < b.at; });
  // Before the first change the other offset held.
  OffsetSpan span{.offset = points.front().offset == summer_ ? standard_ : summer_};
  for (size_t i = 0; i < points.size(); ++i) {
    // A change exactly at t is not greater than t, so its new offset already applies. For 1 July
    // 2040 in Rome the loop passes March 2040 and stops at October 2040.
    if (points[i].at > t) {
      span.end = points[i].at;
      break;
    }
    span.offset = points[i].offset;
    span.begin = points[i].at;
  }
  return span;
}

}  // namespace ostrel::schedule

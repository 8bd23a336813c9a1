// A zone's offsets as a POSIX TZ text gives them ("CET-1CEST,M3.5.0,M10.5.0/3"): the form that
// closes a compiled zone file and rules every time after its last listed change.
//
//   auto rule = PosixRule::Parse("EST5EDT,M3.2.0,M11.1.0");
//   OffsetSpan span = rule->At(instant);  // offset -4 h from March to November
#pragma once

#include <chrono>
#include <string_view>

#include "base/error.h"

namespace ostrel::schedule {

using Seconds = std::chrono::sys_seconds;

// The offset east of UTC that holds from begin (included) to end (excluded).
struct OffsetSpan {
  std::chrono::seconds offset{0};
  Seconds begin = Seconds::min();
  Seconds end = Seconds::max();
};

// The text is not a POSIX TZ rule this reader knows.
inline constexpr base::ErrorKind kBadPosixRule{"bad POSIX time zone rule"};

class PosixRule {
 public:
  static base::Result<PosixRule> Parse(std::string_view text);

  // The offset at t with the span between the changes around it; one endless span for a rule
  // without summer time.
  OffsetSpan At(Seconds t) const;

 private:
  // One yearly change: a day of the year by one of the three forms, at a local time.
  struct Change {
    enum class Form { kJulian, kZeroBased, kMonthWeekDay } form = Form::kMonthWeekDay;
    int day = 0;  // J: 1-365 without 29 February; zero-based: 0-365
    int month = 0, week = 0, weekday = 0;
    std::chrono::seconds time = std::chrono::hours(2);
  };
  static base::Result<Change> ParseChange(std::string_view& text);
  // The local time of the change in year y, as seconds since the epoch of local time.
  static std::chrono::seconds LocalAt(const Change& c, int year);

  std::chrono::seconds standard_{0};  // east of UTC
  std::chrono::seconds summer_{0};
  bool has_summer_ = false;
  Change start_, end_;
};

}  // namespace ostrel::schedule

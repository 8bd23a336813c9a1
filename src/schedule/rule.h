// When a scheduled question is asked: every day, every week on one weekday, or every month on
// one day, at a wall-clock hour and minute in a named zone; with its compact JSON form and the
// run times around an instant. Pure functions, callable from any thread.
//
//   Rule rule{.frequency = "weekly", .weekday = 1, .hour = 8, .time_zone = "Europe/Rome"};
//   if (!rule.Validate()) ...;                      // kErrInvalidRule
//   Instant next = rule.Next(now);                  // IsZero(next) when there is none
//   std::string text = RuleJson(rule);              // {"frequency":"weekly","weekday":1,...}
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "json/json.h"

namespace ostrel::schedule {

using Instant = std::chrono::sys_time<std::chrono::milliseconds>;

// The instant that was never set (the first instant of year 1, UTC): what Next, Last and Due
// give when there is no run time.
inline constexpr Instant kZeroInstant{std::chrono::milliseconds(-62135596800000)};
inline bool IsZero(Instant t) { return t == kZeroInstant; }

inline constexpr base::ErrorKind kErrInvalidRule{"invalid schedule rule"};

// Run times are sought on the starting day and this many days after (Next) or before (Last).
inline constexpr int kSearchDays = 32;

struct Rule {
  std::string frequency;  // "daily", "weekly" or "monthly"
  int64_t weekday = 0;    // 0 Sunday to 6 Saturday; weekly only
  int64_t day = 0;        // 1 to 28; monthly only
  int64_t hour = 0;
  int64_t minute = 0;
  std::string time_zone;  // a zone of the system's database

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("frequency", &Rule::frequency),
                        json::Field("weekday", &Rule::weekday, json::kOmitEmpty),
                        json::Field("day", &Rule::day, json::kOmitEmpty),
                        json::Field("hour", &Rule::hour), json::Field("minute", &Rule::minute),
                        json::Field("time_zone", &Rule::time_zone));
  }

  // kErrInvalidRule unless the zone loads, the time is on a 24-hour clock and the frequency is
  // one of the three words with the day it reads in range. A field the frequency does not read
  // is not looked at.
  base::Status Validate() const;
  // The first run time strictly after `after`; kZeroInstant for an invalid rule.
  Instant Next(Instant after) const;
  // The latest run time at or before `at_or_before`; kZeroInstant for an invalid rule.
  Instant Last(Instant at_or_before) const;

  bool operator==(const Rule&) const = default;

 private:
  Instant Find(Instant from, int direction) const;
};

// The compact JSON form: keys in declared order, "weekday" and "day" left out when 0.
std::string RuleJson(const Rule& rule);
// Reads the JSON form leniently: missing keys are zero or empty, unknown keys are ignored.
base::Result<Rule> ParseRule(std::string_view text);

}  // namespace ostrel::schedule

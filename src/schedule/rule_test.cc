/*
 * Tests schedule rules from their checks and JSON form to the run times they give, then the POSIX
 * zone rules and Record::Due beneath and above them. Expected instants are written in UTC through
 * Utc, while rules state local time, so each expectation also fixes the zone's offset. The zone
 * cases load named zones and need the system's time zone database.
 */
#include "schedule/rule.h"

#include <date/date.h>
#include <gtest/gtest.h>

#include "schedule/posix_rule.h"
#include "schedule/record.h"
#include "schedule/zone.h"

namespace ostrel::schedule {
namespace {

// An instant from a UTC date and time.
Instant Utc(int y, unsigned mo, unsigned d, int h, int mi, int s = 0) {
  return Instant(date::sys_days(date::year(y) / mo / d)) + std::chrono::hours(h) +
         std::chrono::minutes(mi) + std::chrono::seconds(s);
}

// Rome is the default zone, so expected UTC hours are one less than the rule's in winter and two
// less in summer.
Rule Daily(int h, int m, std::string zone = "Europe/Rome") {
  return {.frequency = "daily", .hour = h, .minute = m, .time_zone = std::move(zone)};
}

// Rows sit on both sides of each limit. Weekly with day 45 and daily with weekday 9 are valid
// because those frequencies do not read the odd field.
TEST(RuleTest, ValidateTable) {
  struct Case {
    Rule rule;
    bool valid;
  } cases[] = {
      {Daily(9, 0), true},
      {Daily(0, 0), true},
      {Daily(23, 59), true},
      {Daily(24, 0), false},
      {Daily(9, 60), false},
      {Daily(-1, 0), false},
      {Daily(9, -1), false},
      {{.frequency = "weekly", .weekday = 0, .time_zone = "UTC"}, true},
      {{.frequency = "weekly", .weekday = 6, .time_zone = "UTC"}, true},
      {{.frequency = "weekly", .weekday = 7, .time_zone = "UTC"}, false},
      {{.frequency = "weekly", .weekday = -1, .time_zone = "UTC"}, false},
      {{.frequency = "weekly", .day = 45, .time_zone = "UTC"}, true},
      {{.frequency = "monthly", .day = 1, .time_zone = "UTC"}, true},
      {{.frequency = "monthly", .day = 28, .time_zone = "UTC"}, true},
      {{.frequency = "monthly", .day = 0, .time_zone = "UTC"}, false},
      {{.frequency = "monthly", .day = 29, .time_zone = "UTC"}, false},
      {{.frequency = "daily", .weekday = 9, .time_zone = "UTC"}, true},
      {{.frequency = "Weekly", .weekday = 1, .time_zone = "UTC"}, false},
      {{.frequency = "Daily", .time_zone = "UTC"}, false},
      {{.frequency = " daily", .time_zone = "UTC"}, false},
      {{.frequency = "hourly", .time_zone = "UTC"}, false},
      {{.frequency = "", .time_zone = "UTC"}, false},
      {{.frequency = "daily", .time_zone = ""}, false},
      {{.frequency = "daily", .time_zone = "Mars/Olympus"}, false},
      {{.frequency = "daily", .time_zone = "../../etc/passwd"}, false},
  };
  for (const auto& c : cases) {
    auto s = c.rule.Validate();
    // The rule's JSON names the failing row.
    EXPECT_EQ(s.has_value(), c.valid) << RuleJson(c.rule);
    if (!s) {
      EXPECT_TRUE(s.error().Is(kErrInvalidRule));
    }
  }
}

// Takes both early exits of Find: weekday 7 fails the field check, and the unknown town fails when
// the zone is loaded.
TEST(RuleTest, InvalidRuleHasNoRunTimes) {
  Rule bad{.frequency = "weekly", .weekday = 7, .hour = 9, .time_zone = "UTC"};
  Instant now = Utc(2026, 3, 2, 12, 0);
  EXPECT_TRUE(IsZero(bad.Next(now)));
  EXPECT_TRUE(IsZero(bad.Last(now)));
  Record record{.rule = bad, .enabled = true, .created_at = Utc(2020, 1, 1, 0, 0)};
  // Last gives the zero instant, so Due falls through to Next, which gives it too.
  EXPECT_TRUE(IsZero(record.Due(now)));
  Rule unknown_zone = Daily(9, 0, "Nowhere/Town");
  EXPECT_TRUE(IsZero(unknown_zone.Next(now)));
  EXPECT_EQ(kZeroInstant.time_since_epoch().count(), -62135596800000);
}

// Hour and minute are written even at 0, while weekday 0 is left out.
TEST(RuleTest, JsonForm) {
  struct Case {
    Rule rule;
    std::string json;
  } cases[] = {
      {Daily(9, 5), R"({"frequency":"daily","hour":9,"minute":5,"time_zone":"Europe/Rome"})"},
      {{.frequency = "weekly", .weekday = 0, .hour = 8, .time_zone = "UTC"},
       R"({"frequency":"weekly","hour":8,"minute":0,"time_zone":"UTC"})"},
      {{.frequency = "weekly", .weekday = 3, .hour = 8, .time_zone = "UTC"},
       R"({"frequency":"weekly","weekday":3,"hour":8,"minute":0,"time_zone":"UTC"})"},
      {{.frequency = "monthly", .day = 28, .hour = 23, .minute = 59, .time_zone = "UTC"},
       R"({"frequency":"monthly","day":28,"hour":23,"minute":59,"time_zone":"UTC"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RuleJson(c.rule), c.json);
    auto back = ParseRule(c.json);
    ASSERT_TRUE(back) << c.json;
    // Reading restores the omitted weekday as 0, so the Sunday rule compares equal in all its
    // fields.
    EXPECT_EQ(*back, c.rule);
  }
}

TEST(RuleTest, JsonReadingIsLenient) {
  auto rule = ParseRule(R"({"frequency":"weekly","hour":7,"extra":[1,2],"time_zone":"UTC"})");
  ASSERT_TRUE(rule);
  EXPECT_EQ(rule->weekday, 0);  // no "weekday": Sunday
  EXPECT_EQ(rule->minute, 0);
  EXPECT_EQ(rule->hour, 7);
  // Parsing does not validate: an empty object gives a rule with no frequency, which Validate
  // would refuse.
  EXPECT_TRUE(ParseRule("{}"));
  EXPECT_FALSE(ParseRule("not json"));
  // Leniency covers missing and unknown keys, not a known key holding the wrong type.
  EXPECT_FALSE(ParseRule(R"({"hour":"nine"})"));
}

// A start exactly on a run time separates the two searches: Next must move to the following day,
// Last must return the start itself.
TEST(RuleTest, NextAndLastTable) {
  Rule daily = Daily(9, 0);  // Rome in winter is UTC+1
  // Two runs on the 28th are up to 31 days apart, which the search range of 32 days covers. The
  // run of 28 March 2026 is still at 08:00 UTC, as Rome changes its clocks a day later.
  Rule monthly{.frequency = "monthly", .day = 28, .hour = 9, .time_zone = "Europe/Rome"};
  Rule sunday{.frequency = "weekly", .weekday = 0, .hour = 9, .time_zone = "Europe/Rome"};
  struct Case {
    const char* what;
    Rule rule;
    Instant from;
    Instant next, last;
  } cases[] = {
      {"a minute before", daily, Utc(2026, 1, 14, 7, 59), Utc(2026, 1, 14, 8, 0),
       Utc(2026, 1, 13, 8, 0)},
      {"at the run time", daily, Utc(2026, 1, 14, 8, 0), Utc(2026, 1, 15, 8, 0),
       Utc(2026, 1, 14, 8, 0)},
      // 23:45 UTC on 1 January is 00:45 of 2 January in Rome: that day's 00:30 is past.
      {"the zone decides the day", Daily(0, 30), Utc(2026, 1, 1, 23, 45), Utc(2026, 1, 2, 23, 30),
       Utc(2026, 1, 1, 23, 30)},
      {"monthly from the 29th", monthly, Utc(2026, 1, 29, 12, 0), Utc(2026, 2, 28, 8, 0),
       Utc(2026, 1, 28, 8, 0)},
      {"monthly across a short month", monthly, Utc(2026, 2, 28, 9, 0), Utc(2026, 3, 28, 8, 0),
       Utc(2026, 2, 28, 8, 0)},
      // 4 March 2026 is a Wednesday.
      {"weekly on Sunday", sunday, Utc(2026, 3, 4, 12, 0), Utc(2026, 3, 8, 8, 0),
       Utc(2026, 3, 1, 8, 0)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.rule.Next(c.from), c.next) << c.what;
    EXPECT_EQ(c.rule.Last(c.from), c.last) << c.what;
  }
}

TEST(RuleTest, SummerTimeInRome) {
  // 02:30 lies both in the hour that spring skips and in the hour that autumn repeats.
  Rule rule = Daily(2, 30);
  // 29 March 2026: clocks go from 02:00 to 03:00; 02:30 becomes 03:30 summer time (01:30 UTC).
  EXPECT_EQ(rule.Next(Utc(2026, 3, 28, 23, 0)), Utc(2026, 3, 29, 1, 30));
  // Starting at the shifted run, the next one is back at 02:30, now at UTC+2, hence 00:30 UTC.
  EXPECT_EQ(rule.Next(Utc(2026, 3, 29, 1, 30)), Utc(2026, 3, 30, 0, 30));
  // The day before the change still has the winter offset: 02:30 is 01:30 UTC.
  EXPECT_EQ(rule.Next(Utc(2026, 3, 27, 23, 0)), Utc(2026, 3, 28, 1, 30));
  // 25 October 2026: 02:30 comes twice; the second one (standard time, 01:30 UTC) counts.
  EXPECT_EQ(rule.Next(Utc(2026, 10, 24, 23, 0)), Utc(2026, 10, 25, 1, 30));
  // West of UTC the skipped 02:30 of New York becomes 01:30 standard time (06:30 UTC).
  Rule ny = Daily(2, 30, "America/New_York");
  // The start is still 7 March in New York, whose own 02:30 has passed, so the search goes on to
  // the day of the change.
  EXPECT_EQ(ny.Next(Utc(2026, 3, 8, 0, 0)), Utc(2026, 3, 8, 6, 30));
  // and its repeated 01:30 is the first one, in summer time (05:30 UTC).
  EXPECT_EQ(Daily(1, 30, "America/New_York").Next(Utc(2026, 11, 1, 0, 0)), Utc(2026, 11, 1, 5, 30));
}

TEST(RuleTest, SummerTimeContinuesAfterTheLastListedYear) {
  // Rome keeps its yearly rule past 2037, the last year its file lists.
  EXPECT_EQ(Daily(12, 0).Next(Utc(2045, 7, 1, 0, 0)), Utc(2045, 7, 1, 10, 0));
  // Noon is 11:00 UTC in December against 10:00 in July, so both halves of the yearly rule are in
  // use.
  EXPECT_EQ(Daily(12, 0).Next(Utc(2045, 12, 1, 0, 0)), Utc(2045, 12, 1, 11, 0));
  auto rome = Zone::Load("Europe/Rome");
  ASSERT_TRUE(rome);
  OffsetSpan summer = rome->At(date::sys_days(date::year(2040) / 7 / 1));
  EXPECT_EQ(summer.offset, std::chrono::hours(2));
  // Clocks go forward at 02:00 standard time (UTC+1) and back at 03:00 summer time (UTC+2), so
  // both ends of the span fall at 01:00 UTC.
  EXPECT_EQ(summer.begin, date::sys_days(date::year(2040) / 3 / 25) + std::chrono::hours(1));
  EXPECT_EQ(summer.end, date::sys_days(date::year(2040) / 10 / 28) + std::chrono::hours(1));
}

// The accepted texts cover quoted names, a rule without summer time, the J and zero-based day
// forms, and times of -1, 24 and 167 hours. The refused ones break one thing each, such as a
// two-letter name, a missing offset, month 13, week 6, weekday 7 or hour 168.
TEST(PosixRuleTest, ParseTable) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"CET-1CEST,M3.5.0,M10.5.0/3", true},
      {"EST5EDT,M3.2.0,M11.1.0", true},
      {"IST-1GMT0,M10.5.0,M3.5.0/1", true},
      {"<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", true},
      {"<-04>4<-03>,M9.1.6/24,M4.1.6/24", true},
      {"<+13>-13", true},
      {"UTC0", true},
      {"XXX3EDT4,J60/-1,300/167", true},
      {"", false},
      {"UT0", false},
      {"CET", false},
      {"CET-1CEST", false},
      {"CET-1CEST,M13.5.0,M10.5.0", false},
      {"CET-1CEST,M3.6.0,M10.5.0", false},
      {"CET-1CEST,M3.5.7,M10.5.0", false},
      {"CET-1CEST,M3.5.0,M10.5.0/168", false},
      {"CET-1CEST,M3.5.0,M10.5.0x", false},
      {"<+13-13", false},
  };
  for (const auto& c : cases) {
    auto r = PosixRule::Parse(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    if (!r) {
      EXPECT_TRUE(r.error().Is(kBadPosixRule)) << c.text;
    }
  }
}

TEST(PosixRuleTest, OffsetsAndSpans) {
  using std::chrono::hours;
  using std::chrono::minutes;
  // Asks at midnight UTC of the given date. The result of Parse is used unchecked, so a text
  // passed here must be one that parses.
  auto at = [](const char* text, int y, unsigned m, unsigned d) {
    return PosixRule::Parse(text)->At(date::sys_days(date::year(y) / m / d));
  };
  // Dublin's winter is the rule's second offset.
  OffsetSpan dublin = at("IST-1GMT0,M10.5.0,M3.5.0/1", 2040, 1, 15);
  // The October change reads 02:00 at UTC+1 and the March one 01:00 at UTC+0, so both fall at
  // 01:00 UTC. In January the span runs back into the year before, which At covers by also listing
  // that year's changes.
  EXPECT_EQ(dublin.offset, hours(0));
  EXPECT_EQ(dublin.begin, date::sys_days(date::year(2039) / 10 / 30) + hours(1));
  EXPECT_EQ(dublin.end, date::sys_days(date::year(2040) / 3 / 25) + hours(1));
  // Lord Howe: half an hour of summer time, in the southern summer.
  EXPECT_EQ(at("<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", 2040, 1, 15).offset, hours(11));
  // July is winter there, so the standard offset holds.
  EXPECT_EQ(at("<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", 2040, 7, 15).offset,
            hours(10) + minutes(30));
  // Santiago changes at 24:00 of the first Saturday: 2040-09-01 is a Saturday.
  OffsetSpan santiago = at("<-04>4<-03>,M9.1.6/24,M4.1.6/24", 2040, 8, 1);
  EXPECT_EQ(santiago.offset, hours(-4));
  // 24:00 on 1 September is 00:00 on the 2nd, and at four hours west of UTC that is 04:00 UTC.
  EXPECT_EQ(santiago.end, date::sys_days(date::year(2040) / 9 / 2) + hours(4));
  OffsetSpan apia = at("<+13>-13", 2040, 8, 1);
  EXPECT_EQ(apia.offset, hours(13));
  // Without summer time the span has no end.
  EXPECT_EQ(apia.end, Seconds::max());
}

// Each row sets when the record was made against its latest run. Made at 10:05, the run at 10:00
// is too old and tomorrow's counts; made at exactly 10:00, it counts, since only an earlier run is
// dropped.
TEST(RecordTest, DueTable) {
  Rule ten = Daily(10, 0, "UTC");
  Rule monday{.frequency = "weekly", .weekday = 1, .hour = 8, .time_zone = "UTC"};
  struct Case {
    const char* what;
    Rule rule;
    Instant created, now, due;
  } cases[] = {
      {"made after today's run: tomorrow", ten, Utc(2026, 3, 2, 10, 5), Utc(2026, 3, 2, 10, 6),
       Utc(2026, 3, 3, 10, 0)},
      {"then due at it", ten, Utc(2026, 3, 2, 10, 5), Utc(2026, 3, 3, 10, 0),
       Utc(2026, 3, 3, 10, 0)},
      {"made before today's run", ten, Utc(2026, 3, 2, 9, 55), Utc(2026, 3, 2, 10, 0, 30),
       Utc(2026, 3, 2, 10, 0)},
      {"made at the run time", ten, Utc(2026, 3, 2, 10, 0), Utc(2026, 3, 2, 10, 1),
       Utc(2026, 3, 2, 10, 0)},
      // Off for three weeks, back on Wednesday 25 March: only that week's Monday counts.
      {"missed weeks", monday, Utc(2026, 3, 1, 0, 0), Utc(2026, 3, 25, 12, 0),
       Utc(2026, 3, 23, 8, 0)},
  };
  for (const auto& c : cases) {
    // Due does not read enabled; it is set here just to make a realistic record.
    Record r{.rule = c.rule, .enabled = true, .created_at = c.created};
    EXPECT_EQ(r.Due(c.now), c.due) << c.what;
  }
}

}  // namespace
}  // namespace ostrel::schedule

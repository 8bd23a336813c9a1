/*
 * Checks the exact text of log lines by capturing records under a fake clock, so the time stamp is
 * the same in every line. The fixture replaces the log's global clock, sink and level for each
 * test and restores them afterwards. Tests log through the public functions and then compare the
 * captured records.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <thread>

namespace ostrel::base {
namespace {

using std::chrono::milliseconds;

class LogTest : public ::testing::Test {
 protected:
  LogTest() {
    // 2026-12-30T06:20:30.123Z
    clock_ = std::make_shared<FakeClock>(Clock::time_point(milliseconds(1798611630123)));
    previous_clock_ = SetLogClock(clock_);
  }
  // The clock is global and outlives the test, so the one found has to go back. The body runs
  // before the members are destroyed, so the capture is still in place here.
  ~LogTest() override { SetLogClock(previous_clock_); }

  std::shared_ptr<FakeClock> clock_;
  std::shared_ptr<Clock> previous_clock_;
  // As a member it is built before the constructor's body runs, so from the start of each test
  // records are collected and debug is enabled.
  LogCapture capture_;
};

TEST_F(LogTest, OneLinePerRecordInTextForm) {
  LogInfo("engine serving", {{"socket", "/tmp/o.sock"}, {"version", "1.4.0"}});
  auto records = capture_.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].line,
            "time=2026-12-30T06:20:30.123Z level=INFO msg=\"engine serving\" "
            "socket=/tmp/o.sock version=1.4.0\n");
  EXPECT_EQ(records[0].level, LogLevel::kInfo);
  EXPECT_EQ(*records[0].Field("socket"), "/tmp/o.sock");
}

TEST_F(LogTest, QuotesOnlyWhatNeedsIt) {
  // Building the value from a literal picks the LogValue constructor by type, so the table covers
  // the conversions as well as the quoting.
  struct Case {
    LogValue value;
    std::string written;
  };
  // The number rows sit on both sides of the switch to exponent form: 123456 and 0.0001 stay
  // plain, 1e6 and 0.00001 do not. The literal with U+00A0 is split in two because the 'b' of
  // "break" would otherwise be read as another hex digit of the escape.
  const Case cases[] = {
      {"plain", "plain"},
      {"", R"("")"},
      {"two words", R"("two words")"},
      {"a=b", R"("a=b")"},
      {"say \"x\"", R"("say \"x\"")"},
      {"C:\\dir", "C:\\dir"},  // a backslash alone stays bare
      {"line\nbreak", R"("line\nbreak")"},
      {"café", "café"},
      {"no\xc2\xa0"
       "break",
       R"("no\u00a0break")"},
      {"\xff", R"("\xff")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {true, "true"},
      {-42, "-42"},
      {uint64_t{18446744073709551615u}, "18446744073709551615"},
      {0.5, "0.5"},
      {123456.0, "123456"},
      {1e6, "1e+06"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {Error("load config: cloud.api is required"), R"("load config: cloud.api is required")"},
      {milliseconds(1500), "1.5s"},
      {std::chrono::seconds(3723), "1h2m3s"},
      {std::chrono::minutes(1), "1m0s"},
      {std::chrono::microseconds(2), "2\xc2\xb5s"},
      {std::chrono::nanoseconds(1500000), "1.5ms"},
      {std::chrono::nanoseconds(0), "0s"},
      {Clock::time_point(milliseconds(0)), "1970-01-01T00:00:00.000Z"},
  };
  for (const auto& c : cases) {
    LogWarn("m", {{"k", c.value}});
  }
  auto records = capture_.records();
  // Each case logs exactly one record, in table order, so the index below pairs a record with its
  // case. A different count stops the test before that pairing is used.
  ASSERT_EQ(records.size(), std::size(cases));
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].line,
              "time=2026-12-30T06:20:30.123Z level=WARN msg=m k=" + cases[i].written + "\n");
  }
}

TEST_F(LogTest, KeysAreQuotedToo) {
  LogError("x", {{"bad key", 1}});
  EXPECT_EQ(capture_.records().at(0).line,
            "time=2026-12-30T06:20:30.123Z level=ERROR msg=x \"bad key\"=1\n");
}

TEST_F(LogTest, LevelsBelowTheMinimumAreDropped) {
  SetLogLevel(LogLevel::kWarn);
  LogDebug("debug");
  LogInfo("info");
  LogWarn("warn");
  LogError("error");
  // The level is checked when a call is made: the two records dropped above do not appear after it
  // is lowered, so three are left.
  SetLogLevel(LogLevel::kDebug);
  LogDebug("debug again");
  auto records = capture_.records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].msg, "warn");
  EXPECT_EQ(records[1].msg, "error");
  EXPECT_NE(records[2].line.find("level=DEBUG msg=\"debug again\""), std::string::npos);
  EXPECT_TRUE(capture_.Find("error"));
  EXPECT_FALSE(capture_.Find("info"));
}

TEST_F(LogTest, ConcurrentRecordsStayWhole) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value, since the loop changes it while the threads run.
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) LogInfo("tick", {{"thread", t}, {"i", i}});
    });
  }
  for (auto& th : threads) th.join();
  auto records = capture_.records();
  ASSERT_EQ(records.size(), 1600u);
  for (const auto& r : records) {
    EXPECT_EQ(r.line.rfind("time=", 0), 0u);
    // The first newline being the last character means the record holds one line and nothing of
    // another thread's.
    EXPECT_EQ(r.line.find('\n'), r.line.size() - 1);
  }
}

TEST(FormatTimeTest, TruncatesToMilliseconds) {
  // 999 microseconds past the millisecond: rounding to nearest would give .124.
  auto t = Clock::time_point(std::chrono::microseconds(1798611630123999));
  EXPECT_EQ(FormatTimeMillis(t), "2026-12-30T06:20:30.123Z");
}

}  // namespace
}  // namespace ostrel::base

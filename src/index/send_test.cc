/*
 * Checks how long SentRecently holds a file back, which outcomes given to NoteSend end that hold,
 * and how converter errors are sorted and reworded. The first two tests each open a new index in a
 * temporary folder and close it at the end. The first swaps in a fake clock to step through the
 * waits exactly; the second keeps the index's own clock. The last test needs no index and calls
 * free functions only.
 */
#include <gtest/gtest.h>

#include "base/clock.h"
#include "cloud/errors.h"
#include "index/failures.h"
#include "index/index.h"
#include "index/test_util_test.h"

namespace ostrel::index {
namespace {

TEST(BackOffTest, WaitsDoubleWithFailuresUpToADay) {
  testing::TempDir dir;
  auto index = Index::Open(dir / "i.sqlite", nullptr, nullptr);
  ASSERT_TRUE(index);
  auto clock = std::make_shared<base::FakeClock>();
  (*index)->SetClock(clock);
  EXPECT_FALSE((*index)->SentRecently("/f"));
  // Failures recorded so far, and the wait after the last.
  struct Case {
    // The rounds share one index and add one failure each, so the cases must stay in this order;
    // the number itself only labels a failed check.
    int failures;
    std::chrono::hours wait;
  } cases[] = {{1, std::chrono::hours(1)}, {2, std::chrono::hours(2)},  {3, std::chrono::hours(4)},
               {4, std::chrono::hours(8)}, {5, std::chrono::hours(16)}, {6, std::chrono::hours(24)},
               {7, std::chrono::hours(24)}};
  for (const Case& c : cases) {
    (*index)->MarkSent("/f", true);
    // With three failures the wait is 4 hours: at 3:59:59 the file is still held, at 4:00:00 it is
    // due, since SentRecently compares with less than.
    clock->Advance(c.wait - std::chrono::seconds(1));
    EXPECT_TRUE((*index)->SentRecently("/f")) << c.failures;
    clock->Advance(std::chrono::seconds(1));
    EXPECT_FALSE((*index)->SentRecently("/f")) << c.failures;
  }
  // A sending that did not fail starts the count again.
  (*index)->MarkSent("/f", false);
  clock->Advance(std::chrono::minutes(59));
  EXPECT_TRUE((*index)->SentRecently("/f"));
  clock->Advance(std::chrono::minutes(1));
  EXPECT_FALSE((*index)->SentRecently("/f"));
  ASSERT_TRUE((*index)->Close());
}

TEST(BackOffTest, NoteSendForgetsWhatNeedsNoResend) {
  testing::TempDir dir;
  auto index = Index::Open(dir / "i.sqlite", nullptr, nullptr);
  ASSERT_TRUE(index);
  struct Case {
    const char* name;
    int64_t without_text;
    bool read_pages;
    std::optional<base::Error> error;
    bool recent;
  } cases[] = {
      {"read whole", 0, true, std::nullopt, false},
      {"never sent", 3, false, base::Error(cloud::kErrNotSent), false},
      {"signed out", 3, false, base::Error(cloud::kErrSignedOut), false},
      {"canceled", 3, false, base::Error(base::kCanceled), false},
      {"waits to be paid", 0, false, base::Error("insufficient_credits"), false},
      {"pages missing", 2, true, std::nullopt, true},
      {"failed in the cloud", 0, false, base::Error("no_connection: lost"), true},
      {"capacity with pages missing", 2, false, base::Error("index_capacity"), true},
  };
  // Each round marks the file as failed first, so the result shows what NoteSend did to that
  // record, whatever the round before left.
  for (const Case& c : cases) {
    (*index)->MarkSent("/f", true);
    (*index)->NoteSend("/f", c.without_text, c.read_pages, c.error);
    EXPECT_EQ((*index)->SentRecently("/f"), c.recent) << c.name;
  }
  ASSERT_TRUE((*index)->Close());
}

TEST(FailuresTest, ClassifiesConverterFailures) {
  base::Error refused = base::Error::Rpc(base::Code::kInvalidArgument, "bad pdf");
  // Searching backwards from position 0 can match only at the start, so this checks how the
  // message begins.
  EXPECT_EQ(Unanswered(refused)->Message().rfind("Ostrel Cloud cannot read the file: ", 0), 0u);
  EXPECT_EQ(Unanswered(base::Error("insufficient_credits: buy"))->Message(),
            "insufficient_credits: buy");
  EXPECT_EQ(Unanswered(base::Error("storage_limit"))->Message(), "storage_limit");
  // An error of no known kind is reworded as a lost connection, its text kept behind the prefix,
  // while the two above pass unchanged.
  EXPECT_EQ(Unanswered(base::Error("broken pipe"))->Message(), "no_connection: broken pipe");
  EXPECT_FALSE(Unanswered(std::nullopt));
  EXPECT_TRUE(Waiting(base::Error("index_capacity")));
  EXPECT_FALSE(Waiting(base::Error("insufficient_credits")));
  EXPECT_TRUE(WaitsToBePaid(base::Error("insufficient_credits")));
  EXPECT_TRUE(WaitsToBePaid(base::Error("storage_limit")));
  EXPECT_FALSE(WaitsToBePaid(base::Error("no_connection")));
  EXPECT_FALSE(ReachedCloud(std::nullopt));
  EXPECT_TRUE(ReachedCloud(base::Error("x")));
}

}  // namespace
}  // namespace ostrel::index

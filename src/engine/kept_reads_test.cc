// The reads kept for turns, on a fake clock: what is kept, for how long and for whom.
#include "engine/kept_reads.h"

#include <gtest/gtest.h>

#include <string>

namespace ostrel::engine {
namespace {

class KeptReadsTest : public ::testing::Test {
 protected:
  // A read that answers `answer` (a failure when empty) and counts itself.
  std::function<base::Result<std::string>()> Read(std::string answer) {
    return [this, answer]() -> base::Result<std::string> {
      ++reads_;
      if (answer.empty()) return base::Fail(base::Error::Rpc(base::Code::kUnavailable, "down"));
      return answer;
    };
  }
  std::string Get(const KeptKey& key, std::string answer) {
    auto got = kept_.Get(key, Read(std::move(answer)));
    return got ? **got : std::string("failed");
  }

  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>();
  KeptReads<std::string> kept_{std::chrono::seconds(5), clock_};
  int reads_ = 0;
};

TEST_F(KeptReadsTest, AFailedReadIsNotKeptAndItsErrorComesBack) {
  auto failed = kept_.Get({"org", "user"}, Read(""));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().FindRpc()->code(), base::Code::kUnavailable);
  EXPECT_EQ(Get({"org", "user"}, "a"), "a");
  EXPECT_EQ(Get({"org", "user"}, "b"), "a");
  EXPECT_EQ(reads_, 2);
}

TEST_F(KeptReadsTest, NothingIsKeptWithoutAnOrganizationOrAUser) {
  for (const KeptKey& key : {KeptKey{"", "user"}, KeptKey{"org", ""}}) {
    SCOPED_TRACE(key.organization + "/" + key.user);
    EXPECT_EQ(Get(key, "a"), "a");
    EXPECT_EQ(Get(key, "b"), "b");
  }
  EXPECT_EQ(reads_, 4);
}

TEST_F(KeptReadsTest, AReadUnderWayWhileDroppedIsNotKept) {
  // The read answers what it saw before the change, and the change drops the reads meanwhile.
  auto got = kept_.Get({"org", "user"}, [this]() -> base::Result<std::string> {
    kept_.Drop();
    return std::string("before the change");
  });
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(**got, "before the change");
  EXPECT_EQ(Get({"org", "user"}, "after"), "after");
  EXPECT_EQ(Get({"org", "user"}, "later"), "after");
}

TEST_F(KeptReadsTest, DropAfterDropsWhenItsScopeEnds) {
  EXPECT_EQ(Get({"org", "user"}, "a"), "a");
  {
    KeptReads<std::string>::DropAfter drop(kept_);
    EXPECT_EQ(Get({"org", "user"}, "b"), "a");  // the write has not returned yet
  }
  EXPECT_EQ(Get({"org", "user"}, "c"), "c");
}

}  // namespace
}  // namespace ostrel::engine

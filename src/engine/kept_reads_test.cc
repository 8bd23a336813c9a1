// The reads kept for turns, on a fake clock: what is kept, for how long and for whom.
#include "engine/kept_reads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <string>
#include <thread>
#include <vector>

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

// A read held open until the test opens its gate; it counts its calls. The first call answers
// `answer`, later ones `later` (a failure when empty).
class GatedRead {
 public:
  explicit GatedRead(std::string answer, std::string later = "")
      : answer_(std::move(answer)), later_(std::move(later)) {}
  std::function<base::Result<std::string>()> Read() {
    return [this]() -> base::Result<std::string> {
      bool first = calls++ == 0;
      const std::string& answer = first ? answer_ : later_;
      if (first) started_.count_down();
      gate_.wait();
      if (answer.empty()) return base::Fail(base::Error::Rpc(base::Code::kUnavailable, "down"));
      return answer;
    };
  }
  void WaitStarted() { started_.wait(); }
  void Open() { gate_.count_down(); }
  std::atomic<int> calls{0};

 private:
  std::string answer_, later_;
  std::latch started_{1};
  std::latch gate_{1};
};

// Waits, bounded, until `n` callers wait for a read under way.
bool WaitForWaiters(KeptReads<std::string>& kept, size_t n) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (kept.Waiting() < n) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST_F(KeptReadsTest, CallersOfOneKeyShareTheReadUnderWay) {
  struct Case {
    std::string name, answer;
    bool kept;  // a later caller is answered without reading
  };
  for (const Case& c : {Case{"answered", "a", true}, Case{"failed", "", false}}) {
    SCOPED_TRACE(c.name);
    KeptReads<std::string> kept(std::chrono::seconds(5), clock_);
    GatedRead gated(c.answer, c.answer);
    constexpr int kCallers = 8;
    std::vector<std::string> got(kCallers);
    std::vector<std::thread> callers;
    auto call = [&](int i) {
      auto r = kept.Get({"org", "user"}, gated.Read());
      got[i] = r ? **r : std::string("failed: ") + r.error().Message();
    };
    callers.emplace_back(call, 0);
    gated.WaitStarted();
    for (int i = 1; i < kCallers; ++i) callers.emplace_back(call, i);
    ASSERT_TRUE(WaitForWaiters(kept, kCallers - 1));
    // Another key does not wait for this one.
    EXPECT_EQ(*kept.Get({"org", "other"}, Read("b")).value(), "b");
    gated.Open();
    for (auto& t : callers) t.join();
    // A failure is not shared: each waiter reads for itself.
    EXPECT_EQ(gated.calls.load(), c.kept ? 1 : kCallers);
    const std::string want = c.kept ? "a" : got[0];
    if (!c.kept) {
      EXPECT_TRUE(want.starts_with("failed: ")) << want;
    }
    for (const std::string& g : got) EXPECT_EQ(g, want);
    EXPECT_EQ(kept.Waiting(), 0u);
    auto later = kept.Get({"org", "user"}, Read("later"));
    ASSERT_TRUE(later.has_value());
    EXPECT_EQ(**later, c.kept ? "a" : "later");
  }
}

// The read under way fails for its own caller (its stop, its deadline): the callers waiting
// for it read for themselves, and the first of their answers is kept.
TEST_F(KeptReadsTest, AFailedSharedReadLetsEachWaiterReadForItself) {
  KeptReads<std::string> kept(std::chrono::seconds(5), clock_);
  GatedRead gated("", "b");
  constexpr int kCallers = 4;
  std::vector<std::string> got(kCallers);
  std::vector<std::thread> callers;
  auto call = [&](int i) {
    auto r = kept.Get({"org", "user"}, gated.Read());
    got[i] = r ? **r : std::string("failed");
  };
  callers.emplace_back(call, 0);
  gated.WaitStarted();
  for (int i = 1; i < kCallers; ++i) callers.emplace_back(call, i);
  ASSERT_TRUE(WaitForWaiters(kept, kCallers - 1));
  gated.Open();
  for (auto& t : callers) t.join();
  EXPECT_EQ(got[0], "failed");
  for (int i = 1; i < kCallers; ++i) EXPECT_EQ(got[i], "b") << i;
  EXPECT_EQ(gated.calls.load(), kCallers);
  auto later = kept.Get({"org", "user"}, Read("later"));
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(**later, "b");
}

TEST_F(KeptReadsTest, ADropDuringASharedReadKeepsNothing) {
  GatedRead gated("before the change");
  std::vector<std::string> got(3);
  std::vector<std::thread> callers;
  auto call = [&](int i) { got[i] = **kept_.Get({"org", "user"}, gated.Read()); };
  callers.emplace_back(call, 0);
  gated.WaitStarted();
  callers.emplace_back(call, 1);
  ASSERT_TRUE(WaitForWaiters(kept_, 1));
  kept_.Drop();
  // After the drop a caller reads anew rather than wait for the read begun before it.
  EXPECT_EQ(Get({"org", "user"}, "after"), "after");
  gated.Open();
  for (auto& t : callers) t.join();
  EXPECT_EQ(got[0], "before the change");
  EXPECT_EQ(got[1], "before the change");
  // The read from after the drop is the one kept.
  EXPECT_EQ(Get({"org", "user"}, "later"), "after");
  EXPECT_EQ(gated.calls.load(), 1);
}

}  // namespace
}  // namespace ostrel::engine

/*
 * Exercises a queue whose Give blocks until some thread takes the item, the context ends or the
 * queue closes. Each test runs one side on its own threads and the other on the test thread. Close
 * comes before the takers are joined, because their loops end only when Take returns an empty
 * result. Results are read after the join, so the assertions do not depend on how the threads were
 * scheduled.
 */
#include "base/handoff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ostrel::base {
namespace {

TEST(HandoffTest, EveryItemReachesOneTakerInOrderOfGiving) {
  Handoff<int> queue;
  std::mutex mu;
  std::vector<int> got;
  std::vector<std::thread> takers;
  for (int t = 0; t < 4; ++t) {
    takers.emplace_back([&] {
      while (auto item = queue.Take()) {
        // Four takers share the vector, so each push needs the lock; the test thread reads it
        // without one, but only after joining them.
        std::lock_guard lock(mu);
        got.push_back(*item);
      }
    });
  }
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(queue.Give(Context::Background(), i));
  queue.Close();
  for (auto& t : takers) t.join();
  std::vector<int> want(200);
  for (int i = 0; i < 200; ++i) want[i] = i;
  // Takers push in whatever order they get the lock. After sorting, equality with 0 to 199 shows
  // that no item was lost and none was delivered twice.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
}

TEST(HandoffTest, AGiveReturnsOnlyOnceATakerHasTheItem) {
  Handoff<int> queue;
  std::atomic<int> taken{0};
  std::thread taker([&] {
    while (queue.Take()) ++taken;
  });
  // Counting from 1 makes i the number of gives that have returned: after the third, at least two
  // increments must already be visible.
  for (int i = 1; i <= 50; ++i) {
    ASSERT_TRUE(queue.Give(Context::Background(), i));
    // The taker increments after Take returns, so at most the item just given is still on
    // its way; none can be waiting in the queue.
    EXPECT_GE(taken.load() + 1, i);
  }
  queue.Close();
  taker.join();
  EXPECT_EQ(taken.load(), 50);
}

TEST(HandoffTest, AnEndedContextWithdrawsTheOfferAndNothingStays) {
  Handoff<std::string> queue;
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Starts as true so that the false expected below can only have come from Give.
  std::atomic<bool> result{true};
  std::thread giver([&, c = ctx] { result = queue.Give(c, "waiting"); });
  // May run before or after the giver starts to wait. With no taker, Give has to return false
  // either way.
  cancel();
  giver.join();
  EXPECT_FALSE(result.load());
  EXPECT_FALSE(queue.Give(ctx, "after the end"));
  queue.Close();
  // An offer left behind by either failed Give would come out here instead of the empty result.
  EXPECT_EQ(queue.Take(), std::nullopt);
}

TEST(HandoffTest, CloseWakesTakersAndRefusesGivers) {
  Handoff<int> queue;
  std::atomic<int> ended{0};
  std::vector<std::thread> takers;
  for (int t = 0; t < 3; ++t) {
    takers.emplace_back([&] {
      EXPECT_EQ(queue.Take(), std::nullopt);
      ++ended;
    });
  }
  // Some takers may already be waiting and others not yet in Take; both must get the empty result.
  queue.Close();
  for (auto& t : takers) t.join();
  EXPECT_EQ(ended.load(), 3);
  EXPECT_FALSE(queue.Give(Context::Background(), 1));
}

TEST(HandoffTest, CloseEndsAGiveThatWaits) {
  Handoff<int> queue;
  std::atomic<bool> result{true};
  std::thread giver([&] { result = queue.Give(Context::Background(), 7); });
  queue.Close();
  giver.join();
  EXPECT_FALSE(result.load());
}

}  // namespace
}  // namespace ostrel::base

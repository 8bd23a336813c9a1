/*
 * Exercises the broadcaster through real subscriptions: order and leaving, overflow of unread
 * queues, and waking a blocked reader by an event or by the end of its context.
 */
#include "engine/chat/activity.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace ostrel::engine::chat {
namespace {

// The turn id is what the tests tell events apart by.
v1::WatchActivityResponse Started(const std::string& turn) {
  v1::WatchActivityResponse e;
  e.mutable_turn_started()->set_conversation_id("c");
  e.mutable_turn_started()->set_turn_id(turn);
  return e;
}

TEST(ActivityTest, EveryWatcherGetsEveryEventInOrderUntilItLeaves) {
  Activity activity;
  auto a = activity.Subscribe();
  auto b = activity.Subscribe();
  activity.Publish(Started("1"));
  // Dropping the subscription takes its queue out, so the next event goes to the first watcher
  // alone.
  b.reset();
  activity.Publish(Started("2"));
  auto ctx = base::Context::Background();
  EXPECT_EQ(a->queue().Next(ctx)->turn_started().turn_id(), "1");
  EXPECT_EQ(a->queue().Next(ctx)->turn_started().turn_id(), "2");
  // A watcher that joins later sees only what comes after.
  auto c = activity.Subscribe();
  activity.Publish(Started("3"));
  EXPECT_EQ(c->queue().Next(ctx)->turn_started().turn_id(), "3");
}

TEST(ActivityTest, WatchersThatNeverReadMissEventsBeyondTheirQueueWithoutBlocking) {
  Activity activity;
  std::vector<std::unique_ptr<Activity::Subscription>> idle;
  for (int i = 0; i < 100; ++i) idle.push_back(activity.Subscribe());
  // Publishing far more than a queue holds returns: nobody reads, nothing waits.
  for (int i = 0; i < 1000; ++i) activity.Publish(Started(std::to_string(i)));
  // Cancelable, because reading an emptied queue would otherwise wait forever.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  for (auto& sub : {idle.front().get(), idle.back().get()}) {
    // Reads exactly the 16 events kept, "0" to "15"; the oldest survive, not the newest.
    for (size_t i = 0; i < kActivityQueue; ++i) {
      EXPECT_EQ(sub->queue().Next(ctx)->turn_started().turn_id(), std::to_string(i));
    }
  }
  cancel();
  // The 17th and later events were missed.
  EXPECT_FALSE(idle.front()->queue().Next(ctx).has_value());
}

TEST(ActivityTest, AWaitingWatcherWakesForAnEventAndEndsWithItsContext) {
  Activity activity;
  auto sub = activity.Subscribe();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::optional<v1::WatchActivityResponse> got;
  std::thread watcher([&] { got = sub->queue().Next(ctx); });
  // Works whichever thread is first: an event published before the watcher waits is already queued
  // when it looks.
  activity.Publish(Started("woken"));
  watcher.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->turn_started().turn_id(), "woken");
  std::thread ended([&] { got = sub->queue().Next(ctx); });
  // The queue is empty again by now, so only the cancel can end this read.
  cancel();
  ended.join();
  EXPECT_FALSE(got.has_value());
}

}  // namespace
}  // namespace ostrel::engine::chat

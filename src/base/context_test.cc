/*
 * Checks how contexts end, what they inherit, and that waits and callbacks leave nothing running
 * behind them. Deadline tests move a FakeClock, whose due timers run inside Advance, so the result
 * can be checked on the next line. Tests with a thread waiting on that clock first spin until its
 * timer is pending, because an earlier advance would be lost on it. The later tests aim at races
 * between the thread that ends a context and the one that waits on it.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <thread>

namespace ostrel::base {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  Context ctx = Context::Background();
  EXPECT_FALSE(ctx.Done());
  EXPECT_FALSE(ctx.Err().has_value());
  EXPECT_FALSE(ctx.Deadline().has_value());
}

TEST(Context, CancelEndsDescendantsNotAncestors) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithCancel(child);
  // Ends the middle of a chain of three: the end must reach the grandchild, with its reason, and
  // leave the parent alone.
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(grandchild.Err()->Is(kCanceled));
  cancel_child();  // idempotent
  cancel_parent();
  cancel_grandchild();
}

TEST(Context, DeadlineOnFakeClock) {
  auto clock = std::make_shared<FakeClock>();
  Context base = WithClock(Context::Background(), clock);
  auto [ctx, cancel] = WithTimeout(base, 10s);
  // The child has no timer of its own and gets kDeadlineExceeded from ctx when that one ends.
  auto [child, cancel_child] = WithCancel(ctx);
  EXPECT_EQ(ctx.Deadline(), clock->Now() + 10s);
  clock->Advance(9s);
  EXPECT_FALSE(ctx.Done());
  // 9 s and 1 s make exactly 10 s: a timer is due when its time is reached, not only once it is
  // passed.
  clock->Advance(1s);
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(ctx.Err()->Is(kDeadlineExceeded));
  EXPECT_TRUE(child.Err()->Is(kDeadlineExceeded));
  cancel();
  EXPECT_TRUE(ctx.Err()->Is(kDeadlineExceeded));  // the first reason stays
  cancel_child();
}

TEST(Context, PastDeadlineEndsAtOnceAndEarlierParentDeadlineWins) {
  auto clock = std::make_shared<FakeClock>();
  Context base = WithClock(Context::Background(), clock);
  // The time left is negative, so the context is returned already ended, without the clock moving.
  auto [late, c1] = WithTimeout(base, -1s);
  EXPECT_TRUE(late.Err()->Is(kDeadlineExceeded));
  auto [outer, c2] = WithTimeout(base, 5s);
  // 50 s is later than the outer 5 s, so the inner context takes over that deadline and ends when
  // the outer one does, at 5 s.
  auto [inner, c3] = WithTimeout(outer, 50s);
  EXPECT_EQ(inner.Deadline(), outer.Deadline());
  clock->Advance(5s);
  EXPECT_TRUE(inner.Done());
  c1();
  c2();
  c3();
}

TEST(Context, WithoutCancelKeepsValuesDropsEnd) {
  // Static because a context stores the key's address, which must stay valid as long as lookups
  // may happen.
  static const ContextKey<std::string> kName;
  auto [ctx, cancel] = WithCancel(WithValue(Context::Background(), kName, std::string("turn")));
  Context detached = WithoutCancel(ctx);
  cancel();
  EXPECT_TRUE(ctx.Done());
  EXPECT_FALSE(detached.Done());
  ASSERT_NE(detached.Value(kName), nullptr);
  EXPECT_EQ(*detached.Value(kName), "turn");
  // Same type, other address: it does not match kName, so the lookup gives null.
  static const ContextKey<std::string> kAbsent;
  EXPECT_EQ(detached.Value(kAbsent), nullptr);
}

TEST(Context, OnDoneRunsOnceAndUnsubscribes) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int ran = 0, dropped = 0;
  Subscription keep = ctx.OnDone([&] { ++ran; });
  {
    // Destroyed at the closing brace, before the cancel, so this callback must never run.
    Subscription gone = ctx.OnDone([&] { ++dropped; });
  }
  cancel();
  cancel();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(dropped, 0);
  int late = 0;
  // The context has already ended, so the callback runs inside OnDone and late is 1 before the
  // subscription is even returned.
  Subscription after = ctx.OnDone([&] { ++late; });
  EXPECT_EQ(late, 1);
}

TEST(Context, WaitEndsWithContextFromAnotherThread) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::mutex mu;
  std::condition_variable cv;
  std::thread t([c = cancel] {
    // Gives the main thread time to block. Should the cancel come first all the same, Wait still
    // returns false.
    std::this_thread::sleep_for(10ms);
    c();
  });
  std::unique_lock lock(mu);
  // The predicate never holds, so only the end of the context can finish this wait.
  EXPECT_FALSE(ctx.Wait(lock, cv, [] { return false; }));
  lock.unlock();
  t.join();
}

TEST(Context, SleepForOnFakeClock) {
  auto clock = std::make_shared<FakeClock>();
  Context ctx = WithClock(Context::Background(), clock);
  std::atomic<bool> woke{false};
  std::thread t([&] { woke = ctx.SleepFor(30s); });
  while (clock->Pending() == 0) std::this_thread::yield();
  // The timer was set for 30 s from the starting time. Had the clock moved before it was set, it
  // would be due 30 s later still and the join would hang.
  clock->Advance(30s);
  t.join();
  EXPECT_TRUE(woke);

  // The first timer has run, so Pending() is back to 0 and the loop below really waits for the
  // second sleeper's timer.
  auto [cctx, cancel] = WithCancel(ctx);
  std::atomic<int> result{-1};
  std::thread t2([&, c = cctx] { result = c.SleepFor(1h) ? 1 : 0; });
  while (clock->Pending() == 0) std::this_thread::yield();
  // The clock does not move here, so only the cancellation can end the hour's sleep.
  cancel();
  t2.join();
  EXPECT_EQ(result, 0);
}

TEST(Context, RealClockSleep) {
  Context ctx = Context::Background();
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(ctx.SleepFor(5ms));
  // Only the lower bound is checked; a busy machine may wake the sleeper much later.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 5ms);
}

}  // namespace
}  // namespace ostrel::base

namespace ostrel::base {
namespace {

// A waiter may free its mutex and condition variable as soon as Wait returns, even while the
// thread that ended the context is still running the wake-up. An earlier callback wakes the
// waiter and then takes its time, so the waiter returns before its own wake-up has run.
TEST(Context, WaitersMayFreeTheirLockOnReturn) {
  // The outcome depends on thread timing, so several rounds give a bad interleaving more chances
  // to show.
  for (int i = 0; i < 5; ++i) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    auto mu = std::make_unique<std::mutex>();
    auto cv = std::make_unique<std::condition_variable>();
    std::condition_variable* raw = cv.get();
    // Registered before Wait adds its own callback, so it runs first. The woken waiter sees
    // Done(), but TryReset fails while the batch is still running, so Wait has to hold on until
    // its wake-up is through.
    Subscription early = ctx.OnDone([raw] {
      raw->notify_all();
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    });
    std::thread ender([c = cancel] {
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
      c();
    });
    {
      std::unique_lock lock(*mu);
      EXPECT_FALSE(ctx.Wait(lock, *cv, [] { return false; }));
    }
    // The ending thread has not been joined yet. If its wake-up were still to come, it would lock
    // a freed mutex.
    mu.reset();
    cv.reset();
    ender.join();
  }
}

TEST(Context, SubscriptionDroppedInsideItsOwnCallbackDoesNotWait) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  Subscription sub;
  bool ran = false;
  sub = ctx.OnDone([&] {
    // The id is already gone from the list and running_on is this very thread, so Reset returns at
    // once. Waiting for the callback from inside itself would deadlock.
    sub.Reset();
    ran = true;
  });
  cancel();
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace ostrel::base

namespace ostrel::base {
namespace {

// What Wait saw holding is still true when it returns: the lock is not let go in between, so a
// waiter that takes a resource on return never shares it.
TEST(Context, WaitReturnsWithItsConditionStillHolding) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::mutex mu;
  std::condition_variable cv;
  bool busy = false;
  std::atomic<int> overlaps{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, c = ctx] {
      for (int i = 0; i < 200; ++i) {
        {
          std::unique_lock lock(mu);
          ASSERT_TRUE(c.Wait(lock, cv, [&] { return !busy; }));
          // busy was false when the predicate held. Seeing it true here would mean that Wait let
          // go of the lock before returning and another thread got in.
          if (busy) ++overlaps;
          busy = true;
        }
        {
          std::lock_guard lock(mu);
          busy = false;
        }
        // Each release wakes all waiters; one finds busy false and takes it, and the others wait
        // again.
        cv.notify_all();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(overlaps.load(), 0);
  cancel();
}

TEST(Context, WaitForGivesUpAfterItsTimeOnTheContextsClock) {
  auto clock = std::make_shared<FakeClock>();
  Context ctx = WithClock(Context::Background(), clock);
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<int> result{-1};
  std::thread t([&] {
    std::unique_lock lock(mu);
    // WaitFor sets its 5 s on a context derived from ctx, and its timer is what the loop below
    // looks for.
    result = ctx.WaitFor(lock, cv, std::chrono::seconds(5), [] { return false; }) ? 1 : 0;
  });
  while (clock->Pending() == 0) std::this_thread::yield();
  clock->Advance(std::chrono::seconds(5));
  t.join();
  EXPECT_EQ(result, 0);
  // Only that derived context ran out of time; the caller's own has no deadline and goes on.
  EXPECT_FALSE(ctx.Done());
}

}  // namespace
}  // namespace ostrel::base

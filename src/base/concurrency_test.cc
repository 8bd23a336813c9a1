/*
 * Drives TaskGroup, Signal and Semaphore from real threads and checks ordering, limits,
 * cancellation and timeouts. To pin down otherwise racy interleavings, workers park in a Gate or a
 * blocking call while the test thread polls with Eventually until the expected number has got
 * there, and only then opens the gate, releases units or cancels. Results that workers share go
 * through atomics or a mutex, or are read after a join. Where time matters, a FakeClock is
 * advanced by hand, so no test waits out a real deadline.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "base/semaphore.h"
#include "base/signal.h"
#include "base/task_group.h"

namespace ostrel::base {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Bounded polling for a condition another thread makes true.
template <typename Pred>
bool Eventually(Pred pred) {
  // At most 5000 sleeps of 1 ms: a condition that never comes true fails the test after some five
  // seconds instead of hanging it. The check after the loop catches a change made during the last
  // sleep.
  for (int i = 0; i < 5000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return pred();
}

// A gate the test opens; waiting on it ends with the waiter's context too.
class Gate {
 public:
  // open_ changes under mu_, so a waiter that has just found the gate shut is already blocked on
  // cv_ when the notification comes and cannot miss it.
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // True when the gate is open, false when ctx ended first. The gate never shuts again, and
  // Context::Wait tests the predicate before the context, so an open gate lets even an ended
  // context through.
  bool Pass(const Context& ctx) {
    std::unique_lock lock(mu_);
    return ctx.Wait(lock, cv_, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(TaskGroupTest, RunsAllWithAtMostLimitAtOnce) {
  TaskGroup group(Context::Background(), 3);
  std::atomic<int> running{0}, peak{0}, done{0};
  Gate gate;
  for (int i = 0; i < 20; ++i) {
    group.Go([&](const Context& ctx) -> Status {
      int now = ++running;
      int p = peak.load();
      // Raises peak to now unless it is already as high. A failed exchange reloads p, so the loop
      // also stops once another task has recorded a value at least as large.
      while (now > p && !peak.compare_exchange_weak(p, now)) {
      }
      gate.Pass(ctx);
      --running;
      ++done;
      return {};
    });
  }
  // No task can leave while the gate is shut, so three running tasks mean that all slots are
  // taken. The check of peak at the end covers a fourth task starting at any moment, before or
  // after the gate opens.
  ASSERT_TRUE(Eventually([&] { return running.load() == 3; }));
  gate.Open();
  EXPECT_TRUE(group.Wait());
  EXPECT_EQ(done.load(), 20);
  EXPECT_EQ(peak.load(), 3);
}

TEST(TaskGroupTest, TasksStartInTheOrderGiven) {
  TaskGroup group(Context::Background(), 4);
  std::mutex mu;
  std::vector<int> started;
  Gate gate;
  for (int i = 0; i < 12; ++i) {
    group.Go([&, i](const Context& ctx) -> Status {
      {
        std::lock_guard lock(mu);
        started.push_back(i);
      }
      gate.Pass(ctx);
      return {};
    });
  }
  // Sorted, because the four tasks that run together may record themselves in any order: the
  // checks are about which tasks have started, not about their order in the list.
  auto started_now = [&] {
    std::lock_guard lock(mu);
    std::vector<int> s = started;
    std::sort(s.begin(), s.end());
    return s;
  };
  // The first four hold every slot; none after them has started.
  ASSERT_TRUE(Eventually([&] { return started_now().size() == 4; }));
  EXPECT_EQ(started_now(), (std::vector<int>{0, 1, 2, 3}));
  gate.Open();
  EXPECT_TRUE(group.Wait());
  // With all 12 done, the sorted list must be 0 to 11, which shows that each task ran exactly
  // once.
  std::vector<int> all(12);
  for (int i = 0; i < 12; ++i) all[i] = i;
  EXPECT_EQ(started_now(), all);
}

TEST(TaskGroupTest, WithoutLimitAllRunTogether) {
  TaskGroup group(Context::Background());
  std::atomic<int> arrived{0};
  Gate gate;
  for (int i = 0; i < 8; ++i) {
    group.Go([&](const Context& ctx) -> Status {
      ++arrived;
      gate.Pass(ctx);
      return {};
    });
  }
  // The count reaches 8 only if all eight tasks are inside the gate together; a limit of 7 or less
  // would leave it short and fail here.
  ASSERT_TRUE(Eventually([&] { return arrived.load() == 8; }));
  gate.Open();
  EXPECT_TRUE(group.Wait());
}

TEST(TaskGroupTest, FirstErrorCancelsTheRestAndIsReturned) {
  // One slot makes the outcome certain: the failing task goes first, and the group must be
  // cancelled before its slot passes to the next one. Otherwise later_ran would rise above 0.
  TaskGroup group(Context::Background(), 1);
  std::atomic<int> later_ran{0};
  group.Go([](const Context&) -> Status { return Fail("first failure"); });
  for (int i = 0; i < 5; ++i) {
    group.Go([&](const Context&) -> Status {
      ++later_ran;
      return Fail("later failure");
    });
  }
  auto s = group.Wait();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), "first failure");
  EXPECT_EQ(later_ran.load(), 0);
  EXPECT_TRUE(group.context().Done());
}

TEST(TaskGroupTest, RunningTasksSeeTheCancellation) {
  // Two slots are needed: with one, the task waiting at the gate would keep the failing task from
  // starting and Wait would never return.
  TaskGroup group(Context::Background(), 2);
  std::atomic<bool> saw_end{false};
  Gate never;
  group.Go([&](const Context& ctx) -> Status {
    saw_end = !never.Pass(ctx);  // ends only through the group's cancellation
    return {};
  });
  group.Go([](const Context&) -> Status { return Fail("boom"); });
  EXPECT_FALSE(group.Wait().has_value());
  EXPECT_TRUE(saw_end.load());
}

TEST(TaskGroupTest, EndedParentSkipsTasks) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled before the group exists, so no task may start. Wait must still report kCanceled, as
  // skipped work is not success.
  cancel();
  TaskGroup group(ctx, 2);
  std::atomic<int> ran{0};
  for (int i = 0; i < 3; ++i) {
    group.Go([&](const Context&) -> Status {
      ++ran;
      return {};
    });
  }
  auto s = group.Wait();
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().Is(kCanceled));
  EXPECT_EQ(ran.load(), 0);
}

TEST(TaskGroupTest, TasksMayAddTasks) {
  TaskGroup group(Context::Background(), 2);
  std::atomic<int> ran{0};
  // The outer task adds to the group while it holds one of the two slots, possibly with Wait
  // already under way. The total of 5, itself plus four, shows that Wait also covers tasks added
  // late.
  group.Go([&](const Context&) -> Status {
    ++ran;
    for (int i = 0; i < 4; ++i) {
      group.Go([&](const Context&) -> Status {
        ++ran;
        return {};
      });
    }
    return {};
  });
  EXPECT_TRUE(group.Wait());
  EXPECT_EQ(ran.load(), 5);
}

TEST(SignalTest, HoldsOnePendingNotification) {
  Signal s;
  EXPECT_FALSE(s.TryTake());
  s.Notify();
  s.Notify();
  EXPECT_TRUE(s.Wait(Context::Background()));
  EXPECT_FALSE(s.TryTake());  // the two notifications were one
  s.Notify();
  EXPECT_TRUE(s.TryTake());
}

TEST(SignalTest, WaitEndsWithItsContextOrANotification) {
  Signal s;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> result{-1};
  std::thread waiter([&, c = ctx] { result = s.Wait(c) ? 1 : 0; });
  // May come before or after the waiter blocks. Both give 1, because a notification without a
  // waiter stays pending.
  s.Notify();
  waiter.join();
  EXPECT_EQ(result.load(), 1);

  std::thread waiter2([&, c = ctx] { result = s.Wait(c) ? 1 : 0; });
  cancel();
  waiter2.join();
  EXPECT_EQ(result.load(), 0);
  s.Notify();
  EXPECT_FALSE(s.Wait(ctx));  // an ended context wins over a pending notification
  EXPECT_TRUE(s.TryTake());   // which stays pending
}

TEST(SignalTest, DeadlineOnTheContextsClock) {
  auto clock = std::make_shared<FakeClock>();
  // The deadline is fixed here, before the thread starts, so advancing 61 s passes it whether or
  // not the waiter is already blocked.
  auto [ctx, cancel] = WithTimeout(WithClock(Context::Background(), clock), seconds(60));
  Signal s;
  std::atomic<int> result{-1};
  std::thread waiter([&, c = ctx] { result = s.Wait(c) ? 1 : 0; });
  clock->Advance(seconds(61));
  waiter.join();
  EXPECT_EQ(result.load(), 0);
  cancel();
}

TEST(SignalTest, WaitAnyTakesOneOfSeveral) {
  Signal a, b;
  Signal* both[] = {&a, &b};
  b.Notify();
  // The result is the index in the array: 1 stands for b.
  EXPECT_EQ(Signal::WaitAny(Context::Background(), both), 1);
  EXPECT_FALSE(b.TryTake());  // taken
  // Both pending: each wait takes one, and the second the other.
  a.Notify();
  b.Notify();
  int first = Signal::WaitAny(Context::Background(), both);
  int second = Signal::WaitAny(Context::Background(), both);
  // Either order is accepted, 0 then 1 or 1 then 0. Taking the same signal twice would add up to 0
  // or 2.
  EXPECT_EQ(first + second, 1);
  // A notification while waiting wakes the wait.
  std::atomic<int> result{-5};
  std::thread waiter([&] { result = Signal::WaitAny(Context::Background(), both); });
  a.Notify();
  waiter.join();
  EXPECT_EQ(result.load(), 0);
}

TEST(SignalTest, WaitAnyEndsWithItsContextOrItsTimeout) {
  Signal a;
  Signal* one[] = {&a};
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> result{-5};
  std::thread waiter([&, c = ctx] { result = Signal::WaitAny(c, one); });
  cancel();
  waiter.join();
  EXPECT_EQ(result.load(), Signal::kEnded);

  auto clock = std::make_shared<FakeClock>();
  auto timed = WithClock(Context::Background(), clock);
  std::thread timer([&] { result = Signal::WaitAny(timed, one, seconds(60)); });
  // This timeout counts from the call to WaitAny, so the clock must not move until its timer is
  // pending. A timer set after the advance would be due 60 s later still, and the join would hang.
  for (int i = 0; i < 10000 && clock->Pending() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  clock->Advance(seconds(61));
  timer.join();
  EXPECT_EQ(result.load(), Signal::kTimedOut);
  a.Notify();
  EXPECT_EQ(Signal::WaitAny(timed, one, seconds(0)), 0);  // a pending one wins over no time
}

TEST(SemaphoreTest, CountsUnits) {
  Semaphore sem(3);
  EXPECT_TRUE(sem.Acquire(Context::Background(), 2));
  EXPECT_TRUE(sem.TryAcquire(1));
  EXPECT_FALSE(sem.TryAcquire(1));
  sem.Release(2);
  EXPECT_TRUE(sem.TryAcquire(2));
  // Four units can never be free in a semaphore of three. Background never ends, so this has to
  // fail at once rather than wait.
  auto too_many = sem.Acquire(Context::Background(), 4);
  EXPECT_FALSE(too_many.has_value());
}

TEST(SemaphoreTest, AcquireEndsWithTheContext) {
  Semaphore sem(1);
  ASSERT_TRUE(sem.TryAcquire());
  auto [ctx, cancel] = WithCancel(Context::Background());
  Status got;
  std::thread waiter([&, c = ctx] { got = sem.Acquire(c); });
  // Makes sure the cancellation meets a request already in the queue, not one that starts with an
  // ended context.
  ASSERT_TRUE(Eventually([&] { return sem.waiting() == 1; }));
  cancel();
  waiter.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(kCanceled));
  EXPECT_EQ(sem.waiting(), 0u);
  sem.Release();
  EXPECT_TRUE(sem.TryAcquire());  // the cancelled wait took nothing
}

TEST(SemaphoreTest, FirstComeFirstServed) {
  Semaphore sem(2);
  ASSERT_TRUE(sem.TryAcquire(2));
  std::atomic<int> order{0}, big_at{0}, small_at{0};
  std::thread big([&] {
    ASSERT_TRUE(sem.Acquire(Context::Background(), 2));
    // The ticket is drawn while both units are still held, so the small request cannot get its
    // unit and draw first.
    big_at = ++order;
    sem.Release(2);
  });
  // Polling waiting() before starting the next thread fixes the queue order: big first, then
  // small.
  ASSERT_TRUE(Eventually([&] { return sem.waiting() == 1; }));
  std::thread small([&] {
    ASSERT_TRUE(sem.Acquire(Context::Background(), 1));
    small_at = ++order;
    sem.Release(1);
  });
  ASSERT_TRUE(Eventually([&] { return sem.waiting() == 2; }));
  sem.Release(1);  // one unit free: the small request must not overtake the big one
  // One unit is free, yet TryAcquire is refused too: it may not go ahead of queued waiters.
  EXPECT_FALSE(sem.TryAcquire(1));
  EXPECT_EQ(order.load(), 0);
  // Now two units are free, so big gets both and draws 1; its release then lets small in, which
  // draws 2.
  sem.Release(1);
  big.join();
  small.join();
  EXPECT_EQ(big_at.load(), 1);
  EXPECT_EQ(small_at.load(), 2);
}

TEST(SemaphoreTest, HoldsReleaseOnDestruction) {
  Semaphore sem(1);
  {
    auto hold = AcquireHold(Context::Background(), sem);
    ASSERT_TRUE(hold);
    // The hold owns the only unit until the end of this block, where its destructor gives it back.
    EXPECT_FALSE(sem.TryAcquire());
  }
  EXPECT_TRUE(sem.TryAcquire());
}

}  // namespace
}  // namespace ostrel::base

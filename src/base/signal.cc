/*
 * Delivers collapsed notifications to waits on one signal or on several. Notify marks the signal
 * pending, then wakes one Wait and pokes the Waker of each registered WaitAny; whoever takes the
 * flag first has it, and the others go back to sleep.
 */
#include "base/signal.h"

#include <algorithm>
#include <random>

namespace ostrel::base {

struct Signal::Waker {
  std::mutex mu;  // guards poked
  std::condition_variable cv;
  bool poked = false;
};

void Signal::Notify() {
  std::vector<std::shared_ptr<Waker>> wakers;
  {
    std::lock_guard lock(mu_);
    pending_ = true;
    // The copied shared_ptrs keep each Waker alive even if its WaitAny returns meanwhile, and let
    // the poking happen without mu_ held.
    wakers = wakers_;
  }
  cv_.notify_one();
  for (const auto& w : wakers) {
    {
      std::lock_guard lock(w->mu);
      w->poked = true;
    }
    w->cv.notify_all();
  }
}

int Signal::WaitAny(const Context& ctx, std::span<Signal* const> signals,
                    std::optional<Clock::duration> timeout) {
  auto waker = std::make_shared<Waker>();
  for (Signal* s : signals) {
    std::lock_guard lock(s->mu_);
    s->wakers_.push_back(waker);
  }
  // Runs on each return path, so no signal keeps a Waker whose wait is over.
  struct Unregister {
    std::span<Signal* const> signals;
    const std::shared_ptr<Waker>& waker;
    ~Unregister() {
      for (Signal* s : signals) {
        std::lock_guard lock(s->mu_);
        std::erase(s->wakers_, waker);
      }
    }
  } unregister{signals, waker};
  thread_local std::minstd_rand random(std::random_device{}());
  const bool timed = timeout.has_value();
  const Clock::time_point deadline = timed ? ctx.clock().Now() + *timeout : Clock::time_point();
  for (;;) {
    if (ctx.Done()) return kEnded;
    // A random first place, so that a signal always pending cannot starve the others.
    const size_t first = signals.empty() ? 0 : random() % signals.size();
    for (size_t i = 0; i < signals.size(); ++i) {
      const size_t at = (first + i) % signals.size();
      if (signals[at]->TryTake()) return static_cast<int>(at);
    }
    std::unique_lock lock(waker->mu);
    if (timed) {
      const auto left = deadline - ctx.clock().Now();
      // Tested after the scan, so even a zero timeout takes a signal that is already pending.
      if (left <= Clock::duration::zero()) return kTimedOut;
      ctx.WaitFor(lock, waker->cv, left, [&] { return waker->poked; });
    } else {
      ctx.Wait(lock, waker->cv, [&] { return waker->poked; });
    }
    // Cleared before the next scan: a Notify during that scan sets it again, and the following
    // wait returns at once instead of losing the wake-up.
    waker->poked = false;
  }
}

bool Signal::Wait(const Context& ctx) {
  if (ctx.Done()) return false;
  std::unique_lock lock(mu_);
  if (!ctx.Wait(lock, cv_, [&] { return pending_; })) return false;
  pending_ = false;
  return true;
}

bool Signal::TryTake() {
  std::lock_guard lock(mu_);
  bool was = pending_;
  pending_ = false;
  return was;
}

}  // namespace ostrel::base

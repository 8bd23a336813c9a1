// A one-slot signal: Notify leaves one pending notification (more before a Wait collapse into
// it) and never blocks; Wait takes it, or gives up when its context ends. Used for kicks such as
// "sync now".
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/clock.h"
#include "base/context.h"

namespace ostrel::base {

class Signal {
 public:
  void Notify();
  // Takes the pending notification, waiting for one; false when ctx has ended (an ended context
  // wins over a pending notification, which stays pending).
  bool Wait(const Context& ctx);
  // Takes the pending notification if there is one.
  bool TryTake();

  // What WaitAny returns when no signal was taken.
  static constexpr int kTimedOut = -1;
  static constexpr int kEnded = -2;
  // Takes the first notification of any of `signals` (one of them at random when several are
  // pending) and returns its index; kTimedOut once `timeout` has passed on ctx's clock, kEnded
  // when ctx ends first.
  static int WaitAny(const Context& ctx, std::span<Signal* const> signals,
                     std::optional<Clock::duration> timeout = std::nullopt);

 private:
  struct Waker;
  std::mutex mu_;  // guards pending_ and wakers_
  std::condition_variable cv_;
  bool pending_ = false;
  std::vector<std::shared_ptr<Waker>> wakers_;  // waits of WaitAny on this signal
};

}  // namespace ostrel::base

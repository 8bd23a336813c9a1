// Time from an injectable clock, so that throttles, deadlines and sleeps can be tested without
// waiting: the real clock runs timers on one thread of its own; FakeClock fires them when a
// test advances it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace ostrel::base {

class Clock {
 public:
  using time_point = std::chrono::system_clock::time_point;
  using duration = std::chrono::system_clock::duration;

  // A pending call; Stop() keeps it from running (a no-op once it ran). Destroying the handle
  // does not stop it.
  class Timer {
   public:
    virtual ~Timer() = default;
    // True when the call was stopped before it ran.
    virtual bool Stop() = 0;
  };

  virtual ~Clock() = default;
  virtual time_point Now() const = 0;
  // Runs fn once, on a thread of the clock's, after d has passed (at once for d <= 0).
  virtual std::shared_ptr<Timer> AfterFunc(duration d, std::function<void()> fn) = 0;

  // The process's real clock.
  static const std::shared_ptr<Clock>& Real();
};

// A clock that stands still until Advance or Set moves it; due timers run inside that call.
class FakeClock : public Clock {
 public:
  explicit FakeClock(time_point start = time_point(std::chrono::seconds(1'700'000'000)));
  ~FakeClock() override;
  time_point Now() const override;
  std::shared_ptr<Timer> AfterFunc(duration d, std::function<void()> fn) override;
  void Advance(duration d);
  void Set(time_point t);
  // Timers that have neither run nor been stopped.
  size_t Pending() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace ostrel::base

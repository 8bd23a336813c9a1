#include "base/clock.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace ostrel::base {

namespace {

// Timers ordered by due time and sequence, shared by the real and the fake clock.
struct TimerQueue {
  struct Entry {
    std::function<void()> fn;
  };
  using Key = std::pair<Clock::time_point, uint64_t>;
  std::map<Key, Entry> entries;
  uint64_t next_seq = 0;
};

class QueueTimer : public Clock::Timer {
 public:
  QueueTimer(std::weak_ptr<void> owner, std::mutex* mu, TimerQueue* queue, TimerQueue::Key key)
      : owner_(std::move(owner)), mu_(mu), queue_(queue), key_(key) {}
  bool Stop() override {
    auto alive = owner_.lock();
    if (!alive) return false;
    std::lock_guard lock(*mu_);
    return queue_->entries.erase(key_) > 0;
  }

 private:
  std::weak_ptr<void> owner_;
  std::mutex* mu_;
  TimerQueue* queue_;
  TimerQueue::Key key_;
};

class RealClock : public Clock {
 public:
  struct Shared {
    std::mutex mu;  // guards queue and stop
    std::condition_variable cv;
    TimerQueue queue;
  };

  RealClock() : shared_(std::make_shared<Shared>()) {
    // The timer thread lives for the process; it is never joined.
    std::thread([s = shared_] { Loop(*s); }).detach();
  }

  time_point Now() const override { return std::chrono::system_clock::now(); }

  std::shared_ptr<Timer> AfterFunc(duration d, std::function<void()> fn) override {
    std::lock_guard lock(shared_->mu);
    TimerQueue::Key key{Now() + d, shared_->queue.next_seq++};
    auto [at, added] = shared_->queue.entries.emplace(key, TimerQueue::Entry{std::move(fn)});
    // The timer thread sleeps until the earliest entry: only a new earliest one changes that.
    // Most deadlines come after those already set (a turn's, a call's), and wake nobody.
    if (at == shared_->queue.entries.begin()) shared_->cv.notify_one();
    return std::make_shared<QueueTimer>(shared_, &shared_->mu, &shared_->queue, key);
  }

 private:
  static void Loop(Shared& s) {
    std::unique_lock lock(s.mu);
    for (;;) {
      if (s.queue.entries.empty()) {
        s.cv.wait(lock);
        continue;
      }
      auto it = s.queue.entries.begin();
      auto now = std::chrono::system_clock::now();
      if (it->first.first > now) {
        // A copy: the entry may be stopped (erased) while the wait has the lock released.
        auto due = it->first.first;
        s.cv.wait_until(lock, due);
        continue;
      }
      auto fn = std::move(it->second.fn);
      s.queue.entries.erase(it);
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  std::shared_ptr<Shared> shared_;
};

}  // namespace

const std::shared_ptr<Clock>& Clock::Real() {
  static const std::shared_ptr<Clock>* real = new std::shared_ptr<Clock>(new RealClock());
  return *real;
}

struct FakeClock::State {
  mutable std::mutex mu;  // guards now and queue
  time_point now;
  TimerQueue queue;
};

FakeClock::FakeClock(time_point start) : state_(std::make_shared<State>()) { state_->now = start; }
FakeClock::~FakeClock() = default;

Clock::time_point FakeClock::Now() const {
  std::lock_guard lock(state_->mu);
  return state_->now;
}

std::shared_ptr<Clock::Timer> FakeClock::AfterFunc(duration d, std::function<void()> fn) {
  std::unique_lock lock(state_->mu);
  if (d <= duration::zero()) {
    lock.unlock();
    fn();
    return std::make_shared<QueueTimer>(std::weak_ptr<void>(), &state_->mu, &state_->queue,
                                        TimerQueue::Key{});
  }
  TimerQueue::Key key{state_->now + d, state_->queue.next_seq++};
  state_->queue.entries.emplace(key, TimerQueue::Entry{std::move(fn)});
  return std::make_shared<QueueTimer>(state_, &state_->mu, &state_->queue, key);
}

void FakeClock::Advance(duration d) { Set(Now() + d); }

void FakeClock::Set(time_point t) {
  std::unique_lock lock(state_->mu);
  for (;;) {
    auto it = state_->queue.entries.begin();
    if (it == state_->queue.entries.end() || it->first.first > t) break;
    state_->now = std::max(state_->now, it->first.first);
    auto fn = std::move(it->second.fn);
    state_->queue.entries.erase(it);
    lock.unlock();
    fn();
    lock.lock();
  }
  state_->now = std::max(state_->now, t);
}

size_t FakeClock::Pending() const {
  std::lock_guard lock(state_->mu);
  return state_->queue.entries.size();
}

}  // namespace ostrel::base

// Context bounds every piece of work that can wait: a cancellation tree, a deadline, typed
// values, and WithoutCancel for work that outlives its caller. Every wait ends when its
// context ends. A Context is a cheap handle; pass it as `const Context&`, first.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/clock.h"
#include "base/error.h"

namespace ostrel::base {

struct CancelState;

// Unregisters a callback of Context::OnDone when destroyed.
class Subscription {
 public:
  Subscription() = default;
  Subscription(std::weak_ptr<CancelState> state, uint64_t id) : state_(std::move(state)), id_(id) {}
  Subscription(Subscription&& o) noexcept { *this = std::move(o); }
  Subscription& operator=(Subscription&& o) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { Reset(); }
  // Unregisters the callback; when it is running on another thread, waits for it to return.
  void Reset();
  // Unregisters the callback without waiting: false (and still registered for Reset) when the
  // callback is running on another thread.
  bool TryReset();
  // Unregisters the callback and forgets it, never waiting.
  void Detach();

 private:
  std::weak_ptr<CancelState> state_;
  uint64_t id_ = 0;
};

// The key of a typed context value; keys are compared by address:
//   inline const base::ContextKey<Owner> kOwnerKey;
template <typename T>
class ContextKey {
 public:
  constexpr ContextKey() = default;
  ContextKey(const ContextKey&) = delete;
  ContextKey& operator=(const ContextKey&) = delete;
};

class Context {
 public:
  // The root: never ends, no deadline, no values, the real clock.
  static Context Background();

  // Whether the context has ended (cancelled or past its deadline).
  bool Done() const;
  // Why it ended: an error of kind kCanceled or kDeadlineExceeded; nullopt while running.
  std::optional<Error> Err() const;
  // Err() as a Status, for early returns: `if (auto s = ctx.Check(); !s) return Fail(s.error());`
  Status Check() const;
  std::optional<Clock::time_point> Deadline() const;
  Clock& clock() const { return *node_->clock; }
  const std::shared_ptr<Clock>& shared_clock() const { return node_->clock; }

  // Runs fn once when the context ends, on the thread that ends it (at once, on this thread,
  // when it has already ended). The callback must not block. A context that never ends never
  // runs it. Destroying the subscription unregisters the callback and, when the callback is
  // running on another thread, waits for it to return, so what it uses may be freed after.
  [[nodiscard]] Subscription OnDone(std::function<void()> fn) const;

  // Waits on cv until pred() holds (true) or the context ends (false). `lock` must hold the
  // mutex that guards pred's state; the end wakes the wait under that mutex.
  template <typename Pred>
  bool Wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Pred pred) const;
  // As Wait, but also gives up (false) after d on the context's clock.
  template <typename Pred>
  bool WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Clock::duration d,
               Pred pred) const;
  // Sleeps d on the context's clock; false when the context ended first.
  bool SleepFor(Clock::duration d) const;

  template <typename T>
  const T* Value(const ContextKey<T>& key) const;

 private:
  struct Node {
    std::shared_ptr<const Node> parent;
    const void* key = nullptr;
    std::shared_ptr<const void> value;
    std::shared_ptr<CancelState> cancel;  // null: never ends
    std::shared_ptr<Clock> clock;
    std::optional<Clock::time_point> deadline;
  };
  explicit Context(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<Node> Derive() const;
  const void* FindValue(const void* key) const;

  std::shared_ptr<const Node> node_;

  friend class CancelFunc;
  friend std::pair<Context, class CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point t);
  friend Context WithoutCancel(const Context& parent);
  friend Context WithClock(const Context& parent, std::shared_ptr<Clock> clock);
  template <typename T>
  friend Context WithValue(const Context& parent, const ContextKey<T>& key, T value);
};

// Ends its context (and every descendant) with kCanceled; idempotent, safe from any thread.
// Dropping it does not cancel: call it when the work is done, or hold a ScopedCancel.
class CancelFunc {
 public:
  CancelFunc() = default;
  explicit CancelFunc(std::shared_ptr<CancelState> state) : state_(std::move(state)) {}
  void operator()() const;

 private:
  std::shared_ptr<CancelState> state_;
};

// Cancels on destruction.
class ScopedCancel {
 public:
  explicit ScopedCancel(CancelFunc f) : f_(std::move(f)) {}
  ScopedCancel(const ScopedCancel&) = delete;
  ScopedCancel& operator=(const ScopedCancel&) = delete;
  ~ScopedCancel() { f_(); }

 private:
  CancelFunc f_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point t);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration d);
// Keeps the values and the clock; drops the cancellation and the deadline.
Context WithoutCancel(const Context& parent);
// Uses `clock` for the deadlines and sleeps of this context and its descendants.
Context WithClock(const Context& parent, std::shared_ptr<Clock> clock);
template <typename T>
Context WithValue(const Context& parent, const ContextKey<T>& key, T value);

// ---- implementation ----

struct CancelState {
  std::mutex mu;                 // guards callbacks, reason, next_id, running, running_on
  std::condition_variable idle;  // running went false
  std::atomic<bool> done{false};
  bool running = false;  // the end's callbacks are being run
  std::thread::id running_on;
  const ErrorKind* reason = nullptr;
  uint64_t next_id = 1;
  std::vector<std::pair<uint64_t, std::function<void()>>> callbacks;
  Subscription parent_sub;
  std::shared_ptr<Clock::Timer> timer;

  void Cancel(const ErrorKind& why);
  Subscription Subscribe(const std::shared_ptr<CancelState>& self, std::function<void()> fn);
};

template <typename Pred>
bool Context::Wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                   Pred pred) const {
  if (pred()) return true;
  if (Done()) return false;
  std::mutex* mu = lock.mutex();
  Subscription sub;
  lock.unlock();
  sub = OnDone([mu, &cv] {
    { std::lock_guard g(*mu); }
    cv.notify_all();
  });
  lock.lock();
  bool met = true;
  while (!pred()) {
    if (Done()) {
      met = false;
      break;
    }
    cv.wait(lock);
  }
  // The wake-up locks the caller's mutex: when the end is running it on another thread, let it
  // finish before returning, since the caller may free the mutex and cv at once. The context has
  // ended then, so that is the answer.
  if (!sub.TryReset()) {
    lock.unlock();
    sub.Reset();
    lock.lock();
    return false;
  }
  return met;
}

template <typename Pred>
bool Context::WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                      Clock::duration d, Pred pred) const {
  if (pred()) return true;
  auto [sub_ctx, cancel] = WithTimeout(*this, d);
  bool ok = sub_ctx.Wait(lock, cv, pred);
  // Wait has dropped its wake-up, so ending sub_ctx needs nothing the caller's lock guards.
  cancel();
  return ok || pred();
}

template <typename T>
const T* Context::Value(const ContextKey<T>& key) const {
  return static_cast<const T*>(FindValue(&key));
}

template <typename T>
Context WithValue(const Context& parent, const ContextKey<T>& key, T value) {
  auto n = parent.Derive();
  n->key = &key;
  n->value = std::make_shared<const T>(std::move(value));
  return Context(std::move(n));
}

}  // namespace ostrel::base

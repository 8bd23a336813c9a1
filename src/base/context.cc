/*
 * Builds contexts as a tree of nodes that are fixed once wrapped in a Context, each pointing up to
 * its parent, with the changing part kept in CancelState. WithCancel and WithDeadline give a node
 * a state of its own, subscribed to the parent's; other derived nodes share the parent's state or
 * have none. An end, from a CancelFunc, a timer or the parent, goes through CancelState::Cancel,
 * which records the first reason and then runs the callbacks, among them those that end child
 * states. Callbacks run with mu released, since they may lock it themselves.
 */
#include "base/context.h"

#include <algorithm>

namespace ostrel::base {

bool Subscription::TryReset() {
  if (id_ == 0) return true;
  if (auto s = state_.lock()) {
    std::lock_guard lock(s->mu);
    auto& cbs = s->callbacks;
    auto kept = std::remove_if(cbs.begin(), cbs.end(), [&](auto& p) { return p.first == id_; });
    bool removed = kept != cbs.end();
    cbs.erase(kept, cbs.end());
    // An id missing from the list was taken by Cancel. running covers the whole batch, so this
    // answers false even when this one callback has not begun or has already returned. id_ is kept
    // so that Reset can wait.
    if (!removed && s->running && s->running_on != std::this_thread::get_id()) return false;
  }
  state_.reset();
  id_ = 0;
  return true;
}

// The callback may still be running on return, so this suits only callbacks that keep alive, or
// check, whatever they use.
void Subscription::Detach() {
  if (id_ == 0) return;
  if (auto s = state_.lock()) {
    std::lock_guard lock(s->mu);
    auto& cbs = s->callbacks;
    cbs.erase(std::remove_if(cbs.begin(), cbs.end(), [&](auto& p) { return p.first == id_; }),
              cbs.end());
  }
  state_.reset();
  id_ = 0;
}

Subscription& Subscription::operator=(Subscription&& o) noexcept {
  if (this != &o) {
    // The old callback goes first, which may wait for it. Zeroing o.id_ below leaves the source
    // empty, so its destructor unregisters nothing.
    Reset();
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

void Subscription::Reset() {
  if (id_ == 0) return;
  if (auto s = state_.lock()) {
    std::unique_lock lock(s->mu);
    auto& cbs = s->callbacks;
    auto kept = std::remove_if(cbs.begin(), cbs.end(), [&](auto& p) { return p.first == id_; });
    bool removed = kept != cbs.end();
    cbs.erase(kept, cbs.end());
    // Not found: the end took it and may be running it now on another thread.
    if (!removed && s->running && s->running_on != std::this_thread::get_id()) {
      // Waiting releases mu, which Cancel needs to clear running. On the thread that runs the
      // callbacks this is skipped: a callback dropping its own subscription would wait for itself.
      s->idle.wait(lock, [&] { return !s->running; });
    }
  }
  state_.reset();
  id_ = 0;
}

void CancelState::Cancel(const ErrorKind& why) {
  std::vector<std::pair<uint64_t, std::function<void()>>> run;
  std::shared_ptr<Clock::Timer> t;
  Subscription from_parent;
  {
    std::lock_guard lock(mu);
    // The first end wins. A later call returns at once, even if the callbacks of the first are
    // still running.
    if (done.load(std::memory_order_relaxed)) return;
    // Only the address is kept, so the ErrorKind must outlive the state. It is set before done, so
    // whoever sees done finds a reason.
    reason = &why;
    done.store(true, std::memory_order_release);
    // From here on, unsubscribers no longer find their id and go by running and running_on
    // instead.
    run.swap(callbacks);
    running = !run.empty();
    running_on = std::this_thread::get_id();
    // Both are moved out to be dropped after mu is released; detaching locks the parent's mutex,
    // which must not nest inside this one.
    t = std::move(timer);
    from_parent = std::move(parent_sub);
  }
  if (t) t->Stop();
  // The parent's callback for this state only ends it again, which is harmless: no need to wait.
  from_parent.Detach();
  if (run.empty()) return;
  // In order of registration. A child state's callback calls Cancel on the child, so the end
  // travels down the tree on this thread.
  for (auto& [id, fn] : run) fn();
  {
    std::lock_guard lock(mu);
    running = false;
  }
  idle.notify_all();
}

Subscription CancelState::Subscribe(const std::shared_ptr<CancelState>& self,
                                    std::function<void()> fn) {
  {
    std::lock_guard lock(mu);
    // Tested under the same lock as the swap in Cancel, so fn either joins the batch or runs
    // below, never both and never neither.
    if (!done.load(std::memory_order_relaxed)) {
      uint64_t id = next_id++;
      callbacks.emplace_back(id, std::move(fn));
      return Subscription(self, id);
    }
  }
  fn();
  return Subscription();
}

Context Context::Background() {
  // The root is never freed, so contexts still work while other static objects are being
  // destroyed. Its cancel stays null, which means it never ends.
  static const std::shared_ptr<const Node>* root = [] {
    auto n = std::make_shared<Node>();
    n->clock = Clock::Real();
    return new std::shared_ptr<const Node>(std::move(n));
  }();
  return Context(*root);
}

bool Context::Done() const {
  return node_->cancel && node_->cancel->done.load(std::memory_order_acquire);
}

std::optional<Error> Context::Err() const {
  if (!Done()) return std::nullopt;
  std::lock_guard lock(node_->cancel->mu);
  return Error(*node_->cancel->reason);
}

Status Context::Check() const {
  if (auto e = Err()) return Fail(std::move(*e));
  return {};
}

std::optional<Clock::time_point> Context::Deadline() const { return node_->deadline; }

Subscription Context::OnDone(std::function<void()> fn) const {
  if (!node_->cancel) return Subscription();
  return node_->cancel->Subscribe(node_->cancel, std::move(fn));
}

bool Context::SleepFor(Clock::duration d) const {
  // Shared with the timer, which may fire after this frame is gone.
  struct Sleep {
    std::mutex mu;  // guards fired
    std::condition_variable cv;
    bool fired = false;
  };
  auto sleep = std::make_shared<Sleep>();
  auto timer = node_->clock->AfterFunc(d, [sleep] {
    {
      std::lock_guard g(sleep->mu);
      // Set under the mutex so that the wake-up cannot fall between the sleeper's test and its
      // wait.
      sleep->fired = true;
    }
    sleep->cv.notify_all();
  });
  bool ok;
  {
    std::unique_lock lock(sleep->mu);
    ok = Wait(lock, sleep->cv, [&] { return sleep->fired; });
  }
  // When the context ended first, this keeps an unneeded timer from staying on the clock.
  timer->Stop();
  return ok;
}

std::shared_ptr<Context::Node> Context::Derive() const {
  auto n = std::make_shared<Node>();
  n->parent = node_;
  // Sharing the state, clock and deadline is the default, which the With functions then override.
  // Key and value are not copied; FindValue reaches them through parent.
  n->cancel = node_->cancel;
  n->clock = node_->clock;
  n->deadline = node_->deadline;
  return n;
}

const void* Context::FindValue(const void* key) const {
  // The nearest node wins, so a value set again lower down hides the one above.
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->key == key) return n->value.get();
  }
  return nullptr;
}

void CancelFunc::operator()() const {
  if (state_) state_->Cancel(kCanceled);
}

namespace {

// A new cancellation state under the parent's: the parent's end ends it with the same reason.
std::shared_ptr<CancelState> ChildState(const std::shared_ptr<CancelState>& parent) {
  auto state = std::make_shared<CancelState>();
  if (parent) {
    // The parent's list owns this callback. A strong pointer to the child would keep it alive
    // until the parent ends, and one to the parent would be a cycle.
    std::weak_ptr<CancelState> weak = state;
    std::weak_ptr<CancelState> weak_parent = parent;
    // If the parent has already ended, the callback runs inside Subscribe, and state is done
    // before it is returned.
    auto sub = parent->Subscribe(parent, [weak, weak_parent] {
      auto s = weak.lock();
      auto p = weak_parent.lock();
      if (!s || !p) return;
      const ErrorKind* why;
      {
        std::lock_guard lock(p->mu);
        why = p->reason;
      }
      s->Cancel(*why);
    });
    std::lock_guard lock(state->mu);
    // Once done, Cancel has already emptied parent_sub and will not do so again. sub is then
    // destroyed after the lock is released, as it may wait for a callback that needs this mutex.
    if (!state->done) state->parent_sub = std::move(sub);
  }
  return state;
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto n = parent.Derive();
  n->cancel = ChildState(parent.node_->cancel);
  CancelFunc f(n->cancel);
  return {Context(std::move(n)), std::move(f)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point t) {
  // The parent's end already comes soon enough, so no timer is set: 50 s under a parent with 5 s
  // left keeps the parent's deadline.
  if (parent.node_->deadline && *parent.node_->deadline <= t) return WithCancel(parent);
  auto n = parent.Derive();
  auto state = ChildState(parent.node_->cancel);
  n->cancel = state;
  n->deadline = t;
  auto left = t - n->clock->Now();
  if (left <= Clock::duration::zero()) {
    state->Cancel(kDeadlineExceeded);
  } else {
    std::weak_ptr<CancelState> weak = state;
    auto timer = n->clock->AfterFunc(left, [weak] {
      if (auto s = weak.lock()) s->Cancel(kDeadlineExceeded);
    });
    std::lock_guard lock(state->mu);
    // Kept only for a later Cancel to stop. The timer may already have fired, or the parent ended,
    // by now.
    if (!state->done) state->timer = std::move(timer);
  }
  CancelFunc f(state);
  return {Context(std::move(n)), std::move(f)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration d) {
  return WithDeadline(parent, parent.clock().Now() + d);
}

Context WithoutCancel(const Context& parent) {
  auto n = parent.Derive();
  n->cancel.reset();
  n->deadline.reset();
  return Context(std::move(n));
}

Context WithClock(const Context& parent, std::shared_ptr<Clock> clock) {
  auto n = parent.Derive();
  // A deadline inherited from the parent stays on the clock it was set with; only what is derived
  // or slept from here on uses the new one.
  n->clock = std::move(clock);
  return Context(std::move(n));
}

}  // namespace ostrel::base

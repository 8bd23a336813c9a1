#include "base/signal.h"

namespace ostrel::base {

void Signal::Notify() {
  {
    std::lock_guard lock(mu_);
    pending_ = true;
  }
  cv_.notify_one();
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

/*
 * Hands out units in arrival order. Acquire takes them directly when nobody queues; otherwise it
 * joins a list and sleeps until it is at the front and its amount fits. Release and each departing
 * waiter wake the sleepers, and a SemaphoreHold returns its units through Reset.
 */
#include "base/semaphore.h"

#include <string>

namespace ostrel::base {

Status Semaphore::Acquire(const Context& ctx, int64_t n) {
  // Could never be met, and would block the queue once at its front.
  if (n > size_) {
    return Fail("semaphore: " + std::to_string(n) + " units asked of " + std::to_string(size_));
  }
  std::unique_lock lock(mu_);
  if (waiters_.empty() && size_ - used_ >= n) {
    used_ += n;
    return {};
  }
  // List iterators survive other insertions and erasures, so `me` keeps marking this caller's
  // place.
  auto me = waiters_.insert(waiters_.end(), n);
  bool ok = ctx.Wait(lock, cv_, [&] { return waiters_.begin() == me && size_ - used_ >= n; });
  waiters_.erase(me);
  if (ok) {
    used_ += n;
  }
  // Either way the front of the queue changed: the next waiter may fit now.
  cv_.notify_all();
  if (ok) return {};
  return Fail(*ctx.Err());
}

bool Semaphore::TryAcquire(int64_t n) {
  std::lock_guard lock(mu_);
  if (!waiters_.empty() || size_ - used_ < n) return false;
  used_ += n;
  return true;
}

void Semaphore::Release(int64_t n) {
  {
    std::lock_guard lock(mu_);
    used_ -= n;
  }
  // All waiters share cv_ but only the front one may proceed, so waking just one could miss it.
  cv_.notify_all();
}

size_t Semaphore::waiting() const {
  std::lock_guard lock(mu_);
  return waiters_.size();
}

SemaphoreHold& SemaphoreHold::operator=(SemaphoreHold&& o) noexcept {
  if (this != &o) {
    Reset();
    sem_ = o.sem_;
    n_ = o.n_;
    o.sem_ = nullptr;
  }
  return *this;
}

void SemaphoreHold::Reset() {
  if (sem_) sem_->Release(n_);
  sem_ = nullptr;
}

Result<SemaphoreHold> AcquireHold(const Context& ctx, Semaphore& sem, int64_t n) {
  if (auto s = sem.Acquire(ctx, n); !s) return Fail(s.error());
  return SemaphoreHold(sem, n);
}

}  // namespace ostrel::base

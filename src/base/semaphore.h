// A counting semaphore of a fixed size whose Acquire waits first come, first served (a large
// request is not overtaken by later small ones) and ends when its context ends.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>

#include "base/context.h"
#include "base/error.h"

namespace ostrel::base {

class Semaphore {
 public:
  explicit Semaphore(int64_t size) : size_(size) {}

  // Takes n units, waiting for them; the context's error when it ends first, an error at once
  // when n is more than the size.
  Status Acquire(const Context& ctx, int64_t n = 1);
  // Takes n units when they are free and nobody waits.
  bool TryAcquire(int64_t n = 1);
  void Release(int64_t n = 1);
  // The number of Acquire calls waiting.
  size_t waiting() const;

 private:
  mutable std::mutex mu_;  // guards used_ and waiters_
  std::condition_variable cv_;
  const int64_t size_;
  int64_t used_ = 0;
  std::list<int64_t> waiters_;  // the amounts asked, in order of arrival
};

// Holds units of a semaphore and gives them back when destroyed.
class SemaphoreHold {
 public:
  SemaphoreHold() = default;
  SemaphoreHold(Semaphore& sem, int64_t n) : sem_(&sem), n_(n) {}
  SemaphoreHold(SemaphoreHold&& o) noexcept : sem_(o.sem_), n_(o.n_) { o.sem_ = nullptr; }
  SemaphoreHold& operator=(SemaphoreHold&& o) noexcept;
  SemaphoreHold(const SemaphoreHold&) = delete;
  SemaphoreHold& operator=(const SemaphoreHold&) = delete;
  ~SemaphoreHold() { Reset(); }
  void Reset();

 private:
  Semaphore* sem_ = nullptr;
  int64_t n_ = 0;
};

// Acquire, as a hold.
Result<SemaphoreHold> AcquireHold(const Context& ctx, Semaphore& sem, int64_t n = 1);

}  // namespace ostrel::base

#include "http/budget.h"

#include <malloc.h>

#include <mutex>
#include <utility>

namespace ostrel::http {

namespace {

// Below this a burst leaves too little behind to be worth walking the allocator's arenas.
constexpr size_t kTrimAfterBytes = 16 * 1024 * 1024;

// Blocks from this size on are mapped for themselves and unmapped when freed, and free memory
// past this much at the top of an arena is returned. The allocator would otherwise raise both
// bounds after each large free (up to 32 and 64 MiB) and keep the memory of large bodies and
// messages in its per-thread arenas, where a trim does not reach it.
constexpr int kMapFromBytes = 1024 * 1024;

// Every request runs on a thread of its own, and by default each new thread may get an arena of
// its own (up to eight per core), whose freed pages stay with it after a burst. A few shared
// arenas keep what a burst leaves behind small; the engine's threads mostly wait, so they
// seldom contend for them.
constexpr int kArenas = 8;

void TuneAllocator() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::mallopt(M_MMAP_THRESHOLD, kMapFromBytes);
    ::mallopt(M_TRIM_THRESHOLD, kMapFromBytes);
    ::mallopt(M_ARENA_MAX, kArenas);
  });
}

// The allocator fixes its bound on arenas when a second thread first allocates, so the bound
// is set before main, before the process has made any thread.
[[maybe_unused]] const bool kTunedAtStart = (TuneAllocator(), true);

}  // namespace

ByteBudget& ByteBudget::Process() {
  static ByteBudget* budget = [] {
    TuneAllocator();
    return new ByteBudget(kProcessBytes);
  }();
  return *budget;
}

bool ByteBudget::Take(size_t n, bool always) {
  size_t used = used_.load();
  do {
    // Small leases may have taken the budget past its capacity.
    if (!always && (used > capacity_ || n > capacity_ - used)) return false;
  } while (!used_.compare_exchange_weak(used, used + n));
  size_t now = used + n;
  size_t peak = peak_.load();
  while (now > peak && !peak_.compare_exchange_weak(peak, now)) {
  }
  return true;
}

void ByteBudget::Give(size_t n) {
  if (used_.fetch_sub(n) != n) return;
  // The budget is empty: the memory of a large burst goes back to the system, which the
  // allocator would otherwise keep in its per-thread arenas.
  if (peak_.exchange(0) >= kTrimAfterBytes) ::malloc_trim(0);
}

ByteBudget::Lease::Lease(Lease&& o) noexcept
    : budget_(std::exchange(o.budget_, nullptr)), bytes_(std::exchange(o.bytes_, 0)) {}

ByteBudget::Lease& ByteBudget::Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    Release();
    budget_ = std::exchange(o.budget_, nullptr);
    bytes_ = std::exchange(o.bytes_, 0);
  }
  return *this;
}

bool ByteBudget::Lease::Grow(size_t n) {
  if (n == 0) return true;
  if (budget_ == nullptr || !budget_->Take(n, bytes_ + n <= kAlwaysBytes)) return false;
  bytes_ += n;
  return true;
}

void ByteBudget::Lease::Release() {
  if (budget_ != nullptr && bytes_ > 0) budget_->Give(bytes_);
  bytes_ = 0;
}

}  // namespace ostrel::http

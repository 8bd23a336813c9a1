/*
 * Replaces the plain global operator new and delete, so that heap memory taken through them adds
 * its usable size to a shared live count, raises the peak, and is subtracted again when freed.
 */
#include "agent_alloc.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace ostrel::bench {
namespace {
std::atomic<size_t> live{0};
std::atomic<size_t> peak{0};

void* Allocate(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  // Counts the usable size rather than n, because Free can learn that same number from the pointer
  // alone.
  size_t size = malloc_usable_size(p);
  size_t now = live.fetch_add(size, std::memory_order_relaxed) + size;
  size_t top = peak.load(std::memory_order_relaxed);
  // A failed exchange reloads top, so the loop ends once the stored peak is at least now.
  while (now > top && !peak.compare_exchange_weak(top, now, std::memory_order_relaxed)) {
  }
  return p;
}

void Free(void* p) {
  if (p == nullptr) return;
  live.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
  std::free(p);
}
}  // namespace

size_t LiveBytes() { return live.load(); }
size_t PeakBytes() { return peak.load(); }
void ResetPeak() { peak.store(live.load()); }

}  // namespace ostrel::bench

void* operator new(size_t n) { return ostrel::bench::Allocate(n); }
void* operator new[](size_t n) { return ostrel::bench::Allocate(n); }
void operator delete(void* p) noexcept { ostrel::bench::Free(p); }
void operator delete[](void* p) noexcept { ostrel::bench::Free(p); }
void operator delete(void* p, size_t) noexcept { ostrel::bench::Free(p); }
void operator delete[](void* p, size_t) noexcept { ostrel::bench::Free(p); }

// A bound on the bytes that requests hold at once while they are read or decompressed, shared by
// every connection of the process: many large bodies (or gzip bombs) at the same time are
// refused once it is spent, instead of taking the machine's memory. A lease returns its bytes
// when destroyed; after a burst has ended the process gives its freed memory back to the system.
//
//   http::ByteBudget::Lease lease = http::ByteBudget::Process().Empty();
//   if (!lease.Grow(body.size())) return refuse();  // over the process's budget
//   ...                                             // the bytes are returned with `lease`
#pragma once

#include <atomic>
#include <cstddef>

namespace ostrel::http {

class ByteBudget {
 public:
  // What the process's budget holds: a few of the largest requests at once.
  static constexpr size_t kProcessBytes = 256 * 1024 * 1024;
  // A lease of at most this many bytes is always granted, however much the large requests
  // hold: a health check or a small call is never turned away by a few big uploads. Such
  // leases still count, so the large ones wait for them.
  static constexpr size_t kAlwaysBytes = 16 * 1024;

  explicit ByteBudget(size_t capacity) : capacity_(capacity) {}
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  // The one every server of the process shares unless its options name another. From the
  // process's start the allocator keeps few arenas and maps large blocks (1 MiB and more) on
  // their own, so that their memory goes back to the system as soon as they are freed.
  static ByteBudget& Process();

  // Bytes that a request holds, returned to the budget when the lease is destroyed.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& o) noexcept;
    Lease& operator=(Lease&& o) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { Release(); }

    // Takes `n` more bytes; false (and nothing taken) when the budget has not that many left,
    // unless the lease stays within kAlwaysBytes.
    bool Grow(size_t n);
    // Makes the lease hold at least `n` bytes in all; false as for Grow.
    bool GrowTo(size_t n) { return n <= bytes_ || Grow(n - bytes_); }
    size_t bytes() const { return bytes_; }
    void Release();

   private:
    friend class ByteBudget;
    explicit Lease(ByteBudget* budget) : budget_(budget) {}
    ByteBudget* budget_ = nullptr;
    size_t bytes_ = 0;
  };

  // A lease of no bytes yet.
  Lease Empty() { return Lease(this); }

  size_t capacity() const { return capacity_; }
  size_t used() const { return used_.load(); }

 private:
  bool Take(size_t n, bool always);
  void Give(size_t n);

  const size_t capacity_;
  std::atomic<size_t> used_{0};
  // The most held since the budget was last empty: a burst worth trimming after.
  std::atomic<size_t> peak_{0};
};

}  // namespace ostrel::http

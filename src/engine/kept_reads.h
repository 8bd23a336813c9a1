// Cloud reads that every chat turn repeats (the catalog, the profile, the connectors, the skills,
// the cloud sources), kept a short while so that a burst of turns makes one read, not one each.
// A read is kept under the organization and the user it was read for, with the time it started,
// on an injectable clock. A failed read is never kept, nor one for an empty organization or
// user (signed out). Drop forgets every read at once: the engine calls it when it changes the
// thing itself, and a read under way while Drop ran is not kept either, since it may have been
// answered before the change.
//
//   engine::KeptReads<Listing> listings(engine::kKeptReadLifetime);
//   auto listing = listings.Get({organization, user}, [&] { return ReadListing(ctx); });
//   listings.Drop();  // after the engine changed the listing
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/error.h"

namespace ostrel::engine {

// How long a turn may go by a read made before.
inline constexpr std::chrono::seconds kKeptReadLifetime{5};

// Whose read it is.
struct KeptKey {
  std::string organization;
  std::string user;
  auto operator<=>(const KeptKey&) const = default;
};

template <typename T>
class KeptReads {
 public:
  explicit KeptReads(std::chrono::milliseconds lifetime,
                     std::shared_ptr<const base::Clock> clock = base::Clock::Real())
      : lifetime_(lifetime), clock_(std::move(clock)) {}
  KeptReads(const KeptReads&) = delete;
  KeptReads& operator=(const KeptReads&) = delete;

  // The read kept for `key` while it is younger than the lifetime, else what `read` answers
  // (kept when it succeeded); the read's error comes back unchanged.
  base::Result<std::shared_ptr<const T>> Get(const KeptKey& key,
                                             const std::function<base::Result<T>()>& read) {
    bool keeps = !key.organization.empty() && !key.user.empty();
    uint64_t generation = 0;
    auto read_at = clock_->Now();
    if (keeps) {
      std::lock_guard lock(mu_);
      auto it = kept_.find(key);
      if (it != kept_.end()) {
        if (read_at - it->second.read_at < lifetime_) return it->second.value;
        kept_.erase(it);
      }
      generation = generation_;
    }
    auto got = read();
    if (!got) return base::Fail(std::move(got.error()));
    auto value = std::make_shared<const T>(std::move(*got));
    if (keeps) {
      std::lock_guard lock(mu_);
      if (generation == generation_) kept_[key] = Kept{value, read_at};
    }
    return value;
  }

  // Forgets every kept read, and keeps none of the reads under way.
  void Drop() {
    std::lock_guard lock(mu_);
    kept_.clear();
    ++generation_;
  }

  // Drops the reads when it goes out of scope: after a write, whichever way it returned.
  class DropAfter {
   public:
    explicit DropAfter(KeptReads& reads) : reads_(reads) {}
    DropAfter(const DropAfter&) = delete;
    DropAfter& operator=(const DropAfter&) = delete;
    ~DropAfter() { reads_.Drop(); }

   private:
    KeptReads& reads_;
  };

 private:
  struct Kept {
    std::shared_ptr<const T> value;
    base::Clock::time_point read_at;
  };
  const std::chrono::milliseconds lifetime_;
  const std::shared_ptr<const base::Clock> clock_;
  std::mutex mu_;  // guards kept_ and generation_
  std::map<KeptKey, Kept> kept_;
  uint64_t generation_ = 0;  // counts the drops
};

}  // namespace ostrel::engine

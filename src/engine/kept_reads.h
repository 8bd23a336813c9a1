// Cloud reads that every chat turn repeats (the catalog, the profile, the connectors, the skills,
// the cloud sources), kept a short while so that a burst of turns makes one read, not one each.
// A read is kept under the organization and the user it was read for, with the time it started,
// on an injectable clock. A failed read is never kept, nor one for an empty organization or
// user (signed out). Drop forgets every read at once: the engine calls it when it changes the
// thing itself, and a read under way while Drop ran is not kept either, since it may have been
// answered before the change. Callers that come while a read of their key is under way wait
// for it and share its answer, so a burst of turns that all miss still makes one read; a
// failed read is not shared, since it may be its own caller's (a stop, a deadline).
//
//   engine::KeptReads<Listing> listings(engine::kKeptReadLifetime);
//   auto listing = listings.Get({organization, user}, [&] { return ReadListing(ctx); });
//   listings.Drop();  // after the engine changed the listing
#pragma once

#include <chrono>
#include <compare>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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
  // (kept when it succeeded); the read's error comes back unchanged. Callers of one key that
  // come while its read is under way wait for that read and share its answer when it
  // succeeded; when it failed, each of them reads for itself.
  base::Result<std::shared_ptr<const T>> Get(const KeptKey& key,
                                             const std::function<base::Result<T>()>& read) {
    bool keeps = !key.organization.empty() && !key.user.empty();
    uint64_t generation = 0;
    auto read_at = clock_->Now();
    std::shared_ptr<Flight> flight;
    if (keeps) {
      std::unique_lock lock(mu_);
      auto it = kept_.find(key);
      if (it != kept_.end()) {
        if (read_at - it->second.read_at < lifetime_) return it->second.value;
        kept_.erase(it);
      }
      if (auto under_way = flights_.find(key); under_way != flights_.end()) {
        std::shared_ptr<Flight> shared = under_way->second;
        ++waiting_;
        landed_.wait(lock, [&] { return shared->answer.has_value(); });
        --waiting_;
        if (*shared->answer) return *shared->answer;
        generation = generation_;
      } else {
        flight = std::make_shared<Flight>();
        flights_[key] = flight;
        generation = generation_;
      }
    }
    auto got = read();
    Answer answer = got ? Answer(std::make_shared<const T>(std::move(*got)))
                        : Answer(base::Fail(std::move(got.error())));
    if (!keeps) return answer;
    {
      std::lock_guard lock(mu_);
      if (answer && generation == generation_) kept_[key] = Kept{*answer, read_at};
      if (!flight) return answer;  // read after a shared read failed: nobody waits for it
      // A drop meanwhile may have let a newer read of the key start; that one stays.
      if (auto it = flights_.find(key); it != flights_.end() && it->second == flight) {
        flights_.erase(it);
      }
      flight->answer = answer;
    }
    landed_.notify_all();
    return answer;
  }

  // The callers waiting for a read under way, of any key.
  size_t Waiting() {
    std::lock_guard lock(mu_);
    return waiting_;
  }

  // Forgets every kept read, and keeps none of the reads under way; later callers do not wait
  // for those.
  void Drop() {
    std::lock_guard lock(mu_);
    kept_.clear();
    flights_.clear();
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
  using Answer = base::Result<std::shared_ptr<const T>>;
  // A read under way, and its answer once it has one.
  struct Flight {
    std::optional<Answer> answer;
  };
  struct Kept {
    std::shared_ptr<const T> value;
    base::Clock::time_point read_at;
  };
  const std::chrono::milliseconds lifetime_;
  const std::shared_ptr<const base::Clock> clock_;
  std::mutex mu_;  // guards kept_, flights_, every Flight, waiting_ and generation_
  std::condition_variable landed_;  // a read under way has its answer
  std::map<KeptKey, Kept> kept_;
  std::map<KeptKey, std::shared_ptr<Flight>> flights_;
  size_t waiting_ = 0;
  uint64_t generation_ = 0;  // counts the drops
};

}  // namespace ostrel::engine

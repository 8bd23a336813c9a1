// The engine's local state store, the SQLite file "state.sqlite" in the data folder: the one
// database handle of conversations, turns, attached files, sync bookkeeping and schedules, with
// the change signal that wakes the sync.
//
// The handle is the db layer's one writing connection, whose waiting writes share a commit,
// with a few read-only connections beside it and the log's checkpoints on a thread of their
// own; it is shared by every subsystem that keeps local state. SQLite's own locking with the
// busy time-out still orders this process against any other that opens the file.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/signal.h"
#include "db/db.h"
#include "engine/settings.h"

namespace ostrel::engine {

// The schema version this engine writes and reads.
inline constexpr int kStoreVersion = 3;

// The one test of an unanswered turn, over the columns of `turns`.
inline constexpr std::string_view kUnansweredTurn =
    "answer = '' AND failed = 0 AND finished = '{}'";

// The one test of a turn whose stored result may wait for the person: it holds a pending call,
// choices, a form, a review or an upload, or it is text SQLite cannot read as JSON (which the
// engine's own reader then judges). The partial index turns_waiting is made of the same text,
// which a query must repeat to be answered from that index. Every write of a turn tests its old
// and new result: the result of a turn not yet answered, '{}', is ruled out before any parse.
inline constexpr std::string_view kMayWaitTurn =
    "CASE WHEN finished = '{}' THEN 0 "
    "WHEN json_valid(finished) THEN json_type(finished, '$.pending') = 'object' "
    "OR json_type(finished, '$.choices') = 'object' OR json_type(finished, '$.form') = 'object' "
    "OR json_type(finished, '$.review') = 'object' OR json_type(finished, '$.upload') = 'object' "
    "ELSE 1 END";

// The stored result of a turn that an earlier run left unanswered.
inline constexpr std::string_view kInterruptedFinished = R"({"failureCode":"interrupted"})";

class Store {
 public:
  explicit Store(std::shared_ptr<db::Database> db) : db_(std::move(db)) {}
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  db::Database& db() const { return *db_; }
  const std::shared_ptr<db::Database>& shared_db() const { return db_; }

  // Leaves one pending change for the sync without waiting; a change already pending absorbs
  // this one.
  void Changed() { changes_.Notify(); }
  // The change signal; the sync connection is its only reader.
  base::Signal& changes() { return changes_; }

  // The table `settings` as last committed (see settings.h).
  KeptSettings& settings() { return settings_; }

  // Closes the database; later calls on it fail with db::kClosed.
  base::Status Close() { return db_->Close(); }

  // The value of read() kept under key until the next write to the store ends, whoever wrote:
  // for a read asked often that only writes change. read returns base::Result<T>; a failure
  // is not kept. Keys of every kind of value share one map, so a key starts with its kind.
  template <typename T, typename F>
  base::Result<std::shared_ptr<const T>> Kept(const std::string& key, F&& read);

 private:
  struct KeptValue {
    uint64_t writes_ended = 0;
    std::shared_ptr<const void> value;
  };

  std::shared_ptr<db::Database> db_;
  base::Signal changes_;
  KeptSettings settings_;
  std::mutex kept_mu_;  // guards kept_
  std::unordered_map<std::string, KeptValue> kept_;
};

template <typename T, typename F>
base::Result<std::shared_ptr<const T>> Store::Kept(const std::string& key, F&& read) {
  // Taken before the read's snapshot: a write that ends during the read changes it, so what
  // that read made is not answered again.
  const uint64_t writes_ended = db_->WritesEnded();
  {
    std::lock_guard lock(kept_mu_);
    auto it = kept_.find(key);
    if (it != kept_.end() && it->second.writes_ended == writes_ended) {
      return std::static_pointer_cast<const T>(it->second.value);
    }
  }
  base::Result<T> made = read();
  if (!made) return base::Fail(made.error());
  auto value = std::make_shared<const T>(std::move(*made));
  std::lock_guard lock(kept_mu_);
  // What an earlier write made stale goes, so values of owners no longer asked do not pile up.
  std::erase_if(kept_, [&](const auto& e) { return e.second.writes_ended < writes_ended; });
  KeptValue& kept = kept_[key];
  if (kept.writes_ended <= writes_ended) kept = {writes_ended, value};
  return value;
}

// Opens (creating when missing) the store at path, brings it to kStoreVersion, and marks every
// turn an earlier run left unanswered as failed with the failure code "interrupted", answered
// at clock's now. On failure the database is closed again.
base::Result<std::shared_ptr<Store>> OpenStore(
    const std::string& path, const std::shared_ptr<base::Clock>& clock = base::Clock::Real());

// The schema step of OpenStore: refuses a file of a newer engine (db::kNewerVersion) untouched,
// migrates an older one, makes missing tables, checks every foreign key
// (db::kForeignKeyViolation, nothing changed) and sets the version, all in one transaction.
base::Status Migrate(const base::Context& ctx, db::Database& db);

}  // namespace ostrel::engine

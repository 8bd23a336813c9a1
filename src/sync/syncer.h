// One complete exchange between the cloud's record service and one owner's local records: push
// the local changes in batches, pull the feed from the stored cursor, and merge each pulled
// record with the local copy by a fixed conflict rule, going round again (at most four times)
// while pushes meet conflicts or the merge keeps local content. The syncer keeps no state of
// its own: cursor, versions and dirty marks live behind Local.
//
//   sync::Syncer syncer{.cloud = cloud, .local = local, .organization_id = org};
//   sync::Counts counts;
//   base::Status s = syncer.Sync(ctx, counts);   // counts hold what was done, also on failure
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "ostrel/v2/record_service.pb.h"
#include "sync/record.h"

namespace ostrel::sync {

// The cloud's record service as the syncer uses it; errors come back as the cloud gave them.
class Cloud {
 public:
  virtual ~Cloud() = default;
  virtual base::Result<v2::PutRecordsResponse> PutRecords(const base::Context& ctx,
                                                          const v2::PutRecordsRequest& request) = 0;
  virtual base::Result<v2::DeleteRecordsResponse> DeleteRecords(
      const base::Context& ctx, const v2::DeleteRecordsRequest& request) = 0;
  virtual base::Result<v2::ListChangesResponse> ListChanges(
      const base::Context& ctx, const v2::ListChangesRequest& request) = 0;
};

// One owner's local records.
class Local {
 public:
  virtual ~Local() = default;
  // The pulled record (a write or a deletion) becomes the local truth, clean, at its version.
  virtual base::Status Apply(const base::Context& ctx, const Record& record) = 0;
  // Apply, but only while the local copy is still `seen` (what Get returned before: the same
  // version and change count, or still none), checked in the same write; false, with nothing
  // written, when something changed it since. The default is Apply, for a local side that
  // nothing writes beside the syncer.
  virtual base::Result<bool> ApplyIfUnchanged(const base::Context& ctx, const Record& record,
                                              const std::optional<Record>& seen);
  // The stored feed cursor; empty reads the feed from its start.
  virtual base::Result<std::string> Cursor(const base::Context& ctx) = 0;
  // The local copy (with version, deletion and dirty marks, and content for conversations and
  // settings); nullopt when there is none.
  virtual base::Result<std::optional<Record>> Get(const base::Context& ctx,
                                                  const std::string& id) = 0;
  // At most limit records to push: dirty ones and queued deletions. One still dirty comes back.
  virtual base::Result<std::vector<Record>> Pending(const base::Context& ctx, int limit) = 0;
  // The record is in the cloud at version; it stays dirty only if it changed after it was read.
  virtual base::Status Pushed(const base::Context& ctx, const Record& record, int64_t version) = 0;
  // Keeps the local content but bases it on version, so the next push overwrites the cloud's.
  virtual base::Status Rebase(const base::Context& ctx, const std::string& id, int64_t version) = 0;
  virtual base::Status SaveCursor(const base::Context& ctx, const std::string& cursor) = 0;
  // A pulled record that did not decode; a failure ends the sync.
  virtual base::Status Unreadable(const base::Context& ctx, const v2::Record& message,
                                  const base::Error& error) = 0;
};

// What one Sync did.
struct Counts {
  int pushed = 0;      // records the cloud took, and single deletions it no longer knew
  int pulled = 0;      // pulled records applied
  int conflicts = 0;   // pulled records newer than a local copy with unpushed changes
  int unreadable = 0;  // pulled records that did not decode
  int held = 0;        // records that did not encode, or that the cloud refused alone

  bool operator==(const Counts&) const = default;
};

inline constexpr int kMaxRounds = 4;
inline constexpr int kMaxMerges = 4;                // reads of one pulled record's local copy
inline constexpr int kPendingLimit = 100;           // records taken from Pending per batch
inline constexpr int kPullLimit = 500;              // records asked per page of the feed
inline constexpr size_t kMaxBatchRecords = 100;     // records in one request
inline constexpr size_t kMaxBatchData = 6'291'456;  // data bytes in one PutRecords request

struct Syncer {
  Cloud& cloud;
  Local& local;
  std::string organization_id;

  // Runs the exchange; counts (reset first) tell what was done, also when it fails.
  base::Status Sync(const base::Context& ctx, Counts& counts);
};

}  // namespace ostrel::sync

// The local side of the record syncer over the state store, for one owner: which rows are
// pending (queued deletions, owned conversations, answered turns, settings), what a push or a
// rebase records, how pulled records are stored, and the owner's feed cursor. Every statement is
// limited to the owner. Made afresh for every sync.
//
//   LocalRecords local(store, owner, {.answer = ..., .scheduled = ...});
//   sync::Syncer{.cloud = cloud, .local = local, .organization_id = owner.organization}...
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/types.h"
#include "engine/owner.h"
#include "engine/store.h"
#include "ostrel/engine/v1/chat_service.pb.h"
#include "sync/syncer.h"

namespace ostrel::engine {

// How fresh a scheduled answer of another computer must be to be announced here.
inline constexpr std::chrono::hours kScheduledAnswerAge{1};

struct LocalRecordHooks {
  // The chat service's conversion of an agent answer, for turn records of older engines that
  // carry one; may be empty.
  std::function<v1::Finished(const base::Context&, const agent::Answer&)> answer;
  // Announces a scheduled question's answer that arrived from the cloud; may be empty.
  std::function<void(const base::Context&, const Owner&, const std::string& conversation_id,
                     const std::string& turn_id, bool failed)>
      scheduled;
  // Stores or deletes the local copy of a pulled schedule record of the owner (the record's
  // owner id passed apart); empty until schedules are kept, and such records are then passed by.
  std::function<base::Status(const base::Context&, const Owner&, const std::string& owner_id,
                             const sync::Record&)>
      save_schedule;
};

class LocalRecords : public sync::Local {
 public:
  LocalRecords(Store& store, Owner of, LocalRecordHooks hooks)
      : store_(store), of_(std::move(of)), hooks_(std::move(hooks)) {}

  base::Status Apply(const base::Context& ctx, const sync::Record& record) override;
  // The local copy is compared inside the write that stores the record. A schedule is not read
  // by Get: its own upsert keeps a newer version stored here.
  base::Result<bool> ApplyIfUnchanged(const base::Context& ctx, const sync::Record& record,
                                      const std::optional<sync::Record>& seen) override;
  base::Result<std::string> Cursor(const base::Context& ctx) override;
  base::Result<std::optional<sync::Record>> Get(const base::Context& ctx,
                                                const std::string& id) override;
  base::Result<std::vector<sync::Record>> Pending(const base::Context& ctx, int limit) override;
  base::Status Pushed(const base::Context& ctx, const sync::Record& record,
                      int64_t version) override;
  base::Status Rebase(const base::Context& ctx, const std::string& id, int64_t version) override;
  base::Status SaveCursor(const base::Context& ctx, const std::string& cursor) override;
  // Logs the record and skips it for good: the cursor moves past it.
  base::Status Unreadable(const base::Context& ctx, const v2::Record& message,
                          const base::Error& error) override;

 private:
  // Each stores r and returns true; with seen, only while the local copy is still seen, else
  // false and nothing is written.
  using Seen = const std::optional<sync::Record>*;
  base::Result<bool> Save(const base::Context& ctx, const sync::Record& r, Seen seen);
  base::Result<bool> ApplyConversation(const base::Context& ctx, const sync::Record& r, Seen seen);
  base::Result<bool> ApplyTurn(const base::Context& ctx, const sync::Record& r, Seen seen);
  base::Result<bool> ApplySetting(const base::Context& ctx, const sync::Record& r, Seen seen);

  Store& store_;
  const Owner of_;
  const LocalRecordHooks hooks_;
};

}  // namespace ostrel::engine

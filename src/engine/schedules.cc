/*
 * Writes the schedule tables of the state store through its database's write calls. SaveSchedule
 * turns a record into a delete or a versioned upsert, encoding the content before it opens the
 * write. StartScheduleRun inserts a row for a due time and tells from the count of changed rows
 * whether it was new.
 */
#include "engine/schedules.h"

#include "ostrel/v2/record_content.pb.h"

namespace ostrel::engine {

base::Status SaveSchedule(const base::Context& ctx, Store& store, const std::string& organization,
                          const std::string& user, const std::string& owner,
                          const sync::Record& record) {
  if (record.deleted) {
    return store.db().Write(ctx, [&](db::Conn& c) -> base::Status {
      // The user is part of the match, so a deletion under one user leaves another user's row of
      // the same id. Finding no row still succeeds, so a repeated deletion does no harm.
      auto n = c.Run("DELETE FROM schedules WHERE id = ? AND user_id = ?", record.id, user);
      if (!n) return base::Fail(n.error());
      return {};
    });
  }
  std::string content;
  // A record without content is stored with empty bytes rather than refused.
  if (record.content && !record.content->SerializeToString(&content))
    return base::Fail("encode the schedule " + record.id);
  std::string conversation_id;
  // The cast gives null for absent content or another message type, and the conversation id then
  // stays empty.
  if (auto* s = dynamic_cast<const v2::ScheduleContent*>(record.content.get()))
    conversation_id = s->conversation_id();
  return store.db().Write(ctx, [&](db::Conn& c) -> base::Status {
    // With version 5 stored, an incoming 4 changes nothing and an incoming 5 rewrites the row.
    // Both return success, so the caller can't tell a skipped write from a kept one.
    auto n = c.Run(
        "INSERT INTO schedules "
        "(id, organization_id, user_id, owner_id, conversation_id, version, content) "
        "VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT (id) DO UPDATE SET "
        "owner_id = excluded.owner_id, conversation_id = excluded.conversation_id, "
        "version = excluded.version, content = excluded.content "
        // A pull that read the cloud before this computer's own newer write must not put the
        // older version back: the next change or delete would then send a stale version.
        "WHERE excluded.version >= schedules.version",
        record.id, organization, user, owner, conversation_id, record.version, db::Blob{content});
    if (!n) return base::Fail(n.error());
    return {};
  });
}

base::Result<bool> StartScheduleRun(const base::Context& ctx, Store& store,
                                    const std::string& schedule_id, ostrel::schedule::Instant due) {
  return store.db().Write(ctx, [&](db::Conn& c) -> base::Result<bool> {
    auto n = c.Run(
        "INSERT INTO schedule_runs (schedule_id, scheduled_at) VALUES (?, ?) "
        "ON CONFLICT DO NOTHING",
        schedule_id, static_cast<int64_t>(due.time_since_epoch().count()));
    if (!n) return base::Fail(n.error());
    // A conflicting insert changes no row, so its count of 0 becomes false, and a new row's count
    // of 1 becomes true.
    return *n > 0;
  });
}

}  // namespace ostrel::engine

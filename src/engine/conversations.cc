#include "engine/conversations.h"

#include <chrono>

#include "base/uuid.h"
#include "json/json.h"

namespace ostrel::engine {

namespace {

// The record types of queued deletions.
constexpr int kConversationRecord = 1;
constexpr int kTurnRecord = 2;

base::Result<std::string> JsonList(const std::vector<std::string>& items) {
  return json::Marshal(items);
}

// Runs fn in a write transaction; on success sends the change signal.
template <typename F>
auto WriteAndSignal(const base::Context& ctx, Store& store, F&& fn) {
  auto result = store.db().Write(ctx, std::forward<F>(fn));
  if (result) store.Changed();
  return result;
}

}  // namespace

int64_t NowMs(const base::Context& ctx) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(ctx.clock().Now().time_since_epoch())
      .count();
}

base::Result<std::string> CreateConversation(const base::Context& ctx, Store& store,
                                             const Owner& owner, const std::string& title) {
  std::string id = base::Uuid::NewRandom().String();
  auto written = WriteAndSignal(ctx, store, [&](db::Conn& c) -> base::Status {
    auto n = c.Run(
        "INSERT INTO conversations (id, organization_id, user_id, title, updated_at, owner_id) "
        "VALUES (?, ?, ?, ?, ?, ?)",
        id, owner.organization, owner.user, title, NowMs(ctx), owner.user);
    if (!n) return base::Fail(n.error());
    return {};
  });
  if (!written) return base::Fail(written.error());
  return id;
}

base::Status SetTitle(const base::Context& ctx, Store& store, const Owner& owner,
                      const std::string& id, const std::string& title) {
  return WriteAndSignal(ctx, store, [&](db::Conn& c) -> base::Status {
    auto n =
        c.Run("UPDATE conversations SET title = ?, dirty = dirty + 1 WHERE id = ? AND user_id = ?",
              title, id, owner.user);
    if (!n) return base::Fail(n.error());
    return {};
  });
}

base::Status DeleteConversation(const base::Context& ctx, Store& store, const Owner& owner,
                                const std::string& id) {
  return WriteAndSignal(ctx, store, [&](db::Conn& c) -> base::Status {
    // Only what the person owns and pushed has a cloud record to delete.
    auto turns = c.Run(
        "INSERT OR REPLACE INTO record_deletions "
        "(id, type, conversation_id, organization_id, user_id, version) "
        "SELECT t.id, ?, t.conversation_id, c.organization_id, t.user_id, t.record_version "
        "FROM turns t JOIN conversations c ON c.id = t.conversation_id AND c.user_id = t.user_id "
        "WHERE c.id = ? AND c.organization_id = ? AND c.user_id = ? AND c.owner_id = c.user_id "
        "AND t.record_version > 0",
        kTurnRecord, id, owner.organization, owner.user);
    if (!turns) return base::Fail(turns.error());
    auto conversation = c.Run(
        "INSERT OR REPLACE INTO record_deletions "
        "(id, type, conversation_id, organization_id, user_id, version) "
        "SELECT id, ?, id, organization_id, user_id, record_version FROM conversations "
        "WHERE id = ? AND organization_id = ? AND user_id = ? AND owner_id = user_id "
        "AND record_version > 0",
        kConversationRecord, id, owner.organization, owner.user);
    if (!conversation) return base::Fail(conversation.error());
    auto deleted =
        c.Run("DELETE FROM conversations WHERE id = ? AND organization_id = ? AND user_id = ?", id,
              owner.organization, owner.user);
    if (!deleted) return base::Fail(deleted.error());
    auto remembered = c.Run(
        "INSERT OR IGNORE INTO deleted_conversations (id, user_id) VALUES (?, ?)", id, owner.user);
    if (!remembered) return base::Fail(remembered.error());
    return {};
  });
}

base::Result<std::vector<llm::Message>> History(const base::Context& ctx, Store& store,
                                                const Owner& owner,
                                                const std::string& conversation_id) {
  return store.db().Read(ctx, [&](db::Conn& c) -> base::Result<std::vector<llm::Message>> {
    auto stmt = c.Query(
        "SELECT question, answer FROM turns WHERE conversation_id = ? AND user_id = ? "
        "AND failed = 0 AND answer != '' ORDER BY position",
        conversation_id, owner.user);
    if (!stmt) return base::Fail(stmt.error());
    std::vector<llm::Message> messages;
    auto each = stmt->Each([&](db::Statement& row) {
      messages.push_back({.role = "user", .content = row.Text(0)});
      messages.push_back({.role = "assistant", .content = row.Text(1)});
    });
    if (!each) return base::Fail(each.error());
    return messages;
  });
}

base::Result<agent::History> HistorySummary(const base::Context& ctx, Store& store,
                                            const Owner& owner,
                                            const std::string& conversation_id) {
  return store.db().Read(ctx, [&](db::Conn& c) -> base::Result<agent::History> {
    auto stmt =
        c.Query("SELECT summary, summarized FROM conversations WHERE id = ? AND user_id = ?",
                conversation_id, owner.user);
    if (!stmt) return base::Fail(stmt.error());
    auto row = stmt->Step();
    if (!row) return base::Fail(row.error());
    if (!*row) return base::Fail(kErrNotFound);
    return agent::History{.summary = stmt->Text(0), .summarized = stmt->Int64(1)};
  });
}

base::Status SaveHistorySummary(const base::Context& ctx, Store& store, const Owner& owner,
                                const std::string& conversation_id, const agent::History& history) {
  return store.db().Write(ctx, [&](db::Conn& c) -> base::Status {
    auto n =
        c.Run("UPDATE conversations SET summary = ?, summarized = ? WHERE id = ? AND user_id = ?",
              history.summary, history.summarized, conversation_id, owner.user);
    if (!n) return base::Fail(n.error());
    return {};
  });
}

base::Result<std::string> AddTurn(const base::Context& ctx, Store& store, const Owner& owner,
                                  const std::string& conversation_id, const NewTurn& turn) {
  auto skills = JsonList(turn.skill_names);
  if (!skills) return base::Fail(skills.error());
  std::string id = base::Uuid::NewRandom().String();
  auto written = WriteAndSignal(ctx, store, [&](db::Conn& c) -> base::Status {
    // dirty counts changes of the person's own conversation only.
    auto touched = c.Run(
        "UPDATE conversations SET updated_at = ?, "
        "dirty = dirty + CASE WHEN owner_id = user_id THEN 1 ELSE 0 END "
        "WHERE id = ? AND organization_id = ? AND user_id = ?",
        NowMs(ctx), conversation_id, owner.organization, owner.user);
    if (!touched) return base::Fail(touched.error());
    if (*touched == 0) return base::Fail(kErrNotFound);
    auto n = c.Run(
        "INSERT INTO turns (id, user_id, conversation_id, position, question, model_id, mode, "
        "skill_names) VALUES (?, ?, ?, "
        "(SELECT count(*) FROM turns WHERE conversation_id = ? AND user_id = ?), ?, ?, ?, ?)",
        id, owner.user, conversation_id, conversation_id, owner.user, turn.question, turn.model_id,
        turn.mode, *skills);
    if (!n) return base::Fail(n.error());
    return {};
  });
  if (!written) return base::Fail(written.error());
  return id;
}

base::Result<bool> Removed(const base::Context& ctx, Store& store, const Owner& owner,
                           const std::string& conversation_id) {
  return store.db().Read(ctx, [&](db::Conn& c) -> base::Result<bool> {
    auto stmt = c.Query(
        "SELECT removed FROM conversations WHERE id = ? AND organization_id = ? AND user_id = ?",
        conversation_id, owner.organization, owner.user);
    if (!stmt) return base::Fail(stmt.error());
    auto row = stmt->Step();
    if (!row) return base::Fail(row.error());
    return *row && stmt->Bool(0);
  });
}

base::Result<std::string> LatestTurn(const base::Context& ctx, Store& store, const Owner& owner,
                                     const std::string& conversation_id) {
  return store.db().Read(ctx, [&](db::Conn& c) -> base::Result<std::string> {
    auto stmt = c.Query(
        "SELECT id FROM turns WHERE conversation_id = ? AND user_id = ? "
        "ORDER BY position DESC LIMIT 1",
        conversation_id, owner.user);
    if (!stmt) return base::Fail(stmt.error());
    auto row = stmt->Step();
    if (!row) return base::Fail(row.error());
    return *row ? stmt->Text(0) : std::string();
  });
}

base::Status SetSuggestions(const base::Context& ctx, Store& store, const Owner& owner,
                            const std::string& turn_id,
                            const std::vector<std::string>& suggestions) {
  auto list = JsonList(suggestions);
  if (!list) return base::Fail(list.error());
  return WriteAndSignal(ctx, store, [&](db::Conn& c) -> base::Status {
    auto n =
        c.Run("UPDATE turns SET suggestions = ?, dirty = dirty + 1 WHERE id = ? AND user_id = ?",
              *list, turn_id, owner.user);
    if (!n) return base::Fail(n.error());
    return {};
  });
}

}  // namespace ostrel::engine

/*
 * Keeps one database row per file sent with a turn, and from those rows tells the index which
 * attachments are still in use. Rows are added by AddFiles in a transaction of its own, or by
 * InsertFiles inside a transaction the caller already holds, as when a turn and its files are
 * written together. ForgetAttachments reads the ids still kept and hands them to the index, so an
 * attachment lasts as long as some row names it.
 */
#include "engine/conversation_files.h"

#include <filesystem>

#include "base/log.h"
#include "base/uuid.h"
#include "engine/conversations.h"

namespace ostrel::engine {

base::Status AddFiles(const base::Context& ctx, Store& store, const Owner& owner,
                      const std::string& conversation_id, const std::string& turn_id,
                      const std::vector<SentFile>& files) {
  return store.db().Write(ctx, [&](db::Conn& c) -> base::Status {
    return InsertFiles(c, owner, conversation_id, turn_id, files);
  });
}

base::Status InsertFiles(db::Conn& c, const Owner& owner, const std::string& conversation_id,
                         const std::string& turn_id, const std::vector<SentFile>& files) {
  for (const auto& f : files) {
    auto n = c.Run(
        "INSERT INTO conversation_files "
        "(id, user_id, conversation_id, turn_id, name, path, page_count, file_id) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        base::Uuid::NewRandom().String(), owner.user, conversation_id, turn_id,
        std::filesystem::path(f.path).filename().string(), f.path, f.page_count, f.attachment_id);
    // Stops at the first failure with earlier rows already inserted, so the caller must pass the
    // error on for its transaction to fail as a whole.
    if (!n) return base::Fail(n.error());
  }
  return {};
}

base::Result<std::vector<AttachedFile>> ConversationFiles(const base::Context& ctx, Store& store,
                                                          const Owner& owner,
                                                          const std::string& conversation_id) {
  return store.db().Read(ctx, [&](db::Conn& c) -> base::Result<std::vector<AttachedFile>> {
    // The row ids are random, so rowid is what gives the order of adding.
    auto stmt = c.Query(
        "SELECT file_id, name, path, page_count, turn_id FROM conversation_files "
        "WHERE user_id = ? AND conversation_id = ? ORDER BY rowid",
        owner.user, conversation_id);
    if (!stmt) return base::Fail(stmt.error());
    std::vector<AttachedFile> files;
    auto each = stmt->Each([&](db::Statement& row) {
      files.push_back({row.Text(0), row.Text(1), row.Text(2), row.Int64(3), row.Text(4)});
    });
    if (!each) return base::Fail(each.error());
    return files;
  });
}

base::Result<std::vector<std::string>> KeptAttachments(const base::Context& ctx, Store& store) {
  return store.db().Read(ctx, [&](db::Conn& c) -> base::Result<std::vector<std::string>> {
    // Not limited to one user, because the index is told to delete whatever this list lacks: with
    // one owner's ids alone, other people's attachments would go.
    auto stmt = c.Query("SELECT DISTINCT file_id FROM conversation_files ORDER BY file_id");
    if (!stmt) return base::Fail(stmt.error());
    std::vector<std::string> ids;
    auto each = stmt->Each([&](db::Statement& row) { ids.push_back(row.Text(0)); });
    if (!each) return base::Fail(each.error());
    return ids;
  });
}

base::Result<AttachedFile> AttachedFileOf(const base::Context& ctx, Store& store,
                                          const std::string& attachment_id) {
  return store.db().Read(ctx, [&](db::Conn& c) -> base::Result<AttachedFile> {
    auto stmt = c.Query(
        "SELECT file_id, name, path, page_count FROM conversation_files WHERE file_id = ? "
        "ORDER BY rowid DESC LIMIT 1",
        attachment_id);
    if (!stmt) return base::Fail(stmt.error());
    auto row = stmt->Step();
    if (!row) return base::Fail(row.error());
    if (!*row) return base::Fail(kErrNotFound);
    return AttachedFile{stmt->Text(0), stmt->Text(1), stmt->Text(2), stmt->Int64(3), ""};
  });
}

void ForgetAttachments(const base::Context& ctx, Store& store, Index& index) {
  auto kept = KeptAttachments(ctx, store);
  // A failed read must not reach the index as an empty list, which would mean that no attachment
  // is kept and all may be deleted.
  base::Status forgotten = kept ? index.ForgetAttachments(ctx, *kept) : base::Fail(kept.error());
  if (!forgotten) {
    base::LogWarn("attachments not forgotten", {{"error", forgotten.error().Message()}});
  }
}

}  // namespace ostrel::engine

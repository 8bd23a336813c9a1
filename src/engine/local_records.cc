/*
 * Moves one person's records in one organization (of_) between the local store and the cloud's
 * copies. Going out, Pending gathers queued deletions and rows with dirty above 0, and Pushed
 * notes the version a sent record got. Coming in, Get reads the local copy, and Apply or
 * ApplyIfUnchanged goes through Save to the writer for the record's type, which stores the cloud's
 * copy with dirty set to 0. The dirty column is a change count, carried as the record's revision;
 * comparing it shows whether a row changed between a read and the write that follows.
 */
#include "engine/local_records.h"

#include <utility>

#include "base/log.h"
#include "cloud/records.h"
#include "engine/turn_encoding.h"
#include "engine/turn_records.h"
#include "json/json.h"

namespace ostrel::engine {
namespace {

using sync::Record;
using Clock = std::chrono::system_clock;

// Whole milliseconds since the epoch, the unit in which the time columns are written here; any
// fraction is cut off.
int64_t Ms(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// kTurnRecordColumns of the table alias t.
const std::string& TurnColumnsOfT() {
  // The join in Pending makes bare names such as id ambiguous, so each gets the alias. For "id,
  // question" the comma is found at 2, "t.id" is written, and the rest starts at 4, giving "t.id,
  // t.question". The split is on every comma and space, so the list must hold plain column names.
  // The result is built once and kept.
  static const std::string cols = [] {
    std::string out;
    std::string_view rest = kTurnRecordColumns;
    while (!rest.empty()) {
      size_t comma = rest.find(", ");
      if (!out.empty()) out += ", ";
      out += "t.";
      out += rest.substr(0, comma);
      rest = comma == std::string_view::npos ? "" : rest.substr(comma + 2);
    }
    return out;
  }();
  return cols;
}

// A queued deletion is itself the change to send, so dirty is fixed to true and there is no
// content. The indexes follow the column order of the SELECTs in Pending and Get; change them
// together.
Record ScanDeletion(const db::Statement& row) {
  return Record{.id = row.Text(0),
                .type = static_cast<v2::RecordType>(row.Int(1)),
                .conversation_id = row.Text(2),
                .version = row.Int64(3),
                .deleted = true,
                .dirty = true};
}

// A conversation is its own conversation_id, so column 0 is used twice. Column 4 is the change
// count: 3 there gives dirty true and revision 3, and 0 gives a record with nothing to send.
Record ScanConversation(const db::Statement& row) {
  auto c = std::make_shared<v2::ConversationContent>();
  c->set_title(row.Text(1));
  *c->mutable_updated_at() = cloud::Timestamp(row.Int64(2));
  return Record{.id = row.Text(0),
                .type = v2::RECORD_TYPE_CONVERSATION,
                .conversation_id = row.Text(0),
                .version = row.Int64(3),
                .content = std::move(c),
                .dirty = row.Int64(4) > 0,
                .revision = row.Int64(4)};
}

// Column order as in the settings queries of Pending and Get. A setting belongs to no
// conversation, so conversation_id is left unset.
Record ScanSetting(const db::Statement& row) {
  auto c = std::make_shared<v2::SettingContent>();
  c->set_key(row.Text(1));
  c->set_value(row.Text(2));
  *c->mutable_updated_at() = cloud::Timestamp(row.Int64(3));
  return Record{.id = row.Text(0),
                .type = v2::RECORD_TYPE_SETTING,
                .version = row.Int64(4),
                .content = std::move(c),
                .dirty = row.Int64(5) > 0,
                .revision = row.Int64(5)};
}

// Appends every row of stmt read by scan.
template <typename Scan>
base::Status AppendRecords(std::vector<Record>& out, db::Statement& stmt, Scan scan) {
  // Ends at the first step without a row. A failure ends it too, with the rows read so far left in
  // `out`, so callers drop the list on an error. The scan may return a plain Record or a Result;
  // both convert.
  for (;;) {
    auto row = stmt.Step();
    if (!row) return base::Fail(row.error());
    if (!*row) return {};
    base::Result<Record> r = scan(stmt);
    if (!r) return base::Fail(r.error());
    out.push_back(std::move(*r));
  }
}

// Drops the row count, so a statement that matched no row is still a success. Updates of a row
// that has gone in the meantime rely on that.
base::Status Ran(const base::Result<int64_t>& n) {
  if (!n) return base::Fail(n.error());
  return {};
}

// Falls back to an empty JSON list when the texts cannot be marshalled, so that the column still
// holds a list.
std::string JsonTexts(const google::protobuf::RepeatedPtrField<std::string>& list) {
  std::vector<std::string> texts(list.begin(), list.end());
  auto out = json::Marshal(texts);
  return out ? *out : "[]";
}

// False can mean either "not deleted" or "could not tell": callers must look at err before going
// on. err is left as it was unless a query fails.
bool Deleted(db::Conn& c, const std::string& id, const std::string& user, base::Status& err) {
  auto stmt = c.Query("SELECT 1 FROM deleted_conversations WHERE id = ? AND user_id = ?", id, user);
  if (!stmt) {
    err = base::Fail(stmt.error());
    return false;
  }
  auto row = stmt->Step();
  if (!row) {
    err = base::Fail(row.error());
    return false;
  }
  return *row;
}

// Sets unchanged to whether the local copy of id is still as Get read it into *seen: the same
// queued deletion or row, version and change count, or still none; true without seen. Read in
// the write that would overwrite it, so that a change made here in between is never lost.
base::Status CheckSeen(db::Conn& c, const std::string& id, const std::string& user,
                       const std::optional<Record>* seen, bool& unchanged) {
  unchanged = true;
  if (!seen) return {};
  // The id may be in any of the four tables. The source number puts a queued deletion first and
  // then keeps the order in which Get searches, so both pick the same row when there is more than
  // one.
  auto stmt = c.Query(
      "SELECT deleted, version, revision FROM ("
      "SELECT 0 AS source, 1 AS deleted, version, 0 AS revision FROM record_deletions "
      "WHERE id = ?1 AND user_id = ?2 "
      "UNION ALL SELECT 1, 0, record_version, dirty FROM conversations "
      "WHERE id = ?1 AND user_id = ?2 "
      "UNION ALL SELECT 2, 0, record_version, dirty FROM turns WHERE id = ?1 AND user_id = ?2 "
      "UNION ALL SELECT 3, 0, record_version, dirty FROM synced_settings "
      "WHERE id = ?1 AND user_id = ?2) ORDER BY source LIMIT 1",
      id, user);
  if (!stmt) return base::Fail(stmt.error());
  auto row = stmt->Step();
  if (!row) return base::Fail(row.error());
  // When one side has no copy, only "none then and none now" counts as unchanged; a row that
  // appeared or vanished since is a change.
  if (!*row || !*seen) {
    unchanged = !*row && !*seen;
  } else {
    // Say Get read version 4 and revision 2. If the row now has a dirty count of 3, the revisions
    // differ, unchanged becomes false and the caller leaves the row alone.
    unchanged = (*seen)->deleted == stmt->Bool(0) && (*seen)->version == stmt->Int64(1) &&
                (*seen)->revision == stmt->Int64(2);
  }
  return {};
}

}  // namespace

// Each query may return up to `limit` rows, and the joined list is cut at the end. With a limit of
// 100, 60 deletions, 30 conversations and 50 turns make 140 records, and the cut leaves 10 of the
// turns. What is cut stays queued or dirty, so a later call finds it again. Deletions and
// conversations come first, so the cut reaches them last.
base::Result<std::vector<Record>> LocalRecords::Pending(const base::Context& ctx, int limit) {
  auto records = store_.db().Read(ctx, [&](db::Conn& c) -> base::Result<std::vector<Record>> {
    std::vector<Record> out;
    auto deletions = c.Query(
        "SELECT id, type, conversation_id, version FROM record_deletions "
        "WHERE organization_id = ? AND user_id = ? LIMIT ?",
        of_.organization, of_.user, limit);
    if (!deletions) return base::Fail(deletions.error());
    if (auto s = AppendRecords(out, *deletions, ScanDeletion); !s) return base::Fail(s.error());
    // Only conversations the person owns are sent. Those shared by someone else are left out, and
    // so are the placeholders ApplyTurn makes, whose owner is empty.
    auto conversations = c.Query(
        "SELECT id, title, updated_at, record_version, dirty FROM conversations "
        "WHERE organization_id = ? AND user_id = ? AND owner_id = user_id AND dirty > 0 LIMIT ?",
        of_.organization, of_.user, limit);
    if (!conversations) return base::Fail(conversations.error());
    if (auto s = AppendRecords(out, *conversations, ScanConversation); !s) {
      return base::Fail(s.error());
    }
    // Turns in another person's conversation go out only once that conversation has a version from
    // the cloud. Removed conversations are skipped, and turns that match kUnansweredTurn are held
    // back.
    auto turns = c.Query("SELECT " + TurnColumnsOfT() +
                             " FROM turns t JOIN conversations c ON c.id = t.conversation_id "
                             "AND c.user_id = t.user_id WHERE c.organization_id = ? AND "
                             "c.user_id = ? AND (c.owner_id = c.user_id OR c.record_version > 0) "
                             "AND c.removed = 0 AND t.dirty > 0 AND NOT (" +
                             std::string(kUnansweredTurn) + ") ORDER BY t.position LIMIT ?",
                         of_.organization, of_.user, limit);
    if (!turns) return base::Fail(turns.error());
    for (;;) {
      auto row = turns->Step();
      if (!row) return base::Fail(row.error());
      if (!*row) break;
      auto r = ScanTurn(*turns);
      if (!r) {
        // One damaged row must not stop everything else of the owner from syncing.
        base::LogWarn("turn not synced", {{"turn_id", turns->Text(0)}, {"error", r.error()}});
        // The row keeps its dirty count, so later calls read it, and log it, again.
        continue;
      }
      out.push_back(std::move(*r));
    }
    auto settings = c.Query(
        "SELECT id, key, value, updated_at, record_version, dirty FROM synced_settings "
        "WHERE organization_id = ? AND user_id = ? AND dirty > 0 LIMIT ?",
        of_.organization, of_.user, limit);
    if (!settings) return base::Fail(settings.error());
    if (auto s = AppendRecords(out, *settings, ScanSetting); !s) return base::Fail(s.error());
    return out;
  });
  if (records && records->size() > static_cast<size_t>(limit)) records->resize(limit);
  return records;
}

base::Status LocalRecords::Pushed(const base::Context& ctx, const Record& r, int64_t version) {
  const char* sql = nullptr;
  // A delivered deletion has no row left to carry a version, so its queue entry is simply dropped.
  if (r.deleted) {
    return store_.db().WithConnection(ctx, [&](db::Conn& c) {
      return Ran(
          c.Run("DELETE FROM record_deletions WHERE id = ? AND user_id = ?", r.id, of_.user));
    });
  }
  // The version is stored in any case, but dirty is cleared only if it still equals the revision
  // that was sent. Sent at revision 2 and still 2, it becomes 0. If it has reached 3 during the
  // push, it stays 3, and Pending offers the newer content on top of the new version.
  switch (r.type) {
    case v2::RECORD_TYPE_CONVERSATION:
      sql =
          "UPDATE conversations SET record_version = ?, dirty = CASE WHEN dirty = ? THEN 0 ELSE "
          "dirty END WHERE id = ? AND user_id = ?";
      break;
    case v2::RECORD_TYPE_TURN:
      sql =
          "UPDATE turns SET record_version = ?, dirty = CASE WHEN dirty = ? THEN 0 ELSE dirty "
          "END WHERE id = ? AND user_id = ?";
      break;
    case v2::RECORD_TYPE_SETTING:
      sql =
          "UPDATE synced_settings SET record_version = ?, dirty = CASE WHEN dirty = ? THEN 0 "
          "ELSE dirty END WHERE id = ? AND user_id = ?";
      break;
    default:
      // Other types have no table here to mark, so there is nothing to do.
      return {};
  }
  return store_.db().WithConnection(
      ctx, [&](db::Conn& c) { return Ran(c.Run(sql, version, r.revision, r.id, of_.user)); });
}

base::Status LocalRecords::Rebase(const base::Context& ctx, const std::string& id,
                                  int64_t version) {
  return store_.db().WithConnection(ctx, [&](db::Conn& c) -> base::Status {
    // Only the id is known, not the type, so all four tables are tried; those without the id
    // change nothing. Content and dirty counts stay as they are, so a waiting change is still
    // sent, now based on the given version.
    for (const char* sql : {
             "UPDATE record_deletions SET version = ? WHERE id = ? AND user_id = ?",
             "UPDATE conversations SET record_version = ? WHERE id = ? AND user_id = ?",
             "UPDATE turns SET record_version = ? WHERE id = ? AND user_id = ?",
             "UPDATE synced_settings SET record_version = ? WHERE id = ? AND user_id = ?",
         }) {
      if (auto s = Ran(c.Run(sql, version, id, of_.user)); !s) return s;
    }
    return {};
  });
}

base::Result<std::optional<Record>> LocalRecords::Get(const base::Context& ctx,
                                                      const std::string& id) {
  return store_.db().Read(ctx, [&](db::Conn& c) -> base::Result<std::optional<Record>> {
    struct Source {
      std::string sql;
      base::Result<Record> (*scan)(const db::Statement&);
    };
    // The first table that has the id wins. Queued deletions come first, so a record deleted here
    // reads as deleted even if a row of it is left. Keep this order in step with the source
    // numbers in CheckSeen.
    const Source sources[] = {
        {"SELECT id, type, conversation_id, version FROM record_deletions "
         "WHERE id = ? AND user_id = ?",
         [](const db::Statement& s) -> base::Result<Record> { return ScanDeletion(s); }},
        {"SELECT id, title, updated_at, record_version, dirty FROM conversations "
         "WHERE id = ? AND user_id = ?",
         [](const db::Statement& s) -> base::Result<Record> { return ScanConversation(s); }},
        {"SELECT " + std::string(kTurnRecordColumns) + " FROM turns WHERE id = ? AND user_id = ?",
         [](const db::Statement& s) -> base::Result<Record> {
           auto r = ScanTurn(s);
           if (r) return r;
           // A row that no longer reads as a record still has its version and dirty mark, so
           // the cloud's copy, which wins for turns, can take its place.
           base::LogWarn("turn not readable", {{"turn_id", s.Text(0)}, {"error", r.error()}});
           // The indexes 0, 1, 13 and 14 are places in kTurnRecordColumns, so a change to that
           // list must be carried over to here. The record has no content.
           return Record{.id = s.Text(0),
                         .type = v2::RECORD_TYPE_TURN,
                         .conversation_id = s.Text(1),
                         .version = s.Int64(13),
                         .dirty = s.Int64(14) > 0,
                         .revision = s.Int64(14)};
         }},
        {"SELECT id, key, value, updated_at, record_version, dirty FROM synced_settings "
         "WHERE id = ? AND user_id = ?",
         [](const db::Statement& s) -> base::Result<Record> { return ScanSetting(s); }},
    };
    for (const auto& source : sources) {
      auto stmt = c.Query(source.sql, id, of_.user);
      if (!stmt) return base::Fail(stmt.error());
      auto row = stmt->Step();
      if (!row) return base::Fail(row.error());
      if (!*row) continue;
      auto r = source.scan(*stmt);
      if (!r) return base::Fail(r.error());
      return std::optional<Record>(std::move(*r));
    }
    // In none of the tables: an empty optional, which CheckSeen takes to mean there was no local
    // copy.
    return std::optional<Record>();
  });
}

base::Status LocalRecords::Apply(const base::Context& ctx, const Record& r) {
  // A null `seen` turns the check off, so the record replaces whatever the local store has,
  // waiting changes included.
  auto saved = Save(ctx, r, nullptr);
  if (!saved) return base::Fail(saved.error());
  return {};
}

base::Result<bool> LocalRecords::ApplyIfUnchanged(const base::Context& ctx, const Record& r,
                                                  const std::optional<Record>& seen) {
  // Returns false, with nothing written, if the local copy is no longer the one in `seen`. An
  // empty optional still asks for the check, that there is no copy yet; only a null pointer skips
  // it.
  return Save(ctx, r, &seen);
}

// True means that no local change stood in the way, not that something was written: records of
// unknown types, unreadable ones and those of deleted conversations also give true.
base::Result<bool> LocalRecords::Save(const base::Context& ctx, const Record& r, Seen seen) {
  switch (r.type) {
    case v2::RECORD_TYPE_CONVERSATION:
      return ApplyConversation(ctx, r, seen);
    case v2::RECORD_TYPE_TURN:
      return ApplyTurn(ctx, r, seen);
    case v2::RECORD_TYPE_SETTING:
      return ApplySetting(ctx, r, seen);
    case v2::RECORD_TYPE_SCHEDULE:
      // A deletion is passed on whoever the record names as its owner; only live schedules of
      // other people are dropped.
      if (r.owner_id != of_.user && !r.deleted) return true;  // another person's
      if (!hooks_.save_schedule) {
        base::LogWarn("schedule record not kept", {{"record_id", r.id}});
        return true;
      }
      if (auto s = hooks_.save_schedule(ctx, of_, r.owner_id, r); !s) return base::Fail(s.error());
      return true;
    default:
      return true;
  }
}

base::Result<bool> LocalRecords::ApplyConversation(const base::Context& ctx, const Record& r,
                                                   Seen seen) {
  auto* content = dynamic_cast<const v2::ConversationContent*>(r.content.get());
  bool unchanged = true;
  auto s = store_.db().Write(ctx, [&](db::Conn& c) -> base::Status {
    // Checking inside the write leaves no gap for a local change between check and update. A
    // changed copy ends the write with success and nothing done, and the caller learns of it from
    // the false returned at the end.
    if (auto s = CheckSeen(c, r.id, of_.user, seen, unchanged); !s || !unchanged) return s;
    // A deletion can come as the record's own flag or as a mark in its content.
    if (r.deleted || (content && content->deleted())) {
      if (auto s =
              Ran(c.Run("DELETE FROM conversations WHERE id = ? AND user_id = ?", r.id, of_.user));
          !s) {
        return s;
      }
      // The id is remembered after the row is gone, so that a late record of the conversation, or
      // of one of its turns, does not bring it back; the Deleted checks read this table. A
      // repeated deletion is ignored.
      if (auto s = Ran(c.Run("INSERT OR IGNORE INTO deleted_conversations (id, user_id) "
                             "VALUES (?, ?)",
                             r.id, of_.user));
          !s) {
        return s;
      }
      // Queued deletions of it and of its turns have nothing left to do.
      return Ran(c.Run(
          "DELETE FROM record_deletions WHERE user_id = ? AND (id = ? OR conversation_id = ?)",
          of_.user, r.id, r.id));
    }
    base::Status err;
    // The conversation was deleted here, so the record is passed over and counts as handled.
    if (Deleted(c, r.id, of_.user, err)) return {};
    if (!err) return err;
    // A record without an owner is taken as the person's own.
    const std::string owner = r.owner_id.empty() ? of_.user : r.owner_id;
    // The time in the content comes first; the record's own time is used only if the content has
    // none.
    const int64_t updated = content && content->has_updated_at()
                                ? cloud::Millis(content->updated_at())
                                : Ms(r.updated_at);
    const std::string title = content ? content->title() : "";
    const bool shared = owner != of_.user;
    // The row now equals the cloud's copy, hence dirty = 0. Setting owner_id gives a placeholder
    // made by ApplyTurn its real owner, and removed = 0 brings a removed conversation back. Shared
    // can only go up: with 1 stored and 0 coming in, max keeps 1.
    return Ran(c.Run(
        "INSERT INTO conversations (id, organization_id, user_id, owner_id, title, updated_at, "
        "record_version, dirty, shared) VALUES (?, ?, ?, ?, ?, ?, ?, 0, ?) "
        "ON CONFLICT (id, user_id) DO UPDATE SET title = excluded.title, "
        "updated_at = excluded.updated_at, record_version = excluded.record_version, dirty = 0, "
        "owner_id = excluded.owner_id, removed = 0, shared = max(shared, excluded.shared)",
        r.id, of_.organization, of_.user, owner, title, updated, r.version, shared));
  });
  if (!s) return base::Fail(s.error());
  return unchanged;
}

base::Result<bool> LocalRecords::ApplyTurn(const base::Context& ctx, const Record& r, Seen seen) {
  bool unchanged = true;
  if (r.deleted) {
    auto s = store_.db().Write(ctx, [&](db::Conn& c) -> base::Status {
      if (auto s = CheckSeen(c, r.id, of_.user, seen, unchanged); !s || !unchanged) return s;
      return Ran(c.Run("DELETE FROM turns WHERE id = ? AND user_id = ?", r.id, of_.user));
    });
    if (!s) return base::Fail(s.error());
    return unchanged;
  }
  // Missing content, or content of another type, makes the cast give null; the turn is then
  // written from this empty one.
  static const v2::TurnContent kEmpty;
  auto* content = dynamic_cast<const v2::TurnContent*>(r.content.get());
  const v2::TurnContent& t = content ? *content : kEmpty;

  // The answer and its stored result; old engines' records carry the agent's answer instead.
  std::string answer = t.answer();
  // An empty result is stored as "{}", the text the test for an unanswered turn below compares
  // with.
  std::string stored = t.sources_json().empty() ? "{}" : t.sources_json();
  // Content that does not read is skipped like a record that does not decode: logged, nothing
  // written, so that one bad record cannot hold back every later one.
  auto unreadable = [&](const base::Error& e) -> base::Result<bool> {
    base::LogWarn("record not readable", {{"record_id", r.id}, {"error", e}});
    return true;
  };
  // The old form is used only if the record has no stored result and a hook can turn the old
  // answer into one; otherwise the plain answer text stands. Unknown fields are let through.
  if (content && t.sources_json().empty() && !t.answer_json().empty() && hooks_.answer) {
    agent::Answer old;
    if (auto s = json::Decode(t.answer_json(), &old, {.allow_unknown_fields = true}); !s) {
      return unreadable(s.error().Wrap("read the turn's old answer"));
    }
    v1::Finished f = hooks_.answer(ctx, old);
    answer = f.answer();
    auto text = StoredFinished(f);
    // Unlike content that does not read, a failure to encode our own result is returned as an
    // error, so the record does not pass as handled.
    if (!text) return base::Fail(text.error());
    stored = std::move(*text);
  }
  // Runs before the write, so a result or step list that does not read leaves the store untouched.
  // The pair holds the cleaned result first and the cleaned steps second.
  auto cleaned = WithoutPaths(stored, t.steps_json().empty() ? "[]" : t.steps_json());
  if (!cleaned) return unreadable(cleaned.error());
  // Zero means not answered yet. A turn with no answer, no failure and the result "{}" keeps 0; a
  // failed turn without a time of its own takes the record's update time.
  int64_t answered = 0;
  if (t.has_answered_at()) {
    answered = cloud::Millis(t.answered_at());
  } else if (!(answer.empty() && !t.failed() && cleaned->first == "{}")) {
    answered = Ms(r.updated_at);
  }
  const bool shared = !r.owner_id.empty() && r.owner_id != of_.user;

  // Decided inside the write but acted on after it, so the hook hears only of a turn that has been
  // stored.
  bool announce = false;
  auto s = store_.db().Write(ctx, [&](db::Conn& c) -> base::Status {
    if (auto s = CheckSeen(c, r.id, of_.user, seen, unchanged); !s || !unchanged) return s;
    base::Status err;
    if (Deleted(c, r.conversation_id, of_.user, err)) return {};
    if (!err) return err;
    // A turn can arrive before its conversation, so a row is made for it to belong to. The empty
    // owner keeps Pending from sending that row; ApplyConversation fills in the owner and title
    // later. An existing conversation is not touched.
    if (auto s = Ran(c.Run("INSERT INTO conversations (id, organization_id, user_id, owner_id, "
                           "title, updated_at, dirty) VALUES (?, ?, ?, '', '', ?, 0) "
                           "ON CONFLICT (id, user_id) DO NOTHING",
                           r.conversation_id, of_.organization, of_.user, Ms(r.updated_at)));
        !s) {
      return s;
    }
    // A scheduled question answered on another computer of this person, fresh and new here.
    if (hooks_.scheduled && r.owner_id == of_.user &&
        r.updated_at >= ctx.clock().Now() - kScheduledAnswerAge) {
      // This must run before the insert below, after which the turn would exist and never count as
      // new. The conversation must also have a schedule that this person owns.
      auto q = c.Query(
          "SELECT NOT EXISTS (SELECT 1 FROM turns WHERE id = ? AND user_id = ?) AND EXISTS "
          "(SELECT 1 FROM schedules WHERE conversation_id = ? AND user_id = ? AND owner_id = ?)",
          r.id, of_.user, r.conversation_id, of_.user, of_.user);
      if (!q) return base::Fail(q.error());
      auto row = q->Step();
      if (!row) return base::Fail(row.error());
      announce = *row && q->Bool(0);
    }
    // Replaces the whole turn, its dirty count included. When `seen` was given, the check above
    // has already ruled out a change made since Get read the row.
    if (auto s = Ran(c.Run(
            "INSERT INTO turns (id, user_id, conversation_id, position, question, answer, steps, "
            "failed, finished, model_id, mode, skill_names, suggestions, answered_at, "
            "record_version, dirty) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0) "
            "ON CONFLICT (id, user_id) DO UPDATE SET conversation_id = excluded.conversation_id, "
            "position = excluded.position, question = excluded.question, "
            "answer = excluded.answer, steps = excluded.steps, failed = excluded.failed, "
            "finished = excluded.finished, model_id = excluded.model_id, mode = excluded.mode, "
            "skill_names = excluded.skill_names, suggestions = excluded.suggestions, "
            "answered_at = excluded.answered_at, record_version = excluded.record_version, "
            "dirty = 0",
            r.id, of_.user, r.conversation_id, static_cast<int64_t>(t.position()), t.question(),
            answer, cleaned->second, t.failed(), cleaned->first, t.model_id(),
            static_cast<int64_t>(ModeNumber(t.mode())), JsonTexts(t.skill_names()),
            JsonTexts(t.suggestions()), answered, r.version));
        !s) {
      return s;
    }
    // One turn from another person is enough to mark the conversation shared, and max keeps the
    // mark when the person's own turns follow.
    return Ran(
        c.Run("UPDATE conversations SET shared = max(shared, ?) WHERE id = ? AND user_id = ?",
              shared, r.conversation_id, of_.user));
  });
  if (!s) return base::Fail(s.error());
  // announce is set only when the hook exists, so the hook is not tested again.
  if (announce) hooks_.scheduled(ctx, of_, r.conversation_id, r.id, t.failed());
  return unchanged;
}

base::Result<bool> LocalRecords::ApplySetting(const base::Context& ctx, const Record& r,
                                              Seen seen) {
  bool unchanged = true;
  auto saved = store_.db().Write(ctx, [&](db::Conn& c) -> base::Status {
    if (auto s = CheckSeen(c, r.id, of_.user, seen, unchanged); !s || !unchanged) return s;
    if (r.deleted) return Ran(c.Run("DELETE FROM synced_settings WHERE id = ?", r.id));
    static const v2::SettingContent kEmpty;
    auto* content = dynamic_cast<const v2::SettingContent*>(r.content.get());
    const v2::SettingContent& s = content ? *content : kEmpty;
    // A setting without a time gets 0; the record's own time is not used here, as it is for
    // conversations and turns.
    const int64_t updated = s.has_updated_at() ? cloud::Millis(s.updated_at()) : 0;
    // If the id is already stored, its key stays as it was; the value, time and version are
    // replaced and dirty is cleared.
    return Ran(c.Run(
        "INSERT INTO synced_settings (id, organization_id, user_id, key, value, updated_at, "
        "record_version, dirty) VALUES (?, ?, ?, ?, ?, ?, ?, 0) ON CONFLICT (id) DO UPDATE SET "
        "value = excluded.value, updated_at = excluded.updated_at, "
        "record_version = excluded.record_version, dirty = 0",
        r.id, of_.organization, of_.user, s.key(), s.value(), updated, r.version));
  });
  if (!saved) return base::Fail(saved.error());
  return unchanged;
}

base::Status LocalRecords::Unreadable(const base::Context&, const v2::Record& message,
                                      const base::Error& error) {
  // Success is returned although nothing was stored, so that one record that does not decode does
  // not stop the others.
  base::LogWarn("record not readable", {{"record_id", message.id()}, {"error", error}});
  return {};
}

base::Result<std::string> LocalRecords::Cursor(const base::Context& ctx) {
  return store_.db().WithConnection(ctx, [&](db::Conn& c) -> base::Result<std::string> {
    auto stmt = c.Query("SELECT cursor FROM sync_cursors WHERE organization_id = ? AND user_id = ?",
                        of_.organization, of_.user);
    if (!stmt) return base::Fail(stmt.error());
    auto row = stmt->Step();
    if (!row) return base::Fail(row.error());
    // An empty cursor means none has been saved for this person and organization.
    return *row ? stmt->Text(0) : std::string();
  });
}

base::Status LocalRecords::SaveCursor(const base::Context& ctx, const std::string& cursor) {
  return store_.db().WithConnection(ctx, [&](db::Conn& c) {
    // One row for each organization and person; a later cursor replaces the earlier one.
    return Ran(
        c.Run("INSERT INTO sync_cursors (organization_id, user_id, cursor) VALUES (?, ?, ?) "
              "ON CONFLICT (organization_id, user_id) DO UPDATE SET cursor = excluded.cursor",
              of_.organization, of_.user, cursor));
  });
}

}  // namespace ostrel::engine

#include "engine/store.h"

#include <sqlite3.h>

#include <array>
#include <chrono>
#include <string>
#include <vector>

namespace ostrel::engine {

namespace {

// Read-only connections beside the writer: a turn reads the store a score of times, and with
// dozens of turns at once four readers kept most of those reads waiting for one another.
constexpr size_t kStoreReaders = 8;

// Version 0 to 1: every row carries its user and is keyed by (id, user_id). Turns and files
// take the user of their conversation (those without one are dropped); a turn's `sources`
// becomes `finished`; an answered turn with no answer time is dated by its conversation.
constexpr std::string_view kMigration0 = R"sql(
CREATE TABLE conversations_v1 (
  id TEXT NOT NULL,
  organization_id TEXT NOT NULL,
  user_id TEXT NOT NULL,
  title TEXT NOT NULL,
  updated_at INTEGER NOT NULL,
  record_version INTEGER NOT NULL DEFAULT 0,
  dirty INTEGER NOT NULL DEFAULT 1,
  owner_id TEXT NOT NULL,
  shared INTEGER NOT NULL DEFAULT 0,
  removed INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (id, user_id)
);
CREATE TABLE turns_v1 (
  id TEXT NOT NULL,
  user_id TEXT NOT NULL,
  conversation_id TEXT NOT NULL,
  position INTEGER NOT NULL,
  question TEXT NOT NULL,
  answer TEXT NOT NULL DEFAULT '',
  steps TEXT NOT NULL DEFAULT '[]',
  failed INTEGER NOT NULL DEFAULT 0,
  finished TEXT NOT NULL DEFAULT '{}',
  model_id TEXT NOT NULL DEFAULT '',
  mode INTEGER NOT NULL DEFAULT 0,
  skill_names TEXT NOT NULL DEFAULT '[]',
  suggestions TEXT NOT NULL DEFAULT '[]',
  answered_at INTEGER NOT NULL DEFAULT 0,
  record_version INTEGER NOT NULL DEFAULT 0,
  dirty INTEGER NOT NULL DEFAULT 1,
  PRIMARY KEY (id, user_id),
  FOREIGN KEY (conversation_id, user_id) REFERENCES conversations (id, user_id) ON DELETE CASCADE
);
CREATE TABLE conversation_files_v1 (
  id TEXT NOT NULL PRIMARY KEY,
  user_id TEXT NOT NULL,
  conversation_id TEXT NOT NULL,
  turn_id TEXT NOT NULL,
  name TEXT NOT NULL,
  path TEXT NOT NULL,
  page_count INTEGER NOT NULL,
  file_id TEXT NOT NULL,
  FOREIGN KEY (conversation_id, user_id) REFERENCES conversations (id, user_id) ON DELETE CASCADE,
  FOREIGN KEY (turn_id, user_id) REFERENCES turns (id, user_id) ON DELETE CASCADE
);
INSERT INTO conversations_v1 (id, organization_id, user_id, title, updated_at, record_version,
                              dirty, owner_id, shared, removed)
  SELECT id, organization_id, user_id, title, updated_at, record_version, dirty, owner_id, shared,
         removed
  FROM conversations;
INSERT INTO turns_v1 (id, user_id, conversation_id, position, question, answer, steps, failed,
                      finished, model_id, mode, skill_names, suggestions, answered_at,
                      record_version, dirty)
  SELECT t.id, c.user_id, t.conversation_id, t.position, t.question, t.answer, t.steps, t.failed,
         t.sources, t.model_id, t.mode, t.skill_names, t.suggestions,
         CASE WHEN t.answered_at = 0 AND NOT (t.answer = '' AND t.failed = 0 AND t.sources = '{}')
              THEN c.updated_at ELSE t.answered_at END,
         t.record_version, t.dirty
  FROM turns t JOIN conversations c ON c.id = t.conversation_id;
INSERT INTO conversation_files_v1 (id, user_id, conversation_id, turn_id, name, path, page_count,
                                   file_id)
  SELECT f.id, c.user_id, f.conversation_id, f.turn_id, f.name, f.path, f.page_count, f.file_id
  FROM conversation_files f JOIN conversations c ON c.id = f.conversation_id;
DROP TABLE conversation_files;
DROP TABLE turns;
DROP TABLE conversations;
ALTER TABLE conversations_v1 RENAME TO conversations;
ALTER TABLE turns_v1 RENAME TO turns;
ALTER TABLE conversation_files_v1 RENAME TO conversation_files;
CREATE INDEX turns_by_conversation ON turns (user_id, conversation_id, position);
)sql";

// Version 1 to 2: the summary of a conversation's first messages, kept on this computer.
constexpr std::string_view kMigration1 = R"sql(
ALTER TABLE conversations ADD COLUMN summary TEXT NOT NULL DEFAULT '';
ALTER TABLE conversations ADD COLUMN summarized INTEGER NOT NULL DEFAULT 0;
)sql";

// Version 2 to 3: turns_waiting made again of the test that rules out an unanswered turn's
// result before parsing it (the same rows).
constexpr std::string_view kMigration2 = R"sql(
DROP INDEX IF EXISTS turns_waiting;
)sql";

// Migration i brings version i to i + 1.
constexpr std::array<std::string_view, kStoreVersion> kMigrations = {kMigration0, kMigration1,
                                                                     kMigration2};

// The current layout, made where missing; runs at every start.
constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS conversations (
  id TEXT NOT NULL,
  organization_id TEXT NOT NULL,
  user_id TEXT NOT NULL,
  title TEXT NOT NULL,
  updated_at INTEGER NOT NULL,
  record_version INTEGER NOT NULL DEFAULT 0,
  dirty INTEGER NOT NULL DEFAULT 1,
  owner_id TEXT NOT NULL,
  shared INTEGER NOT NULL DEFAULT 0,
  removed INTEGER NOT NULL DEFAULT 0,
  summary TEXT NOT NULL DEFAULT '',
  summarized INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (id, user_id)
);
CREATE TABLE IF NOT EXISTS turns (
  id TEXT NOT NULL,
  user_id TEXT NOT NULL,
  conversation_id TEXT NOT NULL,
  position INTEGER NOT NULL,
  question TEXT NOT NULL,
  answer TEXT NOT NULL DEFAULT '',
  steps TEXT NOT NULL DEFAULT '[]',
  failed INTEGER NOT NULL DEFAULT 0,
  finished TEXT NOT NULL DEFAULT '{}',
  model_id TEXT NOT NULL DEFAULT '',
  mode INTEGER NOT NULL DEFAULT 0,
  skill_names TEXT NOT NULL DEFAULT '[]',
  suggestions TEXT NOT NULL DEFAULT '[]',
  answered_at INTEGER NOT NULL DEFAULT 0,
  record_version INTEGER NOT NULL DEFAULT 0,
  dirty INTEGER NOT NULL DEFAULT 1,
  PRIMARY KEY (id, user_id),
  FOREIGN KEY (conversation_id, user_id) REFERENCES conversations (id, user_id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS turns_by_conversation ON turns (user_id, conversation_id, position);
CREATE INDEX IF NOT EXISTS conversations_listed ON conversations
  (user_id, organization_id, updated_at, id, title, shared, removed, owner_id);
-- The turns still unanswered, so that an opening finds the interrupted ones without reading
-- every answer.
CREATE INDEX IF NOT EXISTS turns_unanswered ON turns (user_id)
  WHERE answer = '' AND failed = 0 AND finished = '{}';
-- The turns whose result may wait for the person (kMayWaitTurn), few beside all turns: the list
-- of conversations finds those whose last turn waits without seeking every one's last turn.
CREATE INDEX IF NOT EXISTS turns_waiting ON turns (user_id, conversation_id, position)
  WHERE CASE WHEN finished = '{}' THEN 0
    WHEN json_valid(finished) THEN json_type(finished, '$.pending') = 'object'
    OR json_type(finished, '$.choices') = 'object' OR json_type(finished, '$.form') = 'object'
    OR json_type(finished, '$.review') = 'object' OR json_type(finished, '$.upload') = 'object'
    ELSE 1 END;
CREATE TABLE IF NOT EXISTS conversation_files (
  id TEXT NOT NULL PRIMARY KEY,
  user_id TEXT NOT NULL,
  conversation_id TEXT NOT NULL,
  turn_id TEXT NOT NULL,
  name TEXT NOT NULL,
  path TEXT NOT NULL,
  page_count INTEGER NOT NULL,
  file_id TEXT NOT NULL,
  FOREIGN KEY (conversation_id, user_id) REFERENCES conversations (id, user_id) ON DELETE CASCADE,
  FOREIGN KEY (turn_id, user_id) REFERENCES turns (id, user_id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS sync_cursors (
  organization_id TEXT NOT NULL,
  user_id TEXT NOT NULL,
  cursor TEXT NOT NULL,
  PRIMARY KEY (organization_id, user_id)
);
CREATE TABLE IF NOT EXISTS record_deletions (
  id TEXT NOT NULL PRIMARY KEY,
  type INTEGER NOT NULL,
  conversation_id TEXT NOT NULL DEFAULT '',
  organization_id TEXT NOT NULL,
  user_id TEXT NOT NULL,
  version INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS deleted_conversations (
  id TEXT NOT NULL,
  user_id TEXT NOT NULL,
  PRIMARY KEY (id, user_id)
);
CREATE TABLE IF NOT EXISTS schedules (
  id TEXT NOT NULL PRIMARY KEY,
  organization_id TEXT NOT NULL,
  user_id TEXT NOT NULL,
  owner_id TEXT NOT NULL,
  conversation_id TEXT NOT NULL,
  version INTEGER NOT NULL,
  content BLOB NOT NULL
);
CREATE TABLE IF NOT EXISTS schedule_runs (
  schedule_id TEXT NOT NULL,
  scheduled_at INTEGER NOT NULL,
  PRIMARY KEY (schedule_id, scheduled_at)
);
CREATE TABLE IF NOT EXISTS synced_settings (
  id TEXT NOT NULL PRIMARY KEY,
  organization_id TEXT NOT NULL,
  user_id TEXT NOT NULL,
  key TEXT NOT NULL,
  value TEXT NOT NULL,
  updated_at INTEGER NOT NULL,
  record_version INTEGER NOT NULL DEFAULT 0,
  dirty INTEGER NOT NULL DEFAULT 1,
  UNIQUE (organization_id, user_id, key)
);
-- The turns this computer started and has not finished: only these, and turns never pushed,
-- can have been cut off by an earlier run. A synced turn of another computer may still run.
CREATE TABLE IF NOT EXISTS started_turns (
  turn_id TEXT NOT NULL,
  user_id TEXT NOT NULL,
  PRIMARY KEY (turn_id, user_id),
  FOREIGN KEY (turn_id, user_id) REFERENCES turns (id, user_id) ON DELETE CASCADE
);
)sql";

base::Result<bool> TableExists(db::Conn& c, std::string_view name) {
  auto stmt = c.Query("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", name);
  if (!stmt) return base::Fail(stmt.error());
  return stmt->Step();
}

std::string Quoted(std::string_view name) {
  std::string out = "\"";
  for (char ch : name) {
    out += ch;
    if (ch == '"') out += '"';
  }
  return out + "\"";
}

// One query per foreign key that finds a row whose parent is missing. Unlike the
// foreign_key_check pragma, which reads every row of the child table (a turn's row holds its
// answer), the planner can answer it from an index of the child holding the key's columns.
// A key without named parent columns, or whose parent table is missing, is left to the pragma.
base::Result<std::vector<std::string>> ForeignKeyChecks(db::Conn& c) {
  auto keys = c.Query(
      "SELECT m.name, f.id, f.\"table\", f.\"from\", f.\"to\", "
      "EXISTS (SELECT 1 FROM sqlite_master p WHERE p.type = 'table' AND p.name = f.\"table\") "
      "FROM sqlite_master m, pragma_foreign_key_list(m.name) f WHERE m.type = 'table' "
      "ORDER BY m.name, f.id, f.seq");
  if (!keys) return base::Fail(keys.error());
  struct Key {
    std::string child, parent, present, matched;
    bool by_pragma = false;
  };
  std::vector<Key> found;
  std::string last;
  auto each = keys->Each([&](db::Statement& row) -> base::Status {
    std::string id = row.Text(0) + "\n" + row.Text(1);
    if (found.empty() || id != last) {
      found.push_back({.child = row.Text(0), .parent = row.Text(2)});
      last = id;
    }
    Key& k = found.back();
    if (row.IsNull(4) || !row.Bool(5)) {
      k.by_pragma = true;
      return {};
    }
    std::string from = "c." + Quoted(row.Text(3));
    k.present += (k.present.empty() ? "" : " AND ") + from + " IS NOT NULL";
    k.matched += (k.matched.empty() ? "" : " AND ") + ("p." + Quoted(row.Text(4))) + " = " + from;
    return {};
  });
  if (!each) return base::Fail(each.error());
  std::vector<std::string> checks;
  for (const Key& k : found) {
    if (k.by_pragma) {
      checks.push_back("PRAGMA foreign_key_check(" + Quoted(k.child) + ")");
    } else {
      checks.push_back("SELECT 1 FROM " + Quoted(k.child) + " AS c WHERE " + k.present +
                       " AND NOT EXISTS (SELECT 1 FROM " + Quoted(k.parent) + " AS p WHERE " +
                       k.matched + ") LIMIT 1");
    }
  }
  return checks;
}

// Every foreign key of the whole database.
base::Status CheckForeignKeys(db::Conn& c) {
  auto checks = ForeignKeyChecks(c);
  if (!checks) return base::Fail(checks.error());
  for (const std::string& check : *checks) {
    auto stmt = c.Prepare(check);
    if (!stmt) return base::Fail(stmt.error());
    auto row = stmt->Step();
    if (!row) return base::Fail(row.error());
    stmt->Reset();
    if (*row) {
      return base::Fail(db::kForeignKeyViolation,
                        "state.sqlite has rows whose conversation or turn is missing");
    }
  }
  return {};
}

// WAL is persistent in the file, and turning it on rewrites the file's header: done only once
// the file has passed the schema step, so a refused file keeps every byte.
base::Status UseWal(const base::Context& ctx, db::Database& db) {
  return db.WithConnection(ctx, [](db::Conn& c) -> base::Status {
    auto mode = c.Prepare("PRAGMA journal_mode = WAL");
    if (!mode) return base::Fail(mode.error());
    auto row = mode->Step();
    if (!row) return base::Fail(row.error());
    bool wal = *row && mode->TextView(0) == "wal";
    mode->Reset();
    if (!wal) return base::Fail(db::kSqlite, "the journal mode cannot be set to WAL");
    return {};
  });
}

base::Status MarkInterrupted(const base::Context& ctx, db::Database& db, const base::Clock& clock) {
  static const std::string kMark =
      "UPDATE turns SET failed = 1, finished = ?, answered_at = ?, dirty = dirty + 1 WHERE " +
      std::string(kUnansweredTurn) +
      " AND (record_version = 0 OR EXISTS (SELECT 1 FROM started_turns s "
      "WHERE s.turn_id = turns.id AND s.user_id = turns.user_id))";
  const int64_t now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now().time_since_epoch()).count();
  return db.Write(ctx, [&](db::Conn& c) -> base::Status {
    auto n = c.Run(kMark, kInterruptedFinished, now_ms);
    if (!n) return base::Fail(n.error());
    if (auto s = c.Exec("DELETE FROM started_turns"); !s) return s;
    return {};
  });
}

}  // namespace

base::Status Migrate(const base::Context& ctx, db::Database& db) {
  return db.WithConnection(ctx, [](db::Conn& c) -> base::Status {
    auto version = c.UserVersion();
    if (!version) return base::Fail(version.error());
    // A negative version can only come from something else's writing: refused alike.
    if (*version > kStoreVersion || *version < 0) {
      return base::Fail(db::kNewerVersion,
                        "state.sqlite is of a newer engine, version " + std::to_string(*version));
    }
    auto older = TableExists(c, "conversations");
    if (!older) return base::Fail(older.error());

    // Tables are rebuilt under references, and foreign keys cannot change inside a
    // transaction; the whole database is checked before the commit instead.
    if (auto s = c.Exec("PRAGMA foreign_keys = OFF"); !s) return s;
    struct Restore {
      db::Conn& c;
      // Not through Exec: it must run also when the context has ended.
      ~Restore() { sqlite3_exec(c.raw(), "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr); }
    } restore{c};

    return c.Transact(db::TxMode::kImmediate, [&](db::Conn& tx) -> base::Status {
      if (*older) {
        for (int i = *version; i < kStoreVersion; ++i) {
          if (auto s = tx.Exec(kMigrations[static_cast<size_t>(i)]); !s) return s;
        }
      }
      if (auto s = tx.Exec(kSchema); !s) return s;
      if (auto s = CheckForeignKeys(tx); !s) return s;
      return tx.SetUserVersion(kStoreVersion);
    });
  });
}

base::Result<std::shared_ptr<Store>> OpenStore(const std::string& path,
                                               const std::shared_ptr<base::Clock>& clock) {
  db::Options options;
  options.foreign_keys = true;
  options.busy_timeout = std::chrono::milliseconds(5000);
  options.wal = false;  // see UseWal
  // The commits of turns running at once are synced together.
  options.group_commit = true;
  auto database = db::Database::Open(path, options);
  if (!database) return base::Fail(database.error());
  db::Database& db = **database;
  auto fail = [&](base::Error e) {
    (void)db.Close();
    return base::Fail(std::move(e));
  };

  const base::Context ctx = base::Context::Background();
  if (auto s = Migrate(ctx, db); !s) return fail(s.error());
  if (auto s = UseWal(ctx, db); !s) return fail(s.error());
  // Reads run beside the writer, and no commit waits for the log to be copied back.
  if (auto s = db.AddReaders(kStoreReaders); !s) return fail(s.error());
  if (auto s = db.CheckpointInBackground(db::Database::kCheckpointPages); !s) {
    return fail(s.error());
  }
  if (auto s = MarkInterrupted(ctx, db, *clock); !s) return fail(s.error());
  return std::make_shared<Store>(std::move(*database));
}

}  // namespace ostrel::engine

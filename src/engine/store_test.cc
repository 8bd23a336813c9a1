/*
 * Checks the opening, migration and repair of the state store on real SQLite files, each test in a
 * folder of its own. A typical test builds a file with a raw connection or with MakeCurrent,
 * closes it, runs OpenStore on the same path, and then reads the result back through a second raw
 * connection that owes nothing to the store's own code. Older layouts are kept here as SQL text
 * and must end up with the layout of a newly made file. Refused files are compared before and
 * after, by bytes or by rows. The later tests cover cascades, reads beside an open write, the
 * change signal and the partial index of waiting turns.
 */
#include "engine/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <latch>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "engine/settings.h"

namespace ostrel::engine {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Rows = std::vector<std::string>;

// The clock of the tests' openings, and its time in ms.
constexpr auto kOpenedAt = std::chrono::seconds(1'800'000'000);
// The same moment as kOpenedAt, 1,800,000,000 s times 1000. The two must change together: the
// clock is built from the first, and the answer times expected of interrupted turns from this one.
constexpr int64_t kOpenedAtMs = 1'800'000'000'000;

// A raw connection of the test's own, outside the store.
class RawDb {
 public:
  // A missing file is made by SQLite once something is written, which is how the tests build old
  // files from nothing. A failed opening is reported without stopping, as a constructor cannot
  // return early through gtest's ASSERT macros.
  explicit RawDb(const std::string& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
  }
  // SQLite refuses to close a connection that still has open statements, so Query finalizes its
  // own. Closing the last connection to a WAL file also copies the log back and deletes it, which
  // the tests that compare a file's bytes rely on.
  ~RawDb() { sqlite3_close(db_); }
  // Takes a whole script: sqlite3_exec runs the statements in turn and stops at the first that
  // fails, leaving the earlier ones done unless the script opened a transaction.
  void Exec(const std::string& sql) {
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK)
        << (err ? err : "") << "\n"
        << sql;
    // The message is allocated by SQLite and must go back through its own allocator. On success it
    // is null, and freeing null does nothing.
    sqlite3_free(err);
  }
  // Every row of a query, its values joined by "|" (NULL as "NULL").
  Rows Query(const std::string& sql) {
    Rows rows;
    sqlite3_stmt* stmt = nullptr;
    // One statement at most is run: sqlite3_prepare_v2 compiles the first and ignores what follows
    // it. The check does not stop the function, so the loop below tests stmt before stepping it.
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db_) << "\n"
        << sql;
    while (stmt && sqlite3_step(stmt) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        if (i > 0) row += "|";
        // Null stands for SQL NULL, while an empty text comes back as an empty string. Thus an
        // empty summary shows as nothing between two bars, as in "0||0". The pointer holds until
        // the next step, so its text is copied into row at once.
        const unsigned char* text = sqlite3_column_text(stmt, i);
        row += text ? reinterpret_cast<const char*>(text) : "NULL";
      }
      rows.push_back(row);
    }
    sqlite3_finalize(stmt);
    return rows;
  }
  // Answers a marker such as "<0 rows>" when there is not exactly one row, so that a comparison
  // fails with the count in its message instead of reading past the end.
  std::string One(const std::string& sql) {
    Rows rows = Query(sql);
    return rows.size() == 1 ? rows[0] : "<" + std::to_string(rows.size()) + " rows>";
  }

 private:
  sqlite3* db_ = nullptr;
};

// The layout of a table as SQLite reports it: columns (type, NOT NULL, default, key position),
// foreign keys and indexes.
Rows Layout(RawDb& db, const std::string& table) {
  // The name is put into the SQL as it stands, so it must hold no quote; the callers take it from
  // kTables. A table that does not exist gives no rows and no error, hence an empty layout, which
  // then differs from that of a file that has the table.
  Rows out;
  for (auto& c :
       db.Query("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('" + table +
                "') ORDER BY cid"))
    out.push_back("column " + c);
  // A key of several columns gives a line per column under the same id. The key of turns to
  // conversations gives "fk 0|conversations|conversation_id|id|CASCADE" and then "fk
  // 0|conversations|user_id|user_id|CASCADE".
  for (auto& f : db.Query("SELECT id, \"table\", \"from\", \"to\", on_delete FROM "
                          "pragma_foreign_key_list('" +
                          table + "') ORDER BY id, seq"))
    out.push_back("fk " + f);
  for (auto& i : db.Query("SELECT name, \"unique\", origin FROM pragma_index_list('" + table +
                          "') ORDER BY name")) {
    std::string name = i.substr(0, i.find('|'));
    std::string cols;
    for (auto& c : db.Query("SELECT name FROM pragma_index_info('" + name + "') ORDER BY seqno"))
      cols += " " + c;
    // Automatic indexes are named by SQLite; only their kind and columns matter.
    if (name.starts_with("sqlite_autoindex_")) i = "auto" + i.substr(i.find('|'));
    // For example "sqlite_autoindex_turns_1|1|pk" becomes "auto|1|pk", and with its columns "index
    // auto|1|pk id user_id". The order is still that of the real names. The WHERE of a partial
    // index does not appear here, so a test that cares for it must read the index's SQL.
    out.push_back("index " + i + cols);
  }
  return out;
}

// A table is compared between layouts only when it is named here. A new name also needs its entry
// in the expected map of MissingFileMadeAtCurrentVersion, where a missing key would stand for an
// empty layout.
const std::vector<std::string> kTables = {"conversations",      "turns",
                                          "conversation_files", "sync_cursors",
                                          "record_deletions",   "deleted_conversations",
                                          "schedules",          "schedule_runs",
                                          "synced_settings"};

// The layout of every table of the store.
std::map<std::string, Rows> StoreLayout(RawDb& db) {
  std::map<std::string, Rows> out;
  for (auto& t : kTables) out[t] = Layout(db, t);
  return out;
}

// Everything a file holds: its version, its tables and every row of each.
Rows Dump(const std::string& path) {
  // The version comes first, so a caller can compare out[0] apart from the rest. Rows follow
  // rowid, which keeps two dumps of unchanged data in the same order. Indexes are left out, so a
  // rebuilt index makes no difference between dumps.
  RawDb db(path);
  Rows out = {"version " + db.One("PRAGMA user_version")};
  for (auto& t : db.Query("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")) {
    out.push_back("table " + t);
    for (auto& r : db.Query("SELECT * FROM \"" + t + "\" ORDER BY rowid")) out.push_back(r);
  }
  return out;
}

// Reads the main file alone, without a log or journal beside it, so writers must have closed
// before the call. A file that cannot be opened gives an empty string, which would equal another
// empty one.
std::string Bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The layout of the three rebuilt tables before versions were kept.
constexpr const char* kVersion0Layout = R"sql(
CREATE TABLE conversations (
  id TEXT NOT NULL PRIMARY KEY, organization_id TEXT NOT NULL, user_id TEXT NOT NULL,
  title TEXT NOT NULL, updated_at INTEGER NOT NULL, record_version INTEGER NOT NULL DEFAULT 0,
  dirty INTEGER NOT NULL DEFAULT 1, owner_id TEXT NOT NULL, shared INTEGER NOT NULL DEFAULT 0,
  removed INTEGER NOT NULL DEFAULT 0);
CREATE TABLE turns (
  id TEXT NOT NULL PRIMARY KEY, conversation_id TEXT NOT NULL, position INTEGER NOT NULL,
  question TEXT NOT NULL, answer TEXT NOT NULL DEFAULT '', steps TEXT NOT NULL DEFAULT '[]',
  failed INTEGER NOT NULL DEFAULT 0, sources TEXT NOT NULL DEFAULT '{}',
  model_id TEXT NOT NULL DEFAULT '', mode INTEGER NOT NULL DEFAULT 0,
  skill_names TEXT NOT NULL DEFAULT '[]', suggestions TEXT NOT NULL DEFAULT '[]',
  answered_at INTEGER NOT NULL DEFAULT 0, record_version INTEGER NOT NULL DEFAULT 0,
  dirty INTEGER NOT NULL DEFAULT 1);
CREATE INDEX turns_by_conversation ON turns (conversation_id, position);
CREATE TABLE conversation_files (
  id TEXT NOT NULL PRIMARY KEY, conversation_id TEXT NOT NULL, turn_id TEXT NOT NULL,
  name TEXT NOT NULL, path TEXT NOT NULL, page_count INTEGER NOT NULL, file_id TEXT NOT NULL);
)sql";

// Version 1: keyed by user, without the summary columns.
constexpr const char* kVersion1Layout = R"sql(
CREATE TABLE conversations (
  id TEXT NOT NULL, organization_id TEXT NOT NULL, user_id TEXT NOT NULL, title TEXT NOT NULL,
  updated_at INTEGER NOT NULL, record_version INTEGER NOT NULL DEFAULT 0,
  dirty INTEGER NOT NULL DEFAULT 1, owner_id TEXT NOT NULL, shared INTEGER NOT NULL DEFAULT 0,
  removed INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (id, user_id));
CREATE TABLE turns (
  id TEXT NOT NULL, user_id TEXT NOT NULL, conversation_id TEXT NOT NULL,
  position INTEGER NOT NULL, question TEXT NOT NULL, answer TEXT NOT NULL DEFAULT '',
  steps TEXT NOT NULL DEFAULT '[]', failed INTEGER NOT NULL DEFAULT 0,
  finished TEXT NOT NULL DEFAULT '{}', model_id TEXT NOT NULL DEFAULT '',
  mode INTEGER NOT NULL DEFAULT 0, skill_names TEXT NOT NULL DEFAULT '[]',
  suggestions TEXT NOT NULL DEFAULT '[]', answered_at INTEGER NOT NULL DEFAULT 0,
  record_version INTEGER NOT NULL DEFAULT 0, dirty INTEGER NOT NULL DEFAULT 1,
  PRIMARY KEY (id, user_id),
  FOREIGN KEY (conversation_id, user_id) REFERENCES conversations (id, user_id)
    ON DELETE CASCADE);
CREATE INDEX turns_by_conversation ON turns (user_id, conversation_id, position);
CREATE TABLE conversation_files (
  id TEXT NOT NULL PRIMARY KEY, user_id TEXT NOT NULL, conversation_id TEXT NOT NULL,
  turn_id TEXT NOT NULL, name TEXT NOT NULL, path TEXT NOT NULL, page_count INTEGER NOT NULL,
  file_id TEXT NOT NULL,
  FOREIGN KEY (conversation_id, user_id) REFERENCES conversations (id, user_id)
    ON DELETE CASCADE,
  FOREIGN KEY (turn_id, user_id) REFERENCES turns (id, user_id) ON DELETE CASCADE);
PRAGMA user_version = 1;
)sql";

// The test of a waiting turn that made turns_waiting up to version 2.
constexpr const char* kVersion2Waiting =
    "CASE WHEN json_valid(finished) THEN json_type(finished, '$.pending') = 'object' "
    "OR json_type(finished, '$.choices') = 'object' OR json_type(finished, '$.form') = 'object' "
    "OR json_type(finished, '$.review') = 'object' OR json_type(finished, '$.upload') = 'object' "
    "ELSE 1 END";

// Stored results, and whether the turn may wait for the person.
struct StoredResult {
  // Text stored as it stands in turns.finished. One test puts it between single quotes in its SQL,
  // so an entry here must contain no single quote.
  const char* finished;
  // The expected answer of both tests of waiting, kMayWaitTurn and kVersion2Waiting, which must
  // agree on every entry.
  bool waits;
};
// The place in the list names the turn: entry i is written as turn "t" plus 100 + i, so the first
// that waits, the pending call at 4, is t104. A member counts when its JSON type is object: in the
// entry with "pending":"no" the five types are text, array, null, integer and true, so none
// matches. For "{ }" json_type gives NULL for each member, and a partial index leaves out a row
// whose condition is NULL.
const std::vector<StoredResult> kStoredResults = {
    {"{}", false},
    {"{ }", false},
    {R"({"answer":"a","blocks":[{"markdown":"a"}]})", false},
    {R"({"failed":true,"failureCode":"interrupted"})", false},
    {R"({"answer":"a","pending":{"tool":"send"}})", true},
    {R"({"choices":{"options":["x"]}})", true},
    {R"({"form":{}})", true},
    {R"({"answer":"a","review":{"id":"r"}})", true},
    {R"({"upload":{"accept":"pdf"}})", true},
    // Named, but not as a result that waits.
    {R"({"pending":"no","choices":[],"form":null,"review":1,"upload":true})", false},
    {R"({"answer":"{\"pending\":{}}","blocks":[{"markdown":"\"form\": {}"}]})", false},
    {R"({"blocks":[{"pending":{}}]})", false},
    // Escapes in keys and text.
    {R"({"pend\u0069ng":{}})", false},
    {R"({"answer":"\u007b\"upload\":{}}"})", false},
    // Text SQLite cannot read as JSON: the engine's own reader judges it.
    {"", true},
    {"not json", true},
    {R"({"pending":{})", true},
    {"{}}", true},
};

// Gives a test its own folder, one path for the store file and one clock for all its openings. Two
// openings in a test therefore carry the same time unless the test advances the clock between
// them.
class StoreTest : public ::testing::Test {
 protected:
  // mkdtemp writes the chosen name over the six X's in place, so it needs a string of its own to
  // change. A fatal failure here makes gtest skip the test's body, so no test runs on an empty
  // path.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "store-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = (dir_ / "state.sqlite").string();
  }
  // Runs after the test's body has returned, when the stores and raw connections it held as locals
  // have been destroyed.
  void TearDown() override { fs::remove_all(dir_); }

  // Hands back the whole result, as the tests of refused files look at the error.
  base::Result<std::shared_ptr<Store>> Open() { return OpenStore(path_, clock_); }
  // Opens and closes again, as one run of the engine does.
  void OpenAndClose() {
    // An ASSERT here leaves this helper alone: the calling test is marked as failed but goes on
    // with its next line. An opening is not neutral either, as it marks unanswered turns as
    // interrupted.
    auto store = Open();
    ASSERT_TRUE(store.has_value()) << store.error().Message();
    ASSERT_TRUE((*store)->Close().has_value());
  }
  // A file at the current version with the rows of `sql`.
  void MakeCurrent(const std::string& sql) {
    // The opening comes before the rows, so unanswered turns among them are still unmarked when
    // the test opens the file itself. The raw connection does not switch foreign keys on, and
    // SQLite leaves them off by default, so the script may also write rows without parents. The
    // temporary closes at the end of its statement.
    OpenAndClose();
    RawDb(path_).Exec(sql);
  }

  fs::path dir_;
  std::string path_;
  std::shared_ptr<base::FakeClock> clock_ =
      std::make_shared<base::FakeClock>(base::Clock::time_point(kOpenedAt));
};

TEST_F(StoreTest, MissingFileMadeAtCurrentVersion) {
  auto store = Open();
  ASSERT_TRUE(store.has_value()) << store.error().Message();
  // Asked on the store's own connection because foreign_keys belongs to a connection, not to the
  // file: a raw connection would answer with its own setting. Migrate turns it off for its work,
  // so this also shows that it was turned on again.
  auto pragmas = (*store)->db().WithConnection(
      base::Context::Background(), [](db::Conn& c) -> base::Result<std::string> {
        std::string out;
        for (const char* p : {"foreign_keys", "journal_mode"}) {
          auto stmt = c.Prepare(std::string("PRAGMA ") + p);
          if (!stmt) return base::Fail(stmt.error());
          if (auto row = stmt->Step(); !row) return base::Fail(row.error());
          out += std::string(p) + "=" + stmt->Text(0) + " ";
        }
        return out;
      });
  ASSERT_TRUE(pragmas.has_value()) << pragmas.error().Message();
  EXPECT_EQ(*pragmas, "foreign_keys=1 journal_mode=wal ");
  ASSERT_TRUE((*store)->Close().has_value());

  RawDb db(path_);
  EXPECT_EQ(db.One("PRAGMA user_version"), std::to_string(kStoreVersion));
  // The rowid order of sqlite_master follows creation here, so the expected list repeats the order
  // of the statements in kSchema. Moving a statement there moves its name here. The filter leaves
  // out the automatic indexes, which SQLite names itself.
  EXPECT_THAT(
      db.Query("SELECT type || ' ' || name FROM sqlite_master WHERE name NOT LIKE "
               "'sqlite_%' ORDER BY rowid"),
      ElementsAre("table conversations", "table turns", "index turns_by_conversation",
                  "index conversations_listed", "index turns_unanswered", "index turns_waiting",
                  "table conversation_files", "table sync_cursors", "table record_deletions",
                  "table deleted_conversations", "table schedules", "table schedule_runs",
                  "table synced_settings", "table started_turns"));
  // A column line reads name, type, NOT NULL, default and place in the primary key: "column
  // user_id|TEXT|1|NULL|2" is a required text without default, second in the key. An index line
  // reads name, unique, origin and columns, where the origin is c for CREATE INDEX, u for a UNIQUE
  // constraint and pk for the primary key. SQLite numbers foreign keys from the last declared, so
  // fk 0 of conversation_files is the one to turns.
  std::map<std::string, Rows> want = {
      {"conversations",
       {"column id|TEXT|1|NULL|1", "column organization_id|TEXT|1|NULL|0",
        "column user_id|TEXT|1|NULL|2", "column title|TEXT|1|NULL|0",
        "column updated_at|INTEGER|1|NULL|0", "column record_version|INTEGER|1|0|0",
        "column dirty|INTEGER|1|1|0", "column owner_id|TEXT|1|NULL|0",
        "column shared|INTEGER|1|0|0", "column removed|INTEGER|1|0|0", "column summary|TEXT|1|''|0",
        "column summarized|INTEGER|1|0|0",
        "index conversations_listed|0|c user_id organization_id updated_at id title shared "
        "removed owner_id",
        "index auto|1|pk id user_id"}},
      {"turns",
       {"column id|TEXT|1|NULL|1",
        "column user_id|TEXT|1|NULL|2",
        "column conversation_id|TEXT|1|NULL|0",
        "column position|INTEGER|1|NULL|0",
        "column question|TEXT|1|NULL|0",
        "column answer|TEXT|1|''|0",
        "column steps|TEXT|1|'[]'|0",
        "column failed|INTEGER|1|0|0",
        "column finished|TEXT|1|'{}'|0",
        "column model_id|TEXT|1|''|0",
        "column mode|INTEGER|1|0|0",
        "column skill_names|TEXT|1|'[]'|0",
        "column suggestions|TEXT|1|'[]'|0",
        "column answered_at|INTEGER|1|0|0",
        "column record_version|INTEGER|1|0|0",
        "column dirty|INTEGER|1|1|0",
        "fk 0|conversations|conversation_id|id|CASCADE",
        "fk 0|conversations|user_id|user_id|CASCADE",
        "index auto|1|pk id user_id",
        "index turns_by_conversation|0|c user_id conversation_id position",
        "index turns_unanswered|0|c user_id",
        "index turns_waiting|0|c user_id conversation_id position"}},
      {"conversation_files",
       {"column id|TEXT|1|NULL|1", "column user_id|TEXT|1|NULL|0",
        "column conversation_id|TEXT|1|NULL|0", "column turn_id|TEXT|1|NULL|0",
        "column name|TEXT|1|NULL|0", "column path|TEXT|1|NULL|0",
        "column page_count|INTEGER|1|NULL|0", "column file_id|TEXT|1|NULL|0",
        "fk 0|turns|turn_id|id|CASCADE", "fk 0|turns|user_id|user_id|CASCADE",
        "fk 1|conversations|conversation_id|id|CASCADE",
        "fk 1|conversations|user_id|user_id|CASCADE", "index auto|1|pk id"}},
      {"sync_cursors",
       {"column organization_id|TEXT|1|NULL|1", "column user_id|TEXT|1|NULL|2",
        "column cursor|TEXT|1|NULL|0", "index auto|1|pk organization_id user_id"}},
      {"record_deletions",
       {"column id|TEXT|1|NULL|1", "column type|INTEGER|1|NULL|0",
        "column conversation_id|TEXT|1|''|0", "column organization_id|TEXT|1|NULL|0",
        "column user_id|TEXT|1|NULL|0", "column version|INTEGER|1|NULL|0", "index auto|1|pk id"}},
      {"deleted_conversations",
       {"column id|TEXT|1|NULL|1", "column user_id|TEXT|1|NULL|2", "index auto|1|pk id user_id"}},
      {"schedules",
       {"column id|TEXT|1|NULL|1", "column organization_id|TEXT|1|NULL|0",
        "column user_id|TEXT|1|NULL|0", "column owner_id|TEXT|1|NULL|0",
        "column conversation_id|TEXT|1|NULL|0", "column version|INTEGER|1|NULL|0",
        "column content|BLOB|1|NULL|0", "index auto|1|pk id"}},
      {"schedule_runs",
       {"column schedule_id|TEXT|1|NULL|1", "column scheduled_at|INTEGER|1|NULL|2",
        "index auto|1|pk schedule_id scheduled_at"}},
      {"synced_settings",
       {"column id|TEXT|1|NULL|1", "column organization_id|TEXT|1|NULL|0",
        "column user_id|TEXT|1|NULL|0", "column key|TEXT|1|NULL|0", "column value|TEXT|1|NULL|0",
        "column updated_at|INTEGER|1|NULL|0", "column record_version|INTEGER|1|0|0",
        "column dirty|INTEGER|1|1|0", "index auto|1|pk id",
        "index auto|1|u organization_id user_id key"}},
  };
  auto got = StoreLayout(db);
  for (auto& t : kTables) EXPECT_THAT(got[t], ElementsAreArray(want[t])) << t;
}

TEST_F(StoreTest, Version0KeyedByUser) {
  {
    RawDb db(path_);
    // The layout sets no version, so user_version stays 0, as in a missing file. What sets the two
    // apart for Migrate is the conversations table: with it all migrations run, without it the
    // current schema is simply made.
    db.Exec(kVersion0Layout);
    // c2 belongs to user u2 but is owned by u9, so its turns show which of the two the migration
    // copies: t3 and t4 must come out under u2. t5 and f2 name a conversation that does not exist,
    // and the joins of the migration drop them.
    db.Exec(R"sql(
INSERT INTO conversations (id, organization_id, user_id, title, updated_at, record_version,
                           dirty, owner_id, shared, removed)
VALUES ('c1', 'o1', 'u1', 'First', 5000, 3, 0, 'u1', 0, 0),
       ('c2', 'o1', 'u2', 'Shared', 7000, 0, 2, 'u9', 1, 1);
INSERT INTO turns (id, conversation_id, position, question, answer, steps, failed, sources,
                   model_id, mode, skill_names, suggestions, answered_at, record_version, dirty)
VALUES ('t1', 'c1', 0, 'q1', 'a1', '[{"number":1,"stage":"s"}]', 0, '{"citations":[{"id":"x"}]}',
        'm', 2, '["sk"]', '["next?"]', 0, 4, 0),
       ('t2', 'c1', 1, 'q2', 'a2', '[]', 0, '{}', '', 0, '[]', '[]', 4000, 0, 1),
       ('t3', 'c2', 0, 'q3', '', '[]', 1, '{"failureCode":"stopped"}', '', 0, '[]', '[]', 0, 0, 1),
       ('t4', 'c2', 1, 'q4', '', '[]', 0, '{}', '', 0, '[]', '[]', 0, 0, 0),
       ('t5', 'gone', 0, 'q5', 'a5', '[]', 0, '{}', '', 0, '[]', '[]', 9, 0, 1);
INSERT INTO conversation_files (id, conversation_id, turn_id, name, path, page_count, file_id)
VALUES ('f1', 'c1', 't1', 'a.pdf', '/docs/a.pdf', 3, 'att1'),
       ('f2', 'gone', 't5', 'b.pdf', '/docs/b.pdf', 1, 'att2');
)sql");
  }
  OpenAndClose();

  RawDb db(path_);
  EXPECT_EQ(db.One("PRAGMA user_version"), std::to_string(kStoreVersion));
  // The "||0" at the end is the empty summary and the 0 of summarized, both added by the second
  // migration with their defaults.
  EXPECT_THAT(
      db.Query("SELECT * FROM conversations ORDER BY id"),
      ElementsAre("c1|o1|u1|First|5000|3|0|u1|0|0||0", "c2|o1|u2|Shared|7000|0|2|u9|1|1||0"));
  // t1 answered without a time: dated by its conversation; t3 failed likewise; t4 unanswered,
  // then marked interrupted; t5 had no conversation.
  EXPECT_THAT(
      db.Query("SELECT * FROM turns ORDER BY id"),
      ElementsAre(
          "t1|u1|c1|0|q1|a1|[{\"number\":1,\"stage\":\"s\"}]|0|{\"citations\":[{\"id\":\"x\"}]}|m|"
          "2|[\"sk\"]|[\"next?\"]|5000|4|0",
          "t2|u1|c1|1|q2|a2|[]|0|{}||0|[]|[]|4000|0|1",
          "t3|u2|c2|0|q3||[]|1|{\"failureCode\":\"stopped\"}||0|[]|[]|7000|0|1",
          "t4|u2|c2|1|q4||[]|1|{\"failureCode\":\"interrupted\"}||0|[]|[]|" +
              std::to_string(kOpenedAtMs) + "|0|1"));
  EXPECT_THAT(db.Query("SELECT * FROM conversation_files"),
              ElementsAre("f1|u1|c1|t1|a.pdf|/docs/a.pdf|3|att1"));
  EXPECT_THAT(db.Query("SELECT name FROM sqlite_master WHERE name LIKE '%_v1'"), ElementsAre());

  // The migrated file has the layout of a new one.
  fs::path fresh = dir_ / "fresh.sqlite";
  ASSERT_TRUE(OpenStore(fresh.string(), clock_).has_value());
  RawDb want(fresh.string());
  // Columns are compared in their order too. ALTER TABLE adds a column at the end, so a column
  // brought by a migration must also stand last in kSchema, as summary and summarized do, or a
  // migrated file would differ from a new one here.
  EXPECT_EQ(StoreLayout(db), StoreLayout(want));
}

TEST_F(StoreTest, Version1GetsSummaries) {
  {
    RawDb db(path_);
    db.Exec(kVersion1Layout);
    // Two rows share the id c1 under different users, which the key (id, user_id) allows from
    // version 1 on. Both must survive as separate conversations.
    db.Exec(R"sql(
INSERT INTO conversations (id, organization_id, user_id, title, updated_at, owner_id)
VALUES ('c1', 'o1', 'u1', 'First', 5000, 'u1'), ('c1', 'o1', 'u2', 'Copy', 6000, 'u1');
INSERT INTO turns (id, user_id, conversation_id, position, question, answer, answered_at)
VALUES ('t1', 'u1', 'c1', 0, 'q', 'a', 0);
INSERT INTO conversation_files (id, user_id, conversation_id, turn_id, name, path, page_count,
                                file_id)
VALUES ('f1', 'u1', 'c1', 't1', 'a.pdf', '/a.pdf', 1, 'att');
)sql");
  }
  OpenAndClose();

  RawDb db(path_);
  EXPECT_EQ(db.One("PRAGMA user_version"), std::to_string(kStoreVersion));
  EXPECT_THAT(db.Query("SELECT * FROM conversations ORDER BY user_id"),
              ElementsAre("c1|o1|u1|First|5000|0|1|u1|0|0||0", "c1|o1|u2|Copy|6000|0|1|u1|0|0||0"));
  // Migration 0 does not run again: an answered turn keeps its answer time of 0.
  EXPECT_THAT(db.Query("SELECT * FROM turns"),
              ElementsAre("t1|u1|c1|0|q|a|[]|0|{}||0|[]|[]|0|0|1"));
  EXPECT_THAT(db.Query("SELECT * FROM conversation_files"),
              ElementsAre("f1|u1|c1|t1|a.pdf|/a.pdf|1|att"));
  fs::path fresh = dir_ / "fresh.sqlite";
  ASSERT_TRUE(OpenStore(fresh.string(), clock_).has_value());
  RawDb want(fresh.string());
  EXPECT_EQ(StoreLayout(db), StoreLayout(want));
}

TEST_F(StoreTest, NewerFileRefusedUntouched) {
  struct Case {
    int version;
    bool wal;
  };
  // With kStoreVersion at 3 the first two cases use 4, the nearest version that is refused, once
  // for each journal mode. The negative version takes the other half of the same condition in
  // Migrate and must give the same error.
  for (Case c : {Case{kStoreVersion + 1, false}, Case{kStoreVersion + 1, true}, Case{12, true},
                 Case{-1, false}}) {
    SCOPED_TRACE(std::to_string(c.version) + (c.wal ? " wal" : " rollback"));
    fs::remove(path_);
    {
      RawDb db(path_);
      // The raw connection is closed at the end of this block, which copies the log into the main
      // file and removes it. The bytes read next are therefore the whole content, and a "-wal"
      // file found afterwards would be the opening's doing.
      if (c.wal) db.Exec("PRAGMA journal_mode = WAL");
      db.Exec(
          "CREATE TABLE conversations (id TEXT); CREATE TABLE later (x);"
          "INSERT INTO conversations VALUES ('c1');"
          "PRAGMA user_version = " +
          std::to_string(c.version));
    }
    const std::string before = Bytes(path_);
    // Keeps the comparison below from passing on two empty strings, which Bytes also gives for a
    // file it cannot read.
    ASSERT_FALSE(before.empty());

    auto store = Open();
    ASSERT_FALSE(store.has_value());
    EXPECT_EQ(store.error().Message(),
              "state.sqlite is of a newer engine, version " + std::to_string(c.version));
    EXPECT_TRUE(store.error().Is(db::kNewerVersion));
    // Bytes tell more than rows would: switching the journal mode rewrites the header and leaves
    // the rows alone. This holds because Migrate refuses the version before it writes and before
    // OpenStore reaches UseWal.
    EXPECT_EQ(Bytes(path_), before);
    EXPECT_FALSE(fs::exists(path_ + "-wal"));
  }
}

TEST_F(StoreTest, InterruptedTurnsMarked) {
  // The open turns keep the default record_version of 0, so they are marked without a row in
  // started_turns. The 'spaced' turn shows that the test compares text and not JSON: '{ }' means
  // the same as '{}' but is not equal to it, so the turn does not count as unanswered.
  MakeCurrent(R"sql(
INSERT INTO conversations (id, organization_id, user_id, title, updated_at, owner_id)
VALUES ('c1', 'o1', 'u1', 'T', 1, 'u1'), ('c2', 'o2', 'u2', 'T', 1, 'u2');
INSERT INTO turns (id, user_id, conversation_id, position, question, answer, failed, finished,
                   answered_at, dirty)
VALUES ('open1', 'u1', 'c1', 0, 'q', '', 0, '{}', 0, 0),
       ('open2', 'u2', 'c2', 0, 'q', '', 0, '{}', 0, 3),
       ('answered', 'u1', 'c1', 1, 'q', 'a', 0, '{}', 100, 0),
       ('failed', 'u1', 'c1', 2, 'q', '', 1, '{"failureCode":"stopped"}', 200, 0),
       ('waiting', 'u1', 'c1', 3, 'q', '', 0, '{"pendingCall":{"id":"p"}}', 300, 0),
       ('spaced', 'u1', 'c1', 4, 'q', '', 0, '{ }', 0, 0);
)sql");
  const std::string kColumns = "SELECT id, failed, finished, answered_at, dirty FROM turns ";
  Rows untouched = RawDb(path_).Query(kColumns + "WHERE id NOT LIKE 'open%' ORDER BY id");

  // Moves the opening to 1,800,000,000,042 ms, so that the time found in the marked turns must
  // come from the clock at this opening and not from the one that made the file.
  clock_->Advance(std::chrono::milliseconds(42));
  auto store = Open();
  ASSERT_TRUE(store.has_value()) << store.error().Message();
  // Opening sends no change.
  EXPECT_FALSE((*store)->changes().TryTake());
  ASSERT_TRUE((*store)->Close().has_value());

  RawDb db(path_);
  const std::string at = std::to_string(kOpenedAtMs + 42);
  // Marking adds one to dirty instead of setting it, so a turn with 0 ends at 1 and one with 3 at
  // 4.
  EXPECT_THAT(db.Query(kColumns + "WHERE id LIKE 'open%' ORDER BY id"),
              ElementsAre("open1|1|{\"failureCode\":\"interrupted\"}|" + at + "|1",
                          "open2|1|{\"failureCode\":\"interrupted\"}|" + at + "|4"));
  EXPECT_EQ(db.Query(kColumns + "WHERE id NOT LIKE 'open%' ORDER BY id"), untouched);
}

TEST_F(StoreTest, SecondOpeningChangesNothing) {
  MakeCurrent(R"sql(
INSERT INTO conversations (id, organization_id, user_id, title, updated_at, owner_id, summary,
                           summarized)
VALUES ('c1', 'o1', 'u1', 'T', 1, 'u1', 'so far', 2);
INSERT INTO turns (id, user_id, conversation_id, position, question, answer, answered_at)
VALUES ('t1', 'u1', 'c1', 0, 'q', 'a', 10), ('t2', 'u1', 'c1', 1, 'q', '', 0);
INSERT INTO conversation_files (id, user_id, conversation_id, turn_id, name, path, page_count,
                                file_id)
VALUES ('f1', 'u1', 'c1', 't1', 'a.pdf', '/a.pdf', 1, 'att');
INSERT INTO sync_cursors VALUES ('o1', 'u1', 'cur');
INSERT INTO record_deletions (id, type, organization_id, user_id, version)
VALUES ('d1', 1, 'o1', 'u1', 5);
INSERT INTO deleted_conversations VALUES ('d1', 'u1');
INSERT INTO schedules VALUES ('s1', 'o1', 'u1', 'u1', 'c1', 2, x'0a01');
INSERT INTO schedule_runs VALUES ('s1', 99);
INSERT INTO synced_settings (id, organization_id, user_id, key, value, updated_at)
VALUES ('k1', 'o1', 'u1', 'tone', '"brief"', 7);
CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);
INSERT INTO settings VALUES ('user', 'u1');
)sql");
  Rows before = Dump(path_);
  OpenAndClose();
  Rows first = Dump(path_);
  // Only the unanswered t2 differs.
  ASSERT_EQ(first.size(), before.size());
  for (size_t i = 0; i < first.size(); ++i) {
    // A dumped row begins with its first column, which in turns is the id.
    if (before[i].starts_with("t2|")) {
      EXPECT_NE(first[i], before[i]);
    } else {
      EXPECT_EQ(first[i], before[i]);
    }
  }
  // With a later clock a second marking of t2 would show as a new answer time and a higher dirty
  // count. None happens, since t2 is now failed and no longer passes the test of an unanswered
  // turn.
  clock_->Advance(std::chrono::hours(1));
  OpenAndClose();
  EXPECT_EQ(Dump(path_), first);
}

TEST_F(StoreTest, BrokenReferencesRefusedFileKept) {
  struct Case {
    const char* name;
    std::string script;
  };
  // The two scripts fail in different ways. In the first, f1 gets through the join because c1
  // exists, and the check before the commit then misses its turn. In the second, the conversation
  // id exists but under u1, while the turn belongs to u2, so the pair ('c1', 'u2') has no parent.
  const std::vector<Case> cases = {
      // The migration drops a file without its conversation, but not one without its turn.
      {"version 0, file of a missing turn", std::string(kVersion0Layout) + R"sql(
INSERT INTO conversations (id, organization_id, user_id, title, updated_at, owner_id)
VALUES ('c1', 'o1', 'u1', 'T', 1, 'u1');
INSERT INTO conversation_files (id, conversation_id, turn_id, name, path, page_count, file_id)
VALUES ('f1', 'c1', 'gone', 'a.pdf', '/a.pdf', 1, 'att');
)sql"},
      {"version 1, turn of another user's conversation", std::string(kVersion1Layout) + R"sql(
INSERT INTO conversations (id, organization_id, user_id, title, updated_at, owner_id)
VALUES ('c1', 'o1', 'u1', 'T', 1, 'u1');
INSERT INTO turns (id, user_id, conversation_id, position, question) VALUES ('t1', 'u2', 'c1', 0, 'q');
)sql"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path_);
    RawDb(path_).Exec(c.script);
    const std::string before = Bytes(path_);

    auto store = Open();
    ASSERT_FALSE(store.has_value());
    EXPECT_EQ(store.error().Message(),
              "state.sqlite has rows whose conversation or turn is missing");
    EXPECT_TRUE(store.error().Is(db::kForeignKeyViolation));
    // Holds for a migrated file because the rebuild, the new schema and the version share one
    // transaction with the check: when the check fails, all of it is rolled back.
    EXPECT_EQ(Bytes(path_), before);
  }

  // A current file whose references were broken by something else's writing: each foreign key
  // of the layout in turn.
  const std::string kParents =
      "INSERT INTO conversations (id, organization_id, user_id, title, updated_at, owner_id) "
      "VALUES ('c1', 'o1', 'u1', 'T', 1, 'u1');"
      "INSERT INTO turns (id, user_id, conversation_id, position, question) "
      "VALUES ('t0', 'u1', 'c1', 0, 'q');";
  // One row for each foreign key of kSchema: turns to conversations, files to conversations, files
  // to turns, and started turns to turns. The other references of a row are valid, so a refusal
  // must come from the key in question. The last names t0, which exists under u1 and not under u2.
  // A key added to the schema needs its row here.
  const std::vector<std::string> broken = {
      "INSERT INTO turns (id, user_id, conversation_id, position, question) "
      "VALUES ('t1', 'u1', 'gone', 1, 'q')",
      "INSERT INTO conversation_files (id, user_id, conversation_id, turn_id, name, path, "
      "page_count, file_id) VALUES ('f1', 'u1', 'gone', 't0', 'a.pdf', '/a.pdf', 1, 'att')",
      "INSERT INTO conversation_files (id, user_id, conversation_id, turn_id, name, path, "
      "page_count, file_id) VALUES ('f1', 'u1', 'c1', 'gone', 'a.pdf', '/a.pdf', 1, 'att')",
      "INSERT INTO started_turns (turn_id, user_id) VALUES ('t0', 'u2')",
  };
  for (const std::string& sql : broken) {
    SCOPED_TRACE(sql);
    fs::remove(path_);
    MakeCurrent(kParents + sql);
    Rows before = Dump(path_);
    auto store = Open();
    ASSERT_FALSE(store.has_value());
    EXPECT_EQ(store.error().Message(),
              "state.sqlite has rows whose conversation or turn is missing");
    // Not even the unanswered turn is marked.
    EXPECT_EQ(Dump(path_), before);
  }
  // The same rows with their parents open.
  fs::remove(path_);
  // The counterpart of the cases above: rows of the same shape whose parents exist must open, so
  // the refusals cannot come from the shape of the rows.
  MakeCurrent(kParents +
              "INSERT INTO conversation_files (id, user_id, conversation_id, turn_id, name, path, "
              "page_count, file_id) VALUES ('f1', 'u1', 'c1', 't0', 'a.pdf', '/a.pdf', 1, 'att');"
              "INSERT INTO started_turns (turn_id, user_id) VALUES ('t0', 'u1')");
  auto store = Open();
  ASSERT_TRUE(store.has_value()) << store.error().Message();
  EXPECT_TRUE((*store)->Close());
}

TEST_F(StoreTest, NotADatabaseRefusedUntouched) {
  // The temporary stream is flushed and closed at the end of this statement, so the text is on
  // disk before it is read back.
  std::ofstream(path_) << "a document, not a database, long enough to have a header.........";
  const std::string before = Bytes(path_);
  auto store = Open();
  ASSERT_FALSE(store.has_value());
  EXPECT_TRUE(store.error().Is(db::kSqlite)) << store.error().Message();
  EXPECT_EQ(Bytes(path_), before);
}

TEST_F(StoreTest, ForeignKeysCascadeAfterOpening) {
  MakeCurrent(R"sql(
INSERT INTO conversations (id, organization_id, user_id, title, updated_at, owner_id)
VALUES ('c1', 'o1', 'u1', 'T', 1, 'u1'), ('c1', 'o1', 'u2', 'T', 1, 'u1');
INSERT INTO turns (id, user_id, conversation_id, position, question, answer)
VALUES ('t1', 'u1', 'c1', 0, 'q', 'a'), ('t1', 'u2', 'c1', 0, 'q', 'a');
INSERT INTO conversation_files (id, user_id, conversation_id, turn_id, name, path, page_count,
                                file_id)
VALUES ('f1', 'u1', 'c1', 't1', 'a', '/a', 1, 'x'), ('f2', 'u2', 'c1', 't1', 'a', '/a', 1, 'x');
)sql");
  auto store = Open();
  ASSERT_TRUE(store.has_value()) << store.error().Message();
  // Both users hold the same conversation and turn ids, so deleting one user's copy shows that the
  // cascade follows the pair of id and user and not the id alone.
  auto counts = (*store)->db().Write(
      base::Context::Background(), [](db::Conn& c) -> base::Result<std::string> {
        auto orphan = c.Run(
            "INSERT INTO turns (id, user_id, conversation_id, position, question) "
            "VALUES ('t9', 'u1', 'gone', 0, 'q')");
        // The insert has to fail, and for this reason: success or any other error ends the test.
        // SQLite undoes just the failed statement, so the transaction can go on with the delete.
        if (orphan || !orphan.error().Is(db::kForeignKeyViolation)) {
          return base::Fail("a turn without its conversation was written");
        }
        auto del = c.Run("DELETE FROM conversations WHERE id = 'c1' AND user_id = 'u1'");
        if (!del) return base::Fail(del.error());
        auto q = c.Prepare(
            "SELECT (SELECT group_concat(user_id) FROM turns) || ' ' || "
            "(SELECT group_concat(id) FROM conversation_files)");
        if (!q) return base::Fail(q.error());
        if (auto row = q->Step(); !row) return base::Fail(row.error());
        return q->Text(0);
      });
  ASSERT_TRUE(counts.has_value()) << counts.error().Message();
  // What is left is the turn of u2 and its file f2. The delete named only the conversation, so the
  // turn and file of u1 went through ON DELETE CASCADE.
  EXPECT_EQ(*counts, "u2 f2");
}

TEST_F(StoreTest, ReadsGoOnWhileAWriteIsOpen) {
  auto store = Open();
  ASSERT_TRUE(store.has_value()) << store.error().Message();
  db::Database& db = (*store)->db();
  const base::Context ctx = base::Context::Background();
  // A table of the test's own: the settings are read from the store's copy, not the file.
  ASSERT_TRUE(db.Exec(ctx, "CREATE TABLE marks (key TEXT PRIMARY KEY, value TEXT NOT NULL)"));
  ASSERT_TRUE(db.Exec(ctx, "INSERT INTO marks VALUES ('organization', 'org-1')"));
  auto read = [&] {
    return db.Read(ctx, [](db::Conn& c) -> base::Result<std::string> {
      auto q = c.Query("SELECT value FROM marks WHERE key = 'organization'");
      if (!q) return base::Fail(q.error());
      if (auto row = q->Step(); !row) return base::Fail(row.error());
      return q->Text(0);
    });
  };
  std::atomic<bool> read_done{false}, write_ended{false};
  std::latch writing(1);
  std::thread writer([&] {
    auto s = db.Write(ctx, [&](db::Conn& c) -> base::Status {
      auto n = c.Run("UPDATE marks SET value = 'org-2' WHERE key = 'organization'");
      if (!n) return base::Fail(n.error());
      // Counted down after the UPDATE and inside the write, so the main thread reads while an
      // uncommitted change exists. Earlier, the read could run before the write had begun and
      // prove nothing.
      writing.count_down();
      // Held open until the read below is done (bounded, so a failure cannot hang).
      for (int i = 0; i < 1000 && !read_done.load(); ++i) {
        // At most 1000 rounds of 10 ms, about ten seconds, then the write commits whether or not
        // the read has come back.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      return {};
    });
    write_ended = true;
    EXPECT_TRUE(s.has_value()) << s.error().Message();
  });
  writing.wait();
  // The read does not wait for the write, and sees what was committed before it.
  auto during = read();
  // Must be looked at before read_done is set, as that flag lets the writer finish. A false here
  // shows that the read came back while the write was still open.
  EXPECT_FALSE(write_ended.load());
  read_done = true;
  writer.join();
  EXPECT_EQ(during.value_or(""), "org-1");
  // Read after the join, so the write has ended and its value must now be seen. Together with
  // "org-1" above this shows that the earlier read got the old committed value and not the pending
  // one.
  EXPECT_EQ(read().value_or(""), "org-2");
  ASSERT_TRUE((*store)->Close());
}

TEST_F(StoreTest, ChangeSignalHoldsOne) {
  auto store = Open();
  ASSERT_TRUE(store.has_value()) << store.error().Message();
  Store& s = **store;
  EXPECT_FALSE(s.changes().TryTake());
  s.Changed();
  s.Changed();
  s.Changed();
  // Three changes leave one to take: the first take succeeds and the next finds nothing.
  EXPECT_TRUE(s.changes().TryTake());
  EXPECT_FALSE(s.changes().TryTake());
  s.Changed();
  // The change comes before the wait, on the same thread, so Wait must find it pending: nothing
  // else here would wake it later.
  EXPECT_TRUE(s.changes().Wait(base::Context::Background()));
}

// The turns turns_waiting holds: read through the index, and all of them, as PRAGMA
// integrity_check finds every row the index's own test admits in it and no other.
Rows WaitingTurns(RawDb& db) {
  EXPECT_THAT(db.Query("PRAGMA integrity_check"), ElementsAre("ok"));
  // INDEXED BY makes the statement fail when the index cannot serve it. SQLite uses a partial
  // index only when the query's WHERE implies the index's own, hence kMayWaitTurn is repeated
  // here. Should its text and that of kSchema drift apart, Query reports the error.
  return db.Query("SELECT id FROM turns INDEXED BY turns_waiting WHERE user_id = 'u1' AND " +
                  std::string(kMayWaitTurn) + " ORDER BY id");
}

// The turns whose stored result waits by the test of version 2.
Rows WaitingByVersion2(RawDb& db) {
  // NOT INDEXED makes SQLite read the table itself, so this answer does not depend on what any
  // index holds.
  return db.Query(std::string("SELECT id FROM turns NOT INDEXED WHERE ") + kVersion2Waiting +
                  " ORDER BY id");
}

TEST_F(StoreTest, WaitingIndexHoldsTheResultsThatMayWait) {
  auto store = Open();
  ASSERT_TRUE(store.has_value()) << store.error().Message();
  const base::Context ctx = base::Context::Background();
  // Each turn written as a new one (its result '{}') and then answered, as a turn is.
  Rows want;
  for (size_t i = 0; i < kStoredResults.size(); ++i) {
    // Three digits keep the order of the ids as text the same as the order of the list, so want
    // can be filled in list order and compared with rows sorted by id.
    const std::string id = "t" + std::to_string(100 + i);
    if (kStoredResults[i].waits) want.push_back(id);
    auto s = (*store)->db().Write(ctx, [&](db::Conn& c) -> base::Status {
      // The conversation goes in with the first turn and before it, as the store enforces foreign
      // keys and would refuse a turn without its parent.
      if (i == 0) {
        auto n = c.Run(
            "INSERT INTO conversations (id, organization_id, user_id, title, updated_at, "
            "owner_id) VALUES ('c1', 'o1', 'u1', 'T', 1, 'u1')");
        if (!n) return base::Fail(n.error());
      }
      auto n = c.Run(
          "INSERT INTO turns (id, user_id, conversation_id, position, question) "
          "VALUES (?, 'u1', 'c1', ?, 'q')",
          id, i);
      if (!n) return base::Fail(n.error());
      // A second step on purpose: the INSERT left the default '{}', which is outside the index, so
      // this UPDATE is what has to bring a waiting turn into it.
      n = c.Run("UPDATE turns SET finished = ? WHERE id = ? AND user_id = 'u1'",
                std::string(kStoredResults[i].finished), id);
      if (!n) return base::Fail(n.error());
      return {};
    });
    ASSERT_TRUE(s.has_value()) << s.error().Message();
  }
  ASSERT_TRUE((*store)->Close().has_value());

  RawDb db(path_);
  EXPECT_EQ(WaitingTurns(db), want);
  // The older condition parses '{}' as well and finds nothing in it, while the newer one rules it
  // out first. Both must choose the same turns.
  EXPECT_EQ(WaitingByVersion2(db), want);
  // Written back to '{}', every one leaves the index.
  db.Exec("UPDATE turns SET finished = '{}'");
  EXPECT_THAT(WaitingTurns(db), ElementsAre());
}

TEST_F(StoreTest, Version2WaitingIndexMadeAgainWithTheSameTurns) {
  OpenAndClose();
  {
    RawDb db(path_);
    // Puts the index back as version 2 had it and sets the version to match, so that the last
    // migration alone runs at the next opening. Its DROP INDEX is needed because CREATE INDEX IF
    // NOT EXISTS goes by the name and would keep the old condition.
    db.Exec(std::string("DROP INDEX turns_waiting;"
                        "CREATE INDEX turns_waiting ON turns (user_id, conversation_id, position) "
                        "WHERE ") +
            kVersion2Waiting +
            ";"
            "PRAGMA user_version = 2;"
            "INSERT INTO conversations (id, organization_id, user_id, title, updated_at, owner_id) "
            "VALUES ('c1', 'o1', 'u1', 'T', 1, 'u1');");
    for (size_t i = 0; i < kStoredResults.size(); ++i) {
      // Answered turns: the opening marks none of them interrupted.
      db.Exec(
          "INSERT INTO turns (id, user_id, conversation_id, position, question, answer, "
          "finished) VALUES ('t" +
          std::to_string(100 + i) + "', 'u1', 'c1', " + std::to_string(i) + ", 'q', 'a', '" +
          kStoredResults[i].finished + "')");
    }
  }
  const Rows before = Dump(path_);
  OpenAndClose();

  RawDb db(path_);
  EXPECT_EQ(db.One("PRAGMA user_version"), std::to_string(kStoreVersion));
  Rows after = Dump(path_);
  EXPECT_EQ(after[0], "version " + std::to_string(kStoreVersion));
  // The first line, the version, is compared apart because it alone may change. The rest must be
  // equal: the migration touches an index, and Dump shows none.
  EXPECT_EQ(Rows(after.begin() + 1, after.end()), Rows(before.begin() + 1, before.end()));
  fs::path fresh = dir_ / "fresh.sqlite";
  ASSERT_TRUE(OpenStore(fresh.string(), clock_).has_value());
  RawDb want(fresh.string());
  const std::string index_sql = "SELECT sql FROM sqlite_master WHERE name = 'turns_waiting'";
  // The layouts compared below do not show an index's condition, so the stored SQL is compared
  // here. The search that follows looks for a piece found in the new condition and not in that of
  // version 2, so an index left as it was would fail.
  EXPECT_EQ(db.One(index_sql), want.One(index_sql));
  EXPECT_NE(db.One(index_sql).find("finished = '{}'"), std::string::npos);
  EXPECT_EQ(StoreLayout(db), StoreLayout(want));
  Rows waiting;
  for (size_t i = 0; i < kStoredResults.size(); ++i) {
    if (kStoredResults[i].waits) waiting.push_back("t" + std::to_string(100 + i));
  }
  // These rows were written under the old index and not touched since, so the new index must have
  // taken them in from the table when it was made.
  EXPECT_EQ(WaitingTurns(db), waiting);
}

}  // namespace
}  // namespace ostrel::engine

#include "index/schema.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "index/index.h"
#include "index/test_util_test.h"

namespace ostrel::index {
namespace {

using testing::Sqlite;
using testing::TempDir;

std::shared_ptr<Index> OpenIndex(const std::string& path) {
  auto index = Index::Open(path, nullptr, nullptr);
  EXPECT_TRUE(index.has_value()) << index.error().Message();
  return *index;
}

// Every check SQLite and FTS5 have of the file and its full-text tables.
void ExpectSound(const std::string& db) {
  EXPECT_EQ(Sqlite(db, "PRAGMA integrity_check;"), "ok\n");
  EXPECT_EQ(Sqlite(db, "PRAGMA foreign_key_check;"), "");
  EXPECT_EQ(Sqlite(db,
                   "INSERT INTO pages_fts (pages_fts, rank) VALUES ('integrity-check', 1);"
                   "INSERT INTO files_fts (files_fts, rank) VALUES ('integrity-check', 1);"
                   "SELECT 'checked';"),
            "checked\n");
}

TEST(SchemaTest, NewFileHasTheWholeSchema) {
  TempDir dir;
  std::string db = dir / "index-x.sqlite";
  auto index = OpenIndex(db);
  ASSERT_TRUE(index->Close());

  EXPECT_EQ(Sqlite(db, "PRAGMA user_version;"), "6\n");
  EXPECT_EQ(Sqlite(db, "PRAGMA journal_mode;"), "wal\n");
  EXPECT_EQ(Sqlite(db, "PRAGMA auto_vacuum;"), "2\n");  // incremental
  EXPECT_EQ(Sqlite(db, "SELECT id, path, added_at, scanned_at, estimated FROM sources;"),
            "attachments||0|0|0\n");
  EXPECT_EQ(Sqlite(db,
                   "SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' "
                   "AND name NOT LIKE '%fts_%' ORDER BY type, name;"),
            "index|files_by_content\nindex|files_by_source\nindex|pages_by_text\n"
            "table|card_counts\ntable|card_files\n"
            "table|chunks\ntable|documents\ntable|files\ntable|files_fts\ntable|pages\n"
            "table|pages_fts\ntable|source_counts\ntable|sources\ntable|vector_waits\n"
            "trigger|card_files_counted\ntrigger|card_files_recounted\n"
            "trigger|card_files_uncounted\ntrigger|chunks_wait_recounted\n"
            "trigger|documents_counted\ntrigger|documents_recounted\n"
            "trigger|documents_uncounted\ntrigger|files_deleted\ntrigger|files_inserted\n"
            "trigger|files_uncounted\ntrigger|files_updated\ntrigger|pages_card_uncounted\n"
            "trigger|pages_deleted\ntrigger|pages_wait_recounted\ntrigger|pages_wait_uncounted\n"
            "trigger|sources_counted\ntrigger|sources_uncounted\n");
  // The attachments' source is counted from the start.
  EXPECT_EQ(Sqlite(db, "SELECT source_id, files FROM source_counts;"), "attachments|0\n");
  // Columns: name, type, not null, default, primary key position.
  struct Case {
    const char* table;
    const char* columns;
  } cases[] = {
      {"sources",
       "id|TEXT|0||1\npath|TEXT|1||0\nadded_at|INTEGER|1||0\nscanned_at|INTEGER|1|0|0\n"
       "estimated|INTEGER|1|0|0\n"},
      {"files",
       "id|TEXT|0||1\nsource_id|TEXT|1||0\npath|TEXT|1||0\nname|TEXT|1||0\nsize|INTEGER|1||0\n"
       "modified|INTEGER|1||0\nfolder|TEXT|1|''|0\ncontent_hash|TEXT|1|''|0\n"
       "page_count|INTEGER|1|0|0\npages_without_text|INTEGER|1|0|0\nerror|TEXT|1|''|0\n"},
      {"pages",
       "id|INTEGER|0||1\nfile_id|TEXT|1||0\nnumber|INTEGER|1||0\ntext|TEXT|1||0\n"
       "stems|TEXT|1|''|0\ntext_hash|TEXT|1||0\nrender_hash|TEXT|1|''|0\n"},
      {"documents",
       "file_id|TEXT|0||1\ncard|TEXT|1||0\ntype|TEXT|1||0\ndate|INTEGER|0||0\n"
       "pipeline|TEXT|1|''|0\n"},
      {"chunks", "page_id|INTEGER|1||1\nnumber|INTEGER|1||2\nembedding|BLOB|1||0\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Sqlite(db, std::string("SELECT name, type, \"notnull\", dflt_value, pk FROM "
                                     "pragma_table_info('") +
                             c.table + "');"),
              c.columns)
        << c.table;
  }
  EXPECT_EQ(Sqlite(db,
                   "SELECT \"table\", \"from\", \"to\", on_delete FROM pragma_foreign_key_list"
                   "('files') UNION ALL SELECT \"table\", \"from\", \"to\", on_delete FROM "
                   "pragma_foreign_key_list('pages') UNION ALL SELECT \"table\", \"from\", "
                   "\"to\", on_delete FROM pragma_foreign_key_list('documents') UNION ALL "
                   "SELECT \"table\", \"from\", \"to\", on_delete FROM "
                   "pragma_foreign_key_list('chunks');"),
            "sources|source_id|id|CASCADE\nfiles|file_id|id|CASCADE\n"
            "files|file_id|id|CASCADE\npages|page_id|id|CASCADE\n");
  EXPECT_EQ(Sqlite(db, "SELECT sql FROM sqlite_master WHERE name = 'pages_fts';"),
            "CREATE VIRTUAL TABLE pages_fts USING fts5 (\n  text, stems, content = 'pages', "
            "content_rowid = 'id',\n  tokenize = 'unicode61 remove_diacritics 2'\n)\n");
  EXPECT_EQ(Sqlite(db, "SELECT sql FROM sqlite_master WHERE name = 'files_fts';"),
            "CREATE VIRTUAL TABLE files_fts USING fts5 (\n  name, folder, content = 'files',\n"
            "  tokenize = 'unicode61 remove_diacritics 2'\n)\n");
  ExpectSound(db);
}

// Rows of every table, written by the sqlite3 program with its own connection.
constexpr const char* kRows = R"sql(
PRAGMA foreign_keys = ON;
INSERT INTO sources (id, path, added_at, scanned_at) VALUES ('s1', '/docs', 5, 77);
INSERT INTO files (id, source_id, path, name, size, modified, folder, content_hash)
  VALUES ('f1', 's1', '/docs/a.xml', 'a.xml', 10, 111, 'docs', 'h1'),
         ('f2', 's1', '/docs/B.XML', 'B.XML', 20, 222, 'docs', 'h2'),
         ('f3', 's1', '/docs/c.txt', 'c.txt', 30, 333, 'docs', 'h3');
INSERT INTO pages (id, file_id, number, text, stems, text_hash)
  VALUES (1, 'f1', 0, 'alpha fattura', 'alpha fattur', 't1'),
         (2, 'f3', 0, 'beta', '', 't2');
INSERT INTO pages_fts (rowid, text, stems)
  VALUES (1, 'alpha fattura', 'alpha fattur'), (2, 'beta', '');
INSERT INTO documents (file_id, card, type, date, pipeline) VALUES ('f3', '{}', 'invoice', NULL, 'p');
INSERT INTO chunks (page_id, number, embedding) VALUES (2, 0, x'00');
)sql";

TEST(SchemaTest, KeepsFullTextTablesInStep) {
  TempDir dir;
  std::string db = dir / "i.sqlite";
  ASSERT_TRUE(OpenIndex(db)->Close());
  Sqlite(db, kRows);
  ExpectSound(db);
  EXPECT_EQ(Sqlite(db, "SELECT rowid FROM pages_fts WHERE pages_fts MATCH 'stems:fattur';"), "1\n");
  // A renamed folder: the old words go, the new ones are found.
  Sqlite(db, "UPDATE files SET folder = 'archivio' WHERE id = 'f3';");
  EXPECT_EQ(Sqlite(db,
                   "SELECT f.id FROM files_fts JOIN files f ON f.rowid = files_fts.rowid "
                   "WHERE files_fts MATCH 'folder:archivio';"),
            "f3\n");
  EXPECT_EQ(Sqlite(db, "SELECT count(*) FROM files_fts WHERE files_fts MATCH 'folder:docs';"),
            "2\n");
  ExpectSound(db);
  // A changed page is deleted and inserted again.
  Sqlite(db,
         "DELETE FROM pages WHERE id = 1; INSERT INTO pages (id, file_id, number, text, "
         "text_hash) VALUES (3, 'f1', 0, 'gamma', 't3'); INSERT INTO pages_fts (rowid, text, "
         "stems) VALUES (3, 'gamma', '');");
  EXPECT_EQ(Sqlite(db, "SELECT count(*) FROM pages_fts WHERE pages_fts MATCH 'alpha';"), "0\n");
  EXPECT_EQ(Sqlite(db, "SELECT rowid FROM pages_fts WHERE pages_fts MATCH 'gamma';"), "3\n");
  ExpectSound(db);
  // Deleting the source takes files, pages, cards, chunks and their full-text entries.
  Sqlite(db, "PRAGMA foreign_keys = ON; DELETE FROM sources WHERE id = 's1';");
  EXPECT_EQ(Sqlite(db,
                   "SELECT (SELECT count(*) FROM files) || (SELECT count(*) FROM pages) || "
                   "(SELECT count(*) FROM documents) || (SELECT count(*) FROM chunks) || "
                   "(SELECT count(*) FROM files_fts WHERE files_fts MATCH 'docs OR "
                   "archivio') || (SELECT count(*) FROM pages_fts WHERE pages_fts MATCH "
                   "'gamma OR beta');"),
            "000000\n");
  ExpectSound(db);
}

// Takes the kept counts out of a current file, as a file of version 5 was: no count tables, no
// triggers keeping them, the partial index they replaced.
void MakeVersion5(const std::string& db) {
  std::string drops = Sqlite(db,
                             "SELECT 'DROP TRIGGER ' || name || ';' FROM sqlite_master WHERE "
                             "type = 'trigger' AND name LIKE '%counted';");
  ASSERT_NE(drops, "");
  Sqlite(db, drops +
                 "DROP TABLE source_counts; DROP TABLE card_files; DROP TABLE card_counts; "
                 "DROP TABLE vector_waits;"
                 "CREATE INDEX pages_with_text ON pages (file_id) WHERE text != '';"
                 "PRAGMA user_version = 5;");
}

// The schema of an older file: the tables without the columns added since.
constexpr const char* kOldSchema = R"sql(
CREATE TABLE sources (id TEXT PRIMARY KEY, path TEXT NOT NULL UNIQUE, added_at INTEGER NOT NULL,
  scanned_at INTEGER NOT NULL DEFAULT 0);
CREATE TABLE files (id TEXT PRIMARY KEY, source_id TEXT NOT NULL, path TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL, size INTEGER NOT NULL, modified INTEGER NOT NULL);
CREATE TABLE pages (id INTEGER PRIMARY KEY, file_id TEXT NOT NULL, number INTEGER NOT NULL,
  text TEXT NOT NULL);
INSERT INTO sources (id, path, added_at, scanned_at) VALUES ('s1', '/docs', 5, 77);
INSERT INTO files VALUES ('f1', 's1', '/docs/a.txt', 'a.txt', 1, 2);
INSERT INTO pages VALUES (1, 'f1', 0, 'old');
)sql";

TEST(SchemaTest, MigratesEveryVersion) {
  struct Case {
    const char* name;
    std::string fixture;  // made by the sqlite3 program before Open
    const char* files;    // id, modified, content_hash of every file after Open
    const char* scanned;  // scanned_at of the source s1
  } cases[] = {
      {"v0 of an older layout", std::string(kOldSchema) + "PRAGMA user_version = 0;", "", "0"},
      {"v2", std::string(kOldSchema) + "PRAGMA user_version = 2;", "", "0"},
      {"v3: only XML files are read again", "", "f1|0|\nf2|0|\nf3|333|h3\n", "0"},
      {"v4: nothing read again", "", "f1|111|h1\nf2|222|h2\nf3|333|h3\n", "77"},
      {"v5: counts made from the rows", "", "f1|111|h1\nf2|222|h2\nf3|333|h3\n", "77"},
      {"v6 untouched", "", "f1|111|h1\nf2|222|h2\nf3|333|h3\n", "77"},
      {"v7 of a newer engine", "", "", "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string db = dir / "i.sqlite";
    if (c.fixture.empty()) {
      // A current file with rows, then its version set back or forward.
      ASSERT_TRUE(OpenIndex(db)->Close());
      Sqlite(db, kRows);
      std::string version = std::string(c.name).substr(1, 1);
      if (std::stoi(version) <= 6) MakeVersion5(db);
      if (version == "6") {
        // Rows written behind the index are counted by the opening of a file of version 5; a
        // file of version 6 keeps what it counted.
        ASSERT_TRUE(OpenIndex(db)->Close());
        ASSERT_EQ(Sqlite(db, "PRAGMA user_version;"), "6\n");
      }
      Sqlite(db, "PRAGMA user_version = " + version + ";");
    } else {
      Sqlite(db, c.fixture);
    }
    auto index = OpenIndex(db);
    ASSERT_TRUE(index);
    ASSERT_TRUE(index->Close());
    EXPECT_EQ(Sqlite(db, "PRAGMA user_version;"), "6\n");
    EXPECT_EQ(Sqlite(db, "SELECT id, modified, content_hash FROM files ORDER BY id;"), c.files);
    EXPECT_EQ(Sqlite(db, "SELECT scanned_at FROM sources WHERE id = 's1';"),
              std::string(c.scanned) + "\n");
    EXPECT_EQ(Sqlite(db, "SELECT id, path FROM sources ORDER BY id;"), "attachments|\ns1|/docs\n");
    std::string kept = std::string(c.files).empty() ? "0|0|0" : "2|1|1";
    EXPECT_EQ(Sqlite(db,
                     "SELECT (SELECT count(*) FROM pages) || '|' || (SELECT count(*) FROM "
                     "documents) || '|' || (SELECT count(*) FROM chunks);"),
              kept + "\n");
    // An older sources table gains the column the current code reads.
    EXPECT_EQ(Sqlite(db, "SELECT estimated FROM sources WHERE id = 's1';"), "0\n");
    // Three files, one page with text and no vectors, one file a card is made of.
    EXPECT_EQ(Sqlite(db,
                     "SELECT files, pages_without_vectors, (SELECT count(*) FROM card_files) "
                     "FROM source_counts WHERE source_id = 's1';"),
              std::string(c.files).empty() ? "0|0|0\n" : "3|1|2\n");
    testing::ExpectCountsOfTheRows(db);
    ExpectSound(db);
  }
}

// A file the trigger-writing version made (testdata/index-v4.sqlite: a source of three text
// files scanned by it) is opened without its trigger: its pages are found as before, new pages
// are written once, and deleted pages leave the full-text table.
TEST(SchemaTest, AFileOfTheTriggerVersionKeepsWorking) {
  TempDir dir;
  std::string db = dir / "i.sqlite";
  std::filesystem::copy_file(OSTREL_SOURCE_DIR "/src/index/testdata/index-v4.sqlite", db);
  ASSERT_EQ(Sqlite(db, "PRAGMA user_version;"), "4\n");
  const std::string old_source = "359b5b92-73cb-4d80-9520-0ec7e77ec1ac";
  const std::string scanned =
      Sqlite(db, "SELECT scanned_at FROM sources WHERE id = '" + old_source + "';");
  ASSERT_NE(scanned, "0\n");
  auto index = OpenIndex(db);
  ASSERT_TRUE(index);
  EXPECT_EQ(Sqlite(db, "PRAGMA user_version;"), "6\n");
  EXPECT_EQ(Sqlite(db,
                   "SELECT name FROM sqlite_master WHERE type = 'trigger' AND name NOT LIKE "
                   "'%counted' ORDER BY name;"),
            "files_deleted\nfiles_inserted\nfiles_updated\npages_deleted\n");
  // Its counts are made from its rows.
  testing::ExpectCountsOfTheRows(db);
  auto listed = index->Sources(base::Context::Background());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].files, 3);
  EXPECT_EQ((*listed)[0].pages, 3);
  // Nothing is read again for it.
  EXPECT_EQ(Sqlite(db, "SELECT scanned_at FROM sources WHERE id = '" + old_source + "';"), scanned);
  EXPECT_EQ(Sqlite(db, "SELECT rowid FROM pages_fts WHERE pages_fts MATCH 'zafferano';"), "1\n");
  EXPECT_EQ(Sqlite(db, "SELECT rowid FROM pages_fts WHERE pages_fts MATCH 'stems:mirtill';"),
            "3\n");
  ExpectSound(db);

  const base::Context ctx = base::Context::Background();
  testing::WriteFile(dir / "nuovi/ordine.txt", "Ordine di lamponi e fattura zafferano.\n");
  auto added = index->AddSource(ctx, dir / "nuovi");
  ASSERT_TRUE(added) << added.error().Message();
  ASSERT_TRUE(index->AcceptSource(ctx, *added));
  ASSERT_TRUE(index->Scan(ctx, *added));
  EXPECT_EQ(Sqlite(db, "SELECT rowid FROM pages_fts WHERE pages_fts MATCH 'lamponi';"), "4\n");
  EXPECT_EQ(
      Sqlite(db, "SELECT rowid FROM pages_fts WHERE pages_fts MATCH 'zafferano' ORDER BY rowid;"),
      "1\n4\n");
  ExpectSound(db);

  testing::ExpectCountsOfTheRows(db);
  ASSERT_TRUE(index->RemoveSource(ctx, old_source));
  testing::ExpectCountsOfTheRows(db);
  EXPECT_EQ(Sqlite(db, "SELECT rowid FROM pages_fts WHERE pages_fts MATCH 'zafferano';"), "4\n");
  EXPECT_EQ(Sqlite(db, "SELECT count(*) FROM pages_fts WHERE pages_fts MATCH 'mirtillo OR ribes';"),
            "0\n");
  ASSERT_TRUE(index->Close());
  ExpectSound(db);
}

// A file of the build that counted every row by a trigger (testdata/index-v6-counted-by-row.sqlite:
// its schema, with rows written under its triggers) opens with the triggers of a new file, and
// its counts follow the writes from then on.
TEST(SchemaTest, AFileCountedByRowGetsTheTriggersOfANewFile) {
  TempDir dir;
  std::string db = dir / "i.sqlite";
  std::filesystem::copy_file(OSTREL_SOURCE_DIR "/src/index/testdata/index-v6-counted-by-row.sqlite",
                             db);
  const std::string triggers =
      "SELECT name, sql FROM sqlite_master WHERE type = 'trigger' ORDER BY name;";
  ASSERT_EQ(Sqlite(db, "SELECT count(*) FROM sqlite_master WHERE name = 'pages_counted';"), "1\n");
  std::string fresh = dir / "new.sqlite";
  ASSERT_TRUE(OpenIndex(fresh)->Close());
  ASSERT_NE(Sqlite(db, triggers), Sqlite(fresh, triggers));

  auto index = OpenIndex(db);
  ASSERT_TRUE(index);
  EXPECT_EQ(Sqlite(db, "PRAGMA user_version;"), "6\n");
  EXPECT_EQ(Sqlite(db, triggers), Sqlite(fresh, triggers));
  // Its counts stand as its triggers kept them: three files, one failed, two pages waiting.
  testing::ExpectCountsOfTheRows(db);
  EXPECT_EQ(testing::Listed(index->Sources(base::Context::Background()).value()),
            "s1|/docs|3|3|0|1|0|0|0|0|0\n");
  EXPECT_EQ(Sqlite(db, "SELECT scanned_at FROM sources WHERE id = 's1';"), "77\n");

  const base::Context ctx = base::Context::Background();
  testing::WriteFile(dir / "nuovi/ordine.txt", "Ordine di lamponi.\n");
  testing::WriteFile(dir / "nuovi/due.txt", "uno\f\fdue");
  auto added = index->AddSource(ctx, dir / "nuovi");
  ASSERT_TRUE(added) << added.error().Message();
  ASSERT_TRUE(index->AcceptSource(ctx, *added));
  ASSERT_TRUE(index->Scan(ctx, *added));
  testing::ExpectCountsOfTheRows(db);
  testing::WriteFile(dir / "nuovi/due.txt", "uno");
  std::filesystem::remove(dir / "nuovi/ordine.txt");
  ASSERT_TRUE(index->Scan(ctx, *added));
  testing::ExpectCountsOfTheRows(db);
  ASSERT_TRUE(index->RemoveSource(ctx, "s1"));
  testing::ExpectCountsOfTheRows(db);
  EXPECT_EQ(testing::Listed(index->Sources(ctx).value()),
            *added + "|" + dir / "nuovi" + "|1|1|0|0|0|0|0|0|0\n");
  ASSERT_TRUE(index->Close());
  ExpectSound(db);
}

// Every count of every listed source, one line a source.
std::string Listed(Index& index) {
  auto sources = index.Sources(base::Context::Background());
  EXPECT_TRUE(sources) << sources.error().Message();
  return testing::Listed(sources.value_or(std::vector<Source>{}));
}

// A file of the version before the kept counts lists its sources as it did, and keeps them
// from then on.
TEST(SchemaTest, AFileOfTheVersionBeforeListsTheSame) {
  TempDir dir;
  std::string db = dir / "i.sqlite";
  const base::Context ctx = base::Context::Background();
  testing::WriteFile(dir / "docs/a.txt", "alfa");
  testing::WriteFile(dir / "docs/sub/b.txt", "beta\f\fgamma");
  testing::WriteFile(dir / "docs/c.docx", "no zip at all");
  testing::WriteFile(dir / "more/d.txt", "delta");
  std::string before;
  std::string docs, more;
  {
    auto index = OpenIndex(db);
    docs = index->AddSource(ctx, dir / "docs").value_or("");
    more = index->AddSource(ctx, dir / "more").value_or("");
    ASSERT_TRUE(index->AcceptSource(ctx, docs));
    ASSERT_TRUE(index->Scan(ctx, docs));
    before = Listed(*index);
    ASSERT_TRUE(index->Close());
  }
  ASSERT_NE(before.find(docs + "|" + dir / "docs|3|"), std::string::npos) << before;
  MakeVersion5(db);
  auto index = OpenIndex(db);
  EXPECT_EQ(Listed(*index), before);
  testing::ExpectCountsOfTheRows(db);
  // Written from then on.
  testing::WriteFile(dir / "docs/e.txt", "epsilon");
  std::filesystem::remove(dir / "docs/a.txt");
  ASSERT_TRUE(index->AcceptSource(ctx, more));
  ASSERT_TRUE(index->Scan(ctx, docs));
  ASSERT_TRUE(index->Scan(ctx, more));
  testing::ExpectCountsOfTheRows(db);
  std::string after = Listed(*index);
  EXPECT_NE(after.find(docs + "|" + dir / "docs|3|"), std::string::npos) << after;
  EXPECT_NE(after.find(more + "|" + dir / "more|1|"), std::string::npos) << after;
  ASSERT_TRUE(index->Close());
  ExpectSound(db);
}

// New files get pages of 32 KB; a file made before in pages of 4 KB keeps them through its
// opening, a scan into it and the freeing of its space, and answers as before.
TEST(SchemaTest, OnlyANewFileGetsLargePages) {
  TempDir dir;
  const base::Context ctx = base::Context::Background();
  std::string fresh = dir / "new.sqlite";
  ASSERT_TRUE(OpenIndex(fresh)->Close());
  EXPECT_EQ(Sqlite(fresh, "PRAGMA page_size;"), "32768\n");
  ExpectSound(fresh);

  std::string db = dir / "i.sqlite";
  std::filesystem::copy_file(OSTREL_SOURCE_DIR "/src/index/testdata/index-v4.sqlite", db);
  ASSERT_EQ(Sqlite(db, "PRAGMA page_size;"), "4096\n");
  auto index = OpenIndex(db);
  EXPECT_EQ(Sqlite(db, "PRAGMA page_size;"), "4096\n");
  EXPECT_EQ(Sqlite(db, "SELECT rowid FROM pages_fts WHERE pages_fts MATCH 'zafferano';"), "1\n");
  testing::WriteFile(dir / "nuovi/ordine.txt", "Ordine di lamponi e fattura zafferano.\n");
  auto added = index->AddSource(ctx, dir / "nuovi");
  ASSERT_TRUE(added) << added.error().Message();
  ASSERT_TRUE(index->AcceptSource(ctx, *added));
  ASSERT_TRUE(index->Scan(ctx, *added));
  ASSERT_TRUE(index->FreeSpace(ctx));
  ASSERT_TRUE(index->Close());
  index = OpenIndex(db);
  ASSERT_TRUE(index->Close());
  EXPECT_EQ(Sqlite(db, "PRAGMA page_size;"), "4096\n");
  EXPECT_EQ(
      Sqlite(db, "SELECT rowid FROM pages_fts WHERE pages_fts MATCH 'zafferano' ORDER BY rowid;"),
      "1\n4\n");
  ExpectSound(db);
}

TEST(SchemaTest, OpenFailsOnAFileThatIsNoDatabase) {
  TempDir dir;
  std::string db = dir / "i.sqlite";
  testing::WriteFile(db, std::string(4096, 'x'));
  auto index = Index::Open(db, nullptr, nullptr);
  ASSERT_FALSE(index);
  EXPECT_TRUE(index.error().Is(db::kSqlite)) << index.error().Message();
}

TEST(SchemaTest, CancellationInterruptsAStatement) {
  TempDir dir;
  auto index = OpenIndex(dir / "i.sqlite");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread canceller([&cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel();
  });
  // A statement that would run for minutes.
  auto s = index->database().Exec(
      ctx,
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT count(*) FROM n");
  canceller.join();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(base::kCanceled)) << s.error().Message();
  ASSERT_TRUE(index->Close());
}

}  // namespace
}  // namespace ostrel::index

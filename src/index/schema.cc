/*
 * Holds the SQL of the index database and brings a database file to it at opening. Migrate reads
 * the file's version, clears or marks what an older version stored, runs the schema, adds what an
 * existing table lacks, and at the end makes the counts and writes the new version. The version is
 * written last, so an opening that fails halfway is repeated from the start by the next one, and
 * each step can be run again. Beside the tables of sources, files, pages, chunks and cards there
 * are counts derived from them, kept partly by triggers and partly by the code that writes in
 * batches; a change to one side has to be matched on the other.
 */
#include "index/schema.h"

#include <string>

#include "base/context.h"

namespace ostrel::index {

// A deleted source takes its files, pages, chunks and documents with it, and the triggers run for
// these rows too, provided the connection has foreign keys on. The full-text tables store no text
// of their own: a 'delete' row must repeat the old values exactly, or the search index goes wrong.
// files_fts is tied to the hidden rowid of files, so files cannot become WITHOUT ROWID.
// Comparisons count as 0 or 1: deleting a file with the error 'storage_limit and no_connection'
// lowers both of those counts and leaves failed_files alone.
const std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS sources (
  id TEXT PRIMARY KEY,
  path TEXT NOT NULL UNIQUE,
  added_at INTEGER NOT NULL,
  scanned_at INTEGER NOT NULL DEFAULT 0,
  estimated INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS files (
  id TEXT PRIMARY KEY,
  source_id TEXT NOT NULL REFERENCES sources (id) ON DELETE CASCADE,
  path TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  size INTEGER NOT NULL,
  modified INTEGER NOT NULL,
  folder TEXT NOT NULL DEFAULT '',
  content_hash TEXT NOT NULL DEFAULT '',
  page_count INTEGER NOT NULL DEFAULT 0,
  pages_without_text INTEGER NOT NULL DEFAULT 0,
  error TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS files_by_source ON files (source_id);
CREATE INDEX IF NOT EXISTS files_by_content ON files (content_hash);
CREATE TABLE IF NOT EXISTS pages (
  id INTEGER PRIMARY KEY,
  file_id TEXT NOT NULL REFERENCES files (id) ON DELETE CASCADE,
  number INTEGER NOT NULL,
  text TEXT NOT NULL,
  stems TEXT NOT NULL DEFAULT '',
  text_hash TEXT NOT NULL,
  render_hash TEXT NOT NULL DEFAULT '',
  UNIQUE (file_id, number)
);
CREATE INDEX IF NOT EXISTS pages_by_text ON pages (text_hash);
CREATE TABLE IF NOT EXISTS documents (
  file_id TEXT PRIMARY KEY REFERENCES files (id) ON DELETE CASCADE,
  card TEXT NOT NULL,
  type TEXT NOT NULL,
  date INTEGER,
  pipeline TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS chunks (
  page_id INTEGER NOT NULL REFERENCES pages (id) ON DELETE CASCADE,
  number INTEGER NOT NULL,
  embedding BLOB NOT NULL,
  PRIMARY KEY (page_id, number)
);
CREATE VIRTUAL TABLE IF NOT EXISTS pages_fts USING fts5 (
  text, stems, content = 'pages', content_rowid = 'id',
  tokenize = 'unicode61 remove_diacritics 2'
);
CREATE VIRTUAL TABLE IF NOT EXISTS files_fts USING fts5 (
  name, folder, content = 'files',
  tokenize = 'unicode61 remove_diacritics 2'
);
CREATE TRIGGER IF NOT EXISTS pages_deleted AFTER DELETE ON pages BEGIN
  INSERT INTO pages_fts (pages_fts, rowid, text, stems) VALUES ('delete', old.id, old.text, old.stems);
END;
CREATE TRIGGER IF NOT EXISTS files_inserted AFTER INSERT ON files BEGIN
  INSERT INTO files_fts (rowid, name, folder) VALUES (new.rowid, new.name, new.folder);
END;
CREATE TRIGGER IF NOT EXISTS files_deleted AFTER DELETE ON files BEGIN
  INSERT INTO files_fts (files_fts, rowid, name, folder) VALUES ('delete', old.rowid, old.name, old.folder);
END;
CREATE TRIGGER IF NOT EXISTS files_updated AFTER UPDATE OF name, folder ON files BEGIN
  INSERT INTO files_fts (files_fts, rowid, name, folder) VALUES ('delete', old.rowid, old.name, old.folder);
  INSERT INTO files_fts (rowid, name, folder) VALUES (new.rowid, new.name, new.folder);
END;
-- The sources' list reads one row a source instead of every file and page. The index's batch
-- writers keep these counts with a statement per batch (kept_counts.cc); the triggers below keep
-- them through the rarer changes (deletes, documents, other updates), in the statement that
-- changes the rows, so they commit or roll back with them.
CREATE TABLE IF NOT EXISTS source_counts (
  source_id TEXT PRIMARY KEY,
  files INTEGER NOT NULL DEFAULT 0,
  pages INTEGER NOT NULL DEFAULT 0,
  pages_without_text INTEGER NOT NULL DEFAULT 0,
  failed_files INTEGER NOT NULL DEFAULT 0,
  files_past_capacity INTEGER NOT NULL DEFAULT 0,
  files_without_storage INTEGER NOT NULL DEFAULT 0,
  files_without_connection INTEGER NOT NULL DEFAULT 0,
  pages_without_vectors INTEGER NOT NULL DEFAULT 0
) WITHOUT ROWID;
-- Every page waiting for vectors (with text and no chunk) with its file's source; their number
-- is source_counts.pages_without_vectors, written by whoever writes a row here.
CREATE TABLE IF NOT EXISTS vector_waits (
  page_id INTEGER PRIMARY KEY,
  source_id TEXT NOT NULL
);
-- Every file a card is made of (read without failure, no page without text, at least one page
-- stored), with the pipeline of its card ('' without one), written again whole at each change
-- of what it depends on; and their count by source and pipeline, kept by its own triggers.
CREATE TABLE IF NOT EXISTS card_files (
  file_id TEXT PRIMARY KEY,
  source_id TEXT NOT NULL,
  pipeline TEXT NOT NULL
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS card_counts (
  source_id TEXT NOT NULL,
  pipeline TEXT NOT NULL,
  files INTEGER NOT NULL,
  PRIMARY KEY (source_id, pipeline)
) WITHOUT ROWID;
CREATE TRIGGER IF NOT EXISTS card_files_counted AFTER INSERT ON card_files BEGIN
  INSERT INTO card_counts (source_id, pipeline, files) VALUES (new.source_id, new.pipeline, 1)
    ON CONFLICT (source_id, pipeline) DO UPDATE SET files = files + 1;
END;
CREATE TRIGGER IF NOT EXISTS card_files_uncounted AFTER DELETE ON card_files BEGIN
  UPDATE card_counts SET files = files - 1
  WHERE source_id = old.source_id AND pipeline = old.pipeline;
END;
CREATE TRIGGER IF NOT EXISTS card_files_recounted AFTER UPDATE OF source_id, pipeline ON card_files
BEGIN
  UPDATE card_counts SET files = files - 1
  WHERE source_id = old.source_id AND pipeline = old.pipeline;
  INSERT INTO card_counts (source_id, pipeline, files) VALUES (new.source_id, new.pipeline, 1)
    ON CONFLICT (source_id, pipeline) DO UPDATE SET files = files + 1;
END;
CREATE TRIGGER IF NOT EXISTS sources_counted AFTER INSERT ON sources BEGIN
  INSERT OR IGNORE INTO source_counts (source_id) VALUES (new.id);
END;
CREATE TRIGGER IF NOT EXISTS sources_uncounted AFTER DELETE ON sources BEGIN
  DELETE FROM source_counts WHERE source_id = old.id;
  DELETE FROM card_counts WHERE source_id = old.id;
END;
CREATE TRIGGER IF NOT EXISTS files_uncounted AFTER DELETE ON files BEGIN
  UPDATE source_counts SET files = files - 1, pages = pages - old.page_count,
    pages_without_text = pages_without_text - old.pages_without_text,
    failed_files = failed_files - (old.error != '' AND instr(old.error, 'index_capacity') = 0
      AND instr(old.error, 'storage_limit') = 0 AND instr(old.error, 'no_connection') = 0),
    files_past_capacity = files_past_capacity - (instr(old.error, 'index_capacity') > 0),
    files_without_storage = files_without_storage - (instr(old.error, 'storage_limit') > 0),
    files_without_connection = files_without_connection - (instr(old.error, 'no_connection') > 0)
  WHERE source_id = old.source_id;
  DELETE FROM card_files WHERE file_id = old.id;
END;
CREATE TRIGGER IF NOT EXISTS pages_wait_uncounted AFTER DELETE ON pages BEGIN
  UPDATE source_counts SET pages_without_vectors = pages_without_vectors - 1
  WHERE source_id = (SELECT source_id FROM vector_waits WHERE page_id = old.id);
  DELETE FROM vector_waits WHERE page_id = old.id;
END;
CREATE TRIGGER IF NOT EXISTS pages_wait_recounted AFTER UPDATE OF id, file_id, text ON pages BEGIN
  UPDATE source_counts SET pages_without_vectors = pages_without_vectors - 1
  WHERE source_id = (SELECT source_id FROM vector_waits WHERE page_id = old.id);
  DELETE FROM vector_waits WHERE page_id = old.id;
  UPDATE source_counts SET pages_without_vectors = pages_without_vectors + 1
  WHERE source_id = (SELECT source_id FROM files
                     WHERE new.text != '' AND id = new.file_id
                       AND NOT EXISTS (SELECT 1 FROM chunks WHERE page_id = new.id));
  INSERT INTO vector_waits (page_id, source_id)
    SELECT new.id, source_id FROM files
    WHERE new.text != '' AND id = new.file_id
      AND NOT EXISTS (SELECT 1 FROM chunks WHERE page_id = new.id);
END;
-- A file's last page gone: no card is made of it. After the row, so the file's pages are seen
-- without it.
CREATE TRIGGER IF NOT EXISTS pages_card_uncounted AFTER DELETE ON pages
WHEN NOT EXISTS (SELECT 1 FROM pages WHERE file_id = old.file_id) BEGIN
  DELETE FROM card_files WHERE file_id = old.file_id;
END;
-- A page whose last chunk goes waits again, unless it went with its page.
CREATE TRIGGER IF NOT EXISTS chunks_wait_recounted AFTER DELETE ON chunks
WHEN NOT EXISTS (SELECT 1 FROM chunks WHERE page_id = old.page_id)
  AND NOT EXISTS (SELECT 1 FROM vector_waits WHERE page_id = old.page_id) BEGIN
  UPDATE source_counts SET pages_without_vectors = pages_without_vectors + 1
  WHERE source_id = (SELECT f.source_id FROM pages p JOIN files f ON f.id = p.file_id
                     WHERE p.id = old.page_id AND p.text != '');
  INSERT INTO vector_waits (page_id, source_id)
    SELECT p.id, f.source_id FROM pages p JOIN files f ON f.id = p.file_id
    WHERE p.id = old.page_id AND p.text != '';
END;
CREATE TRIGGER IF NOT EXISTS documents_counted AFTER INSERT ON documents BEGIN
  UPDATE card_files SET pipeline = new.pipeline WHERE file_id = new.file_id;
END;
CREATE TRIGGER IF NOT EXISTS documents_recounted AFTER UPDATE OF file_id, pipeline ON documents
BEGIN
  UPDATE card_files SET pipeline = '' WHERE file_id = old.file_id;
  UPDATE card_files SET pipeline = new.pipeline WHERE file_id = new.file_id;
END;
CREATE TRIGGER IF NOT EXISTS documents_uncounted AFTER DELETE ON documents BEGIN
  UPDATE card_files SET pipeline = '' WHERE file_id = old.file_id;
END;
)sql";

namespace {

// Triggers of earlier builds that counted every row written; the writers count their batches now.
constexpr std::string_view kPerRowTriggers = R"sql(
DROP TRIGGER IF EXISTS files_counted;
DROP TRIGGER IF EXISTS files_recounted;
DROP TRIGGER IF EXISTS pages_counted;
DROP TRIGGER IF EXISTS pages_uncounted;
DROP TRIGGER IF EXISTS pages_recounted;
DROP TRIGGER IF EXISTS chunks_counted;
DROP TRIGGER IF EXISTS chunks_uncounted;
DROP TRIGGER IF EXISTS vector_waits_counted;
DROP TRIGGER IF EXISTS vector_waits_uncounted;
DROP TRIGGER IF EXISTS vector_waits_recounted;
)sql";

// The counts above from the rows they count, for a file whose counts were not kept.
constexpr std::string_view kRecount = R"sql(
DELETE FROM vector_waits;
INSERT INTO vector_waits (page_id, source_id)
SELECT p.id, f.source_id FROM pages p JOIN files f ON f.id = p.file_id
WHERE p.text != '' AND NOT EXISTS (SELECT 1 FROM chunks c WHERE c.page_id = p.id);
DELETE FROM source_counts;
INSERT INTO source_counts (source_id, files, pages, pages_without_text, failed_files,
  files_past_capacity, files_without_storage, files_without_connection, pages_without_vectors)
SELECT s.id, COUNT(f.id), COALESCE(SUM(f.page_count), 0), COALESCE(SUM(f.pages_without_text), 0),
  COUNT(CASE WHEN f.error != '' AND instr(f.error, 'index_capacity') = 0
                  AND instr(f.error, 'storage_limit') = 0
                  AND instr(f.error, 'no_connection') = 0 THEN 1 END),
  COUNT(CASE WHEN instr(f.error, 'index_capacity') > 0 THEN 1 END),
  COUNT(CASE WHEN instr(f.error, 'storage_limit') > 0 THEN 1 END),
  COUNT(CASE WHEN instr(f.error, 'no_connection') > 0 THEN 1 END),
  COALESCE(SUM((SELECT COUNT(*) FROM pages p WHERE p.file_id = f.id AND p.text != ''
                AND NOT EXISTS (SELECT 1 FROM chunks c WHERE c.page_id = p.id))), 0)
FROM sources s LEFT JOIN files f ON f.source_id = s.id
GROUP BY s.id;
DELETE FROM card_files;
DELETE FROM card_counts;
INSERT INTO card_files (file_id, source_id, pipeline)
SELECT f.id, f.source_id, COALESCE((SELECT d.pipeline FROM documents d WHERE d.file_id = f.id), '')
FROM files f
WHERE f.error = '' AND f.pages_without_text = 0
  AND EXISTS (SELECT 1 FROM pages p WHERE p.file_id = f.id);
)sql";

}  // namespace

// Runs at each opening, also on a file that is already current: there the CREATE statements find
// their objects and the inserted row is ignored. It returns the first failure and does not undo
// the steps before it, which the next opening passes through again.
base::Status Migrate(db::Database& db) {
  // Migration must finish or fail on its own, whoever asked for the opening.
  const base::Context ctx = base::Context::Background();
  // SQLite gives 0 for a file in which no version was ever set, so a new, empty database takes the
  // path of an unknown old version below.
  auto version = db.UserVersion(ctx);
  if (!version) return base::Fail(version.error());
  // Only an equal version counts as current; a higher number is handled like an unknown one and
  // goes to the dropping branch.
  if (*version != kSchemaVersion) {
    if (*version == 4 || *version == 5) {
      // Version 5 kept no counts: made below. Version 4 wrote the full-text row of a page from a
      // trigger: dropped below. Both with the version, in one transaction.
    } else if (*version == 3) {
      // Version 3 stored XML files before they were read as code blocks: read them again.
      if (auto s = db.Exec(ctx,
                           "UPDATE files SET modified = 0, content_hash = '' "
                           "WHERE name LIKE '%.xml'");
          !s) {
        // The version in the file is still 3, so the next opening runs the same update again;
        // repeating it changes nothing more.
        return s;
      }
    } else {
      // Any other version, 0 included, loses what was read from the files but keeps its sources,
      // so the folders need not be added again. Tables that refer to others come first: chunks
      // before pages, documents and pages before files. With the tables go their indexes and
      // triggers, which the schema below makes anew.
      for (const char* table :
           {"chunks", "pages_fts", "files_fts", "documents", "pages", "files"}) {
        // IF EXISTS lets this pass on a new file, and on a file where an earlier opening stopped
        // between two drops.
        if (auto s = db.Exec(ctx, std::string("DROP TABLE IF EXISTS ") + table); !s) return s;
      }
    }
  }
  // Dropped and made in one transaction, so no write is ever left uncounted.
  if (auto s = db.Write(ctx,
                        [](db::Conn& c) -> base::Status {
                          // If one of these triggers stayed, rows that the batch writers count
                          // would be counted a second time.
                          if (auto s = c.Exec(kPerRowTriggers); !s) return s;
                          // IF NOT EXISTS leaves a table or trigger of the same name as it is. A
                          // changed definition therefore does not reach an existing file by
                          // itself: a trigger has to be dropped first, and a column added
                          // separately, as is done for `estimated` below.
                          return c.Exec(kSchema);
                        });
      !s) {
    return s;
  }
  // A sources table older than the acceptance of estimates lacks the column every query of it
  // reads; added with its default, accepted, so its folders go on being scanned.
  auto has_estimated = db.WithConnection(ctx, [](db::Conn& c) -> base::Result<bool> {
    auto q = c.Query("SELECT count(*) FROM pragma_table_info('sources') WHERE name = 'estimated'");
    if (!q) return base::Fail(q.error());
    auto row = q->Step();
    if (!row) return base::Fail(row.error());
    // The value is read before the Reset, after which the statement no longer stands on its row.
    bool has = q->Int64(0) > 0;
    q->Reset();
    return has;
  });
  if (!has_estimated) return base::Fail(has_estimated.error());
  // True only for a sources table from an older file: in a new one the schema has just made the
  // column, and sources is never dropped above.
  if (!*has_estimated) {
    // SQLite adds a NOT NULL column only with a default that is not NULL; the existing rows read
    // as 0.
    if (auto s =
            db.Exec(ctx, "ALTER TABLE sources ADD COLUMN estimated INTEGER NOT NULL DEFAULT 0");
        !s) {
      return s;
    }
  }
  auto inserted = db.WithConnection(ctx, [](db::Conn& c) -> base::Status {
    // The built-in source has an empty path, and as path is unique no other source can have one.
    // OR IGNORE keeps the row of an earlier opening. A row really inserted gets its row in
    // source_counts from the sources_counted trigger.
    auto n = c.Run("INSERT OR IGNORE INTO sources (id, path, added_at) VALUES (?, '', 0)",
                   kAttachmentsSource);
    if (!n) return base::Fail(n.error());
    return {};
  });
  if (!inserted) return inserted;
  // The index writes a page's full-text row itself: a trigger left would write it twice. Version 4
  // needs nothing read again. The counts are made from the rows once, with the version that keeps
  // them; the partial index they replace goes.
  return db.Write(ctx, [&](db::Conn& c) -> base::Status {
    // A current file keeps its counts as they are, so rows changed behind the triggers and writers
    // stay miscounted until the version differs. That is how the scan test forces a recount, by
    // setting user_version to 5.
    if (*version != kSchemaVersion) {
      // Comes after the attachments row is in place, so that source gets its counts too. The
      // derived tables are emptied first, as they may survive from the older file. card_counts is
      // not filled directly: it is cleared after card_files, and the trigger on card_files then
      // counts each inserted file.
      if (auto s = c.Exec(kRecount); !s) return s;
    }
    return c.Exec(
        "DROP TRIGGER IF EXISTS pages_inserted; DROP INDEX IF EXISTS pages_with_text; "
        "PRAGMA user_version = " +
        std::to_string(kSchemaVersion) + "; UPDATE sources SET scanned_at = 0 WHERE " +
        std::to_string(*version) + " NOT IN (4, 5, " + std::to_string(kSchemaVersion) + ")");
  });
}

}  // namespace ostrel::index

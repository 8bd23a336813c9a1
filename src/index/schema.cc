#include "index/schema.h"

#include <string>

#include "base/context.h"

namespace ostrel::index {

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
-- The pages with text of a file, counted without reading their rows (the sources' list).
CREATE INDEX IF NOT EXISTS pages_with_text ON pages (file_id) WHERE text != '';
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
)sql";

base::Status Migrate(db::Database& db) {
  // Migration must finish or fail on its own, whoever asked for the opening.
  const base::Context ctx = base::Context::Background();
  auto version = db.UserVersion(ctx);
  if (!version) return base::Fail(version.error());
  if (*version != kSchemaVersion) {
    if (*version == 4) {
      // Version 4 wrote the full-text row of a page from a trigger; dropped below, with the
      // version, in one transaction.
    } else if (*version == 3) {
      // Version 3 stored XML files before they were read as code blocks: read them again.
      if (auto s = db.Exec(ctx,
                           "UPDATE files SET modified = 0, content_hash = '' "
                           "WHERE name LIKE '%.xml'");
          !s) {
        return s;
      }
    } else {
      for (const char* table :
           {"chunks", "pages_fts", "files_fts", "documents", "pages", "files"}) {
        if (auto s = db.Exec(ctx, std::string("DROP TABLE IF EXISTS ") + table); !s) return s;
      }
    }
  }
  if (auto s = db.Exec(ctx, kSchema); !s) return s;
  // A sources table older than the acceptance of estimates lacks the column every query of it
  // reads; added with its default, accepted, so its folders go on being scanned.
  auto has_estimated = db.WithConnection(ctx, [](db::Conn& c) -> base::Result<bool> {
    auto q = c.Query("SELECT count(*) FROM pragma_table_info('sources') WHERE name = 'estimated'");
    if (!q) return base::Fail(q.error());
    auto row = q->Step();
    if (!row) return base::Fail(row.error());
    bool has = q->Int64(0) > 0;
    q->Reset();
    return has;
  });
  if (!has_estimated) return base::Fail(has_estimated.error());
  if (!*has_estimated) {
    if (auto s =
            db.Exec(ctx, "ALTER TABLE sources ADD COLUMN estimated INTEGER NOT NULL DEFAULT 0");
        !s) {
      return s;
    }
  }
  auto inserted = db.WithConnection(ctx, [](db::Conn& c) -> base::Status {
    auto n = c.Run("INSERT OR IGNORE INTO sources (id, path, added_at) VALUES (?, '', 0)",
                   kAttachmentsSource);
    if (!n) return base::Fail(n.error());
    return {};
  });
  if (!inserted) return inserted;
  // The index writes a page's full-text row itself: a trigger left would write it twice. Version 4
  // needs nothing read again.
  return db.Write(ctx, [&](db::Conn& c) {
    return c.Exec("DROP TRIGGER IF EXISTS pages_inserted; PRAGMA user_version = " +
                  std::to_string(kSchemaVersion) + "; UPDATE sources SET scanned_at = 0 WHERE " +
                  std::to_string(*version) + " NOT IN (4, " + std::to_string(kSchemaVersion) + ")");
  });
}

}  // namespace ostrel::index

/*
 * Keeps the per-source totals by building SQL that measures a batch of files and adds or subtracts
 * the result. The same measuring query serves both directions, so what was taken out before a
 * change matches what had been put in. The order of statements carries the logic: waiting pages
 * are part of the totals, so they are deleted after subtracting and inserted before adding.
 * Callers run both halves in one transaction around their row changes.
 */
#include "index/kept_counts.h"

namespace ostrel::index {

namespace {

// What the files of ?1 count, by source: their statuses and their pages waiting for vectors.
constexpr std::string_view kCountsOfFiles = R"sql(
SELECT f.source_id, COUNT(*) AS n_files, SUM(f.page_count) AS n_pages,
  SUM(f.pages_without_text) AS n_without_text,
  SUM(f.error != '' AND instr(f.error, 'index_capacity') = 0
      AND instr(f.error, 'storage_limit') = 0 AND instr(f.error, 'no_connection') = 0) AS n_failed,
  SUM(instr(f.error, 'index_capacity') > 0) AS n_capacity,
  SUM(instr(f.error, 'storage_limit') > 0) AS n_storage,
  SUM(instr(f.error, 'no_connection') > 0) AS n_connection,
  SUM((SELECT COUNT(*) FROM pages p JOIN vector_waits w ON w.page_id = p.id
       WHERE p.file_id = f.id)) AS n_waits
FROM files f WHERE f.id IN (SELECT value FROM json_each(?1)) GROUP BY f.source_id)sql";

std::string AddCounts(char sign) {
  std::string sql = "UPDATE source_counts SET ";
  const std::pair<const char*, const char*> columns[] = {
      {"files", "n_files"},
      {"pages", "n_pages"},
      {"pages_without_text", "n_without_text"},
      {"failed_files", "n_failed"},
      {"files_past_capacity", "n_capacity"},
      {"files_without_storage", "n_storage"},
      {"files_without_connection", "n_connection"},
      {"pages_without_vectors", "n_waits"}};
  for (const auto& [column, count] : columns) {
    // Compares pointers, not text, to leave out the comma before the first column.
    if (column != columns[0].first) sql += ", ";
    sql += std::string(column) + " = source_counts." + column + " " + sign + " n." + count;
  }
  return sql + " FROM (" + std::string(kCountsOfFiles) +
         ") AS n WHERE source_counts.source_id = n.source_id";
}

constexpr std::string_view kUnwaitFiles = R"sql(
DELETE FROM vector_waits WHERE page_id IN (
  SELECT p.id FROM pages p WHERE p.file_id IN (SELECT value FROM json_each(?1))))sql";

constexpr std::string_view kUncardFiles =
    "DELETE FROM card_files WHERE file_id IN (SELECT value FROM json_each(?1))";

// A page waits only if it has text and no chunk yet, so a kept page that already has chunks does
// not wait again.
constexpr std::string_view kWaitFiles = R"sql(
INSERT INTO vector_waits (page_id, source_id)
SELECT p.id, f.source_id FROM files f JOIN pages p ON p.file_id = f.id
WHERE f.id IN (SELECT value FROM json_each(?1)) AND p.text != ''
  AND NOT EXISTS (SELECT 1 FROM chunks c WHERE c.page_id = p.id))sql";

// A card is made of a file read without failure, with no page without text and a page stored.
constexpr std::string_view kCardFiles = R"sql(
INSERT INTO card_files (file_id, source_id, pipeline)
SELECT f.id, f.source_id, COALESCE((SELECT pipeline FROM documents WHERE file_id = f.id), '')
FROM files f
WHERE f.id IN (SELECT value FROM json_each(?1)) AND f.error = '' AND f.pages_without_text = 0
  AND EXISTS (SELECT 1 FROM pages WHERE file_id = f.id))sql";

// Runs the statements in the order given, each with the ids as its one parameter. The first
// failure stops the rest, leaving the undoing to the caller's transaction.
base::Status RunAll(db::Conn& c, std::initializer_list<std::string_view> statements,
                    const std::string& file_ids) {
  for (std::string_view sql : statements) {
    auto n = c.Run(sql, file_ids);
    if (!n) return base::Fail(n.error());
  }
  return {};
}

}  // namespace

base::Status UncountFiles(db::Conn& c, const std::string& file_ids) {
  // The waits are counted before they go.
  static const std::string subtract = AddCounts('-');
  return RunAll(c, {subtract, kUnwaitFiles, kUncardFiles}, file_ids);
}

base::Status CountFiles(db::Conn& c, const std::string& file_ids) {
  // The waits are counted once they are there.
  static const std::string add = AddCounts('+');
  return RunAll(c, {kWaitFiles, add, kCardFiles}, file_ids);
}

// The pages text is pasted in as a subquery, so it must select a single column of page ids. Run
// this before UnwaitSql, which deletes the very rows counted here.
std::string UnwaitCountSql(std::string_view pages) {
  return R"sql(
UPDATE source_counts SET pages_without_vectors = source_counts.pages_without_vectors - n.waits
FROM (SELECT w.source_id, COUNT(*) AS waits FROM vector_waits w
      WHERE w.page_id IN ()sql" +
         std::string(pages) +
         R"sql() AND EXISTS (SELECT 1 FROM chunks c WHERE c.page_id = w.page_id)
      GROUP BY w.source_id) AS n
WHERE source_counts.source_id = n.source_id)sql";
}

// The chunk condition must stay the same as in UnwaitCountSql, or the number subtracted would
// differ from the rows deleted.
std::string UnwaitSql(std::string_view pages) {
  return "DELETE FROM vector_waits WHERE page_id IN (" + std::string(pages) +
         ") AND EXISTS (SELECT 1 FROM chunks c WHERE c.page_id = vector_waits.page_id)";
}

}  // namespace ostrel::index

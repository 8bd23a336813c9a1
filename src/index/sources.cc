// Sources and files of the index: adding, accepting and removing folders, their status, and
// the stored texts of single pages.
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/uuid.h"
#include "index/index.h"
#include "index/path_error.h"
#include "index/schema.h"

namespace ostrel::index {

namespace {

std::chrono::system_clock::time_point FromMillis(int64_t ms) {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
}

int64_t NowMillis(const base::Context& ctx) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(ctx.clock().Now().time_since_epoch())
      .count();
}

// The absolute, cleaned form of path, without a trailing slash.
std::string AbsolutePath(std::string_view path) {
  // lexically_normal works on the text alone: /a/b/../c/ becomes /a/c/ without a look at the disk,
  // so links are not resolved. The loop below then drops the last slash but leaves / itself.
  std::filesystem::path p =
      std::filesystem::absolute(std::filesystem::path(path)).lexically_normal();
  std::string s = p.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// The status counts of every source, kept as its files and pages are written; a file whose
// failure names more than one wait counts in each of those, and as failed only when it names
// none. Pages without vectors count only with an embedder (?3), files without a card of the
// pipeline ?1 only when the last card run failed (?4).
constexpr std::string_view kSourcesQuery = R"sql(
SELECT s.id, s.path, s.estimated, s.scanned_at,
  COALESCE(n.files, 0), COALESCE(n.pages, 0), COALESCE(n.pages_without_text, 0),
  COALESCE(n.failed_files, 0), COALESCE(n.files_past_capacity, 0),
  COALESCE(n.files_without_storage, 0), COALESCE(n.files_without_connection, 0),
  CASE WHEN ?3 THEN COALESCE(n.pages_without_vectors, 0) ELSE 0 END,
  CASE WHEN ?4 THEN (SELECT COALESCE(SUM(k.files), 0) FROM card_counts k
                     WHERE k.source_id = s.id AND k.pipeline != ?1) ELSE 0 END
FROM sources s LEFT JOIN source_counts n ON n.source_id = s.id
WHERE s.id != ?2
ORDER BY s.added_at, s.id)sql";

}  // namespace

// Builds the status of each source except the attachments from the kept counts, then adds what the
// index holds in its members: wait reasons, the last card failure, unavailability and a running
// scan.
base::Result<std::vector<Source>> Index::Sources(const base::Context& ctx) {
  // Loaded once, before the read, so all rows of one answer show the same reason even if it is
  // replaced meanwhile.
  std::shared_ptr<const WaitReason> vectors_wait = vectors_wait_.load();
  std::shared_ptr<const CardFailure> cards_failure = cards_failure_.load();
  return db_->Read(ctx, [&](db::Conn& c) -> base::Result<std::vector<Source>> {
    bool card_run_failed = describer_ && cards_failure && !cards_failure->empty();
    // Bound by position to ?1 through ?4, so the order here has to follow the numbers in the
    // query.
    auto q = c.Query(kSourcesQuery, kCardPipeline, kAttachmentsSource, embedder_ != nullptr,
                     card_run_failed);
    if (!q) return base::Fail(q.error());
    std::vector<Source> out;
    auto s = q->Each([&](db::Statement& row) {
      Source src;
      src.id = row.Text(0);
      src.path = row.Text(1);
      src.estimated = row.Bool(2);
      if (int64_t at = row.Int64(3); at > 0) src.scanned_at = FromMillis(at);
      src.files = row.Int64(4);
      src.pages = row.Int64(5);
      src.pages_without_text = row.Int64(6);
      src.failed_files = row.Int64(7);
      src.files_past_capacity = row.Int64(8);
      src.files_without_storage = row.Int64(9);
      src.files_without_connection = row.Int64(10);
      src.pages_without_vectors = row.Int64(11);
      if (src.pages_without_vectors > 0 && vectors_wait) src.vectors_wait = *vectors_wait;
      src.files_without_card = row.Int64(12);
      // The pointer is not null here: a count above 0 needs ?4, and card_run_failed is true only
      // with a non-empty failure.
      if (src.files_without_card > 0) src.cards_failure = *cards_failure;
      src.unavailable = unavailable_.Has(src.id);
      if (auto progress = scanning_.Get(src.id)) {
        src.scanning = true;
        // One snapshot serves all five fields, instead of five separate questions to a scan that
        // moves on in between.
        ScanSnapshot snap = (*progress)->Snapshot();
        src.scan_stage = snap.stage;
        src.scan_done = snap.done;
        src.scan_total = snap.total;
        src.scan_pages_read = snap.pages_read;
        src.scan_page_count = snap.page_count;
      }
      out.push_back(std::move(src));
    });
    if (!s) return base::Fail(s.error());
    return out;
  });
}

// Adds the folder as estimated, under a new random id. SourcePath does not find it until
// AcceptSource clears that mark.
base::Result<std::string> Index::AddSource(const base::Context& ctx, std::string_view path) {
  std::string abs;
  try {
    abs = AbsolutePath(path);
  } catch (const std::filesystem::filesystem_error& e) {
    return base::Fail(PathError("abs", path, e.code().value()));
  }
  struct stat st;
  // stat follows links, so a link to a folder passes the check below and is stored under the
  // link's own path.
  if (::stat(abs.c_str(), &st) != 0) return base::Fail(PathError("stat", abs, errno));
  if (!S_ISDIR(st.st_mode)) return base::Fail("a source must be a folder");
  std::string id = base::Uuid::NewRandom().String();
  auto n = db_->WithConnection(ctx, [&](db::Conn& c) {
    return c.Run("INSERT INTO sources (id, path, added_at, estimated) VALUES (?, ?, ?, 1)", id, abs,
                 NowMillis(ctx));
  });
  if (!n) return base::Fail(n.error());
  return id;
}

base::Status Index::AcceptSource(const base::Context& ctx, std::string_view id) {
  return db_->WithConnection(ctx, [&](db::Conn& c) -> base::Status {
    // Counted by the rows found, not changed, so accepting twice succeeds.
    auto found = c.Query("SELECT 1 FROM sources WHERE id = ?", id);
    if (!found) return base::Fail(found.error());
    auto row = found->Step();
    if (!row) return base::Fail(row.error());
    if (!*row) return base::Fail(kErrNotFound);
    found->Reset();
    // Accepting only clears estimated; from then on SourcePath returns the folder.
    auto n = c.Run("UPDATE sources SET estimated = 0 WHERE id = ?", id);
    if (!n) return base::Fail(n.error());
    return {};
  });
}

base::Status Index::RemoveSource(const base::Context& ctx, std::string_view id) {
  // The attachments source gets the same answer as an unknown id, and its row stays.
  if (id == kAttachmentsSource) return base::Fail(kErrNotFound);
  auto n = db_->WithConnection(
      ctx, [&](db::Conn& c) { return c.Run("DELETE FROM sources WHERE id = ?", id); });
  if (!n) return base::Fail(n.error());
  // DELETE reports no error when no row matches, so the count has to tell.
  if (*n == 0) return base::Fail(kErrNotFound);
  unavailable_.Erase(std::string(id));
  DropVectors();
  // The row is gone by now: an error from here does not mean that the source is still there, and a
  // second call gives kErrNotFound.
  return FreeSpace(ctx);
}

base::Result<std::string> Index::SourcePath(const base::Context& ctx, std::string_view id) {
  return db_->WithConnection(ctx, [&](db::Conn& c) -> base::Result<std::string> {
    // A source not yet accepted is answered like an unknown one, with kErrNotFound; SendAgain then
    // returns without forgetting any sending.
    auto q = c.Query("SELECT path FROM sources WHERE id = ? AND estimated = 0", id);
    if (!q) return base::Fail(q.error());
    auto row = q->Step();
    if (!row) return base::Fail(row.error());
    if (!*row) return base::Fail(kErrNotFound);
    std::string path = q->Text(0);
    q->Reset();
    return path;
  });
}

base::Result<File> Index::GetFile(const base::Context& ctx, std::string_view id) {
  return db_->WithConnection(ctx, [&](db::Conn& c) -> base::Result<File> {
    auto q = c.Query("SELECT path, page_count, pages_without_text FROM files WHERE id = ?", id);
    if (!q) return base::Fail(q.error());
    auto row = q->Step();
    if (!row) return base::Fail(row.error());
    if (!*row) return base::Fail(kErrNotFound);
    File f{q->Text(0), q->Int64(1), q->Int64(2)};
    q->Reset();
    return f;
  });
}

base::Result<std::vector<SourceFile>> Index::SourceFiles(const base::Context& ctx,
                                                         std::string_view source_id) {
  return db_->Read(ctx, [&](db::Conn& c) -> base::Result<std::vector<SourceFile>> {
    // The left join keeps files that have no document row, and COALESCE turns their nulls, or
    // those of a card without title or date, into empty strings.
    auto q = c.Query(
        "SELECT f.id, f.path, f.name, f.size, f.modified, f.page_count, f.pages_without_text, "
        "f.error, COALESCE(d.type, ''), COALESCE(json_extract(d.card, '$.title'), ''), "
        "COALESCE(json_extract(d.card, '$.date'), '') "
        "FROM files f LEFT JOIN documents d ON d.file_id = f.id "
        "WHERE f.source_id = ? ORDER BY f.path",
        source_id);
    if (!q) return base::Fail(q.error());
    std::vector<SourceFile> out;
    auto s = q->Each([&](db::Statement& row) {
      SourceFile f;
      f.id = row.Text(0);
      f.path = row.Text(1);
      f.name = row.Text(2);
      f.size = row.Int64(3);
      f.modified = FromMillis(row.Int64(4));
      f.pages = row.Int64(5);
      f.pages_without_text = row.Int64(6);
      std::string error = row.Text(7);
      f.waits_for = WaitReasonOf(error, "");
      // A file waits or has failed, not both: an error that names a wait fills waits_for, another
      // one sets failed, and an empty one leaves failed false.
      f.failed = f.waits_for.empty() && !error.empty();
      f.type = row.Text(8);
      f.title = row.Text(9);
      f.date = row.Text(10);
      out.push_back(std::move(f));
    });
    if (!s) return base::Fail(s.error());
    return out;
  });
}

// Returns texts only if the file exists and the page numbers lie within it; one bad number fails
// the whole call, where PageTextsUnchecked would give an empty string for it.
base::Result<std::vector<std::string>> Index::PageTexts(const base::Context& ctx,
                                                        std::string_view file_id,
                                                        std::span<const int32_t> pages) {
  auto file = GetFile(ctx, file_id);
  if (!file) return base::Fail(file.error());
  for (int32_t p : pages) {
    // Numbers start at 0: with a page_count of 3, pages 0 to 2 pass and 3 does not.
    if (p < 0 || p >= file->page_count) return base::Fail(kErrNotFound);
  }
  return PageTextsUnchecked(ctx, file_id, pages);
}

// Answers in the order of pages, repeats included: for 4, 1, 4 with page 1 not stored it gives the
// text of 4, an empty string and the text of 4 again. An unknown file gives only empty strings.
base::Result<std::vector<std::string>> Index::PageTextsUnchecked(const base::Context& ctx,
                                                                 std::string_view file_id,
                                                                 std::span<const int32_t> pages) {
  nlohmann::json list = nlohmann::json::array();
  for (int32_t p : pages) list.push_back(p);
  return db_->WithConnection(ctx, [&](db::Conn& c) -> base::Result<std::vector<std::string>> {
    // The list travels as one JSON parameter that json_each unfolds, so the statement is the same
    // for any number of pages.
    auto q = c.Query(
        "SELECT number, text FROM pages WHERE file_id = ? "
        "AND number IN (SELECT value FROM json_each(?))",
        file_id, list.dump());
    if (!q) return base::Fail(q.error());
    // The query sets no order and returns a repeated page once, so the texts are put in place by
    // number afterwards.
    std::map<int64_t, std::string> found;
    auto s = q->Each([&](db::Statement& row) { found[row.Int64(0)] = row.Text(1); });
    if (!s) return base::Fail(s.error());
    std::vector<std::string> out;
    out.reserve(pages.size());
    for (int32_t p : pages) {
      auto it = found.find(p);
      out.push_back(it == found.end() ? std::string() : it->second);
    }
    return out;
  });
}

}  // namespace ostrel::index

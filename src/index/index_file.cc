// Indexing one file: its pages by the cheapest current road, then its rows in one transaction
// that keeps the pages whose text did not change, so their vectors stay.
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/uuid.h"
#include "index/failures.h"
#include "index/index.h"
#include "index/kept_counts.h"
#include "index/path_error.h"
#include "index/schema.h"
#include "index/stems.h"
#include "ingest/invoice_card.h"
#include "ingest/keys.h"
#include "ingest/markers.h"
#include "ingest/read.h"
#include "json/json.h"

namespace ostrel::index {

namespace {

std::string BaseName(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

}  // namespace

// Only the six ASCII whitespace characters are trimmed, so a no-break space stays. Text made of
// nothing else gives an empty string: " a b\n" becomes "a b" and " \n" becomes "".
std::string TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  size_t start = s.find_first_not_of(kSpace);
  if (start == std::string_view::npos) return "";
  size_t end = s.find_last_not_of(kSpace);
  return std::string(s.substr(start, end - start + 1));
}

// Looks for a stored file with the same content hash and takes over its pages, so that Read need
// not extract them again. A file with an error qualifies only when it has pages without text and
// the error names capacity or storage, as the pages it did get can still be used. Finding none is
// no failure: the copy comes back with found false.
base::Result<Index::Copy> Index::CopyPages(const base::Context& ctx, std::string_view file_id,
                                           std::string_view content_hash) {
  // On a reader: a scan reads its next files while the one connection writes those before.
  return db_->Read(ctx, [&](db::Conn& c) -> base::Result<Copy> {
    // The comparison in ORDER BY is 1 for the file itself and 0 for another, so the file's own
    // pages win when they qualify and another file's are the fallback.
    auto q = c.Query(
        "SELECT id, page_count, pages_without_text FROM files WHERE content_hash = ?1 AND "
        "(error = '' OR (pages_without_text > 0 AND (instr(error, 'index_capacity') > 0 OR "
        "instr(error, 'storage_limit') > 0))) ORDER BY id = ?2 DESC LIMIT 1",
        content_hash, file_id);
    if (!q) return base::Fail(q.error());
    auto row = q->Step();
    if (!row) return base::Fail(row.error());
    Copy copy;
    if (!*row) return copy;
    std::string from = q->Text(0);
    int64_t count = q->Int64(1);
    copy.pages.pages_without_text = q->Int64(2);
    // The columns are read into locals before this, because the statement no longer stands on its
    // row after the reset.
    q->Reset();
    copy.found = true;
    // Pages with neither text nor render hash have no row, so every slot starts empty and the rows
    // fill in what exists. With a count of 3 and rows 0 and 2, page 1 stays "" and the later pages
    // keep their numbers.
    copy.pages.pages.assign(static_cast<size_t>(std::max<int64_t>(count, 0)), "");
    auto rows = c.Query("SELECT number, text, render_hash FROM pages WHERE file_id = ?", from);
    if (!rows) return base::Fail(rows.error());
    auto s = rows->Each([&](db::Statement& r) {
      int64_t n = r.Int64(0);
      // The number is used as an index into a vector of count entries, so a row outside 0 to count
      // - 1 is passed over.
      if (n < 0 || n >= count) return;
      copy.pages.pages[static_cast<size_t>(n)] = r.Text(1);
      copy.pages.SetRender(static_cast<int>(n), r.Text(2));
    });
    if (!s) return base::Fail(s.error());
    return copy;
  });
}

// Reads the pages, attachments and invoice card from one set of bytes, so that they belong
// together. With null data the file at path is read here; otherwise path is not touched.
base::Result<Index::Extract> Index::ExtractFile(const std::string& path, const ingest::Type& type,
                                                const std::string* data) {
  // Owns the bytes when they are read here. It is declared outside the block because data points
  // into it until the function returns.
  std::optional<std::string> own;
  if (data == nullptr) {
    auto read = ReadWholeFile(path);
    if (!read) return base::Fail(read.error());
    own = std::move(*read);
    data = &*own;
  }
  auto read = ingest::ReadWithAttachments(type, *data);
  if (!read) return base::Fail(read.error());
  Extract out;
  out.pages.pages = std::move(read->pages);
  out.attachments = std::move(read->attachments);
  out.pages.card = ingest::InvoiceCard(type, *data);
  return out;
}

// Answers nothing alike for an unknown type, a type other than XML, a file that cannot be read and
// an XML file without a card. A caller cannot tell these apart.
std::optional<ingest::Card> Index::InvoiceCardOf(const std::string& path) {
  auto [type, known] = ingest::TypeOf(path);
  if (!known || type.media_type != "application/xml") return std::nullopt;
  auto data = ReadWholeFile(path);
  if (!data) return std::nullopt;
  return ingest::InvoiceCard(type, *data);
}

// Tries the roads in order: a stored copy of the same content, local extraction, a stored
// document, and last the conversion. A failure is put in the result's error instead of being
// returned apart, so pages that were read can travel together with it.
Index::Reading Index::Read(const base::Context& parent, const std::string& path,
                           const std::string& file_id, const std::string& content_hash,
                           const std::string* data) {
  base::Context ctx =
      ingest::WithIndexing(parent, ingest::FileID(store_organization_, content_hash));
  auto [type, known] = ingest::TypeOf(path);
  Reading out;
  auto copy = CopyPages(ctx, file_id, content_hash);
  if (!copy) {
    out.error = copy.error();
    return out;
  }
  if (copy->found) {
    // The copy still has pages without text and there is a converter for them. Convert is handed
    // the copied pages, unlike the call at the end, which starts with none.
    if (copy->pages.pages_without_text > 0 && converter_ && !ingest::Local(type)) {
      out.pages = std::move(copy->pages);
      out.error = Convert(ctx, path, out.pages, data);
      return out;
    }
    // A complete copy is final, and so is an incomplete one when no converter could improve it.
    // What falls through is an incomplete copy of a local type with a converter present: that file
    // is extracted again below.
    if (copy->pages.pages_without_text == 0 || !converter_) {
      out.pages = std::move(copy->pages);
      return out;
    }
  }
  // Reached only when no copy was used, so a file built from a copy carries no stored vectors and
  // FinishFile answers true for it.
  if (!ingest::ReadsAttachment(ctx)) out.vectors = StoredVectors(ctx, content_hash);
  if (ingest::Local(type)) {
    auto extract = ExtractFile(path, type, data);
    if (!extract) {
      out.error = extract.error();
      return out;
    }
    // The pages move into the result first, because ReadAttachments works on them there. Its error
    // does not drop the pages.
    out.pages = std::move(extract->pages);
    auto [read_pages, error] = ReadAttachments(ctx, out.pages, extract->attachments);
    out.error = error;
    NoteSend(path, out.pages.pages_without_text, read_pages, error);
    return out;
  }
  if (auto doc = StoredDocument(ctx, content_hash)) {
    for (const ingest::DocumentPage& page : doc->pages) {
      // The size before the push is the index of the page about to be added, so the render hash
      // must be set first: the first page gets 0, the second 1.
      out.pages.SetRender(static_cast<int>(out.pages.pages.size()), page.render_hash);
      out.pages.pages.push_back(TrimSpace(page.markdown));
    }
    return out;
  }
  out.error = Convert(ctx, path, out.pages, data);
  return out;
}

namespace {

// Writes the card as JSON, with its type and date also in columns of their own. A row already
// there for the file is replaced as a whole, not merged.
base::Status InsertCard(db::Conn& c, const std::string& file_id, const ingest::Card& card) {
  auto encoded = json::Marshal(card);
  if (!encoded) return base::Fail(encoded.error());
  std::optional<int64_t> date;
  int y = 0, m = 0, d = 0;
  // The length and both dashes are checked because sscanf alone is too lenient: "2024-1-015" has
  // ten characters and scans as 2024, 1, 1, but its eighth character is no dash, so the date stays
  // empty.
  if (card.date.size() == 10 && std::sscanf(card.date.c_str(), "%4d-%2d-%2d", &y, &m, &d) == 3 &&
      card.date[4] == '-' && card.date[7] == '-' && m >= 1 && m <= 12 && d >= 1 && d <= 31) {
    std::tm tm{};
    // A tm counts years from 1900 and months from 0, so 2024-03-05 becomes 124, 2 and 5. The -1
    // for tm_isdst lets mktime work out daylight saving, and the result is local midnight, kept in
    // milliseconds.
    tm.tm_year = y - 1900;
    tm.tm_mon = m - 1;
    tm.tm_mday = d;
    tm.tm_isdst = -1;
    std::time_t t = std::mktime(&tm);
    // A day that does not exist (such as 2024-02-30) is no valid date.
    if (t != -1 && tm.tm_mday == d && tm.tm_mon == m - 1) date = static_cast<int64_t>(t) * 1000;
  }
  auto n = c.Run(
      "INSERT OR REPLACE INTO documents (file_id, card, type, date, pipeline) "
      "VALUES (?, ?, ?, ?, ?)",
      file_id, *encoded, card.type, date, kCardPipeline);
  if (!n) return base::Fail(n.error());
  return {};
}

}  // namespace

// Does the reading and hashing without writing the file's rows, so it can run before the
// transaction. A file that cannot be read still gives a Prepared, with the reason in failure_text,
// so that its row can show it. Only an error from before_read makes the call itself fail.
base::Result<Index::Prepared> Index::PrepareFile(
    const base::Context& parent, const std::string& source_id, std::string file_id,
    const FoundFile& found, std::string content_hash, const std::string& stored_path,
    const std::string& folder, const std::string* given,
    const std::function<base::Status(const std::string&)>& before_read) {
  // An empty id means the file was not stored before. The flag is taken before the new id fills
  // it, and StoreFiles later uses it to skip the work on old rows.
  const bool fresh = file_id.empty();
  if (fresh) file_id = base::Uuid::NewRandom().String();
  std::optional<base::Error> failure;
  // The bytes read for the hash are the ones read for the pages: one read, and pages that
  // belong to the hash even if the file changes meanwhile.
  std::optional<std::string> data;
  // The given bytes count only together with a content hash. Without a hash the file at the path
  // is read and its bytes take their place.
  const std::string* bytes = given;
  if (!found.skipped.empty()) {
    failure = base::Error(found.Unread());
  } else if (content_hash.empty()) {
    auto read = ReadWholeFile(found.path);
    if (read) {
      content_hash = ingest::Hash(*read);
      data = std::move(*read);
      bytes = &*data;
    } else {
      failure = read.error();
    }
  }
  // The hook runs once the hash is known and before the costly reading of pages. It is not called
  // for a file that was skipped or could not be read.
  if (!failure && before_read) {
    if (auto s = before_read(content_hash); !s) return base::Fail(s.error());
  }
  base::Context ctx = source_id == kAttachmentsSource ? ingest::WithAttachment(parent) : parent;
  Prepared out;
  if (!failure) {
    Reading reading = Read(ctx, found.path, file_id, content_hash, bytes);
    // Frees the file's bytes as soon as the pages exist. The bytes pointer may refer to them, so
    // it must not be used below this line.
    data.reset();
    // Taken even when the reading has an error, so a partly read file is stored with the pages it
    // got.
    out.pages = std::move(reading.pages);
    out.stored_vectors = std::move(reading.vectors);
    failure = std::move(reading.error);
  }
  if (failure) {
    out.failure_text = failure->Message();
    base::LogWarn("file not indexed", {{"path", found.path}, {"error", out.failure_text}});
  }
  out.name = BaseName(found.path);
  // The name and modification time go into each page's hash next to the text, so a page can count
  // as changed although its own text is the same.
  const std::string context = ingest::ChunkContext(
      out.name, std::chrono::system_clock::time_point(std::chrono::milliseconds(found.modified)));
  // One hash and one stems entry are added per page, empty pages included, because StoreFileRows
  // looks up all three lists by the same page number.
  for (const std::string& text : out.pages.pages) {
    out.text_hashes.push_back(ingest::TextHash(context, text));
    out.stems.push_back(PageStems(text));
  }
  out.file_id = std::move(file_id);
  out.source_id = source_id;
  out.stored_path = stored_path;
  out.folder = folder;
  out.content_hash = std::move(content_hash);
  out.size = found.size;
  out.modified = found.modified;
  out.fresh = fresh;
  return out;
}

namespace {

// A page row whose full-text row is still to be written.
struct FullTextRow {
  int64_t id;
  // This and stems point into the Prepared file, not at copies, so the batch must stay in place
  // until the full-text rows are written.
  const std::string* text;
  const std::string* stems;
};

// The file's row, its changed pages (keeping those whose text did not change, so their vectors
// stay) and its card; the full-text rows of the new pages go to rows.
base::Status StoreFileRows(db::Conn& c, const Index::Prepared& file,
                           std::vector<FullTextRow>& rows) {
  const Extracted& pages = file.pages;
  const int64_t page_count = static_cast<int64_t>(pages.pages.size());
  if (!file.fresh) {
    // Must run before the upsert: it compares the stored hash with the new one, and after the
    // upsert the two would be equal and the old content's card would stay. The card of unchanged
    // content is kept.
    auto dropped = c.Run(
        "DELETE FROM documents WHERE file_id = (SELECT id FROM files WHERE id = ? AND "
        "content_hash != ?)",
        file.file_id, file.content_hash);
    if (!dropped) return base::Fail(dropped.error());
  }
  // On a conflict the source, path and name keep their stored values; only the columns listed
  // after SET change.
  auto upsert = c.Run(
      "INSERT INTO files (id, source_id, path, name, size, modified, folder, content_hash, "
      "page_count, pages_without_text, error) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT (id) DO UPDATE SET size = excluded.size, modified = excluded.modified, "
      "folder = excluded.folder, content_hash = excluded.content_hash, "
      "page_count = excluded.page_count, pages_without_text = excluded.pages_without_text, "
      "error = excluded.error",
      file.file_id, file.source_id, file.stored_path, file.name, file.size, file.modified,
      file.folder, file.content_hash, page_count, pages.pages_without_text, file.failure_text);
  if (!upsert) return base::Fail(upsert.error());
  // A fresh file has no pages to keep, change or cut.
  std::map<int64_t, std::string> stored;
  if (!file.fresh) {
    auto hashes = c.Query("SELECT number, text_hash FROM pages WHERE file_id = ?", file.file_id);
    if (!hashes) return base::Fail(hashes.error());
    if (auto s = hashes->Each([&](db::Statement& r) { stored[r.Int64(0)] = r.Text(1); }); !s) {
      return s;
    }
  }
  for (int64_t n = 0; n < page_count; ++n) {
    const std::string& text = pages.pages[static_cast<size_t>(n)];
    const std::string& text_hash = file.text_hashes[static_cast<size_t>(n)];
    auto it = stored.find(n);
    if (it != stored.end() && it->second == text_hash) continue;
    // A changed page is deleted and inserted anew instead of updated. The delete comes before the
    // check for an empty page, so a page that lost its text and render loses its row too.
    if (it != stored.end()) {
      auto del = c.Run("DELETE FROM pages WHERE file_id = ? AND number = ?", file.file_id, n);
      if (!del) return base::Fail(del.error());
    }
    auto render = pages.renders.find(static_cast<int>(n));
    std::string render_hash = render == pages.renders.end() ? "" : render->second;
    // Such a page gets no row but still counts in page_count, which is how CopyPages can give it
    // back as an empty string.
    if (text.empty() && render_hash.empty()) continue;
    const std::string& stems = file.stems[static_cast<size_t>(n)];
    auto ins = c.Run(
        "INSERT INTO pages (file_id, number, text, stems, text_hash, render_hash) "
        "VALUES (?, ?, ?, ?, ?, ?)",
        file.file_id, n, db::StaticText{text}, db::StaticText{stems}, text_hash, render_hash);
    if (!ins) return base::Fail(ins.error());
    // The row id must be taken right after the insert, before another insert on this connection
    // changes it. It becomes the rowid in pages_fts, tying the two rows together.
    rows.push_back(FullTextRow{c.LastInsertRowid(), &text, &stems});
  }
  if (!file.fresh) {
    // Page numbers start at 0, so a file that shrank from 5 pages to 3 loses rows 3 and 4 here.
    auto cut =
        c.Run("DELETE FROM pages WHERE file_id = ? AND number >= ?", file.file_id, page_count);
    if (!cut) return base::Fail(cut.error());
  }
  if (pages.card && file.source_id != kAttachmentsSource) {
    if (auto s = InsertCard(c, file.file_id, *pages.card); !s) return s;
  }
  return {};
}

}  // namespace

base::Status Index::StoreFiles(const base::Context& ctx, std::span<Prepared> files) {
  // An empty batch opens no transaction and leaves pages_written_ as it was.
  if (files.empty()) return {};
  // The batch's counts come out before its rows change and go back after, one statement each
  // for the whole batch; new files had nothing counted.
  nlohmann::json ids = nlohmann::json::array();
  nlohmann::json stored = nlohmann::json::array();
  for (const Prepared& file : files) {
    ids.push_back(file.file_id);
    if (!file.fresh) stored.push_back(file.file_id);
  }
  auto written = db_->Write(ctx, [&](db::Conn& c) -> base::Status {
    if (!stored.empty()) {
      if (auto s = UncountFiles(c, stored.dump()); !s) return s;
    }
    std::vector<FullTextRow> rows;
    for (const Prepared& file : files) {
      if (auto s = StoreFileRows(c, file, rows); !s) return s;
    }
    // Runs after the rows of the whole batch are written, because the counts are computed from
    // those rows. It takes every id, new files included, where the uncounting took only stored
    // ones.
    if (auto s = CountFiles(c, ids.dump()); !s) return s;
    // Last, and one plain row per statement: a statement that may need undoing part-way makes
    // the full-text table write out what it holds in memory, so none may come after these.
    for (const FullTextRow& row : rows) {
      auto n = c.Run("INSERT INTO pages_fts (rowid, text, stems) VALUES (?, ?, ?)", row.id,
                     db::StaticText{*row.text}, db::StaticText{*row.stems});
      if (!n) return base::Fail(n.error());
    }
    return {};
  });
  if (!written) return written;
  // The files now have rows, so storing the same Prepared again must compare with them. After a
  // failed write the flags stay, because nothing was committed.
  for (Prepared& file : files) file.fresh = false;
  // Only once committed, so an embedding run that began before cannot count these pages done.
  pages_written_.fetch_add(1);
  return {};
}

// Counts page texts and stems in bytes. Hashes, names and stored vectors are left out, so the real
// memory use is higher.
size_t Index::Prepared::Bytes() const {
  size_t n = 0;
  for (const std::string& text : pages.pages) n += text.size();
  for (const std::string& s : stems) n += s.size();
  return n;
}

// Call it after StoreFiles, since the vectors are taken over for a file whose pages are stored.
// The flag in the result is false when stored vectors were taken and true when there were none.
base::Result<Index::Indexed> Index::FinishFile(const base::Context& ctx, const Prepared& file) {
  if (file.pages.card && file.source_id != kAttachmentsSource) {
    ShareCard(ctx, file.content_hash, *file.pages.card);
  }
  if (file.stored_vectors) {
    if (auto s = TakeStoredVectors(ctx, file.file_id, *file.stored_vectors); !s) {
      return base::Fail(s.error());
    }
    return Indexed{file.file_id, false};
  }
  return Indexed{file.file_id, true};
}

// Runs prepare, store and finish for a batch of one. An unreadable file still ends in success
// here, with its failure text in the stored row.
base::Result<Index::Indexed> Index::IndexFile(const base::Context& ctx,
                                              const std::string& source_id, std::string file_id,
                                              const FoundFile& found, std::string content_hash,
                                              const std::string& stored_path,
                                              const std::string& folder, const std::string* given) {
  auto file = PrepareFile(ctx, source_id, std::move(file_id), found, std::move(content_hash),
                          stored_path, folder, given);
  if (!file) return base::Fail(file.error());
  if (auto s = StoreFiles(ctx, std::span(&*file, 1)); !s) return base::Fail(s.error());
  return FinishFile(ctx, *file);
}

base::Status Index::SaveCard(const base::Context& ctx, const std::string& file_id,
                             const ingest::Card& card) {
  return db_->WithConnection(ctx, [&](db::Conn& c) { return InsertCard(c, file_id, card); });
}

base::Status Index::SaveCards(const base::Context& ctx,
                              std::span<const std::pair<std::string, ingest::Card>> cards) {
  // The cards share one Write, and the first that fails ends the loop with its error.
  return db_->Write(ctx, [&](db::Conn& c) -> base::Status {
    for (const auto& [file_id, card] : cards) {
      if (auto s = InsertCard(c, file_id, card); !s) return s;
    }
    return {};
  });
}

}  // namespace ostrel::index

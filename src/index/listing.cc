// The reading operations of the local retrieval: a source's paged listing, the description of
// one document, the text of chosen pages and the figures of a page.
#include <set>

#include "base/log.h"
#include "base/utf8.h"
#include "index/local.h"
#include "index/schema.h"
#include "ingest/card.h"
#include "ingest/records.h"
#include "ingest/sealed.h"
#include "ingest/words.h"

namespace ostrel::index {

namespace {

// One entry of a listing.
struct Entry {
  std::string document_id;
  std::string name;
  std::string type;
  std::string title;
  // The card's own date, left out of the JSON when empty; added is the day of the file's
  // modification time instead.
  std::string date;
  int32_t page_count = 0;
  std::string added;
  static constexpr auto JsonFields() {
    return json::Fields(
        json::Field("document_id", &Entry::document_id), json::Field("name", &Entry::name),
        json::Field("type", &Entry::type, json::kOmitEmpty),
        json::Field("title", &Entry::title, json::kOmitEmpty),
        json::Field("date", &Entry::date, json::kOmitEmpty),
        json::Field("page_count", &Entry::page_count), json::Field("added", &Entry::added));
  }
};

// The description of one document.
struct Description {
  std::string document_id;
  std::string name;
  std::string folder;
  int32_t page_count = 0;
  int32_t pages_without_text = 0;
  std::string added;
  // The card as finished JSON. Empty text means the document has no card, and the field is then
  // left out.
  json::RawValue card;
  static constexpr auto JsonFields() {
    return json::Fields(
        json::Field("document_id", &Description::document_id),
        json::Field("name", &Description::name), json::Field("folder", &Description::folder),
        json::Field("page_count", &Description::page_count),
        json::Field("pages_without_text", &Description::pages_without_text, json::kOmitEmpty),
        json::Field("added", &Description::added),
        json::Field("card", &Description::card, json::kOmitEmpty));
  }
};

// Page indices start at 0 and may come in any order, but not twice. For 3 pages, {2, 0} passes
// while {3}, {1, 1} and an empty list fail.
bool ValidPageIndices(const std::vector<int32_t>& pages, int32_t page_count) {
  if (pages.empty() || static_cast<int>(pages.size()) > kMaxReadPages) return false;
  std::set<int32_t> seen;
  for (int32_t p : pages) {
    if (p < 0 || p >= page_count || !seen.insert(p).second) return false;
  }
  return true;
}

// The row of a file in the retrieval's scope.
struct ScopedFile {
  std::string id;
  std::string source_id;
  std::string name;
  std::string folder;
  int32_t page_count = 0;
  int32_t pages_without_text = 0;
  int64_t modified = 0;
};

}  // namespace

// The file's row when it lies in the scope; kErrNotFound otherwise.
static base::Result<ScopedFile> ReadScoped(const base::Context& ctx, db::Database& db,
                                           const Local& local, std::string_view id) {
  // A cloud id has no row here, so it is answered without a query.
  if (IsCloudID(id)) return base::Fail(kErrNotFound);
  return db.WithConnection(ctx, [&](db::Conn& c) -> base::Result<ScopedFile> {
    auto q = c.Query(
        "SELECT f.id, f.source_id, f.name, f.folder, f.page_count, f.pages_without_text, "
        "f.modified FROM files f WHERE f.id = ? AND " +
        std::string(Local::kScope));
    if (!q) return base::Fail(q.error());
    // The id takes parameter 1 and the scope's parameters start at 2, matching the scope text at
    // the end of the query.
    q->BindAt(1, id);
    local.BindScope(*q, 2);
    auto row = q->Step();
    if (!row) return base::Fail(row.error());
    // A file outside the scope and one that does not exist give the same error, so a caller cannot
    // learn that the file is there.
    if (!*row) return base::Fail(kErrNotFound);
    // The values fill ScopedFile by position, so the SELECT list and the struct's fields must keep
    // the same order.
    ScopedFile f{q->Text(0),
                 q->Text(1),
                 q->Text(2),
                 q->Text(3),
                 static_cast<int32_t>(q->Int64(4)),
                 static_cast<int32_t>(q->Int64(5)),
                 q->Int64(6)};
    q->Reset();
    return f;
  });
}

// Lists a source's documents, newest first, one page at a time. Offsets count the characters of
// the entries' JSON over the whole filtered list, so a follow-up call must repeat the same source,
// period and text to land on the right entry.
base::Result<std::string> Local::Index(const base::Context& ctx, const IndexArguments& arguments) {
  if (!source_.empty() && arguments.source_id != source_) return base::Fail(kErrNotFound);
  if (IsCloudID(arguments.source_id)) return base::Fail(kErrNotFound);
  if (arguments.source_id != kAttachmentsSource) {
    // The path itself is not used; the call is there for its error, which ends the listing before
    // the query.
    auto path = index_->SourcePath(ctx, arguments.source_id);
    if (!path) return base::Fail(path.error());
  }
  auto range = PeriodRange(arguments.period);
  std::vector<std::string> words = QueryWords(arguments.text);
  return index_->database().WithConnection(ctx, [&](db::Conn& c) -> base::Result<std::string> {
    // A document is dated by its card, or by its modification time when it has no card date; both
    // the period, bounds included, and the order use that. Files with an error are not listed, and
    // attachments only when their id is in attached_json_.
    auto q = c.Query(
        "SELECT f.id, f.name, f.folder, f.page_count, f.modified, coalesce(d.card, '') "
        "FROM files f LEFT JOIN documents d ON d.file_id = f.id "
        "WHERE f.source_id = ? AND f.error = '' "
        "AND coalesce(d.date, f.modified) BETWEEN ? AND ? "
        "AND (f.source_id != 'attachments' OR f.id IN (SELECT value FROM json_each(?))) "
        "ORDER BY coalesce(d.date, f.modified) DESC",
        arguments.source_id, range.first, range.second, attached_json_);
    if (!q) return base::Fail(q.error());
    json::Writer w;
    w.BeginObject();
    w.Key("documents");
    bool any = false;
    // position is where the next matching entry starts in the full list. next is the start of the
    // first entry that did not fit, with 0 meaning that none was left over.
    int64_t position = 0, next = 0;
    const int64_t offset = arguments.offset;
    auto s = q->Each([&](db::Statement& row) -> base::Status {
      // The page is full. The remaining rows still come by, but are passed over without decoding
      // their cards.
      if (next != 0) return {};
      Entry e;
      e.document_id = row.Text(0);
      e.name = row.Text(1);
      std::string folder = row.Text(2);
      e.page_count = static_cast<int32_t>(row.Int64(3));
      e.added = LocalDay(row.Int64(4));
      ingest::Card card;
      if (std::string card_json = row.Text(5); !card_json.empty()) {
        // Unknown fields in a stored card are accepted, but a card that cannot be decoded fails
        // the whole listing.
        if (auto d = json::Decode(card_json, &card, {.allow_unknown_fields = true}); !d) {
          return d;
        }
        e.type = card.type;
        e.title = card.title;
        e.date = card.date;
      }
      // Filtering comes before position moves on, so entries that do not match take up no room in
      // the offsets.
      if (!ingest::ContainsWords(folder + "/" + e.name + " " + card.title + " " + card.type,
                                 words)) {
        return {};
      }
      auto text = json::Marshal(e);
      if (!text) return base::Fail(text.error());
      int64_t start = position;
      int64_t length = static_cast<int64_t>(base::RuneCount(*text));
      position += length;
      // Entries that start before the offset belong to earlier pages. Their length was added
      // above, so positions stay the same from one call to the next.
      if (start < offset) return {};
      // With a limit of 1000, say, and entries of 400 characters, the third would end at 1200, so
      // next becomes 800. The check on any lets a single oversized entry through; without it the
      // listing would never get past that entry. It also means next cannot be 0 here.
      if (start + length > offset + kIndexPageRunes && any) {
        next = start;
        return {};
      }
      // The array is opened at the first entry, so a page without entries is written as null below
      // instead of an empty array.
      if (!any) w.BeginArray();
      any = true;
      w.Raw(*text);
      return {};
    });
    if (!s) return base::Fail(s.error());
    if (any) {
      w.EndArray();
    } else {
      w.Null();
    }
    // A missing next_offset tells the caller that the list is finished.
    if (next != 0) {
      w.Key("next_offset");
      w.Write(next);
    }
    w.EndObject();
    return std::move(w).Finish();
  });
}

// The scope check comes first, and the card is then looked up by the id it returned. A document
// without a card row is still described.
base::Result<std::string> Local::Document(const base::Context& ctx, std::string_view document_id) {
  auto f = ReadScoped(ctx, index_->database(), *this, document_id);
  if (!f) return base::Fail(f.error());
  Description out{
      f->id, f->name, f->folder, f->page_count, f->pages_without_text, LocalDay(f->modified), {}};
  auto card = index_->database().WithConnection(ctx, [&](db::Conn& c) -> base::Status {
    auto q = c.Query("SELECT card FROM documents WHERE file_id = ?", f->id);
    if (!q) return base::Fail(q.error());
    auto row = q->Step();
    if (!row) return base::Fail(row.error());
    if (!*row) return {};
    ingest::Card decoded;
    // The card is decoded and written again instead of passed on as stored, so fields that Card
    // does not know are dropped.
    auto d = json::Decode(q->TextView(0), &decoded, {.allow_unknown_fields = true});
    // The reset waits until the view of the column has been decoded, and comes before the check of
    // d so that it happens on a decoding failure too.
    q->Reset();
    if (!d) return d;
    auto text = json::Marshal(decoded);
    if (!text) return base::Fail(text.error());
    out.card.text = std::move(*text);
    return {};
  });
  if (!card) return base::Fail(card.error());
  return json::Marshal(out);
}

// Returns the pages in the order asked for. One bad index fails the whole call with an error built
// from the page count.
base::Result<std::vector<agent::SourcePage>> Local::ReadPages(
    const base::Context& ctx, std::string_view document_id,
    const std::vector<int32_t>& page_indices) {
  auto f = ReadScoped(ctx, index_->database(), *this, document_id);
  if (!f) return base::Fail(f.error());
  if (!ValidPageIndices(page_indices, f->page_count)) {
    return base::Fail(PageRangeError(f->page_count));
  }
  // This call leaves the checks to its caller, so the scope and index checks above must stay ahead
  // of it.
  auto texts = index_->PageTextsUnchecked(ctx, f->id, page_indices);
  if (!texts) return base::Fail(texts.error());
  std::vector<agent::SourcePage> pages;
  for (size_t i = 0; i < page_indices.size(); ++i) {
    agent::SourcePage p;
    p.kind = std::string(agent::kSourceIndex);
    p.citation = {std::string(document_id), page_indices[i]};
    p.index_source_id = f->source_id;
    p.document_name = f->name;
    // The texts are matched to the indices by position, and each is moved out, so an entry can be
    // used once.
    p.markdown = std::move((*texts)[i]);
    p.page_count = f->page_count;
    p.document_added = LocalDay(f->modified);
    pages.push_back(std::move(p));
  }
  return pages;
}

// Checks the scope before asking for figures. A page without any gives an empty list, not an
// error.
base::Result<std::vector<Figure>> Local::Figures(const base::Context& ctx,
                                                 std::string_view document_id, int32_t page_index) {
  auto f = ReadScoped(ctx, index_->database(), *this, document_id);
  if (!f) return base::Fail(f.error());
  auto stored = index_->PageFigures(ctx, f->id, page_index);
  if (!stored) return base::Fail(stored.error());
  std::vector<Figure> out;
  out.reserve(stored->size());
  // The loop variable is not const so that the image data can be moved into the result instead of
  // copied.
  for (PageFigure& fig : *stored) {
    out.push_back({std::move(fig.id), {std::move(fig.media_type), std::move(fig.data)}});
  }
  return out;
}

}  // namespace ostrel::index

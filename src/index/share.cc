// Sharing derived data through the organization's object store: stored documents, vectors and
// cards taken instead of made again, new vectors and cards sealed and put, and a daily renewal
// of every object the index relies on.
#include <set>

#include "base/log.h"
#include "index/index.h"
#include "index/kept_counts.h"
#include "index/schema.h"
#include "ingest/embed.h"
#include "ingest/keys.h"
#include "ingest/kinds.h"
#include "ingest/records.h"

namespace ostrel::index {

namespace {

constexpr auto kTouchEvery = std::chrono::hours(24);
constexpr size_t kTouchBatch = 1000;

}  // namespace

// Fills value from the store and tells whether an object was found. No store, no object and a
// failed opening all look the same to the caller, as false; only the failure is logged.
template <typename T>
bool Index::OpenStored(const base::Context& ctx, const ingest::Address& address, T* value) {
  if (!store_) return false;
  ingest::Getter get = [&](std::string_view part_id) {
    ingest::Got got;
    auto r = store_->Get(ctx, part_id);
    if (!r) {
      got.error = r.error();
    } else {
      got.data = std::move(r->data);
      got.found = r->found;
    }
    return got;
  };
  ingest::Opened o = ingest::Open(address, get, value);
  if (o.error) {
    base::LogWarn("ingest object not opened",
                  {{"pipeline", address.pipeline}, {"error", o.error->Message()}});
    return false;
  }
  return o.found;
}

std::optional<ingest::Document> Index::StoredDocument(const base::Context& ctx,
                                                      const std::string& content_hash) {
  ingest::Document doc;
  if (!OpenStored(ctx, ingest::DocumentAddress(store_organization_, content_hash), &doc)) {
    return std::nullopt;
  }
  return doc;
}

std::optional<ingest::Vectors> Index::StoredVectors(const base::Context& ctx,
                                                    const std::string& content_hash) {
  ingest::Vectors vectors;
  if (!OpenStored(ctx, ingest::VectorsAddress(store_organization_, content_hash), &vectors)) {
    return std::nullopt;
  }
  return vectors;
}

std::optional<ingest::Card> Index::StoredCard(const base::Context& ctx,
                                              const std::string& content_hash) {
  // Files without a hash have no address of their own; with an empty hash they would all meet at
  // one card.
  if (content_hash.empty()) return std::nullopt;
  ingest::Card card;
  if (!OpenStored(ctx, ingest::CardAddress(store_organization_, content_hash), &card)) {
    return std::nullopt;
  }
  return card;
}

base::Status Index::PutParts(const base::Context& ctx, const std::vector<ingest::Part>& parts,
                             const ingest::FilePages& file) {
  if (parts.empty()) return {};
  // Part 0 last: an object whose parts are not all there never opens.
  for (size_t i = parts.size(); i-- > 0;) {
    // Counts down, so three parts go as 2, 1, 0, each with the id of part 0. The first failing Put
    // ends the loop, so part 0 is not put after a failure.
    if (auto s = store_->Put(ctx, parts[0].id, parts[i], file); !s) return s;
  }
  return {};
}

// Reads a file's vectors and sets complete only when each page with text has them. An unknown
// file, or one that may not be shared, is no error: it returns before complete is assigned.
base::Result<Index::FileVectors> Index::GatherVectors(const base::Context& ctx,
                                                      const std::string& file_id) {
  return db_->WithConnection(ctx, [&](db::Conn& c) -> base::Result<FileVectors> {
    FileVectors out;
    auto q = c.Query(
        "SELECT content_hash, page_count, pages_without_text, error FROM files WHERE id = ?",
        file_id);
    if (!q) return base::Fail(q.error());
    auto row = q->Step();
    if (!row) return base::Fail(row.error());
    if (!*row) return out;
    out.content_hash = q->Text(0);
    out.vectors.page_count = q->Int64(1);
    // Stored vectors stand for the whole content of a hash, so a file with unread pages or an
    // error is kept back.
    bool shareable = !out.content_hash.empty() && q->Int64(2) == 0 && q->TextView(3).empty();
    q->Reset();
    if (!shareable) return out;
    // The left join gives a page without chunks one row with a null embedding, which is how a
    // missing vector shows. Pages with empty text are not selected, so they cannot make a file
    // incomplete.
    auto pages = c.Query(
        "SELECT p.number, p.text_hash, c.embedding FROM pages p LEFT JOIN chunks c ON "
        "c.page_id = p.id WHERE p.file_id = ? AND p.text != '' ORDER BY p.number, c.number",
        file_id);
    if (!pages) return base::Fail(pages.error());
    bool complete = true;
    auto s = pages->Each([&](db::Statement& r) {
      if (r.IsNull(2)) {
        complete = false;
        return;
      }
      int64_t number = r.Int64(0);
      // Rows come ordered by page, then chunk, so a changed number begins a new page: rows for
      // pages 0, 0, 2 give two entries, with two chunks and one.
      if (out.vectors.pages.empty() || out.vectors.pages.back().number != number) {
        out.vectors.pages.push_back(ingest::VectorPage{number, r.Text(1), {}});
      }
      out.vectors.pages.back().chunks.push_back(ingest::Bytes{r.BlobBytes(2)});
    });
    if (!s) return base::Fail(s.error());
    out.complete = complete;
    return out;
  });
}

// Puts the vectors of the listed files whose set is complete. Errors are logged and the loop goes
// on, so one file does not hold back the rest, and the caller learns of none.
void Index::Share(const base::Context& ctx, const std::vector<std::string>& file_ids) {
  if (!store_) return;
  for (const std::string& id : file_ids) {
    auto gathered = GatherVectors(ctx, id);
    if (!gathered) {
      base::LogWarn("vectors not gathered", {{"error", gathered.error().Message()}});
      continue;
    }
    if (!gathered->complete) continue;
    auto parts = ingest::Seal(ingest::VectorsAddress(store_organization_, gathered->content_hash),
                              gathered->vectors);
    if (!parts) {
      base::LogWarn("vectors not sealed", {{"error", parts.error().Message()}});
      continue;
    }
    ingest::FilePages file{ingest::FileID(store_organization_, gathered->content_hash),
                           gathered->vectors.page_count};
    // kErrExists is not logged: the address is built from the organization and the content hash,
    // so a copy of the file leads to the same object.
    if (auto s = PutParts(ctx, *parts, file); !s && !s.error().Is(ingest::kErrExists)) {
      base::LogWarn("vectors not shared", {{"error", s.error().Message()}});
    }
  }
}

void Index::ShareCard(const base::Context& ctx, const std::string& content_hash,
                      const ingest::Card& card) {
  if (!store_ || content_hash.empty()) return;
  auto parts = ingest::Seal(ingest::CardAddress(store_organization_, content_hash), card);
  if (!parts) {
    base::LogWarn("document card not sealed", {{"error", parts.error().Message()}});
    return;
  }
  if (auto s = PutParts(ctx, *parts, {}); !s && !s.error().Is(ingest::kErrExists)) {
    base::LogWarn("document card not shared", {{"error", s.error().Message()}});
  }
}

base::Status Index::TakeStoredVectors(const base::Context& ctx, const std::string& file_id,
                                      const ingest::Vectors& vectors) {
  auto s = db_->Write(ctx, [&](db::Conn& c) -> base::Status {
    for (const ingest::VectorPage& page : vectors.pages) {
      // The text hash must match as well as the number, since vectors made from another text would
      // not fit this page. A page that does not match is skipped without an error.
      auto q = c.Query("SELECT id FROM pages WHERE file_id = ? AND number = ? AND text_hash = ?",
                       file_id, page.number, page.text_hash);
      if (!q) return base::Fail(q.error());
      auto row = q->Step();
      if (!row) return base::Fail(row.error());
      if (!*row) continue;
      int64_t page_id = q->Int64(0);
      q->Reset();
      for (size_t i = 0; i < page.chunks.size(); ++i) {
        // Four bytes for each dimension; a blob of another size fails the whole call before
        // DropVectors is reached.
        if (page.chunks[i].data.size() != ingest::kEmbeddingDimensions * 4) {
          return base::Fail("the stored vectors have one of the wrong size");
        }
        // The chunk number is the position in the list, which GatherVectors filled in number
        // order. OR IGNORE keeps a chunk that conflicts with the new one instead of failing.
        auto n = c.Run("INSERT OR IGNORE INTO chunks (page_id, number, embedding) VALUES (?, ?, ?)",
                       page_id, static_cast<int64_t>(i), db::Blob{page.chunks[i].data});
        if (!n) return base::Fail(n.error());
      }
    }
    return UnwaitPages(c, "SELECT id FROM pages WHERE file_id = ?1", file_id);
  });
  if (!s) return s;
  DropVectors();
  return {};
}

void Index::ReshareCard(const base::Context& ctx, const std::string& file_id) {
  auto hash = db_->WithConnection(ctx, [&](db::Conn& c) -> base::Result<std::string> {
    auto q = c.Query("SELECT content_hash FROM files WHERE id = ?", file_id);
    if (!q) return base::Fail(q.error());
    auto row = q->Step();
    if (!row) return base::Fail(row.error());
    // A file removed since Touch listed it gives an empty hash, on which ShareCard returns at
    // once.
    std::string h = *row ? q->Text(0) : "";
    q->Reset();
    return h;
  });
  if (!hash) {
    base::LogWarn("document card not shared again", {{"error", hash.error().Message()}});
    return;
  }
  auto card = FileCard(ctx, file_id);
  if (card && *card) ShareCard(ctx, *hash, **card);
}

void Index::Touch(const base::Context& ctx) {
  if (!store_) return;
  // Held to the end, through the store calls and Share, so two callers cannot both find the day
  // over and renew twice.
  std::lock_guard lock(touching_);
  // A renewal finished at 9:00 turns calls away until the next day at 9:00, when the first one
  // passes.
  if (clock_->Now() - touched_at_ < kTouchEvery) return;
  struct Holder {
    std::string file_id;
    bool card = false;
  };
  std::vector<std::string> ids;
  std::map<std::string, Holder> holders;
  auto listed = db_->WithConnection(ctx, [&](db::Conn& c) -> base::Status {
    // GatherVectors asks the same of a file's hash, error and unread pages, so Share can put
    // missing vectors again for a file listed here if they are complete.
    auto q = c.Query(
        "SELECT f.id, f.name, f.content_hash, EXISTS (SELECT 1 FROM documents d WHERE "
        "d.file_id = f.id) FROM files f WHERE f.source_id != ? AND f.content_hash != '' AND "
        "f.error = '' AND f.pages_without_text = 0",
        kAttachmentsSource);
    if (!q) return base::Fail(q.error());
    std::set<std::string> seen;
    auto s = q->Each([&](db::Statement& r) {
      std::string id = r.Text(0), name = r.Text(1), hash = r.Text(2);
      // Copies of a file have equal hashes and so equal addresses; the first one listed stands for
      // them all.
      if (!seen.insert(hash).second) return;
      std::string vectors = ingest::VectorsAddress(store_organization_, hash).ID();
      ids.push_back(vectors);
      holders[vectors] = Holder{id, false};
      if (r.Bool(3)) {
        std::string card = ingest::CardAddress(store_organization_, hash).ID();
        ids.push_back(card);
        holders[card] = Holder{id, true};
      }
      // Documents get no holder, so a missing one is not put again here; the same goes for the
      // pages below.
      if (!ingest::Local(ingest::TypeOf(name).first)) {
        ids.push_back(ingest::DocumentAddress(store_organization_, hash).ID());
      }
    });
    if (!s) return s;
    // Renders are taken from the pages of all files, attachments included, unlike the list above.
    auto renders = c.Query("SELECT DISTINCT render_hash FROM pages WHERE render_hash != ''");
    if (!renders) return base::Fail(renders.error());
    return renders->Each([&](db::Statement& r) {
      ids.push_back(ingest::PageAddress(store_organization_, r.Text(0)).ID());
    });
  });
  if (!listed) {
    base::LogWarn("ingest objects not touched", {{"error", listed.error().Message()}});
    return;
  }
  std::vector<std::string> reshare_vectors;
  // 2500 ids go out as 1000, 1000 and 500. With no ids the loop is skipped and the renewal still
  // counts as done.
  for (size_t at = 0; at < ids.size(); at += kTouchBatch) {
    std::span<const std::string> batch(ids.data() + at, std::min(kTouchBatch, ids.size() - at));
    auto missing = store_->Touch(ctx, batch);
    if (!missing) {
      base::LogWarn("ingest objects not touched", {{"error", missing.error().Message()}});
      // touched_at_ stays as it was, so the next call starts over with the first batch instead of
      // waiting a day.
      return;
    }
    for (const std::string& id : *missing) {
      auto it = holders.find(id);
      if (it == holders.end()) continue;
      if (it->second.card) {
        ReshareCard(ctx, it->second.file_id);
      } else {
        reshare_vectors.push_back(it->second.file_id);
      }
    }
  }
  touched_at_ = clock_->Now();
  Share(ctx, reshare_vectors);
}

// Lists the figures of a page from its stored render. An unknown page, an empty render hash or an
// object that does not open gives an empty list; only a failed database read is an error.
base::Result<std::vector<PageFigure>> Index::PageFigures(const base::Context& ctx,
                                                         std::string_view file_id, int32_t page) {
  auto render = db_->WithConnection(ctx, [&](db::Conn& c) -> base::Result<std::string> {
    auto q =
        c.Query("SELECT render_hash FROM pages WHERE file_id = ? AND number = ?", file_id, page);
    if (!q) return base::Fail(q.error());
    auto row = q->Step();
    if (!row) return base::Fail(row.error());
    std::string h = *row ? q->Text(0) : "";
    q->Reset();
    return h;
  });
  if (!render) return base::Fail(render.error());
  std::vector<PageFigure> out;
  if (render->empty()) return out;
  ingest::Page stored;
  if (!OpenStored(ctx, ingest::PageAddress(store_organization_, *render), &stored)) return out;
  for (const ingest::Figure& f : stored.figures) {
    out.push_back(PageFigure{f.id, "image/jpeg", f.jpeg.data});
  }
  return out;
}

}  // namespace ostrel::index

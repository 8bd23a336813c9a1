// Page embeddings: vectors copied between pages of equal text hash, the rest asked of the
// embedder in batches of at most 64 inputs.
#include "ingest/embed.h"

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "index/index.h"
#include "index/kept_counts.h"
#include "index/schema.h"
#include "ingest/keys.h"

namespace ostrel::index {

namespace {

// Chunks of every page with no chunk, copied from another page of the same text hash; pages of
// chat attachments neither give nor get vectors.
constexpr std::string_view kCopyByTextHash = R"sql(
INSERT OR IGNORE INTO chunks (page_id, number, embedding)
SELECT p.id, c.number, c.embedding
FROM pages p JOIN files f ON f.id = p.file_id
JOIN pages o ON o.text_hash = p.text_hash AND o.id != p.id
JOIN chunks c ON c.page_id = o.id
WHERE f.source_id != ?1
  AND NOT EXISTS (SELECT 1 FROM chunks x WHERE x.page_id = p.id))sql";

constexpr std::string_view kCopyFromPage = R"sql(
INSERT OR IGNORE INTO chunks (page_id, number, embedding)
SELECT p.id, c.number, c.embedding
FROM pages p JOIN files f ON f.id = p.file_id
JOIN chunks c ON c.page_id = ?1
WHERE p.text_hash = ?2 AND p.id != ?1 AND f.source_id != ?3
  AND NOT EXISTS (SELECT 1 FROM chunks x WHERE x.page_id = p.id))sql";

// How long embedded vectors wait for their transaction, and how many of them at most (4 MB).
constexpr std::chrono::milliseconds kEmbedSaveTime{250};
constexpr size_t kEmbedSaveInputs = 1024;

}  // namespace

base::Result<Index::Batch> Index::PagesToEmbed(const base::Context& ctx, int64_t after_page,
                                               const std::set<std::string>& waiting) {
  return db_->WithConnection(ctx, [&](db::Conn& c) -> base::Result<Batch> {
    const int64_t limit = static_cast<int64_t>(ingest::kEmbeddingInputs);
    // From after the previous batch on: starting over each time would read the text of every
    // page done so far once a batch.
    auto q = c.Query(
        "SELECT p.id, p.text, p.text_hash, p.render_hash, f.name, f.modified, f.content_hash, "
        "f.page_count FROM pages p JOIN files f ON f.id = p.file_id "
        "WHERE p.id > ? AND p.text != '' AND f.source_id != ? "
        "AND NOT EXISTS (SELECT 1 FROM chunks c WHERE c.page_id = p.id) ORDER BY p.id LIMIT ?",
        after_page, kAttachmentsSource, limit);
    if (!q) return base::Fail(q.error());
    Batch batch;
    batch.last_page = after_page;
    std::set<std::string> hashes;
    bool full = false;
    int64_t rows = 0;
    auto s = q->Each([&](db::Statement& r) {
      if (full) return;
      ++rows;
      int64_t page_id = r.Int64(0);
      std::string text_hash = r.Text(2);
      // Copied from the batch's own page of that text, or a waiting one's, once its vectors are
      // saved.
      if (waiting.contains(text_hash) || !hashes.insert(text_hash).second) {
        batch.last_page = page_id;
        return;
      }
      std::string text = r.Text(1);
      std::vector<std::string> chunks = ingest::Chunks(text);
      if (!batch.inputs.empty() && batch.inputs.size() + chunks.size() > ingest::kEmbeddingInputs) {
        full = true;
        return;
      }
      batch.last_page = page_id;
      std::string context = ingest::ChunkContext(
          r.Text(4), std::chrono::system_clock::time_point(std::chrono::milliseconds(r.Int64(5))));
      ingest::IndexedPage page{
          ingest::FilePages{ingest::FileID(store_organization_, r.Text(6)), r.Int64(7)},
          ingest::PageKey(store_organization_, r.Text(3), text)};
      for (size_t i = 0; i < chunks.size(); ++i) {
        batch.inputs.push_back(context + chunks[i]);
        batch.places.push_back(PageChunk{page_id, static_cast<int64_t>(i), text_hash});
        batch.pages.push_back(page);
      }
    });
    if (!s) return base::Fail(s.error());
    batch.more = full || rows == limit;
    return batch;
  });
}

base::Status Index::SaveVectors(const base::Context& ctx, std::span<const Batch> batches) {
  nlohmann::json hashes = nlohmann::json::array();
  auto s = db_->Write(ctx, [&](db::Conn& c) -> base::Status {
    for (const Batch& batch : batches) {
      for (size_t i = 0; i < batch.places.size(); ++i) {
        const std::string blob = ingest::EncodeVector(batch.vectors[i]);
        auto n =
            c.Run("INSERT OR REPLACE INTO chunks (page_id, number, embedding) VALUES (?, ?, ?)",
                  batch.places[i].page_id, batch.places[i].number, db::Blob{blob});
        if (!n) return base::Fail(n.error());
      }
    }
    for (const Batch& batch : batches) {
      const std::vector<PageChunk>& places = batch.places;
      for (size_t i = 0; i < places.size(); ++i) {
        if (i > 0 && places[i].page_id == places[i - 1].page_id) continue;
        auto n = c.Run(kCopyFromPage, places[i].page_id, places[i].text_hash, kAttachmentsSource);
        if (!n) return base::Fail(n.error());
        hashes.push_back(places[i].text_hash);
      }
    }
    // The batches' pages and the pages of their texts.
    return UnwaitPages(c,
                       "SELECT id FROM pages WHERE text_hash IN (SELECT value FROM json_each(?1))",
                       hashes.dump());
  });
  if (!s) return s;
  DropVectors();
  return {};
}

base::Status Index::EmbedMissing(const base::Context& ctx) {
  if (!embedder_) return {};
  ScanProgress* progress = ProgressOf(ctx);
  ScanProgress::WaitFor(progress, embedding_);
  std::lock_guard lock(embedding_, std::adopt_lock);
  const uint64_t written = pages_written_.load();
  if (embedded_through_ == written) return {};
  auto copied = db_->Write(ctx, [&](db::Conn& c) -> base::Status {
    auto n = c.Run(kCopyByTextHash, kAttachmentsSource);
    if (!n) return base::Fail(n.error());
    if (*n == 0) return {};
    return UnwaitPages(c, "SELECT page_id FROM vector_waits");
  });
  if (!copied) return copied;
  DropVectors();
  // Batches embedded are saved together, in a transaction a kEmbedSaveTime or kEmbedSaveInputs:
  // a commit each would wait for the disk each time. A run cut short loses at most those.
  std::vector<Batch> embedded;
  std::set<std::string> waiting;  // their pages' text hashes
  size_t embedded_inputs = 0;
  std::chrono::steady_clock::time_point first_embedded;
  auto save = [&](const base::Context& c) -> base::Status {
    if (embedded.empty()) return {};
    auto s = SaveVectors(c, embedded);
    embedded.clear();
    waiting.clear();
    embedded_inputs = 0;
    return s;
  };
  int64_t after_page = 0;
  while (true) {
    auto batch = PagesToEmbed(ctx, after_page, waiting);
    if (!batch) return base::Fail(batch.error());
    if (batch->inputs.empty() && !batch->more) {
      if (auto s = save(ctx); !s) return s;
      vectors_wait_.store(std::make_shared<const WaitReason>());
      embedded_through_ = written;
      return {};
    }
    after_page = batch->last_page;
    if (batch->inputs.empty()) continue;
    if (progress) progress->Set(kStageEmbedding, 0, 0);
    ingest::Embedded got = ingest::Embed(ctx, *embedder_, batch->inputs, batch->pages);
    if (got.error) {
      // Ended by the context: its error, so callers can tell the cancellation. What was
      // embedded before is kept either way.
      if (ctx.Done()) {
        (void)save(base::Context::Background());
        return base::Fail(ctx.Err()->CausedBy(*got.error));
      }
      if (auto s = save(ctx); !s) return s;
      base::LogWarn("pages wait for their vectors", {{"error", got.error->Message()}});
      vectors_wait_.store(
          std::make_shared<const WaitReason>(WaitReasonOf(got.error->Message(), "connection")));
      return {};
    }
    if (got.vectors.size() != batch->places.size()) {
      if (auto s = save(ctx); !s) return s;
      return base::Fail("the embedding model returned the wrong number of vectors");
    }
    if (embedded.empty()) first_embedded = std::chrono::steady_clock::now();
    embedded_inputs += batch->inputs.size();
    batch->vectors = std::move(got.vectors);
    // Only the places and vectors are saved.
    std::vector<std::string>().swap(batch->inputs);
    std::vector<ingest::IndexedPage>().swap(batch->pages);
    for (const PageChunk& place : batch->places) waiting.insert(place.text_hash);
    embedded.push_back(std::move(*batch));
    if (embedded_inputs >= kEmbedSaveInputs ||
        std::chrono::steady_clock::now() - first_embedded >= kEmbedSaveTime) {
      if (auto s = save(ctx); !s) return s;
    }
  }
}

}  // namespace ostrel::index

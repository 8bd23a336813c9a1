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

}  // namespace

base::Result<Index::Batch> Index::PagesToEmbed(const base::Context& ctx, int64_t after_page) {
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
      // Copied from the batch's own page of that text once its vectors are saved.
      if (!hashes.insert(text_hash).second) {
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

base::Status Index::SaveVectors(const base::Context& ctx, const Batch& batch,
                                const std::vector<std::vector<float>>& vectors) {
  if (vectors.size() != batch.places.size()) {
    return base::Fail("the embedding model returned the wrong number of vectors");
  }
  nlohmann::json hashes = nlohmann::json::array();
  auto s = db_->Write(ctx, [&](db::Conn& c) -> base::Status {
    for (size_t i = 0; i < batch.places.size(); ++i) {
      auto n = c.Run("INSERT OR REPLACE INTO chunks (page_id, number, embedding) VALUES (?, ?, ?)",
                     batch.places[i].page_id, batch.places[i].number,
                     db::Blob{ingest::EncodeVector(vectors[i])});
      if (!n) return base::Fail(n.error());
    }
    for (size_t i = 0; i < batch.places.size(); ++i) {
      if (i > 0 && batch.places[i].page_id == batch.places[i - 1].page_id) continue;
      auto n = c.Run(kCopyFromPage, batch.places[i].page_id, batch.places[i].text_hash,
                     kAttachmentsSource);
      if (!n) return base::Fail(n.error());
      hashes.push_back(batch.places[i].text_hash);
    }
    // The batch's pages and the pages of their texts.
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
  int64_t after_page = 0;
  while (true) {
    auto batch = PagesToEmbed(ctx, after_page);
    if (!batch) return base::Fail(batch.error());
    if (batch->inputs.empty() && !batch->more) {
      vectors_wait_.store(std::make_shared<const WaitReason>());
      embedded_through_ = written;
      return {};
    }
    after_page = batch->last_page;
    if (batch->inputs.empty()) continue;
    if (progress) progress->Set(kStageEmbedding, 0, 0);
    ingest::Embedded embedded = ingest::Embed(ctx, *embedder_, batch->inputs, batch->pages);
    if (embedded.error) {
      // Ended by the context: its error, so callers can tell the cancellation.
      if (ctx.Done()) return base::Fail(ctx.Err()->CausedBy(*embedded.error));
      base::LogWarn("pages wait for their vectors", {{"error", embedded.error->Message()}});
      vectors_wait_.store(std::make_shared<const WaitReason>(
          WaitReasonOf(embedded.error->Message(), "connection")));
      return {};
    }
    if (auto s = SaveVectors(ctx, *batch, embedded.vectors); !s) return s;
  }
}

}  // namespace ostrel::index

// The in-memory cache of chunk vectors that semantic search scans.
#include "index/index.h"
#include "ingest/embed.h"

namespace ostrel::index {

base::Result<std::shared_ptr<const Index::Vectors>> Index::LoadedVectors(const base::Context& ctx) {
  // Held for the whole load, so concurrent searches wait for one load.
  std::lock_guard lock(vectors_mu_);
  if (vectors_) return vectors_;
  auto loaded = db_->WithConnection(ctx, [](db::Conn& c) -> base::Result<Vectors> {
    auto q = c.Query("SELECT page_id, embedding FROM chunks");
    if (!q) return base::Fail(q.error());
    Vectors vectors;
    auto s = q->Each([&](db::Statement& row) {
      vectors.emplace_back(row.Int64(0), ingest::DecodeVector(row.BlobView(1)));
    });
    if (!s) return base::Fail(s.error());
    return vectors;
  });
  if (!loaded) return base::Fail(loaded.error());
  vectors_ = std::make_shared<const Vectors>(std::move(*loaded));
  return vectors_;
}

}  // namespace ostrel::index

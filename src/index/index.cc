#include "index/index.h"

#include <algorithm>
#include <filesystem>

#include "index/schema.h"

namespace ostrel::index {

namespace {

// The auto-vacuum mode of a file holds only once the file is rebuilt; the journal mode has
// written the header already, so a file not yet in that mode is vacuumed once.
base::Status UseIncrementalVacuum(db::Database& db) {
  const base::Context ctx = base::Context::Background();
  if (auto s = db.Exec(ctx, "PRAGMA auto_vacuum = INCREMENTAL"); !s) return s;
  auto mode = db.WithConnection(ctx, [](db::Conn& c) -> base::Result<int64_t> {
    auto q = c.Query("PRAGMA auto_vacuum");
    if (!q) return base::Fail(q.error());
    auto row = q->Step();
    if (!row) return base::Fail(row.error());
    int64_t m = *row ? q->Int64(0) : 0;
    q->Reset();
    return m;
  });
  if (!mode) return base::Fail(mode.error());
  if (*mode == 2) return {};
  return db.Exec(ctx, "VACUUM");
}

// Read-only connections beside the writer.
constexpr size_t kReaders = 2;

// For a new file. A scan writes pages of text of tens of KB with their stems, and vectors of
// 4 KB, which in the default pages of 4 KB each spill into pages of their own: in pages of
// 32 KB a scan takes a fifth less CPU (fewer pages to chain, log and copy back) for about the
// same file size. A file made before keeps its own size.
constexpr int kPageSize = 32768;

}  // namespace

base::Result<std::shared_ptr<Index>> Index::Open(const std::string& path,
                                                 std::shared_ptr<llm::Embedder> embedder,
                                                 std::shared_ptr<Converter> converter) {
  db::Options options;
  options.create = true;
  options.foreign_keys = true;
  options.wal = true;
  options.busy_timeout = std::chrono::milliseconds(5000);
  options.page_size = kPageSize;
  auto db = db::Database::Open(path, options);
  if (!db) return base::Fail(db.error());
  // Deletions leave free pages that FreeSpace gives back a batch at a time.
  if (auto s = UseIncrementalVacuum(**db); !s) {
    (void)(*db)->Close();
    return base::Fail(s.error());
  }
  if (auto s = Migrate(**db); !s) {
    (void)(*db)->Close();
    return base::Fail(s.error());
  }
  // The app's lists read beside a scan's writes, whose commits leave the log's copying back to
  // a thread of its own.
  if (auto s = (*db)->AddReaders(kReaders); !s) {
    (void)(*db)->Close();
    return base::Fail(s.error());
  }
  if (auto s = (*db)->CheckpointInBackground(db::Database::kCheckpointPages); !s) {
    (void)(*db)->Close();
    return base::Fail(s.error());
  }
  std::shared_ptr<Index> index(new Index(*db, std::move(embedder), std::move(converter)));
  index->clock_ = base::Clock::Real();
  return index;
}

base::Status Index::Close() { return db_->Close(); }

void Index::UseStore(std::shared_ptr<Store> store, std::string organization_id) {
  store_ = std::move(store);
  store_organization_ = std::move(organization_id);
}

void Index::UseDescriber(std::shared_ptr<llm::Completer> describer) {
  describer_ = std::move(describer);
}

base::Status Index::FreeSpace(const base::Context& ctx) {
  return db_->Exec(ctx, "PRAGMA incremental_vacuum");
}

void Index::DropVectors() {
  std::lock_guard lock(vectors_mu_);
  vectors_.reset();
}

WaitReason WaitReasonOf(std::string_view failure, std::string_view fallback) {
  if (failure.find("index_capacity") != std::string_view::npos) return "index_pages";
  if (failure.find("storage_limit") != std::string_view::npos) return "storage";
  if (failure.find("no_connection") != std::string_view::npos) return "connection";
  return std::string(fallback);
}

}  // namespace ostrel::index

// The folder scan: walk a source, read what is new, changed or due again, delete what is gone,
// then run the index-wide work that follows reading.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>

#include "base/log.h"
#include "base/task_group.h"
#include "index/failures.h"
#include "index/index.h"
#include "index/schema.h"
#include "index/walk.h"
#include "ingest/kinds.h"

namespace ostrel::index {

namespace {

struct KnownFile {
  std::string id;
  int64_t size = 0;
  int64_t modified = 0;
  int64_t pages_without_text = 0;
  std::string err;
};

// Removes the source's entry from the scanning map however the scan ends.
struct ScanEntry {
  SyncMap<std::string, std::shared_ptr<ScanProgress>>& scanning;
  std::string id;
  ~ScanEntry() { scanning.Erase(id); }
};

}  // namespace

base::Status Index::Scan(const base::Context& parent, std::string_view source_id) {
  if (source_id == kAttachmentsSource) return base::Fail(kErrNotFound);
  auto folder = SourcePath(parent, source_id);
  if (!folder) return base::Fail(folder.error());
  const std::string id(source_id);
  auto progress = std::make_shared<ScanProgress>();
  if (!scanning_.SetIfAbsent(id, progress)) return base::Fail(kErrScanning);
  ScanEntry entry{scanning_, id};
  base::Context ctx = WithProgress(parent, progress);

  std::map<std::string, KnownFile> known;
  auto read_known = db_->WithConnection(ctx, [&](db::Conn& c) -> base::Status {
    auto q = c.Query(
        "SELECT path, id, size, modified, pages_without_text, error FROM files "
        "WHERE source_id = ?",
        id);
    if (!q) return base::Fail(q.error());
    return q->Each([&](db::Statement& r) {
      known[r.Text(0)] = KnownFile{r.Text(1), r.Int64(2), r.Int64(3), r.Int64(4), r.Text(5)};
    });
  });
  if (!read_known) return read_known;
  std::string_view stage = known.empty() ? kStageFinding : kStageChecking;
  progress->Set(stage, 0, 0);

  Walk walk = FindFiles(*folder, converter_ != nullptr);
  if (walk.error) {
    unavailable_.Set(id, true);
    return base::Fail(base::Error::Caused(
        kErrUnavailable, std::string(kErrUnavailable.name()) + ": " + walk.error->Message(),
        *walk.error));
  }
  if (!walk.unreached.empty()) {
    base::LogWarn("scan did not reach folders or files, their files kept",
                  {{"source_id", id},
                   {"folder_count", static_cast<int64_t>(walk.unreached.folders.size())},
                   {"file_count", static_cast<int64_t>(walk.unreached.files.size())}});
  }
  if (walk.empty && !known.empty()) {
    unavailable_.Set(id, true);
    return base::Fail(kErrUnavailable);
  }
  unavailable_.Erase(id);

  const std::filesystem::path parent_folder = std::filesystem::path(*folder).parent_path();
  const int total = static_cast<int>(walk.files.size());
  std::vector<std::string> to_share;
  bool read_any = false;
  // Files read but not committed yet: the batch being filled, and the one a writer commits
  // meanwhile, so reading goes on beside the writes. The progress counts only files of the walk
  // before `committed`, whose rows are.
  std::vector<Prepared> batch;
  size_t batch_bytes = 0;
  auto batch_began = std::chrono::steady_clock::now();
  std::vector<Prepared> writing;
  std::optional<base::TaskGroup> writer;
  std::mutex progress_mu;
  int committed = 0;
  auto show = [&](std::string_view shown_stage) {
    std::lock_guard lock(progress_mu);
    progress->Set(shown_stage, committed, total);
  };
  // store_ctx: for the rows; the rest follows finish_ctx.
  auto write = [&](const base::Context& store_ctx, const base::Context& finish_ctx,
                   const std::vector<Prepared>& files, int through) -> base::Status {
    if (auto s = StoreFiles(store_ctx, files); !s) return s;
    {
      // The scan goes on reading meanwhile: its stage and the pages of its file stay.
      std::lock_guard lock(progress_mu);
      committed = through;
      progress->SetDone(committed);
    }
    for (const Prepared& file : files) {
      auto indexed = FinishFile(finish_ctx, file);
      if (!indexed) return base::Fail(indexed.error());
      if (indexed->share) to_share.push_back(indexed->id);
    }
    return {};
  };
  int writing_through = 0;
  // Waits for the batch being written; a batch that failed stays in `writing`.
  auto settle = [&]() -> base::Status {
    if (!writer) return {};
    base::Status s = writer->Wait();
    writer.reset();
    if (s) writing.clear();
    return s;
  };
  // Hands the batch, whose files come before the walk's index `through`, to a writer.
  auto hand_over = [&](int through) -> base::Status {
    if (auto s = settle(); !s) return s;
    if (batch.empty()) return {};
    writing.swap(batch);
    writing_through = through;
    batch_bytes = 0;
    writer.emplace(ctx, 1);
    writer->Go([&, through](const base::Context& c) { return write(c, c, writing, through); });
    return {};
  };
  // A scan cut short keeps what it read in full (written again is written the same).
  int through = 0;
  auto stop = [&](base::Status s) {
    const base::Context background = base::Context::Background();
    (void)settle();
    if (!writing.empty()) (void)write(background, ctx, writing, writing_through);
    if (!batch.empty()) (void)write(background, ctx, batch, through);
    return s;
  };
  auto batch_due = [&] {
    return batch.size() >= kScanBatchFiles || batch_bytes >= kScanBatchBytes ||
           (!batch.empty() && std::chrono::steady_clock::now() - batch_began >= kScanBatchTime);
  };
  for (int i = 0; i < total; ++i) {
    if (auto s = ctx.Check(); !s) return stop(s);
    const FoundFile& f = walk.files[static_cast<size_t>(i)];
    std::optional<KnownFile> stored;
    if (auto it = known.find(f.path); it != known.end()) {
      stored = std::move(it->second);
      known.erase(it);
    }
    bool changed = !stored || stored->size != f.size || stored->modified != f.modified;
    if (changed) sent_.Erase(f.path);
    bool read_well =
        stored && stored->err.empty() && (stored->pages_without_text == 0 || !converter_);
    bool refused = stored && stored->err.starts_with(kCloudCannotRead);
    bool again = changed || (!read_well && !refused && !SentRecently(f.path));
    if (again && !changed && !f.skipped.empty()) again = f.Unread() != stored->err;
    if (!again) {
      // Nothing waits: the files up to this one are all committed.
      if (batch.empty() && !writer) {
        std::lock_guard lock(progress_mu);
        committed = i + 1;
      }
      show(read_any ? kStageReading : stage);
      continue;
    }
    read_any = true;
    // A reading that may wait on the cloud does not hold the files read before it.
    if (batch_due() || (converter_ && !ingest::Local(ingest::TypeOf(f.path).first))) {
      if (auto s = hand_over(through); !s) return stop(s);
    }
    show(kStageReading);
    std::string rel =
        std::filesystem::path(f.path).parent_path().lexically_relative(parent_folder).string();
    if (rel.empty()) return stop(base::Fail("the folder of " + f.path + " is outside its source"));
    // A file of the same content waiting to be committed is committed first, so the reading
    // copies its pages as it would have.
    auto same_content_first = [&](const std::string& hash) -> base::Status {
      auto same = [&](const Prepared& file) { return file.content_hash == hash; };
      if (std::ranges::none_of(batch, same) && std::ranges::none_of(writing, same)) return {};
      if (auto s = hand_over(through); !s) return s;
      return settle();
    };
    auto file = PrepareFile(ctx, id, stored ? stored->id : "", f, "", f.path, rel, nullptr,
                            same_content_first);
    if (!file) return stop(base::Fail(file.error()));
    // A reading the end of the scan cut short is not kept: the next scan reads the file again.
    if (auto s = ctx.Check(); !s) return stop(s);
    if (batch.empty()) batch_began = std::chrono::steady_clock::now();
    batch_bytes += file->Bytes();
    batch.push_back(std::move(*file));
    through = i + 1;
    if (batch_due()) {
      if (auto s = hand_over(through); !s) return stop(s);
    }
  }
  if (auto s = hand_over(through); !s) return stop(s);
  if (auto s = settle(); !s) return stop(s);
  {
    std::lock_guard lock(progress_mu);
    committed = total;
  }
  if (read_any) show(kStageReading);

  bool deleted = false;
  for (const auto& [path, file] : known) {
    if (walk.unreached.Holds(path)) continue;
    auto n = db_->WithConnection(
        ctx, [&](db::Conn& c) { return c.Run("DELETE FROM files WHERE id = ?", file.id); });
    if (!n) return base::Fail(n.error());
    deleted = true;
  }
  if (deleted) {
    if (auto s = FreeSpace(ctx); !s) return s;
  }
  DropVectors();
  if (auto s = EmbedMissing(ctx); !s) return s;
  Share(ctx, to_share);
  auto describing = [&](int done, int all) { progress->Set(kStageDescribing, done, all); };
  if (auto s = DescribeMissing(ctx, describing); !s) return s;
  Touch(ctx);
  auto now =
      std::chrono::duration_cast<std::chrono::milliseconds>(ctx.clock().Now().time_since_epoch())
          .count();
  auto n = db_->WithConnection(ctx, [&](db::Conn& c) {
    return c.Run("UPDATE sources SET scanned_at = ? WHERE id = ?", now, id);
  });
  if (!n) return base::Fail(n.error());
  return {};
}

}  // namespace ostrel::index

/*
 * Brings a source's stored files in line with its folder. The stored rows go into known_, and each
 * file the walk found is taken out again, so what is left there is gone from the walk. Files due
 * for reading are prepared one by one into batch_ while a writer task commits the previous batch
 * from writing_. Settle joins that writer, and HandOver calls it before starting another, so one
 * batch at a time is being written. Deletion and the index-wide work start only after the last
 * batch has settled.
 */
#include "index/scan_run.h"

#include <algorithm>

#include "base/log.h"
#include "index/failures.h"
#include "index/schema.h"
#include "ingest/kinds.h"

namespace ostrel::index {

Index::ScanRun::ScanRun(Index& index, const base::Context& ctx, std::string source_id,
                        std::string folder, std::shared_ptr<ScanProgress> progress)
    : index_(index),
      ctx_(ctx),
      id_(std::move(source_id)),
      folder_(std::move(folder)),
      progress_(std::move(progress)) {}

base::Status Index::ScanRun::Run() {
  if (auto s = ReadKnown(); !s) return s;
  // Shown while files are merely passed over; the first file that needs reading switches the
  // display to the reading stage for good.
  stage_ = known_.empty() ? kStageFinding : kStageChecking;
  progress_->Set(stage_, 0, 0);
  if (auto s = WalkFolder(); !s) return s;
  if (auto s = ReadFiles(); !s) return s;
  // Reached only when every walked file was handled. After a reading cut short, known_ still holds
  // files not yet visited, and deleting those would lose good rows.
  if (auto s = DeleteGone(); !s) return s;
  return Finish();
}

base::Status Index::ScanRun::ReadKnown() {
  return index_.db_->WithConnection(ctx_, [&](db::Conn& c) -> base::Status {
    auto q = c.Query(
        "SELECT path, id, size, modified, pages_without_text, error FROM files "
        "WHERE source_id = ?",
        id_);
    if (!q) return base::Fail(q.error());
    return q->Each([&](db::Statement& r) {
      known_[r.Text(0)] = KnownFile{r.Text(1), r.Int64(2), r.Int64(3), r.Int64(4), r.Text(5)};
    });
  });
}

base::Status Index::ScanRun::WalkFolder() {
  walk_ = FindFiles(folder_, index_.converter_ != nullptr);
  if (walk_.error) {
    index_.unavailable_.Set(id_, true);
    return base::Fail(base::Error::Caused(
        kErrUnavailable, std::string(kErrUnavailable.name()) + ": " + walk_.error->Message(),
        *walk_.error));
  }
  if (!walk_.unreached.empty()) {
    base::LogWarn("scan did not reach folders or files, their files kept",
                  {{"source_id", id_},
                   {"folder_count", static_cast<int64_t>(walk_.unreached.folders.size())},
                   {"file_count", static_cast<int64_t>(walk_.unreached.files.size())}});
  }
  // An empty walk over a source with stored files ends the run here, before DeleteGone could
  // remove all of them. A source with nothing stored may be empty.
  if (walk_.empty && !known_.empty()) {
    index_.unavailable_.Set(id_, true);
    return base::Fail(kErrUnavailable);
  }
  index_.unavailable_.Erase(id_);
  parent_folder_ = std::filesystem::path(folder_).parent_path();
  total_ = static_cast<int>(walk_.files.size());
  return {};
}

base::Status Index::ScanRun::ReadFiles() {
  for (int i = 0; i < total_; ++i) {
    if (auto s = ctx_.Check(); !s) return Stop(s);
    if (auto s = ReadFile(i); !s) return Stop(s);
  }
  // The last batch may be below every limit, so it is handed over here and waited for before
  // total_ counts as committed.
  if (auto s = HandOver(through_); !s) return Stop(s);
  if (auto s = Settle(); !s) return Stop(s);
  {
    std::lock_guard lock(progress_mu_);
    committed_ = total_;
  }
  if (read_any_) Show(kStageReading);
  return {};
}

base::Status Index::ScanRun::ReadFile(int i) {
  const FoundFile& f = walk_.files[static_cast<size_t>(i)];
  std::optional<KnownFile> stored;
  if (auto it = known_.find(f.path); it != known_.end()) {
    stored = std::move(it->second);
    // Whatever stays in known_ is later deleted, so a found file must leave it even when it is not
    // read again.
    known_.erase(it);
  }
  bool changed = !stored || stored->size != f.size || stored->modified != f.modified;
  if (changed) index_.sent_.Erase(f.path);
  // Pages without text count against a file only when there is a converter. With 2 such pages and
  // no error, a file is passed over without one, but is due again with one unless it was sent
  // recently.
  bool read_well =
      stored && stored->err.empty() && (stored->pages_without_text == 0 || !index_.converter_);
  bool refused = stored && stored->err.starts_with(kCloudCannotRead);
  bool again = changed || (!read_well && !refused && !index_.SentRecently(f.path));
  // For an unchanged file with a skip reason, another reading is worth it only if that reason
  // differs from the stored error.
  if (again && !changed && !f.skipped.empty()) again = f.Unread() != stored->err;
  if (!again) {
    // Nothing waits: the files up to this one are all committed.
    if (batch_.empty() && !writer_) {
      // With file 7 waiting in the batch, passing over 8 and 9 must not raise the count; the
      // batch's own commit later sets it to 8.
      std::lock_guard lock(progress_mu_);
      committed_ = i + 1;
    }
    Show(read_any_ ? kStageReading : stage_);
    return {};
  }
  read_any_ = true;
  // A reading that may wait on the cloud does not hold the files read before it.
  if (BatchDue() || (index_.converter_ && !ingest::Local(ingest::TypeOf(f.path).first))) {
    if (auto s = HandOver(through_); !s) return s;
  }
  Show(kStageReading);
  // Relative to the parent of the source folder, so the source's own name is kept: for /data/docs,
  // the file /data/docs/a/b.txt gives "docs/a".
  std::string rel =
      std::filesystem::path(f.path).parent_path().lexically_relative(parent_folder_).string();
  if (rel.empty()) return base::Fail("the folder of " + f.path + " is outside its source");
  auto file = index_.PrepareFile(ctx_, id_, stored ? stored->id : "", f, "", f.path, rel, nullptr,
                                 [&](const std::string& hash) { return SameContentFirst(hash); });
  if (!file) return base::Fail(file.error());
  // A reading the end of the scan cut short is not kept: the next scan reads the file again.
  if (auto s = ctx_.Check(); !s) return s;
  if (batch_.empty()) batch_began_ = std::chrono::steady_clock::now();
  batch_bytes_ += file->Bytes();
  batch_.push_back(std::move(*file));
  through_ = i + 1;
  // Size limits are met by adding a file, but age can also pass while files are skipped, hence the
  // other check before reading.
  if (BatchDue()) return HandOver(through_);
  return {};
}

base::Status Index::ScanRun::DeleteGone() {
  bool deleted = false;
  for (const auto& [path, file] : known_) {
    // A file the walk could not reach may still exist, so its row stays.
    if (walk_.unreached.Holds(path)) continue;
    auto n = index_.db_->WithConnection(
        ctx_, [&](db::Conn& c) { return c.Run("DELETE FROM files WHERE id = ?", file.id); });
    if (!n) return base::Fail(n.error());
    deleted = true;
  }
  if (deleted) return index_.FreeSpace(ctx_);
  return {};
}

base::Status Index::ScanRun::Finish() {
  index_.DropVectors();
  if (auto s = index_.EmbedMissing(ctx_); !s) return s;
  index_.Share(ctx_, to_share_);
  auto describing = [&](int done, int all) { progress_->Set(kStageDescribing, done, all); };
  if (auto s = index_.DescribeMissing(ctx_, describing); !s) return s;
  index_.Touch(ctx_);
  // Written last, so a run that fails while embedding or describing leaves the earlier scan time
  // in place.
  auto now =
      std::chrono::duration_cast<std::chrono::milliseconds>(ctx_.clock().Now().time_since_epoch())
          .count();
  auto n = index_.db_->WithConnection(ctx_, [&](db::Conn& c) {
    return c.Run("UPDATE sources SET scanned_at = ? WHERE id = ?", now, id_);
  });
  if (!n) return base::Fail(n.error());
  return {};
}

bool Index::ScanRun::BatchDue() const {
  // The first limit reached is enough. The age is asked only of a batch with files, since
  // batch_began_ otherwise belongs to an earlier batch.
  return batch_.size() >= kScanBatchFiles || batch_bytes_ >= kScanBatchBytes ||
         (!batch_.empty() && std::chrono::steady_clock::now() - batch_began_ >= kScanBatchTime);
}

void Index::ScanRun::Show(std::string_view stage) {
  // Held across Set as well, so an older count cannot be shown over one the writer has just
  // raised.
  std::lock_guard lock(progress_mu_);
  progress_->Set(stage, committed_, total_);
}

base::Status Index::ScanRun::Write(const base::Context& store_ctx, const base::Context& finish_ctx,
                                   std::vector<Prepared>& files, int through) {
  // The rows go in before committed_ moves, so the progress never counts a file whose rows failed
  // to store.
  if (auto s = index_.StoreFiles(store_ctx, files); !s) return s;
  {
    // The scan goes on reading meanwhile: its stage and the pages of its file stay.
    std::lock_guard lock(progress_mu_);
    committed_ = through;
    progress_->SetDone(committed_);
  }
  for (const Prepared& file : files) {
    auto indexed = index_.FinishFile(finish_ctx, file);
    if (!indexed) return base::Fail(indexed.error());
    // Filled from the writer task without a lock: writers run one after another, and Finish reads
    // the list only after the last has settled.
    if (indexed->share) to_share_.push_back(indexed->id);
  }
  return {};
}

base::Status Index::ScanRun::Settle() {
  if (!writer_) return {};
  base::Status s = writer_->Wait();
  writer_.reset();
  if (s) writing_.clear();
  return s;
}

base::Status Index::ScanRun::HandOver(int through) {
  // Success leaves writing_ empty, so the swap below gives reading an empty batch_. When commits
  // are slower than reading, the scan waits here, which bounds the files held in memory.
  if (auto s = Settle(); !s) return s;
  if (batch_.empty()) return {};
  writing_.swap(batch_);
  writing_through_ = through;
  batch_bytes_ = 0;
  writer_.emplace(ctx_, 1);
  writer_->Go([this, through](const base::Context& c) { return Write(c, c, writing_, through); });
  return {};
}

base::Status Index::ScanRun::Stop(base::Status s) {
  const base::Context background = base::Context::Background();
  (void)Settle();
  // The run's context may already be cancelled, so the rows are stored under a background one.
  // After Settle, writing_ holds files only if their write failed; they precede batch_ in the
  // walk, so they go first.
  if (!writing_.empty()) (void)Write(background, ctx_, writing_, writing_through_);
  if (!batch_.empty()) (void)Write(background, ctx_, batch_, through_);
  return s;
}

base::Status Index::ScanRun::SameContentFirst(const std::string& hash) {
  auto same = [&](const Prepared& file) { return file.content_hash == hash; };
  // If a.txt waits in the batch and b.txt has the same hash, a.txt is committed before b.txt goes
  // on. HandOver only starts that write, so the Settle after it is what makes the rows present.
  if (std::ranges::none_of(batch_, same) && std::ranges::none_of(writing_, same)) return {};
  if (auto s = HandOver(through_); !s) return s;
  return Settle();
}

}  // namespace ostrel::index

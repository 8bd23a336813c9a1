// One run of a folder scan: the source's stored files, its walk, and the files read but not yet
// committed, with the steps that read them, hand them to a writer in batches and finish the run.
//
//   Index::ScanRun run(index, ctx, source_id, folder, progress);
//   base::Status s = run.Run();
//
// Only Index::Scan makes one; the run borrows the index and the context for its whole life.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/task_group.h"
#include "index/index.h"
#include "index/walk.h"

namespace ostrel::index {

class Index::ScanRun {
 public:
  ScanRun(Index& index, const base::Context& ctx, std::string source_id, std::string folder,
          std::shared_ptr<ScanProgress> progress);
  ScanRun(const ScanRun&) = delete;
  ScanRun& operator=(const ScanRun&) = delete;

  base::Status Run();

 private:
  struct KnownFile {
    std::string id;
    int64_t size = 0;
    int64_t modified = 0;
    int64_t pages_without_text = 0;
    std::string err;
  };

  // The source's files as stored before the run.
  base::Status ReadKnown();
  // Walks the folder; the source is unavailable when it cannot be walked, or is walked empty
  // while files of it are known.
  base::Status WalkFolder();
  // Reads what is new, changed or due again, in batches; the run's error ends it, keeping what
  // was read in full.
  base::Status ReadFiles();
  // The walk's file i: passed over, or read into the batch.
  base::Status ReadFile(int i);
  // Deletes the rows of stored files the walk no longer found (and could reach).
  base::Status DeleteGone();
  // The index-wide work that follows reading, and the source's scan time.
  base::Status Finish();

  bool BatchDue() const;
  // Shows the stage with the count of committed files.
  void Show(std::string_view stage);
  // Commits the files, whose last comes before the walk's index `through`, then finishes each.
  // store_ctx: for the rows; the rest follows finish_ctx.
  base::Status Write(const base::Context& store_ctx, const base::Context& finish_ctx,
                     std::vector<Prepared>& files, int through);
  // Waits for the batch being written; a batch that failed stays in writing_.
  base::Status Settle();
  // Hands the batch, whose files come before the walk's index `through`, to a writer.
  base::Status HandOver(int through);
  // A run cut short keeps what it read in full (written again is written the same); s back.
  base::Status Stop(base::Status s);
  // Before reading a file of this content: one waiting to be committed is committed first, so
  // the reading copies its pages as it would have.
  base::Status SameContentFirst(const std::string& hash);

  Index& index_;
  const base::Context& ctx_;
  const std::string id_;
  const std::string folder_;
  const std::shared_ptr<ScanProgress> progress_;

  std::map<std::string, KnownFile> known_;
  std::string_view stage_;
  Walk walk_;
  std::filesystem::path parent_folder_;
  int total_ = 0;
  std::vector<std::string> to_share_;
  bool read_any_ = false;

  // Files read but not committed yet: the batch being filled, and the one a writer commits
  // meanwhile, so reading goes on beside the writes. The progress counts only files of the walk
  // before committed_, whose rows are.
  std::vector<Prepared> batch_;
  size_t batch_bytes_ = 0;
  std::chrono::steady_clock::time_point batch_began_;
  int through_ = 0;  // the walk's index after the batch's last file
  std::vector<Prepared> writing_;
  int writing_through_ = 0;
  std::optional<base::TaskGroup> writer_;
  std::mutex progress_mu_;  // guards committed_ and the progress shown
  int committed_ = 0;
};

}  // namespace ostrel::index

// The progress of one running scan, read by the sources screen while the scan writes it. The
// scan's context carries it, so the embedding and card runs and a conversion report into it.
//
//   auto progress = std::make_shared<ScanProgress>();
//   base::Context scan_ctx = WithProgress(ctx, progress);
//   ProgressOf(scan_ctx)->Set(kStageReading, 3, 10);
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"

namespace ostrel::index {

// The stage of a running scan.
using ScanStage = std::string;
inline constexpr std::string_view kStageFinding = "finding";
inline constexpr std::string_view kStageChecking = "checking";
inline constexpr std::string_view kStageReading = "reading";
inline constexpr std::string_view kStageEmbedding = "embedding";
inline constexpr std::string_view kStageDescribing = "describing";
inline constexpr std::string_view kStageWaiting = "waiting";

struct ScanSnapshot {
  ScanStage stage;
  int done = 0;
  int total = 0;
  int pages_read = 0;
  int page_count = 0;
};

class ScanProgress {
 public:
  // Sets the stage with done of total; the page fields go back to 0.
  void Set(std::string_view stage, int done, int total);
  void SetPages(int read, int count);
  // Sets done alone, keeping the stage and the pages of the file being read.
  void SetDone(int done);
  ScanSnapshot Snapshot() const;
  // Takes mu, showing the stage "waiting" while another run holds it, then the stage it had.
  // The caller unlocks mu when its run ends. Without a record, just locks.
  static void WaitFor(ScanProgress* progress, std::mutex& mu);

 private:
  mutable std::mutex mu_;  // guards snapshot_
  ScanSnapshot snapshot_;
};

base::Context WithProgress(const base::Context& ctx, std::shared_ptr<ScanProgress> progress);
// The progress record ctx carries, or null.
ScanProgress* ProgressOf(const base::Context& ctx);

}  // namespace ostrel::index

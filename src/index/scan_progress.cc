/*
 * Keeps one snapshot behind a mutex, so a reader gets a whole copy while a scan writes, and hands
 * the record around in a context under a key private to this code.
 */
#include "index/scan_progress.h"

namespace ostrel::index {

namespace {
const base::ContextKey<std::shared_ptr<ScanProgress>> kProgressKey;
}  // namespace

void ScanProgress::Set(std::string_view stage, int done, int total) {
  std::lock_guard lock(mu_);
  snapshot_ = ScanSnapshot{std::string(stage), done, total, 0, 0};
}

void ScanProgress::SetPages(int read, int count) {
  std::lock_guard lock(mu_);
  snapshot_.pages_read = read;
  snapshot_.page_count = count;
}

void ScanProgress::SetDone(int done) {
  std::lock_guard lock(mu_);
  snapshot_.done = done;
}

ScanSnapshot ScanProgress::Snapshot() const {
  std::lock_guard lock(mu_);
  return snapshot_;
}

void ScanProgress::WaitFor(ScanProgress* progress, std::mutex& mu) {
  // Tried first, so a free lock never shows the waiting stage.
  if (mu.try_lock()) return;
  if (progress == nullptr) {
    mu.lock();
    return;
  }
  // Taken before Set overwrites the stage and counts it must put back.
  ScanSnapshot before = progress->Snapshot();
  progress->Set(kStageWaiting, 0, 0);
  mu.lock();
  progress->Set(before.stage, before.done, before.total);
}

base::Context WithProgress(const base::Context& ctx, std::shared_ptr<ScanProgress> progress) {
  return base::WithValue(ctx, kProgressKey, std::move(progress));
}

ScanProgress* ProgressOf(const base::Context& ctx) {
  // The pointer returned owns nothing, so the record's shared owners must outlive its use.
  const auto* p = ctx.Value(kProgressKey);
  return p == nullptr ? nullptr : p->get();
}

}  // namespace ostrel::index

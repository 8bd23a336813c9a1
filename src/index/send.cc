// The resend back-off of files read by the cloud.
#include <algorithm>
#include <filesystem>

#include "index/index.h"
#include "index/walk.h"

namespace ostrel::index {

bool Index::SentRecently(const std::string& path) const {
  auto record = sent_.Get(path);
  if (!record) return false;
  // No failure and one failure both give shift 0; five give 16 times kResendAfter, and from the
  // sixth on the factor stays 32.
  int shift = std::min(std::max(record->failures - 1, 0), 5);
  auto wait =
      std::min<std::chrono::system_clock::duration>(kResendAfter * (1 << shift), kResendAtMost);
  return clock_->Now() - record->at < wait;
}

void Index::MarkSent(const std::string& path, bool failed) {
  int failures = 0;
  // A sending that did not fail is stored too, with 0 failures, so it still holds the file for a
  // while.
  if (failed) {
    auto record = sent_.Get(path);
    failures = record ? record->failures + 1 : 1;
  }
  sent_.Set(path, Send{clock_->Now(), failures});
}

void Index::SendAgain(const base::Context& ctx, std::string_view source_id) {
  if (source_id == "attachments") return;
  auto folder = SourcePath(ctx, source_id);
  if (!folder) return;
  // Without a record SentRecently is false, so these files are due at once.
  sent_.EraseIf([&](const std::string& path, const Send&) { return Under(path, *folder); });
}

}  // namespace ostrel::index

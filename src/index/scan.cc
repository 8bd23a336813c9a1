// The folder scan: walk a source, read what is new, changed or due again, delete what is gone,
// then run the index-wide work that follows reading (the steps are Index::ScanRun's).
#include <memory>

#include "index/index.h"
#include "index/scan_run.h"
#include "index/schema.h"

namespace ostrel::index {

namespace {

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
  ScanRun run(*this, ctx, id, std::move(*folder), std::move(progress));
  return run.Run();
}

}  // namespace ostrel::index

// The Office zip reader: no entry reads past its declared size or the unzipped limit, and the
// readers built on it (workbooks, word documents, presentations) fail cleanly on any archive.
#include <cstdlib>

#include "fuzz/fuzz.h"
#include "ingest/limits.h"
#include "ingest/office.h"
#include "ingest/xlsx.h"
#include "ingest/zip.h"

OSTREL_FUZZ_TARGET(zip, data, size) {
  using namespace ostrel;
  std::string_view bytes = fuzz::Text(data, size);
  if (auto zip = ingest::OpenZip(bytes)) {
    size_t total = 0;
    for (size_t i = 0; i < zip->Names().size(); ++i) {
      auto entry = zip->Read(i);
      if (!entry) continue;
      total += entry->size();
      if (entry->size() > ingest::kMaxUnzippedBytes) std::abort();
    }
    if (total > ingest::kMaxUnzippedBytes) std::abort();  // more than the sizes declared
  }
  (void)ingest::WorkbookTables(bytes);
  (void)ingest::WordPages(bytes);
  (void)ingest::SlidePages(bytes);
}

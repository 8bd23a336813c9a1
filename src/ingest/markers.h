// The marks by which the index tells the cloud client for which file and pages a request is
// made: the file being indexed (sent as a completion's file id), the pages of one embedding
// request (sent as its indexed files), and the reading of a chat attachment (the conversion's
// purpose). Header only, needing nothing beyond src/base, so the cloud client includes it
// without the readers. A mark set on a context is seen by every context derived from it.
//
//   auto marked = ingest::WithIndexing(ctx, file_id);
//   ingest::Indexing(marked);  // file_id; "" for an unmarked context
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"

namespace ostrel::ingest {

// A file as the cloud's requests name it.
struct FilePages {
  std::string id;          // the file ID
  int64_t page_count = 0;  // the file's number of pages
  bool operator==(const FilePages&) const = default;
};

// The page one embedding input belongs to.
struct IndexedPage {
  FilePages file;
  std::string key;  // the page key
  bool operator==(const IndexedPage&) const = default;
};

namespace markers_internal {
// Used by the functions below only.
inline const base::ContextKey<std::string> kIndexingKey;
inline const base::ContextKey<std::vector<IndexedPage>> kIndexedPagesKey;
inline const base::ContextKey<bool> kAttachmentKey;
}  // namespace markers_internal

// A context marked as work for indexing the file with this ID.
inline base::Context WithIndexing(const base::Context& ctx, std::string file_id) {
  return base::WithValue(ctx, markers_internal::kIndexingKey, std::move(file_id));
}
// The file ID of WithIndexing; empty when the context is not marked.
inline std::string Indexing(const base::Context& ctx) {
  const std::string* v = ctx.Value(markers_internal::kIndexingKey);
  return v != nullptr ? *v : std::string();
}

// A context carrying the page of each input of one embedding request.
inline base::Context WithIndexedPages(const base::Context& ctx, std::vector<IndexedPage> pages) {
  return base::WithValue(ctx, markers_internal::kIndexedPagesKey, std::move(pages));
}
// The pages of WithIndexedPages; empty when the context is not marked.
inline std::vector<IndexedPage> IndexedPages(const base::Context& ctx) {
  const auto* v = ctx.Value(markers_internal::kIndexedPagesKey);
  return v != nullptr ? *v : std::vector<IndexedPage>();
}

// A context marked as reading a chat attachment.
inline base::Context WithAttachment(const base::Context& ctx) {
  return base::WithValue(ctx, markers_internal::kAttachmentKey, true);
}
inline bool ReadsAttachment(const base::Context& ctx) {
  return ctx.Value(markers_internal::kAttachmentKey) != nullptr;
}

}  // namespace ostrel::ingest

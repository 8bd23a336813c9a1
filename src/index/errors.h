// The errors of the local index. Callers test them by kind, never by text.
//
//   auto s = index->Scan(ctx, id);
//   if (!s && s.error().Is(index::kErrScanning)) { ... another scan runs ... }
#pragma once

#include "base/error.h"

namespace ostrel::index {

// An unknown or not yet accepted source, an unknown file, a page outside a file.
inline constexpr base::ErrorKind kErrNotFound{"not found"};
// A second scan of a source that is being scanned.
inline constexpr base::ErrorKind kErrScanning{"the source is already being scanned"};
// A scan whose folder cannot be walked, or was walked empty while files of it are known.
inline constexpr base::ErrorKind kErrUnavailable{"the source's folder cannot be reached"};
// A chat attachment over the attachment limits (32 MB, 100 pages, 60 minutes of audio).
inline constexpr base::ErrorKind kErrAttachmentTooLong{
    "an attachment has at most 32 MB, 100 pages, or 60 minutes of audio"};
// A chat attachment refused for lack of credits.
inline constexpr base::ErrorKind kErrNoUsage{"the weekly usage is used up"};
// A file of a type the index cannot read.
inline constexpr base::ErrorKind kErrUnsupported{"unsupported format"};

}  // namespace ostrel::index

// The bounds of reading one file on the device, and the two errors every reader returns.
// Sizes are in bytes.
//
//   if (data.size() > ingest::kMaxFileBytes) return base::Fail(ingest::kErrTooLong);
//   return base::Fail(ingest::Unreadable("binary data"));  // "the file cannot be read: binary
//   data"
#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.h"

namespace ostrel::ingest {

// The file as given, before any unwrapping.
inline constexpr size_t kMaxFileBytes = 64 << 20;
// Pages of one file.
inline constexpr size_t kMaxPages = 1000;
// One page.
inline constexpr size_t kMaxPageBytes = 4096;
// Markdown text one reader produces before it is paged.
inline constexpr size_t kMaxTextBytes = kMaxPages * kMaxPageBytes;
// Uncompressed size of all entries of an Office file together, and of one part read from it.
inline constexpr size_t kMaxUnzippedBytes = 64 << 20;
// Display lines of one page, and code points of one display line.
inline constexpr size_t kPageLines = 50;
inline constexpr size_t kPageColumns = 90;
// Shortest XML text that may count as an embedded Base64 file.
inline constexpr size_t kMinEncodedBytes = 1024;
// Nesting of multipart bodies and attached messages.
inline constexpr size_t kMaxEmailDepth = 16;
// Signed envelopes unwrapped inside one another.
inline constexpr size_t kMaxSignatures = 4;
// Nesting of indefinite-length and constructed elements in a signed envelope.
inline constexpr size_t kMaxBERDepth = 32;

// Every reader's failure is of this kind, its message this sentence, ": " and a reason.
inline constexpr base::ErrorKind kErrUnreadable{"the file cannot be read"};
// A size limit above was passed; returned as it is, never wrapped.
inline constexpr base::ErrorKind kErrTooLong{"the file has more than 1000 pages or 64 MB"};
static_assert(kMaxPages == 1000 && kMaxFileBytes == 64u << 20, "kErrTooLong names both limits");

// "the file cannot be read: <reason>", of kind kErrUnreadable.
base::Error Unreadable(std::string_view reason);

}  // namespace ostrel::ingest

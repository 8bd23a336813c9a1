// Reading one file of kind Text or Office into Markdown pages on this computer, without any
// network call: signed envelopes unwrapped, the reader picked by media type, sizes bounded.
//
//   auto [type, known] = ingest::TypeOf(path);
//   auto read = ingest::ReadWithAttachments(type, bytes);
//   if (!read) { /* read.error().Is(kErrUnreadable) or Is(kErrTooLong) */ }
//   for (const std::string& page : read->pages) ...
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "ingest/document_page.h"
#include "ingest/kinds.h"

namespace ostrel::ingest {

struct ReadResult {
  std::vector<std::string> pages;  // Markdown, in reading order
  // PDF and image attachments of an e-mail message, for the cloud to convert.
  std::vector<Attachment> attachments;
};

// The pages and attachments of a file, or kErrUnreadable (with a reason) or kErrTooLong.
base::Result<ReadResult> ReadWithAttachments(const Type& type, std::string_view data);

// The bytes unchanged when the type is not signed, else the content inside its envelopes.
base::Result<std::string> Content(const Type& type, std::string_view data);

// The pages of data by its exact media type, without the checks of ReadWithAttachments; the
// e-mail reader reads attachments of kind Text or Office with it.
base::Result<std::vector<std::string>> Read(std::string_view media_type, std::string_view data);

}  // namespace ostrel::ingest

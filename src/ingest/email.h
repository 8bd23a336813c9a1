// E-mail messages (".eml") as Markdown: the Subject, From, To, Cc and Date lines, then the text
// of the parts in order; attached messages and attached text and Office files are read inline
// under headings, attached PDFs and pictures are handed back for the cloud to convert, and any
// other attachment leaves a one-line note. Nothing inside a message fails: a part that cannot
// be decoded is dropped, and bodies nested past kMaxEmailDepth are dropped silently.
//
//   std::vector<ingest::Attachment> attachments;
//   auto pages = ingest::EmailPages(eml_bytes, attachments);
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "ingest/document_page.h"
#include "ingest/mime.h"

namespace ostrel::ingest {

// The pages of a message; kErrUnreadable "invalid email" when its header cannot be read,
// kErrTooLong past kMaxTextBytes.
base::Result<std::vector<std::string>> EmailPages(std::string_view data,
                                                  std::vector<Attachment>& attachments);

// The Markdown of a message read at `depth` (0 for the message file itself).
base::Result<std::string> EmailMarkdown(std::string_view data, size_t depth,
                                        std::vector<Attachment>& attachments);

// The content decoded by the part's Content-Transfer-Encoding; nullopt when it is broken.
std::optional<std::string> TransferDecoded(const MimeHeader& header, std::string_view content);

// The name of an attachment, last path element only; empty when the part has none.
std::string AttachmentName(const MimeHeader& header, const MediaType& type);

// The parts of a multipart body: each one's header and raw content, up to the first that does
// not read.
std::vector<MimeMessage> MultipartParts(std::string_view body, std::string_view boundary);

}  // namespace ostrel::ingest

// E-mail messages and their MIME pieces: header blocks, media types, encoded words and the
// transfer encodings, read on any bytes without fault.
#include <cstdlib>

#include "fuzz/fuzz.h"
#include "ingest/email.h"
#include "ingest/limits.h"
#include "ingest/mime.h"

OSTREL_FUZZ_TARGET(email, data, size) {
  using namespace ostrel;
  std::string_view bytes = fuzz::Text(data, size);
  std::vector<ingest::Attachment> attachments;
  if (auto pages = ingest::EmailPages(bytes, attachments)) {
    size_t total = 0;
    for (const std::string& page : *pages) total += page.size();
    if (total > ingest::kMaxTextBytes) std::abort();
  }
  for (const ingest::Attachment& a : attachments) {
    if (a.name.find('/') != std::string::npos) std::abort();  // a name is never a path
  }
  if (auto message = ingest::ReadMessage(bytes)) {
    for (const auto& [name, value] : message->header.fields) {
      (void)ingest::ParseMediaType(value);
      (void)ingest::DecodeWords(value);
    }
  }
  (void)ingest::DecodeQuotedPrintable(bytes);
  (void)ingest::DecodeBase64Body(bytes);
}

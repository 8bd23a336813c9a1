#include "ingest/read.h"

#include "ingest/decode_text.h"
#include "ingest/limits.h"
#include "ingest/pages.h"
#include "runes/runes.h"

namespace ostrel::ingest {
namespace {

// The readers of the other local formats plug in here, one per media type. Until a format's
// reader exists, its files are refused as unreadable rather than read wrongly.
base::Error NoReader(std::string_view what) {
  return Unreadable(std::string(what) + " is not read yet");
}

// The content inside the signed envelopes of data.
base::Result<std::string> Unsign(std::string_view /*data*/) {
  return base::Fail(NoReader("a signed file"));
}

// The pages of an e-mail message and its PDF and image attachments.
base::Result<ReadResult> ReadEmail(std::string_view /*data*/) {
  return base::Fail(NoReader("message/rfc822"));
}

std::string NormalizeLineEnds(std::string text) {
  size_t w = 0;
  for (size_t r = 0; r < text.size(); ++r) {
    if (text[r] == '\r' && r + 1 < text.size() && text[r + 1] == '\n') continue;
    text[w++] = text[r];
  }
  text.resize(w);
  return text;
}

bool Blank(const std::vector<std::string>& pages) {
  for (const std::string& p : pages) {
    if (!runes::TrimSpace(p).empty()) return false;
  }
  return true;
}

}  // namespace

base::Result<std::vector<std::string>> Read(std::string_view media_type, std::string_view data) {
  if (media_type == kXlsxMediaType || media_type == kDocxMediaType ||
      media_type == kPptxMediaType) {
    return base::Fail(NoReader(media_type));
  }
  auto text = DecodeText(data);
  if (!text) return base::Fail(text.error());
  if (text->size() > kMaxTextBytes) return base::Fail(kErrTooLong);
  if (media_type == "text/csv" || media_type == "application/xml") {
    return base::Fail(NoReader(media_type));
  }
  return Pages(NormalizeLineEnds(std::move(*text)));
}

base::Result<ReadResult> ReadWithAttachments(const Type& type, std::string_view data) {
  if (!Local(type)) return base::Fail(Unreadable(type.media_type + " is not read locally"));
  if (data.size() > kMaxFileBytes) return base::Fail(kErrTooLong);
  std::string unwrapped;
  if (type.signed_) {
    auto content = Unsign(data);
    if (!content) return base::Fail(content.error());
    unwrapped = std::move(*content);
    data = unwrapped;
  }
  ReadResult result;
  if (type.media_type == "message/rfc822") {
    auto email = ReadEmail(data);
    if (!email) return base::Fail(email.error());
    result = std::move(*email);
  } else {
    auto pages = Read(type.media_type, data);
    if (!pages) return base::Fail(pages.error());
    result.pages = std::move(*pages);
  }
  if (Blank(result.pages)) return base::Fail(Unreadable("no text"));
  if (result.pages.size() > kMaxPages) return base::Fail(kErrTooLong);
  return result;
}

base::Result<std::string> Content(const Type& type, std::string_view data) {
  if (!type.signed_) return std::string(data);
  return Unsign(data);
}

}  // namespace ostrel::ingest

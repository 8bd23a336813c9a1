/*
 * Routes the bytes of one file to the reader for its type and bounds what comes out.
 * ReadWithAttachments refuses types not read locally and oversized files, unwraps signed ones,
 * then hands e-mail to EmailPages and the rest to Read. Its checks for blank results and page
 * count come last, so they cover both paths. Read produces Markdown and cuts it with Pages, except
 * for Word and slide files, whose readers return pages themselves.
 */
#include "ingest/read.h"

#include "ingest/csv_table.h"
#include "ingest/decode_text.h"
#include "ingest/email.h"
#include "ingest/fattura.h"
#include "ingest/limits.h"
#include "ingest/office.h"
#include "ingest/pages.h"
#include "ingest/signed.h"
#include "ingest/xlsx.h"
#include "ingest/xml_code_block.h"
#include "runes/runes.h"

namespace ostrel::ingest {
namespace {

// The pages of an e-mail message and its PDF and image attachments.
base::Result<ReadResult> ReadEmail(std::string_view data) {
  ReadResult result;
  auto pages = EmailPages(data, result.attachments);
  if (!pages) return base::Fail(pages.error());
  result.pages = std::move(*pages);
  return result;
}

// Compacts the text in place: w never passes r, so no unread byte is overwritten. Only a carriage
// return directly before a line feed is dropped; "a\r\nb\rc" becomes "a\nb\rc".
std::string NormalizeLineEnds(std::string text) {
  size_t w = 0;
  for (size_t r = 0; r < text.size(); ++r) {
    if (text[r] == '\r' && r + 1 < text.size() && text[r + 1] == '\n') continue;
    text[w++] = text[r];
  }
  text.resize(w);
  return text;
}

// Also true for an empty list of pages.
bool Blank(const std::vector<std::string>& pages) {
  for (const std::string& p : pages) {
    if (!runes::TrimSpace(p).empty()) return false;
  }
  return true;
}

}  // namespace

base::Result<std::vector<std::string>> Read(std::string_view media_type, std::string_view data) {
  if (media_type == kXlsxMediaType) {
    auto tables = WorkbookTables(data);
    if (!tables) return base::Fail(tables.error());
    if (tables->size() > kMaxTextBytes) return base::Fail(kErrTooLong);
    return Pages(*tables);
  }
  if (media_type == kDocxMediaType) return WordPages(data);
  if (media_type == kPptxMediaType) return SlidePages(data);
  // Every media type not handled above is decoded as text, including ones Read does not know, so
  // the caller must have chosen a type that fits.
  auto text = DecodeText(data);
  if (!text) return base::Fail(text.error());
  // The limit applies to the decoded text, before CSV or XML is turned into Markdown.
  if (text->size() > kMaxTextBytes) return base::Fail(kErrTooLong);
  if (media_type == "text/csv") {
    auto table = CsvTable(*text);
    if (!table) return base::Fail(table.error());
    *text = std::move(*table);
  } else if (media_type == "application/xml") {
    // XML that does not parse as an invoice is no error; it falls through and is shown as a code
    // block.
    if (auto invoice = ParseFattura(*text)) {
      return Pages(NormalizeLineEnds(FatturaMarkdown(*invoice)));
    }
    auto block = XmlCodeBlock(*text);
    if (!block) return base::Fail(block.error());
    *text = std::move(*block);
  }
  return Pages(NormalizeLineEnds(std::move(*text)));
}

base::Result<ReadResult> ReadWithAttachments(const Type& type, std::string_view data) {
  if (!Local(type)) return base::Fail(Unreadable(type.media_type + " is not read locally"));
  if (data.size() > kMaxFileBytes) return base::Fail(kErrTooLong);
  // Declared outside the branch because data becomes a view into it and is read until the function
  // ends.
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
  // Pages gives one empty page for an empty text, so testing for an empty list would not catch a
  // file without text.
  if (Blank(result.pages)) return base::Fail(Unreadable("no text"));
  if (result.pages.size() > kMaxPages) return base::Fail(kErrTooLong);
  return result;
}

base::Result<std::string> Content(const Type& type, std::string_view data) {
  if (!type.signed_) return std::string(data);
  return Unsign(data);
}

}  // namespace ostrel::ingest

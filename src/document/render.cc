/*
 * Parses the Markdown, lets Write choose a writer by format, and passes the bytes through the
 * export limit. The page, Word and slide formats go through Prepare first, while the spreadsheet
 * and Markdown writers get the parsed content directly, without the checks Prepare makes.
 */
#include "document/render.h"

#include "base/quote.h"
#include "document/docx.h"
#include "document/markdown.h"
#include "document/pdf_slides.h"
#include "document/pdf_writer.h"
#include "document/pptx.h"
#include "document/prepare.h"
#include "document/refusal.h"
#include "document/xlsx.h"

namespace ostrel::document {
namespace {

base::Result<std::string> RenderPrepared(const base::Context& ctx, const agent::Document& document,
                                         const std::vector<Block>& blocks, PreparedWriter writer) {
  // Prepare takes its blocks by value and moves them on, so this copy leaves the caller's parsed
  // document intact for another format.
  auto prepared = Prepare(ctx, document, blocks);
  if (!prepared) return std::unexpected(prepared.error());
  return writer(prepared->title, prepared->blocks, document.created, prepared->look);
}

// One line per format.
base::Result<std::string> Write(const base::Context& ctx, const agent::Document& document,
                                const ParsedMarkdown& parsed, std::string_view format) {
  if (format == ".pdf") {
    return RenderPrepared(ctx, document, parsed.blocks,
                          document.slides ? RenderSlidesPdf : RenderPdf);
  }
  if (format == ".xlsx") return RenderXlsx(document.title, parsed.blocks);
  if (format == ".pptx") return RenderPrepared(ctx, document, parsed.blocks, RenderPptx);
  if (format == ".docx") return RenderPrepared(ctx, document, parsed.blocks, RenderDocx);
  if (format == ".md") return RenderMarkdown(document.title, parsed);
  // A plain failure rather than a refusal, so RefusalCode finds no code in it.
  return base::Fail("document: no format " + base::Quote(format));
}

}  // namespace

base::Result<std::string> WithinExportLimit(std::string bytes) {
  // Exactly 52428800 bytes still pass. The check runs on the finished file, after all the work of
  // writing it.
  if (static_cast<int64_t>(bytes.size()) > kMaxExportBytes) {
    return Refuse(kTooLarge, "the document would have " + std::to_string(bytes.size()) +
                                 " bytes, more than the " + std::to_string(kMaxExportBytes) +
                                 " a document may have");
  }
  return bytes;
}

base::Result<std::string> RenderParsed(const base::Context& ctx, const agent::Document& document,
                                       const ParsedMarkdown& parsed, std::string_view format) {
  auto bytes = Write(ctx, document, parsed, format);
  if (!bytes) return bytes;
  return WithinExportLimit(std::move(*bytes));
}

base::Result<std::string> Render(const base::Context& ctx, const agent::Document& document,
                                 std::string_view format) {
  // Parsing comes before the format is looked at, so a parse refusal such as bad_chart is returned
  // for any format, even an unknown one.
  auto parsed = ParseDocument(document.markdown);
  if (!parsed) return std::unexpected(parsed.error());
  return RenderParsed(ctx, document, *parsed, format);
}

}  // namespace ostrel::document

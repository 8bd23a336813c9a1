// Rendering a stored document into the bytes of one file format. Every call reads the Markdown,
// prepares it and writes anew; nothing is cached, so a document renders the same way on every
// download, and any number of documents may render at once.
//
//   base::Result<std::string> docx = Render(ctx, document, ".docx");
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/types.h"
#include "base/context.h"
#include "base/error.h"
#include "document/blocks.h"

namespace ostrel::document {

// The formats a document is offered in, in this order.
inline constexpr std::array<std::string_view, 5> kFormats = {".pdf", ".docx", ".pptx", ".xlsx",
                                                             ".md"};
inline constexpr int64_t kMaxExportBytes = 52428800;

// The file of the format (compared exactly); a refusal the model can correct, or the plain
// error "document: no format ..." for a format that is not one of kFormats.
base::Result<std::string> Render(const base::Context& ctx, const agent::Document& document,
                                 std::string_view format);

// Render of an already read document.
base::Result<std::string> RenderParsed(const base::Context& ctx, const agent::Document& document,
                                       const ParsedMarkdown& parsed, std::string_view format);

// The too_large refusal when the bytes are more than kMaxExportBytes.
base::Result<std::string> WithinExportLimit(std::string bytes);

}  // namespace ostrel::document

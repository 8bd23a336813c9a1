// The Markdown export: the document's own Markdown for other applications, with a title
// heading in front when it lacks one, each chart fence as a table of its numbers and each
// picture as its description in italics; every other byte as written.
//
//   std::string md = RenderMarkdown(document.title, parsed);
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agent/types.h"
#include "document/blocks.h"

namespace ostrel::document {

std::string RenderMarkdown(std::string_view title, const ParsedMarkdown& parsed);

// A replacement of the source from start to end.
struct Span {
  size_t start = 0, end = 0;
  std::string text;
  bool operator==(const Span&) const = default;
};

// The source range of an image, from its "!" to its last ")" or "]"; nothing when it cannot
// be bounded.
std::optional<std::pair<size_t, size_t>> ImageSpan(const ParsedMarkdown& parsed, cmark_node* image);
// The lines of a chart fence, its closing line included, and the table that replaces them.
Span ChartSpan(const ParsedMarkdown& parsed, cmark_node* fence);
// The offset after the fence's closing line (after its last content line when it has none).
size_t FenceEnd(const ParsedMarkdown& parsed, cmark_node* fence);
// The chart as a Markdown table of its numbers, ending in a line feed.
std::string ChartTable(const agent::Chart& chart);
// A text as table cell content: white space collapsed and trimmed, "|" escaped.
std::string TableCell(std::string_view text);
// "*text*" trimmed, or nothing for a blank text.
std::string Emphasized(std::string_view text);

}  // namespace ostrel::document

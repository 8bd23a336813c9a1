// Word-processing documents and presentations as Markdown pages. Both are zip archives of XML
// parts; one routine turns any part into Markdown by the local names of its elements, so the
// word-processing and drawing vocabularies read alike: paragraphs, headings by English style
// identifiers, line breaks, tabs and tables (a table inside a cell flattened into the cell).
//
//   auto pages = ingest::WordPages(docx_bytes);   // headers, body, footers
//   auto slides = ingest::SlidePages(pptx_bytes); // a page (at least) per slide, in number order
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "ingest/xml.h"
#include "ingest/zip.h"

namespace ostrel::ingest {

// The Markdown of entry `index` of the archive; kErrUnreadable with the reason when the entry
// does not open or is no well-formed UTF-8 XML.
base::Result<std::string> PartMarkdown(const Zip& zip, size_t index);

// The Markdown of one part's XML text.
base::Result<std::string> PartMarkdownOf(std::string_view xml);

// The heading level (0 to 6) that the "val" attributes of a paragraph style name: "Title" is 1,
// "HeadingN" is N for N from 1 to 6, matched without regard to case.
int HeadingLevel(const std::vector<XmlAttr>& attrs);

// The pages of a DOCX file: its headers, body and footers, repeated texts kept once.
base::Result<std::vector<std::string>> WordPages(std::string_view data);

// The pages of a PPTX file: each slide paged by itself, in ascending slide number.
base::Result<std::vector<std::string>> SlidePages(std::string_view data);

}  // namespace ostrel::ingest

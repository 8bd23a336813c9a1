// Cutting Markdown into pages small enough to show a model as one unit: at most kMaxPageBytes
// bytes and kPageLines display lines of kPageColumns code points. Cuts fall on a paragraph end
// or a line end where one lies in the second half of what fits; a table cut in two gets its
// header and delimiter rows again at the top of the next page, a fenced code block its opening
// fence line. Without those carried headers, the pages joined give the text back exactly.
//
//   std::vector<std::string> pages = ingest::Pages(markdown);  // at least one page
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ostrel::ingest {

// The longest carried header (table header or fence line).
inline constexpr size_t kMaxCarriedHeaderBytes = 1024;

// The pages of a text; one empty page for the empty text.
std::vector<std::string> Pages(std::string_view text);

}  // namespace ostrel::ingest

// The text of an HTML part, on an HTML tokenizer of our own: runs of white space in text collapse
// to one blank, character references are decoded (numeric and every named one), the content of
// head, style and script is skipped, and paragraph, division, table row, list item, line break
// and heading tags end a line. Script and style content is raw text; title and textarea content
// is text in which only character references count.
//
//   ingest::HtmlText("<p>Caf&eacute;</p><script>x<y</script>");  // "\nCafé \n"
#pragma once

#include <string>
#include <string_view>

namespace ostrel::ingest {

std::string HtmlText(std::string_view html);

// The text with its character references decoded, as HTML text content reads them.
std::string DecodeHtmlReferences(std::string_view text);

}  // namespace ostrel::ingest

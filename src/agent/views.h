// The views of read pages and scans that the model sees in place of the records, and the
// cutting of a page into the numbered passages that answers cite.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/types.h"
#include "base/error.h"

namespace ostrel::agent {

// Longest passage, in code points.
inline constexpr size_t kMaxPassageRunes = 1200;

struct SourcePassage {
  int64_t index = 0;      // "passage_index": its number within the page, from 0
  std::string text;       // "text"
  int64_t paragraph = 0;  // the paragraph it comes from, from 0; not written
  bool operator==(const SourcePassage&) const = default;
};

// The view of one read page.
struct SourceView {
  std::string ref;
  std::string title;  // the document name
  std::string date;   // left out when empty
  std::string added;  // left out when empty
  std::string location;
  std::string url;                      // left out when empty
  std::vector<SourcePassage> passages;  // null when the page's text is blank
  bool operator==(const SourceView&) const = default;
};

// The page's place in its document: "page 3", or "page 3 of 12" when the count is known.
std::string Location(const SourcePage& page);

// The passages of a page's Markdown, in order. The same Markdown always gives the same passages,
// so a citation's passage number can be found again.
std::vector<SourcePassage> PagePassages(std::string_view markdown);

// The passages of the paragraph that holds passage n, in order; none when n is out of range.
std::vector<SourcePassage> ParagraphPassages(std::span<const SourcePassage> passages, size_t n);

// A paragraph cut into pieces, one per Markdown list item; text before the first item is a
// piece of its own. The pieces keep their line breaks.
std::vector<std::string_view> ListItems(std::string_view paragraph);

std::vector<SourceView> SourceViews(std::span<const SourcePage> pages);

// The read-pages view: {"sources": [...], "note": note (left out when empty)}.
base::Result<std::string> ReadPagesContent(std::span<const SourcePage> pages,
                                           std::string_view note);

// The JSON of a scan's view, with rows dropped from the end until it fits in `limit` bytes or
// no row is left ("omitted_rows" tells how many were dropped). It may still exceed the limit.
base::Result<std::string> ScanContent(int64_t index, std::string_view note, size_t limit,
                                      const Scan& scan);

}  // namespace ostrel::agent

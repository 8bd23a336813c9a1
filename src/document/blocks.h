// The block model every document writer reads: Markdown read into a flat list of blocks in
// document order, each holding its text as styled runs. Lists and quotes are expressed by
// indent, number and quote rather than nesting. The syntax tree and the decoded charts of the
// reading are kept for the Markdown export.
//
//   auto parsed = ParseDocument(markdown);
//   if (!parsed) return std::unexpected(parsed.error());  // the bad_chart refusal
//   for (const Block& b : parsed->blocks) ...
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/types.h"
#include "base/error.h"
#include "document/picture.h"

struct cmark_node;

namespace ostrel::document {

// A stretch of inline text in one style. The text may be "\n" (a hard line break) or " " (a
// soft one).
struct Run {
  std::string text;
  bool bold = false;
  bool italic = false;
  bool mono = false;   // a code span or a line of a code block
  bool muted = false;  // inside a block quote
  bool operator==(const Run&) const = default;
};

// The hard line break; it also separates the lines of CodeRuns.
const Run& LineBreak();

enum class BlockKind : int {
  kParagraph = 0,
  kHeading = 1,
  kListItem = 2,  // the first paragraph of an item, or an empty marker block
  kCode = 3,      // a code block that is no chart, or an HTML block
  kRule = 4,
  kTable = 5,
  kChart = 6,  // a fenced block of language "chart"
  kImage = 7,  // a paragraph of one image and nothing else
};

using Cell = std::vector<Run>;
using Row = std::vector<Cell>;

struct Block {
  BlockKind kind = BlockKind::kParagraph;
  int level = 0;   // headings: 1 to 6
  int indent = 0;  // one per enclosing list item and block quote
  int number = 0;  // list items: the ordinal, 0 for a bullet
  bool quote = false;
  std::vector<Run> runs;           // also an image's description
  std::vector<std::string> lines;  // code
  std::optional<agent::Chart> chart;
  std::vector<Row> rows;  // the header row first
  std::string image;      // the destination as the parser gives it
  // Filled by preparation: the drawn chart or the decoded image.
  std::shared_ptr<const Picture> picture;

  // "3." for a numbered item, "•" for a bullet.
  std::string Marker() const;
  bool operator==(const Block&) const = default;
};

// Owns a syntax tree.
struct TreeDeleter {
  void operator()(cmark_node* node) const;
};
using Tree = std::unique_ptr<cmark_node, TreeDeleter>;

// The byte offsets of a source's line starts, to turn the parser's line and column into
// offsets.
class LineStarts {
 public:
  LineStarts() = default;
  explicit LineStarts(std::string_view source);
  // The offset of a 1-based line and byte column, clamped to the source.
  size_t Offset(int line, int column) const;
  // The offset where the 1-based line starts (the source's size past the last line).
  size_t LineStart(int line) const;
  // The offset of the line's end, before its line ending.
  size_t LineEnd(std::string_view source, int line) const;
  size_t size() const { return starts_.size(); }

 private:
  std::vector<size_t> starts_;
  size_t end_ = 0;
};

struct ParsedMarkdown {
  std::string source;
  Tree tree;
  LineStarts line_starts;
  std::vector<Block> blocks;
  // Each chart fence that decoded, by its node.
  std::map<const cmark_node*, agent::Chart> charts;

  // The node's start offset in the source.
  size_t StartOffset(cmark_node* node) const;
};

// The syntax tree of the source: tables and strikethrough, nothing else beyond CommonMark.
Tree ParseTree(std::string_view source);
// The blocks of a tree; the bad_chart refusal at the first chart fence that does not decode.
base::Result<ParsedMarkdown> ReadBlocks(std::string source, Tree tree);
// ParseTree then ReadBlocks.
base::Result<ParsedMarkdown> ParseDocument(std::string_view markdown);

// A paragraph's only child when it is an image, else nullptr.
cmark_node* OnlyImage(cmark_node* paragraph);
// A fenced code block whose language is exactly "chart".
bool IsChart(cmark_node* code_block);
// The runs of a node's inline children in the style (whose text is unused).
std::vector<Run> Inline(cmark_node* node, const Run& style);

std::string PlainText(const std::vector<Run>& runs);
std::vector<Run> Bolded(std::vector<Run> runs);
// One mono run per line, LineBreak between them.
std::vector<Run> CodeRuns(const std::vector<std::string>& lines);
// Whether the first block is a heading whose text is the title (trimmed, case folded).
bool StartsWithHeading(const std::vector<Block>& blocks, std::string_view title);

}  // namespace ostrel::document

/*
 * Turns Markdown into a flat list of blocks holding styled text runs, with cmark-gfm as the
 * parser. ParseTree builds the node tree, and ReadBlocks walks it through MarkdownReader, which
 * appends to one ParsedMarkdown; nesting survives there as an indent and a quote flag. The tree is
 * kept beside the blocks because decoded charts are keyed by its nodes. LineStarts turns the
 * parser's line and column positions into byte offsets in the same source.
 */
#include "document/blocks.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <algorithm>
#include <mutex>

#include "agent/charts.h"
#include "base/unicode.h"
#include "document/refusal.h"
#include "runes/runes.h"

namespace ostrel::document {
namespace {

std::string_view TypeName(cmark_node* node) { return cmark_node_get_type_string(node); }

// cmark returns null for a node without literal text, and a string_view must not be built from a
// null pointer.
std::string_view Literal(cmark_node* node) {
  const char* s = cmark_node_get_literal(node);
  return s ? s : "";
}

// The state of one reading.
class MarkdownReader {
 public:
  explicit MarkdownReader(ParsedMarkdown* out) : out_(out) {}

  void Children(cmark_node* node, int indent, bool quote) {
    for (cmark_node* c = cmark_node_first_child(node); c; c = cmark_node_next(c)) {
      Node(c, indent, quote);
    }
  }

 private:
  // Leaf nodes append a block; containers recurse with a changed indent or quote. A container with
  // no case of its own is passed through, so its children land at the current level.
  void Node(cmark_node* node, int indent, bool quote) {
    switch (cmark_node_get_type(node)) {
      case CMARK_NODE_HEADING: {
        Block b{.kind = BlockKind::kHeading,
                .level = cmark_node_get_heading_level(node),
                .indent = indent,
                .quote = quote};
        b.runs = Inline(node, Run{});
        Add(std::move(b));
        return;
      }
      case CMARK_NODE_PARAGRAPH: {
        // The image's children are its alt text, which becomes the runs. This block bypasses Add,
        // so its runs are not muted inside a quote.
        if (cmark_node* image = OnlyImage(node)) {
          const char* url = cmark_node_get_url(image);
          Block b{.kind = BlockKind::kImage, .indent = indent};
          b.image = url ? url : "";
          b.runs = Inline(image, Run{});
          out_->blocks.push_back(std::move(b));
          return;
        }
        Block b{.kind = BlockKind::kParagraph, .indent = indent, .quote = quote};
        b.runs = Inline(node, Run{});
        Add(std::move(b));
        return;
      }
      case CMARK_NODE_CODE_BLOCK: {
        // The block is added even when decoding fails, with chart left empty; ReadBlocks looks for
        // that and refuses the document.
        if (IsChart(node)) {
          Block b{.kind = BlockKind::kChart, .indent = indent};
          b.chart = Chart(node);
          out_->blocks.push_back(std::move(b));
          return;
        }
        [[fallthrough]];
      }
      case CMARK_NODE_HTML_BLOCK: {
        Block b{.kind = BlockKind::kCode, .indent = indent, .quote = quote};
        b.lines = Lines(node);
        out_->blocks.push_back(std::move(b));
        return;
      }
      case CMARK_NODE_THEMATIC_BREAK:
        out_->blocks.push_back(Block{.kind = BlockKind::kRule, .indent = indent});
        return;
      case CMARK_NODE_LIST:
        List(node, indent, quote);
        return;
      case CMARK_NODE_BLOCK_QUOTE:
        Children(node, indent + 1, true);
        return;
      default:
        break;
    }
    // Compared by name because extension node types get their values at registration, so they
    // cannot be case labels.
    if (TypeName(node) == "table") {
      Block b{.kind = BlockKind::kTable, .indent = indent};
      b.rows = Table(node);
      out_->blocks.push_back(std::move(b));
      return;
    }
    Children(node, indent, quote);
  }

  // Drops paragraphs with no runs, such as one made up of inline HTML tags alone. An empty heading
  // is kept.
  void Add(Block b) {
    if (b.kind == BlockKind::kParagraph && b.runs.empty()) return;
    if (b.quote) {
      for (Run& r : b.runs) r.muted = true;
    }
    out_->blocks.push_back(std::move(b));
  }

  // Gives each item one block that carries its marker. A list starting at 3 numbers its items 3,
  // 4, 5; a bullet item gets 0, which Marker reads as a bullet. That is why a start of 0 is raised
  // to 1.
  void List(cmark_node* list, int indent, bool quote) {
    int counter = cmark_node_get_list_start(list);
    if (counter <= 0) counter = 1;
    // The parser knows the list's delimiter only for ordered lists.
    bool ordered = cmark_node_get_list_type(list) == CMARK_ORDERED_LIST;
    for (cmark_node* item = cmark_node_first_child(list); item; item = cmark_node_next(item)) {
      int number = ordered ? counter++ : 0;
      // An index, not an iterator, since the recursion below can reallocate the vector.
      size_t at = out_->blocks.size();
      Children(item, indent + 1, quote);
      // The item's first paragraph becomes the marker block, and later blocks of the item follow
      // it unchanged.
      if (out_->blocks.size() > at && out_->blocks[at].kind == BlockKind::kParagraph) {
        out_->blocks[at].kind = BlockKind::kListItem;
        out_->blocks[at].number = number;
        continue;
      }
      // The item is empty or opens with something else, such as code or a nested list. A block
      // without text is put in front to carry the marker.
      out_->blocks.insert(out_->blocks.begin() + at, Block{.kind = BlockKind::kListItem,
                                                           .indent = indent + 1,
                                                           .number = number,
                                                           .quote = quote});
    }
  }

  // Joins the lines with '\n' before decoding, so carriage returns at line ends are gone and there
  // is no trailing newline. Successful charts are also stored under their node.
  std::optional<agent::Chart> Chart(cmark_node* fence) {
    std::string text;
    bool first = true;
    for (const std::string& line : Lines(fence)) {
      if (!first) text += '\n';
      first = false;
      text += line;
    }
    std::optional<agent::Chart> chart = agent::DecodeChart(text);
    if (chart) out_->charts.emplace(fence, *chart);
    return chart;
  }

  // Splits without the line ends. "a\n\nb\n" gives "a", "" and "b": inner blank lines stay, while
  // the final newline adds no extra line.
  static std::vector<std::string> Lines(cmark_node* node) {
    std::vector<std::string> lines;
    std::string_view rest = Literal(node);
    while (!rest.empty()) {
      size_t end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
      lines.emplace_back(line);
    }
    return lines;
  }

  // The first row fixes the width. Under a header of 3 cells, a row of 2 gains an empty cell and a
  // row of 4 loses its last, so every row has the same length.
  static std::vector<Row> Table(cmark_node* table) {
    std::vector<Row> rows;
    size_t columns = 0;
    for (cmark_node* row = cmark_node_first_child(table); row; row = cmark_node_next(row)) {
      Row cells;
      for (cmark_node* c = cmark_node_first_child(row); c; c = cmark_node_next(c)) {
        if (rows.empty() || cells.size() < columns) cells.push_back(Inline(c, Run{}));
      }
      if (rows.empty()) columns = cells.size();
      cells.resize(columns);
      rows.push_back(std::move(cells));
    }
    return rows;
  }

  // Borrowed; it must outlive the reader.
  ParsedMarkdown* out_;
};

void InlineNode(cmark_node* node, const Run& style, std::vector<Run>& out);

void InlineChildren(cmark_node* node, const Run& style, std::vector<Run>& out) {
  for (cmark_node* c = cmark_node_first_child(node); c; c = cmark_node_next(c)) {
    InlineNode(c, style, out);
  }
}

// Emits runs depth first. Each nested style is a copy, so bold or italic ends with its node and
// siblings are unaffected, while text inside both gets both flags.
void InlineNode(cmark_node* node, const Run& style, std::vector<Run>& out) {
  switch (cmark_node_get_type(node)) {
    case CMARK_NODE_TEXT: {
      Run r = style;
      r.text = Literal(node);
      out.push_back(std::move(r));
      return;
    }
    case CMARK_NODE_LINEBREAK:
      out.push_back(LineBreak());
      return;
    case CMARK_NODE_SOFTBREAK:
      out.push_back(
          Run{.text = " ", .bold = style.bold, .italic = style.italic, .mono = style.mono});
      return;
    case CMARK_NODE_EMPH: {
      Run s = style;
      s.italic = true;
      InlineChildren(node, s, out);
      return;
    }
    case CMARK_NODE_STRONG: {
      Run s = style;
      s.bold = true;
      InlineChildren(node, s, out);
      return;
    }
    case CMARK_NODE_CODE: {
      Run r = style;
      r.text = Literal(node);
      r.mono = true;
      out.push_back(std::move(r));
      return;
    }
    // Just the tag is dropped: the text between two tags is a separate node, so "<b>x</b>" leaves
    // "x".
    case CMARK_NODE_HTML_INLINE:
      return;
    // Links, strikethrough and images within text end up here and contribute their inner text in
    // the surrounding style.
    default:
      InlineChildren(node, style, out);
  }
}

// Must run before the extensions are looked up by name, since an unregistered name is not found.
// call_once keeps concurrent first parses from registering twice.
void EnsureExtensions() {
  static std::once_flag once;
  std::call_once(once, [] { cmark_gfm_core_extensions_ensure_registered(); });
}

}  // namespace

const Run& LineBreak() {
  static const Run kLineBreak{.text = "\n"};
  return kLineBreak;
}

std::string Block::Marker() const { return number != 0 ? std::to_string(number) + "." : "\u2022"; }

// Frees the node with all its descendants, so pointers into the tree, including the chart keys,
// die with it.
void TreeDeleter::operator()(cmark_node* node) const { cmark_node_free(node); }

// Records where each line begins, counting "\r\n", "\n" and a lone "\r" as one line end each.
// "a\r\nb\n" gives 0, 3 and 5.
LineStarts::LineStarts(std::string_view source) : end_(source.size()) {
  starts_.push_back(0);
  for (size_t i = 0; i < source.size(); ++i) {
    if (source[i] == '\r' && i + 1 < source.size() && source[i + 1] == '\n') ++i;
    if (source[i] == '\n' || source[i] == '\r') starts_.push_back(i + 1);
  }
}

// Lines count from 1. Those below 1 map to the start of the text and those past the last to its
// end, so callers need no range check.
size_t LineStarts::LineStart(int line) const {
  if (line < 1) return 0;
  if (static_cast<size_t>(line) > starts_.size()) return end_;
  return starts_[line - 1];
}

size_t LineStarts::Offset(int line, int column) const {
  size_t start = LineStart(line);
  size_t offset = start + (column > 0 ? column - 1 : 0);
  return std::min(offset, end_);
}

size_t LineStarts::LineEnd(std::string_view source, int line) const {
  size_t end = std::min(LineStart(line + 1), source.size());
  size_t start = LineStart(line);
  while (end > start && (source[end - 1] == '\n' || source[end - 1] == '\r')) --end;
  return end;
}

size_t ParsedMarkdown::StartOffset(cmark_node* node) const {
  return line_starts.Offset(cmark_node_get_start_line(node), cmark_node_get_start_column(node));
}

Tree ParseTree(std::string_view source) {
  EnsureExtensions();
  cmark_parser* parser = cmark_parser_new(CMARK_OPT_DEFAULT);
  for (const char* name : {"table", "strikethrough"}) {
    // Extensions have to be attached before any text is fed, or tables and strikethrough are
    // parsed as plain text.
    cmark_parser_attach_syntax_extension(parser, cmark_find_syntax_extension(name));
  }
  cmark_parser_feed(parser, source.data(), source.size());
  cmark_node* doc = cmark_parser_finish(parser);
  cmark_parser_free(parser);
  // cmark splits text at characters that might be markup; merging neighbours gives one run per
  // stretch of text.
  cmark_consolidate_text_nodes(doc);
  return Tree(doc);
}

// The tree must come from parsing this same source, because node positions are looked up in its
// line starts. One undecodable chart refuses the whole document.
base::Result<ParsedMarkdown> ReadBlocks(std::string source, Tree tree) {
  ParsedMarkdown out;
  // Built before the move below empties the parameter.
  out.line_starts = LineStarts(source);
  out.source = std::move(source);
  out.tree = std::move(tree);
  MarkdownReader(&out).Children(out.tree.get(), 0, false);
  for (const Block& b : out.blocks) {
    if (b.kind == BlockKind::kChart && !b.chart) {
      return Refuse(kBadChart,
                    "a chart block needs JSON with show_chart's arguments: type (area, bar, or "
                    "line), title, labels, and series of one value per label");
    }
  }
  return out;
}

base::Result<ParsedMarkdown> ParseDocument(std::string_view markdown) {
  return ReadBlocks(std::string(markdown), ParseTree(markdown));
}

// Any sibling, even a line break, makes this null, and the paragraph is then read as text.
cmark_node* OnlyImage(cmark_node* paragraph) {
  cmark_node* first = cmark_node_first_child(paragraph);
  if (first && cmark_node_get_type(first) == CMARK_NODE_IMAGE && !cmark_node_next(first)) {
    return first;
  }
  return nullptr;
}

// Compares the first word of the fence's info string, case included: "chart wide" matches,
// "charts" and "Chart" do not. Indented code has no fence and is not a chart.
bool IsChart(cmark_node* code_block) {
  int length = 0, offset = 0;
  char character = 0;
  if (!cmark_node_get_fenced(code_block, &length, &offset, &character)) return false;
  const char* info = cmark_node_get_fence_info(code_block);
  std::string_view language = info ? info : "";
  size_t end = 0;
  while (end < language.size() && language[end] != ' ' && language[end] != '\t') ++end;
  return language.substr(0, end) == "chart";
}

std::vector<Run> Inline(cmark_node* node, const Run& style) {
  std::vector<Run> out;
  InlineChildren(node, style, out);
  return out;
}

std::string PlainText(const std::vector<Run>& runs) {
  std::string out;
  for (const Run& r : runs) out += r.text;
  return out;
}

std::vector<Run> Bolded(std::vector<Run> runs) {
  for (Run& r : runs) r.bold = true;
  return runs;
}

// Breaks go between lines, not after the last. A blank line still yields an empty run.
std::vector<Run> CodeRuns(const std::vector<std::string>& lines) {
  std::vector<Run> out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.push_back(LineBreak());
    out.push_back(Run{.text = lines[i], .mono = true});
  }
  return out;
}

// Looks at the first block alone, ignoring case and outer spaces, so a heading "Intro" matches the
// title " intro ".
bool StartsWithHeading(const std::vector<Block>& blocks, std::string_view title) {
  if (blocks.empty() || blocks.front().kind != BlockKind::kHeading) return false;
  std::string text = PlainText(blocks.front().runs);
  return base::EqualFold(runes::TrimSpace(text), runes::TrimSpace(title));
}

}  // namespace ostrel::document

/*
 * Exports a document by copying its source bytes and replacing only the ranges of images and chart
 * fences. RenderMarkdown walks the cmark tree in document order, asks ImageSpan or ChartSpan for
 * each byte range, and copies the source between ranges untouched. The tree thus serves only to
 * find positions and descriptions and is never printed back as Markdown. Line and column numbers
 * from cmark become byte offsets through the line_starts of the parsed document.
 */
#include "document/markdown.h"

#include <cmark-gfm.h>

#include <charconv>
#include <vector>

#include "base/utf8.h"
#include "runes/runes.h"

namespace ostrel::document {
namespace {

// Fixed notation keeps exponents out of the table: 1e21 is written with all its 22 digits. The
// longest finite doubles need somewhat over 300 characters in this form, which the buffer of 400
// holds.
std::string Shortest(double v) {
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, end);
}

std::string_view RightTrimSpaces(std::string_view s) {
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// The offset just after a node's last character.
size_t EndOffset(const ParsedMarkdown& parsed, cmark_node* node) {
  // The end column from cmark counts from 1 and names the last byte itself, so one is added to get
  // an exclusive end.
  return parsed.line_starts.Offset(cmark_node_get_end_line(node), cmark_node_get_end_column(node)) +
         1;
}

// Quote marks count as blank, so a line holding only ">" separates blocks inside a quote as an
// empty line does outside.
bool BlankLine(std::string_view line) {
  for (char c : line) {
    if (c != ' ' && c != '\t' && c != '>' && c != '\r' && c != '\n') return false;
  }
  return true;
}

std::string_view Line(const ParsedMarkdown& parsed, int line) {
  size_t start = parsed.line_starts.LineStart(line);
  return std::string_view(parsed.source)
      .substr(start, parsed.line_starts.LineStart(line + 1) - start);
}

}  // namespace

// White space is only remembered when met and written as one space before the next visible
// character. Leading and trailing runs therefore vanish: "  a \n b  " gives "a b".
std::string TableCell(std::string_view text) {
  std::string out;
  bool space = false;
  while (!text.empty()) {
    base::DecodedRune d = base::DecodeRune(text);
    std::string_view bytes = text.substr(0, d.size);
    text.remove_prefix(d.size);
    if (runes::IsSpace(d.rune)) {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    if (bytes == "|") {
      out += "\\|";
    } else {
      // The source bytes are copied instead of the decoded rune, so bytes that do not decode pass
      // through unchanged.
      out += bytes;
    }
  }
  return out;
}

std::string Emphasized(std::string_view text) {
  std::string_view t = runes::TrimSpace(text);
  if (t.empty()) return "";
  return "*" + std::string(t) + "*";
}

std::string ChartTable(const agent::Chart& chart) {
  std::string out;
  if (!chart.title.empty()) out += "**" + TableCell(chart.title) + "**\n\n";
  out += "| |";
  for (const agent::ChartSeries& s : chart.series) out += " " + TableCell(s.name) + " |";
  out += "\n|---|";
  for (size_t i = 0; i < chart.series.size(); ++i) out += "---:|";
  out += "\n";
  for (size_t i = 0; i < chart.labels.size(); ++i) {
    out += "| " + TableCell(chart.labels[i]) + " |";
    for (const agent::ChartSeries& s : chart.series) {
      // A series with fewer values than there are labels gets empty cells, which keeps every row
      // at the same number of columns. Values beyond the last label are not written.
      out += " " + (i < s.values.size() ? Shortest(s.values[i]) : std::string()) + " |";
    }
    out += "\n";
  }
  return out;
}

// The end is found by searching backwards from a bound, the start of the next node or the end of
// the enclosing block. In "see ![a *b*](/x.png "t") here" the next text starts at 24, the last ")"
// before it is at 23, and the result is {4, 24}.
std::optional<std::pair<size_t, size_t>> ImageSpan(const ParsedMarkdown& parsed,
                                                   cmark_node* image) {
  size_t bound;
  cmark_node* next = cmark_node_next(image);
  if (next && cmark_node_get_start_line(next) == 0) {
    // The parser gives line breaks no position: such a break starts at the end of the line
    // where the image ends.
    bound = parsed.line_starts.LineEnd(parsed.source, cmark_node_get_end_line(image));
  } else if (next) {
    bound = parsed.StartOffset(next);
  } else if (cmark_node* parent = cmark_node_parent(image);
             parent &&
             (cmark_node_get_type(parent) & CMARK_NODE_TYPE_MASK) == CMARK_NODE_TYPE_BLOCK) {
    bound = EndOffset(parsed, parent);
  } else {
    // The last child of a link or emphasis has neither a next node nor a block parent, so it gets
    // no range and the caller leaves it as written.
    return std::nullopt;
  }
  size_t start = parsed.StartOffset(image);
  bound = std::min(bound, parsed.source.size());
  if (start >= bound) return std::nullopt;
  size_t end = std::string_view(parsed.source).substr(0, bound).find_last_of(")]");
  // A bracket before the image's own start belongs to earlier text and cannot close it.
  if (end == std::string_view::npos || end < start) return std::nullopt;
  return std::pair{start, end + 1};
}

size_t FenceEnd(const ParsedMarkdown& parsed, cmark_node* fence) {
  int length = 0, offset = 0;
  char character = '`';
  cmark_node_get_fenced(fence, &length, &offset, &character);
  int lines = 0;
  for (char c :
       std::string_view(cmark_node_get_literal(fence) ? cmark_node_get_literal(fence) : "")) {
    lines += c == '\n';
  }
  int last = cmark_node_get_start_line(fence) + lines;
  size_t end = parsed.line_starts.LineStart(last + 1);
  std::string_view closing = Line(parsed, last + 1);
  // Skips the indentation and quote marks that a surrounding list or quote puts before the closing
  // fence.
  size_t i = 0;
  while (i < closing.size() && (closing[i] == ' ' || closing[i] == '\t' || closing[i] == '>')) ++i;
  std::string_view rest = runes::TrimSpace(closing.substr(i));
  // A closing fence may be longer than the opening one but not shorter, and uses the same
  // character: "~~~~~" closes "~~~~". Otherwise the fence is unclosed and the line after the
  // content is not consumed.
  bool closes = !rest.empty() && rest.size() >= static_cast<size_t>(length) &&
                rest.find_first_not_of(character) == std::string_view::npos;
  return closes ? end + closing.size() : end;
}

Span ChartSpan(const ParsedMarkdown& parsed, cmark_node* fence) {
  Span span;
  int line = cmark_node_get_start_line(fence);
  span.start = parsed.line_starts.LineStart(line);
  size_t fence_at = parsed.StartOffset(fence);
  std::string first = parsed.source.substr(span.start, fence_at - span.start);
  // Later lines need the container's prefix without its list marker: "- " becomes two spaces,
  // while "> " stays as it is.
  std::string continuation = first;
  for (char& c : continuation) {
    if (c != '>' && c != ' ' && c != '\t') c = ' ';
  }
  std::vector<std::string> lines;
  // Without an empty line the table's first line would join the paragraph directly above it.
  // "intro" followed by a fence thus gets a blank line between.
  if (cmark_node_previous(fence) && line > 1 && !BlankLine(Line(parsed, line - 1))) {
    lines.emplace_back();
  }
  auto chart = parsed.charts.find(fence);
  std::string table = chart == parsed.charts.end() ? "" : ChartTable(chart->second);
  if (!table.empty() && table.back() == '\n') table.pop_back();
  // The "<=" lets an empty table still yield one empty line; the final line feed was removed above
  // so that a filled table does not yield an extra one.
  for (size_t at = 0; at <= table.size();) {
    size_t nl = table.find('\n', at);
    if (nl == std::string::npos) nl = table.size();
    lines.push_back(table.substr(at, nl - at));
    at = nl + 1;
  }
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string l = (i == 0 ? first : continuation) + lines[i];
    // Trimming turns the empty line after the title into ">" inside a quote and into nothing
    // inside a list.
    span.text += RightTrimSpaces(l);
    span.text += '\n';
  }
  span.end = FenceEnd(parsed, fence);
  return span;
}

std::string RenderMarkdown(std::string_view title, const ParsedMarkdown& parsed) {
  std::string out;
  if (!title.empty() && !StartsWithHeading(parsed.blocks, title)) {
    out += "# ";
    out += title;
    out += "\n\n";
  }
  size_t written = 0;
  auto replace = [&](size_t start, size_t end, std::string_view text) {
    // Ranges must arrive in ascending order. One that starts inside text already replaced is
    // skipped, as copying from written to start would be impossible.
    if (start < written) return;
    out.append(parsed.source, written, start - written);
    out += text;
    written = end;
  };
  cmark_iter* iter = cmark_iter_new(parsed.tree.get());
  for (cmark_event_type ev; (ev = cmark_iter_next(iter)) != CMARK_EVENT_DONE;) {
    if (ev != CMARK_EVENT_ENTER) continue;
    cmark_node* node = cmark_iter_get_node(iter);
    cmark_node_type type = cmark_node_get_type(node);
    if (type == CMARK_NODE_IMAGE) {
      if (auto range = ImageSpan(parsed, node)) {
        replace(range->first, range->second, Emphasized(PlainText(Inline(node, Run{}))));
      }
      // Jumps to the image's exit event, so the nodes of its description, which may include
      // further images, are not visited on their own.
      cmark_iter_reset(iter, node, CMARK_EVENT_EXIT);
    } else if (type == CMARK_NODE_CODE_BLOCK && IsChart(node)) {
      Span span = ChartSpan(parsed, node);
      replace(span.start, span.end, span.text);
    }
  }
  cmark_iter_free(iter);
  if (written < parsed.source.size()) out.append(parsed.source, written);
  return out;
}

}  // namespace ostrel::document

/*
 * Writes rows of cells as a Markdown table, for full rows and for sparse rows keyed by column.
 * Both forms share one template, Write, which picks the matching Counted and WriteRow by overload.
 * It first measures the rows, dropping blank ones, then writes the first kept row as the header.
 * Cell text is trimmed and escaped on the way out, so no cell can end its column or line.
 */
#include "ingest/markdown_table.h"

#include <algorithm>

#include "runes/runes.h"

namespace ostrel::ingest {

namespace {

// The cell's escaped text appended to out.
void AppendEscaped(std::string& out, std::string_view cell) {
  cell = runes::TrimSpace(cell);
  size_t plain = 0;  // start of the run of bytes that need no escape
  for (size_t i = 0; i < cell.size(); ++i) {
    char c = cell[i];
    if (c != '\\' && c != '|' && c != '<' && c != '\r' && c != '\n') continue;
    out.append(cell.substr(plain, i - plain));
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '|':
      case '<':
        out += '\\';
        out += c;
        break;
      case '\r':
        // Skips the line feed of a pair, so "a\r\nb" becomes "a b" with one blank.
        if (i + 1 < cell.size() && cell[i + 1] == '\n') ++i;
        out += ' ';
        break;
      default:  // '\n'
        out += ' ';
    }
    plain = i + 1;
  }
  out.append(cell.substr(plain));
}

bool Blank(std::string_view cell) { return runes::TrimSpace(cell).empty(); }

// The cells of a row that count: all but its trailing blank ones.
size_t Counted(const std::vector<std::string>& row) {
  size_t n = row.size();
  while (n > 0 && Blank(row[n - 1])) --n;
  return n;
}
// Searches from the highest column down: cells 0 "a", 5 "b" and 7 " " count as 6.
size_t Counted(const SparseRow& row) {
  for (auto it = row.rbegin(); it != row.rend(); ++it) {
    if (!Blank(it->second)) return it->first + 1;
  }
  return 0;
}

void WriteCell(std::string& out, std::string_view cell) {
  out += "| ";
  AppendEscaped(out, cell);
  out += ' ';
}

// Columns from count up to width are written empty, without reading past the row's end.
void WriteRow(std::string& out, const std::vector<std::string>& cells, size_t count, size_t width) {
  for (size_t i = 0; i < width; ++i) WriteCell(out, i < count ? cells[i] : "");
  out += "|\n";
}
void WriteRow(std::string& out, const SparseRow& cells, size_t count, size_t width) {
  size_t next = 0;
  for (auto it = cells.begin(); it != cells.end() && it->first < count; ++it) {
    // Fills the columns missing before this cell, so it lands under its own header.
    for (; next < it->first; ++next) WriteCell(out, "");
    WriteCell(out, it->second);
    next = it->first + 1;
  }
  for (; next < width; ++next) WriteCell(out, "");
  out += "|\n";
}

template <typename Row>
std::string Write(const std::vector<Row>& rows) {
  // Each kept row and how many of its cells count.
  std::vector<std::pair<const Row*, size_t>> kept;
  size_t width = 0;
  for (const Row& row : rows) {
    size_t n = Counted(row);
    if (n == 0) continue;
    kept.emplace_back(&row, n);
    // Markdown readers drop cells beyond the header's columns, so the header must be as wide as
    // the widest row.
    width = std::max(width, n);
  }
  if (kept.empty()) return "";
  std::string out;
  WriteRow(out, *kept[0].first, kept[0].second, width);
  for (size_t i = 0; i < width; ++i) out += "|---";
  out += "|\n";
  for (size_t r = 1; r < kept.size(); ++r) {
    // Later rows are not padded: {"a"} and {"b", "c"} give a header "| a |  |" and a row "| b | c
    // |", while a shorter row ends after its last cell that counts.
    WriteRow(out, *kept[r].first, kept[r].second, kept[r].second);
  }
  return out;
}

}  // namespace

std::string EscapeCell(std::string_view cell) {
  std::string out;
  out.reserve(cell.size());
  AppendEscaped(out, cell);
  return out;
}

std::string MarkdownTable(const Table& rows) { return Write(rows); }

std::string MarkdownTable(const std::vector<SparseRow>& rows) { return Write(rows); }

}  // namespace ostrel::ingest

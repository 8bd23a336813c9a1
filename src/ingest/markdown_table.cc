#include "ingest/markdown_table.h"

#include <algorithm>

#include "runes/runes.h"

namespace ostrel::ingest {

std::string EscapeCell(std::string_view cell) {
  cell = runes::TrimSpace(cell);
  std::string out;
  out.reserve(cell.size());
  for (size_t i = 0; i < cell.size(); ++i) {
    char c = cell[i];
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
        if (i + 1 < cell.size() && cell[i + 1] == '\n') ++i;
        out += ' ';
        break;
      case '\n':
        out += ' ';
        break;
      default:
        out += c;
    }
  }
  return out;
}

namespace {

void WriteRow(std::string& out, const std::vector<std::string>& cells, size_t count, size_t width) {
  for (size_t i = 0; i < width; ++i) {
    out += "| ";
    if (i < count) out += EscapeCell(cells[i]);
    out += ' ';
  }
  out += "|\n";
}

}  // namespace

std::string MarkdownTable(const Table& rows) {
  // Each kept row and how many of its cells count.
  std::vector<std::pair<const std::vector<std::string>*, size_t>> kept;
  size_t width = 0;
  for (const auto& row : rows) {
    size_t n = row.size();
    while (n > 0 && runes::TrimSpace(row[n - 1]).empty()) --n;
    if (n == 0) continue;
    kept.emplace_back(&row, n);
    width = std::max(width, n);
  }
  if (kept.empty()) return "";
  std::string out;
  WriteRow(out, *kept[0].first, kept[0].second, width);
  for (size_t i = 0; i < width; ++i) out += "|---";
  out += "|\n";
  for (size_t r = 1; r < kept.size(); ++r) {
    WriteRow(out, *kept[r].first, kept[r].second, kept[r].second);
  }
  return out;
}

}  // namespace ostrel::ingest

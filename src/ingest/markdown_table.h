// Tables as Markdown: the first row is the header row, padded to the widest row; the body rows
// keep their own cells. Cells are trimmed and escaped so that a cell can never end its row or
// open an HTML tag.
//
//   ingest::MarkdownTable({{"a", "b", "c"}, {"1", "2"}});
//   // "| a | b | c |\n|---|---|---|\n| 1 | 2 |\n"
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::ingest {

using Table = std::vector<std::vector<std::string>>;
// A row by the cells it holds, as (column from 0, text) in ascending column order, each column
// once; the columns between them are empty.
using SparseRow = std::vector<std::pair<size_t, std::string>>;

// The table's Markdown; the empty text when no row holds text. Trailing blank cells of a row
// are dropped, and rows left empty with them.
std::string MarkdownTable(const Table& rows);
// The Markdown of the table whose rows hold these cells, without making the empty ones.
std::string MarkdownTable(const std::vector<SparseRow>& rows);

// The cell trimmed of white space, a backslash doubled, "|" and "<" after a backslash, each line
// break ("\r\n", "\n" or "\r") one blank.
std::string EscapeCell(std::string_view cell);

}  // namespace ostrel::ingest

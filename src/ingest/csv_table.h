// CSV files as one Markdown table. The separator is the one of ",", ";" and tab that the first
// line holds most often (the earlier wins a tie, so "," when none occurs); the reader is
// lenient: records may differ in length, a quote inside an unquoted field is an ordinary
// character, one inside a quoted field need not be doubled, and blank lines give no record.
//
//   auto md = ingest::CsvTable("a;b;c\n1;2;3\n");  // "| a | b | c |\n|---|---|---|\n| 1 | 2 | 3
//   |\n"
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "ingest/markdown_table.h"

namespace ostrel::ingest {

// The separator CsvTable reads `text` with.
char CsvSeparator(std::string_view text);

// The records of `text` read with `separator`.
Table ReadCsv(std::string_view text, char separator);

// The Markdown table of a decoded CSV text; the empty text for a table without text.
base::Result<std::string> CsvTable(std::string_view text);

}  // namespace ostrel::ingest

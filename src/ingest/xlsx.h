// XLSX workbooks as Markdown tables, read by our own code over the zip and XML readers: the
// sheets in workbook order, shared and inline strings, cached formula results, gaps as empty
// cells, and numbers rendered by their cell's format as the sheet shows them.
//
//   auto md = ingest::WorkbookTables(bytes);  // "## Sheet1\n\n| a | b |\n|---|---|\n\n"
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "ingest/markdown_table.h"

namespace ostrel::ingest {

// The Markdown of all sheets: each non-empty sheet as "## name", its table and a blank line.
// Errors: "not an Office file", kErrTooLong, "invalid XLSX".
base::Result<std::string> WorkbookTables(std::string_view data);

struct Sheet {
  std::string name;
  Table rows;  // cell texts as shown
};

// The sheets of a workbook with their cells as shown.
base::Result<std::vector<Sheet>> WorkbookSheets(std::string_view data);

}  // namespace ostrel::ingest

// The workbook writer: a document's tables and charts as sheets, in document order. Table
// cells that read as numbers become typed numbers with a matching number format; a chart
// becomes its data table and a native chart over it. Other blocks are left out.
//
//   SetXlsxScratchFolder(temp_folder);  // once at start-up
//   auto bytes = RenderXlsx(document.title, parsed.blocks);
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "document/blocks.h"

namespace ostrel::document {

// A cell read as a number: its value and the number format that shows it as written.
struct CellNumber {
  double value = 0;
  std::string format;
  bool operator==(const CellNumber&) const = default;
};

// Reads a cell in one notation: point "." (1,234.5) or "," (1.234,5).
std::optional<CellNumber> ReadNumber(std::string_view text, char point);
// Reads a cell given its table's notation ("." or ",", or 0 when undecided).
std::optional<CellNumber> ReadCell(std::string_view text, char notation);
// The notation of a table's body cells: the one more cells read in alone; 0 on a tie.
char TableNotation(const std::vector<std::vector<std::string>>& rows);

// The folder under which the workbook library writes its files, each writing in a folder of
// its own that is removed on every way out. Until it is set, the system's temporary folder.
void SetXlsxScratchFolder(std::string folder);

// The no_table refusal when the blocks hold no table and no chart.
base::Result<std::string> RenderXlsx(std::string_view title, const std::vector<Block>& blocks);

}  // namespace ostrel::document

// Spreadsheet number formats: a cell's value rendered as the sheet shows it, by a built-in
// format id or a custom format code. Codes have up to four sections (positive; negative; zero;
// text) or conditions such as [<100]; literals in quotes or after a backslash; digit
// placeholders 0 # ?, thousands commas and scaling commas, percent, scientific notation,
// fractions; dates and times (with elapsed [h], [m], [s]) in the 1900 or the 1904 date system.
// Colours and locale tags are passed over; a currency tag [$€-407] shows its symbol.
//
//   ingest::FormatNumber(0.256, "0.0%", false);       // "25.6%"
//   ingest::FormatNumber(45000, "d-mmm-yy", false);   // "15-Mar-23"
//   ingest::FormatNumber(1234.5, "#,##0.00", false);  // "1,234.50"
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ostrel::ingest {

// The code of a built-in format id; "General" for an id without one.
std::string_view BuiltinFormat(int id);

// The value as `code` shows it; `date1904` picks the workbook's date system.
std::string FormatNumber(double value, std::string_view code, bool date1904);

// A format code read once, for the many cells that share it: Show gives what FormatNumber
// gives for the code.
//
//   ingest::NumberFormat format("#,##0.00");
//   format.Show(1234.5, false);  // "1,234.50"
class NumberFormat {
 public:
  explicit NumberFormat(std::string_view code);
  NumberFormat(const NumberFormat&);
  NumberFormat(NumberFormat&&) noexcept;
  NumberFormat& operator=(const NumberFormat&);
  NumberFormat& operator=(NumberFormat&&) noexcept;
  ~NumberFormat();

  std::string Show(double value, bool date1904) const;

 private:
  struct Section;
  std::vector<Section> sections_;
  bool conditional_ = false;  // a section has a condition: sections are picked by them
};

// The value in the General format: up to 11 characters, scientific when it does not fit.
std::string GeneralNumber(double value);

}  // namespace ostrel::ingest

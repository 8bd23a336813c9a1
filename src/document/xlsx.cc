/*
 * Turns the tables and charts of a document into the bytes of an .xlsx workbook, one sheet for
 * each. RenderXlsx picks the blocks, has libxlsxwriter write the workbook into a scratch folder of
 * its own, then reads the file back. Table cells are text, so a first pass finds which decimal
 * sign the table uses and a second turns number-like cells into real numbers; chart values skip
 * that and are written as they are. The base folder for scratch files is shared by all renders and
 * guarded by a mutex.
 */
#include "document/xlsx.h"

#include <re2/re2.h>
#include <stdlib.h>
#include <xlsxwriter.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "base/utf8.h"
#include "document/refusal.h"
#include "runes/runes.h"

namespace ostrel::document {

namespace {

// A double keeps 15 significant decimal digits; a longer number stays text, so none of its digits
// change.
constexpr size_t kMaxNumberDigits = 15;
constexpr size_t kMaxColumnWidth = 60;

// Captures the integer part, the decimals and the percent sign: "1,234.50%" gives "1,234", "50"
// and "%". Commas must separate groups of three, so "1,23" does not match. The minus is not
// captured, and ReadNumber looks for it in the text.
const RE2& PointNumber() {
  static const RE2* re = new RE2(R"(^-?(\d{1,3}(?:,\d{3})+|\d+)(?:\.(\d+))?(%?)$)");
  return *re;
}

// The same with the signs swapped. "1.234" matches both patterns, as 1234 here and as 1.234 above,
// which is why ReadCell needs the table's notation.
const RE2& CommaNumber() {
  static const RE2* re = new RE2(R"(^-?(\d{1,3}(?:\.\d{3})+|\d+)(?:,(\d+))?(%?)$)");
  return *re;
}

// Hold this while using the reference ScratchFolder() returns.
std::mutex scratch_mu;
std::string& ScratchFolder() {
  static std::string* folder = new std::string;
  return *folder;
}

// A folder of one writing, removed with its files when the writing ends, however it ends.
class ScratchDir {
 public:
  static base::Result<ScratchDir> Make() {
    std::string base;
    {
      // The lock covers only the copy, so file system work does not hold up other renders.
      std::lock_guard lock(scratch_mu);
      base = ScratchFolder();
    }
    std::error_code ec;
    if (base.empty()) base = std::filesystem::temp_directory_path(ec).string();
    // An error here is not checked on its own: if the folder is missing, mkdtemp fails next.
    std::filesystem::create_directories(base, ec);
    std::string pattern = base + "/xlsx-XXXXXX";
    // mkdtemp replaces the X's in place, so pattern then holds the path of a new folder that no
    // other render shares.
    if (mkdtemp(pattern.data()) == nullptr) {
      return base::Fail("xlsx: cannot make a scratch folder in " + base);
    }
    return ScratchDir(pattern);
  }
  // The source's path is cleared so that its destructor does not remove the folder the new object
  // now owns.
  ScratchDir(ScratchDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  ~ScratchDir() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  explicit ScratchDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

base::Error XlsxError(std::string_view what, lxw_error err) {
  return base::Error("xlsx: " + std::string(what) + ": " + lxw_strerror(err));
}

// Column letters of a column from 1: 1 is "A", 27 is "AA".
std::string ColumnLetters(size_t column) {
  std::string out;
  // These digits run from 1 to 26 with no zero, hence the minus 1 in both places. For 28, 27 % 26
  // = 1 gives "B" and 27 / 26 = 1 then gives "A": "AB".
  for (; column > 0; column = (column - 1) / 26)
    out.insert(out.begin(), char('A' + (column - 1) % 26));
  return out;
}

// Trimmed because the number patterns accept no blanks around the digits.
std::string CellText(const Cell& cell) { return std::string(runes::TrimSpace(PlainText(cell))); }

// The sheet's styles of number formats, made once per format.
class NumberStyles {
 public:
  explicit NumberStyles(lxw_workbook* wb) : wb_(wb) {}
  // Returns null for "0", which leaves the cell in the default format. The workbook owns the
  // formats, so the pointers are valid only as long as it is open.
  lxw_format* Style(const std::string& format) {
    if (format == "0") return nullptr;
    auto [it, fresh] = styles_.try_emplace(format, nullptr);
    if (fresh) {
      it->second = workbook_add_format(wb_);
      format_set_num_format(it->second, format.c_str());
    }
    return it->second;
  }

 private:
  lxw_workbook* wb_;
  std::map<std::string, lxw_format*> styles_;
};

// One table on one sheet; `numbers` holds cells already known as numbers (the chart values).
base::Status WriteSheet(lxw_workbook* wb, lxw_worksheet* ws,
                        const std::vector<std::vector<std::string>>& rows, lxw_format* header,
                        const std::map<std::pair<size_t, size_t>, double>& numbers = {}) {
  // The header row is left out, so a column title such as "1,5" has no say in the notation.
  std::vector<std::vector<std::string>> body(rows.begin() + (rows.empty() ? 0 : 1), rows.end());
  char notation = TableNotation(body);
  NumberStyles styles(wb);
  std::vector<size_t> widths;
  for (size_t r = 0; r < rows.size(); ++r) {
    for (size_t c = 0; c < rows[r].size(); ++c) {
      const std::string& text = rows[r][c];
      if (widths.size() <= c) widths.resize(c + 1, 0);
      // Counts characters, not bytes, so accented or Cyrillic text does not widen the column twice
      // over.
      widths[c] = std::max(widths[c], base::RuneCount(text));
      lxw_error err;
      auto known = numbers.find({r, c});
      std::optional<CellNumber> number;
      // Header cells stay text even when they look like numbers, and known values are not parsed
      // again.
      if (r > 0 && known == numbers.end()) number = ReadCell(text, notation);
      if (r == 0) {
        err = worksheet_write_string(ws, lxw_row_t(r), lxw_col_t(c), text.c_str(), header);
      } else if (known != numbers.end()) {
        err = worksheet_write_number(ws, lxw_row_t(r), lxw_col_t(c), known->second, nullptr);
      } else if (number) {
        err = worksheet_write_number(ws, lxw_row_t(r), lxw_col_t(c), number->value,
                                     styles.Style(number->format));
      } else {
        err = worksheet_write_string(ws, lxw_row_t(r), lxw_col_t(c), text.c_str(), nullptr);
      }
      if (err != LXW_NO_ERROR) {
        return base::Fail(XlsxError("cell " + ColumnLetters(c + 1) + std::to_string(r + 1), err));
      }
    }
  }
  for (size_t c = 0; c < widths.size(); ++c) {
    // Two characters of margin, capped at 60: a longest text of 10 gives 12, one of 59 gives 60.
    double width = double(std::min(widths[c] + 2, kMaxColumnWidth));
    lxw_error err = worksheet_set_column(ws, lxw_col_t(c), lxw_col_t(c), width, nullptr);
    if (err != LXW_NO_ERROR) return base::Fail(XlsxError("column width", err));
  }
  return {};
}

// The shortest digits that read back as the same double, without an exponent. The text only sets
// the column's width, as the cell takes its value from the numbers map.
std::string ShortestDecimal(double v) {
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return ec == std::errc() ? std::string(buf, end) : std::string();
}

// Writes the chart's data as a table, labels in column A and one series per column from B, then
// adds a chart that refers to those cells.
base::Status WriteChart(lxw_workbook* wb, lxw_worksheet* ws, const std::string& sheet,
                        lxw_format* header, const agent::Chart& chart) {
  std::vector<std::vector<std::string>> rows(1 + chart.labels.size());
  rows[0].push_back("");
  for (const agent::ChartSeries& s : chart.series) rows[0].push_back(s.name);
  // The values are numbers as they stand: read back from their text, 2.125 or sixteen digits
  // would become text and the chart would draw nothing.
  std::map<std::pair<size_t, size_t>, double> numbers;
  for (size_t i = 0; i < chart.labels.size(); ++i) {
    rows[i + 1].push_back(chart.labels[i]);
    for (size_t j = 0; j < chart.series.size(); ++j) {
      // A series with fewer values than labels is filled up with 0.
      double v = i < chart.series[j].values.size() ? chart.series[j].values[i] : 0;
      rows[i + 1].push_back(ShortestDecimal(v));
      numbers[{i + 1, j + 1}] = v;
    }
  }
  if (auto s = WriteSheet(wb, ws, rows, header, numbers); !s) return s;

  uint8_t type = chart.type == "area"  ? LXW_CHART_AREA
                 : chart.type == "bar" ? LXW_CHART_COLUMN
                                       : LXW_CHART_LINE;
  lxw_chart* c = workbook_add_chart(wb, type);
  if (c == nullptr) return base::Fail("xlsx: cannot add the chart");
  std::string ref = "'";
  // The sheet's name stands in single quotes because it contains a space, and a quote within it is
  // doubled.
  for (char ch : sheet) ref += ch == '\'' ? std::string("''") : std::string(1, ch);
  ref += "'";
  // The header takes row 1, so three labels fill rows 2 to 4 and last is "4".
  std::string last = std::to_string(chart.labels.size() + 1);
  for (size_t j = 0; j < chart.series.size(); ++j) {
    std::string col = ColumnLetters(j + 2);
    std::string categories = "=" + ref + "!$A$2:$A$" + last;
    std::string values = "=" + ref + "!$" + col + "$2:$" + col + "$" + last;
    lxw_chart_series* series = chart_add_series(c, categories.c_str(), values.c_str());
    if (series == nullptr) return base::Fail("xlsx: cannot add a chart series");
    std::string name = ref + "!$" + col + "$1";
    chart_series_set_name(series, ("=" + name).c_str());
  }
  chart_title_set_name(c, chart.title.c_str());
  chart_legend_set_position(c, LXW_CHART_LEGEND_BOTTOM);
  lxw_chart_options options{};
  // Scales the library's default of 480 by 288 pixels to 640 by 320.
  options.x_scale = 640.0 / 480.0;
  options.y_scale = 320.0 / 288.0;
  // Leaves one empty column beside the data: two series fill A to C, and the chart starts at index
  // 4, column E.
  lxw_error err =
      worksheet_insert_chart_opt(ws, 0, lxw_col_t(chart.series.size() + 2), c, &options);
  if (err != LXW_NO_ERROR) return base::Fail(XlsxError("chart", err));
  return {};
}

// Closes a workbook abandoned by an early return, which also frees it. The normal path releases
// the pointer first.
struct WorkbookCloser {
  void operator()(lxw_workbook* wb) const { workbook_close(wb); }
};

}  // namespace

// Reads text as a number together with the format that shows it the same way: with point '.',
// "1,234.50" gives 1234.5 and "#,##0.00".
std::optional<CellNumber> ReadNumber(std::string_view text, char point) {
  std::string s(text);
  // The Unicode minus sign takes three bytes in UTF-8.
  if (size_t minus = s.find("\u2212"); minus != std::string::npos) s.replace(minus, 3, "-");
  std::string integer, decimals, percent;
  const RE2& re = point == '.' ? PointNumber() : CommaNumber();
  if (!RE2::FullMatch(s, re, &integer, &decimals, &percent)) return std::nullopt;
  std::string digits;
  for (char c : integer) {
    if (c != ',' && c != '.') digits += c;
  }
  // "007" stays text, as a number would lose its zeros; "0" and "0.5" pass.
  if (digits.size() >= 2 && digits[0] == '0') return std::nullopt;
  if (digits.size() + decimals.size() > kMaxNumberDigits) return std::nullopt;
  std::string number = digits + (decimals.empty() ? "" : "." + decimals);
  CellNumber out;
  std::from_chars(number.data(), number.data() + number.size(), out.value);
  if (!s.empty() && s[0] == '-') out.value = -out.value;
  // The lengths differ only if separators were dropped. Format codes use a comma for groups and a
  // point for decimals in either notation.
  out.format = digits.size() != integer.size() ? "#,##0" : "0";
  if (!decimals.empty()) out.format += "." + std::string(decimals.size(), '0');
  if (!percent.empty()) {
    out.format += "%";
    // A percent format shows the value times 100, so "12.5%" is stored as 0.125.
    out.value /= 100;
  }
  return out;
}

// Takes a reading if it is the only one, if both agree, or if the notation decides. "1234" is the
// same either way; "1.234" without a known notation stays text.
std::optional<CellNumber> ReadCell(std::string_view text, char notation) {
  std::optional<CellNumber> a = ReadNumber(text, '.');
  std::optional<CellNumber> b = ReadNumber(text, ',');
  if (a && (!b || b->value == a->value || notation == '.')) return a;
  if (b && (!a || notation == ',')) return b;
  return std::nullopt;
}

// Only cells that a single notation can read are counted: "1,5" speaks for the comma, while
// "1.234" fits both and is skipped. A tie, or no such cell, gives 0.
char TableNotation(const std::vector<std::vector<std::string>>& rows) {
  int point = 0, comma = 0;
  for (const auto& row : rows) {
    for (const std::string& text : row) {
      bool a = ReadNumber(text, '.').has_value(), b = ReadNumber(text, ',').has_value();
      if (a && !b) ++point;
      if (b && !a) ++comma;
    }
  }
  if (point > comma) return '.';
  if (comma > point) return ',';
  return 0;
}

void SetXlsxScratchFolder(std::string folder) {
  std::lock_guard lock(scratch_mu);
  ScratchFolder() = std::move(folder);
}

base::Result<std::string> RenderXlsx(std::string_view title, const std::vector<Block>& blocks) {
  std::vector<const Block*> collected;
  for (const Block& b : blocks) {
    // A chart block that holds no chart is passed over here, and the loop below relies on that
    // when it dereferences b->chart.
    if (b.kind == BlockKind::kTable || (b.kind == BlockKind::kChart && b.chart)) {
      collected.push_back(&b);
    }
  }
  if (collected.empty()) {
    return Refuse(
        kNoTable,
        "an .xlsx export needs at least one Markdown table or chart: each becomes a sheet");
  }
  base::Result<ScratchDir> dir = ScratchDir::Make();
  if (!dir) return base::Fail(dir.error());
  std::string file = dir->path() + "/book.xlsx";
  lxw_workbook_options options{};
  // The library's temporary files go into the same folder and are removed with it.
  options.tmpdir = const_cast<char*>(dir->path().c_str());
  // Declared after dir, so on an early return the workbook is closed before its folder is removed.
  std::unique_ptr<lxw_workbook, WorkbookCloser> wb(workbook_new_opt(file.c_str(), &options));
  if (!wb) return base::Fail("xlsx: cannot start the workbook");
  std::string title_text(title);
  std::string creator = "Ostrel";
  lxw_doc_properties props{};
  if (!title.empty()) {
    props.title = title_text.data();
    props.author = creator.data();
    if (lxw_error err = workbook_set_properties(wb.get(), &props); err != LXW_NO_ERROR) {
      return base::Fail(XlsxError("properties", err));
    }
  }
  lxw_format* header = workbook_add_format(wb.get());
  format_set_bold(header);
  // Counted apart, so a table, a chart and a table become "Table 1", "Chart 1" and "Table 2".
  int tables = 0, charts = 0;
  for (const Block* b : collected) {
    bool chart = b->kind == BlockKind::kChart;
    std::string name =
        chart ? "Chart " + std::to_string(++charts) : "Table " + std::to_string(++tables);
    lxw_worksheet* ws = workbook_add_worksheet(wb.get(), name.c_str());
    if (ws == nullptr) return base::Fail("xlsx: cannot add the sheet " + name);
    base::Status s;
    if (chart) {
      s = WriteChart(wb.get(), ws, name, header, *b->chart);
    } else {
      std::vector<std::vector<std::string>> rows;
      for (const Row& row : b->rows) {
        rows.emplace_back();
        for (const Cell& cell : row) rows.back().push_back(CellText(cell));
      }
      s = WriteSheet(wb.get(), ws, rows, header);
    }
    if (!s) return base::Fail(s.error());
  }
  // This call writes the file, so it must come before the read. Releasing the pointer keeps
  // WorkbookCloser from closing the workbook a second time.
  lxw_error err = workbook_close(wb.release());
  if (err != LXW_NO_ERROR) return base::Fail(XlsxError("write", err));
  std::ifstream in(file, std::ios::binary);
  std::string bytes(std::istreambuf_iterator<char>(in), {});
  if (!in.good() && !in.eof()) return base::Fail("xlsx: cannot read the written workbook");
  return bytes;
}

}  // namespace ostrel::document

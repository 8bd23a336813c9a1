#include "ingest/xlsx.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "ingest/csv_table.h"
#include "ingest/limits.h"
#include "ingest/markdown_table.h"
#include "ingest/peak_rss_test.h"
#include "ingest/read.h"
#include "ingest/zip_writer_test.h"

namespace ostrel::ingest {
namespace {

std::string Output(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    EXPECT_EQ(pclose(p), 0) << cmd;
  }
  return out;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A workbook written by python3-openpyxl in either date system: a sheet of number cells in each
// format family, an empty sheet, a sheet whose name holds a bar, strings, formulas with cached
// values and a gap. Beside it, the cells' raw values and format codes, which npm ssf renders.
struct Peer {
  std::string xlsx;
  std::vector<std::string> shown;  // ssf's rendering of each formatted cell of the first sheet
};

Peer MakeWorkbook(bool date1904) {
  std::string dir = ::testing::TempDir();
  std::string path = dir + "/peer" + (date1904 ? "1904" : "1900") + ".xlsx";
  std::string script = dir + "/wb.py";
  std::ofstream(script) << R"PY(
import datetime, json, sys, openpyxl
from openpyxl.utils.datetime import to_excel, CALENDAR_MAC_1904, CALENDAR_WINDOWS_1900
path, d1904 = sys.argv[1], sys.argv[2] == "1"
wb = openpyxl.Workbook()
if d1904:
    wb.epoch = CALENDAR_MAC_1904
ws = wb.active
ws.title = "Numbers"
cells = [
    (1234.5, "General"), (0.256, "0.0%"), (1234567.891, "#,##0.00"), (12345.678, "0.00E+00"),
    (1.75, "# ?/?"), (-42, "0;(0)"), (datetime.datetime(2024, 3, 5, 14, 30), "yyyy-mm-dd hh:mm"),
    (datetime.date(2023, 12, 31), "d-mmm-yy"), (datetime.timedelta(hours=30, minutes=5), "[h]:mm"),
    (0.5, "h:mm AM/PM"), (12.5, '"EUR "0.00'), (3, "000"),
]
ws.append(["value", "shown"])
raw = []
for value, code in cells:
    ws.append(["x", value])
    ws.cell(row=ws.max_row, column=2).number_format = code
    if isinstance(value, (datetime.datetime, datetime.date)):
        serial = to_excel(value, wb.epoch)
    elif isinstance(value, datetime.timedelta):
        serial = value.total_seconds() / 86400
    else:
        serial = value
    raw.append([serial, code, d1904])
wb.create_sheet("Empty")
other = wb.create_sheet("A|B")
other["A1"] = "name"
other["C1"] = "after a gap"
other["A2"] = "sum"
other["B2"] = "=1+1"
wb.save(path)
json.dump(raw, open(path + ".json", "w"))
)PY";
  Output("/usr/bin/python3 " + script + " " + path + " " + (date1904 ? "1" : "0"));
  // openpyxl writes no cached value for a formula; put one in as a spreadsheet program would.
  std::ofstream(dir + "/cache.py") << R"PY(
import re, sys, zipfile
path = sys.argv[1]
items = [(i, zipfile.ZipFile(path).read(i)) for i in zipfile.ZipFile(path).infolist()]
with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as out:
    for info, data in items:
        if info.filename.endswith("sheet3.xml"):
            data = re.sub(rb"<f>1\+1</f>(<v>[^<]*</v>|<v ?/>)?", b"<f>1+1</f><v>2</v>", data)
        out.writestr(info, data)
)PY";
  Output("/usr/bin/python3 " + dir + "/cache.py " + path);
  std::ofstream(dir + "/ssf-wb.cjs") << "const SSF = require('" OSTREL_SOURCE_DIR
                                        "/test/peers/node_modules/ssf');\n"
                                        "for (const [v, code, d] of require(process.argv[2])) "
                                        "console.log(SSF.format(code, v, {date1904: d}));\n";
  Peer peer;
  peer.xlsx = ReadFile(path);
  std::string lines = Output("node " + dir + "/ssf-wb.cjs " + path + ".json");
  for (size_t start = 0; start < lines.size();) {
    size_t end = lines.find('\n', start);
    peer.shown.push_back(lines.substr(start, end - start));
    start = end + 1;
  }
  return peer;
}

TEST(XlsxTest, OpenpyxlWorkbooksAsSsfShowsThem) {
  for (bool date1904 : {false, true}) {
    Peer peer = MakeWorkbook(date1904);
    ASSERT_EQ(peer.shown.size(), 12u);
    auto sheets = WorkbookSheets(peer.xlsx);
    ASSERT_TRUE(sheets) << sheets.error().Message();
    ASSERT_EQ(sheets->size(), 3u);
    const Sheet& numbers = (*sheets)[0];
    EXPECT_EQ(numbers.name, "Numbers");
    ASSERT_EQ(numbers.rows.size(), 13u);
    for (size_t i = 0; i < peer.shown.size(); ++i) {
      ASSERT_EQ(numbers.rows[i + 1].size(), 2u);
      EXPECT_EQ(numbers.rows[i + 1][1], peer.shown[i]) << "row " << i + 2 << " 1904=" << date1904;
    }
    auto md = WorkbookTables(peer.xlsx);
    ASSERT_TRUE(md);
    // The empty sheet leaves no trace; the bar in a name is escaped; the gap is an empty cell.
    EXPECT_THAT(*md, testing::HasSubstr("\n## A\\|B\n\n| name |  | after a gap |\n|---|---|---|\n"
                                        "| sum | 2 |\n\n"));
    EXPECT_THAT(*md, testing::Not(testing::HasSubstr("Empty")));
    EXPECT_THAT(*md, testing::StartsWith("## Numbers\n\n| value | shown |\n"));
  }
}

// The same workbooks exported by LibreOffice headless as CSV with the cells as shown (one
// conversion batch for both date systems): each formatted cell reads as LibreOffice shows it.
TEST(XlsxTest, AsLibreOfficeShowsThem) {
  std::string dir = ::testing::TempDir() + "/lo-peer";
  std::filesystem::create_directories(dir + "/out");
  std::vector<std::vector<Sheet>> ours;
  std::string inputs;
  for (bool date1904 : {false, true}) {
    Peer peer = MakeWorkbook(date1904);
    std::string name = dir + "/book" + (date1904 ? "1904" : "1900") + ".xlsx";
    std::ofstream(name, std::ios::binary) << peer.xlsx;
    inputs += " " + name;
    auto sheets = WorkbookSheets(peer.xlsx);
    ASSERT_TRUE(sheets);
    ours.push_back(std::move(*sheets));
  }
  Output("cd " + dir + " && timeout 240 soffice -env:UserInstallation=file://" + dir +
         "/profile --headless --norestore --convert-to 'csv:Text - txt - csv (StarCalc):44,34,76,"
         "1,,0,false,true,true' --outdir " +
         dir + "/out" + inputs + " >/dev/null 2>&1");
  for (size_t i = 0; i < 2; ++i) {
    std::string csv = ReadFile(dir + "/out/book" + (i ? "1904" : "1900") + ".csv");
    Table shown = ReadCsv(csv, ',');
    ASSERT_EQ(shown.size(), 13u) << csv;
    for (size_t row = 1; row < shown.size(); ++row) {
      ASSERT_EQ(shown[row].size(), 2u);
      EXPECT_EQ(ours[i][0].rows[row][1], shown[row][1]) << "row " << row + 1 << " file " << i;
    }
  }
}

TEST(XlsxTest, Refusals) {
  auto not_zip = WorkbookTables("plain text");
  ASSERT_FALSE(not_zip);
  EXPECT_EQ(not_zip.error().Message(), "the file cannot be read: not an Office file");
  Peer peer = MakeWorkbook(false);
  // A workbook without its sheet: the zip is rewritten without it.
  std::string dir = ::testing::TempDir();
  std::ofstream(dir + "/in.xlsx", std::ios::binary) << peer.xlsx;
  Output("/usr/bin/python3 -c \"import zipfile\nz=zipfile.ZipFile('" + dir +
         "/in.xlsx'); o=zipfile.ZipFile('" + dir +
         "/out.xlsx','w')\nfor i in z.infolist():\n if 'sheet1' not in i.filename: "
         "o.writestr(i, z.read(i))\no.close()\"");
  auto missing = WorkbookTables(ReadFile(dir + "/out.xlsx"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "the file cannot be read: invalid XLSX");
  auto read = ReadWithAttachments(TypeOf("book.xlsx").first, peer.xlsx);
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_THAT(read->pages[0], testing::HasSubstr("| x | 25.6% |"));
}

// A workbook of one sheet "S" with the given sheetData rows and shared strings.
std::string Workbook(const std::string& rows, const std::string& strings = "") {
  const std::string ns = "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"";
  const std::vector<std::pair<std::string, std::string>> entries = {
      {"xl/workbook.xml",
       "<workbook " + ns +
           " xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">"
           "<sheets><sheet name=\"S\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>"},
      {"xl/_rels/workbook.xml.rels",
       "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
       "<Relationship Id=\"rId1\" Target=\"worksheets/sheet1.xml\"/></Relationships>"},
      {"xl/sharedStrings.xml", "<sst " + ns + ">" + strings + "</sst>"},
      {"xl/worksheets/sheet1.xml",
       "<worksheet " + ns + "><sheetData>" + rows + "</sheetData></worksheet>"},
  };
  return fixtures::ZipOf(entries);
}

// The peak RSS of a child that reads the workbook's tables.
long ChildPeakKb(const std::string& xlsx) {
  return fixtures::ChildPeakKb([&] {
    auto tables = WorkbookTables(xlsx);
    return tables || tables.error().Is(kErrTooLong);
  });
}

// A cell in the last column (XFD) or the last row leaves the columns and rows before it
// empty: they are written, but never made, so memory follows the file's text.
TEST(XlsxTest, CellsFarRightAndFarDownCostWhatTheirTextCosts) {
  auto md = WorkbookTables(Workbook(
      "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>a</t></is></c></row>"
      "<row r=\"2\"><c r=\"XFD2\" t=\"inlineStr\"><is><t>z</t></is></c></row>"
      "<row r=\"1048576\"><c r=\"B1048576\" t=\"inlineStr\"><is><t>last</t></is></c></row>"));
  ASSERT_TRUE(md) << md.error().Message();
  // The header row is padded to the widest row; the others keep their own cells.
  std::string empties, delimiter;
  for (int i = 0; i < 16383; ++i) empties += "|  ";
  for (int i = 0; i < 16384; ++i) delimiter += "|---";
  std::string want =
      "## S\n\n| a " + empties + "|\n" + delimiter + "|\n" + empties + "| z |\n|  | last |\n\n";
  EXPECT_TRUE(*md == want) << md->size() << " bytes beside " << want.size();

  std::string sparse, plain;
  for (int r = 1; r <= 400; ++r) {
    std::string n = std::to_string(r);
    sparse += "<row r=\"" + n + "\"><c r=\"XFD" + n + "\" t=\"s\"><v>0</v></c></row>";
    plain += "<row r=\"" + n + "\"><c r=\"A" + n + "\" t=\"s\"><v>0</v></c></row>";
  }
  std::string sparse_book = Workbook(sparse, "<si><t>x</t></si>");
  std::string plain_book = Workbook(plain, "<si><t>x</t></si>");
  EXPECT_LT(sparse_book.size(), 8u << 10);
  // Its tables would pass the text limit: refused.
  auto refused = WorkbookTables(sparse_book);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(kErrTooLong));
  ASSERT_TRUE(WorkbookTables(plain_book));
  long sparse_kb = ChildPeakKb(sparse_book);
  long plain_kb = ChildPeakKb(plain_book);
  ASSERT_GT(sparse_kb, 0);
  ASSERT_GT(plain_kb, 0);
  // Making every empty cell took about 200 MB more.
  EXPECT_LT(sparse_kb, plain_kb + (32 << 10)) << sparse_kb << " KB beside " << plain_kb << " KB";
}

// Rows are read into row order wherever they stand in the part; a row met again gets the later
// cells, and a later cell of the same column wins.
TEST(XlsxTest, RowsOutOfOrderAreReadInRowOrder) {
  auto cell = [](std::string ref, std::string text) {
    return "<c r=\"" + ref + "\" t=\"inlineStr\"><is><t>" + text + "</t></is></c>";
  };
  auto row = [](int r, std::string cells) {
    return "<row r=\"" + std::to_string(r) + "\">" + cells + "</row>";
  };
  struct Case {
    const char* name;
    std::string rows;
    Table want;
  } cases[] = {
      {"in order", row(1, cell("A1", "a")) + row(3, cell("B3", "b")), {{"a"}, {}, {"", "b"}}},
      {"backwards",
       row(3, cell("A3", "c")) + row(2, cell("A2", "b")) + row(1, cell("A1", "a")),
       {{"a"}, {"b"}, {"c"}}},
      {"an earlier row met again",
       row(1, cell("A1", "a")) + row(2, cell("A2", "b")) + row(3, cell("A3", "c")) +
           row(2, cell("C2", "late") + cell("A2", "again")),
       {{"a"}, {"again", "", "late"}, {"c"}}},
      {"a row between two read before",
       row(1, cell("A1", "a")) + row(4, cell("A4", "d")) + row(2, cell("B2", "b")) +
           row(4, cell("B4", "e")) + row(3, cell("A3", "c")),
       {{"a"}, {"", "b"}, {"c"}, {"d", "e"}}},
      {"rows without a number follow the one before",
       row(5, cell("A5", "e")) + "<row>" + cell("A6", "f") + "</row>" + row(2, cell("A2", "b")) +
           "<row><c t=\"inlineStr\"><is><t>c</t></is></c></row>",
       {{}, {"b"}, {"c"}, {}, {"e"}, {"f"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sheets = WorkbookSheets(Workbook(c.rows));
    ASSERT_TRUE(sheets) << sheets.error().Message();
    ASSERT_EQ(sheets->size(), 1u);
    EXPECT_EQ((*sheets)[0].rows, c.want);
    auto md = WorkbookTables(Workbook(c.rows));
    ASSERT_TRUE(md) << md.error().Message();
    // The table leaves out the rows no cell stands in, and keeps the others in row order.
    Table present;
    for (const auto& r : c.want) {
      if (!r.empty()) present.push_back(r);
    }
    EXPECT_EQ(*md, "## S\n\n" + MarkdownTable(present) + "\n");
  }
}

// Shared and inline strings carry characters XML cannot as "_xHHHH_" escapes of UTF-16 units;
// "_x005F_" escapes the underscore of one that is meant literally.
TEST(XlsxTest, EscapedCharactersOfStringsAreDecoded) {
  struct Case {
    const char* written;
    const char* shown;
  } cases[] = {
      {"riga_x000D_\nuno", "riga\r\nuno"},
      {"_x005F_x000D_", "_x000D_"},
      {"_x0041__x0062_", "Ab"},
      {"_xD83D__xDE00_", "\xF0\x9F\x98\x80"},
      {"_xD83D_ solo", "\xEF\xBF\xBD solo"},
      {"_x00e8_", "\xC3\xA8"},
      {"_x00G1_ _x41_ _x0041", "_x00G1_ _x41_ _x0041"},
  };
  std::string strings, cells, inline_cells;
  int n = 0;
  for (const Case& c : cases) {
    std::string col(1, static_cast<char>('A' + n));
    strings += "<si><t>" + std::string(c.written) + "</t></si>";
    cells += "<c r=\"" + col + "1\" t=\"s\"><v>" + std::to_string(n) + "</v></c>";
    inline_cells += "<c r=\"" + col + "2\" t=\"inlineStr\"><is><t>" + c.written + "</t></is></c>";
    ++n;
  }
  auto sheets = WorkbookSheets(
      Workbook("<row r=\"1\">" + cells + "</row><row r=\"2\">" + inline_cells + "</row>", strings));
  ASSERT_TRUE(sheets) << sheets.error().Message();
  const Table& rows = (*sheets)[0].rows;
  ASSERT_EQ(rows.size(), 2u);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].written);
    ASSERT_EQ(rows[0].size(), std::size(cases));
    ASSERT_EQ(rows[1].size(), std::size(cases));
    EXPECT_EQ(rows[0][i], cases[i].shown);
    EXPECT_EQ(rows[1][i], cases[i].shown);
  }
  // A decoded line break is one blank in the table.
  auto md = WorkbookTables(Workbook("<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c></row>",
                                    "<si><t>Totale_x000D_\nnetto</t></si>"));
  ASSERT_TRUE(md);
  EXPECT_EQ(*md, "## S\n\n| Totale netto |\n|---|\n\n");
}

}  // namespace
}  // namespace ostrel::ingest

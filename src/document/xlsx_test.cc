// Workbooks: the number reading of cells, and the files read back by python3-openpyxl and
// LibreOffice headless.
#include "document/xlsx.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "document/fixtures_test.h"
#include "document/peers_test.h"
#include "document/refusal.h"
#include "document/render.h"
#include "index/test_util_test.h"

namespace ostrel::document {
namespace {

namespace sh = index::testing;
using ::testing::HasSubstr;

// Each case pairs a cell with its table's notation and the reading wanted. With notation 0 a cell
// becomes a number only when the two notations cannot disagree: "-0.5" has one digit after its
// point, so the point cannot mark thousands, while "2.125" could be 2.125 or 2125 and stays text.
TEST(XlsxNumbersTest, ReadsCellsInEitherNotation) {
  struct Case {
    std::string text;
    char notation;
    // An empty want means the cell must be left as text.
    std::optional<CellNumber> want;
  } cases[] = {
      {"1.234,50", ',', CellNumber{1234.5, "#,##0.00"}},
      {"12,75", ',', CellNumber{12.75, "0.00"}},
      {"3", ',', CellNumber{3, "0"}},
      {"1,234.5", '.', CellNumber{1234.5, "#,##0.0"}},
      {"12%", 0, CellNumber{0.12, "0%"}},
      {"\u22127", 0, CellNumber{-7, "0"}},
      {"-0.5", 0, CellNumber{-0.5, "0.0"}},
      {"1,500", 0, std::nullopt},  // 1.5 or 1500: undecided
      {"2.125", 0, std::nullopt},
      {"1,500", ',', CellNumber{1.5, "0.000"}},
      {"2.125", '.', CellNumber{2.125, "0.000"}},
      {"007", 0, std::nullopt},
      {"+5", 0, std::nullopt},
      {"€5", 0, std::nullopt},
      {"1 000", 0, std::nullopt},
      {"1234567890123456", 0, std::nullopt},
      {"123456789012345", 0, CellNumber{123456789012345, "0"}},
      {"0", 0, CellNumber{0, "0"}},
      {"", 0, std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<CellNumber> got = ReadCell(c.text, c.notation);
    // Must stop the test on a mismatch: past this line a reading in got implies one in c.want,
    // which is dereferenced below.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (got) {
      EXPECT_DOUBLE_EQ(got->value, c.want->value) << c.text;
      EXPECT_EQ(got->format, c.want->format) << c.text;
    }
  }
  // Comma wins by two cells to none: "1.234,50" and "12,75" read only with a decimal comma, and
  // "3" reads in both notations, so it favours neither.
  EXPECT_EQ(TableNotation({{"1.234,50"}, {"12,75"}, {"3"}}), ',');
  EXPECT_EQ(TableNotation({{"1,234.5", "x"}}), '.');
  // Both cells read either way, as 1.5 or 1500 and as 2.25 or 2250, so neither notation gains a
  // cell.
  EXPECT_EQ(TableNotation({{"1,500"}, {"2,250"}}), 0);
  // One cell for each notation is a tie.
  EXPECT_EQ(TableNotation({{"1,5", "2.5"}}), 0);
}

// Takes one chart more than a slide deck allows, to show that the limit belongs to the .pptx path
// and does not stop a workbook.
TEST(XlsxTest, TwentyOneChartsRenderAsSheetsButNotAsSlides) {
  sh::TempDir scratch;
  SetXlsxScratchFolder(scratch.path());
  agent::Document d{.markdown = fixtures::ChartFences(21)};
  auto book = Render(base::Context::Background(), d, ".xlsx");
  ASSERT_TRUE(book) << book.error().Message();
  sh::TempDir dir;
  sh::WriteFile(dir / "b.xlsx", *book);
  auto r = fixtures::Python(
      dir, "import sys, openpyxl\nprint(len(openpyxl.load_workbook(sys.argv[1]).sheetnames))\n",
      dir / "b.xlsx");
  EXPECT_EQ(r.out, "21\n");
  auto deck = Render(base::Context::Background(), d, ".pptx");
  ASSERT_FALSE(deck);
  EXPECT_TRUE(deck.error().Is(kTooManyCharts));
  EXPECT_EQ(deck.error().Message(), "a document shows at most 20 charts");
  // The folder setting is process-wide and would outlive this test's TempDir, so it is replaced
  // before the test ends.
  SetXlsxScratchFolder("");
}

// A heading and a list are blocks that the workbook leaves out, so no sheet would remain.
TEST(XlsxTest, NoTableIsRefused) {
  auto bytes = RenderXlsx("T", TestBlocks("# Only text\n\n- a"));
  ASSERT_FALSE(bytes);
  EXPECT_TRUE(bytes.error().Is(kNoTable));
  EXPECT_EQ(bytes.error().Message(),
            "an .xlsx export needs at least one Markdown table or chart: each becomes a sheet");
}

// Writes one workbook per test from a mixed document. The output and scratch folders are separate
// so that a test can check that scratch is empty while the book still exists.
class XlsxPeersTest : public testing::Test {
 protected:
  void SetUp() override {
    SetXlsxScratchFolder(scratch_.path());
    // The first table is decided as comma notation by "1.234,50" and "12,75", and its 100-letter
    // cell goes past the column width limit. The chart mixes small, whole and long values to show
    // that none is rounded. The last table fits both notations, so its cells must stay text.
    std::string md =
        "| Region | Sales | Share | Code |\n|---|---|---|---|\n"
        "| North | 1.234,50 | 12% | 007 |\n| South | 12,75 | \u22127 | +5 |\n"
        "| West | 3 | x | " +
        std::string(100, 'w') +
        " |\n\n"
        "```chart\n"
        R"({"type":"bar","title":"Sales 'EUR'","labels":["Q1","Q2","Q3"],)"
        R"("series":[{"name":"2025","values":[2.125,1500,1234567890.123456]},)"
        R"({"name":"2026","values":[1,2,3]}]})"
        "\n```\n\n| 2024 | Note |\n|---|---|\n| 1,500 | a |\n| 2,250 | b |\n";
    auto bytes = RenderXlsx("Quarterly report", TestBlocks(md));
    ASSERT_TRUE(bytes) << bytes.error().Message();
    sh::WriteFile(dir_ / "book.xlsx", *bytes);
  }
  // GoogleTest calls this even when an assertion in SetUp fails, and scratch_ still exists at this
  // point.
  void TearDown() override { SetXlsxScratchFolder(""); }

  sh::TempDir dir_, scratch_;
};

// The script prints one line for each fact it reads, and the test looks for the wanted lines among
// them, so other output and its order do not matter.
TEST_F(XlsxPeersTest, OpenpyxlReadsSheetsTypesFormatsWidthsAndTheChart) {
  // Nothing is left in the scratch folder.
  EXPECT_TRUE(std::filesystem::is_empty(scratch_.path()));
  sh::WriteFile(dir_ / "read.py", R"(import sys, openpyxl
wb = openpyxl.load_workbook(sys.argv[1])
print("props", repr(wb.properties.title), wb.properties.creator)
print("sheets", wb.sheetnames)
for ws in wb.worksheets:
    for row in ws.iter_rows():
        for c in row:
            if c.value is not None:
                print(ws.title, c.coordinate, c.data_type, repr(c.value), c.number_format, c.font.b)
    for col in "ABCD":
        if col in ws.column_dimensions:
            print(ws.title, "width", col, ws.column_dimensions[col].width)
    for ch in ws._charts:
        print(ws.title, "chart", type(ch).__name__, getattr(ch, "type", ""), ch.legend.position,
              ch.anchor._from.col, ch.anchor._from.row)
        for s in ch.series:
            print(ws.title, "series", s.tx.strRef.f, s.cat.strRef.f if s.cat.strRef else s.cat.numRef.f,
                  s.val.numRef.f)
)");
  auto r = sh::Run("/usr/bin/python3 " + dir_ / "read.py" + " " + dir_ / "book.xlsx" + " 2>&1");
  ASSERT_EQ(r.status, 0) << r.out;
  // Widths are the longest text plus 2, up to 60, plus the library's 0.7109375: "Region" gives 6 +
  // 2 = 8, and the 100 letters stop at 60. Whole numbers read back as General although ReadCell
  // names their format "0". Three labels fill rows 2 to 4, and the chart's zero-based anchor 4, 0
  // is cell E1, clear of the data in A to C.
  for (std::string_view line : {
           "props 'Quarterly report' Ostrel\n",
           "sheets ['Table 1', 'Chart 1', 'Table 2']\n",
           "Table 1 A1 s 'Region' General True\n",
           "Table 1 B2 n 1234.5 #,##0.00 False\n",
           "Table 1 B3 n 12.75 0.00 False\n",
           "Table 1 B4 n 3 General False\n",
           "Table 1 C2 n 0.12 0% False\n",
           "Table 1 C3 n -7 General False\n",
           "Table 1 D2 s '007' General False\n",
           "Table 1 D3 s '+5' General False\n",
           "Table 1 width A 8.7109375\n",  // "Region" + 2 and the library's padding
           "Table 1 width D 60.7109375\n",
           "Chart 1 B1 s '2025' General True\n",
           "Chart 1 A2 s 'Q1' General False\n",
           "Chart 1 B2 n 2.125 General False\n",
           "Chart 1 B3 n 1500 General False\n",
           "Chart 1 B4 n 1234567890.123456 General False\n",
           "Chart 1 chart BarChart col b 4 0\n",
           "Chart 1 series 'Chart 1'!$B$1 'Chart 1'!$A$2:$A$4 'Chart 1'!$B$2:$B$4\n",
           "Chart 1 series 'Chart 1'!$C$1 'Chart 1'!$A$2:$A$4 'Chart 1'!$C$2:$C$4\n",
           "Table 2 A1 s '2024' General True\n",
           "Table 2 A2 s '1,500' General False\n",
       }) {
    // The line break that ends each wanted line keeps a longer number from matching by its
    // beginning.
    EXPECT_THAT(r.out, HasSubstr(std::string(line)));
  }
}

// Checks the cells as shown, not as stored: 1234.5 under the format #,##0.00 appears as
// "1,234.50", though the Markdown said "1.234,50".
TEST_F(XlsxPeersTest, LibreOfficeMakesAPdfWithTheCells) {
  auto r = fixtures::OfficePdf(dir_, "book.xlsx", "pdftotext book.pdf -");
  ASSERT_EQ(r.status, 0) << r.out;
  for (std::string_view text :
       {"Region", "North", "1,234.50", "12%", "007", "Q1", "2.125", "2025"}) {
    EXPECT_THAT(r.out, HasSubstr(std::string(text)));
  }
}

// Eight renders share one scratch root at the same time. A clash between their files would show as
// differing parts or as something left behind.
TEST(XlsxTest, RendersAtOnceMatchOneAlone) {
  sh::TempDir scratch;
  SetXlsxScratchFolder(scratch.path());
  agent::Document d{.title = "Parallel", .markdown = "| a | b |\n|---|---|\n| 1 | 2,5 |\n"};
  auto parts = [](const std::string& bytes) {
    sh::TempDir dir;
    sh::WriteFile(dir / "b.xlsx", bytes);
    sh::WriteFile(dir / "p.py", R"(import sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
for n in z.namelist():
    if n != "docProps/core.xml":  # holds the time of writing
        print(n, z.read(n))
)");
    return sh::Run("/usr/bin/python3 " + dir / "p.py" + " " + dir / "b.xlsx").out;
  };
  std::string alone = parts(*Render(base::Context::Background(), d, ".xlsx"));
  // Makes sure the reference is a real listing; otherwise the comparisons below could pass on
  // equally empty output.
  ASSERT_THAT(alone, HasSubstr("xl/worksheets/sheet1.xml"));
  std::vector<std::future<base::Result<std::string>>> runs;
  for (int i = 0; i < 8; ++i) {
    // The async policy gives each render its own thread; the default one could defer them until
    // get() and run them one by one.
    runs.push_back(std::async(std::launch::async,
                              [&] { return Render(base::Context::Background(), d, ".xlsx"); }));
  }
  for (auto& r : runs) EXPECT_EQ(parts(r.get().value()), alone);
  EXPECT_TRUE(std::filesystem::is_empty(scratch.path()));
  SetXlsxScratchFolder("");
}

}  // namespace
}  // namespace ostrel::document

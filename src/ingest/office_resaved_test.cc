// Office files written by their usual peers (python3-openpyxl, python3-docx, npm pptxgenjs) and
// saved again by LibreOffice headless, which writes the same content with its own parts,
// styles and markup: each read gives what the original gave, the cells as shown, the words in
// order and a page per slide. LibreOffice converts all three in one batch for the program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "ingest/office.h"
#include "ingest/xlsx.h"

namespace ostrel::ingest {
namespace {

using Row = std::vector<std::string>;

// A file that cannot be opened gives an empty string, not an error, so a missing output shows up
// at the caller's own checks.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Zero means the command ran and exited with 0; for an "&&" chain, that no link failed.
int Shell(const std::string& cmd) { return std::system(cmd.c_str()); }

// The originals and LibreOffice's copies, made once for every test below.
class ResavedTest : public ::testing::Test {
 protected:
  // Asserts nothing itself: the outcome goes into ok_, which SetUp turns into a failure of each
  // test.
  static void SetUpTestSuite() {
    dir_ = new std::string(::testing::TempDir() + "/resaved");
    const std::string& d = *dir_;
    // Files left by an earlier run would let a failed conversion be compared against stale copies.
    std::filesystem::remove_all(d);
    // LibreOffice keeps the base name, so book.xlsx becomes out/book.xlsx; without a directory of
    // its own the copy would land on the original.
    std::filesystem::create_directories(d + "/out");
    // The temporary stream closes at the end of the statement, so the script is complete on disk
    // before Shell runs it. The PY delimiter is needed because the script holds a parenthesis
    // followed by a quote, as in the SUM formula, which would end a plain raw string.
    std::ofstream(d + "/make.py") << R"PY(
import datetime, sys, docx, openpyxl
d = sys.argv[1]
wb = openpyxl.Workbook()
ws = wb.active
ws.title = "Figures"
ws.append(["Region", "Sales", "Share", "Since", "Note"])
ws.append(["North", 1234.5, 0.256, datetime.date(2023, 12, 31), "first"])
ws.append(["South", -42, 0.5, datetime.datetime(2024, 3, 5, 14, 30), None])
ws.append([None, 12345.678, 1.75, datetime.timedelta(hours=30, minutes=5), "after a gap"])
ws["A5"] = "Total"
ws["B5"] = "=SUM(B2:B4)"
for row, fmt in ((2, "#,##0.00"), (3, "0;(0)"), (4, "0.00E+00"), (5, "#,##0.00")):
    ws.cell(row, 2).number_format = fmt
for row, fmt in ((2, "0.0%"), (3, "0%"), (4, "# ?/?")):
    ws.cell(row, 3).number_format = fmt
for row, fmt in ((2, "d-mmm-yy"), (3, "yyyy-mm-dd hh:mm"), (4, "[h]:mm")):
    ws.cell(row, 4).number_format = fmt
wb.create_sheet("Empty")
other = wb.create_sheet("Plan")
other["B2"] = "later"
other["C3"] = 3
other["C3"].number_format = "000"
wb.save(d + "/book.xlsx")

doc = docx.Document()
doc.add_heading("Quarterly report", 1)
doc.add_paragraph("Revenue grew by twelve percent in the quarter.")
doc.add_heading("Details by region", 2)
t = doc.add_table(rows=2, cols=2)
t.cell(0, 0).text = "Region"; t.cell(0, 1).text = "Sales"
t.cell(1, 0).text = "North"; t.cell(1, 1).text = "1.200"
doc.add_paragraph("Closing remarks follow the table.")
doc.save(d + "/report.docx")
)PY";
    std::ofstream(d + "/make.cjs") << "const P = require('" OSTREL_SOURCE_DIR
                                      "/test/peers/node_modules/pptxgenjs');\n"
                                      "const p = new P();\n"
                                      "p.addSlide().addText('Quarterly review', {x: 1, y: 1});\n"
                                      "p.addSlide();\n"
                                      "const s = p.addSlide();\n"
                                      "s.addText('Figures by region', {x: 1, y: 0.5});\n"
                                      "s.addTable([['Region', 'Sales'], ['North', '1.200']], "
                                      "{x: 1, y: 2});\n"
                                      "p.addSlide().addText('Thank you', {x: 1, y: 1});\n"
                                      "p.writeFile({fileName: '" +
                                          d + "/deck.pptx'}).then(() => {});\n";
    // The redirection belongs to the node command alone, so a python traceback still reaches the
    // test log.
    ok_ = Shell("/usr/bin/python3 " + d + "/make.py " + d + " && node " + d +
                "/make.cjs >/dev/null 2>&1") == 0;
    if (!ok_) return;
    // One program run per kind: LibreOffice takes a single output format per run.
    auto convert = [&](const std::string& ext, const std::string& file) {
      // The profile inside the test directory keeps the run apart from a LibreOffice the user has
      // open. It is given as a file URL, so the directory must be absolute. A run that hangs is
      // killed after 240 seconds and counts as failed.
      return "timeout 240 soffice -env:UserInstallation=file://" + d +
             "/profile --headless --norestore --convert-to " + ext + " --outdir " + d + "/out " +
             d + "/" + file + " >/dev/null 2>&1";
    };
    // The three runs share one profile, so they go one after another; at worst they take 3 x 240 =
    // 720 seconds.
    ok_ = Shell(convert("xlsx", "book.xlsx") + " && " + convert("docx", "report.docx") + " && " +
                convert("pptx", "deck.pptx")) == 0;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // A fatal failure here keeps the test body from running, so the bodies may rely on the commands
  // having succeeded.
  void SetUp() override { ASSERT_TRUE(ok_) << "the peers or LibreOffice failed in " << *dir_; }

  static std::string Original(const std::string& name) { return ReadFile(*dir_ + "/" + name); }
  static std::string Resaved(const std::string& name) { return ReadFile(*dir_ + "/out/" + name); }

  static std::string* dir_;
  static bool ok_;
};

std::string* ResavedTest::dir_ = nullptr;
bool ResavedTest::ok_ = false;

// Alike, bar the formula: openpyxl writes no cached value (it reads as empty), LibreOffice
// writes the one it computed.
TEST_F(ResavedTest, WorkbookCellsAsShown) {
  auto original = WorkbookSheets(Original("book.xlsx"));
  ASSERT_TRUE(original) << original.error().Message();
  auto resaved = WorkbookSheets(Resaved("book.xlsx"));
  ASSERT_TRUE(resaved) << resaved.error().Message();
  // Figures, Empty and Plan: the sheet without cells counts too.
  ASSERT_EQ(original->size(), 3u);
  ASSERT_EQ(resaved->size(), original->size());
  ASSERT_EQ((*original)[0].rows.size(), 5u);
  ASSERT_EQ((*resaved)[0].rows.size(), 5u);
  EXPECT_EQ((*original)[0].rows[4], (Row{"Total", ""}));
  // 1234.5 - 42 + 12345.678 is 13538.178, which the format #,##0.00 shows as 13,538.18.
  EXPECT_EQ((*resaved)[0].rows[4], (Row{"Total", "13,538.18"}));
  (*resaved)[0].rows[4][1].clear();
  // With the computed total blanked, the rows must match in full.
  for (size_t i = 0; i < original->size(); ++i) {
    EXPECT_EQ((*resaved)[i].name, (*original)[i].name);
    EXPECT_EQ((*resaved)[i].rows, (*original)[i].rows) << (*original)[i].name;
  }
  // Pins real values, since two reads that went wrong alike would pass the loop: 0.256 under 0.0%
  // is 25.6%, and 2023-12-31 under d-mmm-yy is 31-Dec-23.
  EXPECT_EQ((*original)[0].rows[1], (Row{"North", "1,234.50", "25.6%", "31-Dec-23", "first"}));
}

TEST_F(ResavedTest, DocumentWordsInOrder) {
  auto original = WordPages(Original("report.docx"));
  ASSERT_TRUE(original) << original.error().Message();
  auto resaved = WordPages(Resaved("report.docx"));
  ASSERT_TRUE(resaved) << resaved.error().Message();
  std::string a, b;
  for (const std::string& p : *original) a += p + "\n";
  for (const std::string& p : *resaved) b += p + "\n";
  // Without this check and the next, a pair of empty reads would compare equal.
  EXPECT_THAT(a, testing::StartsWith("# Quarterly report\n\nRevenue grew"));
  EXPECT_THAT(a, testing::HasSubstr("| North | 1.200 |"));
  EXPECT_EQ(b, a);
}

TEST_F(ResavedTest, PresentationPagePerSlide) {
  auto original = SlidePages(Original("deck.pptx"));
  ASSERT_TRUE(original) << original.error().Message();
  auto resaved = SlidePages(Resaved("deck.pptx"));
  ASSERT_TRUE(resaved) << resaved.error().Message();
  ASSERT_EQ(original->size(), 4u);
  EXPECT_EQ((*original)[1], "");
  EXPECT_EQ((*original)[3], "Thank you");
  ASSERT_EQ(resaved->size(), original->size());
  for (size_t i = 0; i < original->size(); ++i) {
    EXPECT_EQ((*resaved)[i], (*original)[i]) << "slide " << i + 1;
  }
}

}  // namespace
}  // namespace ostrel::ingest

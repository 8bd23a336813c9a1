/*
 * Holds the CSV reader and the Markdown table writer to literal cases, then closes the loop with
 * outside tools: python3's csv module writes nine files, CsvTable converts them, and cmark-gfm
 * parses the Markdown back into cells for python3 to compare. The literal cases run in-process;
 * the last test needs both programs installed and leaves its files in the test's temporary
 * directory.
 */
#include "ingest/csv_table.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "ingest/markdown_table.h"
#include "ingest/python_test.h"

namespace ostrel::ingest {
namespace {

// Counts decide before order does: "a,b;c;d" has one comma against two semicolons, so ';' wins,
// while "a,b;c" has one of each and falls to the comma.
TEST(CsvTableTest, SeparatorOfTheFirstLine) {
  struct Case {
    const char* text;
    char want;
  } cases[] = {
      {"a;b;c\n1,2,3,4,5\n", ';'},                    // only the first line counts
      {"a,b;c;d\n", ';'},          {"a,b;c\n", ','},  // a tie: the earlier candidate
      {"a\tb\tc\n", '\t'},         {"abc\n", ','},   {"", ','},
  };
  for (const Case& c : cases) EXPECT_EQ(CsvSeparator(c.text), c.want) << c.text;
}

// In "d"e" the quote before e is followed by neither a separator nor a line end, so it stays as
// text. A trailing separator opens one more empty field: "a,," gives three.
TEST(CsvTableTest, LenientRecords) {
  struct Case {
    const char* text;
    Table want;
  } cases[] = {
      {"a,b\r\n\r\n1,2\n\n", {{"a", "b"}, {"1", "2"}}},
      {"\"x,y\",\"line\nbreak\"\n", {{"x,y", "line\nbreak"}}},
      {"\"say \"\"hi\"\"\",b\n", {{"say \"hi\"", "b"}}},
      {"ab\"c,\"d\"e\"\n", {{"ab\"c", "d\"e"}}},  // bare quotes
      {"\"open,end", {{"open,end"}}},             // unterminated at the end
      {"a,b\rc\n", {{"a", "b\rc"}}},              // a lone carriage return stays
      {"a,,\n", {{"a", "", ""}}},
  };
  for (const Case& c : cases) EXPECT_EQ(ReadCsv(c.text, ','), c.want) << c.text;
}

// The header is padded to the widest row: beside a row of four cells, a header of three gains an
// empty fourth, while short rows stay short. Blank cells at the end of a row do not count towards
// the width, and a row left with no text disappears.
TEST(MarkdownTableTest, Shapes) {
  struct Case {
    Table rows;
    std::string want;
  } cases[] = {
      {{{"a", "b", "c"}, {"1", "2"}}, "| a | b | c |\n|---|---|---|\n| 1 | 2 |\n"},
      {{{"a", "b", "c"}, {"1", "2"}, {"1", "2", "3", "4"}},
       "| a | b | c |  |\n|---|---|---|---|\n| 1 | 2 |\n| 1 | 2 | 3 | 4 |\n"},
      {{{"h"}, {"1", "2", " ", "", "\t"}, {"", " "}, {}, {"", "x"}},
       "| h |  |\n|---|---|\n| 1 | 2 |\n|  | x |\n"},
      {{{" "}, {}}, ""},
      {{}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(MarkdownTable(c.rows), c.want);
}

// Backslash and pipe are escaped one by one, so the two characters \| become four. A \r\n pair
// turns into one space, not two.
TEST(MarkdownTableTest, EscapeCell) {
  struct Case {
    const char* cell;
    const char* want;
  } cases[] = {
      {"  a|b  ", "a\\|b"},        {"x<y", "x\\<y"},   {"c:\\dir", "c:\\\\dir"},
      {"a\r\nb\nc\rd", "a b c d"}, {"\\|", "\\\\\\|"}, {"\u00a0 x \u2003", "x"},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeCell(c.cell), c.want) << c.cell;
}

// Files written by python3's csv module with each separator and quoting style, read by us,
// and our Markdown read back by cmark-gfm's table extension: the same cells.
TEST(CsvTableTest, PythonCsvFilesReadByCmarkGfm) {
  const std::string dir = ::testing::TempDir() + "/csv-peer";
  std::filesystem::create_directories(dir);
  const std::string rows = R"PY(
rows = [["name", "note", "amount"],
        ["Rossi, Mario", 'he said "hi"', "1.234,50"],
        ["a|b", "x<y and c:\\dir", ""],
        ["multi\nline", "  padded  ", "3"],
        ["semi;colon", "tab\there", "-1"]]
)PY";
  // Three separators times three quoting styles give files 0 to 8. The header cells hold no
  // separator character, so the first line points to the right one although later cells contain
  // commas, semicolons and tabs.
  testing::RunPython(rows + R"PY(
import csv, sys
n = 0
for sep in [",", ";", "\t"]:
    for quoting in [csv.QUOTE_MINIMAL, csv.QUOTE_ALL, csv.QUOTE_NONNUMERIC]:
        with open(")PY" + dir +
                         R"PY(/%d.csv" % n, "w", newline="") as f:
            csv.writer(f, delimiter=sep, quoting=quoting).writerows(rows)
        n += 1
)PY",
                     "");
  for (int n = 0; n < 9; ++n) {
    std::ifstream in(dir + "/" + std::to_string(n) + ".csv", std::ios::binary);
    // The extra parentheses keep this from being read as a function declaration.
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(text.empty());
    auto md = CsvTable(text);
    ASSERT_TRUE(md);
    std::ofstream(dir + "/" + std::to_string(n) + ".md", std::ios::binary) << *md;
  }
  // Trailing empty cells are dropped on both sides, because the table extension fills short rows
  // up to the header's width.
  std::string verdicts = testing::RunPython(rows + R"PY(
import subprocess, xml.etree.ElementTree as ET
want = [[" ".join(c.strip().split("\n")) for c in r] for r in rows]
for r in want:
    while r and r[-1] == "":
        r.pop()
for n in range(9):
    doc = subprocess.run(["cmark-gfm", "-e", "table", "-t", "xml", ")PY" +
                                                dir + R"PY(/%d.md" % n],
                         capture_output=True, check=True).stdout
    got = []
    for r in ET.fromstring(doc).iter():
        if r.tag.endswith(("table_header", "table_row")):
            cells = ["".join(c.itertext()).strip() for c in r if c.tag.endswith("table_cell")]
            while cells and cells[-1] == "":
                cells.pop()
            got.append(cells)
    print("ok" if got == want else "%d differs: %r" % (n, got))
)PY",
                                            "");
  std::string all_ok;
  for (int n = 0; n < 9; ++n) all_ok += "ok\n";
  EXPECT_EQ(verdicts, all_ok);
}

}  // namespace
}  // namespace ostrel::ingest

// PDF pages: the layout rules, and the files read back by qpdf, poppler (pdfinfo, pdffonts,
// pdfimages, pdftotext's word boxes, pdftoppm's pixels read by python3-pil).
#include "document/pdf_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <thread>

#include "base/utf8.h"
#include "document/glyphs.h"
#include "document/pdf_syntax.h"
#include "document/peers_test.h"
#include "document/refusal.h"
#include "document/render.h"

namespace ostrel::document {
namespace {

using ::testing::HasSubstr;

std::string Pdf(std::string_view title, const std::vector<Block>& blocks,
                const Appearance& look = {}) {
  auto bytes = RenderPdf(title, blocks, kTestCreated, look);
  EXPECT_TRUE(bytes) << bytes.error().Message();
  return bytes ? *bytes : "";
}

// The colours of page 1 at points, rendered at 72 dots per inch (a pixel per point).
std::vector<std::string> Pixels(const std::string& pdf,
                                const std::vector<std::pair<int, int>>& at) {
  std::string path = WriteTemp("pixels.pdf", pdf);
  std::string png = path + "-page";
  int status = 0;
  Capture("pdftoppm -r 72 -f 1 -l 1 -singlefile -png " + path + " " + png, &status);
  EXPECT_EQ(status, 0);
  std::string points;
  for (auto [x, y] : at) points += std::to_string(x) + "," + std::to_string(y) + " ";
  std::string script = WriteTemp("pixels.py", R"PY(
import sys
from PIL import Image
im = Image.open(sys.argv[1]).convert("RGB")
for p in sys.argv[2:]:
    x, y = (int(v) for v in p.split(","))
    print("%02X%02X%02X" % im.getpixel((x, y)))
)PY");
  std::istringstream in(Capture("/usr/bin/python3 " + script + " " + png + ".png " + points));
  std::vector<std::string> out;
  for (std::string s; in >> s;) out.push_back(s);
  return out;
}

// A measure-only writer on A4 pages.
PdfWriter Trial() { return *PdfWriter::Create(kA4Width, kA4Height, kA4Margin, {}, true); }

std::vector<std::string> LineTexts(const std::vector<PdfLine>& lines) {
  std::vector<std::string> out;
  for (const PdfLine& line : lines) {
    std::string s;
    for (const Piece& p : line) s += p.text;
    out.push_back(s);
  }
  return out;
}

TEST(PdfSyntaxTest, NumbersAndTexts) {
  struct Case {
    double v;
    std::string want;
  } cases[] = {{56.7, "56.7"},           {0, "0"},          {-0.0004, "0"},   {-12.125, "-12.125"},
               {1e6, "1000000"},         {0.0005, "0.001"}, {785.3, "785.3"}, {2.5, "2.5"},
               {842 - 100.25, "741.75"}, {0.1 + 0.2, "0.3"}};
  for (const Case& c : cases) EXPECT_EQ(PdfNumber(c.v), c.want) << c.v;
  EXPECT_EQ(PdfText("A€"), "<FEFF004120AC>");
  EXPECT_EQ(PdfText("😀"), "<FEFFD83DDE00>");
}

TEST(SplitWordsTest, KeepsEverySpaceRun) {
  EXPECT_THAT(SplitWords("a  b"), ::testing::ElementsAre("a", "  ", "b"));
  EXPECT_THAT(SplitWords(" über\tx "), ::testing::ElementsAre(" ", "über", "\t", "x", " "));
  EXPECT_TRUE(SplitWords("").empty());
}

TEST(WrapTest, LineBreaksAndSpaces) {
  PdfWriter w = Trial();
  struct Case {
    std::vector<document::Run> runs;
    double width;
    std::vector<std::string> lines;
  } cases[] = {
      {{{.text = "a"}, LineBreak()}, 400, {"a"}},
      {{{.text = "a"}, LineBreak(), LineBreak(), {.text = "b"}}, 400, {"a", "", "b"}},
      {{}, 400, {""}},
      {{{.text = "   lead"}}, 400, {"lead"}},
      {{{.text = "end   "}}, 400, {"end"}},
      // "bb" passes 30 points at 10.5 points: the space before it ends the first line.
      {{{.text = "aaaa bb"}}, 30, {"aaaa", "bb"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LineTexts(w.Wrap(c.runs, c.width, 10.5)), c.lines) << c.lines.front();
  }
}

TEST(WrapTest, LongWordsAreCutByCharacters) {
  PdfWriter w = Trial();
  std::string word(60, 'm');
  auto lines = w.Wrap({{.text = "go " + word + " on"}}, 100, 10.5);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(LineTexts(lines).front(), "go");
  std::string joined;
  for (size_t i = 1; i < lines.size(); ++i) {
    double width = 0;
    for (const Piece& p : lines[i]) width += p.width;
    EXPECT_LE(width, 100 + 1e-9);
    joined += LineTexts(lines)[i];
  }
  // The word continues over the lines; "on" follows its last part on the same line.
  EXPECT_EQ(joined, word + " on");
  EXPECT_THAT(LineTexts(lines).back(), ::testing::EndsWith(" on"));

  w.pdf().SetFont(PdfFace::kRegular, 10.5);
  EXPECT_THAT(w.WrapWord("", 10), ::testing::ElementsAre(""));
  EXPECT_THAT(w.WrapWord("WW", 1), ::testing::ElementsAre("W", "W"));
}

TEST(RenderPdfTest, PeersReadTheFile) {
  std::string pdf =
      Pdf("Quarterly report",
          TestBlocks("# Intro\n\nRevenue grew *strongly* in **2024**, see `total`.\n\n"
                     "| Region | Sales |\n|---|---|\n| North | 1 |\n\n```\nint x;\n```\n\n"
                     "Ελλάδα и Россия — 5 €\n"));
  std::string path = WriteTemp("peers.pdf", pdf);
  int status = -1;
  std::string check = Capture("qpdf --check " + path + " 2>&1", &status);
  EXPECT_EQ(status, 0) << check;
  EXPECT_THAT(check, HasSubstr("No syntax or stream encoding errors"));

  std::string info = Capture("pdfinfo " + path);
  EXPECT_THAT(info, HasSubstr("Title:           Quarterly report\n"));
  EXPECT_THAT(info, HasSubstr("Creator:         Ostrel\n"));
  EXPECT_THAT(info, ::testing::Not(HasSubstr("Producer:        ")));
  EXPECT_THAT(info, HasSubstr("Page size:       595 x 842 pts (A4)"));
  EXPECT_THAT(info, HasSubstr("CreationDate:"));

  // Every face that wrote text is an embedded, subset CID font with a Unicode map.
  std::string fonts = Capture("pdffonts " + path);
  std::istringstream lines(fonts);
  int embedded = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("CID TrueType") == std::string::npos) continue;
    EXPECT_THAT(line, ::testing::MatchesRegex("[A-Z]{6}\\+Go[-A-Za-z]* +CID TrueType +Identity-H "
                                              "+yes +yes +yes .*"));
    ++embedded;
  }
  EXPECT_EQ(embedded, 4) << fonts;  // bold, regular, italic, mono

  std::string text = Capture("pdftotext " + path + " -");
  EXPECT_THAT(text, HasSubstr("Quarterly report"));
  EXPECT_THAT(text, HasSubstr("Revenue grew strongly in 2024, see total."));
  EXPECT_THAT(text, HasSubstr("Ελλάδα и Россия — 5 €"));
  EXPECT_THAT(text, HasSubstr("int x;"));
}

TEST(RenderPdfTest, EveryCharacterOfTheFacesComesBack) {
  // Every visible character the faces write, in each style, read back through the Unicode map.
  std::string text;
  std::vector<char32_t> written;
  for (char32_t c = 0x21; c < 0x3000; ++c) {
    if (c >= 0x7F && c < 0xA1) continue;  // controls and the no-break space
    if (c == 0xAD) continue;              // the soft hyphen is not shown
    auto has = HasGlyph(c);
    ASSERT_TRUE(has);
    if (!*has) continue;
    written.push_back(c);
    base::AppendRune(text, c);
    text += ' ';
  }
  ASSERT_GT(written.size(), 600u);
  for (std::string style : {"", "**", "*", "***"}) {
    Block b{.kind = BlockKind::kParagraph};
    b.runs.push_back(
        document::Run{.text = text, .bold = style.size() >= 2, .italic = style.size() % 2 == 1});
    Block code{.kind = BlockKind::kCode, .lines = {text}};
    std::string back = Capture("pdftotext " + WriteTemp("chars.pdf", Pdf("", {b, code})) + " -");
    std::string missing;
    for (char32_t c : written) {
      std::string one;
      base::AppendRune(one, c);
      if (back.find(one) == std::string::npos) missing += one + " ";
    }
    EXPECT_EQ(missing, "") << "style " << style;
  }
}

TEST(RenderPdfTest, CellsFillOneFontSizeFromTheirTop) {
  // No logo and no title: the first block starts at the margin, its cell 10.5 points high.
  std::vector<Word> words = Words(Pdf("", TestBlocks("Hello world")));
  const Word* hello = Find(words, "Hello");
  ASSERT_NE(hello, nullptr);
  EXPECT_NEAR(hello->x_min, 56.7, 0.01);
  EXPECT_NEAR(CellTop(*hello, 10.5), 56.7, 0.01);
  EXPECT_NEAR(hello->y_max - hello->y_min, BoxHeight("regular", 10.5), 0.01);

  // The title: 24 points, then 6, the 2.5-point rule and 18 more before the first block.
  words = Words(Pdf("Report", TestBlocks("# Intro\n\nBody")));
  const Word* title = Find(words, "Report");
  const Word* intro = Find(words, "Intro");
  const Word* body = Find(words, "Body");
  ASSERT_TRUE(title && intro && body);
  EXPECT_NEAR(CellTop(*title, 24), 56.7, 0.01);
  EXPECT_NEAR(title->y_max - title->y_min, BoxHeight("bold", 24), 0.01);
  double after_title = 56.7 + 24 * 1.4 + 6 + 18;
  EXPECT_NEAR(CellTop(*intro, 20), after_title + 6, 0.01);  // a heading's gap before it
  EXPECT_NEAR(intro->y_max - intro->y_min, BoxHeight("bold", 20), 0.01);
  EXPECT_NEAR(CellTop(*body, 10.5), after_title + 6 + 28 + 6, 0.01);
}

TEST(RenderPdfTest, LineBreaksAddLinesOfOneLineHeight) {
  auto paragraph = [](std::vector<document::Run> runs) {
    return Block{.kind = BlockKind::kParagraph, .runs = std::move(runs)};
  };
  // Two breaks in a row leave one empty line; a break that ends the runs adds none.
  std::vector<Block> blocks = {
      paragraph({{.text = "one"}, LineBreak(), LineBreak(), {.text = "two"}}),
      paragraph({{.text = "three"}, LineBreak()}),
      paragraph({{.text = "four"}}),
  };
  std::vector<Word> words = Words(Pdf("", blocks));
  const Word* one = Find(words, "one");
  const Word* two = Find(words, "two");
  const Word* three = Find(words, "three");
  const Word* four = Find(words, "four");
  ASSERT_TRUE(one && two && three && four);
  double line = 10.5 * 1.4, gap = 6;
  EXPECT_NEAR(CellTop(*one, 10.5), 56.7, 0.01);
  EXPECT_NEAR(CellTop(*two, 10.5), 56.7 + 2 * line, 0.01);
  EXPECT_NEAR(CellTop(*three, 10.5), 56.7 + 3 * line + gap, 0.01);
  EXPECT_NEAR(CellTop(*four, 10.5), 56.7 + 4 * line + 2 * gap, 0.01);
}

// The ink of each word: the darkest pixel inside its box, rendered at four pixels per point so
// that stems cover whole pixels.
std::vector<std::string> Inks(const std::string& pdf, const std::vector<const Word*>& words) {
  std::string path = WriteTemp("inks.pdf", pdf);
  Capture("pdftoppm -r 288 -f 1 -l 1 -singlefile -png " + path + " " + path);
  std::string boxes;
  for (const Word* w : words) {
    boxes += std::to_string(int(w->x_min * 4)) + "," + std::to_string(int(w->y_min * 4)) + "," +
             std::to_string(int(w->x_max * 4)) + "," + std::to_string(int(w->y_max * 4)) + " ";
  }
  std::string script = WriteTemp("inks.py", R"PY(
import sys
from PIL import Image
im = Image.open(sys.argv[1]).convert("RGB")
for b in sys.argv[2:]:
    box = im.crop(tuple(int(v) for v in b.split(",")))
    print("%02X%02X%02X" % min(box.getdata(), key=lambda p: sum(p)))
)PY");
  std::istringstream in(Capture("/usr/bin/python3 " + script + " " + path + ".png " + boxes));
  std::vector<std::string> out;
  for (std::string s; in >> s;) out.push_back(s);
  return out;
}

TEST(RenderPdfTest, ColoursOfHeadingsAndQuotedItems) {
  std::string pdf =
      Pdf("", TestBlocks("# Accent\n\n###### Sixth\n\n- Marker\n\n> - Quoted\n\nBody"));
  std::vector<Word> words = Words(pdf);
  std::vector<const Word*> find;
  for (const char* text : {"Accent", "Sixth", "Marker", "Quoted", "Body"}) {
    find.push_back(Find(words, text));
    ASSERT_NE(find.back(), nullptr) << text;
  }
  const Word* bullets[2] = {nullptr, nullptr};
  for (const Word& w : words) {
    if (w.text == "•") bullets[bullets[0] == nullptr ? 0 : 1] = &w;
  }
  ASSERT_TRUE(bullets[0] && bullets[1]);
  find.push_back(bullets[0]);
  find.push_back(bullets[1]);
  // Level 1 in the accent, level 6 in the text colour at 10.5 points; a marker in the accent,
  // a quoted item's marker and text muted.
  EXPECT_THAT(Inks(pdf, find), ::testing::ElementsAre("2F6FDE", "212121", "212121", "606060",
                                                      "212121", "2F6FDE", "606060"));
  EXPECT_NEAR(find[1]->y_max - find[1]->y_min, BoxHeight("bold", 10.5), 0.01);
}

TEST(RenderPdfTest, CodeListsAndMargins) {
  std::string para;
  for (int i = 0; i < 40; ++i) para += "wrapping words ";
  std::vector<Word> words =
      Words(Pdf("", TestBlocks("```\na\tb\nc\n```\n\n- item\n\n3. third\n\n" + para)));
  const Word* a = Find(words, "a");
  const Word* b = Find(words, "b");
  const Word* c = Find(words, "c");
  ASSERT_TRUE(a && b && c);
  // Bands of 1.4 × 9 points, the text centred in each: a cell of 9 at (12.6 - 9) / 2.
  EXPECT_NEAR(CellTop(*a, 9), 56.7 + 1.8, 0.01);
  EXPECT_NEAR((a->y_min + a->y_max) / 2, 56.7 + 6.3, 0.01);
  EXPECT_NEAR(c->y_min - a->y_min, 12.6, 0.01);
  EXPECT_NEAR(a->x_min, 56.7 + 4, 0.01);
  // The tab is four spaces of the monospaced face: "b" starts five advances after "a".
  double advance = a->x_max - a->x_min;
  EXPECT_NEAR(b->x_min - a->x_min, 5 * advance, 0.01);

  const Word* item = Find(words, "item");
  const Word* bullet = Find(words, "•");
  const Word* third = Find(words, "3.");
  ASSERT_TRUE(item && bullet && third);
  EXPECT_NEAR(item->x_min, 56.7 + 16, 0.01);
  EXPECT_NEAR(bullet->x_max, 56.7 + 16 - 4, 0.01);
  EXPECT_NEAR(third->x_max, 56.7 + 16 - 4, 0.01);
  for (const Word& w : words) EXPECT_LE(w.x_max, 595 - 56.7 + 0.01) << w.text;
}

TEST(RenderPdfTest, PagesBreakAtTheBottomMargin) {
  std::string md;
  for (int i = 0; i < 90; ++i) md += "Paragraph " + std::to_string(i) + "\n\n";
  md += "| A | B |\n|---|---|\n";
  for (int i = 0; i < 30; ++i) md += "| row" + std::to_string(i) + " | x |\n";
  std::vector<Word> words = Words(Pdf("", TestBlocks(md)));
  ASSERT_FALSE(words.empty());
  EXPECT_GE(words.back().page, 3);
  int page = 0;
  for (const Word& w : words) {
    EXPECT_LE(w.y_max, 842 - 56.7 + 0.01) << w.text;
    if (w.page != page) {
      double size = w.text.starts_with("row") ? 9.5 : 10.5;
      EXPECT_NEAR(CellTop(w, size), w.text.starts_with("row") ? 56.7 + 4 : 56.7, 0.01) << w.text;
      page = w.page;
    }
  }
}

TEST(RenderPdfTest, ATableRowThatDoesNotFitMovesWhole) {
  // 33 paragraphs of 20.7 points and the header row of 21.3 leave 24.2 points: room for a row of
  // one line (21.3), not for one of several.
  std::string start;
  for (int i = 0; i < 33; ++i) start += "Paragraph " + std::to_string(i) + "\n\n";
  start += "| Head | Other |\n|---|---|\n";
  std::string long_cell;
  for (int i = 0; i < 80; ++i) long_cell += " w" + std::to_string(i);
  for (bool tall : {false, true}) {
    std::vector<Word> words =
        Words(Pdf("", TestBlocks(start + "| first" + (tall ? long_cell : "") + " | x |\n")));
    const Word* head = Find(words, "Head");
    const Word* first = Find(words, "first");
    ASSERT_TRUE(head && first);
    EXPECT_EQ(head->page, 1);
    if (!tall) {
      EXPECT_EQ(first->page, 1);
      continue;
    }
    EXPECT_EQ(first->page, 2);
    EXPECT_NEAR(CellTop(*first, 9.5), 56.7 + 4, 0.01);
    const Word* last = Find(words, "w79");
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->page, 2);
    EXPECT_GT(last->y_min, first->y_max);  // the cell wrapped into more lines
    // The header is not repeated on the new page.
    EXPECT_EQ(
        std::count_if(words.begin(), words.end(), [](const Word& w) { return w.text == "Head"; }),
        1);
  }
}

TEST(RenderPdfTest, ColoursOfTitleRuleHeaderAndCode) {
  std::string pdf =
      Pdf("Report", TestBlocks("| Region | Sales |\n|---|---|\n| N | 1 |\n\n```\nx\n```"));
  // The rule under the title: 36 by 2.5 at y = 56.7 + 33.6 + 6 = 96.3; the table below it
  // starts at 114.3 with a header row of 9.5 × 1.4 + 8 = 21.3 points.
  double row = 9.5 * 1.4 + 8;
  int header_y = int(114.3 + 2), code_y = int(114.3 + 2 * row + 6 + 1);
  EXPECT_THAT(Pixels(pdf, {{70, 97}, {530, header_y}, {530, int(114.3 + row + 3)}, {530, code_y}}),
              ::testing::ElementsAre("2F6FDE", "E6EDFB", "FFFFFF", "F2F2F2"));
}

// A PNG with transparency and a JPEG, made by python3-pil.
struct Fixtures {
  std::string png, jpeg;
};

const Fixtures& Pictures() {
  static const Fixtures* f = [] {
    std::string dir = ::testing::TempDir();
    std::string script = WriteTemp("make.py", R"PY(
import sys
from PIL import Image
im = Image.new("RGBA", (400, 300), (200, 40, 40, 128))
im.save(sys.argv[1] + "/alpha.png")
Image.new("RGB", (200, 100), (20, 90, 200)).save(sys.argv[1] + "/solid.jpg", quality=85)
)PY");
    Capture("/usr/bin/python3 " + script + " " + dir);
    auto read = [&](const std::string& name) {
      std::ifstream in(dir + "/" + name, std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(in), {});
    };
    return new Fixtures{read("alpha.png"), read("solid.jpg")};
  }();
  return *f;
}

Block ImageBlock(std::string data, bool jpeg, int w, int h) {
  Block b{.kind = BlockKind::kImage};
  b.picture = std::make_shared<Picture>(Picture{std::move(data), jpeg, w, h});
  return b;
}

TEST(RenderPdfTest, PicturesAsFlateWithSoftMaskAndAsDct) {
  ASSERT_FALSE(Pictures().png.empty());
  Block png = ImageBlock(Pictures().png, false, 400, 300);
  Block jpeg = ImageBlock(Pictures().jpeg, true, 200, 100);
  std::string pdf = Pdf("", {png, jpeg, png});
  std::string path = WriteTemp("pictures.pdf", pdf);
  int status = -1;
  Capture("qpdf --check " + path, &status);
  EXPECT_EQ(status, 0);
  std::istringstream list(Capture("pdfimages -list " + path));
  std::vector<std::vector<std::string>> rows;
  for (std::string line; std::getline(list, line);) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string s; fields >> s;) f.push_back(s);
    if (f.size() > 14 && f[0] == "1") rows.push_back(f);
  }
  // page num type width height color comp bpc enc interp object ID x-ppi y-ppi ...
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_THAT(std::vector<std::string>(rows[0].begin() + 2, rows[0].begin() + 9),
              ::testing::ElementsAre("image", "400", "300", "rgb", "3", "8", "image"));
  EXPECT_THAT(std::vector<std::string>(rows[1].begin() + 2, rows[1].begin() + 9),
              ::testing::ElementsAre("smask", "400", "300", "gray", "1", "8", "image"));
  EXPECT_THAT(std::vector<std::string>(rows[2].begin() + 2, rows[2].begin() + 9),
              ::testing::ElementsAre("image", "200", "100", "rgb", "3", "8", "jpeg"));
  // 400 pixels drawn 300 points wide: 96 per inch; the second placement is the same object.
  EXPECT_EQ(rows[0][12], "96");
  EXPECT_EQ(rows[3][10], rows[0][10]);
}

TEST(RenderPdfTest, PicturesNeverGrowAndTallOnesAreCapped) {
  // 400 by 300 pixels: 300 by 225 points, centred in the text width.
  Block png = ImageBlock(Pictures().png, false, 400, 300);
  auto [w, h] = DrawnSize(Pdf("", {png}));
  EXPECT_NEAR(w, 300, 0.05);
  EXPECT_NEAR(h, 225, 0.05);
  // A tall picture stops at 0.45 of the page height, 378.9 points.
  std::string script = WriteTemp("tall.py", R"PY(
import sys
from PIL import Image
Image.new("RGB", (100, 2000), (1, 2, 3)).save(sys.argv[1])
)PY");
  Capture("/usr/bin/python3 " + script + " " + script + ".png");
  std::ifstream in(script + ".png", std::ios::binary);
  Block tall = ImageBlock(std::string(std::istreambuf_iterator<char>(in), {}), false, 100, 2000);
  auto [tw, th] = DrawnSize(Pdf("", {tall}));
  EXPECT_NEAR(th, 378.9, 0.1);
  EXPECT_NEAR(tw, 378.9 / 20, 0.1);
}

TEST(RenderPdfTest, TableColumnsSpanTheTextWidth) {
  auto natural = [](std::string_view text) {
    return PdfFont::Open("bold")->Width(text) * 9.5 / 1000 + 8;
  };
  // Narrow columns are stretched in proportion to their natural widths.
  std::vector<Word> words = Words(Pdf("", TestBlocks("| a | bbbbbbbb |\n|---|---|\n| 1 | 2 |")));
  const Word* b = Find(words, "bbbbbbbb");
  ASSERT_NE(b, nullptr);
  double total = natural("a") + natural("bbbbbbbb");
  EXPECT_NEAR(b->x_min, 56.7 + natural("a") * 481.6 / total + 4, 0.01);

  // Wide tables: no column under a third of an equal share before scaling back to the width.
  std::string wide(120, 'w');
  std::string md = "| " + wide + " | x | y |\n|---|---|---|\n| 1 | 2 | 3 |";
  words = Words(Pdf("", TestBlocks(md)));
  const Word* x = Find(words, "x");
  const Word* y = Find(words, "y");
  ASSERT_TRUE(x && y);
  double sum_natural = natural(wide) + natural("x") + natural("y");
  std::vector<double> first = {std::max(481.6 / 3 / 3, natural(wide) * 481.6 / sum_natural),
                               std::max(481.6 / 3 / 3, natural("x") * 481.6 / sum_natural),
                               std::max(481.6 / 3 / 3, natural("y") * 481.6 / sum_natural)};
  double scale = 481.6 / (first[0] + first[1] + first[2]);
  EXPECT_NEAR(x->x_min, 56.7 + first[0] * scale + 4, 0.01);
  EXPECT_NEAR(y->x_min - x->x_min, first[1] * scale, 0.01);
  EXPECT_NEAR(y->x_min - x->x_min, 481.6 / 9 * scale, 0.01);  // the third of a share
}

TEST(RenderPdfTest, UnreadablePictureIsRefused) {
  for (bool jpeg : {false, true}) {
    auto bytes =
        RenderPdf("", {ImageBlock("\x89PNG\r\n\x1a\n broken", jpeg, 10, 10)}, kTestCreated, {});
    ASSERT_FALSE(bytes);
    EXPECT_TRUE(bytes.error().Is(kBadImage));
    EXPECT_THAT(bytes.error().Message(), ::testing::StartsWith("a picture could not be read: "));
  }
}

TEST(RenderPdfTest, ParallelRendersMatchOneAlone) {
  std::vector<Block> blocks =
      TestBlocks("# Title\n\nText *with* styles.\n\n| a | b |\n|---|---|\n| 1 | 2 |");
  blocks.push_back(ImageBlock(Pictures().png, false, 400, 300));
  std::string alone = Pdf("Report", blocks);
  std::vector<std::string> got(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { got[i] = Pdf("Report", blocks); });
  for (auto& t : threads) t.join();
  for (const std::string& g : got) EXPECT_TRUE(g == alone);
}

TEST(RenderPdfTest, RenderedDocumentsDrawTheirCharts) {
  const std::string chart =
      "```chart\n"
      R"({"type":"line","title":"Sales","labels":["Q1","Q2"],"series":[{"name":"A","values":[1,2]}]})"
      "\n```\n\n";
  agent::Document doc{.title = "Report", .markdown = "# Report\n\n" + chart + "After"};
  auto bytes = Render(base::Context::Background(), doc, ".pdf");
  ASSERT_TRUE(bytes) << bytes.error().Message();
  std::string path = WriteTemp("chart.pdf", *bytes);
  EXPECT_THAT(Capture("pdfimages -list " + path),
              ::testing::ContainsRegex("image +1800 +900 +rgb"));
  std::vector<Word> words = Words(*bytes);
  // The heading that repeats the title is dropped; the chart is 481.6 by 240.8 after the title.
  ASSERT_EQ(
      std::count_if(words.begin(), words.end(), [](const Word& w) { return w.text == "Report"; }),
      1);
  const Word* after = Find(words, "After");
  ASSERT_NE(after, nullptr);
  EXPECT_NEAR(CellTop(*after, 10.5), 56.7 + 24 * 1.4 + 6 + 18 + 240.8 + 6, 0.01);

  std::string many;
  for (int i = 0; i < 21; ++i) many += chart;
  auto refused = Render(base::Context::Background(), agent::Document{.markdown = many}, ".pdf");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(kTooManyCharts));
  EXPECT_EQ(refused.error().Message(), "a document shows at most 20 charts");
  auto upper = Render(base::Context::Background(), doc, ".PDF");
  ASSERT_FALSE(upper);
  EXPECT_EQ(upper.error().Message(), "document: no format \".PDF\"");
}

}  // namespace
}  // namespace ostrel::document

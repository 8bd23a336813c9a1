/*
 * Checks the Word writer at two levels: the exact XML it gives for small blocks, and how other
 * programs read a whole package. The small tests go from markdown through Read to blocks, through
 * RenderDocx to archive bytes, and through Unzip and Part back to the text of one entry. The
 * fixture tests first make pictures and a golden document in a temporary folder, then hand that
 * file to Python's zipfile, python-docx, xmllint and LibreOffice. The creation time is a constant,
 * so expected bytes can be written out in full.
 */
#include "document/docx.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zip.h>

#include <fstream>
#include <sstream>

#include "document/fixtures_test.h"
#include "document/pictures.h"
#include "document/render.h"
#include "document/zip.h"
#include "index/test_util_test.h"

namespace ostrel::document {
namespace {

namespace sh = index::testing;
using fixtures::Python;
using fixtures::ReadFile;
using std::chrono::sys_days;
using namespace std::chrono_literals;

// The entries of an archive, in order, read with libzip.
std::vector<ZipFile> Unzip(const std::string& bytes) {
  std::vector<ZipFile> out;
  zip_error_t error;
  zip_error_init(&error);
  // The third argument 0 leaves the buffer with the caller: libzip reads straight from bytes,
  // which must stay alive and unchanged until zip_close.
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* z = zip_open_from_source(src, ZIP_RDONLY, &error);
  EXPECT_NE(z, nullptr);
  if (!z) return out;
  // Index order is the order of the archive's directory. Tests that list entry names compare it
  // exactly, so the loop must not sort or skip.
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(z, i, 0, &st);
    // st.size is the unpacked size and zip_fread inflates, so the content compares with the source
    // text whatever method the entry uses.
    std::string content(st.size, '\0');
    zip_file_t* f = zip_fopen_index(z, i, 0);
    zip_fread(f, content.data(), st.size);
    zip_fclose(f);
    out.push_back({st.name, content});
  }
  // Closing also frees src, which the archive took over when it was opened.
  zip_close(z);
  return out;
}

// Unpacks the whole archive on every call and returns the first entry of that name. A missing
// entry and an empty one both give "", so a test that expects some text fails on either.
std::string Part(const std::string& docx, std::string_view name) {
  for (const ZipFile& f : Unzip(docx)) {
    if (f.name == name) return f.content;
  }
  return "";
}

// The data is plain text, not a decodable picture, so extents and the file extension can come only
// from the width, height and jpeg fields. Every call makes a new object; a test that wants one
// picture placed many times must reuse the returned pointer.
std::shared_ptr<const Picture> Pic(int w, int h, bool jpeg = false) {
  return std::make_shared<const Picture>(
      Picture{.data = jpeg ? "jpeg bytes" : "png bytes", .jpeg = jpeg, .width = w, .height = h});
}

// 09:30:05 UTC on 19 December 2026. The python-docx test expects this same time as both the
// created and the modified property, so the two change together.
const auto kCreated = sys_days(std::chrono::year{2026} / 12 / 19) + 9h + 30min + 5s;

// Renders with an empty title, so with the default look the result is just the XML of the blocks.
// A look with a logo would put the logo's paragraph in front of them.
std::string Body(const std::vector<Block>& blocks, const Appearance& look = {}) {
  auto docx = RenderDocx("", blocks, kCreated, look);
  EXPECT_TRUE(docx.has_value());
  std::string doc = Part(*docx, "word/document.xml");
  // The 8 is the length of "<w:body>". The cut ends at the section properties, which close the
  // body, so page size and margins stay out of the comparisons.
  size_t start = doc.find("<w:body>") + 8;
  return doc.substr(start, doc.find("<w:sectPr>") - start);
}

// The markdown must be valid for ParseDocument, as its result is used without a check. Image
// blocks come back without pixels; tests that need a picture set it themselves.
std::vector<Block> Read(std::string_view markdown) { return ParseDocument(markdown)->blocks; }

// Each case pins one rule of the mapping. Heading levels below three fall back to Heading3.
// Indents grow by kWordIndent: a top list item sits at 360, a nested one at 720, and a quoted item
// also at 720, since the quote adds a step of its own. A code block stays one paragraph with
// breaks between its lines, and its blank line keeps an empty run.
TEST(DocxTest, BlocksAsWordprocessingMl) {
  struct Case {
    std::string markdown, body;
  };
  const std::vector<Case> cases = {
      {"plain", "<w:p><w:r><w:t xml:space=\"preserve\">plain</w:t></w:r></w:p>"},
      {"##### deep",
       "<w:p><w:pPr><w:pStyle w:val=\"Heading3\"/></w:pPr><w:r><w:t "
       "xml:space=\"preserve\">deep</w:t></w:r></w:p>"},
      {"## two",
       "<w:p><w:pPr><w:pStyle w:val=\"Heading2\"/></w:pPr><w:r><w:t "
       "xml:space=\"preserve\">two</w:t></w:r></w:p>"},
      {"- a\n  - b",
       "<w:p><w:pPr><w:ind w:left=\"360\" w:hanging=\"360\"/></w:pPr><w:r><w:t "
       "xml:space=\"preserve\">•</w:t></w:r><w:r><w:tab/></w:r><w:r><w:t "
       "xml:space=\"preserve\">a</w:t></w:r></w:p>"
       "<w:p><w:pPr><w:ind w:left=\"720\" w:hanging=\"360\"/></w:pPr><w:r><w:t "
       "xml:space=\"preserve\">•</w:t></w:r><w:r><w:tab/></w:r><w:r><w:t "
       "xml:space=\"preserve\">b</w:t></w:r></w:p>"},
      {"3. x",
       "<w:p><w:pPr><w:ind w:left=\"360\" w:hanging=\"360\"/></w:pPr><w:r><w:t "
       "xml:space=\"preserve\">3.</w:t></w:r><w:r><w:tab/></w:r><w:r><w:t "
       "xml:space=\"preserve\">x</w:t></w:r></w:p>"},
      {"> - q",
       "<w:p><w:pPr><w:pBdr><w:left w:val=\"single\" w:sz=\"12\" w:space=\"8\" "
       "w:color=\"C8C8C8\"/></w:pBdr><w:ind w:left=\"720\" w:hanging=\"360\"/></w:pPr><w:r><w:rPr>"
       "<w:color w:val=\"606060\"/></w:rPr><w:t xml:space=\"preserve\">•</w:t></w:r><w:r><w:tab/>"
       "</w:r><w:r><w:rPr><w:color w:val=\"606060\"/></w:rPr><w:t "
       "xml:space=\"preserve\">q</w:t></w:r></w:p>"},
      {"> quoted *it*",
       "<w:p><w:pPr><w:pBdr><w:left w:val=\"single\" w:sz=\"12\" w:space=\"8\" "
       "w:color=\"C8C8C8\"/></w:pBdr><w:ind w:left=\"360\"/></w:pPr><w:r><w:rPr><w:color "
       "w:val=\"606060\"/></w:rPr><w:t xml:space=\"preserve\">quoted </w:t></w:r><w:r><w:rPr>"
       "<w:i/><w:color w:val=\"606060\"/></w:rPr><w:t xml:space=\"preserve\">it</w:t></w:r>"
       "</w:p>"},
      {"```\na\n\nb\n```",
       "<w:p><w:pPr><w:shd w:val=\"clear\" w:color=\"auto\" w:fill=\"F2F2F2\"/></w:pPr><w:r>"
       "<w:rPr><w:rFonts w:ascii=\"Consolas\" w:hAnsi=\"Consolas\" w:cs=\"Consolas\"/></w:rPr>"
       "<w:t xml:space=\"preserve\">a</w:t></w:r><w:r><w:br/></w:r><w:r><w:rPr><w:rFonts "
       "w:ascii=\"Consolas\" w:hAnsi=\"Consolas\" w:cs=\"Consolas\"/></w:rPr><w:t "
       "xml:space=\"preserve\"></w:t></w:r><w:r><w:br/></w:r><w:r><w:rPr><w:rFonts "
       "w:ascii=\"Consolas\" w:hAnsi=\"Consolas\" w:cs=\"Consolas\"/></w:rPr><w:t "
       "xml:space=\"preserve\">b</w:t></w:r></w:p>"},
      {"`a\tb` **&<>**  \nc",
       "<w:p><w:r><w:rPr><w:rFonts w:ascii=\"Consolas\" w:hAnsi=\"Consolas\" "
       "w:cs=\"Consolas\"/></w:rPr><w:t xml:space=\"preserve\">a&#x9;b</w:t></w:r><w:r><w:t "
       "xml:space=\"preserve\"> </w:t></w:r><w:r><w:rPr><w:b/></w:rPr><w:t "
       "xml:space=\"preserve\">&amp;&lt;&gt;</w:t></w:r><w:r><w:br/></w:r><w:r><w:t "
       "xml:space=\"preserve\">c</w:t></w:r></w:p>"},
      {"---",
       "<w:p><w:pPr><w:pBdr><w:bottom w:val=\"single\" w:sz=\"6\" w:space=\"1\" "
       "w:color=\"C8C8C8\"/></w:pBdr></w:pPr></w:p>"},
  };
  for (const Case& c : cases) EXPECT_EQ(Body(Read(c.markdown)), c.body) << c.markdown;

  // A run that is exactly one tab.
  Block tab{.runs = {{.text = "\t"}, {.text = "x"}}};
  // The code case above keeps a tab inside longer text as the reference &#x9;. A run whose whole
  // text is a tab becomes a w:tab element instead, the same one that stands between a list marker
  // and its item.
  EXPECT_EQ(Body({tab}),
            "<w:p><w:r><w:tab/></w:r><w:r><w:t xml:space=\"preserve\">x</w:t></w:r></w:p>");
}

TEST(DocxTest, TableColumnsShareTheTextWidth) {
  // Builds a header, a separator and one body row: grid(2) reads "| h | h |", "|---|---|", "| v |
  // v |".
  auto grid = [](int columns) {
    std::string md = "|";
    for (int i = 0; i < columns; ++i) md += " h |";
    md += "\n|";
    for (int i = 0; i < columns; ++i) md += "---|";
    md += "\n|";
    for (int i = 0; i < columns; ++i) md += " v |";
    return Body(Read(md));
  };
  // Widths are whole twips with the remainder dropped: 9638 / 4 = 2409.5 gives 2409, and 9638 / 7
  // = 1376.86 gives 1376. Four columns therefore add up to 9636, two twips short of the text
  // width. The grid and the cells must carry the same number.
  std::string four = grid(4);
  EXPECT_THAT(four, testing::HasSubstr("<w:gridCol w:w=\"2409\"/>"));
  EXPECT_THAT(four, testing::HasSubstr("<w:tcW w:w=\"2409\" w:type=\"dxa\"/>"));
  EXPECT_THAT(grid(7), testing::HasSubstr("<w:gridCol w:w=\"1376\"/>"));
  // The header row: repeated, bold, on the accent's tint; the body rows plain.
  Appearance look{.accent = Color{0, 0, 0}};
  // A black accent makes the tint easy to follow: E0 is 224, which fits 12% of the accent over
  // white, 255 * 0.88 = 224.4. The width of 5000 is in fiftieths of a percent, so it means 100%.
  // The empty paragraph after the table belongs to the table's output and turns up again as an
  // empty paragraph in the python-docx test.
  std::string one = Body(Read("| h |\n|---|\n| v |"), look);
  EXPECT_EQ(one,
            "<w:tbl><w:tblPr><w:tblW w:w=\"5000\" w:type=\"pct\"/><w:tblBorders>"
            "<w:top w:val=\"single\" w:sz=\"4\" w:space=\"0\" w:color=\"C8C8C8\"/>"
            "<w:left w:val=\"single\" w:sz=\"4\" w:space=\"0\" w:color=\"C8C8C8\"/>"
            "<w:bottom w:val=\"single\" w:sz=\"4\" w:space=\"0\" w:color=\"C8C8C8\"/>"
            "<w:right w:val=\"single\" w:sz=\"4\" w:space=\"0\" w:color=\"C8C8C8\"/>"
            "<w:insideH w:val=\"single\" w:sz=\"4\" w:space=\"0\" w:color=\"C8C8C8\"/>"
            "<w:insideV w:val=\"single\" w:sz=\"4\" w:space=\"0\" w:color=\"C8C8C8\"/>"
            "</w:tblBorders><w:tblCellMar><w:top w:w=\"60\" w:type=\"dxa\"/><w:left w:w=\"100\" "
            "w:type=\"dxa\"/><w:bottom w:w=\"60\" w:type=\"dxa\"/><w:right w:w=\"100\" "
            "w:type=\"dxa\"/></w:tblCellMar></w:tblPr><w:tblGrid><w:gridCol w:w=\"9638\"/>"
            "</w:tblGrid><w:tr><w:trPr><w:tblHeader/></w:trPr><w:tc><w:tcPr><w:tcW w:w=\"9638\" "
            "w:type=\"dxa\"/><w:shd w:val=\"clear\" w:color=\"auto\" w:fill=\"E0E0E0\"/></w:tcPr>"
            "<w:p><w:pPr><w:spacing w:after=\"0\"/></w:pPr><w:r><w:rPr><w:b/></w:rPr><w:t "
            "xml:space=\"preserve\">h</w:t></w:r></w:p></w:tc></w:tr><w:tr><w:tc><w:tcPr><w:tcW "
            "w:w=\"9638\" w:type=\"dxa\"/></w:tcPr><w:p><w:pPr><w:spacing w:after=\"0\"/></w:pPr>"
            "<w:r><w:t xml:space=\"preserve\">v</w:t></w:r></w:p></w:tc></w:tr></w:tbl>"
            "<w:p><w:pPr><w:spacing w:after=\"0\"/></w:pPr></w:p>");
}

TEST(DocxTest, PictureExtents) {
  struct Case {
    int w, h;
    std::string extent;
  };
  // A pixel is 9525 EMU, so 200x100 becomes 1905000 by 952500 and is left alone. Larger pictures
  // shrink in proportion until both limits hold: 1600x10 meets the text width 6120130, while
  // 10x1600 stops at height 4163377, which is 45% of kWordPageEmu with the fraction dropped. At
  // 800x600 both sides are too large and the height decides, leaving a width of 5551170.
  for (const Case& c : std::vector<Case>{
           {800, 600, "cx=\"5551170\" cy=\"4163377\""},
           {200, 100, "cx=\"1905000\" cy=\"952500\""},
           {1, 1, "cx=\"9525\" cy=\"9525\""},
           {1600, 10, "cx=\"6120130\" cy=\"38250\""},
           {10, 1600, "cx=\"26021\" cy=\"4163377\""},
       }) {
    Block image{.kind = BlockKind::kImage, .runs = {{.text = "d"}}, .picture = Pic(c.w, c.h)};
    EXPECT_THAT(Body({image}), testing::HasSubstr("<wp:extent " + c.extent + "/>"))
        << c.w << "x" << c.h;
  }
  // A chart is placed like any other picture: 1800x900 shrinks to the text width and half of it in
  // height. Its alternative text is the chart's title, as the block has no runs to take it from.
  Block chart{.kind = BlockKind::kChart,
              .chart = agent::Chart{.title = "Sales"},
              .picture = Pic(1800, 900)};
  EXPECT_THAT(Body({chart}), testing::HasSubstr("<wp:extent cx=\"6120130\" cy=\"3060065\"/>"
                                                "<wp:docPr id=\"1\" name=\"Picture 1\" "
                                                "descr=\"Sales\"/>"));
  // The logo has tighter limits than a picture in the text. At 12700 EMU to the point, 400x100
  // ends 28 points high and 112 wide, while 1000x100 is stopped by its width at 140 points and
  // comes out 14 high.
  for (auto [w, h, extent] : std::vector<std::tuple<int, int, std::string>>{
           {400, 100, "cx=\"1422400\" cy=\"355600\""},
           {1000, 100, "cx=\"1778000\" cy=\"177800\""}}) {
    auto docx = RenderDocx("", {}, kCreated, Appearance{.logo = Pic(w, h)});
    EXPECT_THAT(Part(*docx, "word/document.xml"),
                testing::HasSubstr("<wp:extent " + extent + "/>"));
  }
}

TEST(DocxTest, EachPictureIsStoredOnce) {
  auto photo = Pic(200, 100, true);
  auto other = Pic(300, 100);
  std::vector<Block> blocks;
  // All these blocks point to one Picture object, so the archive must hold a single copy of it
  // however often it is placed.
  for (int i = 0; i < 3800; ++i) {
    blocks.push_back(Block{.kind = BlockKind::kImage, .picture = photo});
  }
  blocks.push_back(Block{.kind = BlockKind::kImage, .picture = other});
  auto docx = RenderDocx("", blocks, kCreated, Appearance{.logo = Pic(10, 10)});
  ASSERT_TRUE(docx.has_value());
  std::vector<std::string> names;
  for (const ZipFile& f : Unzip(*docx)) names.push_back(f.name);
  // Media files are numbered by first use, and the logo comes before the blocks: logo 1, photo 2,
  // the other picture 3. The XML parts precede all pictures.
  EXPECT_THAT(names, testing::ElementsAre("[Content_Types].xml", "_rels/.rels", "docProps/core.xml",
                                          "word/_rels/document.xml.rels", "word/styles.xml",
                                          "word/document.xml", "word/media/image1.png",
                                          "word/media/image2.jpeg", "word/media/image3.png"));
  std::string doc = Part(*docx, "word/document.xml");
  // Every placement has its own drawing number and refers to its picture.
  EXPECT_THAT(doc, testing::HasSubstr("<wp:docPr id=\"3801\" name=\"Picture 3801\" descr=\"\"/>"));
  // Drawing numbers count placements, not files. The logo takes 1, the 3800 photos take 2 to 3801,
  // and the last picture takes 3802 although its file is image3.png.
  EXPECT_THAT(doc, testing::HasSubstr("<pic:cNvPr id=\"3802\" name=\"image3.png\"/>"));
  EXPECT_THAT(doc, testing::HasSubstr("<pic:cNvPr id=\"3801\" name=\"image2.jpeg\"/>"));
  EXPECT_EQ(Part(*docx, "word/media/image2.jpeg"), "jpeg bytes");
}

// Renders the same blocks with two accents and then turns the second result back into the first by
// swapping colours. If the accent reached anything else in these two parts, the final comparisons
// would differ.
TEST(DocxTest, TheAccentColoursTitlesHeadingsAndHeaderFill) {
  std::string md = "# a\n\n## b\n\n### c\n\n| h |\n|---|\n| v |";
  Appearance blue;
  Appearance red{.accent = Color{0xC0, 0x10, 0x10}};
  auto one = RenderDocx("T", Read(md), kCreated, blue);
  auto two = RenderDocx("T", Read(md), kCreated, red);
  std::string styles_one = Part(*one, "word/styles.xml");
  std::string styles_two = Part(*two, "word/styles.xml");
  // Title, Heading1 and Heading2 change; Heading3 has no colour of its own.
  size_t changed = 0;
  // The step of one past each hit keeps find from returning the same place again.
  for (size_t at = 0; (at = styles_two.find("C01010", at)) != std::string::npos; ++at) ++changed;
  EXPECT_EQ(changed, 3u);
  std::string back = styles_two;
  // The search can restart from the beginning each time because the replacement does not contain
  // C01010; the loop ends when no hit is left.
  for (size_t at; (at = back.find("C01010")) != std::string::npos;) back.replace(at, 6, "2F6FDE");
  EXPECT_EQ(back, styles_one);
  std::string doc_one = Part(*one, "word/document.xml");
  std::string doc_two = Part(*two, "word/document.xml");
  EXPECT_THAT(doc_two, testing::HasSubstr("w:fill=\"F7E2E2\""));
  // Replaces a single occurrence, which is enough because the table has one header cell. Headings
  // and the title name only their styles, so their colours never appear in this part.
  doc_two.replace(doc_two.find("F7E2E2"), 6, HexColor(blue.HeaderFill()));
  EXPECT_EQ(doc_two, doc_one);
}

// The document of the golden files: every block kind, a logo, two pictures (one placed twice)
// and a chart picture.
std::string GoldenDocx(const std::string& dir) {
  // The chart line needs the raw string delimiter j: its title ends in a parenthesis followed by a
  // quote, which would close a plain raw string early.
  auto blocks = Read(
      "Intro with **bold**, *italic*, `code` and a [link](https://example.com).  \n"
      "Second line & \"quotes\".\n\n"
      "## Sales\n\n### Detail\n\n##### Deep\n\n"
      "- first\n- second\n  1. nested\n\n"
      "> quoted **text**\n> - quoted item\n\n"
      "3. third\n\n"
      "```python\na = 1\n\nb = 2\n```\n\n---\n\n"
      "| Region | Sales |\n|---|---|\n| North | 10 |\n| South | 20 |\n\n"
      "```chart\n"
      R"j({"type":"bar","title":"Sales (EUR)","labels":["Q1","Q2"],"series":[{"name":"2026","values":[1,2]}]})j"
      "\n```\n\n"
      "![A photo](/p/photo.jpg)\n\n![A diagram](/p/diagram.png)\n\n![A photo](/p/photo.jpg)\n");
  // Every call decodes the file into a new Picture. The photo is therefore loaded once, ahead of
  // the loop, so that its two placements share an object and the package stores it once.
  auto load = [&](const std::string& name) {
    return std::make_shared<const Picture>(*DecodePicture(ReadFile(dir + "/" + name)));
  };
  auto photo = load("photo.jpg");
  auto diagram = load("diagram.png");
  // The /p/ paths are only keys compared here, not files that are opened. The chart also gets a
  // ready-made picture, so its drawing code plays no part in the golden bytes.
  for (Block& b : blocks) {
    if (b.kind == BlockKind::kChart) b.picture = load("chart.png");
    if (b.kind == BlockKind::kImage) b.picture = b.image == "/p/photo.jpg" ? photo : diagram;
  }
  Appearance look{.logo = load("logo.png")};
  return *RenderDocx("Quarterly report", blocks, kCreated, look);
}

// Builds the golden package anew for each test. The pictures must exist before GoldenDocx loads
// them, and a failed assertion in SetUp keeps the test body from running. The package is kept both
// in memory, for Unzip and Part, and as golden.docx, for the programs that need a path.
class DocxPeersTest : public testing::Test {
 protected:
  void SetUp() override {
    auto r = fixtures::GoldenPictures(dir_, 200, 100);
    ASSERT_EQ(r.status, 0) << r.out;
    docx_ = GoldenDocx(dir_.path());
    sh::WriteFile(dir_ / "golden.docx", docx_);
  }

  sh::TempDir dir_;
  std::string docx_;
};

TEST_F(DocxPeersTest, EveryXmlPartMatchesItsGoldenBytes) {
  // Only .xml and .rels entries are compared; the helper returns at once for the media files.
  for (const ZipFile& f : Unzip(docx_)) fixtures::ExpectGoldenPart(dir_, "docx", f.name, f.content);
}

TEST_F(DocxPeersTest, ZipfileReadsOrderMethodAndDates) {
  auto r = Python(dir_, R"(import sys, zipfile
for i in zipfile.ZipFile(sys.argv[1]).infolist():
    print(i.filename, i.compress_type, i.date_time, len(i.extra), len(i.comment))
)",
                  dir_ / "golden.docx");
  ASSERT_EQ(r.status, 0) << r.out;
  // A zero date field reads as 1980 with month and day 0, which shows that no clock time gets into
  // the archive. Method 8 is deflate, for pictures too, so the photo check below compares unpacked
  // bytes. The chart is image2 because it comes before the photo, and the photo's second placement
  // adds no entry.
  EXPECT_EQ(r.out,
            "[Content_Types].xml 8 (1980, 0, 0, 0, 0, 0) 0 0\n"
            "_rels/.rels 8 (1980, 0, 0, 0, 0, 0) 0 0\n"
            "docProps/core.xml 8 (1980, 0, 0, 0, 0, 0) 0 0\n"
            "word/_rels/document.xml.rels 8 (1980, 0, 0, 0, 0, 0) 0 0\n"
            "word/styles.xml 8 (1980, 0, 0, 0, 0, 0) 0 0\n"
            "word/document.xml 8 (1980, 0, 0, 0, 0, 0) 0 0\n"
            "word/media/image1.png 8 (1980, 0, 0, 0, 0, 0) 0 0\n"
            "word/media/image2.png 8 (1980, 0, 0, 0, 0, 0) 0 0\n"
            "word/media/image3.jpeg 8 (1980, 0, 0, 0, 0, 0) 0 0\n"
            "word/media/image4.png 8 (1980, 0, 0, 0, 0, 0) 0 0\n");
  // The pictures' bytes are stored as they are.
  EXPECT_EQ(Part(docx_, "word/media/image3.jpeg"), ReadFile(dir_ / "photo.jpg"));
}

TEST_F(DocxPeersTest, PythonDocxReadsStylesExtentsTablesAndProperties) {
  auto r = Python(dir_, R"(import sys, docx
d = docx.Document(sys.argv[1])
p = d.core_properties
print('core', repr(p.title), p.author, p.created.isoformat(), p.modified.isoformat())
for s in ('Normal', 'Title', 'Heading 1', 'Heading 2', 'Heading 3'):
    st = d.styles[s]
    print('style', s, st.font.size.pt if st.font.size else None, st.font.bold,
          st.font.color.rgb if st.font.color and st.font.color.type else None)
for para in d.paragraphs:
    print('para', para.style.name, repr(para.text))
for shape in d.inline_shapes:
    print('shape', shape.width, shape.height)
for t in d.tables:
    print('table', [[c.text for c in r.cells] for r in t.rows])
s = d.sections[0]
print('page', s.page_width, s.page_height, s.left_margin, s.top_margin)
)",
                  dir_ / "golden.docx");
  ASSERT_EQ(r.status, 0) << r.out;
  // The first empty paragraph holds the logo; the six at the end are the rule, the one after the
  // table, the chart and three image placements. Normal shows None because the style sets no size,
  // weight or colour itself. The page numbers agree with the header's constants: 7560310 - 2 *
  // 720090 = 6120130 is kWordTextEmu, and 10692130 - 2 * 720090 = 9251950 is kWordPageEmu.
  EXPECT_EQ(r.out,
            "core 'Quarterly report' Ostrel 2026-12-19T09:30:05 2026-12-19T09:30:05\n"
            "style Normal None None None\n"
            "style Title 22.0 True 2F6FDE\n"
            "style Heading 1 16.0 True 2F6FDE\n"
            "style Heading 2 13.0 True 2F6FDE\n"
            "style Heading 3 11.5 True None\n"
            "para Normal ''\n"
            "para Title 'Quarterly report'\n"
            "para Normal 'Intro with bold, italic, code and a link.\\nSecond line & \"quotes\".'\n"
            "para Heading 2 'Sales'\n"
            "para Heading 3 'Detail'\n"
            "para Heading 3 'Deep'\n"
            "para Normal '•\\tfirst'\n"
            "para Normal '•\\tsecond'\n"
            "para Normal '1.\\tnested'\n"
            "para Normal 'quoted text'\n"
            "para Normal '•\\tquoted item'\n"
            "para Normal '3.\\tthird'\n"
            "para Normal 'a = 1\\n\\nb = 2'\n"
            "para Normal ''\n"
            "para Normal ''\n"
            "para Normal ''\n"
            "para Normal ''\n"
            "para Normal ''\n"
            "para Normal ''\n"
            "shape 1422400 355600\n"
            "shape 6120130 3060065\n"
            "shape 5551170 4163377\n"
            "shape 1905000 952500\n"
            "shape 5551170 4163377\n"
            "table [['Region', 'Sales'], ['North', '10'], ['South', '20']]\n"
            "page 7560310 10692130 720090 720090\n");
}

TEST_F(DocxPeersTest, LibreOfficeMakesAPdfWithTheTexts) {
  auto r = fixtures::OfficePdf(dir_, "golden.docx",
                               "pdftotext -layout golden.pdf - && pdfinfo golden.pdf");
  // The commands are chained with &&, so the status also covers the conversion, whose own output
  // is discarded.
  ASSERT_EQ(r.status, 0) << r.out;
  // Short pieces are looked up one by one, so line breaks and column spacing in the layout do not
  // matter. "Page size:" comes from pdfinfo, not from the document.
  for (std::string_view text :
       {"Quarterly report", "Intro with bold, italic, code and a link.", "Second line", "Sales",
        "Detail", "Deep", "first", "nested", "quoted text", "quoted item", "3.", "third", "a = 1",
        "b = 2", "Region", "North", "South", "20", "Page size:"}) {
    EXPECT_THAT(r.out, testing::HasSubstr(std::string(text)));
  }
  EXPECT_THAT(r.out,
              testing::ContainsRegex("Page size: +595\\.3[0-9]* x 841\\.[0-9]+ pts \\(A4\\)"));
}

// Goes through Render instead of RenderDocx, so preparing the markdown is covered as well. The
// bytes can only agree if a render depends on nothing but its document, which is why the creation
// time is set here.
TEST(DocxRenderTest, EightRendersAtOnceMatchOneAlone) {
  agent::Document d;
  d.title = "Parallel";
  d.markdown = "# Parallel\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n- x\n- y\n\n```\ncode\n```\n";
  d.created = kCreated;
  fixtures::ExpectRendersAtOnceMatchOneAlone(d, ".docx");
}

}  // namespace
}  // namespace ostrel::document

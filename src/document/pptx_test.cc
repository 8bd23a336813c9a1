// Presentations: golden bytes of every XML part, and the package read by python3's zipfile,
// xmllint and LibreOffice headless (a PDF page per slide, the texts back by pdftotext).
#include "document/pptx.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "document/fixtures_test.h"
#include "document/peers_test.h"
#include "document/pictures.h"
#include "document/render.h"
#include "index/test_util_test.h"

namespace ostrel::document {
namespace {

namespace sh = index::testing;
using ::testing::HasSubstr;

// The parts of a package as python3's zipfile lists and reads them: name, method, date, bytes.
struct Entry {
  // The method is the zip compression number. Besides the date itself, date ends up holding the
  // lengths of the extra field and the comment, which Entries appends.
  std::string name, method, date, content;
};

// Reads the package with Python's own zip code, so the writer is checked by an independent reader.
// It overwrites its two files in dir, so one directory can serve several packages in turn.
std::vector<Entry> Entries(const sh::TempDir& dir, const std::string& pptx) {
  sh::WriteFile(dir / "read.pptx", pptx);
  // For each entry the script prints a line of facts, the raw bytes and a newline. The flush
  // matters because print and sys.stdout.buffer do not share a buffer: without it the bytes could
  // come out ahead of their own header line.
  sh::WriteFile(dir / "unzip.py", R"(import sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
for i in z.infolist():
    data = z.read(i.filename)
    print(i.filename, i.compress_type, "%d-%d-%d-%d-%d-%d" % i.date_time, len(i.extra),
          len(i.comment), len(data))
    sys.stdout.flush()
    sys.stdout.buffer.write(data)
    print()
)");
  // The / binds tighter than +, so both file names are joined to dir before the command is put
  // together.
  auto r = sh::Run("/usr/bin/python3 " + dir / "unzip.py" + " " + dir / "read.pptx");
  EXPECT_EQ(r.status, 0);
  std::vector<Entry> out;
  // Contents may hold newlines, so each step relies on the printed size. With a header newline at
  // 40 and a size of 10, the content is 41 to 50, the closing newline is 51 and the next header
  // starts at 52.
  for (size_t at = 0; at < r.out.size();) {
    size_t nl = r.out.find('\n', at);
    std::istringstream head(r.out.substr(at, nl - at));
    Entry e;
    std::string extra, comment;
    size_t size = 0;
    // Fields are split at white space, so this works only for entry names without spaces.
    head >> e.name >> e.method >> e.date >> extra >> comment >> size;
    e.date += " " + extra + " " + comment;
    e.content = r.out.substr(nl + 1, size);
    out.push_back(e);
    at = nl + 1 + size + 1;
  }
  return out;
}

// An absent part gives an empty string, just like an empty one, so a test that checks for missing
// text should first check that the part is there.
std::string Part(const std::vector<Entry>& entries, std::string_view name) {
  for (const Entry& e : entries) {
    if (e.name == name) return e.content;
  }
  return "";
}

// The data is not a real picture. RenderPptx copies the bytes unread and takes the size from the
// fields, so this is enough to check positions and relationships.
std::shared_ptr<const Picture> Pic(int w, int h, bool jpeg = false) {
  return std::make_shared<const Picture>(Picture{jpeg ? "jpeg-bytes" : "png-bytes", jpeg, w, h});
}

// The deck of the golden files: a cover, every block kind (raw inline HTML is dropped), a logo, two
// pictures (one shown twice) and a chart.
std::string GoldenPptx(const sh::TempDir& dir) {
  // The markdown gives only the blocks; the loop further down attaches the decoded pictures to the
  // chart and image blocks.
  auto blocks = TestBlocks(
      "Intro with **bold**, *italic*, `code` & <markup>.  \nSecond line.\n\n"
      "## Sales\n\n### Detail\n\n- first\n- second\n  1. nested\n\n> quoted **text**\n\n"
      "3. third\n\n```python\na = 1\n\tb = 2\n```\n\n---\n\n"
      "| Region | Sales |\n|---|---|\n| North | 10 |\n| South | 20 |\n\n"
      "## Charts\n\n```chart\n"
      R"j({"type":"bar","title":"Sales (EUR)","labels":["Q1","Q2"],"series":[{"name":"2026","values":[1,2]}]})j"
      "\n```\n\n"
      "![A photo](/p/photo.jpg)\n\n## Again\n\n![A diagram](/p/diagram.png)\n\n"
      "![A photo](/p/photo.jpg)\n");
  auto load = [&](const std::string& name) {
    return std::make_shared<const Picture>(*DecodePicture(fixtures::ReadFile(dir / name)));
  };
  // Loaded once and shared, because the writer recognises a repeated picture by its address.
  // Loading it for each block would put the photo into the package twice.
  auto photo = load("photo.jpg");
  auto diagram = load("diagram.png");
  for (Block& b : blocks) {
    if (b.kind == BlockKind::kChart) b.picture = load("chart.png");
    if (b.kind == BlockKind::kImage) b.picture = b.image == "/p/photo.jpg" ? photo : diagram;
  }
  // Only the logo is set, so the golden parts use the default accent.
  return *RenderPptx("Quarterly report", blocks, kTestCreated,
                     Appearance{.logo = load("logo.png")});
}

// Each test gets its own directory, its own rendering of the golden deck and the entries read back
// from it.
class PptxPeersTest : public testing::Test {
 protected:
  void SetUp() override {
    // This has to come first, as GoldenPptx loads its pictures from dir_. If the assertion fails,
    // the test body does not run.
    auto r = fixtures::GoldenPictures(dir_, 400, 300);
    ASSERT_EQ(r.status, 0) << r.out;
    pptx_ = GoldenPptx(dir_);
    entries_ = Entries(dir_, pptx_);
  }

  sh::TempDir dir_;
  std::string pptx_;
  std::vector<Entry> entries_;
};

TEST_F(PptxPeersTest, EveryXmlPartMatchesItsGoldenBytes) {
  // With no entries the loop would compare nothing and the test would pass.
  ASSERT_FALSE(entries_.empty());
  for (const Entry& e : entries_) fixtures::ExpectGoldenPart(dir_, "pptx", e.name, e.content);
}

TEST_F(PptxPeersTest, ZipfileReadsOrderMethodAndDates) {
  std::vector<std::string> listing;
  for (const Entry& e : entries_) listing.push_back(e.name + " " + e.method + " " + e.date);
  std::vector<std::string> want;
  // The fixed parts come first, then for each slide any media not stored yet, its XML and its
  // relationships. Slide 1 brings the logo as image1, slide 5 the chart and the photo as image2
  // and image3. Slide 6 adds only the diagram, because its photo is already there.
  for (const char* name : {"[Content_Types].xml",
                           "_rels/.rels",
                           "docProps/core.xml",
                           "ppt/presentation.xml",
                           "ppt/_rels/presentation.xml.rels",
                           "ppt/slideMasters/slideMaster1.xml",
                           "ppt/slideMasters/_rels/slideMaster1.xml.rels",
                           "ppt/slideLayouts/slideLayout1.xml",
                           "ppt/slideLayouts/_rels/slideLayout1.xml.rels",
                           "ppt/theme/theme1.xml",
                           "ppt/media/image1.png",
                           "ppt/slides/slide1.xml",
                           "ppt/slides/_rels/slide1.xml.rels",
                           "ppt/slides/slide2.xml",
                           "ppt/slides/_rels/slide2.xml.rels",
                           "ppt/slides/slide3.xml",
                           "ppt/slides/_rels/slide3.xml.rels",
                           "ppt/slides/slide4.xml",
                           "ppt/slides/_rels/slide4.xml.rels",
                           "ppt/media/image2.png",
                           "ppt/media/image3.jpeg",
                           "ppt/slides/slide5.xml",
                           "ppt/slides/_rels/slide5.xml.rels",
                           "ppt/media/image4.png",
                           "ppt/slides/slide6.xml",
                           "ppt/slides/_rels/slide6.xml.rels"}) {
    // Method 8 is deflate. Python shows an all-zero zip date as 1980 with month and day 0, so no
    // clock time gets into the package. The last two zeros are the lengths of the extra field and
    // the comment.
    want.push_back(std::string(name) + " 8 1980-0-0-0-0-0 0 0");
  }
  EXPECT_EQ(listing, want);
  // Pictures go in byte for byte, without being encoded again.
  EXPECT_EQ(Part(entries_, "ppt/media/image3.jpeg"), fixtures::ReadFile(dir_ / "photo.jpg"));
}

TEST_F(PptxPeersTest, LibreOfficeMakesAPagePerSlide) {
  sh::WriteFile(dir_ / "golden.pptx", pptx_);
  // pdfinfo supplies the page count and pdftotext the text. They are joined with && so that a
  // failure of either shows in the status.
  auto r = fixtures::OfficePdf(dir_, "golden.pptx", "pdfinfo golden.pdf && pdftotext golden.pdf -");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("Pages:           6\n"));
  // The intro reads "code & ." because the raw markup tag is dropped while the full stop after it
  // stays.
  for (std::string_view text : {"Quarterly report", "Intro with bold, italic, code & .",
                                "Second line.", "Sales", "Detail", "first", "nested", "quoted text",
                                "third", "a = 1", "Region", "North", "20", "Charts", "Again"}) {
    EXPECT_THAT(r.out, HasSubstr(std::string(text)));
  }
}

// Slides count from 1 as in the part names, and a number past the end gives an empty string.
std::string SlideXml(const std::string& pptx, int n) {
  sh::TempDir dir;
  return Part(Entries(dir, pptx), "ppt/slides/slide" + std::to_string(n) + ".xml");
}

TEST(PptxTest, SlideShapes) {
  // Enough paragraphs to push the slide down to the smallest body size in the last case.
  std::string paragraphs;
  for (int i = 0; i < 40; ++i) paragraphs += "para " + std::to_string(i) + "\n\n";
  // Each case renders a document and searches the XML of one slide for strings that must or must
  // not occur. In lacks, 3977640 is the y of the cover's body box. "Text 4" would be the next box
  // after the band with id 2 and the slide number with id 3.
  struct Case {
    std::string title, markdown;
    int slide;
    std::vector<std::string> has, lacks;
  } cases[] = {
      // The cover: band, title at 56 points, bar, no subtitle box.
      {"Deck",
       "## Two\n\nbody",
       1,
       {"<a:off x=\"0\" y=\"0\"/><a:ext cx=\"254000\" cy=\"6858000\"/>", "sz=\"5600\" b=\"1\"",
        "<a:off x=\"548640\" y=\"3611880\"/><a:ext cx=\"1219200\" cy=\"76200\"/>"},
       {"3977640"}},
      // Slide 2: band, number, title at 30 points in the accent, the body at 1371600.
      {"Deck",
       "## Two\n\nbody",
       2,
       {"cx=\"127000\" cy=\"6858000\"", "<a:t>2</a:t>",
        "sz=\"3000\" b=\"1\" i=\"0\" dirty=\"0\"><a:solidFill><a:srgbClr val=\"2F6FDE\"/>",
        "<a:off x=\"548640\" y=\"1371600\"/>"},
       {}},
      // An empty document: one slide with its band and number 1 only.
      {"", "", 1, {"cx=\"127000\" cy=\"6858000\"", "<a:t>1</a:t>"}, {"Text 4"}},
      // No title: the body from 365760, and no title box.
      {"", "body only", 1, {"<a:off x=\"548640\" y=\"365760\"/>"}, {"sz=\"3000\""}},
      // List levels, paragraphs inside items, deep headings and code.
      {"",
       "- one\n\n  inside\n  - deeper\n\n#### Deep\n\n```\ncode\n```",
       1,
       {"<a:pPr marL=\"342900\" indent=\"-285750\">", "<a:pPr marL=\"685800\" indent=\"-285750\">",
        "<a:pPr marL=\"0\" indent=\"0\">", "<a:buChar char=\"•\"/>", "sz=\"2200\" b=\"1\"",
        "<a:latin typeface=\"Consolas\"/>", "sz=\"1800\" b=\"0\""},
       {}},
      // Numbered items keep their numbers; line breaks and quotes.
      {"",
       "3. third\n\nline  \nbreak\n\n> quoted",
       1,
       {"<a:buAutoNum type=\"arabicPeriod\" startAt=\"3\"/>", "<a:br/>",
        "<a:srgbClr val=\"606060\"/></a:solidFill><a:latin typeface=\"Calibri\"/><a:cs "
        "typeface=\"Calibri\"/></a:rPr><a:t>quoted</a:t>"},
       {}},
      // At body size 20 a table's text is 16 points.
      {"", "| a |\n|---|\n| 1 |", 1, {"sz=\"1600\" b=\"1\"", "<a:tblPr firstRow=\"1\"/>"}, {}},
      // Text that needs the smallest body size, 14: the table's text stays at the floor of 12.
      {"",
       paragraphs + "| a |\n|---|\n| 1 |",
       1,
       {"sz=\"1400\" b=\"0\"", "sz=\"1200\" b=\"1\""},
       {"sz=\"1600\""}},
  };
  for (const Case& c : cases) {
    // The empty look means the default accent and no logo, so no picture shifts the shape ids or
    // narrows the title.
    auto bytes = RenderPptx(c.title, TestBlocks(c.markdown), kTestCreated, {});
    ASSERT_TRUE(bytes);
    std::string xml = SlideXml(*bytes, c.slide);
    // A missing slide would otherwise pass every check in lacks.
    ASSERT_FALSE(xml.empty()) << c.markdown;
    for (const std::string& s : c.has) EXPECT_THAT(xml, HasSubstr(s)) << c.markdown;
    for (const std::string& s : c.lacks)
      EXPECT_THAT(xml, ::testing::Not(HasSubstr(s))) << c.markdown;
  }
}

TEST(PptxTest, PicturesChartsAndLogo) {
  Block chart{.kind = BlockKind::kChart,
              .chart = agent::Chart{.type = "bar", .title = "T", .labels = {}, .series = {}}};
  // This already has the two-to-one ratio in which charts are drawn.
  chart.picture = Pic(1800, 900);
  Block photo{.kind = BlockKind::kImage, .runs = {{.text = "photo"}}};
  photo.picture = Pic(400, 300);
  Block heading{.kind = BlockKind::kHeading, .level = 2, .runs = {{.text = "T"}}};
  Appearance look{.logo = Pic(400, 100)};
  // Each heading starts a new slide after the cover, so the chart is on slide 2 and the same photo
  // on slides 3 and 4.
  auto bytes =
      RenderPptx("Cover", {heading, chart, heading, photo, heading, photo}, kTestCreated, look);
  ASSERT_TRUE(bytes);
  sh::TempDir dir;
  std::vector<Entry> entries = Entries(dir, *bytes);
  std::string cover = Part(entries, "ppt/slides/slide1.xml");
  // The cover allows 3556000 by 711200. The logo is four times as wide as high, so the height is
  // the limit and the width is 4 * 711200 = 2844800.
  EXPECT_THAT(cover,
              HasSubstr("<a:off x=\"548640\" y=\"548640\"/><a:ext cx=\"2844800\" cy=\"711200\"/>"));
  std::string s2 = Part(entries, "ppt/slides/slide2.xml");
  // At the header's limit of 355600 the logo is 1422400 wide, and it ends at the right margin:
  // 12192000 - 548640 - 1422400 = 10220960.
  EXPECT_THAT(
      s2, HasSubstr("<a:off x=\"10220960\" y=\"365760\"/><a:ext cx=\"1422400\" cy=\"355600\"/>"));
  // The title gives way to the logo: 10789920 - 1422400 = 9367520.
  EXPECT_THAT(s2, HasSubstr("<a:ext cx=\"9367520\" cy=\"868680\"/>"));
  // The chart is twice as wide as its height of 5029200 and centred in the body: (11094720 -
  // 10058400) / 2 + 548640 = 1066800.
  EXPECT_THAT(
      s2, HasSubstr("<a:off x=\"1066800\" y=\"1371600\"/><a:ext cx=\"10058400\" cy=\"5029200\"/>"));
  std::string s3 = Part(entries, "ppt/slides/slide3.xml");
  // The photo keeps its natural size of 400 * 9525 by 300 * 9525 and is centred: (11094720 -
  // 3810000) / 2 + 548640 = 4191000.
  EXPECT_THAT(
      s3, HasSubstr("<a:off x=\"4191000\" y=\"1371600\"/><a:ext cx=\"3810000\" cy=\"2857500\"/>"));
  EXPECT_THAT(s3, HasSubstr("descr=\"photo\""));
  // The logo is stored once and every slide points to it; the photo too.
  int media = 0;
  // Three parts for logo, chart and photo, although the logo is drawn on four slides and the photo
  // on two.
  for (const Entry& e : entries) media += e.name.starts_with("ppt/media/") ? 1 : 0;
  EXPECT_EQ(media, 3);
  // Header draws the logo before the body, so it is the first picture of slide 4. The names date
  // from first use: image1 on the cover, image2 for the chart and image3 for the photo on slide 3.
  EXPECT_THAT(Part(entries, "ppt/slides/_rels/slide4.xml.rels"),
              HasSubstr("Id=\"rIdImage1\" Type=\"http://schemas.openxmlformats.org/officeDocument/"
                        "2006/relationships/image\" Target=\"../media/image1.png\""));
  EXPECT_THAT(Part(entries, "ppt/slides/_rels/slide4.xml.rels"),
              HasSubstr("Target=\"../media/image3.png\""));

  // The theme keeps the default accent whatever the document's accent.
  Appearance red{.accent = Color{0xC0, 0x10, 0x10}};
  // An empty title means no cover, so slide 1 holds the table, whose first row is the one place
  // where HeaderFill is used.
  auto other = RenderPptx("", TestBlocks("| a |\n|---|\n| 1 |"), kTestCreated, red);
  std::vector<Entry> e2 = Entries(dir, *other);
  EXPECT_THAT(Part(e2, "ppt/theme/theme1.xml"),
              HasSubstr("<a:accent1><a:srgbClr val=\"2F6FDE\"/>"));
  EXPECT_THAT(Part(e2, "ppt/slides/slide1.xml"), HasSubstr("<a:srgbClr val=\"C01010\"/>"));
  EXPECT_THAT(Part(e2, "ppt/slides/slide1.xml"), HasSubstr(HexColor(red.HeaderFill())));
}

TEST(PptxTest, EightRendersAtOnceMatchOneAlone) {
  agent::Document d{
      .title = "Parallel",
      .markdown = "## A\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n- x\n\n```\ncode\n```\n",
      .created = kTestCreated};
  // Theme keeps one string shared by all threads, so renders running together must neither disturb
  // it nor each other. The document has a table, a list and code to take the renders through the
  // different kinds of item.
  fixtures::ExpectRendersAtOnceMatchOneAlone(d, ".pptx");
}

}  // namespace
}  // namespace ostrel::document

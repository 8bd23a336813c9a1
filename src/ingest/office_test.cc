/*
 * Checks how Office files become Markdown pages, from single heading styles up to whole archives.
 * Most inputs are built from strings: Para wraps text in a paragraph, Body wraps paragraphs in a
 * document, and Zip has a python script write the parts into an archive whose bytes it returns.
 * Two tests instead send files written by python-docx and pptxgenjs through ReadWithAttachments.
 * Scripts and archives have fixed names in the test directory, so a later call overwrites an
 * earlier one and two runs must not share that directory at the same time.
 */
#include "ingest/office.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "ingest/limits.h"
#include "ingest/read.h"
#include "ingest/zip.h"

namespace ostrel::ingest {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Runs a script with Debian's python3 (where python3-docx lives); returns its output.
std::string Python(const std::string& script) {
  std::string path = ::testing::TempDir() + "/office-script.py";
  // The temporary stream closes with this statement, so the script is flushed before python opens
  // it.
  std::ofstream(path) << script;
  std::string out;
  if (FILE* p = popen(("/usr/bin/python3 " + path).c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // The output has been read to its end by now, so the child is not stuck on a full pipe while
    // pclose waits. This is EXPECT because the fatal ASSERT form does not compile in a function
    // that returns a value.
    EXPECT_EQ(pclose(p), 0) << script;
  }
  return out;
}

// A zip of the given entries (name, text) written by python's zipfile, deflated; `lie` sets
// the declared uncompressed size of every entry to that many bytes.
std::string Zip(const std::vector<std::pair<std::string, std::string>>& entries, long lie = -1) {
  std::string path = ::testing::TempDir() + "/office.zip";
  // The entries travel as JSON inside a raw triple-quoted python string, so backslashes reach
  // json.loads untouched. An entry must therefore not contain three single quotes in a row.
  std::string script = "import zipfile, struct, json\nentries = json.loads(r'''[";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) script += ",";
    std::string json = "[";
    for (const std::string* s : {&entries[i].first, &entries[i].second}) {
      // Comparing addresses, not contents, tells the name from the text even when the two are
      // equal.
      if (s != &entries[i].first) json += ",";
      json += "\"";
      for (char c : *s) {
        // A quote or backslash gets a backslash before it, and a newline becomes the two
        // characters \n, because JSON allows no bare line break in a string. Other control
        // characters are not escaped, so entries must not hold them.
        if (c == '"' || c == '\\') json += '\\';
        if (c == '\n') {
          json += "\\n";
          continue;
        }
        json += c;
      }
      json += "\"";
    }
    script += json + "]";
  }
  script += "]''')\nwith zipfile.ZipFile('" + path +
            "', 'w', zipfile.ZIP_DEFLATED) as z:\n"
            "    for name, text in entries: z.writestr(name, text)\n";
  // The default of -1 leaves the archive as zipfile wrote it; 0 is a size that can be declared.
  if (lie >= 0) {
    // A zip states the uncompressed size twice: 22 bytes into the local header (PK 03 04) and 24
    // bytes into the central directory record (PK 01 02). Both are overwritten as 32-bit
    // little-endian numbers, so the two agree on the false size. Stepping 4 bytes past a signature
    // keeps find from returning the same one again.
    script += "data = bytearray(open('" + path +
              "', 'rb').read())\n"
              "i = 0\n"
              "while True:\n"
              "    i = data.find(b'PK\\x03\\x04', i)\n"
              "    if i < 0: break\n"
              "    struct.pack_into('<I', data, i + 22, " +
              std::to_string(lie) +
              "); i += 4\n"
              "i = 0\n"
              "while True:\n"
              "    i = data.find(b'PK\\x01\\x02', i)\n"
              "    if i < 0: break\n"
              "    struct.pack_into('<I', data, i + 24, " +
              std::to_string(lie) +
              "); i += 4\n"
              "open('" +
              path + "', 'wb').write(data)\n";
  }
  Python(script);
  return ReadFile(path);
}

// `inner` goes in as raw XML. The root declares the w prefix, which the elements made by Para rely
// on.
std::string Body(const std::string& inner) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
         "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
         "<w:body>" +
         inner + "</w:body></w:document>";
}

// Text and style are not escaped, so they must be free of markup characters such as < and &.
// Without a style the paragraph has no properties element at all.
std::string Para(const std::string& text, const std::string& style = "") {
  std::string p = "<w:p>";
  if (!style.empty()) p += "<w:pPr><w:pStyle w:val=\"" + style + "\"/></w:pPr>";
  return p + "<w:r><w:t>" + text + "</w:t></w:r></w:p>";
}

// Adds no separator, so the blank lines in an expected string are those the pages themselves
// carry.
std::string Joined(const std::vector<std::string>& pages) {
  std::string out;
  for (const auto& p : pages) out += p;
  return out;
}

// Level 0 stands for an ordinary paragraph. The digits may have a leading zero (Heading01 is 1),
// but a sign, a space or a number outside 1 to 6 gives 0.
TEST(OfficeTest, HeadingLevels) {
  struct Case {
    const char* val;
    int level;
  } cases[] = {{"Title", 1},     {"Heading1", 1},  {"heading3", 3}, {"Heading6", 6},
               {"Heading7", 0},  {"Heading 1", 0}, {"Heading0", 0}, {"Berschrift1", 0},
               {"Heading+1", 0}, {"Heading01", 1}, {"", 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(HeadingLevel({{"urn:w", "val", c.val}}), c.level) << c.val;
  }
  // A heading name under another attribute is passed over, and a "val" that names no heading does
  // not end the search, so the third attribute decides.
  EXPECT_EQ(HeadingLevel({{"", "other", "Title"}, {"urn:w", "val", "x"}, {"", "val", "Heading2"}}),
            2);
}

// Paragraphs end in a blank line here, the last one included, as a part's Markdown is not trimmed.
// In the table case the cell with paragraphs a and b becomes "a b", the inner table's rows x, y
// and z become "x y z", and the bar in h|2 is escaped so it does not split the cell. The text
// box's paragraph comes out before the one around it, which closes later.
TEST(OfficeTest, PartElements) {
  struct Case {
    const char* name;
    std::string inner;
    std::string want;
  } cases[] = {
      {"headings",
       Para("T", "Title") + Para("One", "Heading1") + Para("Three", "Heading3") +
           Para("Seven", "Heading7"),
       "# T\n\n# One\n\n### Three\n\nSeven\n\n"},
      {"runs, breaks, tabs",
       "<w:p><w:r><w:t>a</w:t></w:r><w:r><w:t xml:space=\"preserve\">b </w:t><w:br/>"
       "<w:t>c</w:t><w:tab/><w:t>d</w:t></w:r></w:p>",
       "ab \nc d\n\n"},
      {"deleted text and fields are not read",
       "<w:p><w:r><w:delText>gone</w:delText><w:instrText>PAGE</w:instrText><w:t>kept</w:t>"
       "</w:r></w:p>",
       "kept\n\n"},
      {"table",
       "<w:tbl><w:tr><w:tc>" + Para("h1") + "</w:tc><w:tc>" + Para("h|2") +
           "</w:tc></w:tr><w:tr><w:tc>" + Para("a") + Para("b") + "</w:tc><w:tc>" +
           "<w:tbl><w:tr><w:tc>" + Para("x") + "</w:tc><w:tc>" + Para("y") +
           "</w:tc></w:tr><w:tr><w:tc>" + Para("z") +
           "</w:tc></w:tr></w:tbl></w:tc></w:tr></w:tbl>" + Para("after"),
       "| h1 | h\\|2 |\n|---|---|\n| a b | x y z |\n\nafter\n\n"},
      {"a text box inside a paragraph keeps the outer text",
       "<w:p><w:r><w:t>before</w:t></w:r><w:r><w:txbxContent>" + Para("inner") +
           "</w:txbxContent></w:r><w:r><w:t> after</w:t></w:r></w:p>",
       "inner\n\nbefore after\n\n"},
      {"text outside a paragraph is lost", "<w:r><w:t>lost</w:t></w:r>" + Para("p"), "p\n\n"},
  };
  for (const Case& c : cases) {
    auto md = PartMarkdownOf(Body(c.inner));
    ASSERT_TRUE(md) << c.name << ": " << md.error().Message();
    EXPECT_EQ(*md, c.want) << c.name;
  }
}

// The body comes first in the archive yet is read between headers and footers. header10 precedes
// header2 although it is stored after it, as names sort as text and 1 comes before 2.
TEST(OfficeTest, WordPartsInOrder) {
  std::string hdr = "<w:hdr xmlns:w=\"urn:w\">" + Para("Acme header") + "</w:hdr>";
  std::string ftr = "<w:ftr xmlns:w=\"urn:w\">" + Para("Page footer") + "</w:ftr>";
  // Same text as header10 in another kind of part: it must appear once, at the header's place.
  std::string same = "<w:ftr xmlns:w=\"urn:w\">" + Para("Acme header") + "</w:ftr>";
  std::string docx =
      Zip({{"word/document.xml", Body(Para("Body text"))},
           {"word/header2.xml", "<w:hdr xmlns:w=\"urn:w\">" + Para("H2") + "</w:hdr>"},
           {"word/header10.xml", hdr},
           {"word/footer1.xml", same},
           {"word/footer2.xml", ftr},
           {"word/headerX.bin", "not read"}});
  auto pages = WordPages(docx);
  ASSERT_TRUE(pages) << pages.error().Message();
  EXPECT_EQ(Joined(*pages), "Acme header\n\nH2\n\nBody text\n\nPage footer");
}

TEST(OfficeTest, Refusals) {
  struct Case {
    const char* name;
    std::string data;
    const char* message;  // nullptr: kErrTooLong
  } cases[] = {
      {"no zip", "PK but not a zip", "the file cannot be read: not an Office file"},
      {"no body", Zip({{"word/header1.xml", "<a/>"}}), "the file cannot be read: no document body"},
      {"broken XML", Zip({{"word/document.xml", "<w:document><w:body>"}}), nullptr},
      {"other encoding",
       Zip({{"word/document.xml", "<?xml version=\"1.0\" encoding=\"UTF-16\"?><a/>"}}), nullptr},
      {"billion laughs",
       Zip({{"word/document.xml",
             "<!DOCTYPE d [<!ENTITY a \"aaaa\"><!ENTITY b "
             "\"&a;&a;&a;\">]><d><p><t>&b;</t></p></d>"}}),
       nullptr},
      {"declared 65 MiB", Zip({{"word/document.xml", Body(Para("x"))}}, 65L << 20), nullptr},
  };
  for (const Case& c : cases) {
    auto pages = WordPages(c.data);
    ASSERT_FALSE(pages) << c.name;
    // A null message covers two outcomes, told apart by the case name: the oversized declaration
    // must give kErrTooLong, the other null cases an XML syntax error.
    if (c.message != nullptr) {
      EXPECT_EQ(pages.error().Message(), c.message) << c.name;
    } else if (std::string(c.name) == "declared 65 MiB") {
      // The part holds a few hundred bytes but declares 65 x 1,048,576 = 68,157,440, so the
      // declared size alone brings the refusal.
      EXPECT_TRUE(pages.error().Is(kErrTooLong)) << c.name;
    } else {
      EXPECT_TRUE(pages.error().Is(kErrUnreadable)) << c.name;
      // Only the start is compared, since the line number and the parser's reason follow it.
      EXPECT_THAT(pages.error().Message(),
                  testing::StartsWith("the file cannot be read: XML syntax error on line"))
          << c.name;
    }
  }
}

TEST(OfficeTest, EntriesAreCutAtTheirDeclaredSize) {
  // The part inflates to far more than the 60 bytes it declares: it is cut there, and the cut
  // XML is refused rather than read past its declaration.
  std::string big = Body(Para(std::string(100000, 'x')));
  // The XML declaration takes 55 bytes, so a cut at 60 leaves "<w:do", an unfinished root tag.
  std::string docx = Zip({{"word/document.xml", big}}, 60);
  auto zip = OpenZip(docx);
  ASSERT_TRUE(zip);
  auto bytes = zip->Read(0);
  // Reading may fail outright or return a shortened part; both are accepted, as long as no more
  // than 60 bytes come back.
  if (bytes) {
    EXPECT_LE(bytes->size(), 60u);
  }
  auto pages = WordPages(docx);
  ASSERT_FALSE(pages);
  EXPECT_TRUE(pages.error().Is(kErrUnreadable));
}

TEST(OfficeTest, EntriesDeclaringMoreThanTheLimitTogether) {
  // Two entries of 33 MiB of zeros each: 66 MiB declared, refused before inflating.
  std::string path = ::testing::TempDir() + "/big.zip";
  // Written by a script of its own, since Zip would spell the contents out in its script. Zeros
  // deflate to very little, so the archive stays small on disk.
  Python("import zipfile\nwith zipfile.ZipFile('" + path +
         "', 'w', zipfile.ZIP_DEFLATED) as z:\n"
         "    z.writestr('word/document.xml', bytes(33 << 20))\n"
         "    z.writestr('word/header1.xml', bytes(33 << 20))\n");
  auto zip = OpenZip(ReadFile(path));
  ASSERT_FALSE(zip);
  EXPECT_TRUE(zip.error().Is(kErrTooLong));
}

TEST(OfficeTest, SlidesByNumber) {
  auto slide = [](const std::string& text) {
    // An empty text leaves out the paragraph altogether, giving a slide with nothing to read.
    std::string body = text.empty() ? "" : "<a:p><a:r><a:t>" + text + "</a:t></a:r></a:p>";
    return "<p:sld xmlns:p=\"urn:p\" xmlns:a=\"urn:a\"><p:cSld><p:spTree><p:sp><p:txBody>" + body +
           "</p:txBody></p:sp></p:spTree></p:cSld></p:sld>";
  };
  std::string pptx = Zip({{"ppt/slides/slide10.xml", slide("ten")},
                          {"ppt/slides/slide1.xml", slide("one")},
                          {"ppt/slides/slide2.xml", slide("")},
                          {"ppt/slides/slide+03.xml", slide("old three")},
                          {"ppt/slides/slide3.xml", slide("three")},
                          {"ppt/slides/slideX.xml", slide("not a slide")},
                          {"ppt/notesSlides/notesSlide1.xml", slide("notes")},
                          {"ppt/slideLayouts/slideLayout1.xml", slide("layout")}});
  auto pages = SlidePages(pptx);
  ASSERT_TRUE(pages) << pages.error().Message();
  // Order is by number, so 10 follows 3, where text order would put it before 2. The empty slide 2
  // keeps its page. slide+03 and slideX have no plain number, and notes and layouts lie in other
  // folders, so none of them adds a page.
  EXPECT_EQ(*pages, (std::vector<std::string>{"one", "", "three", "ten"}));
}

// A document written by python-docx reads with its headings, paragraphs and table cells in
// the order python-docx itself gives them.
TEST(OfficeTest, PythonDocxDocument) {
  std::string path = ::testing::TempDir() + "/peer.docx";
  // The raw string is closed and reopened around `path` to splice the file name into the script.
  // Heading level 0 is python-docx's Title style, which is why the title and the level 1 heading
  // both read as "# ".
  Python(R"PY(
import docx
d = docx.Document()
d.add_heading("Quarterly report", 0)
d.add_heading("Summary", 1)
d.add_paragraph("Revenue grew by 12% in the quarter.")
d.add_heading("Details", 3)
t = d.add_table(rows=2, cols=2)
t.cell(0, 0).text = "Region"; t.cell(0, 1).text = "Sales"
t.cell(1, 0).text = "North"; t.cell(1, 1).text = "1.200"
d.add_paragraph("Closing remarks.")
d.sections[0].header.paragraphs[0].text = "Acme Ltd"
d.save(")PY" +
         path + R"PY(")
r = docx.Document(")PY" +
         path +
         R"PY(")
print(r.sections[0].header.paragraphs[0].text)
for block in r.element.body.iterchildren():
    tag = block.tag.rsplit("}", 1)[1]
    if tag == "p":
        print(docx.text.paragraph.Paragraph(block, r).text)
    elif tag == "tbl":
        for row in docx.table.Table(block, r).rows:
            print(" | ".join(c.text for c in row.cells))
)PY");
  // The name serves to pick the type; the bytes come from peer.docx.
  auto read = ReadWithAttachments(TypeOf("report.docx").first, ReadFile(path));
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(Joined(read->pages),
            "Acme Ltd\n\n# Quarterly report\n\n# Summary\n\nRevenue grew by 12% in the quarter.\n\n"
            "### Details\n\n| Region | Sales |\n|---|---|\n| North | 1.200 |\n\nClosing remarks.");
  // pandoc's plain text (which leaves the title to its metadata and the header out) has its
  // words in our order.
  std::string plain;
  if (FILE* p = popen(("pandoc -t plain " + path).c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) plain.append(buf, n);
    ASSERT_EQ(pclose(p), 0);
  }
  std::string ours = Joined(read->pages);
  // Moves forward only, so a word must turn up after the one before it, and a repeated word needs
  // a further occurrence.
  size_t at = 0;
  size_t words = 0;
  for (size_t start = 0; start < plain.size();) {
    size_t end = plain.find_first_of(" \n", start);
    if (end == std::string::npos) end = plain.size();
    std::string word = plain.substr(start, end - start);
    // Steps over the separator; after the last word this passes the end of `plain` and the loop
    // stops.
    start = end + 1;
    // Skips the gaps between adjacent separators and the dashes with which pandoc rules its plain
    // tables.
    if (word.empty() || word.find_first_not_of('-') == std::string::npos) continue;
    size_t found = ours.find(word, at);
    ASSERT_NE(found, std::string::npos) << word;
    at = found + word.size();
    ++words;
  }
  // Keeps the comparison from passing on nothing: with no output from pandoc the loop would not
  // run once.
  EXPECT_GT(words, 10u);
}

}  // namespace
}  // namespace ostrel::ingest

namespace ostrel::ingest {
namespace {

// A presentation written by npm pptxgenjs: a page per slide in slide order, an empty slide as
// an empty page, a table as a Markdown table.
TEST(OfficeTest, PptxgenjsPresentation) {
  std::string dir = ::testing::TempDir();
  std::string path = dir + "/peer.pptx";
  // The .cjs ending makes node load the script as CommonJS, which `require` needs.
  // OSTREL_SOURCE_DIR has to be a string literal, as it is joined to its neighbours at compile
  // time.
  std::ofstream(dir + "/pres.cjs") << "const P = require('" OSTREL_SOURCE_DIR
                                      "/test/peers/node_modules/pptxgenjs');\n"
                                      "const p = new P();\n"
                                      "p.addSlide().addText('Quarterly review', {x: 1, y: 1});\n"
                                      "p.addSlide();\n"
                                      "const s = p.addSlide();\n"
                                      "s.addText('Figures by region', {x: 1, y: 0.5});\n"
                                      "s.addTable([['Region', 'Sales'], ['North', '1.200']], "
                                      "{x: 1, y: 2});\n"
                                      "p.writeFile({fileName: '" +
                                          path + "'}).then(() => {});\n";
  ASSERT_EQ(std::system(("node " + dir + "/pres.cjs >/dev/null 2>&1").c_str()), 0);
  auto read = ReadWithAttachments(TypeOf("deck.pptx").first, ReadFile(path));
  ASSERT_TRUE(read) << read.error().Message();
  // Fatal, because the pages are indexed next.
  ASSERT_EQ(read->pages.size(), 3u);
  EXPECT_EQ(read->pages[0], "Quarterly review");
  EXPECT_EQ(read->pages[1], "");
  EXPECT_EQ(read->pages[2],
            "Figures by region\n\n| Region | Sales |\n|---|---|\n| North | 1.200 |");
}

}  // namespace
}  // namespace ostrel::ingest

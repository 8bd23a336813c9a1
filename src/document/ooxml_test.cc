/*
 * Tests the shared package parts by comparing whole strings, so a change in element order,
 * namespace or spacing shows up. The escaping cases come first because CoreProperties relies on
 * them for the title. The last test hands the parts to the xmllint program, which catches
 * malformed XML that an expected string could repeat by mistake.
 */
#include "document/ooxml.h"

#include <gtest/gtest.h>

#include "index/test_util_test.h"

namespace ostrel::document {
namespace {

using std::chrono::sys_days;
using namespace std::chrono_literals;

TEST(OoxmlTest, EscapesDocumentText) {
  struct Case {
    std::string in, out;
  };
  // The cases cover the markup characters, the white space written as references, and input that
  // XML cannot hold. Two characters share a case where their order matters, so an ampersand that
  // belongs to a reference must not be escaped again.
  const std::vector<Case> cases = {
      {"<&'", "&lt;&amp;&#39;"},
      {"\"a\">", "&#34;a&#34;&gt;"},
      {"plain text, é 😀", "plain text, é 😀"},
      {"a\tb\nc\rd", "a&#x9;b&#xA;c&#xD;d"},
      {"x\x01y", "x\uFFFDy"},
      {"x\xFFy", "x\uFFFDy"},
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},  // a surrogate written in UTF-8
      {"\xEF\xBF\xBE|\xEF\xBF\xBF", "\uFFFD|\uFFFD"},
      {"", ""},
  };
  // The input is printed on failure because the escaped results of several cases look alike.
  for (const Case& c : cases) EXPECT_EQ(EscapeXml(c.in), c.out) << c.in;
}

TEST(OoxmlTest, CoreProperties) {
  // 09:30:05.900 at UTC-5 is 14:30:05 in UTC; the fraction is dropped.
  auto created = sys_days(std::chrono::year{2026} / 12 / 19) + 14h + 30min + 5s + 900ms;
  // The title ends in a tab and a line feed, which must come through as references and not be
  // trimmed.
  EXPECT_EQ(CoreProperties("Q3 <draft>\t\n", created),
            "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
            "<cp:coreProperties "
            "xmlns:cp=\"http://schemas.openxmlformats.org/package/2006/metadata/core-properties\" "
            "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
            "xmlns:dcterms=\"http://purl.org/dc/terms/\" "
            "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">"
            "<dc:title>Q3 &lt;draft&gt;&#x9;&#xA;</dc:title><dc:creator>Ostrel</dc:creator>"
            "<dcterms:created xsi:type=\"dcterms:W3CDTF\">2026-12-19T14:30:05Z</dcterms:created>"
            "<dcterms:modified xsi:type=\"dcterms:W3CDTF\">2026-12-19T14:30:05Z"
            "</dcterms:modified></cp:coreProperties>");
  // An empty title keeps its element, with nothing inside it.
  EXPECT_NE(CoreProperties("", created).find("<dc:title></dc:title>"), std::string::npos);
}

TEST(OoxmlTest, PackageParts) {
  // The caller's override is expected last, after the built-in defaults and the override for the
  // core properties.
  EXPECT_EQ(ContentTypes("<Override PartName=\"/x\" ContentType=\"y\"/>"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
            "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
            "<Default Extension=\"rels\" "
            "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
            "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
            "<Default Extension=\"png\" ContentType=\"image/png\"/>"
            "<Default Extension=\"jpeg\" ContentType=\"image/jpeg\"/>"
            "<Override PartName=\"/docProps/core.xml\" "
            "ContentType=\"application/vnd.openxmlformats-package.core-properties+xml\"/>"
            "<Override PartName=\"/x\" ContentType=\"y\"/></Types>");
  // The identifiers are part of the expectation: rId1 names the main part and rId2 the core
  // properties.
  EXPECT_EQ(PackageRels("word/document.xml"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
            "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
            "<Relationship Id=\"rId1\" "
            "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
            "officeDocument\" Target=\"word/document.xml\"/>"
            "<Relationship Id=\"rId2\" "
            "Type=\"http://schemas.openxmlformats.org/package/2006/relationships/metadata/"
            "core-properties\" Target=\"docProps/core.xml\"/></Relationships>");
  // The number 12 appears in the Id only through the first argument; the target is a separate
  // string and is not derived from it.
  EXPECT_EQ(ImageRelationship(12, "media/image12.png"),
            "<Relationship Id=\"rIdImage12\" "
            "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/image\" "
            "Target=\"media/image12.png\"/>");
}

// Checks that the parts are well-formed XML, not that they follow the Office schemas, since
// xmllint is given no schema.
TEST(OoxmlTest, XmllintAcceptsEveryPart) {
  index::testing::TempDir dir;
  auto created = sys_days(std::chrono::year{2026} / 1 / 2);
  // The title holds an ampersand, quotes and the control character \x01. Any of these but the
  // quotes would make the file malformed if written raw.
  const std::vector<std::string> parts = {CoreProperties("a & \"b\" \x01", created),
                                          ContentTypes(""), PackageRels("ppt/p.xml"),
                                          Relationships(ImageRelationship(1, "media/image1.jpeg"))};
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string path = dir / (std::to_string(i) + ".xml");
    index::testing::WriteFile(path, parts[i]);
    // Error output is joined to standard output so that the parser's complaint appears in the
    // failure message.
    auto r = index::testing::Run("xmllint --noout " + path + " 2>&1");
    EXPECT_EQ(r.status, 0) << parts[i] << "\n" << r.out;
  }
}

}  // namespace
}  // namespace ostrel::document

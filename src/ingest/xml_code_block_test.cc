/*
 * Compares the code block with whole expected strings, from layout and escapes through refusals to
 * the two helpers that recognise Base64 and size the fence. The last test goes through the general
 * file reading instead, so it also covers that a name ending in .xml leads to this layout.
 */
#include "ingest/xml_code_block.h"

#include <gtest/gtest.h>

#include <string>

#include "ingest/limits.h"
#include "ingest/read.h"

namespace ostrel::ingest {
namespace {

TEST(XmlCodeBlockTest, Layout) {
  // One run of 1500 letters is long enough to count as a file, and 1500 / 1024 rounds down to the
  // 1 KB of the note. The 900 letters further down stay under the minimum.
  std::string b64(1500, 'A');
  struct Case {
    const char* name;
    std::string xml;
    std::string body;  // between the fences
  } cases[] = {
      {"children", "<root><a>short</a><b/></root>", "<root>\n  <a>short</a>\n  <b></b>\n</root>"},
      {"text after a child", "<r><a>x</a>tail</r>", "<r>\n  <a>x</a>\n  tail\n</r>"},
      {"inner line break", "<r>  one\n two  </r>", "<r>one\n two</r>"},
      {"base64 file", "<r><f>" + b64 + "</f></r>", "<r>\n  <f>[base64 data, 1 KB]</f>\n</r>"},
      {"short base64 kept", "<r>" + std::string(900, 'A') + "</r>",
       "<r>" + std::string(900, 'A') + "</r>"},
      {"attribute escapes", "<r a='x\"y&amp;z' b=\"&lt;\"/>",
       "<r a=\"x&quot;y&amp;z\" b=\"&lt;\"></r>"},
      {"text escapes", "<r>&lt;&amp;&gt;<![CDATA[<c>]]></r>", "<r>&lt;&amp;&gt;&lt;c&gt;</r>"},
      {"prefixes as written", "<p:r xmlns:p=\"urn:x\" p:k=\"v\"><p:c/></p:r>",
       "<p:r xmlns:p=\"urn:x\" p:k=\"v\">\n  <p:c></p:c>\n</p:r>"},
      {"prolog", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<!DOCTYPE r>\n<!-- c --><r/>",
       "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<!DOCTYPE r>\n<!-- c -->\n<r></r>"},
  };
  for (const Case& c : cases) {
    auto md = XmlCodeBlock(c.xml);
    ASSERT_TRUE(md) << c.name << ": " << md.error().Message();
    EXPECT_EQ(*md, "```xml\n" + c.body + "\n```\n") << c.name;
  }
}

TEST(XmlCodeBlockTest, Refusals) {
  // The entity a is ten letters and each of e0 to e11 repeats the one before ten times, so
  // expanding the last would give 10^13 letters. The reader fails at that reference instead.
  std::string laughs = "<!DOCTYPE l [<!ENTITY a \"aaaaaaaaaa\">";
  std::string prev = "a";
  for (int i = 0; i < 12; ++i) {
    std::string name = "e" + std::to_string(i);
    laughs += "<!ENTITY " + name + " \"";
    for (int k = 0; k < 10; ++k) laughs += "&" + prev + ";";
    laughs += "\">";
    prev = name;
  }
  laughs += "]><l>&" + prev + ";</l>";
  for (std::string xml : {std::string("<a></a></a>"), std::string("<a><b></b>"), std::string(""),
                          std::string("  \n"), std::string("<a x=1/>"), laughs}) {
    auto md = XmlCodeBlock(xml);
    ASSERT_FALSE(md) << xml;
    EXPECT_EQ(md.error().Message(), "the file cannot be read: invalid XML") << xml;
  }
}

TEST(XmlCodeBlockTest, EncodedFileAndFence) {
  EXPECT_TRUE(EncodedFile(std::string(1024, 'Q')));
  EXPECT_FALSE(EncodedFile(std::string(1023, 'Q')));
  std::string words;
  while (words.size() < 2000) words += "lorem ipsum ";
  // Twelve bytes hold two words here, far below 64 bytes a run, though every character is an
  // allowed one.
  EXPECT_FALSE(EncodedFile(words));
  std::string lines;
  for (int i = 0; i < 20; ++i) lines += std::string(76, 'Q') + "\n";
  EXPECT_TRUE(EncodedFile(lines));
  EXPECT_FALSE(EncodedFile(std::string(1100, 'Q') + "!"));
  EXPECT_EQ(CodeFence("no ticks"), "```");
  EXPECT_EQ(CodeFence("a ``` b"), "````");
  EXPECT_EQ(CodeFence("````"), "`````");
}

TEST(XmlCodeBlockTest, ReadAsAnXmlFile) {
  auto read = ReadWithAttachments(TypeOf("data.xml").first, "<r>\r\n<a>``` x</a>\r\n</r>\r\n");
  ASSERT_TRUE(read) << read.error().Message();
  ASSERT_EQ(read->pages.size(), 1u);
  // The texts between the tags are only line ends and trim to nothing, so they leave no mark. The
  // three backticks inside the element call for a fence of four.
  EXPECT_EQ(read->pages[0], "````xml\n<r>\n  <a>``` x</a>\n</r>\n````\n");
}

}  // namespace
}  // namespace ostrel::ingest

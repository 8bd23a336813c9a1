#include "ingest/xml.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace ostrel::ingest {
namespace {

// All tokens of a text, or the error.
base::Result<std::vector<XmlToken>> Tokens(std::string_view text, XmlMode mode,
                                           bool any_encoding = false) {
  XmlReader reader(text, mode, any_encoding);
  std::vector<XmlToken> out;
  while (true) {
    auto t = reader.Next();
    if (!t) return base::Fail(t.error());
    if (!*t) return out;
    out.push_back(std::move(**t));
  }
}

// Whether xmllint --noout accepts the text.
bool XmllintAccepts(const std::string& text) {
  std::string path = testing::TempDir() + "/xmllint-case.xml";
  std::ofstream(path, std::ios::binary) << text;
  std::string cmd = "xmllint --noout --nonet '" + path + "' >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

const char* const kCases[] = {
    "<a/>",
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<a x='1' y=\"2\">t&amp;&lt;&#65;&#x42;</a>",
    "<a><b>x</b><!-- c --><![CDATA[<raw>]]><?pi data?></a>",
    "<!DOCTYPE a [<!ELEMENT a ANY>]><a/>",
    "<p:a xmlns:p=\"urn:x\"><p:b/></p:a>",
    "<p:a/>",  // undeclared prefix: only a namespace warning for xmllint
    "",
    "   ",
    "<a>",
    "<a></b>",
    "</a>",
    "<a/><b/>",
    "text<a/>",
    "<a/>text",
    "<a>&foo;</a>",
    "<a>&#0;</a>",
    "<a>&#xD800;</a>",
    "<a>& b</a>",
    "<a x=1/>",
    "<a x=\"1\" x=\"2\"/>",
    "<a x=\"<\"/>",
    "<a x=\"1\"y=\"2\"/>",
    "<a><!-- a -- b --></a>",
    "<a>]]></a>",
    "<a>\x01</a>",
    "<a>\xff</a>",
    "<a/><?xml version=\"1.0\"?>",
    " <?xml version=\"1.0\"?><a/>",
    "<a/><!DOCTYPE a>",
    "<1a/>",
    "<a><![CDATA[x</a>",
    "<a><!-- x</a>",
    "<a b='x'></a >",
    "<!FOO><a/>",
};

TEST(XmlReaderTest, RefusesExactlyWhatXmllintRefuses) {
  for (const char* text : kCases) {
    bool ours = Tokens(text, XmlMode::kLocal).has_value();
    EXPECT_EQ(ours, XmllintAccepts(text)) << text;
  }
}

// Declared entities are never expanded: their use is an error in either mode, where xmllint
// would expand them (and a billion laughs with them).
TEST(XmlReaderTest, DeclaredEntitiesAreRefused) {
  std::string laughs = "<!DOCTYPE lolz [<!ENTITY lol \"lol\">";
  for (int i = 1; i < 10; ++i) {
    laughs += "<!ENTITY lol" + std::to_string(i) + " \"";
    for (int k = 0; k < 10; ++k) laughs += i == 1 ? "&lol;" : "&lol" + std::to_string(i - 1) + ";";
    laughs += "\">";
  }
  laughs += "]><a>&lol9;</a>";
  for (XmlMode mode : {XmlMode::kLocal, XmlMode::kRaw}) {
    auto tokens = Tokens(laughs, mode);
    ASSERT_FALSE(tokens);
    EXPECT_TRUE(tokens.error().Is(kErrXmlSyntax));
  }
  EXPECT_TRUE(Tokens("<!DOCTYPE a [<!ENTITY e \"x\">]><a/>", XmlMode::kLocal));
}

TEST(XmlReaderTest, LocalModeResolvesNamespacesAndExpandsReferences) {
  auto tokens = Tokens(
      "<w:doc xmlns:w=\"urn:w\" xmlns=\"urn:d\"><w:p w:val=\"H\" plain='1'>a&amp;&#x263A;\r\nb"
      "</w:p><e/></w:doc>",
      XmlMode::kLocal);
  ASSERT_TRUE(tokens) << tokens.error().Message();
  ASSERT_EQ(tokens->size(), 7u);
  EXPECT_EQ((*tokens)[0].name, "doc");
  EXPECT_EQ((*tokens)[0].space, "urn:w");
  const XmlToken& p = (*tokens)[1];
  EXPECT_EQ(p.name, "p");
  ASSERT_EQ(p.attrs.size(), 2u);
  EXPECT_EQ(p.attrs[0].name, "val");
  EXPECT_EQ(p.attrs[0].space, "urn:w");
  EXPECT_EQ(p.attrs[1].space, "");
  EXPECT_EQ((*tokens)[2].text, "a&\u263A\nb");
  EXPECT_EQ((*tokens)[4].space, "urn:d");              // the default namespace
  EXPECT_EQ((*tokens)[5].type, XmlToken::Type::kEnd);  // of the self-closing e
}

TEST(XmlReaderTest, EncodingDeclarations) {
  const std::string latin = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>x</a>";
  auto office = Tokens(latin, XmlMode::kLocal);
  ASSERT_FALSE(office);
  EXPECT_TRUE(office.error().Is(kErrXmlSyntax));
  EXPECT_TRUE(Tokens(latin, XmlMode::kLocal, true));
  EXPECT_TRUE(Tokens(latin, XmlMode::kRaw));
  EXPECT_TRUE(Tokens("<?xml version=\"1.0\" encoding=\"utf-8\"?><a/>", XmlMode::kLocal));
}

TEST(XmlReaderTest, RawModeKeepsNamesAndSkipsShapeChecks) {
  auto tokens =
      Tokens("<!DOCTYPE x><?pi  some data?><p:a xmlns:p='u' p:k='v'><b></c></p:a>", XmlMode::kRaw);
  ASSERT_TRUE(tokens) << tokens.error().Message();
  ASSERT_EQ(tokens->size(), 6u);
  EXPECT_EQ((*tokens)[0].type, XmlToken::Type::kDirective);
  EXPECT_EQ((*tokens)[0].text, "DOCTYPE x");
  EXPECT_EQ((*tokens)[1].name, "pi");
  EXPECT_EQ((*tokens)[1].text, "some data");
  EXPECT_EQ((*tokens)[2].name, "p:a");
  ASSERT_EQ((*tokens)[2].attrs.size(), 2u);
  EXPECT_EQ((*tokens)[2].attrs[0].name, "xmlns:p");
  EXPECT_EQ((*tokens)[2].attrs[1].name, "p:k");
  EXPECT_EQ((*tokens)[4].name, "c");  // not matched with <b>
  // Still refused in raw mode: syntax errors and unknown entities.
  EXPECT_FALSE(Tokens("<a x=1>", XmlMode::kRaw));
  EXPECT_FALSE(Tokens("<a>&lol;</a>", XmlMode::kRaw));
}

TEST(XmlReaderTest, DeepNestingUsesNoStack) {
  const size_t depth = 50000;
  std::string text;
  for (size_t i = 0; i < depth; ++i) text += "<a>";
  for (size_t i = 0; i < depth; ++i) text += "</a>";
  auto count = [](std::string_view text, XmlMode mode) -> base::Result<size_t> {
    XmlReader reader(text, mode);
    size_t n = 0;
    while (true) {
      auto t = reader.Next();
      if (!t) return base::Fail(t.error());
      if (!*t) return n;
      ++n;
    }
  };
  for (XmlMode mode : {XmlMode::kLocal, XmlMode::kRaw}) {
    auto n = count(text, mode);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 2 * depth);
  }
  EXPECT_FALSE(count(std::string_view(text).substr(0, text.size() - 4), XmlMode::kLocal));
}

TEST(XmlReaderTest, ErrorsNameTheLine) {
  auto tokens = Tokens("<a>\n\n<b></a>", XmlMode::kLocal);
  ASSERT_FALSE(tokens);
  EXPECT_THAT(tokens.error().Message(), testing::StartsWith("XML syntax error on line 3: "));
}

}  // namespace
}  // namespace ostrel::ingest

/*
 * Checks the tokenizer against xmllint as the judge of what is well formed, against results
 * spelled out by hand, and against itself, the tokens on loan compared with the owned ones. The
 * Tokens helper drains a reader into a vector and stops at the first error, so a text counts as
 * accepted only when it was read to its end. One table of cases serves both the xmllint comparison
 * and the one on loan.
 */
#include "ingest/xml.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

namespace ostrel::ingest {
namespace {

// All tokens of a text, or the error. The readers stay alive for the test program's life, since
// the namespaces of their tokens are theirs.
base::Result<std::vector<XmlToken>> Tokens(std::string_view text, XmlMode mode,
                                           bool any_encoding = false) {
  // Only the namespaces depend on the reader; names, values and texts are owned by the tokens, so
  // the text itself may go once the call returns. The vector is never deleted, and unique_ptr
  // keeps a reader in place as the vector grows.
  static auto* readers = new std::vector<std::unique_ptr<XmlReader>>;
  readers->push_back(std::make_unique<XmlReader>(text, mode, any_encoding));
  XmlReader& reader = *readers->back();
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
  // The temporary stream closes at the end of this statement, so the file is complete before
  // xmllint opens it. Binary mode keeps the bytes as the case has them.
  std::ofstream(path, std::ios::binary) << text;
  std::string cmd = "xmllint --noout --nonet '" + path + "' >/dev/null 2>&1";
  // Only the exit status counts. A shell that finds no xmllint gives a non-zero status as well,
  // and then the cases the reader accepts would fail the comparison.
  return std::system(cmd.c_str()) == 0;
}

// A text that uses an entity it declares must stay out of this table: xmllint expands it and the
// reader refuses it, so the two would disagree.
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
    // The entity lol1 builds on lol, as there is no lol0. Nine levels of ten would make lol9 a
    // billion times three letters.
    for (int k = 0; k < 10; ++k) laughs += i == 1 ? "&lol;" : "&lol" + std::to_string(i - 1) + ";";
    laughs += "\">";
  }
  laughs += "]><a>&lol9;</a>";
  for (XmlMode mode : {XmlMode::kLocal, XmlMode::kRaw}) {
    auto tokens = Tokens(laughs, mode);
    ASSERT_FALSE(tokens);
    EXPECT_TRUE(tokens.error().Is(kErrXmlSyntax));
  }
  // A declaration alone is no error; only a reference to the entity is.
  EXPECT_TRUE(Tokens("<!DOCTYPE a [<!ENTITY e \"x\">]><a/>", XmlMode::kLocal));
}

TEST(XmlReaderTest, LocalModeResolvesNamespacesAndExpandsReferences) {
  auto tokens = Tokens(
      "<w:doc xmlns:w=\"urn:w\" xmlns=\"urn:d\"><w:p w:val=\"H\" plain='1'>a&amp;&#x263A;\r\nb"
      "</w:p><e/></w:doc>",
      XmlMode::kLocal);
  ASSERT_TRUE(tokens) << tokens.error().Message();
  // Start of doc and p, the text, end of p, start and end of e, end of doc: the self-closing e
  // counts twice.
  ASSERT_EQ(tokens->size(), 7u);
  EXPECT_EQ((*tokens)[0].name, "doc");
  EXPECT_EQ((*tokens)[0].space, "urn:w");
  const XmlToken& p = (*tokens)[1];
  EXPECT_EQ(p.name, "p");
  ASSERT_EQ(p.attrs.size(), 2u);
  EXPECT_EQ(p.attrs[0].name, "val");
  EXPECT_EQ(p.attrs[0].space, "urn:w");
  // The default namespace applies to elements, never to attributes without a prefix.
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
  // Raw mode needs no flag for this: any_encoding is false here.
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
  // Cutting the last four bytes removes the root's end tag, which local mode refuses. Raw mode
  // would leave that to its caller.
  EXPECT_FALSE(count(std::string_view(text).substr(0, text.size() - 4), XmlMode::kLocal));
}

// The tokens on loan are the tokens: same kinds, names, namespaces, attributes and texts, and
// the same errors, in every mode.
TEST(XmlReaderTest, ViewsAreTheTokens) {
  std::vector<std::string> texts(std::begin(kCases), std::end(kCases));
  // Many attributes expanded in one tag, and texts with references and line ends between them.
  std::string many = "<r xmlns='urn:d' xmlns:q='urn:q'>";
  // Each round adds four tokens: start and end of e, the text, the CDATA section. Two of the three
  // attribute values hold references and so need expanding, with lengths that change from tag to
  // tag, while the third stands in the text as it is read.
  for (int i = 0; i < 40; ++i) {
    many += "<q:e a" + std::to_string(i) + "='x&amp;" + std::to_string(i) + "' b='\t" +
            std::string(static_cast<size_t>(i), 'y') + "&lt;' q:c='plain'/>t&#65;\r\n" +
            std::to_string(i) + "<![CDATA[c\r" + std::to_string(i) + "]]>";
  }
  many += "</r>";
  texts.push_back(many);
  for (const std::string& text : texts) {
    for (auto [mode, any] : {std::pair{XmlMode::kLocal, false}, std::pair{XmlMode::kLocal, true},
                             std::pair{XmlMode::kRaw, true}}) {
      // The tokens up to the end or the error, as Next gives them.
      std::vector<XmlToken> want;
      std::optional<std::string> error;
      XmlReader owning(text, mode, any);
      while (true) {
        auto t = owning.Next();
        if (!t) error = t.error().Message();
        if (!t || !*t) break;
        want.push_back(std::move(**t));
      }
      XmlReader reader(text, mode, any);
      size_t n = 0;
      while (true) {
        auto view = reader.NextView();
        if (!view || *view == nullptr) {
          EXPECT_EQ(n, want.size()) << text;
          EXPECT_EQ(view ? std::nullopt : std::optional(view.error().Message()), error) << text;
          break;
        }
        ASSERT_LT(n, want.size()) << text;
        const XmlToken& t = want[n++];
        const XmlTokenView& v = **view;
        EXPECT_EQ(v.type, t.type) << text;
        EXPECT_EQ(v.space, t.space) << text;
        EXPECT_EQ(v.name, t.name) << text;
        EXPECT_EQ(v.text, t.text) << text;
        ASSERT_EQ(v.attrs.size(), t.attrs.size()) << text;
        for (size_t i = 0; i < t.attrs.size(); ++i) {
          EXPECT_EQ(v.attrs[i].space, t.attrs[i].space) << text;
          EXPECT_EQ(v.attrs[i].name, t.attrs[i].name) << text;
          EXPECT_EQ(v.attrs[i].value, t.attrs[i].value) << text;
        }
      }
    }
  }
  // What the many-attribute text reads as, spelled out for one of its tags.
  auto tokens = Tokens(many, XmlMode::kLocal);
  ASSERT_TRUE(tokens);
  // The start tag of round 3: one token for r, then four for each of the rounds 0 to 2, so index
  // 13.
  const XmlToken& e = (*tokens)[1 + 4 * 3];
  EXPECT_EQ(e.name, "e");
  EXPECT_EQ(e.space, "urn:q");
  ASSERT_EQ(e.attrs.size(), 3u);
  EXPECT_EQ(e.attrs[0].value, "x&3");
  // The tab in the value became a blank, as attribute values are normalised.
  EXPECT_EQ(e.attrs[1].value, " yyy<");
  EXPECT_EQ(e.attrs[2].space, "urn:q");
  EXPECT_EQ(e.attrs[2].value, "plain");
  EXPECT_EQ((*tokens)[1 + 4 * 3 + 2].text, "tA\n3");
  // A lone carriage return becomes a line feed in CDATA too.
  EXPECT_EQ((*tokens)[1 + 4 * 3 + 3].text, "c\n3");
}

TEST(XmlReaderTest, ErrorsNameTheLine) {
  auto tokens = Tokens("<a>\n\n<b></a>", XmlMode::kLocal);
  ASSERT_FALSE(tokens);
  EXPECT_THAT(tokens.error().Message(), testing::StartsWith("XML syntax error on line 3: "));
}

}  // namespace
}  // namespace ostrel::ingest

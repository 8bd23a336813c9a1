/*
 * Checks the title reader against Python and the link reader against fixed lists. The title pages
 * go to one python3 process as a JSON array, and its answers come back in the same order, to be
 * compared index by index with HtmlTitle. A few titles are also pinned to literal values that do
 * not depend on the peer.
 */
#include "web/page_text.h"

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>
#include <string>
#include <vector>

#include "web/peer_test.h"

namespace ostrel::web {
namespace {

// The cut is made on encoded bytes because HtmlTitle counts bytes, not characters; 'ignore' drops
// a character that the cut has split.
constexpr const char* kPythonTitle = R"(
import html, json, re, sys
pages = json.load(sys.stdin)
out = []
for page in pages:
    m = re.search(r'(?is)<title[^>]*>(.*?)</title>', page.encode('utf-8')[:65536].decode('utf-8', 'ignore'))
    out.append(' '.join(html.unescape(m.group(1)).split()) if m else '')
print(json.dumps(out))
)";

TEST(HtmlTitleTest, AgreesWithPythonUnescape) {
  // 65520 spaces and an 18-byte element make 65538 bytes, so the cut takes the last two bytes of
  // the closing tag and no title is found. "<titlex>" also fits the opening pattern, so that title
  // runs on to the first "</title>".
  std::vector<std::string> pages = {
      "<html><head><title>Fish &amp;\n  Chips</title></head></html>",
      "<TITLE lang=\"en\">Upper Case</TITLE>",
      "<title>\n\t  Spaced   out  \n</title>",
      "<title>&lt;b&gt; &quot;quoted&quot; &#39;single&#39;</title>",
      "<title>&eacute;t&eacute; &copy; 2024 &euro;5 &#x263A; &#9731;</title>",
      "<title>&amp &lt &gt no semicolons &notit; &notin;</title>",
      "<title>Caf\xc3\xa9 \xe2\x80\x94 na\xc3\xafve</title>",
      "<title>first</title><title>second</title>",
      "<title></title>",
      "<html><body>No title here</body></html>",
      "<title>unterminated",
      "<titlex>odd</titlex> <title>real</title>",
      "<title>a&nbsp;b</title>",
      "<title>&#128512; &#x1F600;</title>",
      std::string(65520, ' ') + "<title>cut</title>",
      std::string(70000, ' ') + "<title>too late</title>",
  };
  nlohmann::json want = testing::RunPeer("/usr/bin/python3", ".py", kPythonTitle, pages);
  // RunPeer gives a null or discarded value when it has no JSON to return, so the type is checked
  // before indexing.
  ASSERT_TRUE(want.is_array()) << want.dump();
  ASSERT_EQ(want.size(), pages.size());
  for (size_t i = 0; i < pages.size(); ++i) {
    EXPECT_EQ(HtmlTitle(pages[i]), want[i].get<std::string>()) << pages[i].substr(0, 120);
  }
}

TEST(HtmlTitleTest, EdgeCasesThatMatter) {
  EXPECT_EQ(HtmlTitle("<title>Fish &amp;\nChips</title>"), "Fish & Chips");
  EXPECT_EQ(HtmlTitle("<p>none</p>"), "");
  EXPECT_EQ(HtmlTitle(std::string(65536, 'x') + "<title>late</title>"), "");
}

TEST(LinksTest, TargetsAreResolvedNormalisedAndKeptOnce) {
  auto base = boost::urls::parse_uri("https://site.example/docs/index.html");
  std::string md =
      "See [one](page.html), [again](https://site.example/docs/page.html#top), "
      "[abs](http://Other.Example:80/x), <https://auto.example/link>, "
      "[mail](mailto:a@b.example), [ftp](ftp://files.example/f), [port](https://x.example:8080/), "
      "[loop](https://127.0.0.1/admin), [local](https://localhost/), [spaced]( "
      "<https://sp.example/> ), "
      "![pic](/img.png)";
  // The "#top" link repeats the first address once its fragment is gone; the mailto, ftp and port
  // 8080 targets are dropped. Loopback names stay, since Links judges the form of an address, not
  // where it leads.
  std::vector<std::string> want = {
      "https://site.example/docs/page.html",
      "https://other.example/x",
      "https://auto.example/link",
      "https://127.0.0.1/admin",
      "https://localhost/",
      "https://sp.example/",
      "https://site.example/img.png",
  };
  EXPECT_EQ(Links(*base, md), want);
}

TEST(LinksTest, AtMostFiveHundred) {
  auto base = boost::urls::parse_uri("https://site.example/");
  std::string md;
  for (int i = 0; i < 700; ++i) md += "[l](/p" + std::to_string(i) + ") ";
  auto links = Links(*base, md);
  ASSERT_EQ(links.size(), kMaxLinks);
  EXPECT_EQ(links.front(), "https://site.example/p0");
  EXPECT_EQ(links.back(), "https://site.example/p499");
}

}  // namespace
}  // namespace ostrel::web

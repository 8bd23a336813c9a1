/*
 * Tests the Markdown export at three levels: whole documents through Export, the table and cell
 * helpers directly, and the image ranges found in a parsed tree. A last test feeds an export to
 * the cmark-gfm program to see that another reader takes the charts as tables. Fence builds the
 * chart input and kTable holds its expected output, so the two must change together with kRevenue.
 */
#include "document/markdown.h"

#include <cmark-gfm.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "index/test_util_test.h"

namespace ostrel::document {
namespace {

namespace sh = index::testing;

// A parse failure is recorded without stopping the test, and the empty string returned then fails
// the caller's comparison too.
std::string Export(std::string_view title, std::string_view markdown) {
  auto parsed = ParseDocument(markdown);
  EXPECT_TRUE(parsed.has_value()) << markdown;
  return parsed ? RenderMarkdown(title, *parsed) : "";
}

// The raw string needs the delimiter j because the title's closing bracket is followed by a quote,
// which would end a plain raw string early.
constexpr std::string_view kRevenue =
    R"j({"type":"bar","title":"Revenue (EUR)","labels":["Q1","Q2"],"series":[{"name":"2024","values":[10,12.5]}]})j";

// The prefix stands before the opening fence only, the continuation before the content and the
// closing fence. Inside a list item the marker is written by the caller and the continuation is
// two spaces.
std::string Fence(std::string_view prefix = "", std::string_view continuation = "") {
  return std::string(prefix) + "```chart\n" + std::string(continuation) + std::string(kRevenue) +
         "\n" + std::string(continuation) + "```\n";
}

// Ends in a single line feed, as the replaced fence did, so text placed after the fence in a case
// follows the table directly.
const std::string kTable =
    "**Revenue (EUR)**\n\n| | 2024 |\n|---|---:|\n| Q1 | 10 |\n| Q2 | 12.5 |\n";

TEST(MarkdownTest, ExportsAsOtherAppsShowIt) {
  struct Case {
    std::string title, markdown, out;
  };
  // The first case shows that the title matches a heading of different letter case, while "Q3"
  // does not match and is put in front. The others mix containers, tabs, CRLF line ends and
  // multi-byte letters, since each of them shifts the offsets that the replacements depend on.
  const std::vector<Case> cases = {
      {"sales", "# Sales\n\ntext", "# Sales\n\ntext"},
      {"Q3", "# Sales\n\ntext", "# Q3\n\n# Sales\n\ntext"},
      {"", "text", "text"},
      {"", "![Logo of the firm](</a/logo.png>)", "*Logo of the firm*"},
      {"", "![](</a/x.png>)\n\nafter", "\n\nafter"},
      {"", "see ![a *b*](/x.png \"t\") here", "see *a b* here"},
      {"", "see ![a [b] c](/x.png) here", "see *a [b] c* here"},
      // Inside a link the image has no block to bound it and stays.
      {"", "[![in a link](/x.png)](https://e.com)", "[![in a link](/x.png)](https://e.com)"},
      {"", "[see ![in a link](/x.png) here](https://e.com)",
       "[see *in a link* here](https://e.com)"},
      {"", "> quoted ![q](/q.png)\n> next", "> quoted *q*\n> next"},
      {"", "- item ![i](/i.png) and\n  more ![j](/j.png)", "- item *i* and\n  more *j*"},
      {"", "1. one\n2.\ttab ![t](/t.png) end", "1. one\n2.\ttab *t* end"},
      {"", "\tcode\n\n-\t![t](/t.png)\ttail", "\tcode\n\n-\t*t*\ttail"},
      {"", "a\r\nb ![c](/c.png)\r\nd ![e](/e.png)\r\n", "a\r\nb *c*\r\nd *e*\r\n"},
      {"", "> - deep ![d](/d.png)\n>   line ![e](/e.png)", "> - deep *d*\n>   line *e*"},
      {"", "| a | ![p](/p.png) |\n|---|---|\n| ![q](/q.png) | x |",
       "| a | *p* |\n|---|---|\n| *q* | x |"},
      {"", "émoji é ![é](/é.png) é", "émoji é *é* é"},
      {"", "*emph ![x](/x.png)*", "*emph ![x](/x.png)*"},
      {"", Fence(), kTable},
      {"", "intro\n" + Fence(), "intro\n\n" + kTable},
      {"", "intro\n\n" + Fence() + "after", "intro\n\n" + kTable + "after"},
      {"", "- " + Fence("", "  "),
       "- **Revenue (EUR)**\n\n  | | 2024 |\n  |---|---:|\n  | Q1 | 10 |\n  | Q2 | 12.5 |\n"},
      {"", "> " + Fence("", "> "),
       "> **Revenue (EUR)**\n>\n> | | 2024 |\n> |---|---:|\n> | Q1 | 10 |\n> | Q2 | 12.5 |\n"},
      {"", "~~~~chart\n" + std::string(kRevenue) + "\n~~~~~\nafter", kTable + "after"},
      {"", "```chart\n" + std::string(kRevenue) + "\n", kTable},
      {"", "```json\n{}\n```\n<div>x</div>\n\n[l](u) | a |\n",
       "```json\n{}\n```\n<div>x</div>\n\n[l](u) | a |\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(Export(c.title, c.markdown), c.out) << c.markdown;
}

TEST(MarkdownTest, ChartTables) {
  agent::Chart chart{.type = "line",
                     .title = "  a | b\t\tc ",
                     .labels = {"x | y", "z"},
                     .series = {{"s 1", {1000000, -0.125}}, {"s|2", {2.5, 0.1}}}};
  // The second value of each series belongs to the second label, so the rows read across the
  // series: "z" gets -0.125 and 0.1.
  EXPECT_EQ(ChartTable(chart),
            "**a \\| b c**\n\n| | s 1 | s\\|2 |\n|---|---:|---:|\n| x \\| y | 1000000 | 2.5 |\n"
            "| z | -0.125 | 0.1 |\n");
  // With no title the output starts at the header row, without a bold line or blank line before
  // it.
  EXPECT_EQ(ChartTable({.labels = {"a"}, .series = {{"s", {1e21}}}}),
            "| | s |\n|---|---:|\n| a | 1000000000000000000000 |\n");
  EXPECT_EQ(TableCell("  a \n b  "), "a b");
  EXPECT_EQ(Emphasized("  x "), "*x*");
  EXPECT_EQ(Emphasized(" \t"), "");
}

TEST(MarkdownTest, ImageSpansStartAtTheirMark) {
  // Every image of these texts is found from its "!" to its ")".
  for (std::string md :
       {"> a ![x](/x.png)\n> b ![y](/y.png)", "- a\n  - b ![x](/x.png)", "1.\ta\t![x](/x.png)",
        "a\r\n\r\n> b\r\n> ![x](/x.png) c", "* é\n\n  ![x](/x.png)\n  ![y](/y.png)"}) {
    // Only the tree and its positions are used here, so a wrong offset shows directly as text that
    // does not begin with the image's mark.
    auto parsed = ParseDocument(md);
    cmark_iter* it = cmark_iter_new(parsed->tree.get());
    int images = 0;
    for (cmark_event_type ev; (ev = cmark_iter_next(it)) != CMARK_EVENT_DONE;) {
      cmark_node* n = cmark_iter_get_node(it);
      if (ev != CMARK_EVENT_ENTER || cmark_node_get_type(n) != CMARK_NODE_IMAGE) continue;
      ++images;
      auto span = ImageSpan(*parsed, n);
      EXPECT_TRUE(span.has_value()) << md;
      // The failed expectation above does not leave the loop, so this keeps the empty optional
      // from being read.
      if (!span) continue;
      std::string text = md.substr(span->first, span->second - span->first);
      EXPECT_TRUE(text.starts_with("![") && text.ends_with(".png)")) << md << ": " << text;
    }
    cmark_iter_free(it);
    // Guards against a text in which no image was parsed, where the checks in the loop would pass
    // without running.
    EXPECT_GT(images, 0) << md;
  }
}

TEST(MarkdownTest, CmarkGfmReadsTheExportWithChartsAsTables) {
  // Places the same chart after a paragraph, in a list item and in a quote, which are the three
  // tables counted below. In each place the table has to carry the right prefix to be recognised.
  std::string md = "# Report\n\nintro\n" + Fence() + "\n- item\n" + Fence("  ", "  ") + "\n> " +
                   Fence("", "> ") + "\n![photo](/p.png)\n";
  std::string exported = Export("Report", md);
  sh::TempDir dir;
  sh::WriteFile(dir / "export.md", exported);
  auto r = sh::Run("cmark-gfm -e table " + dir / "export.md");
  // Stops here if the program is absent or fails, since its output would then say nothing about
  // the export.
  ASSERT_EQ(r.status, 0);
  size_t tables = 0;
  for (size_t at = 0; (at = r.out.find("<table>", at)) != std::string::npos; ++at) ++tables;
  EXPECT_EQ(tables, 3u) << exported << r.out;
  EXPECT_THAT(r.out, testing::HasSubstr("<td align=\"right\">12.5</td>"));
  EXPECT_THAT(r.out, testing::HasSubstr("<p><em>photo</em></p>"));
  // The fence's info word would appear in the HTML if any chart had been left as a code block.
  EXPECT_THAT(r.out, testing::Not(testing::HasSubstr("chart")));
}

}  // namespace
}  // namespace ostrel::document

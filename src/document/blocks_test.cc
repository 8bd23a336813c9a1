/*
 * Feeds small Markdown sources to ParseDocument and checks the result. For the large case table,
 * Read parses a source and turns each block into one line of text through Describe, so an expected
 * document is a short list of strings. The remaining tests look at the parsed structures directly:
 * decoded charts and refusals, the run helpers, and byte offsets into the source.
 */
#include "document/blocks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "document/refusal.h"

namespace ostrel::document {
namespace {

// One block as a line: kind, indent, then the number, level and quote when set, then the runs
// with their flags (b bold, i italic, m mono, q muted), the code lines or the image.
std::string Describe(const Block& b) {
  // Indexed by the enum's value, so the names must stay in BlockKind's order, and a kind added
  // after kImage needs a name here or the lookup runs past the array.
  static const char* kKinds[] = {"para", "heading", "item",  "code",
                                 "rule", "table",   "chart", "image"};
  std::string out = kKinds[static_cast<int>(b.kind)];
  out += " " + std::to_string(b.indent);
  if (b.level) out += " level=" + std::to_string(b.level);
  if (b.number) out += " n=" + std::to_string(b.number);
  if (b.quote) out += " quote";
  auto runs = [](const std::vector<Run>& rs) {
    std::string s;
    for (const Run& r : rs) {
      // Quoting each run on its own makes the split between runs part of the expectation: "~~old~~
      // new" has to give "old" and " new", not one joined run.
      s += " \"" + r.text + "\"";
      if (r.bold) s += "b";
      if (r.italic) s += "i";
      if (r.mono) s += "m";
      if (r.muted) s += "q";
    }
    return s;
  };
  out += runs(b.runs);
  // A blank code line still leaves its bar, so the lines "a", "" and "  b" come out as " |a | |
  // b".
  for (const std::string& l : b.lines) out += " |" + l;
  if (!b.image.empty()) out += " <" + b.image + ">";
  for (const Row& row : b.rows) {
    out += " [";
    // PlainText drops the flags, so a cell holding *a* reads as (a) and the case table does not
    // compare styles inside cells.
    for (const Cell& c : row) out += "(" + PlainText(c) + ")";
    out += "]";
  }
  if (b.chart) out += " chart=" + b.chart->title;
  return out;
}

// A refusal is recorded as a non-fatal failure and yields an empty list, so the caller's loop goes
// on to its other cases. The expectation also tells a refusal apart from an empty document, whose
// list is empty too.
std::vector<std::string> Read(std::string_view markdown) {
  auto parsed = ParseDocument(markdown);
  EXPECT_TRUE(parsed.has_value()) << markdown;
  std::vector<std::string> out;
  if (parsed) {
    for (const Block& b : parsed->blocks) out.push_back(Describe(b));
  }
  return out;
}

constexpr std::string_view kChart =
    R"({"type":"bar","title":"Sales","labels":["a","b"],"series":[{"name":"x","values":[1,2]}]})";

struct Case {
  std::string markdown;
  std::vector<std::string> blocks;
};

TEST(BlocksTest, ReadsMarkdownIntoBlocks) {
  // Some rows pin down less obvious rules. An item numbered 0 reports 1, because number 0 means a
  // bullet. An item that opens with a code block gets an empty marker block first. Inside a quote,
  // a rule, table or image shows only the indent, without the quote flag. A short table row is
  // filled up with empty cells and surplus cells are dropped.
  const std::vector<Case> cases = {
      {"", {}},
      {"# Title", {"heading 0 level=1 \"Title\""}},
      {"#", {"heading 0 level=1"}},
      {"Sub\n===", {"heading 0 level=1 \"Sub\""}},
      {"a\nb", {"para 0 \"a\" \" \" \"b\""}},
      {"a  \nb", {"para 0 \"a\" \"\n\" \"b\""}},
      {"a\\\nb", {"para 0 \"a\" \"\n\" \"b\""}},
      {"*a* **b** `c`", {"para 0 \"a\"i \" \" \"b\"b \" \" \"c\"m"}},
      {"***a***", {"para 0 \"a\"bi"}},
      {"**a\nb**", {"para 0 \"a\"b \" \"b \"b\"b"}},
      {"[text](notes.md)", {"para 0 \"text\""}},
      {"<https://example.com/x>", {"para 0 \"https://example.com/x\""}},
      {"www.example.com", {"para 0 \"www.example.com\""}},
      {"~~old~~ new", {"para 0 \"old\" \" new\""}},
      {"text ![photo](</a/b.png>)", {"para 0 \"text \" \"photo\""}},
      {"![photo](</a/b.png>)", {"image 0 \"photo\" </a/b.png>"}},
      {"![](/a/b.png)", {"image 0 </a/b.png>"}},
      {"> ![photo](/a/b.png)", {"image 1 \"photo\" </a/b.png>"}},
      {"1. a\n2. b", {"item 1 n=1 \"a\"", "item 1 n=2 \"b\""}},
      {"3. a", {"item 1 n=3 \"a\""}},
      {"0. a", {"item 1 n=1 \"a\""}},
      {"1) a", {"item 1 n=1 \"a\""}},
      {"- a", {"item 1 \"a\""}},
      {"- a\n  - b", {"item 1 \"a\"", "item 2 \"b\""}},
      {"- a\n\n  more", {"item 1 \"a\"", "para 1 \"more\""}},
      {"- ```\n  x\n  ```", {"item 1", "code 1 |x"}},
      {"-", {"item 1"}},
      {"> quoted", {"para 1 quote \"quoted\"q"}},
      {"> a\nb", {"para 1 quote \"a\"q \" \"q \"b\"q"}},
      {"> # H", {"heading 1 level=1 quote \"H\"q"}},
      {"> - a", {"item 2 quote \"a\"q"}},
      {"> ---\n>\n> |a|\n> |-|\n> |1|", {"rule 1", "table 1 [(a)] [(1)]"}},
      {"> ```\n> x\n> ```", {"code 1 quote |x"}},
      {"```chart\n" + std::string(kChart) + "\n```", {"chart 0 chart=Sales"}},
      {"```Chart\n{}\n```", {"code 0 |{}"}},
      {"```json\n{}\n```", {"code 0 |{}"}},
      {"```\n```", {"code 0"}},
      {"```\na\n\n  b\n```", {"code 0 |a | |  b"}},
      {"    indented\n    code", {"code 0 |indented |code"}},
      {"```\r\na\r\nb\r\n```", {"code 0 |a |b"}},
      {"<div>x</div>", {"code 0 |<div>x</div>"}},
      {"a <b>x</b>", {"para 0 \"a \" \"x\""}},
      {"---", {"rule 0"}},
      {"|a|b|\n|-|-|\n|1|2|\n|3|4|", {"table 0 [(a)(b)] [(1)(2)] [(3)(4)]"}},
      {"|a|b|\n|-|-|\n|1|\n|3|4|5|", {"table 0 [(a)(b)] [(1)()] [(3)(4)]"}},
      {"|*a*|`b`|\n|:-|-:|", {"table 0 [(a)(b)]"}},
      {"[x]: /url\n\npara", {"para 0 \"para\""}},
      {"- [ ] task", {"item 1 \"[ ] task\""}},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(Read(c.markdown), testing::ElementsAreArray(c.blocks)) << c.markdown;
  }
}

// Covers both outcomes of a chart fence: a decoded chart stored in charts, or a refusal of the
// whole document.
TEST(BlocksTest, ChartFencesDecodeOrRefuse) {
  std::string good = "```chart\n" + std::string(kChart) + "\n```\n";
  auto parsed = ParseDocument(good);
  ASSERT_TRUE(parsed.has_value());
  // Fatal on a mismatch, because the next line dereferences begin(), which an empty map does not
  // allow.
  ASSERT_EQ(parsed->charts.size(), 1u);
  EXPECT_EQ(parsed->charts.begin()->second.labels, (std::vector<std::string>{"a", "b"}));

  // The inputs are text that is no JSON, JSON lacking most arguments, and an empty fence after a
  // valid chart. The last shows that one bad fence refuses the document even when an earlier one
  // decoded.
  for (std::string bad : std::vector<std::string>{
           "```chart\nnot json\n```", "```chart\n{\"type\":\"pie\"}\n```",
           "text\n\n```chart\n" + std::string(kChart) + "\n```\n\n```chart\n```"}) {
    auto refused = ParseDocument(bad);
    ASSERT_FALSE(refused.has_value()) << bad;
    EXPECT_EQ(RefusalCode(refused.error()), "bad_chart");
    // Each bad input has to give this same text, whatever was wrong with its JSON.
    EXPECT_EQ(refused.error().Message(),
              "a chart block needs JSON with show_chart's arguments: type (area, bar, or line), "
              "title, labels, and series of one value per label");
  }
}

TEST(BlocksTest, Helpers) {
  EXPECT_EQ((Block{.kind = BlockKind::kListItem, .number = 3}).Marker(), "3.");
  // The number is left at 0, which selects the bullet.
  EXPECT_EQ((Block{.kind = BlockKind::kListItem}).Marker(), "\u2022");
  EXPECT_EQ(PlainText({{.text = "a"}, {.text = " b"}}), "a b");
  EXPECT_EQ(Bolded({{.text = "a", .italic = true}}),
            (std::vector<document::Run>{{.text = "a", .bold = true, .italic = true}}));
  // Three lines make five runs: breaks stand only between lines, and the blank line keeps an empty
  // mono run.
  EXPECT_EQ(CodeRuns({"a", "", "b"}), (std::vector<document::Run>{{.text = "a", .mono = true},
                                                                  LineBreak(),
                                                                  {.text = "", .mono = true},
                                                                  LineBreak(),
                                                                  {.text = "b", .mono = true}}));
  EXPECT_TRUE(CodeRuns({}).empty());

  // Letters outside ASCII check that case folding covers them, and the spaces around heading and
  // title check trimming. Accents still count, so "Resume" does not match.
  auto heading = ParseDocument("#  Résumé Ǆ \n\ntext")->blocks;
  EXPECT_TRUE(StartsWithHeading(heading, " rÉsumÉ ǆ"));
  EXPECT_FALSE(StartsWithHeading(heading, "Resume"));
  // The heading is the second block here, and only the first is considered.
  EXPECT_FALSE(StartsWithHeading(ParseDocument("text\n# a")->blocks, "a"));
  // An empty document has no heading, so even an empty title does not match.
  EXPECT_FALSE(StartsWithHeading({}, ""));
}

TEST(BlocksTest, StartOffsetsAreBytes) {
  // Multi-byte letters, tabs and CRLF before the nodes.
  std::string source = "é\r\n\r\n> - a\t![x](/p.png)\r\n";
  auto parsed = ParseDocument(source);
  ASSERT_TRUE(parsed.has_value());
  cmark_node* doc = parsed->tree.get();
  EXPECT_EQ(parsed->StartOffset(doc), 0u);
  EXPECT_EQ(parsed->line_starts.LineStart(3), 6u);
  EXPECT_EQ(parsed->line_starts.LineEnd(source, 3), 24u);
}

}  // namespace
}  // namespace ostrel::document

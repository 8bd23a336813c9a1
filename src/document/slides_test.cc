// The slide plan: the deck's split and the body estimates in EMU.
#include "document/slides.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "document/peers_test.h"

namespace ostrel::document {
namespace {

// Each slide as "title|cover|body texts" for comparison.
std::vector<std::string> Outline(const std::vector<Slide>& slides) {
  std::vector<std::string> out;
  for (const Slide& s : slides) {
    std::string line = PlainText(s.title) + (s.cover ? "|cover|" : "||");
    for (size_t i = 0; i < s.body.size(); ++i) {
      if (i > 0) line += ",";
      // The prefix tells a heading kept inside a body, such as level 3, from a paragraph with the
      // same text.
      line += s.body[i].kind == BlockKind::kHeading ? "h:" : "";
      line += PlainText(s.body[i].runs);
    }
    out.push_back(line);
  }
  return out;
}

TEST(SlidesTest, SplitsTheDeck) {
  struct Case {
    std::string title, markdown;
    std::vector<std::string> want;
  } cases[] = {
      {"Deck", "# One\n\ntext", {"Deck|cover|", "One||text"}},
      {"", "# Cover\n\np1\n\np2\n\n## Two\n\n- item", {"Cover|cover|p1,p2", "Two||item"}},
      {"", "# Cover\n\n- item", {"Cover|cover|", "||item"}},
      {"", "just text", {"||just text"}},
      {"", "## A\n\n### sub\n\nx\n\n# B\n\ny", {"A||h:sub,x", "B||y"}},
      {"", "## A\n\np1\n\n---\n\np2", {"A||p1", "||p2"}},
      {"", "## A\n\n---\n\n---\n\n## B", {"A||", "B||"}},
      {"", "", {}},
  };
  // The list after "# Cover" is not a paragraph, so it leaves the cover for an untitled slide. Two
  // rules in a row give no empty slide between A and B.
  for (const Case& c : cases) {
    EXPECT_EQ(Outline(Slides(c.title, TestBlocks(c.markdown))), c.want) << c.markdown;
  }
}

TEST(SlidesTest, BodiesBecomeBoxes) {
  std::vector<Block> body = TestBlocks(
      "intro\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\none\n\ntwo\n\n```chart\n"
      R"({"type":"bar","title":"T","labels":["a","b"],"series":[{"name":"s","values":[1,2]}]})"
      "\n```");
  // The chart item holds an address inside `body`, so the blocks stay in a variable while the
  // items are checked.
  std::vector<SlideItem> items = SlideItems(body);
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].text.size(), 1u);
  EXPECT_EQ(items[1].table.size(), 2u);
  // "one" and "two" are neighbours and share a box; the table keeps "intro" out of it.
  EXPECT_EQ(items[2].text.size(), 2u);
  ASSERT_NE(items[3].chart, nullptr);
  EXPECT_EQ(items[3].chart->kind, BlockKind::kChart);
}

TEST(SlidesTest, HeightEstimates) {
  // Three lines of 20 * 1.2 * 12700 = 304800 and three block spacings of 76200.
  EXPECT_EQ(TextHeight(TestBlocks("a\n\nb\n\nc"), 20), 914400 + 228600);
  EXPECT_EQ(TextHeight(TestBlocks(std::string(200, 'x')), 20), 990600);
  // Each code line counts, but the block gets a single spacing.
  EXPECT_EQ(TextHeight(TestBlocks("```\nl1\nl2\n```"), 20), 2 * 304800 + 76200);

  Row short_row = {{{.text = "a"}}, {{.text = "b"}}, {{.text = "c"}}};
  Row long_row = {{{.text = std::string(100, 'x')}}, {{.text = "b"}}, {{.text = "c"}}};
  // A third of the width less its margins holds 34.6 characters at 16 points, so 100 characters
  // need 3 lines. The floating-point product lands just under 731520 and is truncated to 731519;
  // the row's 91440 brings it to 822959.
  EXPECT_THAT(TableRowHeights({short_row, long_row}, 3, 16),
              ::testing::ElementsAre(335280, 822959));
  // Past 60 columns a column is narrower than its margins: still a line per character.
  Row wide(70, Cell{{.text = "abc"}});
  EXPECT_THAT(TableRowHeights({wide}, 70, 12), ::testing::ElementsAre(3 * 182880 + 91440));
}

TEST(SlidesTest, SizesShareTheChartBudget) {
  const std::string chart =
      "```chart\n"
      R"({"type":"bar","title":"T","labels":["a","b"],"series":[{"name":"s","values":[1,2]}]})"
      "\n```\n\n";
  std::vector<Block> one = TestBlocks(chart);
  // A single box has no gap, so the chart gets the whole body height at the largest font.
  EXPECT_EQ(SlideSizes(SlideItems(one), kSlideBodyTop), (std::pair<int64_t, double>{5029200, 20}));
  std::vector<Block> two = TestBlocks(chart + chart);
  EXPECT_EQ(SlideSizes(SlideItems(two), kSlideBodyTop).first, 2423160);
  // Without a title the body starts at 365760 and gains that room, up to the 2:1 limit.
  EXPECT_EQ(SlideSizes(SlideItems(two), 365760).first, (6400800 - 365760 - 182880) / 2);
  // The free height of 6035040 is cut to half the body width.
  EXPECT_EQ(SlideSizes(SlideItems(one), 365760).first, 5547360);

  std::string text;
  for (int i = 0; i < 40; ++i) text += "A paragraph line " + std::to_string(i) + "\n\n";
  std::vector<Block> full = TestBlocks(text + chart);
  // Even at 14 points the 40 paragraphs need 11582400 EMU, so both fallbacks apply: the smallest
  // font and the minimum chart height.
  EXPECT_EQ(SlideSizes(SlideItems(full), kSlideBodyTop), (std::pair<int64_t, double>{1645920, 14}));
  // 15 one-line paragraphs: 5715000 EMU at 20 points, 5257800 at 18, 4800600 at 16.
  std::string mid;
  for (int i = 0; i < 15; ++i) mid += "line\n\n";
  // 16 is the first size whose estimate fits in 5029200; without charts the height is 0.
  EXPECT_EQ(SlideSizes(SlideItems(TestBlocks(mid)), kSlideBodyTop),
            (std::pair<int64_t, double>{0, 16}));
}

}  // namespace
}  // namespace ostrel::document

// PDF slides: pages of 480 x 270 points read back by pdfinfo, pdfimages and pdftotext.
#include "document/pdf_slides.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <sstream>

#include "document/chart_picture.h"
#include "document/pdf_writer.h"
#include "document/peers_test.h"
#include "document/render.h"

namespace ostrel::document {
namespace {

using ::testing::HasSubstr;

std::string Deck(std::string_view title, std::string_view markdown, const Appearance& look = {}) {
  auto bytes = RenderSlidesPdf(title, TestBlocks(markdown), kTestCreated, look);
  EXPECT_TRUE(bytes) << bytes.error().Message();
  return bytes ? *bytes : "";
}

std::vector<Word> OnPage(const std::vector<Word>& words, int page) {
  std::vector<Word> out;
  for (const Word& w : words) {
    if (w.page == page) out.push_back(w);
  }
  return out;
}

TEST(SlidesPdfTest, CoverThenNumberedSlides) {
  std::string pdf = Deck("Quarterly", "## Sales\n\nUp *again*\n\n## Costs\n\nDown");
  std::string path = WriteTemp("deck.pdf", pdf);
  int status = -1;
  Capture("qpdf --check " + path, &status);
  EXPECT_EQ(status, 0);
  std::string info = Capture("pdfinfo " + path);
  EXPECT_THAT(info, HasSubstr("Page size:       480 x 270 pts"));
  EXPECT_THAT(info, HasSubstr("Pages:           3\n"));
  EXPECT_THAT(info, HasSubstr("Creator:         Ostrel\n"));

  std::vector<Word> words = Words(pdf);
  std::vector<Word> cover = OnPage(words, 1);
  ASSERT_EQ(cover.size(), 1u);  // the title alone, no number
  EXPECT_EQ(cover[0].text, "Quarterly");
  EXPECT_NEAR(CellTop(cover[0], 28), 0.42 * 270, 0.01);
  EXPECT_NEAR(cover[0].x_min, 24, 0.01);

  std::vector<Word> second = OnPage(words, 2);
  const Word* title = Find(second, "Sales");
  const Word* number = Find(second, "2");
  const Word* body = Find(second, "Up");
  ASSERT_TRUE(title && number && body);
  EXPECT_NEAR(CellTop(*title, 20), 20, 0.01);
  EXPECT_NEAR(number->x_max, 480 - 24, 0.01);
  EXPECT_NEAR(CellTop(*number, 7), 270 - 16, 0.01);
  // The body starts under the title (20 + 28 + 9) at full scale.
  EXPECT_NEAR(CellTop(*body, 10.5), 57, 0.01);
  EXPECT_NEAR(body->y_max - body->y_min, BoxHeight("regular", 10.5), 0.01);
  EXPECT_NE(Find(OnPage(words, 3), "3"), nullptr);
}

TEST(SlidesPdfTest, WithoutCoverTheFirstSlideIsOne) {
  std::vector<Word> words = Words(Deck("", "plain text first"));
  const Word* one = Find(words, "1");
  const Word* plain = Find(words, "plain");
  ASSERT_TRUE(one && plain);
  EXPECT_NEAR(CellTop(*plain, 10.5), 20, 0.01);  // no title: the body starts at 20

  // No title and no blocks: one blank page.
  std::string empty = Deck("", "");
  EXPECT_THAT(Capture("pdfinfo " + WriteTemp("empty.pdf", empty)),
              HasSubstr("Pages:           1\n"));
}

TEST(SlidesPdfTest, BodiesShrinkToFitThenFlow) {
  // Few lines fit at full size; more need a smaller scale; far more flow on at 0.62.
  auto scale_of = [](int lines) {
    std::string md;
    for (int i = 0; i < lines; ++i) md += "line " + std::to_string(i) + "\n\n";
    return *FitScale(TestBlocks(md), 57, {});
  };
  EXPECT_EQ(scale_of(3), 1);
  double smaller = scale_of(11);
  EXPECT_LT(smaller, 1);
  EXPECT_GT(smaller, 0.62);
  EXPECT_EQ(scale_of(60), 0.62);

  std::string md = "## Crowded\n\n";
  for (int i = 0; i < 11; ++i) md += "line" + std::to_string(i) + "\n\n";
  std::vector<Word> words = Words(Deck("", md));
  const Word* first = Find(words, "line0");
  ASSERT_NE(first, nullptr);
  EXPECT_NEAR(first->y_max - first->y_min, BoxHeight("regular", 10.5 * smaller), 0.01);

  std::string flood = "## Flood\n\n";
  for (int i = 0; i < 60; ++i) flood += "row" + std::to_string(i) + "\n\n";
  words = Words(Deck("", flood));
  ASSERT_FALSE(words.empty());
  int last_page = words.back().page;
  EXPECT_GE(last_page, 2);
  // The pages the body flows onto have no title and no number.
  for (const Word& w : OnPage(words, last_page)) EXPECT_THAT(w.text, ::testing::StartsWith("row"));
  const Word* row0 = Find(words, "row0");
  ASSERT_NE(row0, nullptr);
  EXPECT_NEAR(row0->y_max - row0->y_min, BoxHeight("regular", 10.5 * 0.62), 0.01);
}

TEST(SlidesPdfTest, LogoAndChartSizes) {
  // A 200 x 100 logo is 28 x 14 points at the right margin of a slide.
  Appearance look;
  std::string logo_png = WriteTemp("logo.py", R"PY(
import sys
from PIL import Image
Image.new("RGB", (200, 100), (10, 20, 30)).save(sys.argv[1])
)PY");
  std::string logo_path = logo_png + ".png";
  Capture("/usr/bin/python3 " + logo_png + " " + logo_path);
  std::ifstream in(logo_path, std::ios::binary);
  look.logo = std::make_shared<Picture>(
      Picture{std::string(std::istreambuf_iterator<char>(in), {}), false, 200, 100});
  auto [lw, lh] = DrawnSize(Deck("", "## T\n\nx", look));
  EXPECT_NEAR(lw, 28, 0.05);
  EXPECT_NEAR(lh, 14, 0.05);
  // The title gives the logo its width and 12 points: it ends 40 points before the margin.
  std::string title = "## ";
  for (int i = 0; i < 120; ++i) title += "i ";
  for (bool with_logo : {false, true}) {
    double right = 0;
    for (const Word& w : Words(Deck("", title + "\n\nx", with_logo ? look : Appearance{}))) {
      if (w.text == "i") right = std::max(right, w.x_max);
    }
    if (with_logo) {
      EXPECT_LE(right, 480 - 24 - 40 + 0.01);
    } else {
      EXPECT_GT(right, 480 - 24 - 40);
    }
  }

  // A chart with 150 points left is drawn 300 by 150; with 80 left it keeps 432 by 216 on a
  // new page.
  agent::Chart chart{.type = "bar", .title = "T", .labels = {"a", "b"}, .series = {{"s", {1, 2}}}};
  Block block{.kind = BlockKind::kChart, .chart = chart};
  block.picture = *ChartPng(chart, kDefaultAccent);
  for (auto [room, want_w, want_pages] : {std::tuple{150.0, 300.0, 1}, {80.0, 432.0, 2}}) {
    auto w = *PdfWriter::Create(480, 270, 24, {});
    w.slides = true;
    w.y = 270 - 24 - room;
    ASSERT_TRUE(w.Write(block));
    EXPECT_EQ(w.pdf().pages(), want_pages);
    auto [cw, ch] = DrawnSize(*w.Bytes({}));
    EXPECT_NEAR(cw, want_w, 0.1) << room;
    EXPECT_NEAR(ch, want_w / 2, 0.1) << room;
  }
}

TEST(SlidesPdfTest, ADocumentOfSlidesRendersAsSlidePages) {
  for (auto [slides, size] :
       {std::pair{true, "480 x 270 pts"}, std::pair{false, "595 x 842 pts"}}) {
    agent::Document doc{.title = "Deck", .markdown = "## One\n\nText", .slides = slides};
    auto bytes = Render(base::Context::Background(), doc, ".pdf");
    ASSERT_TRUE(bytes) << bytes.error().Message();
    std::string info = Capture("pdfinfo " + WriteTemp("render.pdf", *bytes));
    EXPECT_THAT(info, HasSubstr("Page size:       " + std::string(size))) << slides;
    // A deck has its cover and a slide; the pages of the same blocks fit on one.
    EXPECT_THAT(info, HasSubstr(slides ? "Pages:           2\n" : "Pages:           1\n"));
  }
}

TEST(SlidesPdfTest, EightDecksAtOnceMatchOneAlone) {
  agent::Document d{
      .title = "Deck",
      .markdown = "## One\n\ntext\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n## Two\n\n- x",
      .slides = true,
      .created = kTestCreated};
  std::string alone = *Render(base::Context::Background(), d, ".pdf");
  EXPECT_THAT(Capture("pdfinfo " + WriteTemp("alone.pdf", alone)), HasSubstr("480 x 270 pts"));
  std::vector<std::future<base::Result<std::string>>> runs;
  for (int i = 0; i < 8; ++i) {
    runs.push_back(std::async(std::launch::async,
                              [&] { return Render(base::Context::Background(), d, ".pdf"); }));
  }
  for (auto& r : runs) EXPECT_TRUE(r.get().value() == alone);
}

}  // namespace
}  // namespace ostrel::document

/*
 * Tests page picking through the input texts and ReadCard through a scripted model. Numbered makes
 * the pages, and Shown reads the page numbers back out of an input, so the tests compare short
 * lists instead of whole texts. Script replays prepared answers in order and records each input,
 * which lets a test count the calls as well as check the merged card.
 */
#include "ingest/card_fill.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

namespace ostrel::ingest {
namespace {

// Page numbers equal positions from 0, and the default text holds no fact, so picking falls back
// to document order.
std::vector<CardPage> Numbered(size_t n, std::string_view text = "plain words") {
  std::vector<CardPage> pages;
  for (size_t i = 0; i < n; ++i) pages.push_back({static_cast<int64_t>(i), std::string(text)});
  return pages;
}

// The page numbers an input text shows, in order.
std::vector<int64_t> Shown(const std::string& input) {
  std::vector<int64_t> out;
  re2::StringPiece in(input);
  int64_t n;
  while (RE2::FindAndConsume(&in, R"(\[page_index (\d+)\])", &n)) out.push_back(n);
  return out;
}

TEST(CardInput, PicksPages) {
  auto one = Numbered(1, "only page");
  EXPECT_EQ(CardInput("a/b.pdf", one), "Document: a/b.pdf\n\n[page_index 0]\nonly page\n");
  EXPECT_TRUE(CardRereads("a/b.pdf", one).empty());

  auto six = Numbered(6);
  // Ten amounts lift page 4 over pages 2 and 3. Page 2 takes the fifth place as the earlier of the
  // tied two, which leaves page 3 for the reread.
  six[4].text = "10,00 20,00 30,00 40,00 50,00 60,00 70,00 80,00 90,00 99,99";
  EXPECT_EQ(Shown(CardInput("x", six)), (std::vector<int64_t>{0, 1, 2, 4, 5}));
  auto rereads = CardRereads("x", six);
  ASSERT_EQ(rereads.size(), 1u);
  EXPECT_EQ(Shown(rereads[0]), (std::vector<int64_t>{0, 1, 3}));

  EXPECT_EQ(Shown(CardInput("x", Numbered(20))), (std::vector<int64_t>{0, 1, 2, 3, 19}));
  auto eight = CardRereads("x", Numbered(8));
  ASSERT_EQ(eight.size(), 1u);
  EXPECT_EQ(Shown(eight[0]), (std::vector<int64_t>{0, 1, 4, 5, 6}));  // 2, 3 and 7 were picked

  // 45 pages are left, enough for 15 runs, but the limit stops at ten. The tenth starts at offset
  // 27 of the pages left, which is page 31.
  auto fifty = CardRereads("x", Numbered(50));
  ASSERT_EQ(fifty.size(), 10u);
  EXPECT_EQ(Shown(fifty[0]), (std::vector<int64_t>{0, 1, 4, 5, 6}));
  EXPECT_EQ(Shown(fifty[9]), (std::vector<int64_t>{0, 1, 31, 32, 33}));
}

TEST(CardInput, FactsCounted) {
  // Dates, signs, codes and amounts each count; richer pages come first, ties by order.
  auto pages = Numbered(9);
  pages[3].text = "due 12/05/2024 and 1.2.24";  // 2
  pages[4].text = "€ $ £ EUR CHF";              // 5
  // A code must stand as a whole word, and an amount needs two digits after its separator.
  pages[5].text = "EURO USDX 12,5 1234";        // 0
  pages[6].text = "1.234.567,89 and 3,50";      // 2
  pages[7].text = "nothing";                    // 0
  // Page 4 comes in with five facts; pages 3 and 6 tie at two, and the earlier one gets the last
  // place.
  EXPECT_EQ(Shown(CardInput("x", pages)), (std::vector<int64_t>{0, 1, 3, 4, 8}));
}

TEST(CardInput, PageCutToItsLimit) {
  std::vector<CardPage> pages = {{0, std::string(5000, 'a')}};
  EXPECT_EQ(CardInput("p", pages),
            "Document: p\n\n[page_index 0]\n" + std::string(3000, 'a') + "\n");
}

// The function from Fill points back to this object, so the Script must outlive it.
struct Script {
  std::vector<base::Result<Card>> answers;
  std::vector<std::string> inputs;
  CardFill Fill() {
    return [this](const base::Context&, std::string_view input) -> base::Result<Card> {
      // Recorded before the check for a missing answer, so a call too many still shows in the
      // count.
      inputs.emplace_back(input);
      if (inputs.size() > answers.size()) return base::Fail("no more answers");
      return answers[inputs.size() - 1];
    };
  }
};

Amount Sum(double v) { return Amount{.label = "total", .value = v, .page = 0}; }

TEST(ReadCard, Rereads) {
  auto ctx = base::Context::Background();
  auto pages = Numbered(30);
  {  // A total but no date: rereads until a date comes; its total is not taken.
    // The first reread brings no date, so a second follows. The 30 pages would allow nine, so the
    // count of three inputs shows that the date ended them.
    Script s{.answers = {Card{.type = "invoice", .total = Sum(1)}, Card{.total = Sum(2)},
                         Card{.date = "2024-01-02", .date_page = 7, .total = Sum(3)}}};
    auto card = ReadCard(ctx, "x", pages, s.Fill());
    ASSERT_TRUE(card);
    EXPECT_EQ(s.inputs.size(), 3u);
    EXPECT_EQ(card->total->value, 1);
    EXPECT_EQ(card->date, "2024-01-02");
    EXPECT_EQ(card->date_page, 7);
    EXPECT_EQ(card->type, "invoice");
  }
  {  // Neither: a total with net and reverses comes first, the date later.
    // The first reread gives total, net and reverses but not its title; the second gives only the
    // date, and its total of 9 is ignored.
    Script s{
        .answers = {Card{.type = "quote", .title = "first"},
                    Card{.title = "second", .total = Sum(-5), .net = Sum(-4), .reverses = true},
                    Card{.date = "2024-03-04", .date_page = 2, .total = Sum(9)}}};
    auto card = ReadCard(ctx, "x", pages, s.Fill());
    ASSERT_TRUE(card);
    EXPECT_EQ(s.inputs.size(), 3u);
    EXPECT_EQ(card->title, "first");
    EXPECT_EQ(card->total->value, -5);
    EXPECT_EQ(card->net->value, -4);
    EXPECT_TRUE(card->reverses);
    EXPECT_EQ(card->date, "2024-03-04");
  }
  {  // A failing reread ends the rereads; the first card stands.
    // The third answer holds a total that must not be reached.
    Script s{.answers = {Card{.type = "letter"}, base::Fail("model down"), Card{.total = Sum(1)}}};
    auto card = ReadCard(ctx, "x", pages, s.Fill());
    ASSERT_TRUE(card);
    EXPECT_EQ(s.inputs.size(), 2u);
    EXPECT_FALSE(card->total.has_value());
  }
  {  // At most ten rereads.
    // 100 pages leave 95 unpicked, far more than ten runs of three, and no answer ever fills a
    // value. So 11 inputs are the first one and ten rereads.
    Script s{.answers = std::vector<base::Result<Card>>(20, Card{})};
    auto card = ReadCard(ctx, "x", Numbered(100), s.Fill());
    ASSERT_TRUE(card);
    EXPECT_EQ(s.inputs.size(), 11u);
  }
  {  // The first fill's error is the result.
    Script s{.answers = {base::Fail(kErrNoCard)}};
    auto card = ReadCard(ctx, "x", pages, s.Fill());
    ASSERT_FALSE(card);
    EXPECT_TRUE(card.error().Is(kErrNoCard));
  }
}

}  // namespace
}  // namespace ostrel::ingest

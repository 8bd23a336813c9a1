// The page budget and the argument rules of the source tools.
#include "index/page_budget.h"

#include <gtest/gtest.h>

namespace ostrel::index {
namespace {

// Repeats the wording of a constant private to page_budget.cc, so a change there must be made here
// too.
const std::string kAll =
    "This answer has read all the pages it may. Answer from the pages already read, and say so "
    "if they cover only part of what was asked.";

TEST(PageBudgetTest, CountsAndRefuses) {
  PageBudget fresh;
  EXPECT_EQ(Spend(&fresh, 1), "This answer may read 9 more pages.");
  // Starts with 8 of the 10 pages used, so 2 are left.
  PageBudget eight{8};
  auto refused = Refuses(&eight, 3);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->failure_code, "page_limit");
  EXPECT_EQ(
      refused->content,
      R"({"error":"Only 2 more pages may be read in this answer; request at most that many."})");
  // The refusal above left the budget at 8, so a call for 2 still fits exactly.
  EXPECT_FALSE(Refuses(&eight, 2));
  EXPECT_EQ(Spend(&eight, 2), kAll);
  auto full = Refuses(&eight, 1);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->content, "{\"error\":\"" + kAll + "\"}");
  // Without a budget no count is refused and no note is given.
  EXPECT_FALSE(Refuses(nullptr, 100));
  EXPECT_EQ(Spend(nullptr, 100), "");
}

TEST(PageBudgetTest, ArgumentRules) {
  struct PeriodCase {
    Period p;
    bool valid;
  };
  // Covers a day that does not exist, a reversed range, a single-day range, a missing first day,
  // an empty period and a day without leading zeros.
  const PeriodCase periods[] = {
      {{"2024-02-30", ""}, false},
      {{"2024-03-02", "2024-03-01"}, false},
      {{"2024-03-01", "2024-03-01"}, true},
      {{"", "2024-03-01"}, true},
      {{}, true},
      {{"2024-3-1", ""}, false},
  };
  for (const auto& c : periods) {
    EXPECT_EQ(ValidPeriod(c.p), c.valid) << c.p.date_from << ".." << c.p.date_to;
  }
  EXPECT_FALSE(ValidIndex({.source_id = "x", .offset = -1}));
  // One past the largest offset; the next line shows that the largest itself passes.
  EXPECT_FALSE(ValidIndex({.source_id = "x", .offset = 10'000'001}));
  EXPECT_TRUE(ValidIndex({.source_id = "unknown", .offset = 10'000'000}));
  EXPECT_FALSE(ValidIndex({.text = std::string(201, 'a')}));
  EXPECT_FALSE(ValidSearch({.query = " \t "}));
  // The text is 503 characters long, but only the 500 left after trimming count.
  EXPECT_TRUE(ValidSearch({.query = "  " + std::string(500, 'q') + " "}));
  EXPECT_FALSE(ValidSearch({.query = std::string(501, 'q')}));
  EXPECT_FALSE(ValidSearch({.query = "q", .folder = std::string(501, 'f')}));
  EXPECT_FALSE(ValidSearch({.query = "q", .period = {"2024-01-02", "2024-01-01"}}));
}

}  // namespace
}  // namespace ostrel::index

/*
 * Checks SlicePage's counting of code points, its limit and its range check, on valid, broken and
 * empty text.
 */
#include "studio/file_tools.h"

#include <gtest/gtest.h>

#include <string>

namespace ostrel::studio {
namespace {

TEST(SlicePage, CountsEachInvalidByteAsOneReplacement) {
  struct Case {
    std::string markdown;
    int64_t offset;
    std::string text;
    int64_t next;
    bool more;
  };
  // 16002 code points: the limit's worth of 'a', one invalid byte and 'b', so the first slice ends
  // exactly before the invalid byte.
  const std::string long_text = std::string(kPageTextLimit, 'a') +
                                "\xff"
                                "b";
  // The literals are split after \xff because a hex escape would otherwise swallow the 'b' that
  // follows.
  const Case cases[] = {
      {"a\xff"
       "b",
       0,
       "a\xef\xbf\xbd"
       "b",
       3, false},
      {"a\xff"
       "b",
       1,
       "\xef\xbf\xbd"
       "b",
       3, false},
      {"\xe2\x82", 0, "\xef\xbf\xbd\xef\xbf\xbd", 2, false},
      {"x\xe2\x82\xac", 1, "\xe2\x82\xac", 2, false},
      {long_text, 0, std::string(kPageTextLimit, 'a'), kPageTextLimit, true},
      {long_text, kPageTextLimit,
       "\xef\xbf\xbd"
       "b",
       kPageTextLimit + 2, false},
      {"", 0, "", 0, false},
      {"ab", 2, "", 2, false},
  };
  for (const auto& c : cases) {
    auto slice = SlicePage(c.markdown, c.offset);
    ASSERT_TRUE(slice.has_value()) << c.offset;
    EXPECT_EQ(slice->text, c.text) << c.offset;
    EXPECT_EQ(slice->next_offset, c.next);
    EXPECT_EQ(slice->has_more, c.more);
  }
}

TEST(SlicePage, RefusesAnOffsetPastTheEnd) {
  // The text has two code points, so 2 would still be accepted and 3 is the first offset refused.
  auto slice = SlicePage("a\xff", 3);
  ASSERT_FALSE(slice.has_value());
  auto e = Explain(slice.error());
  EXPECT_EQ(e.code, "invalid_arguments");
  EXPECT_EQ(e.message, "The offset is past the end of the page's text.");
}

}  // namespace
}  // namespace ostrel::studio

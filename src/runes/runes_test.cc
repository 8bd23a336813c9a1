/*
 * Checks the text helpers on accented letters, wide and invisible white space, and bytes that are
 * not valid UTF-8. Expected lengths are in code points, so they differ from the byte sizes of the
 * literals.
 */
#include "runes/runes.h"

#include <gtest/gtest.h>

#include <string>

namespace ostrel::runes {
namespace {

TEST(Count, CountsCodePointsAndInvalidBytes) {
  EXPECT_EQ(Count(""), 0u);
  EXPECT_EQ(Count("abc"), 3u);
  EXPECT_EQ(Count("caf\u00e9 \u2026 \U0001F600"), 8u);
  EXPECT_EQ(Count("a\xff\xc3"), 3u);  // a stray byte and a cut sequence count one each
}

TEST(Truncate, KeepsWholeCodePoints) {
  EXPECT_EQ(Truncate("h\u00e9llo", 2), "h\u00e9");
  // A limit equal to the length and one above it both return the whole text.
  EXPECT_EQ(Truncate("h\u00e9llo", 5), "h\u00e9llo");
  EXPECT_EQ(Truncate("h\u00e9llo", 9), "h\u00e9llo");
  EXPECT_EQ(Truncate("abc", 0), "");
}

TEST(TrimSpace, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(TrimSpace(" \t\n x y \r\n"), "x y");
  EXPECT_EQ(TrimSpace("\u00a0\u3000x\u2028"), "x");
  EXPECT_EQ(TrimSpace("   "), "");
  // The invalid byte is not white space, so it stops the trim and survives it.
  EXPECT_EQ(TrimSpace("\xff "), "\xff");
}

TEST(Shorten, Cases) {
  struct Case {
    std::string text;
    size_t limit;
    std::string want;
  };
  const Case cases[] = {
      {"  hello world  ", 20, "hello world"},
      {"  hello world  ", 7, "hello\u2026"},  // six kept, trailing blank trimmed
      {"hello world", 11, "hello world"},
      {"hello world", 10, "hello wor\u2026"},
      {"\u00e9\u00e9\u00e9\u00e9", 3, "\u00e9\u00e9\u2026"},
      {"abc", 1, "\u2026"},
      {"", 5, ""},
  };
  for (const Case& c : cases) {
    std::string got = Shorten(c.text, c.limit);
    EXPECT_EQ(got, c.want) << c.text << " / " << c.limit;
    // The bound holds for each row because no limit here is 0; the ellipsis alone already takes
    // one code point.
    EXPECT_LE(Count(got), c.limit);
  }
}

TEST(GroupDigits, GroupsFromTheRight) {
  EXPECT_EQ(GroupDigits("1000", ","), "1,000");
  EXPECT_EQ(GroupDigits("999", ","), "999");
  EXPECT_EQ(GroupDigits("", ","), "");
  EXPECT_EQ(GroupDigits("1234567", "."), "1.234.567");
  // The separator is two bytes long, which must not shift the groups: positions are counted in the
  // input.
  EXPECT_EQ(GroupDigits("123456", "\u00a0"), "123\u00a0456");
}

}  // namespace
}  // namespace ostrel::runes

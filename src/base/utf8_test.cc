/*
 * Pins how the UTF-8 helpers treat malformed input: decoding yields the replacement rune and
 * consumes one byte, so a loop over non-empty input always advances. Counting, repairing and
 * truncating by runes are checked against the same rule, with one rune for each bad byte.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

namespace ostrel::base {
namespace {

TEST(Utf8Test, DecodesWithOneReplacementPerInvalidByte) {
  struct Case {
    std::string in;
    char32_t rune;
    // The size tells a real U+FFFD (3) from a bad byte (1) and from empty input (0), since all
    // three give the same rune.
    size_t size;
  };
  const Case cases[] = {
      {"", kReplacementRune, 0},
      {"a", 'a', 1},
      {"\xc3\xa9", 0xE9, 2},
      {"\xe6\x97\xa5", 0x65E5, 3},
      {"\xf0\x9f\x99\x82", 0x1F642, 4},
      {"\xef\xbf\xbd", kReplacementRune, 3},      // a real U+FFFD
      {"\x80", kReplacementRune, 1},              // continuation byte alone
      {"\xc0\xaf", kReplacementRune, 1},          // overlong
      {"\xe0\x80\xaf", kReplacementRune, 1},      // overlong
      {"\xed\xa0\x80", kReplacementRune, 1},      // surrogate U+D800
      {"\xf4\x90\x80\x80", kReplacementRune, 1},  // above U+10FFFF
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
      {"\xe2\x82", kReplacementRune, 1},  // truncated
      {"\xff", kReplacementRune, 1},
  };
  for (const auto& c : cases) {
    DecodedRune r = DecodeRune(c.in);
    EXPECT_EQ(r.rune, c.rune) << c.in;
    EXPECT_EQ(r.size, c.size) << c.in;
  }
}

TEST(Utf8Test, DecodesTheLastRune) {
  EXPECT_EQ(DecodeLastRune("ab\xe6\x97\xa5").rune, 0x65E5u);
  EXPECT_EQ(DecodeLastRune("ab\xe6\x97\xa5").size, 3u);
  // 0x97 continues nothing, because 'a' is complete in itself, so it is a last rune of one byte.
  EXPECT_EQ(DecodeLastRune("a\x97").size, 1u);
  EXPECT_EQ(DecodeLastRune("a\x97").rune, kReplacementRune);
  EXPECT_EQ(DecodeLastRune("\xe6\x97").size, 1u);
}

TEST(Utf8Test, CountsValidatesAndRepairs) {
  struct Case {
    std::string in;
    size_t runes;
    bool valid;
    std::string repaired;
  };
  // Some literals are split because a hex escape takes every hex digit that follows: "\xffb" would
  // be read as one escape.
  const Case cases[] = {
      {"", 0, true, ""},
      {"héllo", 5, true, "héllo"},
      {"日本🙂", 3, true, "日本🙂"},
      {"a\xff"
       "b",
       3, false,
       "a\xef\xbf\xbd"
       "b"},
      {"\xe2\x82", 2, false, "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xed\xa0\x80", 3, false, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xef\xbf\xbd", 1, true, "\xef\xbf\xbd"},
  };
  // A bad byte counts as one rune and grows to three in the repair: "\xe2\x82" has 2 runes and
  // becomes 6 bytes.
  for (const auto& c : cases) {
    EXPECT_EQ(RuneCount(c.in), c.runes) << c.in;
    EXPECT_EQ(ValidUtf8(c.in), c.valid) << c.in;
    EXPECT_EQ(ToValidUtf8(c.in), c.repaired) << c.in;
  }
}

TEST(Utf8Test, AppendsRunesAndReplacesImpossibleOnes) {
  std::string s;
  for (char32_t r : {char32_t('A'), char32_t(0xE9), char32_t(0x65E5), char32_t(0x1F642),
                     char32_t(0xD800), char32_t(0x110000)}) {
    AppendRune(s, r);
  }
  EXPECT_EQ(s, "A\xc3\xa9\xe6\x97\xa5\xf0\x9f\x99\x82\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(RuneLen(0x1F642), 4u);
  // A surrogate has length 3, matching the three bytes of U+FFFD that AppendRune writes in its
  // place.
  EXPECT_EQ(RuneLen(0xDFFF), 3u);
}

TEST(Utf8Test, TruncatesAtCodePointBoundaries) {
  EXPECT_EQ(TruncateRunes("héllo", 2), "hé");
  EXPECT_EQ(TruncateRunes("héllo", 10), "héllo");
  EXPECT_EQ(TruncateRunes("日本", 0), "");
  EXPECT_EQ(TruncateRunes("\xff\xfe"
                          "a",
                          2),
            "\xff\xfe");  // invalid bytes count one each
  // Both characters take three bytes, so a limit of 5 would split the second, which is dropped
  // whole.
  EXPECT_EQ(TruncateBytes("日本", 5), "日");
  EXPECT_EQ(TruncateBytes("日本", 6), "日本");
  EXPECT_EQ(TruncateBytes("a日", 3), "a");
  EXPECT_EQ(TruncateBytes("\xff\xff", 1), "\xff");
}

}  // namespace
}  // namespace ostrel::base

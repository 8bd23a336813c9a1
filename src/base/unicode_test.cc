/*
 * Pins the class predicates with a table of code points, one flag per predicate, and the case
 * functions with single examples. The examples centre on characters whose mapping is missing,
 * changes the byte length or has a separate title form, and on malformed input.
 */
#include "base/unicode.h"

#include <gtest/gtest.h>

namespace ostrel::base {
namespace {

TEST(UnicodeTest, Classes) {
  struct Case {
    char32_t r;
    // The rows fill these by position, so the order must match the columns; swapping two would
    // compile and silently check the wrong predicate.
    bool letter, digit, number, upper, lower, punct, symbol, mark, print, graphic, space, control;
  };
  // The spaces show how the classes part: U+0020 is print and graphic, U+00A0 and U+3000 are
  // graphic only, and tab and U+0085 are neither but count as space and control. The last row lies
  // just above U+10FFFF and must be false everywhere.
  const Case cases[] = {
      // r, L, Nd, N, Lu, Ll, P, S, M, print, graphic, space, Cc (Ⅻ is Nl: not Lu)
      {U'a', true, false, false, false, true, false, false, false, true, true, false, false},
      {U'Ä', true, false, false, true, false, false, false, false, true, true, false, false},
      {U'日', true, false, false, false, false, false, false, false, true, true, false, false},
      {U'7', false, true, true, false, false, false, false, false, true, true, false, false},
      {U'٣', false, true, true, false, false, false, false, false, true, true, false, false},
      {U'½', false, false, true, false, false, false, false, false, true, true, false, false},
      {U'Ⅻ', false, false, true, false, false, false, false, false, true, true, false, false},
      {U'!', false, false, false, false, false, true, false, false, true, true, false, false},
      {U'«', false, false, false, false, false, true, false, false, true, true, false, false},
      {U'€', false, false, false, false, false, false, true, false, true, true, false, false},
      {0x1F642, false, false, false, false, false, false, true, false, true, true, false, false},
      {0x0301, false, false, false, false, false, false, false, true, true, true, false, false},
      {U' ', false, false, false, false, false, false, false, false, true, true, true, false},
      {0x00A0, false, false, false, false, false, false, false, false, false, true, true, false},
      {0x3000, false, false, false, false, false, false, false, false, false, true, true, false},
      {U'\t', false, false, false, false, false, false, false, false, false, false, true, true},
      {0x85, false, false, false, false, false, false, false, false, false, false, true, true},
      {0x200B, false, false, false, false, false, false, false, false, false, false, false, false},
      {0xE000, false, false, false, false, false, false, false, false, false, false, false, false},
      {0x110000, false, false, false, false, false, false, false, false, false, false, false,
       false},
  };
  for (const auto& c : cases) {
    // The comparisons below show only true or false, so the trace adds the code point's number to
    // a failure.
    SCOPED_TRACE(static_cast<uint32_t>(c.r));
    EXPECT_EQ(IsLetter(c.r), c.letter);
    EXPECT_EQ(IsDigit(c.r), c.digit);
    EXPECT_EQ(IsNumber(c.r), c.number);
    EXPECT_EQ(IsUpper(c.r), c.upper);
    EXPECT_EQ(IsLower(c.r), c.lower);
    EXPECT_EQ(IsPunct(c.r), c.punct);
    EXPECT_EQ(IsSymbol(c.r), c.symbol);
    EXPECT_EQ(IsMark(c.r), c.mark);
    EXPECT_EQ(IsPrint(c.r), c.print);
    EXPECT_EQ(IsGraphic(c.r), c.graphic);
    EXPECT_EQ(IsSpace(c.r), c.space);
    EXPECT_EQ(IsControl(c.r), c.control);
  }
}

TEST(UnicodeTest, SimpleCaseMappingAndFolding) {
  EXPECT_EQ(ToLower(U'Ä'), U'ä');
  EXPECT_EQ(ToUpper(U'ß'), U'ß');  // no single code point: unchanged
  EXPECT_EQ(ToUpper(U'ǆ'), U'Ǆ');
  // Title case is a third form here, U+01C5, distinct from both the upper-case U+01C4 and the
  // lower-case U+01C6.
  EXPECT_EQ(ToTitle(U'ǆ'), U'ǅ');
  EXPECT_EQ(ToLower(0x212A), U'k');  // KELVIN SIGN
  EXPECT_EQ(FoldCase(U'K'), FoldCase(0x212A));
  // Folding joins more than upper and lower case: the long s, itself a lower-case letter, folds to
  // plain s.
  EXPECT_EQ(FoldCase(U'ſ'), U's');
  // The literal is split because C is a hex digit and would otherwise be read as part of the \xff
  // escape.
  EXPECT_EQ(ToLowerText("ÀB\xff"
                        "C"),
            "àb\xef\xbf\xbd"
            "c");
  // One-to-one mapping cannot yield "SS", so the sharp s stays among the capitals.
  EXPECT_EQ(ToUpperText("straße"), "STRAßE");
  EXPECT_TRUE(EqualFold("Straße", "STRAßE"));
  EXPECT_TRUE(EqualFold("kelvin",
                        "\xe2\x84\xaa"
                        "ELVIN"));
  EXPECT_FALSE(EqualFold("i", "\xc4\xb0"));  // İ folds to itself in simple folding
  // The loop ends with "ab" used up and one byte of "abc" left, so the final length check decides.
  EXPECT_FALSE(EqualFold("ab", "abc"));
  EXPECT_TRUE(EqualFold("a\xff", "A\xfe"));  // invalid bytes read as U+FFFD on both sides
}

}  // namespace
}  // namespace ostrel::base

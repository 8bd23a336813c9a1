/*
 * Checks the reading and writing of numbers with tables of cases and, for ParseNumber and
 * NumberNotation, against a second reading made with RE2 patterns on generated strings. The
 * pattern versions find numbers on their own but share NumberDecimal and ParseDigits with the code
 * under test, so those two have tables of their own. Expected rationals come from Q, which relies
 * on ParseDecimal. Rationals and doubles are compared for equality, without a tolerance.
 */
#include "agent/numbers.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace ostrel::agent {
namespace {

// A rational from its decimal text, for expectations.
mpq_class Q(const std::string& text) {
  // Text that is no plain decimal is reported as a failure, and 0 is returned so that the calling
  // test can go on.
  auto n = ParseDecimal(text);
  EXPECT_TRUE(n.has_value()) << text;
  return n ? n->value : mpq_class(0);
}

TEST(ParseNumberTest, Cases) {
  struct Case {
    std::string value;
    bool ok;
    std::string want;  // exact value as a plain decimal
    int decimals;
  };
  std::vector<Case> cases = {
      {"1.234,56", true, "1234.56", 2},
      {"1,234.56", true, "1234.56", 2},
      {"1,234", true, "1234", 0},
      {"0,234", true, "0.234", 3},
      {"-0,250", true, "-0.25", 3},
      {"1 234 567", true, "1234567", 0},
      {"1'234'567", true, "1234567", 0},
      {"1\u00a0234\u202f567,5", true, "1234567.5", 1},
      {"\u221212,5", true, "-12.5", 1},
      {"-3", true, "-3", 0},
      {"EUR 1.200", true, "1200", 0},
      {"12.500", true, "12500", 0},
      {"1.250", true, "1250", 0},
      {"3,5", true, "3.5", 1},
      {"1,2,3", true, "123", 0},      // a repeated separator groups
      {"1.2.3,4", true, "123.4", 1},  // the last kind is the decimal point
      {"7", true, "7", 0},
      {"12 of 15", false, "", 0},
      {"n/a", false, "", 0},
      {"", false, "", 0},
      {"total: 42 EUR", true, "42", 0},
      {"4a2", false, "", 0},
  };
  for (const Case& c : cases) {
    auto got = ParseNumber(c.value);
    // An ASSERT and not an EXPECT, because the lines below read through `got`, which must hold a
    // value then.
    ASSERT_EQ(got.has_value(), c.ok) << c.value;
    if (!c.ok) continue;
    EXPECT_EQ(got->value, Q(c.want)) << c.value;
    // The decimals are those written, not those the value needs: "-0,250" equals -0.25 but shows
    // 3.
    EXPECT_EQ(got->decimals, c.decimals) << c.value;
  }
}

// The reading of a written number as a pattern states it: the first match of a signed run of
// digits and separators that starts and ends with a digit, refused when a digit is left outside
// it, its blanks, apostrophes and no-break spaces dropped, then read with its decimal separator.
std::optional<WrittenNumber> PatternReading(const std::string& value) {
  static const RE2 pattern("([-\\x{2212}]?\\d[\\d.,' \\x{00a0}\\x{202f}]*\\d|[-\\x{2212}]?\\d)");
  re2::StringPiece found;
  if (!RE2::PartialMatch(value, pattern, &found)) return std::nullopt;
  // `found` points into `value`, so the difference of the two pointers is the offset of the match.
  const size_t at = static_cast<size_t>(found.data() - value.data());
  std::string outside = value.substr(0, at) + value.substr(at + found.size());
  if (outside.find_first_of("0123456789") != std::string::npos) return std::nullopt;
  std::string text(found.data(), found.size());
  for (std::string_view drop : {" ", "'", "\u00a0", "\u202f"}) {
    // The search resumes at the same `i`, since erasing moves the following text there; two
    // separators in a row are both dropped.
    for (size_t i = text.find(drop); i != std::string::npos; i = text.find(drop, i)) {
      text.erase(i, drop.size());
    }
  }
  // ParseDigits knows just the ASCII signs, so the 3 bytes of U+2212 become "-" first.
  if (text.starts_with("\u2212")) text.replace(0, 3, "-");
  return ParseDigits(text, NumberDecimal(text));
}

// The notation as the pattern finds numbers: every match, cut at white space, votes with its
// decimal separator.
std::string_view PatternNotation(const std::string& text) {
  static const RE2 pattern("([-\\x{2212}]?\\d[\\d.,' \\x{00a0}\\x{202f}]*\\d|[-\\x{2212}]?\\d)");
  int points = 0, commas = 0;
  re2::StringPiece input(text);
  re2::StringPiece found;
  // FindAndConsume moves `input` behind the match, so the next round looks for the next number.
  while (RE2::FindAndConsume(&input, pattern, &found)) {
    std::string piece(found.data(), found.size());
    // With both no-break spaces turned into blanks, one search for ' ' finds all the cuts.
    // Apostrophes stay, as they do not cut a number in NumberNotation either.
    for (std::string_view space : {"\u00a0", "\u202f"}) {
      for (size_t i = piece.find(space); i != std::string::npos; i = piece.find(space)) {
        piece.replace(i, space.size(), " ");
      }
    }
    size_t start = 0;
    for (size_t end = piece.find(' ');; end = piece.find(' ', start)) {
      // The piece is a temporary string that is gone after this statement; `sep` stays valid
      // because NumberDecimal returns views of literals. In the last round `end` is npos and the
      // piece reaches to the end of the text.
      std::string_view sep = NumberDecimal(piece.substr(start, end - start));
      points += sep == ".";
      commas += sep == ",";
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  return points > commas ? "." : commas > points ? "," : "";
}

TEST(ParseNumberTest, AgreesWithThePatternOnGeneratedValues) {
  // "000" makes groups of three digits frequent, which the thousands rule depends on. In UTF-8 the
  // euro sign begins with the same byte as U+2212 and U+202F, so a scanner that looked at the
  // first byte alone would fail.
  const std::vector<std::string> pieces = {"0",      "1", "2",      "5",  "9",      ".",
                                           ",",      " ", "'",      "-",  "\u2212", "\u00a0",
                                           "\u202f", "a", "\u20ac", "000"};
  // The seed is fixed and the standard defines the output of mt19937, so the same values come up
  // in each run and a failure can be repeated. A value has 0 to 8 pieces, so the empty string
  // occurs too.
  std::mt19937 rng(20261230);
  for (int i = 0; i < 20000; ++i) {
    std::string value;
    const size_t n = rng() % 9;
    for (size_t k = 0; k < n; ++k) value += pieces[rng() % pieces.size()];
    EXPECT_EQ(NumberNotation(value), PatternNotation(value)) << "[" << value << "]";
    std::optional<WrittenNumber> want = PatternReading(value);
    std::optional<WrittenNumber> got = ParseNumber(value);
    ASSERT_EQ(got.has_value(), want.has_value()) << "[" << value << "]";
    if (!want) continue;
    EXPECT_EQ(got->value, want->value) << "[" << value << "]";
    EXPECT_EQ(got->decimals, want->decimals) << "[" << value << "]";
    NumberDigits d;
    // The value was accepted above, so the digit form must accept it as well and count the same
    // decimals.
    ASSERT_TRUE(ReadNumberDigits(value, &d));
    EXPECT_EQ(d.decimals, want->decimals);
  }
}

TEST(ParseDigitsTest, Cases) {
  struct Case {
    std::string digits, separator;
    bool ok;
    std::string want;
    int decimals;
  };
  // The separator is the caller's choice here, so "1.234" with an empty one is 1234. The refused
  // rows cover a missing digit on either side of the point, a foreign character, a double sign and
  // the empty text.
  std::vector<Case> cases = {
      {"1.234,56", ",", true, "1234.56", 2},
      {"1,234.56", ".", true, "1234.56", 2},
      {"1,234,5", ",", false, "", 0},  // the decimal separator twice
      {"1.234", "", true, "1234", 0},
      {"+5", "", true, "5", 0},
      {"-0.50", ".", true, "-0.5", 2},
      {"1.", ".", false, "", 0},
      {".5", ".", false, "", 0},
      {"1x", "", false, "", 0},
      {"--1", "", false, "", 0},
      {"", "", false, "", 0},
  };
  for (const Case& c : cases) {
    auto got = ParseDigits(c.digits, c.separator);
    ASSERT_EQ(got.has_value(), c.ok) << c.digits << " " << c.separator;
    if (!c.ok) continue;
    EXPECT_EQ(got->value, Q(c.want)) << c.digits;
    EXPECT_EQ(got->decimals, c.decimals) << c.digits;
  }
}

TEST(NumberDecimalTest, Cases) {
  struct Case {
    std::string digits, want;
  };
  // The three-digit rule shows in neighbouring values: "1,250" groups, "1,2345" has four digits
  // behind the comma and so has decimals, and "0,250" has them because its whole part is 0. A
  // repeated separator, as in "1.234.567", groups.
  std::vector<Case> cases = {
      {"1.234,56", ","}, {"1,234.56", "."}, {"1,250", ""},  {"12.500", ""},  {"0,250", ","},
      {"-0.250", "."},   {"1,5", ","},      {"1.25", "."},  {"1,2345", ","}, {"1.234.567", ""},
      {"1234", ""},      {"10,00", ","},    {"-1,250", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(NumberDecimal(c.digits), c.want) << c.digits;
  EXPECT_EQ(DecimalSeparator("1,5", ","), ",");
  EXPECT_EQ(DecimalSeparator("1,5", "."), "");
}

TEST(NumberNotationTest, Cases) {
  struct Case {
    std::string text, want;
  };
  // In the first text the points group thousands and give no vote, so the result is 3 to 0 for the
  // comma. One vote on each side, as in "3.5 and 2,5", is a tie and gives the empty string.
  std::vector<Case> cases = {
      {"1.234,50 and 2.000,00 and 3,5", ","},
      {"3.5 and 2,5", ""},
      {"12.5 and 7.25 but 1,5", "."},
      {"no numbers", ""},
      {"1,250 and 2.500", ""},       // both group thousands
      {"1 234,5", ","},              // the blank cuts the match; the piece 234,5 has a comma
      {"2024-01-02 and 3.25", "."},  // digits without separators count for neither
  };
  for (const Case& c : cases) EXPECT_EQ(NumberNotation(c.text), c.want) << c.text;
}

TEST(AnswerNotationTest, FollowsTheLanguage) {
  for (std::string lang : {"de", "es", "fr", "it", "nl", "pt"}) {
    EXPECT_TRUE(CommaDecimals(lang));
    // The text votes for the point in both its numbers, so a comma shows that the language goes
    // first.
    EXPECT_EQ(AnswerNotation(lang, "1.5 2.5"), ",") << lang;
  }
  EXPECT_FALSE(CommaDecimals("en"));
  EXPECT_FALSE(CommaDecimals(""));
  EXPECT_EQ(AnswerNotation("en", "1,5 2,5"), ".");
  EXPECT_EQ(AnswerNotation("", "1,5 2,5 3.5"), ",");
  EXPECT_EQ(AnswerNotation("", "nothing"), "");
}

TEST(AnswerNotationTest, LanguageAloneDecidesForCommaLanguagesAndEnglish) {
  for (std::string lang : {"de", "es", "fr", "it", "nl", "pt"}) {
    EXPECT_EQ(LanguageNotation(lang), ",") << lang;
  }
  EXPECT_EQ(LanguageNotation("en"), ".");
  EXPECT_EQ(LanguageNotation(""), "");
  EXPECT_EQ(LanguageNotation("ja"), "");
}

TEST(ExactDecimalTest, Cases) {
  struct Case {
    std::string value;
    int scale;
    std::string want;
  };
  // "-0.05" at scale 3 has 50 units, is padded to "0050" and becomes "-0.050". The 30-digit value
  // is beyond 64-bit integers and must pass through unchanged.
  std::vector<Case> cases = {
      {"3.5", 1, "3.5"},
      {"2", 1, "2.0"},
      {"0", 0, "0"},
      {"0", 2, "0.00"},
      {"-1.5", 2, "-1.50"},
      {"0.05", 2, "0.05"},
      {"-0.05", 3, "-0.050"},
      {"1500.5", 2, "1500.50"},
      {"2.5", 0, "3"},
      {"-2.5", 0, "-3"},
      {"123456789012345678901234567890", 0, "123456789012345678901234567890"},
  };
  for (const Case& c : cases) EXPECT_EQ(ExactDecimal(Q(c.value), c.scale), c.want) << c.value;
  // One third of 100 is 33.33, which rounds down to 33 units.
  EXPECT_EQ(ExactDecimal(mpq_class(1, 3), 2), "0.33");
}

TEST(NearestDoubleTest, RoundsCorrectly) {
  EXPECT_EQ(NearestDouble(Q("0.1")), 0.1);
  EXPECT_EQ(NearestDouble(Q("1234.56")), 1234.56);
  EXPECT_EQ(NearestDouble(mpq_class(1, 3)), 1.0 / 3.0);
  EXPECT_EQ(NearestDouble(Q("-2.5")), -2.5);
  // Halfway between 1 and the next double: ties go to even (1).
  mpq_class half_ulp = mpq_class(1) + mpq_class(1, mpz_class(1) << 53);
  // The value is 1 + 2^-53, and the next double after 1 is 1 + 2^-52.
  EXPECT_EQ(NearestDouble(half_ulp), 1.0);
  // Just above halfway goes up.
  mpq_class above = half_ulp + mpq_class(1, mpz_class(1) << 80);
  // The extra 2^-80 lies far below the 53 bits of a double but must still decide the direction.
  EXPECT_EQ(NearestDouble(above), std::nextafter(1.0, 2.0));
  // The smallest subnormal, and half of it plus a little, which still rounds up to it.
  mpq_class tiny(1, mpz_class(1) << 1074);
  EXPECT_EQ(NearestDouble(tiny), std::numeric_limits<double>::denorm_min());
  EXPECT_EQ(NearestDouble(tiny * mpq_class(3, 4)), std::numeric_limits<double>::denorm_min());
  // Half of it exactly ties to zero; a hair above half is nearer the smallest subnormal.
  EXPECT_EQ(NearestDouble(tiny / 2), 0.0);
  // Rounded to 53 bits first, the extra 2^-1200 would be lost and the remaining tie would go to
  // zero.
  EXPECT_EQ(NearestDouble(tiny / 2 + mpq_class(1, mpz_class(1) << 1200)),
            std::numeric_limits<double>::denorm_min());
  // A subnormal with fewer than 53 bits: 2^-1070 + 2^-1074 + a hair above half of 2^-1074.
  mpq_class sub = mpq_class(1, mpz_class(1) << 1070) + tiny;
  // In units of 2^-1074 the value is 16 + 1 + 1/2 and a little more, so the nearest whole count is
  // 18.
  EXPECT_EQ(NearestDouble(sub + tiny / 2 + mpq_class(1, mpz_class(1) << 1300)),
            std::ldexp(1.0, -1070) + 2 * std::numeric_limits<double>::denorm_min());
  EXPECT_EQ(NearestDouble(-sub),
            -(std::ldexp(1.0, -1070) + std::numeric_limits<double>::denorm_min()));
  // The largest double, and past it.
  EXPECT_EQ(NearestDouble(mpq_class(mpz_class(std::numeric_limits<double>::max()))),
            std::numeric_limits<double>::max());
  // 10^400 lies beyond the largest double, which is about 1.8 * 10^308.
  mpz_class huge;
  mpz_ui_pow_ui(huge.get_mpz_t(), 10, 400);
  EXPECT_TRUE(std::isinf(NearestDouble(mpq_class(huge))));
}

TEST(ShortestDecimalTest, Cases) {
  struct Case {
    double value;
    std::string want;
  };
  std::vector<Case> cases = {
      {0.0, "0"},
      {-0.0, "0"},
      {1500, "1500"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {-12.5, "-12.5"},
      {1e21, "1000000000000000000000"},
      {1.0 / 3.0, "0.3333333333333333"},
      {0.0001, "0.0001"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ShortestDecimal(c.value), c.want);
    // Reading the text back must give the same double, which is why 0.1 + 0.2 needs 17 digits. The
    // row for -0.0 passes although its sign is lost, since the two zeros compare equal.
    EXPECT_EQ(std::stod(ShortestDecimal(c.value)), c.value);
  }
  EXPECT_EQ(ShortestDecimal(std::numeric_limits<double>::infinity()), "inf");
}

}  // namespace
}  // namespace ostrel::agent

/*
 * Compares Quote and QuoteRune with literal expected results, a table of input and output pairs
 * for texts and single calls for code points.
 */
#include "base/quote.h"

#include <gtest/gtest.h>

namespace ostrel::base {
namespace {

TEST(QuoteTest, QuotesTextsAsPercentQ) {
  struct Case {
    // Not a C string: one row begins with a zero byte and passes its length, 4, so that all four
    // bytes reach Quote.
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"report.pdf", R"("report.pdf")"},
      {"it's", R"("it's")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\dir", R"("C:\\dir")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1b\x7f", 4), R"("\x00\x01\x1b\x7f")"},
      {"日本 café 🙂 Ω", "\"日本 café 🙂 Ω\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD prints
      // Invalid UTF-8: each bad byte as \x.
      {"a\xff", R"("a\xff")"},
      {"\xe2\x82", R"("\xe2\x82")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      // Spaces other than U+0020, format and private-use characters do not print.
      {"a\xc2\xa0"
       "b",
       R"("a\u00a0b")"},
      {"\xe2\x80\x8b", R"("\u200b")"},
      {"\xc2\xad", R"("\u00ad")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xc2\x85", R"("\u0085")"},
      {"\xee\x80\x80", R"("\ue000")"},
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
  };
  // The expected text is printed on failure, since the loop gives no other sign of which row
  // failed.
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.out) << c.out;
}

TEST(QuoteTest, QuotesRunesInSingleQuotes) {
  EXPECT_EQ(QuoteRune(U'日'), "'日'");
  EXPECT_EQ(QuoteRune(U'a'), "'a'");
  EXPECT_EQ(QuoteRune(U'\''), R"('\'')");
  // Only the enclosing kind of quote is escaped, so this one stays bare here while the apostrophe
  // above gets a backslash.
  EXPECT_EQ(QuoteRune(U'"'), R"('"')");
  EXPECT_EQ(QuoteRune(U'\n'), R"('\n')");
  EXPECT_EQ(QuoteRune(0x200B), R"('\u200b')");
  EXPECT_EQ(QuoteRune(0xD800), "'\xef\xbf\xbd'");
  EXPECT_EQ(QuoteRune(0x110000), "'\xef\xbf\xbd'");
}

}  // namespace
}  // namespace ostrel::base

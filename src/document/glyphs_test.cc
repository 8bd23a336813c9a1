/*
 * Checks the glyph filter in two steps, first on single texts through Covered, then on a parsed
 * document through CoverBlocks. The cases pin which characters are kept, dropped or refused, and
 * the exact message a refusal carries. They depend on the character map of the installed faces, so
 * other fonts can change the results.
 */
#include "document/glyphs.h"

#include <gtest/gtest.h>

#include "document/refusal.h"

namespace ostrel::document {
namespace {

TEST(GlyphsTest, KeepsWhatTheFacesWrite) {
  struct Case {
    std::string in, out;
  };
  // A dropped character leaves its neighbours alone: "smile 😀 done" keeps both spaces around the
  // gap. The stray byte \xFF is dropped like a sign, not refused like a letter.
  const std::vector<Case> cases = {
      {"Plain ASCII, 100%", "Plain ASCII, 100%"},
      {"Ελληνικά, Кириллица, Łódź, Ștefan, ĳ", "Ελληνικά, Кириллица, Łódź, Ștefan, ĳ"},
      {"€ → ≤ ═ ■ “quotes” — dash", "€ → ≤ ═ ■ “quotes” — dash"},
      {"smile 😀 done", "smile  done"},
      {"tab\tline\nend\r", "tab\tline\nend\r"},
      {"nbsp\u00A0ideographic\u3000space", "nbsp\u00A0ideographic\u3000space"},
      {"\x01\x7F\u0085", "\x01\x7F\u0085"},
      {"bad \xFF byte", "bad  byte"},
      {"♞ chess", " chess"},
      {"", ""},
  };
  for (const Case& c : cases) {
    auto covered = Covered(c.in);
    ASSERT_TRUE(covered.has_value()) << c.in << ": " << covered.error().Message();
    EXPECT_EQ(*covered, c.out) << c.in;
  }
}

TEST(GlyphsTest, RefusesLettersOfOtherScripts) {
  struct Case {
    std::string in, letter;
  };
  // Debian's faces lack the pinyin "ǎ" and the Cyrillic letters U+0460 to U+048F.
  for (const Case& c : std::vector<Case>{{"ok 日本", "'日'"},
                                         {"שלום", "'ש'"},
                                         {"mǎ", "'ǎ'"},
                                         {"Ѡ", "'Ѡ'"},
                                         {"😀 then 한", "'한'"}}) {
    // The last case puts an emoji before the letter, so dropping a sign must not end the scan
    // before "한" is reached.
    auto covered = Covered(c.in);
    ASSERT_FALSE(covered.has_value()) << c.in;
    EXPECT_EQ(RefusalCode(covered.error()), "unsupported_letters");
    EXPECT_EQ(covered.error().Message(), "the documents' fonts cannot write " + c.letter +
                                             ": write the document in Latin, Greek, or "
                                             "Cyrillic letters");
  }
}

TEST(GlyphsTest, CoversEveryTextOfTheBlocks) {
  // Each kind of text carries one emoji, so a field that CoverBlocks skipped would still show it.
  // The blocks come out as heading, table, code and chart, which are b[0] to b[3] below.
  auto parsed = ParseDocument(
      "# Head 😀\n\n| a😀 | b |\n|---|---|\n| c | d😀 |\n\n```\ncode😀\n```\n\n```chart\n"
      R"({"type":"bar","title":"T😀","labels":["x😀","y"],"series":[{"name":"s😀","values":[1,2]}]})"
      "\n```\n");
  ASSERT_TRUE(parsed.has_value());
  ASSERT_TRUE(CoverBlocks(parsed->blocks).has_value());
  const auto& b = parsed->blocks;
  EXPECT_EQ(PlainText(b[0].runs), "Head ");
  EXPECT_EQ(PlainText(b[1].rows[0][0]), "a");
  EXPECT_EQ(PlainText(b[1].rows[1][1]), "d");
  EXPECT_EQ(b[2].lines, std::vector<std::string>{"code"});
  EXPECT_EQ(b[3].chart->title, "T");
  EXPECT_EQ(b[3].chart->labels[0], "x");
  EXPECT_EQ(b[3].chart->series[0].name, "s");

  // The letter sits in the last cell of the last row, so the refusal has to come out of the nested
  // table loops.
  auto refused = ParseDocument("| a | b |\n|---|---|\n| c | 日 |");
  auto status = CoverBlocks(refused->blocks);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(RefusalCode(status.error()), "unsupported_letters");
}

}  // namespace
}  // namespace ostrel::document

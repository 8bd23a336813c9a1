/*
 * Checks FoldEqual against the case folding table installed on the system, then the search,
 * snippet and word-set functions on small cases. The table is read into a map that groups code
 * points into classes; members of one class have to be equal, and neighbouring code points have to
 * agree with the map. Positions and lengths are mostly stated in code points, with byte positions
 * worked out from them.
 */
#include "ingest/words.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "base/utf8.h"

namespace ostrel::ingest {
namespace {

std::u32string U32(std::string_view s) {
  std::u32string out;
  while (!s.empty()) {
    auto d = base::DecodeRune(s);
    out.push_back(d.rune);
    s.remove_prefix(d.size);
  }
  return out;
}

TEST(FoldEqual, AgreesWithCaseFolding) {
  // On a machine without this file the test fails rather than being skipped.
  std::ifstream in("/usr/share/unicode/CaseFolding.txt");
  ASSERT_TRUE(in) << "unicode-data's CaseFolding.txt is missing";
  // The class of each code point under the common and simple foldings.
  std::map<char32_t, char32_t> fold;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream f(line);
    std::string code, status, mapping;
    std::getline(f, code, ';');
    std::getline(f, status, ';');
    std::getline(f, mapping, ';');
    // Fields are split at ';' and keep their leading blank: "0041; C; 0061;" gives the status " C"
    // and maps 0x41 to 0x61. Full and Turkic mappings are left out.
    if (status != " C" && status != " S") continue;
    fold[std::stoul(code, nullptr, 16)] = std::stoul(mapping, nullptr, 16);
  }
  // Guards against a table that parses to nothing, on which the checks below would prove little.
  ASSERT_GT(fold.size(), 1000u);
  auto canon = [&](char32_t r) {
    auto it = fold.find(r);
    return it == fold.end() ? r : it->second;
  };
  std::map<char32_t, std::vector<char32_t>> classes;
  for (char32_t r = 0; r < 0x20000; ++r) {
    if (r >= 0xD800 && r <= 0xDFFF) continue;
    classes[canon(r)].push_back(r);
  }
  for (const auto& [c, members] : classes) {
    for (char32_t a : members) {
      for (char32_t b : members)
        ASSERT_TRUE(FoldEqual(a, b)) << std::hex << uint32_t(a) << " " << uint32_t(b);
    }
  }
  // Neighbours of other classes are not equal.
  for (char32_t r = 1; r < 0x20000; ++r) {
    // Skips 0xE000 as well as the surrogates, because r - 1 is compared too.
    if (r >= 0xD800 && r <= 0xE000) continue;
    ASSERT_EQ(FoldEqual(r - 1, r), canon(r - 1) == canon(r)) << std::hex << uint32_t(r);
  }
  for (const auto& [from, to] : fold)
    ASSERT_TRUE(FoldEqual(to, from)) << std::hex << uint32_t(from);
  EXPECT_FALSE(FoldEqual(U'ß', U's'));
  EXPECT_FALSE(FoldEqual(0x130, U'i'));  // only a full or Turkic mapping links them
}

TEST(ContainsWords, Cases) {
  struct Case {
    std::string_view text;
    std::vector<std::string> words;
    bool want;
  };
  const Case cases[] = {
      {"Kelvin and \u212Aelvin", {"KELVIN"}, true},
      {"\u212Aelvin", {"kelvin"}, true},
      {"Straße", {"STRASSE"}, false},
      {"anything", {}, true},
      {"cat", {"cats"}, false},
      {"concatenate", {"CAT"}, true},
      {"mißt \u017Fo", {"SO", "MISST"}, false},
      {"alpha beta", {"beta", "ALPHA"}, true},
      {"", {""}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(ContainsWords(c.text, c.words), c.want) << c.text;
  EXPECT_EQ(FoldIndex(U32("abc"), U32("")), 0);
  EXPECT_EQ(FoldIndex(U32("xxÉté"), U32("été")), 2);
}

TEST(Around, Windows) {
  // A page of 1000 code points: "é" everywhere, "needle" at a chosen position.
  auto page_with = [](size_t at) {
    std::string s;
    // "é" takes two bytes, hence the factor 2 where a byte position is expected below. NEEDLE is
    // six code points long, so the page keeps its 1000.
    for (size_t i = 0; i < at; ++i) s += "é";
    s += "NEEDLE";
    for (size_t i = at + 6; i < 1000; ++i) s += "é";
    return s;
  };
  std::vector<std::string> words = {"needle"};
  auto runes_of = [](const std::string& s) { return base::RuneCount(s); };
  std::string at500 = Excerpt(page_with(500), words);
  EXPECT_EQ(runes_of(at500), 300u);
  EXPECT_EQ(at500.find("NEEDLE"), 100u * 2);  // code points 400 to 699
  std::string at50 = Excerpt(page_with(50), words);
  EXPECT_EQ(at50.find("NEEDLE"), 50u * 2);  // code points 0 to 299
  EXPECT_EQ(runes_of(at50), 300u);
  std::vector<std::string> absent = {"absent"};
  std::string none = Excerpt("   " + page_with(500), absent);
  EXPECT_EQ(runes_of(none), 297u);  // the first 300, the three blanks trimmed
  EXPECT_TRUE(none.starts_with("é"));
  // The window begins 1500 / 3 = 500 before the match at 900 and is cut short by the end of the
  // page.
  EXPECT_EQ(runes_of(Passage(page_with(900), words)), 600u);  // 400 to the end

  // The first word of the list that the text holds places the snippet, not the earliest one.
  std::string text = "alpha" + std::string(600, '.') + "beta" + std::string(600, '.');
  // "beta" stands at 605, so the snippet begins at 505 and leaves "alpha" out.
  std::vector<std::string> beta_alpha = {"beta", "alpha"};
  std::string snippet = Excerpt(text, beta_alpha);
  EXPECT_EQ(snippet.find("beta"), 100u);
}

TEST(PageWords, Sets) {
  // The apostrophe splits "dell'art" in two, digits belong to no word, and "Il" is too short to
  // count.
  EXPECT_EQ(PageWords("Il comma 12 dell'art. 3"), (WordSet{"art", "comma", "dell"}));
  EXPECT_EQ(PageWords("ÉTÉ été Été"), (WordSet{"été"}));
  // A combining mark ends a word.
  EXPECT_EQ(PageWords("cafe\u0301s abcd"), (WordSet{"abcd", "cafe"}));
  EXPECT_DOUBLE_EQ(WordShare({"alpha", "beta", "gamma"}, {"beta", "gamma", "delta"}), 0.5);
  EXPECT_DOUBLE_EQ(WordShare({"alpha", "beta"}, {"alpha", "beta"}), 1);
  EXPECT_DOUBLE_EQ(WordShare({"alpha"}, {}), 0);
  EXPECT_DOUBLE_EQ(WordShare({}, {}), 0);
}

}  // namespace
}  // namespace ostrel::ingest

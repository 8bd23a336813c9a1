/*
 * Checks word splitting, the language guess and the stems of pages and queries. Expected stems
 * come from literals, from Stemmed itself, or from the Python Snowball stemmers run as a command,
 * which need /usr/bin/python3 with the snowballstemmer module. The vocabulary test also reads word
 * lists under /usr/share/snowball. Texts go through Words before they reach PageLanguage or
 * Python, so both sides work on the same lower-cased words.
 */
#include "index/stems.h"

#include <gtest/gtest.h>

#include <sstream>

#include "index/test_util_test.h"

namespace ostrel::index {
namespace {

TEST(WordsTest, SplitsAtAllButLettersAndNumbers) {
  // Punctuation inside a number splits it too: N.12/2024 gives three words.
  EXPECT_EQ(Words("Fattura N.12/2024 — Für Öl, l'été"),
            (std::vector<std::string>{"fattura", "n", "12", "2024", "f\xc3\xbcr", "\xc3\xb6l", "l",
                                      "\xc3\xa9t\xc3\xa9"}));
  // No word is ever opened here, so the closing separator adds no empty one.
  EXPECT_TRUE(Words(" ,.;-- ").empty());
  // Bytes that are no UTF-8 split words; capitals outside ASCII are lowered, digits of other
  // scripts are numbers.
  EXPECT_EQ(Words("ab\xff"
                  "cd \xc3"
                  "ef"),
            (std::vector<std::string>{"ab", "cd", "ef"}));
  // Lowering can change the byte length: the two bytes \xc4\xb0 become a plain i.
  EXPECT_EQ(Words("\xce\xa3\xce\x9f\xce\xa6\xce\x8a\xce\x91 \xc4\xb0L ZA\xc3\x84HL\xd9\xa3"),
            (std::vector<std::string>{"\xcf\x83\xce\xbf\xcf\x86\xce\xaf\xce\xb1", "il",
                                      "za\xc3\xa4hl\xd9\xa3"}));
}

// In "la le la le" Italian and French both count 4 and Spanish, which has only la, counts 2. One
// marker is enough to decide: in the case ending in "nicht-" the hyphen falls away and nicht is
// the only hit.
TEST(PageLanguageTest, CountsMarkerWords) {
  struct Case {
    const char* text;
    std::optional<Language> language;
  } cases[] = {
      {"La fattura della ditta per il mese di marzo non è stata pagata", Language::kItalian},
      {"The invoice of the company is paid and filed", Language::kEnglish},
      {"Die Rechnung ist nicht bezahlt und das Geld FÜR die Miete fehlt", Language::kGerman},
      {"Les factures des clients sont dans le dossier pour la banque", Language::kFrench},
      {"Los pagos de las facturas para el cliente se hacen por banco", Language::kSpanish},
      // As many Italian as French markers: the earlier language wins.
      {"la le la le", Language::kItalian},
      {"1 200 3,50 ACME Srl 2024", std::nullopt},
      // Only whole marker words count: not their beginnings, nor words that begin with one.
      {"dell dellaa ilx th theme FU F\xc3\x9cRS nicht-", Language::kGerman},
      {"dell dellaa ilx th theme thereof Rechnungsnummer", std::nullopt},
  };
  // Words must run first, since the markers are lower case and PageLanguage does not lower its
  // input.
  for (const Case& c : cases) EXPECT_EQ(PageLanguage(Words(c.text)), c.language) << c.text;
}

// The stems of text's words by the Python Snowball stemmer of language, joined by blanks.
std::string PythonStems(const std::string& language, const std::vector<std::string>& words) {
  testing::TempDir dir;
  // The script prints no final newline, because its output is compared with PageStems as a whole.
  std::string script = "import sys, snowballstemmer\ns = snowballstemmer.stemmer('" + language +
                       "')\nprint(' '.join(s.stemWord(w) for w in sys.stdin.read().split()), "
                       "end='')\n";
  std::string input;
  for (const std::string& w : words) input += w + "\n";
  testing::WriteFile(dir / "stem.py", script);
  testing::WriteFile(dir / "words", input);
  // The path operator binds tighter than +, so the redirection is part of the first joined name
  // and the words file becomes the script's input.
  return testing::Run("/usr/bin/python3 " + dir / "stem.py < " + dir / "words").out;
}

TEST(PageStemsTest, StemsEveryWordInThePageLanguage) {
  struct Case {
    const char* text;
    const char* language;
  } cases[] = {
      {"Le fatture sono state pagate il 3 marzo per la ditta", "italian"},
      {"The invoices are paid by the clients and filed in 2024", "english"},
      {"F\xc3\x9cR die Rechnungen und das Geld", "german"},
  };
  // The language is named only for Python; PageStems has to guess the same one for the stems to
  // agree.
  for (const Case& c : cases) {
    EXPECT_EQ(PageStems(c.text), PythonStems(c.language, Words(c.text))) << c.text;
  }
  // Without a marker word the result is empty, not the unstemmed words.
  EXPECT_EQ(PageStems("Totale 1.200 ACME"), "");
}

// A page of more distinct words than the thread keeps stems of, each seen twice, and a word
// longer than a page usually holds: every stem is the stemmer's own.
TEST(PageStemsTest, ManyDistinctWordsKeepTheirStems) {
  // These markers make the page Italian; the generated words mark nothing.
  std::string text = "il della per ";
  std::vector<std::string> words;
  // 50000 is past the 32768 entries the cache keeps per language, so it is emptied in mid-page and
  // words of the second round are stemmed anew.
  for (int i = 0; i < 50000; ++i) {
    std::string w = "fatturazioni";
    // Appends i in base 26, lowest digit first, so no two words are equal: 0 adds nothing, 26 adds
    // "ab", 27 adds "bb".
    for (int n = i; n > 0; n /= 26) w.push_back(static_cast<char>('a' + n % 26));
    words.push_back(w);
  }
  words.push_back(std::string(100000, 'a') + "zioni");
  for (int round = 0; round < 2; ++round) {
    for (const std::string& w : words) text += w + " ";
  }
  std::string expected;
  // Stemmed does not use the cache, which makes it the reference here.
  for (const std::string& w : Words(text)) {
    if (!expected.empty()) expected.push_back(' ');
    expected += Stemmed(w, Language::kItalian);
  }
  EXPECT_EQ(PageStems(text), expected);
}

TEST(QueryStemsTest, OnePhrasePerLanguageKeptOnce) {
  // All five languages leave xyz as it is, and the equal phrases are kept once.
  EXPECT_EQ(QueryStems("xyz"), std::vector<std::string>{"xyz"});
  EXPECT_TRUE(QueryStems("--").empty());
  std::vector<std::string> phrases = QueryStems("Fatture-Pagate");
  ASSERT_FALSE(phrases.empty());
  // Italian is the first of kLanguages, so its phrase leads. The hyphen makes two words, stemmed
  // one by one and joined in one phrase.
  EXPECT_EQ(phrases[0], "fattur pag");
  for (size_t i = 0; i < phrases.size(); ++i) {
    for (size_t j = i + 1; j < phrases.size(); ++j) EXPECT_NE(phrases[i], phrases[j]);
  }
}

// Every word of each language's vocabulary stems as the Python Snowball stemmers stem it.
TEST(StemmedTest, AgreesWithPythonSnowballOnTheVocabularies) {
  struct Case {
    Language language;
    const char* name;
  } cases[] = {{Language::kItalian, "italian"},
               {Language::kEnglish, "english"},
               {Language::kGerman, "german"},
               {Language::kFrench, "french"},
               {Language::kSpanish, "spanish"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    // Reads the plain word list, or the gzipped one if that is missing, and takes every seventh
    // word.
    std::string script =
        "import gzip, os, snowballstemmer\n"
        "base = '/usr/share/snowball/data/" +
        std::string(c.name) +
        "/voc.txt'\n"
        "words = (gzip.open(base + '.gz', 'rt', encoding='utf-8') if not os.path.exists(base)"
        " else open(base, encoding='utf-8')).read().split()[::7]\n"
        "s = snowballstemmer.stemmer('" +
        c.name +
        "')\n"
        "for w in words: print(w, s.stemWord(w))\n";
    testing::WriteFile(dir / "stem.py", script);
    testing::CommandResult r = testing::Run("/usr/bin/python3 " + dir / "stem.py");
    ASSERT_EQ(r.status, 0);
    std::istringstream lines(r.out);
    std::string word, stem;
    int compared = 0;
    while (lines >> word >> stem) {
      ASSERT_EQ(Stemmed(word, c.language), stem) << word;
      ++compared;
    }
    // Guards against a short or empty output, with which the loop would pass after comparing
    // little or nothing.
    EXPECT_GT(compared, 1000);
  }
}

}  // namespace
}  // namespace ostrel::index

#include "agent/language.h"

#include <gtest/gtest.h>

namespace ostrel::agent {
namespace {

TEST(TextLanguageTest, Cases) {
  struct Case {
    std::string text, want;
  };
  std::vector<Case> cases = {
      {"Das ist nicht der Fall", "de"},
      {"THE END", "en"},
      {"Ciao a tutti", ""},
      {"los avec", "es"},  // one Spanish and one French word: the first code wins
      {"gli são", "it"},   // one Italian and one Portuguese
      {"e", ""},           // in several lists
      {"è", "it"},
      {"é", "pt"},
      {"the-end", "en"},
      {"l'art est", "fr"},
      {"Qual è il totale della fattura?", "it"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(TextLanguage(c.text), c.want) << c.text;
}

TEST(LocalizedTest, FallsBackToEnglish) {
  EXPECT_EQ(Localized(UnavailableAnswers(), ""),
            "I couldn't produce a reliable answer to this request. You can try again or ask about "
            "a specific topic or passage.");
  EXPECT_EQ(Localized(MissingPassageNotes(), "fr"),
            "Une citation renvoie à un passage que la page ne contient pas : vérifiez la page.");
  EXPECT_EQ(Localized(MissingPassageNotes(), "xx"),
            "A citation points to a passage the page does not have: check the page.");
}

}  // namespace
}  // namespace ostrel::agent

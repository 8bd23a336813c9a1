/*
 * Checks the language guess with fixed sentences, with texts built around the entries of
 * DistinctiveWords, and with words that end at unusual bytes. Many expectations rest on two rules:
 * a word counts when it stands between characters that are no letters, and of equal counts the
 * first code wins, so one German and one English word give "de". The other tests compare what Add
 * returns with runes::Count, and the localized texts with copies written out here.
 */
#include "agent/language.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "runes/runes.h"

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

// After the second text English leads by 5 to 2; the four German words of the third make it 6 to 5
// for German. Language is asked between the calls of Add, so the counts have to carry on across a
// query.
TEST(LanguageCountsTest, AddsUpLikeTheJoinedText) {
  LanguageCounts counts;
  // With no text added all counts are equal at zero, and this tie must give the empty string, not
  // the first code.
  EXPECT_EQ(counts.Language(), "");
  counts.Add("Das ist gut.");
  EXPECT_EQ(counts.Language(), "de");
  counts.Add("The end of the story, and this is it");
  EXPECT_EQ(counts.Language(), "en");
  EXPECT_EQ(TextLanguage("Das ist gut. The end of the story, and this is it"), "en");
  counts.Add("und der die das");
  EXPECT_EQ(counts.Language(), "de");  // 6 against 5
}

TEST(LanguageCountsTest, EveryDistinctiveWordCounts) {
  for (const auto& [word, lang] : DistinctiveWords()) {
    EXPECT_EQ(TextLanguage(word), lang) << word;
    // The brackets, signs and number around the two copies must neither join them nor add to the
    // count of another language.
    EXPECT_EQ(TextLanguage("(" + word + ", 12 " + word + ".)"), lang) << word;
    // A longer word that begins with it is another word.
    EXPECT_EQ(TextLanguage(word + "xyz"), "") << word;
    EXPECT_EQ(TextLanguage(word + word + word + word), "") << word;
  }
  EXPECT_EQ(TextLanguage("DER Die dAS"), "de");
  EXPECT_EQ(TextLanguage("È SÃO"), "it");  // one each: "it" comes first
}

TEST(LanguageCountsTest, WordsEndAtAnyCharacterThatIsNoLetter) {
  struct Case {
    std::string text;
    std::string want;
  };
  // In the texts with two "the" and one "und" both copies must count: with just one found, the tie
  // of 1 to 1 would go to "de".
  const std::vector<Case> cases = {
      {"der€ die€", "de"},              // a sign after the word ends it
      {"dieè derè", ""},                // a letter after it makes another word
      {"abcdefghijklè der", "de"},      // a long word that runs into a letter
      {"abcdefghijkl€the the", "en"},   // a long word ended by a sign
      {"the\u00a0the\u00a0und", "en"},  // a non-breaking space
      {"ThE,tHe;UND", "en"},            // ASCII signs
  };
  for (const Case& c : cases) EXPECT_EQ(TextLanguage(c.text), c.want) << c.text;
}

TEST(LanguageCountsTest, WordsEndAtTheAsciiNeighboursOfTheLetters) {
  // The bytes just outside "A"-"Z" and "a"-"z", and other signs, end a word anywhere in a text.
  for (const auto& [word, lang] : DistinctiveWords()) {
    // In ASCII '@' and '[' enclose the upper-case letters, '`' and '{' the lower-case ones, so a
    // letter range that is off by one fails here.
    for (char end : {'@', '[', '`', '{', '\x7f', '0', ' ', '\x01'}) {
      // The word stands at the start, after a run of twelve letters, and at the very end, where no
      // sign follows it.
      const std::string text = word + end + "qqqqqqqqqqqq" + end + word + end + word;
      EXPECT_EQ(TextLanguage(text), lang) << word << " " << int{end};
      // A leading sign shifts the words by one byte, so that none begins the text.
      EXPECT_EQ(TextLanguage(std::string(1, end) + text), lang) << word << " " << int{end};
    }
  }
  EXPECT_EQ(TextLanguage("derA derA"), "");          // an upper-case letter goes on the word
  EXPECT_EQ(TextLanguage("theabcdefgh the"), "en");  // 11 letters, then a word
  EXPECT_EQ(TextLanguage("THEY The"), "en");
}

TEST(LanguageCountsTest, AddReturnsTheCodePointsOfTheText) {
  const std::vector<std::string> texts = {
      "",
      "the",
      "Das ist nicht der Fall.",
      "perché è già così",
      "ÉTÉ à l'île, 1.234,56 €",
      "emoji ð and ä¸­",
      "bad Ã lead, lone  and ÿ bytes, cut â",
      "overlong À¯ and surrogate í ",
      "averyveryverylongword andmore",
      "mixedéÃword",
  };
  // Code points and bytes differ once a letter is not ASCII: "perché è già così" is 17 code points
  // but 21 bytes when its accented letters are single code points.
  for (const std::string& text : texts) {
    LanguageCounts counts;
    EXPECT_EQ(counts.Add(text), runes::Count(text)) << text;
  }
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

TEST(LocalizedTest, EveryTextOfEveryLanguage) {
  const std::vector<std::pair<std::string, std::string>> unavailable = {
      {"de",
       "Ich konnte auf diese Anfrage keine verlässliche Antwort geben. Sie können es erneut "
       "versuchen oder nach einem bestimmten Thema oder einer bestimmten Textstelle fragen."},
      {"en",
       "I couldn't produce a reliable answer to this request. You can try again or ask about a "
       "specific topic or passage."},
      {"es",
       "No he podido dar una respuesta fiable a esta solicitud. Puede volver a intentarlo o "
       "preguntar por un tema o un pasaje concreto."},
      {"fr",
       "Je n'ai pas pu donner de réponse fiable à cette demande. Vous pouvez réessayer ou poser "
       "une question sur un sujet ou un passage précis."},
      {"it",
       "Non sono riuscito a dare una risposta affidabile a questa richiesta. Puoi riprovare o "
       "chiedere di un argomento o di un passaggio preciso."},
      {"nl",
       "Ik kon geen betrouwbaar antwoord op dit verzoek geven. U kunt het opnieuw proberen of "
       "vragen naar een specifiek onderwerp of fragment."},
      {"pt",
       "Não consegui dar uma resposta fiável a este pedido. Pode tentar novamente ou perguntar "
       "sobre um tema ou uma passagem específica."},
  };
  const std::vector<std::pair<std::string, std::string>> missing = {
      {"de",
       "Eine Quellenangabe verweist auf eine Stelle, die es auf der Seite nicht gibt: Prüfen Sie "
       "die Seite."},
      {"en", "A citation points to a passage the page does not have: check the page."},
      {"es", "Una cita remite a un pasaje que la página no tiene: comprueba la página."},
      {"fr", "Une citation renvoie à un passage que la page ne contient pas : vérifiez la page."},
      {"it", "Una citazione rimanda a un passaggio che la pagina non ha: controlla la pagina."},
      {"nl",
       "Een bronvermelding verwijst naar een passage die niet op de pagina staat: controleer de "
       "pagina."},
      {"pt", "Uma citação remete para uma passagem que a página não tem: verifique a página."},
  };
  // A language other than English that is missing from the map would get the English text and fail
  // the comparison.
  for (const auto& [lang, text] : unavailable) {
    EXPECT_EQ(Localized(UnavailableAnswers(), lang), text) << lang;
  }
  for (const auto& [lang, text] : missing) {
    EXPECT_EQ(Localized(MissingPassageNotes(), lang), text) << lang;
  }
  // A further language would not show in the loops above, which ask just for the listed codes; the
  // sizes catch it.
  EXPECT_EQ(UnavailableAnswers().size(), 7u);
  EXPECT_EQ(MissingPassageNotes().size(), 7u);
}

TEST(TextLanguageTest, SharedWordsCountForNoLanguage) {
  // The number also changes when a listed word is added to a second language, since it is then no
  // longer distinctive and leaves the map.
  EXPECT_EQ(DistinctiveWords().size(), 96u);
  EXPECT_EQ(DistinctiveWords().at("für"), "de");
  EXPECT_EQ(DistinctiveWords().at("são"), "pt");
  EXPECT_FALSE(DistinctiveWords().contains("que"));
  for (std::string word :
       {"al", "con", "de", "del", "e", "en", "in", "is", "la", "no", "para", "que", "una"}) {
    EXPECT_EQ(TextLanguage(word + " " + word), "") << word;
  }
  EXPECT_EQ(TextLanguage("É SÃO"), "pt");            // capitals beyond ASCII count like small ones
  // Were "über" counted for German, the tie of 1 to 1 would give "de", so the result also shows
  // that it is not.
  EXPECT_EQ(TextLanguage("über\xff\xfethe"), "en");  // invalid bytes split words
}

}  // namespace
}  // namespace ostrel::agent

#include "agent/language.h"

#include <array>
#include <utility>
#include <vector>

#include "base/unicode.h"
#include "base/utf8.h"

namespace ostrel::agent {

namespace {

const std::vector<std::pair<std::string, std::vector<std::string>>>& CommonWords() {
  static const auto* words = new std::vector<std::pair<std::string, std::vector<std::string>>>{
      {"de",
       {"der", "die", "das", "und", "ist", "nicht", "mit", "für", "von", "den", "dem", "ein",
        "eine", "auf", "wird", "sind", "in"}},
      {"en",
       {"the", "and", "is", "are", "of", "to", "with", "for", "that", "this", "was", "were", "from",
        "not", "by", "on", "in"}},
      {"es", {"el",  "los", "las",  "y",    "es", "son", "del", "con", "para", "que",
              "una", "por", "está", "como", "no", "se",  "de",  "en",  "la",   "al"}},
      {"fr",
       {"le", "les", "et", "est", "sont", "des", "du", "avec", "pour", "que", "une", "dans", "pas",
        "sur", "par", "au", "de", "en", "la"}},
      {"it", {"il",  "lo",  "gli", "e",   "è",    "sono", "della", "delle", "con", "per", "che",
              "una", "nel", "non", "dal", "alla", "di",   "del",   "la",    "al",  "in"}},
      {"nl",
       {"de", "het", "en", "is", "zijn", "van", "met", "voor", "dat", "een", "niet", "op", "aan",
        "door", "wordt", "ook", "in"}},
      {"pt",
       {"o", "os", "as", "e", "é", "são", "do", "da", "com", "para", "que", "uma", "não", "em",
        "pelo", "pela", "de", "no"}},
  };
  return *words;
}

}  // namespace

const std::map<std::string, std::string, std::less<>>& DistinctiveWords() {
  static const auto* distinctive = [] {
    std::map<std::string, std::vector<std::string>> langs;
    for (const auto& [lang, words] : CommonWords()) {
      for (const std::string& w : words) langs[w].push_back(lang);
    }
    auto* out = new std::map<std::string, std::string, std::less<>>();
    for (auto& [w, ls] : langs) {
      if (ls.size() == 1) (*out)[w] = ls[0];
    }
    return out;
  }();
  return *distinctive;
}

void LanguageCounts::Add(std::string_view text) {
  const auto& distinctive = DistinctiveWords();
  std::string word;  // lower case
  auto flush = [&] {
    if (word.empty()) return;
    if (auto it = distinctive.find(word); it != distinctive.end()) ++counts_[it->second];
    word.clear();
  };
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if ((c & 0x80) == 0) {  // ASCII without decoding or a Unicode table
      const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
      if (lower >= 'a' && lower <= 'z') {
        word.push_back(lower);
      } else {
        flush();
      }
      ++i;
      continue;
    }
    base::DecodedRune r = base::DecodeRune(text.substr(i));
    const char32_t lower = base::ToLower(r.rune);
    if (base::IsLetter(lower)) {
      base::AppendRune(word, lower);
    } else {
      flush();
    }
    i += r.size;
  }
  flush();
}

std::string LanguageCounts::Language() const {
  std::string best;
  int top = 0;
  for (const auto& [lang, count] : counts_) {  // byte order: the first of equal counts wins
    if (count > top) {
      best = lang;
      top = count;
    }
  }
  return best;
}

std::string TextLanguage(std::string_view text) {
  LanguageCounts counts;
  counts.Add(text);
  return counts.Language();
}

const std::string& Localized(const LocalizedTexts& texts, std::string_view language) {
  if (auto it = texts.find(language); it != texts.end()) return it->second;
  return texts.find("en")->second;
}

const LocalizedTexts& UnavailableAnswers() {
  static const auto* texts = new LocalizedTexts{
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
  return *texts;
}

const LocalizedTexts& MissingPassageNotes() {
  static const auto* texts = new LocalizedTexts{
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
  return *texts;
}

}  // namespace ostrel::agent

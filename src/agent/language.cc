#include "agent/language.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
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

namespace {

// Language codes in byte order, as LanguageCounts counts them.
constexpr std::array<std::string_view, 7> kCodes = {"de", "en", "es", "fr", "it", "nl", "pt"};

// The distinctive words packed into integers (their lower-case bytes, at most 8, and the
// length), in an open-addressed table: a word is looked up without building a string.
class WordTable {
 public:
  static constexpr size_t kMaxBytes = 8;

  WordTable() {
    for (const auto& [word, lang] : DistinctiveWords()) {
      // The common words are short; a longer one would never be found.
      if (word.size() > kMaxBytes) std::abort();
      uint64_t key = 0;
      for (size_t i = 0; i < word.size(); ++i) {
        key |= uint64_t{static_cast<unsigned char>(word[i])} << (8 * i);
      }
      size_t code = 0;
      while (code < kCodes.size() && kCodes[code] != lang) ++code;
      if (code == kCodes.size()) std::abort();  // a code missing from kCodes
      size_t slot = Slot(key, word.size());
      while (len_[slot] != 0) slot = (slot + 1) % kSlots;
      keys_[slot] = key;
      len_[slot] = static_cast<uint8_t>(word.size());
      code_[slot] = static_cast<uint8_t>(code);
      lead_by_len_[word.size()] |= LeadBit(key);
    }
  }

  // The code index of the word, or -1.
  int Find(uint64_t key, size_t len) const {
    // Most words are ruled out by their length and first byte.
    if (len > kMaxBytes || (lead_by_len_[len] & LeadBit(key)) == 0) return -1;
    for (size_t slot = Slot(key, len); len_[slot] != 0; slot = (slot + 1) % kSlots) {
      if (len_[slot] == len && keys_[slot] == key) return code_[slot];
    }
    return -1;
  }

 private:
  static constexpr size_t kSlots = 512;
  // A bit per value of the first byte's low six bits.
  static uint64_t LeadBit(uint64_t key) { return uint64_t{1} << (key & 0x3F); }

  static size_t Slot(uint64_t key, size_t len) {
    return static_cast<size_t>(((key ^ len) * 0x9E3779B97F4A7C15ull) >> 55) % kSlots;
  }

  std::array<uint64_t, kSlots> keys_{};
  std::array<uint8_t, kSlots> len_{};
  std::array<uint8_t, kSlots> code_{};
  std::array<uint64_t, kMaxBytes + 1> lead_by_len_{};  // LeadBit of the words of each length
};

constexpr uint64_t kLowerBits = 0x2020202020202020ull;  // "| 0x20" on each byte

// How many of the word's bytes, from its lowest, are ASCII letters.
size_t AsciiLetters(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  // Each byte lower-cased and kept below 0x80, so that no sum below carries into the next.
  const uint64_t lower = (w | kLowerBits) & ~kHigh;
  const uint64_t from_a = lower + kOnes * (0x80 - 'a');        // high bit: at least 'a'
  const uint64_t past_z = lower + kOnes * (0x80 - ('z' + 1));  // high bit: past 'z'
  const uint64_t letters = from_a & ~past_z & ~w & kHigh;      // and no high bit of its own
  const uint64_t others = ~letters & kHigh;
  return others == 0 ? 8 : static_cast<size_t>(std::countr_zero(others)) / 8;
}

const WordTable& Words() {
  static const auto* table = new WordTable();
  return *table;
}

}  // namespace

size_t LanguageCounts::Add(std::string_view text) {
  const WordTable& words = Words();
  // Each step below takes one code point, or a word of as many ASCII letters as it has bytes.
  size_t runes = 0;
  uint64_t key = 0;  // the word's lower-case bytes, while it has at most kMaxBytes
  size_t len = 0;
  auto append_byte = [&](unsigned char b) {
    if (len < WordTable::kMaxBytes) key |= uint64_t{b} << (8 * len);
    ++len;
  };
  auto append = [&](std::string_view bytes) {
    for (char b : bytes) append_byte(static_cast<unsigned char>(b));
  };
  auto flush = [&] {
    if (len != 0 && len <= WordTable::kMaxBytes) {
      if (int code = words.Find(key, len); code >= 0) ++counts_[static_cast<size_t>(code)];
    }
    key = 0;
    len = 0;
  };
  auto ascii_letter = [](char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; };
  std::string bytes;  // a decoded letter, lower-cased
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (len == 0 && ascii_letter(c)) {
      // A word of ASCII letters is taken whole: looked up once, or not at all when too long.
      // Its key is built while its end is looked for.
      uint64_t word = 0;
      size_t end = i;
      bool more = true;
      if (text.size() - i >= 8) {  // the first 8 bytes at once
        std::memcpy(&word, text.data() + i, sizeof word);
        const size_t letters = AsciiLetters(word);
        word |= kLowerBits;
        if (letters < 8) word &= (uint64_t{1} << (8 * letters)) - 1;
        end = i + letters;
        more = letters == 8;
      }
      for (; more && end < text.size() && ascii_letter(text[end]); ++end) {
        if (end - i < WordTable::kMaxBytes) {
          word |= uint64_t{static_cast<unsigned char>(text[end] | 0x20)} << (8 * (end - i));
        }
      }
      const bool whole = end == text.size() || (text[end] & 0x80) == 0;
      if (!whole) {  // a word going on in non-ASCII letters
        key = word;
        len = end - i;
      } else if (end - i <= WordTable::kMaxBytes) {
        if (int code = words.Find(word, end - i); code >= 0) ++counts_[static_cast<size_t>(code)];
      }
      runes += end - i;
      i = end;
      continue;
    }
    if ((c & 0x80) == 0) {  // ASCII without decoding or a Unicode table
      const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
      if (lower >= 'a' && lower <= 'z') {
        append_byte(static_cast<unsigned char>(lower));
      } else {
        flush();
      }
      ++runes;
      ++i;
      continue;
    }
    base::DecodedRune r = base::DecodeRune(text.substr(i));
    const char32_t lower = base::ToLower(r.rune);
    if (base::IsLetter(lower)) {
      bytes.clear();
      base::AppendRune(bytes, lower);
      append(bytes);
    } else {
      flush();
    }
    ++runes;
    i += r.size;
  }
  flush();
  return runes;
}

void LanguageCounts::Add(const LanguageCounts& other) {
  for (size_t i = 0; i < counts_.size(); ++i) counts_[i] += other.counts_[i];
}

std::string LanguageCounts::Language() const {
  size_t best = counts_.size();
  int top = 0;
  for (size_t i = 0; i < counts_.size(); ++i) {  // byte order: the first of equal counts wins
    if (counts_[i] > top) {
      best = i;
      top = counts_[i];
    }
  }
  return best == counts_.size() ? std::string() : std::string(kCodes[best]);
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

#include "index/stems.h"

#include <libstemmer.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <set>

#include "base/unicode.h"
#include "base/utf8.h"

namespace ostrel::index {

namespace {

struct LanguageInfo {
  const char* algorithm;
  std::set<std::string_view> common;
};

const std::array<LanguageInfo, 5>& Infos() {
  static const std::array<LanguageInfo, 5> infos = {{
      {"italian",
       {"il", "lo", "la", "gli", "le", "di", "del", "della", "che", "e", "per", "con", "non", "una",
        "sono", "nel", "alla"}},
      {"english",
       {"the", "of", "and", "to", "in", "is", "that", "for", "with", "on", "are", "this", "be",
        "by", "from", "not"}},
      {"german",
       {"der", "die", "das", "und", "ist", "nicht", "mit", "von", "den", "dem", "ein", "eine", "zu",
        "auf", "f\xc3\xbcr", "sich"}},
      {"french",
       {"le", "la", "les", "des", "et", "est", "une", "pour", "dans", "que", "qui", "pas", "sur",
        "avec", "du", "au"}},
      {"spanish",
       {"el", "la", "los", "las", "de", "y", "que", "en", "es", "por", "con", "una", "para", "del",
        "se", "no"}},
  }};
  return infos;
}

// A stemmer is not safe for concurrent use: one per language, each behind its own lock.
struct Stemmer {
  std::mutex mu;  // guards stemmer
  sb_stemmer* stemmer = nullptr;
};

Stemmer& StemmerOf(Language language) {
  static std::array<Stemmer, 5> stemmers;
  static std::once_flag once;
  std::call_once(once, [] {
    for (size_t i = 0; i < stemmers.size(); ++i) {
      stemmers[i].stemmer = sb_stemmer_new(Infos()[i].algorithm, "UTF_8");
    }
  });
  return stemmers[static_cast<size_t>(language)];
}

}  // namespace

std::vector<std::string> Words(std::string_view text) {
  std::string lower = base::ToLowerText(text);
  std::vector<std::string> words;
  std::string word;
  std::string_view rest = lower;
  while (!rest.empty()) {
    base::DecodedRune d = base::DecodeRune(rest);
    std::string_view bytes = rest.substr(0, d.size);
    rest.remove_prefix(d.size);
    if (base::IsLetter(d.rune) || base::IsNumber(d.rune)) {
      word.append(bytes);
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      word.clear();
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

std::string Stemmed(std::string_view word, Language language) {
  Stemmer& s = StemmerOf(language);
  std::lock_guard lock(s.mu);
  if (s.stemmer == nullptr) return std::string(word);
  const sb_symbol* out = sb_stemmer_stem(s.stemmer, reinterpret_cast<const sb_symbol*>(word.data()),
                                         static_cast<int>(word.size()));
  if (out == nullptr) return std::string(word);
  return std::string(reinterpret_cast<const char*>(out),
                     static_cast<size_t>(sb_stemmer_length(s.stemmer)));
}

std::optional<Language> PageLanguage(const std::vector<std::string>& words) {
  std::optional<Language> best;
  int best_count = 0;
  for (size_t i = 0; i < Infos().size(); ++i) {
    const auto& common = Infos()[i].common;
    int count = static_cast<int>(std::count_if(
        words.begin(), words.end(), [&](const std::string& w) { return common.contains(w); }));
    if (count > best_count) {
      best_count = count;
      best = kLanguages[i];
    }
  }
  return best;
}

std::string PageStems(std::string_view text) {
  std::vector<std::string> words = Words(text);
  std::optional<Language> language = PageLanguage(words);
  if (!language) return "";
  std::string out;
  for (const std::string& w : words) {
    if (!out.empty()) out.push_back(' ');
    out += Stemmed(w, *language);
  }
  return out;
}

std::vector<std::string> QueryStems(std::string_view query_word) {
  std::vector<std::string> words = Words(query_word);
  std::vector<std::string> phrases;
  if (words.empty()) return phrases;
  for (Language language : kLanguages) {
    std::string phrase;
    for (const std::string& w : words) {
      if (!phrase.empty()) phrase.push_back(' ');
      phrase += Stemmed(w, language);
    }
    if (std::find(phrases.begin(), phrases.end(), phrase) == phrases.end()) {
      phrases.push_back(std::move(phrase));
    }
  }
  return phrases;
}

}  // namespace ostrel::index

// Word stems for full-text search: a page's language guessed from a few very common words, its
// words reduced with that language's stemmer, and each query word reduced in all five.
//
//   std::string stems = PageStems("Le fatture sono state pagate");  // Italian stems
//   std::vector<std::string> phrases = QueryStems("fatture");
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::index {

enum class Language { kItalian, kEnglish, kGerman, kFrench, kSpanish };
inline constexpr Language kLanguages[] = {Language::kItalian, Language::kEnglish, Language::kGerman,
                                          Language::kFrench, Language::kSpanish};

// The text in lower case, split at everything but letters and numbers, without empty words.
std::vector<std::string> Words(std::string_view text);
// The word's stem in the language.
std::string Stemmed(std::string_view word, Language language);
// The language whose marker words the words hold most often (ties to the earlier), or none.
std::optional<Language> PageLanguage(const std::vector<std::string>& words);
// Every word of the page stemmed in its language, joined by blanks; empty without a language.
std::string PageStems(std::string_view text);
// The distinct stem phrases of one query word, one per language at most, in language order.
std::vector<std::string> QueryStems(std::string_view word);

}  // namespace ostrel::index

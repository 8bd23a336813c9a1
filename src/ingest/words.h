// Word matching on page texts: whether a text holds every word of a list regardless of letter
// case, a snippet around the first word found, and the words of a page with the share of two
// such sets. Matching works on code points under simple case folding, so every script is
// treated alike and no locale is needed.
//
//   ingest::ContainsWords("The Kelvin scale", {"KELVIN"});  // true
//   std::string hit = ingest::Excerpt(page, query_words);   // at most 300 code points
//   double alike = ingest::WordShare(ingest::PageWords(a), ingest::PageWords(b));
#pragma once

#include <set>
#include <span>
#include <string>
#include <string_view>

namespace ostrel::ingest {

inline constexpr size_t kExcerptRunes = 300;
inline constexpr size_t kPassageRunes = 1500;

// Whether a and b are equal under simple case folding (k, K and the Kelvin sign alike; no
// mapping that changes the length, so ß is not ss).
bool FoldEqual(char32_t a, char32_t b);
// The code-point position of the first occurrence of word in text under FoldEqual, or -1; an
// empty word is found at 0.
long FoldIndex(std::u32string_view text, std::u32string_view word);

// Whether the text contains every word (inside longer words too); true for no words.
bool ContainsWords(std::string_view text, std::span<const std::string> words);

// Up to n code points of text beginning n/3 before the first occurrence of the first word the
// text contains (at the start when none does), trimmed of white space.
std::string Around(std::string_view text, std::span<const std::string> words, size_t n);
inline std::string Excerpt(std::string_view text, std::span<const std::string> words) {
  return Around(text, words, kExcerptRunes);
}
inline std::string Passage(std::string_view text, std::span<const std::string> words) {
  return Around(text, words, kPassageRunes);
}

using WordSet = std::set<std::string, std::less<>>;
// The lower-cased runs of letters of at least three code points.
WordSet PageWords(std::string_view text);
// Words in both over words in either (0 for two empty sets).
double WordShare(const WordSet& a, const WordSet& b);

}  // namespace ostrel::ingest

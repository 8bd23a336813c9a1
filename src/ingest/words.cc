/*
 * Works on code points rather than bytes: texts and words are decoded from UTF-8 and compared one
 * code point at a time, folding as it goes. ContainsWords and Around both search through
 * FoldIndex; Around also keeps byte offsets, so that a match found in code points can be cut from
 * the original bytes. PageWords and WordShare stand apart and work on sets of lower-cased words.
 */
#include "ingest/words.h"

#include <vector>

#include "base/unicode.h"
#include "base/utf8.h"
#include "runes/runes.h"

namespace ostrel::ingest {
namespace {

std::u32string Runes(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto d = base::DecodeRune(s);
    out.push_back(d.rune);
    s.remove_prefix(d.size);
  }
  return out;
}

}  // namespace

// The orbits of simple case mappings are the classes of simple case folding, so two code points
// share an orbit exactly when they fold to the same code point.
bool FoldEqual(char32_t a, char32_t b) { return a == b || base::FoldCase(a) == base::FoldCase(b); }

long FoldIndex(std::u32string_view text, std::u32string_view word) {
  if (word.size() > text.size()) return -1;
  for (size_t start = 0; start + word.size() <= text.size(); ++start) {
    size_t i = 0;
    while (i < word.size() && FoldEqual(text[start + i], word[i])) ++i;
    if (i == word.size()) return static_cast<long>(start);
  }
  return -1;
}

bool ContainsWords(std::string_view text, std::span<const std::string> words) {
  if (words.empty()) return true;
  std::u32string runes = Runes(text);
  for (const std::string& w : words) {
    if (FoldIndex(runes, Runes(w)) < 0) return false;
  }
  return true;
}

std::string Around(std::string_view text, std::span<const std::string> words, size_t n) {
  // Byte offsets of each code point, to cut the text as it is.
  std::u32string runes;
  std::vector<size_t> offsets;
  for (size_t at = 0; at < text.size();) {
    auto d = base::DecodeRune(text.substr(at));
    runes.push_back(d.rune);
    offsets.push_back(at);
    at += d.size;
  }
  // One offset more than there are code points, so offsets[end] is valid when the window reaches
  // the end of the text.
  offsets.push_back(text.size());
  size_t start = 0;
  for (const std::string& w : words) {
    long at = FoldIndex(runes, Runes(w));
    if (at >= 0) {
      start = static_cast<size_t>(at);
      break;
    }
  }
  // The comparison keeps the unsigned subtraction from wrapping: with n = 300, a match at 500
  // begins the window at 400 and one at 50 begins it at 0.
  size_t begin = start > n / 3 ? start - n / 3 : 0;
  size_t end = std::min(runes.size(), begin + n);
  std::string_view snippet = text.substr(offsets[begin], offsets[end] - offsets[begin]);
  return std::string(runes::TrimSpace(snippet));
}

WordSet PageWords(std::string_view text) {
  WordSet words;
  std::string lower = base::ToLowerText(text);
  std::string_view s = lower;
  std::string word;
  size_t runes = 0;
  // Counts code points, not bytes: "été" has five bytes but three letters, and is kept.
  auto flush = [&] {
    if (runes >= 3) words.insert(word);
    word.clear();
    runes = 0;
  };
  while (!s.empty()) {
    auto d = base::DecodeRune(s);
    if (base::IsLetter(d.rune)) {
      word.append(s.substr(0, d.size));
      ++runes;
    } else {
      flush();
    }
    s.remove_prefix(d.size);
  }
  flush();
  return words;
}

double WordShare(const WordSet& a, const WordSet& b) {
  size_t both = 0;
  for (const std::string& w : a) both += b.contains(w);
  // Shared words would otherwise count twice: two sets of 3 with 2 in common hold 4 different
  // words.
  size_t either = a.size() + b.size() - both;
  return either == 0 ? 0 : static_cast<double>(both) / static_cast<double>(either);
}

}  // namespace ostrel::ingest

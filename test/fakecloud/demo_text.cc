/*
 * Turns text into comparable words and vectors for the demo model. Words splits and lower-cases,
 * and ContentWords drops function words and trims plural endings. SharedWords and HashedVector
 * build on those sets, so both sides of a comparison must come through ContentWords to match.
 */
#include "fakecloud/demo_text.h"

#include <cmath>
#include <cstdint>

namespace ostrel::fakecloud {

namespace {

const std::set<std::string_view>& FunctionWords() {
  static const std::set<std::string_view> words = {
      "a",      "about",  "after", "all",  "also", "an",    "and",   "any",   "are",   "as",
      "at",     "be",     "been",  "but",  "by",   "can",   "did",   "do",    "doe",   "does",
      "for",    "from",   "had",   "has",  "have", "how",   "i",     "in",    "into",  "is",
      "it",     "its",    "many",  "me",   "much", "my",    "of",    "on",    "or",    "our",
      "please", "say",    "says",  "show", "tell", "that",  "the",   "their", "them",  "there",
      "these",  "they",   "this",  "to",   "was",  "we",    "were",  "what",  "when",  "where",
      "which",  "who",    "why",   "will", "with", "would", "you",   "your",  "il",    "la",
      "le",     "lo",     "gli",   "di",   "da",   "del",   "della", "dei",   "che",   "per",
      "con",    "un",     "una",   "uno",  "e",    "ed",    "o",     "non",   "quale", "quali",
      "quanto", "quanti", "come",  "cosa", "sono", "nel",   "nella", "al",    "alla"};
  return words;
}

uint64_t Hash(std::string_view s) {
  // FNV-1a: stable from one run to the next, unlike std::hash.
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// Cuts simple plurals: "boxes" becomes "box" and "costs" becomes "cost". "houses" loses only its
// s, and "class" stays whole.
std::string Stem(std::string w) {
  if (w.size() > 4 && w.ends_with("es") && !w.ends_with("ses")) return w.substr(0, w.size() - 2);
  if (w.size() > 3 && w.ends_with('s') && !w.ends_with("ss")) return w.substr(0, w.size() - 1);
  return w;
}

}  // namespace

std::vector<std::string> Words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  for (unsigned char c : text) {
    // Bytes from 0x80 up count as parts of a word, so accented UTF-8 letters do not split it. Only
    // ASCII letters are lower-cased.
    bool part =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c >= 0x80;
    if (part) {
      word += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      // A moved-from string has no specified content, so it is cleared before reuse.
      word.clear();
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

std::set<std::string> ContentWords(std::string_view text) {
  std::set<std::string> out;
  for (std::string& w : Words(text)) {
    if (FunctionWords().contains(w)) continue;
    out.insert(Stem(std::move(w)));
  }
  return out;
}

// Both arguments are sets, so a word repeated in the text counts once.
size_t SharedWords(const std::set<std::string>& question, const std::set<std::string>& text) {
  size_t n = 0;
  for (const std::string& w : question) n += text.contains(w) ? 1 : 0;
  return n;
}

std::vector<float> HashedVector(std::string_view text, int dimensions) {
  std::vector<float> v(static_cast<size_t>(dimensions), 0.0f);
  auto add = [&](std::string_view piece, float weight) {
    uint64_t h = Hash(piece);
    // The remainder picks the slot and the top bit the sign, so words that collide may cancel out.
    // dimensions must be above zero, or the remainder has no divisor.
    v[h % v.size()] += (h >> 63) ? -weight : weight;
  };
  for (const std::string& w : ContentWords(text)) {
    add(w, 1.0f);
    // The blanks mark the word's edges: "rent" adds " re", "ren", "ent" and "nt " at a quarter
    // weight, so words with similar spelling come out somewhat alike.
    std::string padded = " " + w + " ";
    for (size_t i = 0; i + 3 <= padded.size(); ++i) add(padded.substr(i, 3), 0.25f);
  }
  double norm = 0;
  for (float x : v) norm += double(x) * x;
  // Without content words there is no length to divide by, so a fixed unit vector is returned.
  if (norm == 0) {
    v[0] = 1;
    return v;
  }
  // Scales to length one, so the dot product of two vectors is their cosine similarity.
  float scale = static_cast<float>(1 / std::sqrt(norm));
  for (float& x : v) x *= scale;
  return v;
}

}  // namespace ostrel::fakecloud

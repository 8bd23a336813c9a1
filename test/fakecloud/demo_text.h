// The demo cloud's poor cousin of meaning: texts as sets of plain words, compared by the words
// they share. The demo embedder, reranker and model all read texts through it, so that what
// one ranks high the others agree with.
//
//   auto q = fakecloud::ContentWords("How many heat pumps did Turin ship?");  // heat, pump, ...
//   size_t shared = fakecloud::SharedWords(q, fakecloud::ContentWords(passage));
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::fakecloud {

// The text's words in order, lower-cased (ASCII letters; other bytes kept), split at anything
// that is not a letter, a digit or a byte of a multi-byte character.
std::vector<std::string> Words(std::string_view text);

// The words that carry meaning: no short function words (English and Italian), each cut to a
// crude stem (a plural "s" or "es" dropped) so that "invoices" meets "invoice".
std::set<std::string> ContentWords(std::string_view text);

// How many of the question's words the text holds.
size_t SharedWords(const std::set<std::string>& question, const std::set<std::string>& text);

// A unit vector of `dimensions` from the text's words and character trigrams, hashed; the
// same text gives the same vector, texts that share words point the same way.
std::vector<float> HashedVector(std::string_view text, int dimensions);

}  // namespace ostrel::fakecloud

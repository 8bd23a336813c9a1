// A few bytes looked at for a line end ("\n") a word at a time, without a call or a loop: the
// writer does it for every delta of a stream.
//   if (!WordsHaveLineEnd<uint32_t>(p, 6)) CopyWords<uint32_t>(p, 6, to);
#pragma once

#include <cstddef>
#include <cstring>

namespace ostrel::agent {

// The bytes of a word that are "\n": the high bit of each such byte, and maybe of bytes after
// the first (a borrow runs upward), so the lowest bit set marks the first.
template <typename Word>
Word LineEndBits(Word w) {
  constexpr Word kOnes = static_cast<Word>(~Word{0}) / 0xFF;
  const Word x = w ^ (kOnes * '\n');
  return (x - kOnes) & ~x & (kOnes << 7);
}

// The n (sizeof(Word) <= n <= 2 * sizeof(Word)) bytes at p as two overlapping words.
template <typename Word>
void ReadWords(const char* p, size_t n, Word* a, Word* b) {
  std::memcpy(a, p, sizeof *a);
  std::memcpy(b, p + n - sizeof *b, sizeof *b);
}

// Whether the n (sizeof(Word) <= n <= 2 * sizeof(Word)) bytes at p hold a "\n".
template <typename Word>
bool WordsHaveLineEnd(const char* p, size_t n) {
  Word a;
  Word b;
  ReadWords(p, n, &a, &b);
  return (LineEndBits(a) | LineEndBits(b)) != 0;
}

// Copies n (sizeof(Word) <= n <= 2 * sizeof(Word)) bytes as two overlapping words, and tells
// whether they hold a "\n".
template <typename Word>
bool CopyWords(const char* from, size_t n, char* to) {
  Word a;
  Word b;
  ReadWords(from, n, &a, &b);
  std::memcpy(to, &a, sizeof a);
  std::memcpy(to + n - sizeof b, &b, sizeof b);
  return (LineEndBits(a) | LineEndBits(b)) != 0;
}

}  // namespace ostrel::agent

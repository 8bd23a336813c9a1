// UTF-8 as the engine counts it: every invalid byte is one code point, U+FFFD, the way
// model-facing lengths and JSON replacement both treat it. Text is held as bytes
// (std::string_view); nothing here allocates unless it returns a new string.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ostrel::base {

inline constexpr char32_t kReplacementRune = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;

// One decoded code point and the bytes it took. An invalid or truncated sequence, a surrogate
// or an overlong form gives {kReplacementRune, 1}: one replacement per invalid byte. An empty
// text gives {kReplacementRune, 0}.
struct DecodedRune {
  char32_t rune;
  size_t size;
};

// The code point at the start of s.
DecodedRune DecodeRune(std::string_view s);
// The code point that ends s.
DecodedRune DecodeLastRune(std::string_view s);

// Whether s is well-formed UTF-8 (no surrogates, nothing above U+10FFFF, no overlong forms).
bool ValidUtf8(std::string_view s);

// The number of code points, an invalid byte counting as one.
size_t RuneCount(std::string_view s);

// Appends r in UTF-8; a surrogate or a value above U+10FFFF appends U+FFFD.
void AppendRune(std::string& out, char32_t r);
// The byte length AppendRune writes for r.
size_t RuneLen(char32_t r);

// s with every invalid byte replaced by U+FFFD (a copy of s when it is valid).
std::string ToValidUtf8(std::string_view s);

// The first n code points of s (s itself when it has no more); never splits a sequence.
std::string_view TruncateRunes(std::string_view s, size_t n);
// The longest prefix of s of at most max_bytes bytes that does not split a valid sequence.
std::string_view TruncateBytes(std::string_view s, size_t max_bytes);

}  // namespace ostrel::base

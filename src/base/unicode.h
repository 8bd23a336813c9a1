// Unicode classes and simple case mapping of single code points (through ICU), and the
// text-wide forms built on them. Text-wide functions read invalid UTF-8 bytes as U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace ostrel::base {

bool IsLetter(char32_t r);   // L
bool IsDigit(char32_t r);    // Nd
bool IsNumber(char32_t r);   // N
bool IsUpper(char32_t r);    // Lu
bool IsLower(char32_t r);    // Ll
bool IsMark(char32_t r);     // M
bool IsPunct(char32_t r);    // P
bool IsSymbol(char32_t r);   // S
bool IsControl(char32_t r);  // Cc
// L, M, N, P, S or U+0020 (what %q leaves unescaped).
bool IsPrint(char32_t r);
// L, M, N, P, S or Zs.
bool IsGraphic(char32_t r);
// The White_Space property (tab, line feed, U+0085, U+00A0, U+3000, ...).
bool IsSpace(char32_t r);

// Simple (one code point to one) mappings; r itself when it has none.
char32_t ToLower(char32_t r);
char32_t ToUpper(char32_t r);
char32_t ToTitle(char32_t r);
// Simple case folding: equal for code points that differ only by case ('K', 'k', U+212A).
char32_t FoldCase(char32_t r);

// Each code point mapped; invalid bytes become U+FFFD.
std::string ToLowerText(std::string_view s);
std::string ToUpperText(std::string_view s);
// Whether a and b are equal under simple case folding.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace ostrel::base

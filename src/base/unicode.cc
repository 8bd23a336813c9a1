/*
 * Answers class questions by testing ICU's general category of a code point against a set of
 * categories, and maps case one code point at a time. The text-wide functions decode with
 * DecodeRune, so malformed bytes take part as U+FFFD.
 */
#include "base/unicode.h"

#include <unicode/uchar.h>

#include "base/utf8.h"

namespace ostrel::base {

namespace {

bool Valid(char32_t r) { return r <= kMaxRune; }

// One bit for the category, or 0 above kMaxRune, which makes each class test built on it false.
// '7' gives the Nd bit, which lies in both the Nd and the N mask.
uint32_t Mask(char32_t r) { return Valid(r) ? U_GET_GC_MASK(static_cast<UChar32>(r)) : 0; }

// The output length can differ from the input's: an invalid byte grows to three bytes, while
// U+212A shrinks from three to one when lowered. The reserve is only a first estimate.
template <typename Map>
std::string MapText(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    DecodedRune r = DecodeRune(s.substr(i));
    AppendRune(out, map(r.rune));
    i += r.size;
  }
  return out;
}

}  // namespace

bool IsLetter(char32_t r) { return Mask(r) & U_GC_L_MASK; }
bool IsDigit(char32_t r) { return Mask(r) & U_GC_ND_MASK; }
bool IsNumber(char32_t r) { return Mask(r) & U_GC_N_MASK; }
bool IsUpper(char32_t r) { return Mask(r) & U_GC_LU_MASK; }
bool IsLower(char32_t r) { return Mask(r) & U_GC_LL_MASK; }
bool IsMark(char32_t r) { return Mask(r) & U_GC_M_MASK; }
bool IsPunct(char32_t r) { return Mask(r) & U_GC_P_MASK; }
bool IsSymbol(char32_t r) { return Mask(r) & U_GC_S_MASK; }
bool IsControl(char32_t r) { return Mask(r) & U_GC_CC_MASK; }

bool IsPrint(char32_t r) {
  // Lets U+0020 through here, because the mask below leaves out Zs and with it the other spaces.
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  return Mask(r) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK);
}

bool IsGraphic(char32_t r) {
  return Mask(r) &
         (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK | U_GC_ZS_MASK);
}

bool IsSpace(char32_t r) {
  if (r < 0x80) return r == ' ' || (r >= '\t' && r <= '\r');
  return Valid(r) && u_isUWhiteSpace(static_cast<UChar32>(r));
}

char32_t ToLower(char32_t r) {
  return Valid(r) ? static_cast<char32_t>(u_tolower(static_cast<UChar32>(r))) : r;
}
char32_t ToUpper(char32_t r) {
  return Valid(r) ? static_cast<char32_t>(u_toupper(static_cast<UChar32>(r))) : r;
}
char32_t ToTitle(char32_t r) {
  return Valid(r) ? static_cast<char32_t>(u_totitle(static_cast<UChar32>(r))) : r;
}
char32_t FoldCase(char32_t r) {
  return Valid(r) ? static_cast<char32_t>(u_foldCase(static_cast<UChar32>(r), U_FOLD_CASE_DEFAULT))
                  : r;
}

std::string ToLowerText(std::string_view s) { return MapText(s, ToLower); }
std::string ToUpperText(std::string_view s) { return MapText(s, ToUpper); }

bool EqualFold(std::string_view a, std::string_view b) {
  // Separate positions, since equal code points may differ in length: "k" takes one byte and
  // U+212A three.
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    DecodedRune x = DecodeRune(a.substr(i));
    DecodedRune y = DecodeRune(b.substr(j));
    if (x.rune != y.rune && FoldCase(x.rune) != FoldCase(y.rune)) return false;
    i += x.size;
    j += y.size;
  }
  // Both must be used up, or a prefix would equal the longer text.
  return i == a.size() && j == b.size();
}

}  // namespace ostrel::base

/*
 * Measures, cuts and trims UTF-8 text by code point, and groups digits. Decoding is left to
 * base/utf8.h; Shorten builds on TrimSpace, Count and Truncate, which work on views into the
 * caller's text, and copies only its result.
 */
#include "runes/runes.h"

#include <unicode/uchar.h>

#include "base/utf8.h"

namespace ostrel::runes {

bool IsSpace(char32_t cp) {
  // The ASCII white space (tab to carriage return, and the blank) without a table look-up.
  if (cp < 0x80) return cp == ' ' || (cp >= '\t' && cp <= '\r');
  return u_isUWhiteSpace(static_cast<UChar32>(cp));
}

size_t Count(std::string_view text) { return base::RuneCount(text); }

std::string_view Truncate(std::string_view text, size_t n) { return base::TruncateRunes(text, n); }

std::string_view TrimSpace(std::string_view text) {
  while (!text.empty()) {
    base::DecodedRune r = base::DecodeRune(text);
    if (!IsSpace(r.rune)) break;
    text.remove_prefix(r.size);
  }
  while (!text.empty()) {
    base::DecodedRune r = base::DecodeLastRune(text);
    if (!IsSpace(r.rune)) break;
    text.remove_suffix(r.size);
  }
  return text;
}

std::string Shorten(std::string_view text, size_t limit) {
  std::string_view trimmed = TrimSpace(text);
  if (Count(trimmed) <= limit) return std::string(trimmed);
  // The test for 0 keeps limit - 1 from wrapping round. "hello world" with limit 7 keeps "hello ",
  // which the second trim makes "hello" before the ellipsis.
  std::string out(TrimSpace(Truncate(trimmed, limit == 0 ? 0 : limit - 1)));
  out += "\u2026";
  return out;
}

std::string GroupDigits(std::string_view whole, std::string_view separator) {
  std::string out;
  out.reserve(whole.size() + whole.size() / 3 * separator.size());
  for (size_t i = 0; i < whole.size();) {
    size_t size = base::DecodeRune(whole.substr(i)).size;
    // For "1234567" the separator goes in at i = 1 (6 bytes left) and i = 4 (3 left). Without i >
    // 0, "123456" would begin with one.
    if (i > 0 && (whole.size() - i) % 3 == 0) out += separator;
    out += whole.substr(i, size);
    i += size;
  }
  return out;
}

}  // namespace ostrel::runes

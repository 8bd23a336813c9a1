#include "runes/runes.h"

#include <unicode/uchar.h>

namespace ostrel::runes {

namespace {

// Decodes the code point at the start of `s`: its value and its length in bytes. Invalid or
// truncated sequences give U+FFFD with length 1, so every byte is consumed exactly once.
struct Decoded {
  char32_t cp;
  size_t size;
};

Decoded DecodeOne(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  size_t need;
  char32_t cp;
  char32_t min;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1, cp = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2, cp = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3, cp = c & 0x07, min = 0x10000;
  } else {
    return {0xFFFD, 1};
  }
  if (s.size() <= need) return {0xFFFD, 1};
  for (size_t i = 1; i <= need; ++i) {
    if ((b(i) & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0xFFFD, 1};
  return {cp, need + 1};
}

// The start of the code point that ends at byte `end` (exclusive) of `s`.
size_t PreviousStart(std::string_view s, size_t end) {
  // A valid sequence is at most 4 bytes; try the longest decodable one ending at `end`.
  for (size_t len = 4; len >= 2; --len) {
    if (end < len) continue;
    Decoded d = DecodeOne(s.substr(end - len, len));
    if (d.size == len) return end - len;
  }
  return end - 1;
}

}  // namespace

bool IsSpace(char32_t cp) { return u_isUWhiteSpace(static_cast<UChar32>(cp)); }

size_t Count(std::string_view text) {
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++n) {
    const auto c = static_cast<unsigned char>(text[i]);
    i += c < 0x80 ? 1 : DecodeOne(text.substr(i)).size;
  }
  return n;
}

std::string_view Truncate(std::string_view text, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n; ++k) {
    if (i >= text.size()) return text;
    const auto c = static_cast<unsigned char>(text[i]);
    i += c < 0x80 ? 1 : DecodeOne(text.substr(i)).size;
  }
  return text.substr(0, i);
}

std::string_view TrimSpace(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    Decoded d = DecodeOne(text.substr(start));
    if (!IsSpace(d.cp)) break;
    start += d.size;
  }
  size_t end = text.size();
  while (end > start) {
    size_t prev = PreviousStart(text, end);
    Decoded d = DecodeOne(text.substr(prev, end - prev));
    if (d.size != end - prev || !IsSpace(d.cp)) break;
    end = prev;
  }
  return text.substr(start, end - start);
}

std::string Shorten(std::string_view text, size_t limit) {
  std::string_view trimmed = TrimSpace(text);
  if (Count(trimmed) <= limit) return std::string(trimmed);
  std::string out(TrimSpace(Truncate(trimmed, limit == 0 ? 0 : limit - 1)));
  out += "\u2026";
  return out;
}

std::string GroupDigits(std::string_view whole, std::string_view separator) {
  std::string out;
  out.reserve(whole.size() + whole.size() / 3 * separator.size());
  for (size_t i = 0; i < whole.size();) {
    size_t size = DecodeOne(whole.substr(i)).size;
    if (i > 0 && (whole.size() - i) % 3 == 0) out += separator;
    out += whole.substr(i, size);
    i += size;
  }
  return out;
}

}  // namespace ostrel::runes

/*
 * Decodes, counts, repairs and cuts UTF-8, with DecodeRune as the one judge of what is well
 * formed. The other functions walk a text by the size it returns and mostly step over ASCII
 * without calling it. An invalid byte is told from a real U+FFFD by size: 1 against 3.
 */
#include "base/utf8.h"

#include <cstdint>
#include <cstring>

namespace ostrel::base {

namespace {

// Whether b is a continuation byte in [lo, hi].
inline bool In(unsigned char b, unsigned char lo, unsigned char hi) { return b >= lo && b <= hi; }

}  // namespace

DecodedRune DecodeRune(std::string_view s) {
  // The only result of size 0; callers that loop must test for the end first or they would not
  // advance.
  if (s.empty()) return {kReplacementRune, 0};
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  unsigned char b0 = p[0];
  if (b0 < 0x80) return {b0, 1};
  constexpr DecodedRune kBad{kReplacementRune, 1};
  // C0 and C1 could only encode values below 0x80, which fit in one byte.
  if (b0 < 0xC2) return kBad;  // continuation byte or overlong two-byte lead
  if (b0 < 0xE0) {
    if (n < 2 || !In(p[1], 0x80, 0xBF)) return kBad;
    // C3 A9: 3 << 6 is 0xC0, plus 0x29 gives U+00E9.
    return {char32_t(b0 & 0x1F) << 6 | (p[1] & 0x3F), 2};
  }
  if (b0 < 0xF0) {
    // E0 needs A0..BF (no overlong); ED needs 80..9F (no surrogates).
    unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    // The length test comes first and short-circuits, so a truncated sequence is not read past its
    // end.
    if (n < 3 || !In(p[1], lo, hi) || !In(p[2], 0x80, 0xBF)) return kBad;
    // E2 82 AC: 0x2000 + 0x80 + 0x2C gives U+20AC.
    return {char32_t(b0 & 0x0F) << 12 | char32_t(p[1] & 0x3F) << 6 | (p[2] & 0x3F), 3};
  }
  if (b0 < 0xF5) {
    // F0 needs 90..BF (no overlong); F4 needs 80..8F (nothing above U+10FFFF).
    unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (n < 4 || !In(p[1], lo, hi) || !In(p[2], 0x80, 0xBF) || !In(p[3], 0x80, 0xBF)) {
      return kBad;
    }
    // F0 9F 99 82: 0 + 0x1F000 + 0x640 + 2 gives U+1F642.
    return {char32_t(b0 & 0x07) << 18 | char32_t(p[1] & 0x3F) << 12 | char32_t(p[2] & 0x3F) << 6 |
                (p[3] & 0x3F),
            4};
  }
  return kBad;
}

DecodedRune DecodeLastRune(std::string_view s) {
  if (s.empty()) return {kReplacementRune, 0};
  size_t end = s.size();
  if (static_cast<unsigned char>(s[end - 1]) < 0x80) {
    return {static_cast<unsigned char>(s[end - 1]), 1};
  }
  // A sequence is at most 4 bytes: look back for its lead byte.
  size_t lim = end >= 4 ? end - 4 : 0;
  size_t start = end - 1;
  while (start > lim && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  DecodedRune r = DecodeRune(s.substr(start));
  // The sequence found must end exactly at the end of s. For E2 82 the search stops at E2, which
  // decodes as one bad byte, so 0 + 1 is not 2 and the last byte counts alone.
  if (start + r.size != end) return {kReplacementRune, 1};
  return r;
}

bool ValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // Runs of ASCII, as most text is, sixteen bytes at a time.
    while (i + 16 <= s.size()) {
      uint64_t a, b;
      std::memcpy(&a, s.data() + i, 8);
      std::memcpy(&b, s.data() + i + 8, 8);
      // An ASCII byte has its top bit clear, so one test covers all 16 bytes, whatever the byte
      // order. On a hit the code below advances one code point and the outer loop tries blocks
      // again.
      if (((a | b) & 0x8080808080808080ULL) != 0) break;
      i += 16;
    }
    if (i >= s.size()) break;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    DecodedRune r = DecodeRune(s.substr(i));
    if (r.rune == kReplacementRune && r.size == 1) return false;
    i += r.size;
  }
  return true;
}

size_t RuneCount(std::string_view s) {
  size_t count = 0;
  size_t i = 0;
  while (i < s.size()) {
    ++count;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
    } else {
      i += DecodeRune(s.substr(i)).size;
    }
  }
  return count;
}

// Must agree with AppendRune, including the three bytes of the replacement.
size_t RuneLen(char32_t r) {
  if (r < 0x80) return 1;
  if (r < 0x800) return 2;
  if ((r >= 0xD800 && r <= 0xDFFF) || r > kMaxRune) return 3;  // written as U+FFFD
  if (r < 0x10000) return 3;
  return 4;
}

void AppendRune(std::string& out, char32_t r) {
  if ((r >= 0xD800 && r <= 0xDFFF) || r > kMaxRune) r = kReplacementRune;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    // U+00E9: 0xE9 >> 6 is 3, giving C3, and the low six bits, 0x29, give A9.
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

std::string ToValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // `start` marks the first byte not yet copied, so valid stretches are appended whole. For
  // "a\xFF" followed by "b", "a" and the replacement are written at i = 1, `start` becomes 2, and
  // the last append adds "b".
  size_t i = 0, start = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    DecodedRune r = DecodeRune(s.substr(i));
    if (r.rune == kReplacementRune && r.size == 1) {
      out.append(s.substr(start, i - start));
      out.append("\xEF\xBF\xBD");
      start = ++i;
      continue;
    }
    i += r.size;
  }
  out.append(s.substr(start));
  return out;
}

// The result views the bytes of s, so it is valid only as long as they are; n = 0 gives an empty
// view.
std::string_view TruncateRunes(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t count = 0; i < s.size() && count < n; ++count) {
    i += static_cast<unsigned char>(s[i]) < 0x80 ? 1 : DecodeRune(s.substr(i)).size;
  }
  return s.substr(0, i);
}

std::string_view TruncateBytes(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  size_t i = 0;
  while (i < max_bytes) {
    size_t step = static_cast<unsigned char>(s[i]) < 0x80 ? 1 : DecodeRune(s.substr(i)).size;
    // Stops before a code point that would cross the limit: a two-byte character with max_bytes 1
    // gives an empty result. Invalid bytes step by one, so a cut may fall between them.
    if (i + step > max_bytes) break;
    i += step;
  }
  return s.substr(0, i);
}

}  // namespace ostrel::base

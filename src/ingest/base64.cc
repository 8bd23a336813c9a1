/*
 * Decodes Base64 text through a 256-entry table that gives each byte its six bits or a negative
 * mark. Decode takes whole groups of four in a fast loop and goes byte by byte where it meets a
 * line break, padding or a bad byte. The two public functions differ in their table alone, one of
 * which also skips blanks and tabs. Bad text gives nullopt, never a part of the data.
 */
#include "ingest/base64.h"

#include <array>
#include <cstdint>

namespace ostrel::ingest {
namespace {

// The marks are negative so that the sign of four values OR-ed together shows whether one of them
// is a mark.
constexpr int8_t kBad = -1;
constexpr int8_t kSkip = -2;
constexpr int8_t kPad = -3;

// The value of each byte, or what it is when it carries none.
constexpr std::array<int8_t, 256> Table(bool blanks) {
  std::array<int8_t, 256> v{};
  v.fill(kBad);
  for (int i = 0; i < 26; ++i) {
    v['A' + i] = static_cast<int8_t>(i);
    v['a' + i] = static_cast<int8_t>(26 + i);
  }
  for (int i = 0; i < 10; ++i) v['0' + i] = static_cast<int8_t>(52 + i);
  v['+'] = 62;
  v['/'] = 63;
  v['='] = kPad;
  v['\r'] = kSkip;
  v['\n'] = kSkip;
  if (blanks) {
    v[' '] = kSkip;
    v['\t'] = kSkip;
  }
  return v;
}

constexpr std::array<int8_t, 256> kLines = Table(false);
constexpr std::array<int8_t, 256> kBlanks = Table(true);

std::optional<std::string> Decode(std::string_view text, const std::array<int8_t, 256>& values) {
  std::string out;
  bool ok = true;
  // Every four bytes of text give at most three.
  out.resize_and_overwrite(text.size() / 4 * 3, [&](char* buf, size_t) -> size_t {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    char* o = buf;
    auto fail = [&ok] {
      ok = false;
      return size_t{0};
    };
    uint32_t quad[4];
    int have = 0;
    int pad = 0;
    while (p < end) {
      // Reached again after each completed group, so a line break between groups costs one slow
      // step before the fast loop resumes.
      if (have == 0 && pad == 0) {
        // Whole quads of data, as nearly all of a body is, without the checks below.
        while (end - p >= 4) {
          int a = values[p[0]], b = values[p[1]], c = values[p[2]], d = values[p[3]];
          if ((a | b | c | d) < 0) break;
          uint32_t n = static_cast<uint32_t>(a << 18 | b << 12 | c << 6 | d);
          o[0] = static_cast<char>(n >> 16);
          o[1] = static_cast<char>((n >> 8) & 0xff);
          o[2] = static_cast<char>(n & 0xff);
          o += 3;
          p += 4;
        }
        if (p == end) break;
      }
      int8_t v = values[*p++];
      if (v == kSkip) continue;
      if (pad > 0 && have == 0) return fail();  // data after the padded end
      if (v == kPad) {
        // Padding can only be the third or fourth of a group, as one character holds six bits,
        // less than a byte of output.
        if (have < 2) return fail();
        quad[have++] = 0;
        ++pad;
      } else {
        if (pad > 0 || v == kBad) return fail();
        quad[have++] = static_cast<uint32_t>(v);
      }
      if (have == 4) {
        // `QQ==` gives 16, 16, 0, 0, so n is 0x410000 and, with pad at 2, `A` alone is written.
        uint32_t n = quad[0] << 18 | quad[1] << 12 | quad[2] << 6 | quad[3];
        *o++ = static_cast<char>(n >> 16);
        if (pad < 2) *o++ = static_cast<char>((n >> 8) & 0xff);
        if (pad < 1) *o++ = static_cast<char>(n & 0xff);
        have = 0;
        if (pad > 0) pad = 3;  // nothing may follow
      }
    }
    // An unfinished group, such as `QUI` without its `=`, fails the whole text.
    if (have != 0) ok = false;
    return static_cast<size_t>(o - buf);
  });
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::string> DecodeBase64(std::string_view text) { return Decode(text, kLines); }

std::optional<std::string> DecodeBase64Blanks(std::string_view text) {
  return Decode(text, kBlanks);
}

}  // namespace ostrel::ingest

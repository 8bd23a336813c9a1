#include "ingest/decode_text.h"

#include <cstdint>
#include <cstring>

#include "base/utf8.h"
#include "ingest/limits.h"

namespace ostrel::ingest {
namespace {

// UTF-16 of the given byte order as UTF-8; an unpaired surrogate and an odd last byte each
// read as U+FFFD, as python3's codec reads them with errors="replace".
std::string DecodeUtf16(std::string_view data, bool little) {
  std::string out;
  out.reserve(data.size() + data.size() / 2);
  auto unit = [&](size_t i) -> char32_t {
    auto a = static_cast<uint8_t>(data[i]), b = static_cast<uint8_t>(data[i + 1]);
    return little ? (b << 8 | a) : (a << 8 | b);
  };
  size_t n = data.size() & ~size_t{1};
  for (size_t i = 0; i < n; i += 2) {
    char32_t u = unit(i);
    if (u < 0xD800 || u > 0xDFFF) {
      base::AppendRune(out, u);
    } else if (u <= 0xDBFF && i + 3 < n && unit(i + 2) >= 0xDC00 && unit(i + 2) <= 0xDFFF) {
      base::AppendRune(out, 0x10000 + ((u - 0xD800) << 10) + (unit(i + 2) - 0xDC00));
      i += 2;
    } else {
      base::AppendRune(out, base::kReplacementRune);
      // A high surrogate and an odd last byte are one truncated sequence.
      if (u <= 0xDBFF && i + 2 == n && (data.size() & 1)) return out;
    }
  }
  if (data.size() & 1) base::AppendRune(out, base::kReplacementRune);
  return out;
}

// Windows-1252's 80-9F row; 0 marks the five bytes the code page leaves undefined.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

std::string DecodeCp1252(std::string_view data) {
  std::string out;
  out.reserve(data.size() + data.size() / 4);
  const char* p = data.data();
  const char* end = p + data.size();
  while (p < end) {
    // Runs of ASCII are copied whole.
    const char* q = p;
    while (q < end && static_cast<unsigned char>(*q) < 0x80) ++q;
    out.append(p, q);
    if (q == end) break;
    auto b = static_cast<unsigned char>(*q);
    char32_t r = b >= 0xA0 ? b : kCp1252High[b - 0x80];
    base::AppendRune(out, r == 0 ? base::kReplacementRune : r);
    p = q + 1;
  }
  return out;
}

}  // namespace

base::Result<std::string> DecodeText(std::string_view data) {
  std::string decoded;
  if (data.size() >= 2 &&
      ((data[0] == '\xFF' && data[1] == '\xFE') || (data[0] == '\xFE' && data[1] == '\xFF'))) {
    decoded = DecodeUtf16(data.substr(2), data[0] == '\xFF');
    data = decoded;
  }
  if (data.starts_with("\xEF\xBB\xBF")) data.remove_prefix(3);
  if (std::memchr(data.data(), 0, data.size()) != nullptr) {
    return base::Fail(Unreadable("binary data"));
  }
  if (base::ValidUtf8(data)) return std::string(data);
  return DecodeCp1252(data);
}

}  // namespace ostrel::ingest

#include "ingest/decode_text.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "base/utf8.h"
#include "ingest/limits.h"

namespace ostrel::ingest {
namespace {

// Writes r (never a surrogate, at most U+10FFFF) at p; returns the end.
inline char* PutRune(char* p, char32_t r) {
  if (r < 0x80) {
    *p++ = static_cast<char>(r);
  } else if (r < 0x800) {
    *p++ = static_cast<char>(0xC0 | r >> 6);
    *p++ = static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    *p++ = static_cast<char>(0xE0 | r >> 12);
    *p++ = static_cast<char>(0x80 | (r >> 6 & 0x3F));
    *p++ = static_cast<char>(0x80 | (r & 0x3F));
  } else {
    *p++ = static_cast<char>(0xF0 | r >> 18);
    *p++ = static_cast<char>(0x80 | (r >> 12 & 0x3F));
    *p++ = static_cast<char>(0x80 | (r >> 6 & 0x3F));
    *p++ = static_cast<char>(0x80 | (r & 0x3F));
  }
  return p;
}

// UTF-16 of the given byte order as UTF-8; an unpaired surrogate and an odd last byte each
// read as U+FFFD, and a high surrogate cut short by the end as one, as python3's codec reads
// them with errors="replace".
std::string DecodeUtf16(std::string_view data, bool little) {
  size_t n = data.size() & ~size_t{1};
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  auto unit = [&](size_t i) -> char32_t {
    return little ? (in[i + 1] << 8 | in[i]) : (in[i] << 8 | in[i + 1]);
  };
  // The output is sized first, so that it is written once into memory of its own size: 1 byte
  // a unit below 0x80, 2 below 0x800, else 3 (a surrogate pair's 4 bytes take two units).
  size_t size = 3;
  for (size_t i = 0; i < n; i += 2) {
    char32_t u = unit(i);
    size += u < 0x80 ? 1 : u < 0x800 ? 2 : 3;
  }
  std::string out(size, '\0');
  char* p = out.data();
  for (size_t i = 0; i < n; i += 2) {
    char32_t u = unit(i);
    if (u < 0x80) {
      *p++ = static_cast<char>(u);
    } else if (u < 0xD800 || u > 0xDFFF) {
      p = PutRune(p, u);
    } else if (u <= 0xDBFF && i + 3 < n && unit(i + 2) >= 0xDC00 && unit(i + 2) <= 0xDFFF) {
      p = PutRune(p, 0x10000 + ((u - 0xD800) << 10) + (unit(i + 2) - 0xDC00));
      i += 2;
    } else {
      p = PutRune(p, base::kReplacementRune);
      if (u <= 0xDBFF && i + 2 == n && (data.size() & 1)) {
        out.resize(p - out.data());
        return out;
      }
    }
  }
  if (data.size() & 1) p = PutRune(p, base::kReplacementRune);
  out.resize(p - out.data());
  return out;
}

// Windows-1252's 80-9F row; 0 marks the five bytes the code page leaves undefined.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

// The UTF-8 of each byte 80-FF: its length, then its bytes.
struct HighTable {
  std::array<std::array<char, 4>, 128> bytes;
};
constexpr HighTable MakeHighTable() {
  HighTable t{};
  for (int b = 0x80; b < 0x100; ++b) {
    char32_t r = b >= 0xA0 ? char32_t(b) : kCp1252High[b - 0x80];
    if (r == 0) r = base::kReplacementRune;
    auto& e = t.bytes[b - 0x80];
    if (r < 0x800) {
      e = {2, static_cast<char>(0xC0 | r >> 6), static_cast<char>(0x80 | (r & 0x3F)), 0};
    } else {
      e = {3, static_cast<char>(0xE0 | r >> 12), static_cast<char>(0x80 | (r >> 6 & 0x3F)),
           static_cast<char>(0x80 | (r & 0x3F))};
    }
  }
  return t;
}
constexpr HighTable kHigh = MakeHighTable();

std::string DecodeCp1252(std::string_view data) {
  size_t size = 0;
  for (char c : data) {
    auto b = static_cast<unsigned char>(c);
    size += b < 0x80 ? 1 : kHigh.bytes[b - 0x80][0];
  }
  std::string out(size + 3, '\0');  // room for the last 3-byte copy
  const char* in = data.data();
  const char* end = in + data.size();
  char* p = out.data();
  while (in < end) {
    // Eight ASCII bytes at a time.
    while (end - in >= 8) {
      uint64_t w;
      std::memcpy(&w, in, 8);
      if (w & 0x8080808080808080ull) break;
      std::memcpy(p, in, 8);
      in += 8;
      p += 8;
    }
    if (in == end) break;
    auto b = static_cast<unsigned char>(*in++);
    if (b < 0x80) {
      *p++ = static_cast<char>(b);
      continue;
    }
    const auto& e = kHigh.bytes[b - 0x80];
    std::memcpy(p, &e[1], 3);
    p += e[0];
  }
  out.resize(p - out.data());
  return out;
}

}  // namespace

base::Result<std::string> DecodeText(std::string_view data) {
  std::string decoded;
  bool utf16 = data.size() >= 2 && ((data[0] == '\xFF' && data[1] == '\xFE') ||
                                    (data[0] == '\xFE' && data[1] == '\xFF'));
  if (utf16) {
    decoded = DecodeUtf16(data.substr(2), data[0] == '\xFF');
    data = decoded;
  }
  if (data.starts_with("\xEF\xBB\xBF")) data.remove_prefix(3);
  if (std::memchr(data.data(), 0, data.size()) != nullptr) {
    return base::Fail(Unreadable("binary data"));
  }
  // Decoded UTF-16 is valid UTF-8 by construction.
  if (utf16) {
    if (data.size() == decoded.size()) return decoded;
    return std::string(data);
  }
  if (base::ValidUtf8(data)) return std::string(data);
  return DecodeCp1252(data);
}

}  // namespace ostrel::ingest

#include "ingest/base64.h"

#include <array>
#include <cstdint>

namespace ostrel::ingest {
namespace {

constexpr std::array<int8_t, 256> kValues = [] {
  std::array<int8_t, 256> v{};
  v.fill(-1);
  for (int i = 0; i < 26; ++i) {
    v['A' + i] = static_cast<int8_t>(i);
    v['a' + i] = static_cast<int8_t>(26 + i);
  }
  for (int i = 0; i < 10; ++i) v['0' + i] = static_cast<int8_t>(52 + i);
  v['+'] = 62;
  v['/'] = 63;
  return v;
}();

}  // namespace

std::optional<std::string> DecodeBase64(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t quad[4];
  int have = 0;
  int pad = 0;
  for (char ch : text) {
    if (ch == '\r' || ch == '\n') continue;
    if (pad > 0 && have == 0) return std::nullopt;  // data after the padded end
    if (ch == '=') {
      if (have < 2) return std::nullopt;
      quad[have++] = 0;
      ++pad;
    } else {
      if (pad > 0) return std::nullopt;
      int8_t v = kValues[static_cast<unsigned char>(ch)];
      if (v < 0) return std::nullopt;
      quad[have++] = static_cast<uint32_t>(v);
    }
    if (have == 4) {
      uint32_t n = quad[0] << 18 | quad[1] << 12 | quad[2] << 6 | quad[3];
      out += static_cast<char>(n >> 16);
      if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
      if (pad < 1) out += static_cast<char>(n & 0xff);
      have = 0;
      if (pad > 0) pad = 3;  // nothing may follow
    }
  }
  if (have != 0) return std::nullopt;
  return out;
}

}  // namespace ostrel::ingest

/*
 * Converts colours between six-digit hex text and bytes, and lightens them towards white. Text
 * enters through ParseColor, which refuses what it cannot read, and leaves through HexColor, whose
 * output ParseColor accepts.
 */
#include "document/colors.h"

#include "base/quote.h"
#include "document/refusal.h"
#include "runes/runes.h"

namespace ostrel::document {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

uint8_t TintChannel(uint8_t c, double amount) {
  // The amount must lie between 0 and 1 for the result to fit a byte.
  return static_cast<uint8_t>(c + (255 - c) * amount);
}

}  // namespace

Color Tint(Color c, double amount) {
  return {TintChannel(c.r, amount), TintChannel(c.g, amount), TintChannel(c.b, amount)};
}

std::string HexColor(Color c) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (uint8_t v : {c.r, c.g, c.b}) {
    out += kDigits[v >> 4];
    out += kDigits[v & 0xF];
  }
  return out;
}

base::Result<Color> ParseColor(std::string_view text) {
  std::string_view s = runes::TrimSpace(text);
  if (!s.empty() && s.front() == '#') s.remove_prefix(1);
  uint8_t bytes[3];
  // The length is settled first, so the loop never reads past the sixth character.
  bool ok = s.size() == 6;
  for (size_t i = 0; ok && i < 3; ++i) {
    int hi = HexDigit(s[2 * i]), lo = HexDigit(s[2 * i + 1]);
    ok = hi >= 0 && lo >= 0;
    if (ok) bytes[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  if (!ok) {
    // Quotes the text as given, before trimming, so the user recognises it.
    return Refuse(kBadColor, base::Quote(text) + " is not a color: write it as #RRGGBB");
  }
  return Color{bytes[0], bytes[1], bytes[2]};
}

}  // namespace ostrel::document

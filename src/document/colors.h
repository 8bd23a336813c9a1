// The colours of documents: three bytes R, G, B, the named colours every writer uses, and the
// accent a document names as "#RRGGBB".
//
//   auto accent = ParseColor(" #2f6fde ");       // or the bad_color refusal
//   std::string fill = HexColor(Tint(*accent, 0.88));  // "DDE7F9"
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ostrel::document {

struct Color {
  uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Color&) const = default;
};

inline constexpr Color kDefaultAccent{0x2F, 0x6F, 0xDE};
inline constexpr Color kTextColor{0x21, 0x21, 0x21};
inline constexpr Color kMutedColor{0x60, 0x60, 0x60};
inline constexpr Color kLineColor{0xC8, 0xC8, 0xC8};
inline constexpr Color kFillColor{0xF2, 0xF2, 0xF2};
// The chart series after the accent.
inline constexpr std::array<Color, 3> kSeriesColors = {
    Color{0xE0, 0x7A, 0x1F}, Color{0x2E, 0x9E, 0x6A}, Color{0x8A, 0x4F, 0xD1}};
inline constexpr Color kChartText = kTextColor;
inline constexpr Color kChartMuted = kMutedColor;
inline constexpr Color kChartGrid{0xE1, 0xE1, 0xE1};
inline constexpr Color kChartAxis{0xA0, 0xA0, 0xA0};

// Each channel moved towards white by the amount (0 to 1), the fraction dropped.
Color Tint(Color c, double amount);
// "RRGGBB" in upper case, without "#".
std::string HexColor(Color c);
// Six hexadecimal digits after trimming and one optional "#"; else the bad_color refusal.
base::Result<Color> ParseColor(std::string_view text);

}  // namespace ostrel::document

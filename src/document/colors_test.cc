/*
 * Pins parsing, refusals and tinting to exact values. Refusals are compared by code and by whole
 * message, so new wording in ParseColor has to be repeated here.
 */
#include "document/colors.h"

#include <gtest/gtest.h>

#include "document/refusal.h"

namespace ostrel::document {
namespace {

TEST(ColorsTest, ParsesSixHexDigits) {
  EXPECT_EQ(*ParseColor(" #2f6fde "), (Color{0x2F, 0x6F, 0xDE}));
  EXPECT_EQ(*ParseColor("A0b1C2"), (Color{0xA0, 0xB1, 0xC2}));
  EXPECT_EQ(*ParseColor("\t#000000\n"), (Color{0, 0, 0}));
  struct Case {
    std::string text, message;
  };
  // Near misses: "##2F6FDE" loses one "#" and still has seven characters, while "0x2F6F" has the
  // right length but x is no digit. The last case shows that the message keeps the outer spaces
  // and escapes quotes and line ends.
  for (const Case& c : std::vector<Case>{
           {"#2F6FDE00", "\"#2F6FDE00\" is not a color: write it as #RRGGBB"},
           {"2F6FD", "\"2F6FD\" is not a color: write it as #RRGGBB"},
           {"blue", "\"blue\" is not a color: write it as #RRGGBB"},
           {"##2F6FDE", "\"##2F6FDE\" is not a color: write it as #RRGGBB"},
           {"#2F 6FDE", "\"#2F 6FDE\" is not a color: write it as #RRGGBB"},
           {"0x2F6F", "\"0x2F6F\" is not a color: write it as #RRGGBB"},
           {" bl\"ue\n", "\" bl\\\"ue\\n\" is not a color: write it as #RRGGBB"},
       }) {
    auto color = ParseColor(c.text);
    ASSERT_FALSE(color.has_value()) << c.text;
    EXPECT_EQ(RefusalCode(color.error()), "bad_color");
    EXPECT_EQ(color.error().Message(), c.message);
  }
}

TEST(ColorsTest, TintsAndHex) {
  EXPECT_EQ(HexColor(kDefaultAccent), "2F6FDE");
  EXPECT_EQ(HexColor(Color{0x0A, 0xFF, 0}), "0AFF00");
  // 47 + 208 * 0.88 = 230.04, 111 + 144 * 0.88 = 237.72, 222 + 33 * 0.88 = 251.04.
  EXPECT_EQ(Tint(kDefaultAccent, 0.88), (Color{230, 237, 251}));
  // The two ends of the range: 1 gives white and 0 leaves the colour alone.
  EXPECT_EQ(Tint(Color{0, 0, 0}, 1), (Color{255, 255, 255}));
  EXPECT_EQ(Tint(Color{10, 20, 30}, 0), (Color{10, 20, 30}));
}

}  // namespace
}  // namespace ostrel::document

/*
 * Opens each embedded face with FreeType and checks that its style flags fit its name and that it
 * covers the scripts and signs documents use.
 */
#include "document/faces.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <gtest/gtest.h>

namespace ostrel::document {
namespace {

TEST(FacesTest, EveryFaceIsAFontOfItsStyle) {
  FT_Library library;
  ASSERT_EQ(FT_Init_FreeType(&library), 0);
  struct Want {
    std::string_view name;
    bool bold, italic, fixed;
  };
  for (Want w : {Want{"regular", false, false, false}, Want{"bold", true, false, false},
                 Want{"italic", false, true, false}, Want{"bold-italic", true, true, false},
                 Want{"mono", false, false, true}}) {
    std::string_view bytes = Face(w.name);
    ASSERT_FALSE(bytes.empty()) << w.name;
    FT_Face face;
    // FreeType reads the memory in place without copying it, which works because the view points
    // into the program itself.
    ASSERT_EQ(FT_New_Memory_Face(library, reinterpret_cast<const FT_Byte*>(bytes.data()),
                                 static_cast<FT_Long>(bytes.size()), 0, &face),
              0)
        << w.name;
    EXPECT_EQ((face->style_flags & FT_STYLE_FLAG_BOLD) != 0, w.bold) << w.name;
    EXPECT_EQ((face->style_flags & FT_STYLE_FLAG_ITALIC) != 0, w.italic) << w.name;
    EXPECT_EQ(FT_IS_FIXED_WIDTH(face) != 0, w.fixed) << w.name;
    // Latin, Greek, Cyrillic, signs and box drawing; no CJK.
    for (char32_t c : {U'A', U'é', U'Ł', U'Ω', U'Ж', U'€', U'→', U'≤', U'█', U'•'}) {
      // Index 0 is FreeType's answer for a character that the face does not map.
      EXPECT_NE(FT_Get_Char_Index(face, c), 0u) << w.name << " U+" << std::hex << int(c);
    }
    EXPECT_EQ(FT_Get_Char_Index(face, U'日'), 0u);
    // Must come before FT_Done_FreeType, which destroys the faces still open in the library.
    FT_Done_Face(face);
  }
  FT_Done_FreeType(library);
  EXPECT_TRUE(Face("light").empty());
}

}  // namespace
}  // namespace ostrel::document

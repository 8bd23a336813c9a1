/*
 * Opens one FreeType face from memory and uses it to measure and draw text. Measure and Draw walk
 * the UTF-8 text in the same steps (glyph lookup, kerning, advance), so a measured width matches
 * the distance the drawing pen travels. Advance and Kerning read unscaled font units and round
 * them through Scale to 1/64 pixel. The calls share one FT_Face, whose glyph slot Draw overwrites
 * even though it is const.
 */
#include "document/sized_face.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include FT_ADVANCES_H

#include <cmath>
#include <string>

#include "base/utf8.h"

namespace ostrel::document {

struct SizedFace::State {
  FT_Library library = nullptr;
  FT_Face face = nullptr;
  long size_64 = 0;  // pixels per em in 1/64 pixel
  // The face goes first, because FT_Done_FreeType also destroys the faces still open in its
  // library.
  ~State() {
    if (face != nullptr) FT_Done_Face(face);
    if (library != nullptr) FT_Done_FreeType(library);
  }
};

namespace {

// Font units scaled to 1/64 pixel, halves away from zero.
long Scale(long units, long size_64, long units_per_em) {
  // 1000 units at 27 pixels (1728) with 2048 units per em give 843.75, so 844.
  double v = double(units) * size_64 / units_per_em;
  return long(std::lround(v));
}

}  // namespace

base::Result<SizedFace> SizedFace::Open(std::span<const uint8_t> font, double pixels) {
  auto state = std::make_shared<State>();
  if (FT_Init_FreeType(&state->library) != 0) return base::Fail("font: cannot start FreeType");
  FT_Error err =
      FT_New_Memory_Face(state->library, font.data(), FT_Long(font.size()), 0, &state->face);
  if (err != 0) {
    state->face = nullptr;
    return base::Fail("font: cannot read the face (FreeType error " + std::to_string(err) + ")");
  }
  if (!FT_IS_SCALABLE(state->face)) return base::Fail("font: the face has no outlines");
  state->size_64 = std::lround(pixels * 64);
  // At 72 dots per inch a point is a pixel, so the pixel size passes as points. A width of 0 means
  // the same as the height.
  if (FT_Set_Char_Size(state->face, 0, state->size_64, 72, 72) != 0) {
    return base::Fail("font: cannot size the face");
  }
  return SizedFace(std::move(state));
}

long SizedFace::Advance(unsigned glyph) const {
  FT_Fixed units = 0;
  if (FT_Get_Advance(state_->face, glyph, FT_LOAD_NO_SCALE, &units) != 0) return 0;
  return Scale(units, state_->size_64, state_->face->units_per_EM);
}

long SizedFace::Kerning(unsigned left, unsigned right) const {
  if (!FT_HAS_KERNING(state_->face)) return 0;
  FT_Vector k{};
  if (FT_Get_Kerning(state_->face, left, right, FT_KERNING_UNSCALED, &k) != 0) return 0;
  return Scale(k.x, state_->size_64, state_->face->units_per_EM);
}

double SizedFace::Measure(std::string_view text) const {
  long total = 0;
  unsigned previous = 0;
  while (!text.empty()) {
    base::DecodedRune r = base::DecodeRune(text);
    text.remove_prefix(r.size);
    unsigned glyph = FT_Get_Char_Index(state_->face, r.rune);
    // Index 0 stands for the start of the text and for a character the font lacks; neither kerns
    // with the next glyph.
    if (previous != 0) total += Kerning(previous, glyph);
    total += Advance(glyph);
    previous = glyph;
  }
  return total / 64.0;
}

void SizedFace::Draw(Canvas& canvas, std::string_view text, Rgba paint, double x, double y) const {
  long pen_x = long(x * 64), pen_y = long(y * 64);
  unsigned previous = 0;
  FT_Face face = state_->face;
  while (!text.empty()) {
    base::DecodedRune r = base::DecodeRune(text);
    text.remove_prefix(r.size);
    unsigned glyph = FT_Get_Char_Index(face, r.rune);
    if (previous != 0) pen_x += Kerning(previous, glyph);
    previous = glyph;
    // Taken before FT_Load_Glyph, since FT_Get_Advance may itself load a glyph into the slot
    // rendered below.
    long advance = Advance(glyph);
    if (FT_Load_Glyph(face, glyph, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) == 0 &&
        face->glyph->format == FT_GLYPH_FORMAT_OUTLINE) {
      // The fraction of the pen moves the outline; the whole pixels move the bitmap.
      long fx = pen_x & 63, fy = pen_y & 63;
      FT_Outline_Translate(&face->glyph->outline, fx, -fy);
      if (FT_Render_Glyph(face->glyph, FT_RENDER_MODE_NORMAL) == 0) {
        const FT_Bitmap& bm = face->glyph->bitmap;
        // With the fraction removed the division is exact, left of zero too: pen_x -10 has fx 54,
        // and -64 / 64 gives -1.
        int left = int((pen_x - fx) / 64) + face->glyph->bitmap_left;
        int top = int((pen_y - fy) / 64) - face->glyph->bitmap_top;
        // A space has no pixels to paint; the pen still moves past it.
        if (bm.buffer != nullptr && bm.pitch > 0) {
          canvas.Mask(bm.buffer, int(bm.width), int(bm.rows), bm.pitch, left, top, paint);
        }
      }
    }
    pen_x += advance;
  }
}

}  // namespace ostrel::document

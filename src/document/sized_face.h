// SizedFace: one TrueType face at one pixel size, unhinted and unshaped, that measures texts by
// their advance widths (kerning included) and draws them anti-aliased onto a Canvas. A SizedFace
// belongs to one task; the font bytes it reads may be shared.
//
//   base::Result<SizedFace> face = SizedFace::Open(font_bytes, 27);
//   double w = face->Measure("Sales");
//   face->Draw(canvas, "Sales", paint, 27, 63);  // left end of the baseline
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "base/error.h"
#include "document/raster.h"

namespace ostrel::document {

class SizedFace {
 public:
  // A face over `font` (which must outlive it) at `pixels` per em, 72 dots per inch.
  static base::Result<SizedFace> Open(std::span<const uint8_t> font, double pixels);

  // The width in pixels: the advances in 1/64 pixel, kerning included, divided by 64.
  double Measure(std::string_view text) const;
  // Draws the text from the baseline point (x, y), taken in whole 1/64 pixels.
  void Draw(Canvas& canvas, std::string_view text, Rgba paint, double x, double y) const;

 private:
  struct State;
  explicit SizedFace(std::shared_ptr<State> state) : state_(std::move(state)) {}
  // The advance of a glyph in 1/64 pixel.
  long Advance(unsigned glyph) const;
  long Kerning(unsigned left, unsigned right) const;

  std::shared_ptr<State> state_;
};

}  // namespace ostrel::document

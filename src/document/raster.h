// Canvas: a premultiplied RGBA picture that filled polygons and glyph masks are composited
// onto ("over"), anti-aliased by exact area coverage, and written out as PNG.
//
//   Canvas canvas(1800, 900);
//   canvas.Fill(kWhite);
//   canvas.Polygon({{10, 10}, {50, 10}, {30, 40}}, Rgba{255, 0, 0, 255});
//   base::Result<std::string> png = canvas.Png();
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace ostrel::document {

// A premultiplied colour: every channel is at most a.
struct Rgba {
  uint8_t r = 0, g = 0, b = 0, a = 0;
  bool operator==(const Rgba&) const = default;
};

struct Point {
  double x = 0, y = 0;
};

class Canvas {
 public:
  Canvas(int width, int height);

  int width() const { return width_; }
  int height() const { return height_; }
  Rgba At(int x, int y) const;

  // Every pixel becomes `paint`.
  void Fill(Rgba paint);
  // Fills the closed path through `points` (nonzero, coverage clamped at 1) over the image.
  void Polygon(std::span<const Point> points, Rgba paint);
  // Composites `paint` through an 8-bit coverage mask whose top-left pixel lands on (left, top).
  void Mask(const uint8_t* mask, int mask_width, int mask_height, int pitch, int left, int top,
            Rgba paint);

  // The picture as an 8-bit PNG, RGB when every pixel is opaque, else RGBA (straight alpha).
  base::Result<std::string> Png() const;

 private:
  void Blend(uint8_t* px, double coverage, Rgba paint);

  int width_, height_;
  std::vector<uint8_t> pixels_;  // r, g, b, a per pixel, rows top-down
};

}  // namespace ostrel::document

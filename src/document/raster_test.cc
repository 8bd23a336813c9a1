// The rasteriser: exact area coverage at pixel edges, inside and outside the image, with the
// winding clamped at full coverage.
#include "document/raster.h"

#include <gtest/gtest.h>

namespace ostrel::document {
namespace {

constexpr Rgba kWhite{255, 255, 255, 255};
constexpr Rgba kBlack{0, 0, 0, 255};

// The red channel of pixel (x, y) after filling the polygon in black over white.
int Shade(std::vector<Point> polygon, int x, int y, int width = 10, int height = 4) {
  Canvas c(width, height);
  c.Fill(kWhite);
  c.Polygon(polygon, kBlack);
  return c.At(x, y).r;
}

TEST(RasterTest, CoverageIsTheExactArea) {
  struct Case {
    const char* name;
    std::vector<Point> polygon;
    int x, y, want;
  } cases[] = {
      {"half a pixel on the left", {{1.5, 1}, {3.5, 1}, {3.5, 2}, {1.5, 2}}, 1, 1, 128},
      {"a whole pixel", {{1.5, 1}, {3.5, 1}, {3.5, 2}, {1.5, 2}}, 2, 1, 0},
      {"half a pixel on the right", {{1.5, 1}, {3.5, 1}, {3.5, 2}, {1.5, 2}}, 3, 1, 128},
      {"a quarter from two halves", {{0.5, 0.5}, {2, 0.5}, {2, 2}, {0.5, 2}}, 0, 0, 191},
      {"a diagonal halves a pixel", {{0, 0}, {1, 0}, {0, 1}}, 0, 0, 128},
      {"the other way round", {{0, 1}, {1, 0}, {0, 0}}, 0, 0, 128},
      {"outside on the left", {{-5, 0}, {0.5, 0}, {0.5, 1}, {-5, 1}}, 0, 0, 128},
      {"outside on the right", {{9.5, 0}, {20, 0}, {20, 1}, {9.5, 1}}, 9, 0, 128},
      {"outside above", {{0, -3}, {1, -3}, {1, 0.25}, {0, 0.25}}, 0, 0, 191},
      {"a thin sliver", {{0, 0}, {0.1, 0}, {0.1, 1}, {0, 1}}, 0, 0, 230},
      {"untouched", {{1.5, 1}, {3.5, 1}, {3.5, 2}, {1.5, 2}}, 5, 1, 255},
  };
  for (const Case& c : cases) EXPECT_EQ(Shade(c.polygon, c.x, c.y), c.want) << c.name;
}

TEST(RasterTest, OverlapsCoverOnceAndNothingOutsideIsDrawn) {
  // Two copies of one square wind twice: still full coverage, not more.
  Canvas c(4, 4);
  c.Fill(kWhite);
  std::vector<Point> twice = {{1, 1}, {3, 1}, {3, 3}, {1, 3}, {1, 1}, {3, 1}, {3, 3}, {1, 3}};
  c.Polygon(twice, Rgba{0, 0, 128, 128});  // half-transparent blue, premultiplied
  EXPECT_EQ(c.At(2, 2), (Rgba{127, 127, 255, 255}));
  EXPECT_EQ(c.At(0, 0), kWhite);
  // A polygon wholly outside the image draws nothing.
  c.Polygon(std::vector<Point>{{10, 10}, {12, 10}, {12, 12}}, kBlack);
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) EXPECT_NE(c.At(x, y), kBlack);
  }
}

}  // namespace
}  // namespace ostrel::document

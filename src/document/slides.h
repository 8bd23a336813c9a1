// The slide plan: how a prepared document becomes a deck (the cover, what opens a new slide,
// each slide's title and body), and the layout estimates of slide bodies in EMU: the boxes of
// a body, one body font size per slide, and the height that its charts and pictures share.
//
//   for (const Slide& s : Slides(title, blocks)) ...
//   auto [chart_height, size] = SlideSizes(SlideItems(s.body), kSlideBodyTop);
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "document/blocks.h"

namespace ostrel::document {

inline constexpr int64_t kSlideBodyTop = 1371600;
inline constexpr int64_t kSlideBodyH = 5029200;
inline constexpr int64_t kSlideBodyW = 11094720;
inline constexpr int64_t kSlideItemGap = 182880;
inline constexpr int64_t kMinSlideChart = 1645920;
inline constexpr int64_t kMaxSlideChart = kSlideBodyW / 2;
inline constexpr int64_t kEmuPerPoint = 12700;
inline constexpr double kSlideFontSizes[] = {20, 18, 16, 14};

struct Slide {
  std::vector<Run> title;  // empty for an untitled slide
  bool cover = false;
  std::vector<Block> body;
  bool operator==(const Slide&) const = default;
};

// One box of a slide body: consecutive text blocks, one table, or one chart or picture.
struct SlideItem {
  std::vector<Block> text;
  std::vector<Row> table;
  const Block* chart = nullptr;
};

// The deck: a cover when there is a title or a leading level-1 heading, then a slide per
// level-1 or level-2 heading; a rule closes a slide. Empty without title and blocks.
std::vector<Slide> Slides(std::string_view title, const std::vector<Block>& blocks);
// The boxes of a body; the items point into `body`.
std::vector<SlideItem> SlideItems(const std::vector<Block>& body);
// The body's font size (points) and the height each chart or picture gets (EMU).
std::pair<int64_t, double> SlideSizes(const std::vector<SlideItem>& items, int64_t top);
// The estimated height of the items that are not charts.
int64_t FixedHeight(const std::vector<SlideItem>& items, double size);
int64_t TextHeight(const std::vector<Block>& blocks, double size);
std::vector<int64_t> TableRowHeights(const std::vector<Row>& rows, size_t columns, double size);
// The table font size for a body size.
inline double SlideTableSize(double size) { return size - 4 > 12 ? size - 4 : 12; }

}  // namespace ostrel::document

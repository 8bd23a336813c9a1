/*
 * Splits a document's blocks into slides and estimates how each body fills its space. Slides makes
 * the split; SlideItems groups one body into boxes, and SlideSizes picks a font size and a chart
 * height for those boxes with the help of FixedHeight. Heights come from character counts, not
 * font metrics: a character is taken as half the font size wide and a line as 1.2 times the size
 * high.
 */
#include "document/slides.h"

#include <algorithm>
#include <cmath>

#include "base/utf8.h"

namespace ostrel::document {

namespace {

constexpr int64_t kBodyEnd = kSlideBodyTop + kSlideBodyH;
constexpr double kBodyLinePoints = double(kSlideBodyW / kEmuPerPoint);  // 873

int64_t LinesHeight(double lines, double size) {
  return int64_t(std::trunc(lines * size * 1.2 * double(kEmuPerPoint)));
}

}  // namespace

std::vector<Slide> Slides(std::string_view title, const std::vector<Block>& blocks) {
  std::vector<Slide> out;
  size_t at = 0;
  // With a title, `at` stays 0, so a leading level-1 heading still opens a slide of its own.
  // Without one, that heading becomes the cover, and `at` moves past it and the paragraphs it took
  // along.
  if (!title.empty()) {
    out.push_back(Slide{.title = {Run{.text = std::string(title)}}, .cover = true, .body = {}});
  } else if (!blocks.empty() && blocks[0].kind == BlockKind::kHeading && blocks[0].level == 1) {
    Slide cover{.title = blocks[0].runs, .cover = true, .body = {}};
    for (at = 1; at < blocks.size() && blocks[at].kind == BlockKind::kParagraph; ++at) {
      cover.body.push_back(blocks[at]);
    }
    out.push_back(std::move(cover));
  }
  bool open = false;
  for (; at < blocks.size(); ++at) {
    const Block& b = blocks[at];
    if (b.kind == BlockKind::kHeading && b.level <= 2) {
      out.push_back(Slide{.title = b.runs, .cover = false, .body = {}});
      open = true;
    } else if (b.kind == BlockKind::kRule) {
      // A rule just clears the flag, so several in a row add no empty slides; the next block
      // decides whether an untitled slide is needed.
      open = false;
    } else {
      if (!open) out.emplace_back();
      open = true;
      out.back().body.push_back(b);
    }
  }
  return out;
}

std::vector<SlideItem> SlideItems(const std::vector<Block>& body) {
  std::vector<SlideItem> items;
  for (const Block& b : body) {
    if (b.kind == BlockKind::kTable) {
      items.push_back(SlideItem{.text = {}, .table = b.rows, .chart = nullptr});
    } else if (b.kind == BlockKind::kChart || b.kind == BlockKind::kImage) {
      items.push_back(SlideItem{.text = {}, .table = {}, .chart = &b});
    } else if (!items.empty() && !items.back().text.empty()) {
      items.back().text.push_back(b);
    } else {
      items.push_back(SlideItem{.text = {b}, .table = {}, .chart = nullptr});
    }
  }
  return items;
}

int64_t TextHeight(const std::vector<Block>& blocks, double size) {
  double per_line = kBodyLinePoints / (0.5 * size);
  double lines = 0;
  auto count = [&](std::string_view line) {
    // An empty line still counts as one. At 20 points 87.3 characters fit, so 200 characters take
    // 3 lines.
    lines += std::max(1.0, std::ceil(double(base::RuneCount(line)) / per_line));
  };
  for (const Block& b : blocks) {
    if (b.kind == BlockKind::kCode) {
      for (const std::string& l : b.lines) count(l);
      continue;
    }
    std::string text = PlainText(b.runs);
    for (size_t start = 0;;) {
      size_t nl = text.find('\n', start);
      count(std::string_view(text).substr(start, nl == std::string::npos ? nl : nl - start));
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
  }
  // Each block adds 76200 EMU (6 points) of spacing, however many lines it has.
  return LinesHeight(lines, size) + int64_t(blocks.size()) * 76200;
}

std::vector<int64_t> TableRowHeights(const std::vector<Row>& rows, size_t columns, double size) {
  // Past about 60 columns a column is narrower than its two margins; it still holds one
  // character per line rather than a negative count.
  double per_line = (double(kSlideBodyW) / double(std::max<size_t>(columns, 1)) - 182880) /
                    double(kEmuPerPoint) / (0.5 * size);
  per_line = std::max(per_line, 1.0);
  std::vector<int64_t> heights;
  for (const Row& row : rows) {
    double lines = 1;
    for (const Cell& cell : row) {
      lines = std::max(lines, std::ceil(double(base::RuneCount(PlainText(cell))) / per_line));
    }
    heights.push_back(LinesHeight(lines, size) + 91440);
  }
  return heights;
}

int64_t FixedHeight(const std::vector<SlideItem>& items, double size) {
  int64_t total = 0;
  for (const SlideItem& item : items) {
    if (item.chart != nullptr) continue;
    if (!item.table.empty()) {
      // The first row sets the column count. A table without rows takes the other branch, where
      // its empty text adds 0.
      for (int64_t h : TableRowHeights(item.table, item.table[0].size(), SlideTableSize(size))) {
        total += h;
      }
    } else {
      total += TextHeight(item.text, size);
    }
  }
  return total;
}

std::pair<int64_t, double> SlideSizes(const std::vector<SlideItem>& items, int64_t top) {
  int64_t charts = 0;
  for (const SlideItem& item : items) charts += item.chart != nullptr ? 1 : 0;
  // The gaps between boxes are taken off up front: two charts from 1371600 leave 6400800 - 1371600
  // - 182880 = 4846320, or 2423160 each.
  int64_t body_top = top + std::max<int64_t>(int64_t(items.size()) - 1, 0) * kSlideItemGap;
  int64_t room = kBodyEnd - body_top;
  double size = 14;
  // The sizes run from large to small, so the first that fits is the largest; when none fits, 14
  // stays.
  for (double s : kSlideFontSizes) {
    if (room >= FixedHeight(items, s) + charts * kMinSlideChart) {
      size = s;
      break;
    }
  }
  if (charts == 0) return {0, size};
  int64_t height = (kBodyEnd - body_top - FixedHeight(items, size)) / charts;
  // Text that overfills the body makes `height` negative; the lower limit then applies, and the
  // estimate exceeds the body.
  return {std::min(std::max(height, kMinSlideChart), kMaxSlideChart), size};
}

}  // namespace ostrel::document

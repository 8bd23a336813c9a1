// PDF slides: a deck of 480 x 270 point pages, a cover first when the document has one, each
// slide with its accent band, title, logo and number, its body laid out by the page writer at
// the largest scale that fits the page.
//
//   auto bytes = RenderSlidesPdf(prepared.title, prepared.blocks, document.created, prepared.look);
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "document/blocks.h"
#include "document/prepare.h"

namespace ostrel::document {

inline constexpr double kSlidePageWidth = 480, kSlidePageHeight = 270, kSlideMarginPdf = 24;

base::Result<std::string> RenderSlidesPdf(std::string_view title, const std::vector<Block>& blocks,
                                          std::chrono::system_clock::time_point created,
                                          const Appearance& look);

// The first of the body scales 1, 0.9, 0.8, 0.7 at which the blocks, laid out from `top`, make
// no page break; else 0.62.
base::Result<double> FitScale(const std::vector<Block>& blocks, double top, const Appearance& look);

}  // namespace ostrel::document

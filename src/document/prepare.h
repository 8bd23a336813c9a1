// A document checked and ready for the page, Word and slide writers: the glyph check over every
// text, the accent and logo, the pictures decoded once each, the charts drawn, and the title
// heading dropped when the writers print the title themselves.
//
//   auto prepared = Prepare(ctx, document, parsed.blocks);
//   auto bytes = RenderDocx(prepared->title, prepared->blocks, document.created, prepared->look);
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "agent/types.h"
#include "base/context.h"
#include "base/error.h"
#include "document/blocks.h"
#include "document/colors.h"
#include "document/picture.h"

namespace ostrel::document {

inline constexpr int kMaxCharts = 20;

// The look of one document.
struct Appearance {
  Color accent = kDefaultAccent;
  std::shared_ptr<const Picture> logo;  // or none
  // The fill of table header cells.
  Color HeaderFill() const { return Tint(accent, 0.88); }
};

struct PreparedDocument {
  std::string title;
  std::vector<Block> blocks;
  Appearance look;
};

// A writer of prepared documents: the title, the blocks, the creation time and the look to the
// file's bytes.
using PreparedWriter = base::Result<std::string> (*)(std::string_view title,
                                                     const std::vector<Block>& blocks,
                                                     std::chrono::system_clock::time_point created,
                                                     const Appearance& look);

// The document's blocks prepared; the first refusal (unsupported_letters, bad_color,
// bad_image, too_many_charts) or the context's error when it ends before a chart is drawn.
base::Result<PreparedDocument> Prepare(const base::Context& ctx, const agent::Document& document,
                                       std::vector<Block> blocks);

}  // namespace ostrel::document

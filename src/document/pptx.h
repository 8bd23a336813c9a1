// The presentation writer: a prepared document as a deck of 16:9 slides (PresentationML), each
// drawn with absolutely placed bands, text boxes, pictures and tables on one blank layout and
// fitted by the slide plan's estimates. Every part is generated as text.
//
//   auto bytes = RenderPptx(prepared.title, prepared.blocks, document.created, prepared.look);
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "document/blocks.h"
#include "document/prepare.h"

namespace ostrel::document {

base::Result<std::string> RenderPptx(std::string_view title, const std::vector<Block>& blocks,
                                     std::chrono::system_clock::time_point created,
                                     const Appearance& look);

}  // namespace ostrel::document

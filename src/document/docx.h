// The Word writer: a prepared document as a WordprocessingML package on an A4 page, every part
// generated as text (no template), pictures placed inline at the text's left margin.
//
//   auto bytes = RenderDocx(prepared.title, prepared.blocks, document.created, prepared.look);
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "document/blocks.h"
#include "document/prepare.h"

namespace ostrel::document {

inline constexpr int kWordTextTwips = 9638;
inline constexpr int64_t kWordTextEmu = 6120130;
inline constexpr int64_t kWordPageEmu = 9251950;
inline constexpr int kWordIndent = 360;
inline constexpr int64_t kEmuPerPixel = 9525;

// The DOCX bytes; an error only when the archive cannot be written.
base::Result<std::string> RenderDocx(std::string_view title, const std::vector<Block>& blocks,
                                     std::chrono::system_clock::time_point created,
                                     const Appearance& look);

// "word/styles.xml" for the accent.
std::string WordStyles(Color accent);

}  // namespace ostrel::document

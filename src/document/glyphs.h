// The glyph check: text that the documents' faces cannot write. A letter without a glyph is
// refused (the model can write in another script); signs and emoji without one are dropped.
//
//   auto text = Covered("Price 😀 10 €");  // "Price  10 €"
//   auto status = CoverBlocks(blocks);     // the unsupported_letters refusal at "日"
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "document/blocks.h"

namespace ostrel::document {

// Whether the faces have a glyph for the code point (the regular face's character map, read
// once and shared).
base::Result<bool> HasGlyph(char32_t c);

// The text with every character kept that the faces write, white space, or a control character
// up to U+00FF; the unsupported_letters refusal at the first other letter; other characters
// dropped.
base::Result<std::string> Covered(std::string_view text);

// Covered applied in place to every text of the blocks: runs, table cells, code lines, and each
// chart's title, labels and series names.
base::Status CoverBlocks(std::vector<Block>& blocks);

}  // namespace ostrel::document

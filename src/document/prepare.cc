/*
 * Turns parsed blocks into what the page, Word and slide writers print, stopping at the first
 * error. Texts are covered first, then the accent and logo are read, since charts are drawn in
 * that accent. The blocks then move one by one into the result, and the title heading is dropped
 * last.
 */
#include "document/prepare.h"

#include <map>

#include "document/chart_picture.h"
#include "document/glyphs.h"
#include "document/pictures.h"
#include "document/refusal.h"

namespace ostrel::document {

base::Result<PreparedDocument> Prepare(const base::Context& ctx, const agent::Document& document,
                                       std::vector<Block> blocks) {
  PreparedDocument out;
  out.title = document.title;
  if (auto s = CoverBlocks(blocks); !s) return std::unexpected(s.error());
  auto title = Covered(out.title);
  if (!title) return std::unexpected(title.error());
  out.title = std::move(*title);
  if (!document.accent.empty()) {
    auto accent = ParseColor(document.accent);
    if (!accent) return std::unexpected(accent.error());
    out.look.accent = *accent;
  }
  if (!document.logo.empty()) {
    auto logo = DecodePicture(document.logo);
    if (!logo) return std::unexpected(logo.error());
    out.look.logo = std::make_shared<const Picture>(std::move(*logo));
  }

  int charts = 0;
  std::map<std::string, std::shared_ptr<const Picture>, std::less<>> decoded;
  for (Block& b : blocks) {
    if (b.kind == BlockKind::kChart) {
      // Charts are counted as the loop meets them, so with 21 charts the first 20 are drawn before
      // the refusal.
      if (++charts > kMaxCharts) {
        return Refuse(kTooManyCharts,
                      "a document shows at most " + std::to_string(kMaxCharts) + " charts");
      }
      if (auto s = ctx.Check(); !s) return std::unexpected(s.error());
      auto picture = ChartPng(*b.chart, out.look.accent);
      if (!picture) return std::unexpected(picture.error());
      b.picture = std::move(*picture);
    } else if (b.kind == BlockKind::kImage) {
      auto bytes = document.pictures.find(b.image);
      // An image without bytes is skipped before the push below, so its block leaves the document.
      if (bytes == document.pictures.end()) continue;
      auto& picture = decoded[b.image];
      if (!picture) {
        auto p = DecodePicture(bytes->second);
        if (!p) return std::unexpected(p.error());
        picture = std::make_shared<const Picture>(std::move(*p));
      }
      b.picture = picture;
    }
    out.blocks.push_back(std::move(b));
  }
  // Compared after the loop, because a dropped image may have stood before the heading.
  if (!out.title.empty() && StartsWithHeading(out.blocks, out.title)) {
    out.blocks.erase(out.blocks.begin());
  }
  return out;
}

}  // namespace ostrel::document

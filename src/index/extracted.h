// The pages read for one file, by whichever road they came: a copy of an identical file, a
// reading on this computer, or the converter.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ingest/card.h"

namespace ostrel::index {

struct Extracted {
  std::vector<std::string> pages;      // Markdown by page number; empty: a page without text
  std::map<int, std::string> renders;  // render hashes of rendered pages
  int64_t pages_without_text = 0;
  std::optional<ingest::Card> card;  // an e-invoice's own card
  void SetRender(int page, const std::string& hash) {
    if (!hash.empty()) renders[page] = hash;
  }
};

}  // namespace ostrel::index

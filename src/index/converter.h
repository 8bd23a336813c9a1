// The converter that reads files this computer cannot read (markup, PDF, pictures, recordings)
// into Markdown pages. The cloud's implementation is given to the index when it opens.
//
//   index::Converted c = converter.Convert(ctx, "application/pdf", data, {}, [&](int n,
//       const ingest::DocumentPage& page) { pages[n] = page.markdown; });
//   if (c.error) { ... the pages delivered before it still count ... }
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "ingest/document_page.h"

namespace ostrel::index {

// What a conversion gave: the document's page count (0: nothing converted) and the failure, if
// any; a reading that broke off has both.
struct Converted {
  int count = 0;
  std::optional<base::Error> error;
};

class Converter {
 public:
  // Called on the caller's thread for every page delivered, in any order.
  using PageFunc = std::function<void(int number, const ingest::DocumentPage& page)>;
  virtual ~Converter() = default;
  // Converts data of media_type (taken out of its envelopes). `pages` lists the page numbers
  // wanted, from 0; empty asks for every page. The count is the whole document's.
  virtual Converted Convert(const base::Context& ctx, std::string_view media_type,
                            std::string_view data, std::span<const int> pages,
                            const PageFunc& page) = 0;
};

}  // namespace ostrel::index

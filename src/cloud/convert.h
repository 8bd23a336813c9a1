// File conversion through the cloud: a file the engine cannot read itself (PDF, pictures,
// audio, HTML, RTF, EPUB, ODT) becomes Markdown pages, streamed from the cloud's ConvertFile.
//
//   auto converter = cloud::FileConverter(client, organization);
//   auto done = converter.Convert(ctx, "application/pdf", bytes, {},
//                                 [&](int index, const ingest::DocumentPage& page) { ... });
//   if (!done.status && done.status.error().Is(cloud::kErrNotSent)) ...  // no work was done
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cloud/client.h"
#include "cloud/inference.h"
#include "ingest/document_page.h"

namespace ostrel::cloud {

// Receives each page as it arrives, on the caller's thread; its source is "text", "ocr",
// "transcript", or empty when the cloud names no known source.
using PageFunc = std::function<void(int index, const ingest::DocumentPage& page)>;

// What a conversion gives: the file's page count, and its failure if any.
struct Conversion {
  int page_count = 0;
  base::Status status;
};

class FileConverter {
 public:
  FileConverter(Client client, Organization organization)
      : client_(std::move(client)), organization_(std::move(organization)) {}

  // Converts `data` of `media_type` (the caller keeps it within the cloud's limits), only the
  // pages numbered in `pages` (none: every page), handing each page to `on_page` as it arrives.
  // The page count is the last one the cloud named (0 when none), kept beside an error too. An
  // error while the request had not reached the transport wraps kErrNotSent; Unauthenticated
  // is kErrSignedOut; pages handed over stay handed. A context marked with
  // ingest::WithAttachment reads the file as an attachment, any other as a source's file.
  Conversion Convert(const base::Context& ctx, std::string_view media_type, std::string_view data,
                     const std::vector<int>& pages, const PageFunc& on_page) const;

  // The Markdown of an HTML page, read as an attachment: for each index from 0 below the page
  // count, the last text that came for it, leaving out indexes without a page or with empty
  // text; pages at or past the count are dropped.
  base::Result<std::vector<std::string>> ConvertHTML(const base::Context& ctx,
                                                     std::string_view html) const;

 private:
  Client client_;
  Organization organization_;
};

// The source name of the cloud's page source number ("" for any unknown one).
std::string PageSourceName(int source);

}  // namespace ostrel::cloud

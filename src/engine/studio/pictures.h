// Pictures of dataset files read from the cloud's file gateway: one image with the media type
// its bytes show, and the thumbnails of a page of files, a few downloads at a time.
//
//   auto image = ReadPicture(ctx, cloud, asset.url(), kMaxImageBytes);
//   auto thumbs = ReadThumbnails(ctx, cloud, {{.file_id = id, .address = url}});
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cloud/client.h"

namespace ostrel::engine::studio {

// The largest thumbnail read.
inline constexpr size_t kMaxThumbnailBytes = 10'000'000;
// Thumbnail downloads in flight at once.
inline constexpr size_t kThumbnailReads = 8;

struct Picture {
  std::string bytes;
  // Sniffed from the bytes, never taken from the gateway's header.
  std::string type;
};

// The bytes at `address` (at most `largest`), through the cloud client's gateway fetch.
base::Result<Picture> ReadPicture(const base::Context& ctx, const cloud::Client& cloud,
                                  const std::string& address, size_t largest);

struct ThumbnailSource {
  std::string file_id;
  std::string address;
};

// One entry per source, in order: its thumbnail, or none when its download failed (logged
// with the file's id). Never fails as a whole.
std::vector<std::optional<Picture>> ReadThumbnails(const base::Context& ctx,
                                                   const cloud::Client& cloud,
                                                   const std::vector<ThumbnailSource>& sources);

}  // namespace ostrel::engine::studio

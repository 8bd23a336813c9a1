// The pictures of documents: what a writer needs of stored picture bytes (format and size,
// read from the header), and the form a picture file is stored in: PNG or JPEG, at most 1600
// pixels on its longer side, re-encoded.
//
//   auto stored = StorePicture(ctx, file_bytes);  // or a bad_image refusal
//   auto picture = DecodePicture(*stored);        // {data, jpeg, width, height}
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "document/picture.h"

namespace ostrel::document {

inline constexpr int64_t kMaxPicturePixels = 40000000;
inline constexpr int kMaxPictureSide = 1600;

// The picture of PNG or JPEG bytes, its size from the header; the bad_image refusal "a picture
// must be a PNG or JPEG file" for anything else.
base::Result<Picture> DecodePicture(std::string_view bytes);

// The bytes to store for a picture file: decoded, scaled down to kMaxPictureSide with a
// Catmull-Rom filter, and encoded again in its own format (JPEG quality 85, PNG at the best
// compression). Refuses (bad_image) what is no PNG or JPEG, more than kMaxPicturePixels by its
// header, or does not decode. Decoding waits while other large pictures hold the memory it
// would need; the context's error when it ends first.
base::Result<std::string> StorePicture(const base::Context& ctx, std::string_view bytes);

}  // namespace ostrel::document

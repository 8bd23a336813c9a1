// Names the media type of bytes from their first 512 bytes, the way browsers sniff content:
// markup, PDF and PostScript, byte-order marks, image, audio and video, and archive
// signatures, then plain text when no byte looks binary, else "application/octet-stream".
//
//   std::string type = sniff::ContentType(bytes);   // "image/png"
//   if (type != declared) { /* the file is not what its name says */ }
//
// Only the first kSniffLength bytes are looked at, so a caller may pass just those.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ostrel::sniff {

// The most bytes the verdict depends on.
inline constexpr size_t kSniffLength = 512;

inline constexpr std::string_view kOctetStream = "application/octet-stream";

// The media type of the content; never empty.
std::string ContentType(std::string_view content);

// The image type whose signature the content starts with, or empty.
std::string_view ImageType(std::string_view content);

}  // namespace ostrel::sniff

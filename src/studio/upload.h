// The checked upload of one local file to a dataset: the file goes only when the dataset takes
// its type, it is a regular non-empty file of at most 64 MiB and an image's bytes show the type
// its name gives; else it is skipped with a reason the app shows. Each upload carries a key made
// from the file's place, size and modification time, so sending the same file again is harmless.
//
//   auto asset = studio::UploadFile(ctx, client, dataset, "/home/ana/scan.png");
//   if (!asset && asset.error().Is(studio::kSkippedFile)) {
//     std::string_view reason = studio::SkipReason(asset.error());  // "content_mismatch"
//   }
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "cloud/client.h"
#include "ostrel/v1/asset.pb.h"
#include "ostrel/v1/dataset.pb.h"

namespace ostrel::studio {

// The file was not sent; SkipReason() tells why.
inline constexpr base::ErrorKind kSkippedFile{"the file is not uploaded"};

// The reasons of a skip, whose names reach the app unchanged.
inline constexpr base::ErrorKind kUnsupportedType{"unsupported_type"};
inline constexpr base::ErrorKind kUnreadable{"unreadable"};
inline constexpr base::ErrorKind kEmpty{"empty"};
inline constexpr base::ErrorKind kTooLarge{"too_large"};
inline constexpr base::ErrorKind kContentMismatch{"content_mismatch"};

// The largest file uploaded, in bytes.
inline constexpr uint64_t kMaxUploadBytes = uint64_t{64} << 20;

// The name space of the upload keys; never changed, or a repeated upload would go twice.
inline constexpr std::string_view kUploadNamespace = "377b6c20-c99e-46f0-a12c-10600c5e830b";

// A kSkippedFile error for `reason`: "the file is not uploaded: too_large".
base::Error SkippedFileError(const base::ErrorKind& reason);
// The reason of a kSkippedFile error, or "" for any other error.
std::string_view SkipReason(const base::Error& error);

// Uploads the file at `path` to `dataset` and returns the asset the cloud created, or a
// kSkippedFile error before any request, or the upload's own error unchanged.
base::Result<v1::Asset> UploadFile(const base::Context& ctx, const cloud::Client& client,
                                   const v1::Dataset& dataset, const std::string& path);

}  // namespace ostrel::studio

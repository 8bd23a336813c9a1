// Dataset files moved between this computer and the cloud outside the Connect services: an
// upload as a multipart form with an idempotency key and bounded retries, and a download from
// the cloud's file gateway on the API's own origin only. Neither follows redirects.
//
//   auto file = cloud::OpenFileAt(path);
//   auto asset = cloud::UploadDatasetFile(ctx, client, dataset_id, "report.pdf",
//                                         "application/pdf", **file, size, key);
//   auto bytes = cloud::Fetch(ctx, client, asset->url(), 64 << 20);
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "cloud/client.h"
#include "ostrel/v1/asset.pb.h"

namespace ostrel::cloud {

inline constexpr base::ErrorKind kErrUploadBusy{
    "Ostrel Cloud is busy with other uploads: try again later"};
inline constexpr base::ErrorKind kErrFileTooLarge{"the file is larger than Ostrel Cloud takes"};
inline constexpr base::ErrorKind kErrFileType{"the dataset does not take this type of file"};
inline constexpr base::ErrorKind kErrStorageUnmeasured{
    "the organization's storage is being measured: try again in a moment"};
inline constexpr base::ErrorKind kErrStorageLimit{"the organization's storage is full"};
// The cloud could not read an uploaded file; the error's text ends with the cloud's code.
inline constexpr base::ErrorKind kErrInvalidFile{"Ostrel Cloud cannot read the file"};
inline constexpr base::ErrorKind kErrForeignURL{"the address is not Ostrel Cloud's"};

// The refusal code of an kErrInvalidFile error ("" for any other error).
std::string InvalidFileCode(const base::Error& error);

// Bytes readable at any offset, such as an open file.
class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  // Reads up to `n` bytes at `offset` into `out`; 0 at the end.
  virtual base::Result<size_t> ReadAt(char* out, size_t n, uint64_t offset) const = 0;
};

// An open file as a ReaderAt.
base::Result<std::unique_ptr<ReaderAt>> OpenFileAt(const std::string& path);
// A file descriptor the caller opened, as a ReaderAt that closes it.
std::unique_ptr<ReaderAt> AdoptFileAt(int fd);

// Attempts of one upload: the first and up to three retries.
inline constexpr int kUploadAttempts = 4;
// The longest wait between attempts, and the wait when the cloud names none.
inline constexpr std::chrono::seconds kMaxUploadRetryWait{30};

// Sends bytes 0 to size-1 of `body` to the dataset as the file `name` of `media_type`, every
// attempt with the same `idempotency_key`; returns the asset the cloud created. A 503 answer
// (kErrUploadBusy) waits its Retry-After (at most 30 s) and a failed connection 2 s before the
// next attempt; a signed-out user, an ended context and every other answer end the call.
base::Result<v1::Asset> UploadDatasetFile(const base::Context& ctx, const Client& client,
                                          const std::string& dataset_id, std::string_view name,
                                          std::string_view media_type, const ReaderAt& body,
                                          uint64_t size, const std::string& idempotency_key);

// The bytes at `address`, which must be on the API's own scheme, host and port and carry no
// user information (kErrForeignURL, nothing sent). Sent without the session's token or headers;
// a body of more than `largest` bytes is kErrFileTooLarge.
base::Result<std::string> Fetch(const base::Context& ctx, const Client& client,
                                const std::string& address, size_t largest);

namespace internal {
// The multipart head of the one file part, for the boundary.
std::string MultipartHead(std::string_view boundary, std::string_view name,
                          std::string_view media_type);
// The wait a 503 answer's Retry-After asks for.
std::chrono::seconds RetryAfter(std::string_view header);
}  // namespace internal

}  // namespace ostrel::cloud

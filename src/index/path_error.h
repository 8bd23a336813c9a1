// Failures of the file system as errors: "<op> <path>: <reason>", with kinds for the reasons
// callers tell apart.
//
//   struct stat st;
//   if (::stat(path.c_str(), &st) != 0) return base::Fail(PathError("stat", path, errno));
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "ingest/limits.h"

namespace ostrel::index {

inline constexpr base::ErrorKind kErrNotExist{"file does not exist"};
inline constexpr base::ErrorKind kErrPermission{"permission denied"};
inline constexpr base::ErrorKind kErrNotRegular{"not a regular file"};

// The error of a failed call on path with errno err; kErrNotExist for ENOENT, kErrPermission for
// EACCES and EPERM.
base::Error PathError(std::string_view op, std::string_view path, int err);

// Whether the last element of a path may be a symbolic link: the walk's files are read only as
// the regular files it found, a path the person named as it resolves.
enum class Links { kRefuse, kFollow };

// Reads a whole regular file of at most limit bytes from one descriptor, whatever took its place
// since it was listed: a link (unless followed), a device or a pipe gives kErrNotRegular or the
// open's error without blocking, and a file of more than limit bytes ingest::kErrTooLong once
// limit + 1 bytes are read.
base::Result<std::string> ReadWholeFile(const std::string& path,
                                        size_t limit = ingest::kMaxFileBytes,
                                        Links links = Links::kRefuse);

}  // namespace ostrel::index

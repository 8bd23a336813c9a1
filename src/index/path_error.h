// Failures of the file system as errors: "<op> <path>: <reason>", with kinds for the reasons
// callers tell apart.
//
//   struct stat st;
//   if (::stat(path.c_str(), &st) != 0) return base::Fail(PathError("stat", path, errno));
#pragma once

#include <string_view>

#include "base/error.h"

namespace ostrel::index {

inline constexpr base::ErrorKind kErrNotExist{"file does not exist"};
inline constexpr base::ErrorKind kErrPermission{"permission denied"};

// The error of a failed call on path with errno err; kErrNotExist for ENOENT, kErrPermission for
// EACCES and EPERM.
base::Error PathError(std::string_view op, std::string_view path, int err);

// Reads a whole file.
base::Result<std::string> ReadWholeFile(const std::string& path);

}  // namespace ostrel::index

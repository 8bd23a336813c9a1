// The walk over a source folder that the scan and the folder estimate share: entries in byte
// order, depth first, no symbolic links followed, system entries left out, and the folders and
// files it could not read kept apart so their stored files are not taken for gone.
//
//   auto walk = FindFiles("/home/me/Documents", has_converter);
//   if (!walk.error) for (const FoundFile& f : walk.files) ...
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ostrel::index {

// Skip reasons of a found file.
inline constexpr std::string_view kSkipTooLarge = "too_large";
inline constexpr std::string_view kSkipUnsupported = "unsupported_type";

struct FoundFile {
  std::string path;      // absolute
  int64_t size = 0;      // bytes
  int64_t modified = 0;  // Unix milliseconds
  std::string skipped;   // empty, kSkipTooLarge or kSkipUnsupported
  // The failure text of a skipped file; empty for others.
  std::string Unread() const;
};

struct UnreachedPaths {
  std::set<std::string> folders;
  std::set<std::string> files;
  // path is unreached, or lies in an unreached folder.
  bool Holds(std::string_view path) const;
  bool empty() const { return folders.empty() && files.empty(); }
};

struct Walk {
  std::vector<FoundFile> files;  // in walk order
  UnreachedPaths unreached;
  bool empty = true;  // the walk met nothing but the folder itself
  std::optional<base::Error> error;
};

// Whether the index can read a file of this name: known types read here always, the others
// only with a converter.
bool Supported(std::string_view name, bool has_converter);

// Whether path is absolute and names one path: a NUL byte would end it early in every system
// call while the walk's text goes on.
bool IsAbsolutePath(std::string_view path);

// Whether the folder lies on a file system of the kernel's own (such as /proc, /sys or /dev),
// whose entries are no files of the person's.
bool PseudoFileSystem(const std::string& folder);

// Walks root.
Walk FindFiles(const std::string& root, bool has_converter);

// The one file at path (a link followed) as the walk would find it in its folder.
Walk FindFile(const std::string& path, bool has_converter);

// Whether path lies in folder (the folder itself counts), by their texts once cleaned.
bool Under(std::string_view path, std::string_view folder);

// The absolute path with every link, `.` and `..` resolved, or nullopt when some part of it
// cannot be found or read.
std::optional<std::string> RealPath(const std::string& path);

}  // namespace ostrel::index

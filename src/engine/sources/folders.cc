#include "engine/sources/folders.h"

#include <sys/stat.h>

#include <filesystem>

#include "engine/api_tables.h"
#include "engine/errors.h"

namespace ostrel::engine::sources {

namespace {

// The cleaned form of an absolute path, without a trailing slash.
std::string Clean(const std::string& path) {
  std::string s = std::filesystem::path(path).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// The path with every link resolved; the cleaned path itself when it cannot be.
std::string Resolved(const std::string& path) {
  return index::RealPath(path).value_or(Clean(path));
}

}  // namespace

base::Status CheckFolder(const std::string& path) {
  if (!index::IsAbsolutePath(path)) {
    return base::Fail(
        base::Error::Rpc(base::Code::kInvalidArgument, "the folder must be an absolute path"));
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return base::Fail(
        Failed(base::Code::kInvalidArgument, "folder_missing", "the folder does not exist"));
  }
  // The kernel's own file systems hold no files to read, only many entries that fail.
  if (!S_ISDIR(st.st_mode) || IsPackage(path) || index::PseudoFileSystem(path)) {
    return base::Fail(
        base::Error::Rpc(base::Code::kInvalidArgument, "the path is a file, not a folder"));
  }
  return {};
}

base::Status CheckOverlap(const std::string& path, const std::vector<index::Source>& sources) {
  const std::string wanted = Resolved(path);
  for (const index::Source& s : sources) {
    const std::string existing = Resolved(s.path);
    if (wanted == existing) {
      return base::Fail(
          Failed(base::Code::kAlreadyExists, "source_exists", "the folder is already a source"));
    }
    if (index::Under(wanted, existing) || index::Under(existing, wanted)) {
      return base::Fail(Failed(base::Code::kFailedPrecondition, "source_overlaps",
                               "the folder is inside a source, or holds one"));
    }
  }
  return {};
}

}  // namespace ostrel::engine::sources

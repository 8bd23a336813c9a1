#include "index/walk.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "base/log.h"
#include "index/errors.h"
#include "index/path_error.h"
#include "index/system_file.h"
#include "ingest/kinds.h"
#include "ingest/limits.h"

namespace ostrel::index {

namespace {

int64_t MillisOf(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

struct Walker {
  bool has_converter;
  Walk out;

  // Lists the names of dir in byte order; errno on failure.
  static int List(const std::string& dir, std::vector<std::string>& names) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return errno;
    errno = 0;
    while (struct dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    int err = errno;
    ::closedir(d);
    if (err != 0) return err;
    std::sort(names.begin(), names.end());
    return 0;
  }

  // Walks dir; only the root's own failure ends the walk.
  std::optional<base::Error> Folder(const std::string& dir, bool is_root) {
    std::vector<std::string> names;
    if (int err = List(dir, names); err != 0) {
      if (is_root) return PathError("open", dir, err);
      if (err == EACCES || err == EPERM) return std::nullopt;
      base::Error e = PathError("open", dir, err);
      base::LogDebug("folder not reached", {{"path", dir}, {"error", e.Message()}});
      out.unreached.folders.insert(dir);
      return std::nullopt;
    }
    for (const std::string& name : names) {
      std::string path = dir == "/" ? "/" + name : dir + "/" + name;
      struct stat st;
      if (::lstat(path.c_str(), &st) != 0) {
        // Gone between listing and looking, or unreadable: taken as a file not reached.
        out.empty = false;
        int err = errno;
        if (err == EACCES || err == EPERM) continue;
        base::Error e = PathError("lstat", path, err);
        base::LogDebug("file not reached", {{"path", path}, {"error", e.Message()}});
        out.unreached.files.insert(path);
        continue;
      }
      out.empty = false;
      bool is_folder = S_ISDIR(st.st_mode);
      if (SystemFile(name, is_folder)) continue;
      if (is_folder) {
        (void)Folder(path, false);
        continue;
      }
      if (!S_ISREG(st.st_mode)) continue;
      if (!Supported(name, has_converter)) {
        out.files.push_back(FoundFile{path, 0, 0, std::string(kSkipUnsupported)});
        continue;
      }
      if (st.st_size == 0) continue;
      int64_t size = st.st_size;
      std::string skipped =
          size > static_cast<int64_t>(ingest::kMaxFileBytes) ? std::string(kSkipTooLarge) : "";
      out.files.push_back(FoundFile{path, size, MillisOf(st), std::move(skipped)});
    }
    return std::nullopt;
  }
};

}  // namespace

std::string FoundFile::Unread() const {
  if (skipped == kSkipTooLarge) return std::string(ingest::kErrTooLong.name());
  if (skipped == kSkipUnsupported) return std::string(kErrUnsupported.name());
  return "";
}

bool UnreachedPaths::Holds(std::string_view path) const {
  if (files.contains(std::string(path))) return true;
  std::filesystem::path p(path);
  for (auto dir = p.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    if (folders.contains(dir.string())) return true;
    if (dir == dir.parent_path()) break;
  }
  return false;
}

bool Supported(std::string_view name, bool has_converter) {
  auto [type, known] = ingest::TypeOf(name);
  if (!known) return false;
  if (ingest::Local(type)) return true;
  return has_converter;
}

Walk FindFiles(const std::string& root, bool has_converter) {
  Walker w{has_converter, {}};
  // The root is followed when it is a link, so a linked source folder is walked.
  struct stat st;
  if (::stat(root.c_str(), &st) != 0) {
    w.out.error = PathError("lstat", root, errno);
    return std::move(w.out);
  }
  if (!S_ISDIR(st.st_mode)) {
    w.out.error = base::Error("walk " + root + ": not a folder");
    return std::move(w.out);
  }
  w.out.error = w.Folder(root, true);
  return std::move(w.out);
}

bool Under(std::string_view path, std::string_view folder) {
  std::string rel = std::filesystem::path(path)
                        .lexically_normal()
                        .lexically_relative(std::filesystem::path(folder).lexically_normal())
                        .string();
  if (rel.empty()) return false;
  return rel != ".." && !rel.starts_with("../");
}

}  // namespace ostrel::index

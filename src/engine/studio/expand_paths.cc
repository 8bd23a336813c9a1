/*
 * Turns picked paths into a list of files to send and a list of paths that could not be read. Each
 * pick is either taken as a file or walked as a folder with an explicit stack, so deep trees do
 * not use up the call stack. One Walk serves all picks, and its set of taken paths keeps a file
 * reached twice from being listed twice.
 */
#include "engine/studio/expand_paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <unordered_set>

#include "index/system_file.h"

namespace ostrel::engine::studio {
namespace {

struct Entry {
  std::string name;
  bool folder = false;
};

// The entries of a folder sorted by name, without "." and ".."; false when it cannot be
// listed or an entry's kind cannot be read.
bool List(const std::string& path, std::vector<Entry>& out) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(path.c_str()), closedir);
  if (!dir) return false;
  while (true) {
    // readdir returns null both at the end and on an error, and only errno tells them apart. It
    // must be cleared before each call, or an older error would look like a failed listing.
    errno = 0;
    const dirent* d = readdir(dir.get());
    if (!d) {
      if (errno != 0) return false;
      break;
    }
    std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    // A link has its own kind, so a link to a folder counts as a file here and is not walked.
    Entry e{std::string(name), d->d_type == DT_DIR};
    // Some file systems do not report the kind. The entry is then looked up without following
    // links, to agree with the case above.
    if (d->d_type == DT_UNKNOWN) {
      struct stat st;
      if (fstatat(dirfd(dir.get()), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
      e.folder = S_ISDIR(st.st_mode);
    }
    out.push_back(std::move(e));
  }
  // Names compare byte by byte, so "C.png" comes before "a.png".
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return true;
}

// "/a/./b/" as "/a/b": the walked folder's entries are named below its clean path.
std::string Clean(const std::string& path) {
  std::string clean = std::filesystem::path(path).lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean;
}

class Walk {
 public:
  explicit Walk(ExpandedPaths& out) : out_(out) {}

  void Take(const std::string& path) {
    if (taken_.insert(path).second) out_.files.push_back(path);
  }

  // Depth first with a stack of folders, each with its sorted entries and the next to visit.
  void Folder(const std::string& root) {
    struct Frame {
      std::string path;
      std::vector<Entry> entries;
      size_t next = 0;
    };
    std::string top = Clean(root);
    std::vector<Frame> stack;
    stack.push_back({top, {}, 0});
    if (!List(top, stack.back().entries)) {
      // Reported as it was picked, not in its clean form, so the caller can match it to the pick.
      out_.unreadable.push_back(root);
      return;
    }
    while (!stack.empty()) {
      Frame& frame = stack.back();
      if (frame.next == frame.entries.size()) {
        stack.pop_back();
        continue;
      }
      // The index moves on before a child is pushed, so the walk resumes at the next entry when it
      // returns. Pushing may move the stack's storage, so frame and e must not be used after the
      // push.
      const Entry& e = frame.entries[frame.next++];
      if (index::SystemFile(e.name, e.folder)) continue;
      // For the root folder a separator would be doubled: "/" and "etc" give "/etc", not "//etc".
      std::string path = frame.path == "/" ? "/" + e.name : frame.path + "/" + e.name;
      if (!e.folder) {
        Take(path);
        continue;
      }
      Frame child{path, {}, 0};
      if (!List(path, child.entries)) {
        out_.unreadable.push_back(std::move(path));
        continue;
      }
      stack.push_back(std::move(child));
    }
  }

 private:
  ExpandedPaths& out_;
  std::unordered_set<std::string> taken_;
};

}  // namespace

ExpandedPaths ExpandPaths(const std::vector<std::string>& paths) {
  ExpandedPaths out;
  Walk walk(out);
  for (const std::string& path : paths) {
    struct stat st;
    // stat follows links, so a picked link to a folder is walked, unlike a link found inside a
    // folder.
    if (stat(path.c_str(), &st) != 0) {
      out.unreadable.push_back(path);
    } else if (S_ISDIR(st.st_mode)) {
      walk.Folder(path);
    } else {
      // Picked files skip the SystemFile test, which applies to walked entries only.
      walk.Take(path);
    }
  }
  return out;
}

}  // namespace ostrel::engine::studio

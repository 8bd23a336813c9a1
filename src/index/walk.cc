/*
 * Walks a folder tree with opendir and lstat and gathers its files with size, time and skip
 * reason. FindFiles checks the root, then hands it to Walker, whose Folder calls itself for
 * subfolders and passes files to Regular; both append to the one Walk in `out`, which is moved to
 * the caller at the end. FindFile sends a single path straight to Regular. A failure of the root
 * goes into the Walk's error, one below it into `unreached`, or nowhere when permission was
 * refused.
 */
#include "index/walk.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>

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

  struct Entry {
    std::string name;
    unsigned char type;  // DT_DIR, DT_REG, ... or DT_UNKNOWN
    // Names compare as unsigned bytes within one folder, so the walk's order is not that of full
    // paths: folder `a` comes before `a.txt`, and so `a/x` before `a.txt`, though `.` sorts before
    // `/`.
    bool operator<(const Entry& o) const { return name < o.name; }
  };

  // Lists the entries of dir in byte order of their names; errno on failure.
  static int List(const std::string& dir, std::vector<Entry>& entries) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return errno;
    // A null from readdir means the end or a failure, and only errno tells them apart, so it must
    // start at zero.
    errno = 0;
    while (struct dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name != "." && name != "..") entries.push_back(Entry{std::string(name), e->d_type});
    }
    // Saved first, since closedir may set errno itself.
    int err = errno;
    ::closedir(d);
    if (err != 0) return err;
    std::sort(entries.begin(), entries.end());
    return 0;
  }

  // Notes a file whose details could not be read.
  void Unreached(const std::string& path, int err) {
    // Refused permission is passed over without a record: such a file is in neither `files` nor
    // `unreached`.
    if (err == EACCES || err == EPERM) return;
    base::Error e = PathError("lstat", path, err);
    base::LogDebug("file not reached", {{"path", path}, {"error", e.Message()}});
    out.unreached.files.insert(path);
  }

  // Walks dir; only the root's own failure ends the walk.
  std::optional<base::Error> Folder(const std::string& dir, bool is_root) {
    std::vector<Entry> entries;
    if (int err = List(dir, entries); err != 0) {
      if (is_root) return PathError("open", dir, err);
      if (err == EACCES || err == EPERM) return std::nullopt;
      base::Error e = PathError("open", dir, err);
      base::LogDebug("folder not reached", {{"path", dir}, {"error", e.Message()}});
      out.unreached.folders.insert(dir);
      return std::nullopt;
    }
    for (const Entry& entry : entries) {
      // Set before any filter, so a folder holding only system entries does not count as empty.
      out.empty = false;
      std::string path = dir == "/" ? "/" + entry.name : dir + "/" + entry.name;
      unsigned char type = entry.type;
      struct stat st;
      bool have_stat = false;
      if (type == DT_UNKNOWN) {
        if (::lstat(path.c_str(), &st) != 0) {
          Unreached(path, errno);
          continue;
        }
        have_stat = true;
        // Whatever is neither folder nor regular file, a FIFO for instance, takes DT_LNK here just
        // to be passed over below.
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
      }
      bool is_folder = type == DT_DIR;
      if (SystemFile(entry.name, is_folder)) continue;
      if (is_folder) {
        (void)Folder(path, false);
        continue;
      }
      if (type != DT_REG) continue;
      // The name alone settles this, so no lstat is spent and size and time stay 0.
      if (!Supported(entry.name, has_converter)) {
        out.files.push_back(FoundFile{path, 0, 0, std::string(kSkipUnsupported)});
        continue;
      }
      if (!have_stat && ::lstat(path.c_str(), &st) != 0) {
        Unreached(path, errno);
        continue;
      }
      Regular(path, entry.name, st);
    }
    return std::nullopt;
  }

  // Adds the file of this name and details as the walk finds it: passed over when it is a
  // system file, no regular file or empty; skipped when of another type or too large.
  void Regular(const std::string& path, std::string_view name, const struct stat& st) {
    // The type is tested again because FindFile brings other kinds of entry here, and a listed
    // file may have been replaced before its lstat.
    if (SystemFile(name, false) || !S_ISREG(st.st_mode) || st.st_size == 0) return;
    if (!Supported(name, has_converter)) {
      out.files.push_back(FoundFile{path, 0, 0, std::string(kSkipUnsupported)});
      return;
    }
    int64_t size = st.st_size;
    std::string skipped =
        size > static_cast<int64_t>(ingest::kMaxFileBytes) ? std::string(kSkipTooLarge) : "";
    out.files.push_back(FoundFile{path, size, MillisOf(st), std::move(skipped)});
  }
};

}  // namespace

std::string FoundFile::Unread() const {
  if (skipped == kSkipTooLarge) return std::string(ingest::kErrTooLong.name());
  if (skipped == kSkipUnsupported) return std::string(kErrUnsupported.name());
  return "";
}

// Climbs from the parent by text alone: for `/a/b/c.txt` it looks up `/a/b`, `/a` and `/`. The
// root is its own parent, hence the break; a relative path ends at the empty one.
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

bool IsAbsolutePath(std::string_view path) {
  return path.starts_with('/') && path.find('\0') == std::string_view::npos;
}

bool PseudoFileSystem(const std::string& folder) {
  struct statfs fs;
  if (::statfs(folder.c_str(), &fs) != 0) return false;
  // The magic numbers of linux/magic.h, which not every system's headers carry.
  static constexpr uint64_t kPseudo[] = {
      0x9fa0,      // proc
      0x62656572,  // sysfs
      0x1cd1,      // devpts
      0x27e0eb,    // cgroup
      0x63677270,  // cgroup2
      0x64626720,  // debugfs
      0x74726163,  // tracefs
      0x73636673,  // securityfs
      0x6165676c,  // pstore
      0xcafe4a11,  // bpf
      0x62656570,  // configfs
      0x65735543,  // fusectl
      0x19800202,  // mqueue
      0x42494e4d,  // binfmt_misc
      0xde5e81e4,  // efivarfs
      0x6e736673,  // nsfs
      0xf97cff8c,  // selinuxfs
  };
  // Going through unsigned long keeps a magic number with its top bit set from being sign-extended
  // where long has 32 bits.
  const auto type = static_cast<uint64_t>(static_cast<unsigned long>(fs.f_type));
  for (uint64_t t : kPseudo) {
    if (type == t) return true;
  }
  // /dev is a memory file system like /tmp: told apart as the file system mounted there.
  static const std::optional<dev_t> dev = [] -> std::optional<dev_t> {
    struct stat d, r;
    if (::stat("/dev", &d) != 0 || ::stat("/", &r) != 0 || d.st_dev == r.st_dev) return {};
    return d.st_dev;
  }();
  // `dev` is worked out once and stays empty when /dev is on the root's device, as otherwise every
  // folder there would match.
  struct stat st;
  return dev && ::stat(folder.c_str(), &st) == 0 && st.st_dev == *dev;
}

Walk FindFiles(const std::string& root, bool has_converter) {
  Walker w{has_converter, {}};
  if (!IsAbsolutePath(root)) {
    w.out.error = base::Error("walk " + root + ": not an absolute path");
    return std::move(w.out);
  }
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
  if (PseudoFileSystem(root)) {
    w.out.error = base::Error("walk " + root + ": not a folder of files");
    return std::move(w.out);
  }
  w.out.error = w.Folder(root, true);
  return std::move(w.out);
}

Walk FindFile(const std::string& path, bool has_converter) {
  Walker w{has_converter, {}};
  struct stat st;
  if (!IsAbsolutePath(path) || ::stat(path.c_str(), &st) != 0) {
    // A path that is not absolute never reaches stat, so errno would be stale; EINVAL stands in
    // for it.
    w.out.error = PathError("stat", path, IsAbsolutePath(path) ? errno : EINVAL);
    return std::move(w.out);
  }
  w.out.empty = false;
  // The name is the link's own, the details are the target's: a link `a.txt` to a file `b.exe` is
  // judged by `.txt`.
  w.Regular(path, std::filesystem::path(path).filename().string(), st);
  return std::move(w.out);
}

// Equal paths give `.`, and `/a/bc` in `/a/b` gives `../bc`. The slash in the last test matters,
// as `..y` is an ordinary name. No link is resolved here, so where links matter the paths go
// through RealPath first.
bool Under(std::string_view path, std::string_view folder) {
  std::string rel = std::filesystem::path(path)
                        .lexically_normal()
                        .lexically_relative(std::filesystem::path(folder).lexically_normal())
                        .string();
  if (rel.empty()) return false;
  return rel != ".." && !rel.starts_with("../");
}

std::optional<std::string> RealPath(const std::string& path) {
  // Given null, realpath allocates the result with malloc, so free must release it.
  std::unique_ptr<char, decltype(&::free)> real(::realpath(path.c_str(), nullptr), &::free);
  if (real == nullptr) return std::nullopt;
  return std::string(real.get());
}

}  // namespace ostrel::index

/*
 * Names the local copy of a dataset file and writes it to disk. OpenedName cuts the cloud name
 * down to one path element and uses a MediaTypeTable to settle its extension; WriteOpenedCopy
 * checks the folder and name before it touches the disk. Essence gives the common key: the table
 * both stores and looks up types through it, so letter case and parameters cannot make the two
 * sides disagree. The system table is the only shared state, built on first use.
 */
#include "engine/studio/opened_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "ingest/kinds.h"

namespace ostrel::engine::studio {
namespace {

bool TokenChar(char c) {
  // Bytes above 0x7f fail on every platform: they are negative where char is signed and caught by
  // the second test where it is not.
  if (c <= ' ' || c >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "type/subtype" lower-cased, or "" when the text is not a media type with well-formed
// parameters.
std::string Essence(std::string_view media_type) {
  size_t semi = media_type.find(';');
  std::string_view head = Trim(media_type.substr(0, semi));
  size_t slash = head.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == head.size()) return "";
  // A second slash is refused here, since TokenChar does not accept one: "a/b/c" gives "".
  for (size_t i = 0; i < head.size(); ++i) {
    if (i != slash && !TokenChar(head[i])) return "";
  }
  // Checks each parameter, then drops them all: "Image/PNG; q=1" gives "image/png". A trailing
  // semicolon is accepted because only blanks remain after it, but an empty parameter between two
  // semicolons is not.
  for (std::string_view rest = semi == std::string_view::npos ? "" : media_type.substr(semi + 1);
       !Trim(rest).empty();) {
    size_t next = rest.find(';');
    std::string_view param = Trim(rest.substr(0, next));
    size_t eq = param.find('=');
    if (eq == std::string_view::npos || eq == 0 || eq + 1 == param.size()) return "";
    for (char c : param.substr(0, eq)) {
      if (!TokenChar(c)) return "";
    }
    rest = next == std::string_view::npos ? "" : rest.substr(next + 1);
  }
  return Lower(head);
}

// The last element of a slash-separated name, trailing slashes dropped ("." for nothing).
std::string_view LastElement(std::string_view name) {
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  if (name.empty()) return ".";
  // A name of slashes only has shrunk to "/" by now; cutting after its slash would leave an empty
  // name.
  if (name == "/") return name;
  if (size_t slash = name.rfind('/'); slash != std::string_view::npos) {
    name.remove_prefix(slash + 1);
  }
  return name;
}

bool DatasetType(const std::string& essence) {
  return ingest::ImageDatasetMediaTypes().contains(essence) ||
         ingest::DocumentDatasetMediaTypes().contains(essence);
}

// Reads errno, so call it before anything else can overwrite the failed call's value.
base::Error Errno(std::string_view what, const std::string& path) {
  return base::Error(std::string(what) + " " + path + ": " + std::strerror(errno));
}

// Makes every missing folder of `path` with `mode`.
base::Status MakeFolders(const std::string& path, mode_t mode) {
  // Searching from 1 skips a leading slash: "/a/b" makes "/a", then "/a/b". Trying mkdir first and
  // looking only after EEXIST means a folder made meanwhile by another process is no error.
  for (size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    std::string part = path.substr(0, end);
    if (mkdir(part.c_str(), mode) != 0) {
      struct stat st {};
      if (errno != EEXIST || stat(part.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return base::Fail(Errno("mkdir", part));
      }
    }
    if (end == std::string::npos) return {};
  }
}

}  // namespace

MediaTypeTable MediaTypeTable::Parse(std::string_view text) {
  MediaTypeTable table;
  std::istringstream lines{std::string(text)};
  for (std::string line; std::getline(lines, line);) {
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::string type;
    if (!(words >> type)) continue;
    std::string essence = Essence(type);
    if (essence.empty()) continue;
    // Lines for the same type add to one set, and a type without extensions gets no entry.
    for (std::string ext; words >> ext;) table.by_type_[essence].insert("." + Lower(ext));
  }
  return table;
}

const MediaTypeTable& MediaTypeTable::System() {
  // Built once, even with several threads calling, and never freed, so the reference stays valid
  // until the process ends. A missing file leaves the text empty and so the table.
  static const MediaTypeTable* table = [] {
    std::ifstream in("/etc/mime.types");
    std::stringstream text;
    text << in.rdbuf();
    return new MediaTypeTable(Parse(text.str()));
  }();
  return *table;
}

std::vector<std::string> MediaTypeTable::Extensions(std::string_view media_type) const {
  std::string essence = Essence(media_type);
  auto it = by_type_.find(essence);
  if (essence.empty() || it == by_type_.end()) return {};
  return {it->second.begin(), it->second.end()};
}

std::string OpenedName(std::string_view cloud_name, std::string_view id,
                       std::string_view media_type, const MediaTypeTable& table) {
  std::string name(LastElement(cloud_name));
  // "." and ".." would name the folder itself or its parent.
  if (name == "." || name == "/" || name == "..") name = id;
  // A NUL would end the path early, cutting off the extension appended below.
  std::replace(name.begin(), name.end(), '\0', '_');
  std::vector<std::string> known;
  if (media_type == "text/markdown") {
    known = {".md"};
  } else if (std::string essence = Essence(media_type); DatasetType(essence)) {
    known = table.Extensions(essence);
  } else {
    known = {".bin"};
  }
  // A dataset type the table does not list keeps its name; front() below needs a non-empty list.
  if (known.empty()) return name;
  size_t dot = name.rfind('.');
  std::string ext = dot == std::string::npos ? "" : Lower(std::string_view(name).substr(dot));
  // With .jpeg and .jpg listed for image/jpeg, "a.JPG" stays as it is, while "a.png" becomes
  // "a.png.jpeg", the first in byte order.
  if (std::find(known.begin(), known.end(), ext) == known.end()) name += known.front();
  return name;
}

base::Result<std::string> WriteOpenedCopy(const std::string& opened, std::string_view folder,
                                          std::string_view name, std::string_view bytes) {
  for (std::string_view part : {folder, name}) {
    if (part.empty() || part == "." || part == ".." ||
        part.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
      return base::Fail("not a file name: " + std::string(part));
    }
  }
  std::string dir = opened + "/" + std::string(folder);
  if (auto made = MakeFolders(dir, 0700); !made) return base::Fail(made.error());
  std::string path = dir + "/" + std::string(name);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(Errno("open", path));
  base::Status status;
  // The mode given to open applies only to a file it creates; this sets it on one that already
  // existed.
  if (fchmod(fd, 0600) != 0) status = base::Fail(Errno("chmod", path));
  // A write may take only part: if 6 of 10 bytes go, the next starts at 6 with 4 left.
  for (size_t done = 0; status && done < bytes.size();) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      status = base::Fail(Errno("write", path));
      break;
    }
    done += static_cast<size_t>(n);
  }
  // Runs after a failure too, so the descriptor is not leaked, but the first error is the one
  // reported.
  if (close(fd) != 0 && status) status = base::Fail(Errno("close", path));
  if (!status) return base::Fail(status.error());
  return path;
}

}  // namespace ostrel::engine::studio

/*
 * Resolves paths purely as text without asking the file system, so a symbolic link before ".." is
 * not followed. CleanPath keeps the elements as a stack of views into the caller's string and
 * joins them at the end; DirName cuts the last element and finishes through it, while BaseName
 * trims on its own.
 */
#include "manage/paths.h"

#include <vector>

namespace ostrel::manage {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t at = 0;
  while (at <= path.size()) {
    size_t slash = path.find('/', at);
    std::string_view seg =
        path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    if (seg == "..") {
      // With nothing to pop, ".." stays in a relative path and is dropped at the root: "a/../../b"
      // gives "../b", "/../b" gives "/b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string DirName(std::string_view path) {
  size_t slash = path.rfind('/');
  // Cutting after the slash keeps the root: "/a" gives "/", not ".".
  return CleanPath(slash == std::string_view::npos ? std::string_view()
                                                   : path.substr(0, slash + 1));
}

}  // namespace ostrel::manage

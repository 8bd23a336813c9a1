// The files that an upload of picked paths sends: files given directly, and the files under
// picked folders, walked depth first in lexical order without following links and without the
// system files that no walk of the engine looks at.
//
//   ExpandedPaths found = ExpandPaths({"/home/ana/scans", "/home/ana/cover.png"});
//   for (const std::string& f : found.files) Upload(f);
//   for (const std::string& p : found.unreadable) Skip(p, "unreadable");
#pragma once

#include <string>
#include <vector>

namespace ostrel::engine::studio {

struct ExpandedPaths {
  std::vector<std::string> files;       // each path once, in the order found
  std::vector<std::string> unreadable;  // paths that could not be read, repeats kept
};

ExpandedPaths ExpandPaths(const std::vector<std::string>& paths);

}  // namespace ostrel::engine::studio

// The checks of a folder that may become a source or be estimated.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "index/index.h"

namespace ostrel::engine::sources {

// Nothing, or InvalidArgument: not an absolute path, "folder_missing" when its information
// (links followed) cannot be read, or a file or package rather than a folder.
base::Status CheckFolder(const std::string& path);

// Nothing, or the refusal of path as a new source beside `sources`: AlreadyExists
// "source_exists" for one of them, FailedPrecondition "source_overlaps" for one inside it or
// holding it. Links are resolved first, so a link cannot hide an overlap.
base::Status CheckOverlap(const std::string& path, const std::vector<index::Source>& sources);

}  // namespace ostrel::engine::sources

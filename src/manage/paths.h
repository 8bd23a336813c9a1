// Lexical handling of "/" file paths, as the management tools show and clean them.
#pragma once

#include <string>
#include <string_view>

namespace ostrel::manage {

// The shortest lexical equivalent: repeated separators, "." and ".." elements resolved, no
// trailing separator; "." for an empty path.
std::string CleanPath(std::string_view path);
// The last element ("." for an empty path, "/" for the root).
std::string BaseName(std::string_view path);
// Everything but the last element, cleaned.
std::string DirName(std::string_view path);

}  // namespace ostrel::manage

// The five faces every document is written in, carried inside the program: a sans-serif family
// of four faces and a monospaced face, as TrueType bytes.
//
//   std::string_view ttf = Face("bold");
#pragma once

#include <array>
#include <string_view>

namespace ostrel::document {

// The face names, in the order the writers list them.
inline constexpr std::array<std::string_view, 5> kFaceNames = {"regular", "bold", "italic",
                                                               "bold-italic", "mono"};

// The TrueType bytes of a face by name; empty for an unknown name.
std::string_view Face(std::string_view name);

}  // namespace ostrel::document

// The files carried inside the engine at build time under the folder "skills": a read-only
// folder with a directory listing.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::engine::skills {

struct EmbeddedFile {
  std::string_view path;  // "skills/<name>/<file>"
  std::string_view content;
};

// Every embedded file, in path order.
std::span<const EmbeddedFile> EmbeddedFiles();

// The names of the entries directly inside `folder` ("skills"), in name order, each once.
std::vector<std::string> ListEmbedded(std::string_view folder);

// The content of an embedded file; nullopt when there is none at that path.
std::optional<std::string_view> ReadEmbedded(std::string_view path);

}  // namespace ostrel::engine::skills

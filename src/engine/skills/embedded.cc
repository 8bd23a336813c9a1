/*
 * Presents the flat table of embedded files that the build makes as a folder: listing and reading
 * both scan the table and compare path strings.
 */
#include "engine/skills/embedded.h"

#include <algorithm>

namespace ostrel::engine::skills {

// Made by the build from the files under builtin/ (embedded_files.cc in the build tree).
std::span<const EmbeddedFile> EmbeddedTable();

std::span<const EmbeddedFile> EmbeddedFiles() { return EmbeddedTable(); }

std::vector<std::string> ListEmbedded(std::string_view folder) {
  std::string prefix = std::string(folder) + "/";
  std::vector<std::string> names;
  for (const EmbeddedFile& f : EmbeddedFiles()) {
    if (!f.path.starts_with(prefix)) continue;
    std::string_view rest = f.path.substr(prefix.size());
    // For "skills/notes/SKILL.md" the rest is "notes/SKILL.md" and the name "notes". With no slash
    // left, find gives npos and the whole rest is the name.
    std::string name(rest.substr(0, rest.find('/')));
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<std::string_view> ReadEmbedded(std::string_view path) {
  for (const EmbeddedFile& f : EmbeddedFiles()) {
    if (f.path == path) return f.content;
  }
  return std::nullopt;
}

}  // namespace ostrel::engine::skills

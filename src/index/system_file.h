// What no folder walk of the engine looks at, and the tally of files a folder estimate found
// but will not read.
//
//   if (SystemFile(entry.name, entry.is_folder)) continue;
//   SkippedTally tally{root};
//   tally.Add(path, kSkipUnsupported);
//   for (const SkippedFiles& row : tally.List()) ...
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ostrel::index {

// Hidden entries, office lock files, the desktop's own files, shortcuts and temporary files.
bool SystemFile(std::string_view name, bool is_folder);

inline constexpr size_t kMaxSkippedExamples = 5;
inline constexpr size_t kMaxExtensionLength = 9;

struct SkippedFiles {
  std::string reason;
  std::string extension;  // lower case with its dot, for unsupported types; else empty
  int files = 0;
  std::vector<std::string> examples;  // relative to the walked folder, in the order met
  bool operator==(const SkippedFiles&) const = default;
};

// The extension to tally for path, or empty when it has none worth a row.
std::string FileExtension(std::string_view path);

class SkippedTally {
 public:
  explicit SkippedTally(std::string root) : root_(std::move(root)) {}
  void Add(std::string_view path, std::string_view reason);
  // The rows, most files first; equal counts in the order first met.
  std::vector<SkippedFiles> List() const;

 private:
  std::string root_;
  std::vector<SkippedFiles> kinds_;
};

}  // namespace ostrel::index

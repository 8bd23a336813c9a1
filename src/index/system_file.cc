/*
 * Picks out by name alone the entries a folder walk passes over, and counts files by reason for
 * leaving them out. SkippedTally::Add folds each file into a row of kinds_, asking FileExtension
 * for the row's extension when the type is unsupported. List sorts a copy, so adding can go on
 * afterwards.
 */
#include "index/system_file.h"

#include <algorithm>
#include <filesystem>

namespace ostrel::index {

namespace {

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view BaseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool SystemFile(std::string_view entry_name, bool is_folder) {
  std::string name = AsciiLower(entry_name);
  if (name.starts_with(".") || name.starts_with("~$")) return true;
  if (name == "thumbs.db" || name == "ehthumbs.db" || name == "desktop.ini") return true;
  // A folder called old.tmp is still walked; extensions count for files only.
  if (is_folder) return false;
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  std::string_view ext = std::string_view(name).substr(dot);
  return ext == ".lnk" || ext == ".tmp";
}

std::string FileExtension(std::string_view path) {
  std::string_view base = BaseName(path);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string ext = AsciiLower(base.substr(dot));
  // The length includes the dot: .markdown has 9 bytes and just fits.
  if (ext.size() > kMaxExtensionLength || ext.find(' ') != std::string::npos) return "";
  // An ending of digits only, as in report.2024, or a lone dot gives no extension, while .mp3
  // does.
  bool letter = std::any_of(ext.begin(), ext.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || static_cast<unsigned char>(c) >= 0x80;
  });
  return letter ? ext : "";
}

void SkippedTally::Add(std::string_view path, std::string_view reason) {
  std::string ext = reason == "unsupported_type" ? FileExtension(path) : "";
  auto it = std::find_if(kinds_.begin(), kinds_.end(), [&](const SkippedFiles& row) {
    return row.reason == reason && row.extension == ext;
  });
  if (it == kinds_.end()) {
    kinds_.push_back(SkippedFiles{std::string(reason), ext, 0, {}});
    // push_back may move the rows, so the iterator is taken again.
    it = kinds_.end() - 1;
  }
  it->files++;
  if (it->examples.size() >= kMaxSkippedExamples) return;
  std::filesystem::path rel =
      std::filesystem::path(path).lexically_relative(std::filesystem::path(root_));
  std::string r = rel.string();
  // lexically_relative gives an empty path when, say, only one of the two paths is absolute.
  if (r.empty()) r = std::string(BaseName(path));
  it->examples.push_back(std::move(r));
}

std::vector<SkippedFiles> SkippedTally::List() const {
  std::vector<SkippedFiles> rows = kinds_;
  std::stable_sort(rows.begin(), rows.end(),
                   [](const SkippedFiles& a, const SkippedFiles& b) { return a.files > b.files; });
  return rows;
}

}  // namespace ostrel::index

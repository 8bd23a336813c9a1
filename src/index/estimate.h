// Folder estimates: the cloud work that indexing a folder would cost, counted on the raw bytes
// of each file without converting or sending anything.
//
//   auto counted = index->CountFolder(ctx, "/home/me/Invoices", nullptr);
//   for (const FileWork& w : counted->files) total_pages += w.pages;
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "index/system_file.h"

namespace ostrel::index {

// A recording gets one page for every started 12 minutes, and one more.
inline constexpr int kRecordingPageMinutes = 12;
// Audio bytes of one minute when nothing better is known (16,000 bytes a second).
inline constexpr int64_t kBytesPerAudioMinute = 960'000;
// The most of one PDF object stream that is inflated to look for the page tree.
inline constexpr size_t kMaxObjectStreamBytes = 16u << 20;
// The most of all object streams of one PDF together.
inline constexpr size_t kMaxObjectStreamsBytes = 64u << 20;

struct FileWork {
  std::string file_id;
  int pages = 0;
  int ocr_pages = 0;
  int audio_minutes = 0;
  bool operator==(const FileWork&) const = default;
};

struct FolderCount {
  std::vector<FileWork> files;
  std::vector<SkippedFiles> skipped;
};

// Pages of a PDF by its page-tree counts (also inside compressed object streams); 1 when it has
// no page tree.
int PdfPageCount(std::string_view data);
// The "<<" ... ">>" dictionary of source that encloses position.
std::string_view DictionaryAround(std::string_view source, size_t position);
// Minutes of a recording by its extension (".wav", ".m4a" read from their headers) and size.
int AudioMinutes(std::string_view extension, std::string_view data);
// Seconds of an MP4 movie by its "mvhd" box; 0 when it has none.
double MovieSeconds(std::string_view data);

}  // namespace ostrel::index

// Zip archives of given entries, written by libzip, for the tests that need small Office files
// of a chosen shape.
//
//   std::string docx = fixtures::ZipOf({{"word/document.xml", "<w:document>...</w:document>"}});
#pragma once

#include <unistd.h>
#include <zip.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace ostrel::ingest::fixtures {

inline std::string ZipOf(const std::vector<std::pair<std::string, std::string>>& entries) {
  static int made = 0;
  std::string path =
      "/tmp/ingest-zip-" + std::to_string(getpid()) + "-" + std::to_string(made++) + ".zip";
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (z == nullptr) return "";
  for (const auto& [name, data] : entries) {
    zip_source_t* src = zip_source_buffer(z, data.data(), data.size(), 0);
    zip_file_add(z, name.c_str(), src, ZIP_FL_OVERWRITE);
  }
  if (zip_close(z) != 0) return "";
  std::ifstream in(path, std::ios::binary);
  std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::remove(path.c_str());
  return out;
}

}  // namespace ostrel::ingest::fixtures

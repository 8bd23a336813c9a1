// An in-memory ZIP archive writer for packages whose bytes must not depend on when or where
// they were made: every entry is Deflate-compressed (method 8) with zero date and time, no
// extra field and no comment, in the order given. Office packages and skill archives use it.
//
//   std::vector<ZipFile> files = {{"[Content_Types].xml", types}, {"word/document.xml", doc}};
//   base::Result<std::string> bytes = WriteZip(files);
#pragma once

#include <span>
#include <string>

#include "base/error.h"

namespace ostrel::document {

// One entry: its path inside the archive (no leading slash) and its bytes.
struct ZipFile {
  std::string name;
  std::string content;
  bool operator==(const ZipFile&) const = default;
};

// The archive of the entries in list order. Fails when an entry or the archive outgrows the
// classic ZIP limits (4 GiB, 65,535 entries) or the compressor fails.
base::Result<std::string> WriteZip(std::span<const ZipFile> files);

}  // namespace ostrel::document

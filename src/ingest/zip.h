// An Office file's zip archive, opened from memory with its size limits: the uncompressed sizes
// the entries declare must add up to at most kMaxUnzippedBytes before anything is inflated, and
// no entry is inflated past its own declared size, so a lying header cannot make more bytes than
// it declared.
//
//   auto zip = ingest::OpenZip(bytes);          // "not an Office file", or kErrTooLong
//   if (!zip) return base::Fail(zip.error());
//   for (const std::string& name : zip->Names()) ...
//   auto xml = zip->Read("word/document.xml");  // at most the declared size
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ostrel::ingest {

class Zip {
 public:
  Zip(Zip&&) noexcept;
  Zip& operator=(Zip&&) noexcept;
  ~Zip();

  // The entry names in archive order.
  const std::vector<std::string>& Names() const { return names_; }
  // The index of the first entry of that name, or nullopt.
  std::optional<size_t> Find(std::string_view name) const;
  // The bytes of entry `index`, cut at its declared size and at kMaxUnzippedBytes. Fails (a
  // plain error with libzip's message) when the entry cannot be opened or inflated.
  base::Result<std::string> Read(size_t index) const;

 private:
  friend base::Result<Zip> OpenZip(std::string_view data);
  struct Archive;
  explicit Zip(std::unique_ptr<Archive> archive);
  std::unique_ptr<Archive> archive_;
  std::vector<std::string> names_;
  std::vector<size_t> sizes_;
};

// Opens the archive. The data must outlive the Zip. Errors: kErrUnreadable "not an Office file"
// when the bytes are no zip archive; kErrTooLong when the declared sizes pass kMaxUnzippedBytes.
base::Result<Zip> OpenZip(std::string_view data);

}  // namespace ostrel::ingest

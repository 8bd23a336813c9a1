/*
 * Opens a zip archive held in memory and inflates single entries on demand, under a byte limit.
 * OpenZip walks the entries once, adding up their declared sizes and filling names_ and sizes_ in
 * archive order, so one index serves Find, Read and libzip alike.
 */
#include "ingest/zip.h"

#include <zip.h>

#include <algorithm>
#include <optional>

#include "ingest/limits.h"

namespace ostrel::ingest {

struct Zip::Archive {
  zip_t* zip = nullptr;
  ~Archive() {
    // The archive is only read, so it is discarded rather than closed, which would be the call
    // that writes changes back.
    if (zip != nullptr) zip_discard(zip);
  }
};

Zip::Zip(std::unique_ptr<Archive> archive) : archive_(std::move(archive)) {}
// Defaulted here, where Archive is complete, because unique_ptr needs the full type to destroy it.
Zip::Zip(Zip&&) noexcept = default;
Zip& Zip::operator=(Zip&&) noexcept = default;
Zip::~Zip() = default;

std::optional<size_t> Zip::Find(std::string_view name) const {
  for (size_t i = 0; i < names_.size(); ++i) {
    if (names_[i] == name) return i;
  }
  return std::nullopt;
}

base::Result<std::string> Zip::Read(size_t index) const {
  zip_file_t* file = zip_fopen_index(archive_->zip, index, 0);
  if (file == nullptr) {
    return base::Fail(std::string("zip: ") + zip_strerror(archive_->zip));
  }
  // Reached only once libzip has accepted the index, which keeps the sizes_ lookup in range.
  size_t limit = std::min(sizes_[index], kMaxUnzippedBytes);
  std::string out;
  std::optional<std::string> failed;
  // Inflated straight into the text, without zeroing it first.
  out.resize_and_overwrite(limit, [&](char* buf, size_t) {
    size_t got = 0;
    while (got < limit) {
      // One call may give fewer bytes than asked for, hence the loop.
      zip_int64_t n = zip_fread(file, buf + got, limit - got);
      if (n < 0) {
        failed = std::string("zip: ") + zip_file_strerror(file);
        return size_t{0};
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    return got;
  });
  // The error text belongs to the file handle, so it is copied into `failed` before this close.
  zip_fclose(file);
  if (failed) return base::Fail(std::move(*failed));
  return out;
}

base::Result<Zip> OpenZip(std::string_view data) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(data.data(), data.size(), 0, &error);
  zip_error_fini(&error);
  if (source == nullptr) return base::Fail(Unreadable("not an Office file"));
  zip_error_init(&error);
  zip_t* zip = zip_open_from_source(source, ZIP_RDONLY, &error);
  zip_error_fini(&error);
  if (zip == nullptr) {
    // A failed open leaves the source with the caller; after a success the archive owns it.
    zip_source_free(source);
    return base::Fail(Unreadable("not an Office file"));
  }
  auto archive = std::make_unique<Zip::Archive>();
  archive->zip = zip;
  Zip result(std::move(archive));
  zip_int64_t count = zip_get_num_entries(zip, 0);
  size_t total = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(zip, static_cast<zip_uint64_t>(i), 0, &st) != 0) {
      return base::Fail(Unreadable("not an Office file"));
    }
    size_t size = (st.valid & ZIP_STAT_SIZE) ? static_cast<size_t>(st.size) : 0;
    // With size checked alone first, a huge declared size cannot wrap the sum and slip under the
    // limit.
    if (size > kMaxUnzippedBytes || total + size > kMaxUnzippedBytes) {
      return base::Fail(kErrTooLong);
    }
    total += size;
    result.names_.emplace_back((st.valid & ZIP_STAT_NAME) ? st.name : "");
    result.sizes_.push_back(size);
  }
  return result;
}

}  // namespace ostrel::ingest

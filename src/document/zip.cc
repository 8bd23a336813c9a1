/*
 * Builds the archive in memory in one pass over the entries. WriteZip packs each content, takes
 * the CRC of the unpacked bytes, and appends a local header, name and data to one buffer and a
 * matching central directory record to another. The directory and its end record follow once the
 * last entry is written. Sizes and CRC are known before a header is written, so nothing has to be
 * patched later.
 */
#include "document/zip.h"

#include <zlib.h>

#include <cstdint>
#include <limits>
#include <string_view>

namespace ostrel::document {
namespace {

// Writes the low byte first whatever the host's byte order, so 0x1234 becomes 34 12. Higher bits
// are dropped, so callers check ranges beforehand.
void Put16(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}

void Put32(std::string& out, uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}

// Raw deflate (no zlib header or trailer), as ZIP's method 8 holds it.
base::Result<std::string> Deflate(std::string_view data) {
  z_stream z{};
  // The negative window size is what asks zlib for a raw stream.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return base::Fail("zip: deflate could not start");
  }
  // deflateBound gives the worst-case size, so one call with Z_FINISH can complete the stream; any
  // result but Z_STREAM_END is a failure.
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  // The length fits because WriteZip refuses larger contents before calling.
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  size_t written = z.total_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return base::Fail("zip: deflate failed");
  out.resize(written);
  return out;
}

bool Ascii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

constexpr uint32_t kVersion = 20;         // 2.0: Deflate
constexpr uint32_t kUtf8Names = 1 << 11;  // the general-purpose flag for UTF-8 names
constexpr uint64_t kMax32 = std::numeric_limits<uint32_t>::max();

}  // namespace

base::Result<std::string> WriteZip(std::span<const ZipFile> files) {
  if (files.size() > 0xFFFF) return base::Fail("zip: more than 65535 entries");
  std::string out;
  std::string directory;
  for (const ZipFile& f : files) {
    if (f.name.size() > 0xFFFF) return base::Fail("zip: an entry name is too long");
    if (f.content.size() > kMax32) return base::Fail("zip: an entry is larger than 4 GiB");
    auto packed = Deflate(f.content);
    if (!packed) return std::unexpected(packed.error());
    // Taken before the local header is appended, since the directory record must point at that
    // header's first byte.
    uint64_t offset = out.size();
    if (offset > kMax32 || packed->size() > kMax32) {
      return base::Fail("zip: the archive is larger than 4 GiB");
    }
    uint32_t crc = 0;
    // crc32 takes at most uInt bytes at a time.
    for (size_t at = 0; at < f.content.size();) {
      // Steps of 1 GiB fit in uInt; a 3 GiB content takes three rounds, each continuing from the
      // last crc.
      size_t n = std::min<size_t>(f.content.size() - at, 1u << 30);
      crc = crc32(crc, reinterpret_cast<const Bytef*>(f.content.data() + at), static_cast<uInt>(n));
      at += n;
    }
    uint32_t flags = Ascii(f.name) ? 0 : kUtf8Names;

    Put32(out, 0x04034b50);
    Put16(out, kVersion);
    Put16(out, flags);
    Put16(out, 8);  // Deflate
    Put16(out, 0);  // time
    Put16(out, 0);  // date
    Put32(out, crc);
    Put32(out, static_cast<uint32_t>(packed->size()));
    Put32(out, static_cast<uint32_t>(f.content.size()));
    Put16(out, static_cast<uint32_t>(f.name.size()));
    Put16(out, 0);  // extra field
    out += f.name;
    out += *packed;

    // Flags, method, CRC and sizes must repeat the local header's values, as readers may compare
    // the two.
    Put32(directory, 0x02014b50);
    Put16(directory, kVersion);  // made by
    Put16(directory, kVersion);  // needed
    Put16(directory, flags);
    Put16(directory, 8);
    Put16(directory, 0);
    Put16(directory, 0);
    Put32(directory, crc);
    Put32(directory, static_cast<uint32_t>(packed->size()));
    Put32(directory, static_cast<uint32_t>(f.content.size()));
    Put16(directory, static_cast<uint32_t>(f.name.size()));
    Put16(directory, 0);  // extra field
    Put16(directory, 0);  // comment
    Put16(directory, 0);  // disk
    Put16(directory, 0);  // internal attributes
    Put32(directory, 0);  // external attributes
    Put32(directory, static_cast<uint32_t>(offset));
    directory += f.name;
  }
  uint64_t directory_offset = out.size();
  if (directory_offset + directory.size() > kMax32) {
    return base::Fail("zip: the archive is larger than 4 GiB");
  }
  out += directory;
  Put32(out, 0x06054b50);
  Put16(out, 0);
  Put16(out, 0);
  // The count appears twice, for this disk and for the whole archive, which are the same in a
  // single-disk archive.
  Put16(out, static_cast<uint32_t>(files.size()));
  Put16(out, static_cast<uint32_t>(files.size()));
  Put32(out, static_cast<uint32_t>(directory.size()));
  Put32(out, static_cast<uint32_t>(directory_offset));
  Put16(out, 0);  // comment
  return out;
}

}  // namespace ostrel::document

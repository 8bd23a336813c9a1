/*
 * Inflates a gzip buffer in steps of up to 16 KiB into a string, checking each step against a size
 * limit and, when a lease is given, a memory budget before the bytes are kept.
 */
#include "http/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <array>

namespace ostrel::http {

base::Result<std::string> Gunzip(std::string_view data, size_t max_bytes,
                                 ByteBudget::Lease* lease) {
  z_stream z{};
  // 15 is zlib's largest window; adding 16 makes it accept only the gzip wrapper.
  if (inflateInit2(&z, 15 + 16) != Z_OK) return base::Fail("gzip: cannot start");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  std::string out;
  std::array<char, 16384> chunk;
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    z.next_out = reinterpret_cast<Bytef*>(chunk.data());
    z.avail_out = chunk.size();
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&z);
      return base::Fail("gzip: invalid compressed data");
    }
    size_t got = chunk.size() - z.avail_out;
    if (out.size() + got > max_bytes) {
      inflateEnd(&z);
      return base::Fail(base::Error(
          kInflatedTooLarge, "decoded data exceeds " + std::to_string(max_bytes) + " bytes"));
    }
    if (out.size() + got > out.capacity()) {
      // Grown here rather than by append, so that the budget sees every byte it allocates.
      size_t want = std::min(std::max(out.capacity() * 2, out.size() + got + chunk.size()),
                             std::max(max_bytes, out.size() + got));
      if (lease && !lease->Grow(want - out.capacity())) {
        inflateEnd(&z);
        return base::Fail(base::Error(kInflateBudgetSpent, "no memory left for the decoded data"));
      }
      out.reserve(want);
    }
    out.append(chunk.data(), got);
    // The input ran out with no output and no end of stream, as when only the first few header
    // bytes are given.
    if (rc == Z_OK && got == 0 && z.avail_in == 0) {
      inflateEnd(&z);
      return base::Fail("gzip: truncated compressed data");
    }
  }
  inflateEnd(&z);
  return out;
}

}  // namespace ostrel::http

/*
 * Derives stable identifiers from content and cuts page text for embedding. File and page keys
 * wrap a content hash in an Address together with the organization, so equal content in two
 * organizations gets different keys. Chunks counts code points rather than bytes, so a window
 * never splits a character.
 */
#include "ingest/keys.h"

#include <cstdio>

#include "base/crypto.h"
#include "base/utf8.h"
#include "ingest/records.h"
#include "runes/runes.h"

namespace ostrel::ingest {

std::string Hash(std::string_view content) { return base::Sha256Hex(content); }

std::string FileID(std::string_view organization_id, std::string_view content_hash) {
  return Address{std::string(organization_id), std::string(kFilePipeline),
                 std::string(content_hash)}
      .ID();
}

std::string PageKey(std::string_view organization_id, std::string_view render_hash,
                    std::string_view text) {
  return Address{std::string(organization_id), std::string(kPagePipeline),
                 render_hash.empty() ? Hash(text) : std::string(render_hash)}
      .ID();
}

// Feeding the hasher twice gives the hash of the joined string without building it.
std::string TextHash(std::string_view context, std::string_view text) {
  base::Sha256Hasher h;
  h.Update(context);
  h.Update(text);
  return base::HexEncode(h.Finish());
}

std::vector<std::string> Chunks(std::string_view text) {
  // Byte offset of every code point, and of the end.
  std::vector<size_t> at;
  for (size_t i = 0; i < text.size();) {
    at.push_back(i);
    i += base::DecodeRune(text.substr(i)).size;
  }
  size_t n = at.size();
  // The extra offset lets at[end] be read when end equals n.
  at.push_back(text.size());
  std::vector<std::string> chunks;
  for (size_t start = 0;; start += kChunkStep) {
    // Neighbouring windows share 400 code points: 4001 code points give [0, 4000) and [3600,
    // 4001).
    size_t end = std::min(n, start + kChunkRunes);
    std::string_view window = runes::TrimSpace(text.substr(at[start], at[end] - at[start]));
    if (!window.empty()) chunks.emplace_back(window);
    // Stopping at the first window that reaches the end avoids a last chunk made only of text
    // already covered. It also ends the loop for empty text and keeps start within at.
    if (end == n) break;
  }
  return chunks;
}

std::string ChunkContext(std::string_view name, std::chrono::system_clock::time_point modified) {
  // Rounding down, not toward zero, puts times before 1970 on the right day too.
  std::chrono::year_month_day day{std::chrono::floor<std::chrono::days>(modified)};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(day.year()),
                static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()));
  return "Document: " + std::string(name) + " | " + buf + "\n\n";
}

}  // namespace ostrel::ingest

// Keys of derived data, which is keyed by content: a file by the hash of its bytes, a page's
// embeddings by the hash of the text embedded, a page in cloud requests by its render hash or
// its text; and the cutting of a page's text into chunks for embedding.
//
//   std::string hash = ingest::Hash(bytes);           // 64 lower-case hex digits
//   std::string id = ingest::FileID(org, hash);       // the same on every computer
//   for (auto& chunk : ingest::Chunks(page.markdown)) embed(ingest::ChunkContext(name, t) + chunk);
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::ingest {

inline constexpr size_t kChunkRunes = 4000;  // code points of one chunk
inline constexpr size_t kChunkStep = 3600;   // start of one chunk to the next

// The hex SHA-256 of the content.
std::string Hash(std::string_view content);
// The ID of the address {organization, "file", content hash}.
std::string FileID(std::string_view organization_id, std::string_view content_hash);
// The ID of the address {organization, "page", render hash, or the page text's hash without
// one}.
std::string PageKey(std::string_view organization_id, std::string_view render_hash,
                    std::string_view text);
// The hex SHA-256 of the chunk context followed by the page's text.
std::string TextHash(std::string_view context, std::string_view text);
// Windows of 4000 code points starting every 3600, trimmed; blank ones skipped.
std::vector<std::string> Chunks(std::string_view text);
// "Document: <name> | <UTC day of modified>\n\n".
std::string ChunkContext(std::string_view name, std::chrono::system_clock::time_point modified);

}  // namespace ostrel::ingest

// The chunk vectors of an index held in memory for semantic search: the page id of every chunk
// beside one block of floats holding the chunks' vectors one after another, so the cache costs
// the vectors' bytes and a scan reads memory in order.
//
//   ChunkVectors v;
//   v.Add(page_id, blob);                   // a stored embedding, 4-byte little-endian floats
//   auto s = v.Scores(ctx, query);  // one dot product per chunk, in chunk order
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "ingest/embed.h"

namespace ostrel::index {

class ChunkVectors {
 public:
  static constexpr size_t kDimensions = ingest::kEmbeddingDimensions;

  size_t size() const { return pages_.size(); }
  bool empty() const { return pages_.empty(); }
  int64_t page(size_t i) const { return pages_[i]; }
  std::span<const float> vector(size_t i) const {
    return {values_.data() + i * kDimensions, kDimensions};
  }
  // Every vector, one after another.
  const float* data() const { return values_.data(); }

  // Room for n chunks, so loading grows the block once.
  void Reserve(size_t n);
  // Appends a stored vector; a blob of another length (a damaged row) is left out, since it
  // would have no score.
  bool Add(int64_t page, std::string_view blob);
  // Gives back room reserved and not filled.
  void Fit();

  // The dot product of every chunk's vector with the query, in chunk order; none when the
  // query has another length. A large cache is scanned by a few threads at once; an ended
  // context, also one that ends while they start, fails the scan rather than leave chunks
  // unscored.
  base::Result<std::vector<float>> Scores(const base::Context& ctx,
                                          std::span<const float> query) const;

 private:
  // Floats in anonymous memory of their own, given back whole when dropped, grown in place where
  // the kernel can, on huge pages where it gives them (the block is large and read through).
  class Block {
   public:
    Block() = default;
    Block(Block&& other) noexcept;
    Block& operator=(Block&& other) noexcept;
    ~Block();
    const float* data() const { return data_; }
    size_t size() const { return size_; }
    void Reserve(size_t floats);
    void Append(const void* floats, size_t count);
    void Fit();

   private:
    void Map(size_t bytes);
    float* data_ = nullptr;
    size_t size_ = 0;
    size_t mapped_ = 0;  // bytes
  };

  std::vector<int64_t> pages_;
  Block values_;
};

}  // namespace ostrel::index

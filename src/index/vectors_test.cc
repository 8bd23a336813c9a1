// The vector cache: stored blobs kept in one block, damaged ones left out, and the scan that
// a large cache splits over threads giving every chunk its own dot product.
#include "index/vectors.h"

#include <gtest/gtest.h>

#include <cmath>

namespace ostrel::index {
namespace {

std::vector<float> Pattern(size_t chunk) {
  std::vector<float> v(ChunkVectors::kDimensions);
  for (size_t k = 0; k < v.size(); ++k) {
    v[k] = static_cast<float>(static_cast<int>((chunk * 31 + k * 17) % 97) - 48) / 97.0f;
  }
  return v;
}

TEST(ChunkVectorsTest, KeepsWellFormedBlobsInOrder) {
  ChunkVectors v;
  v.Reserve(3);
  EXPECT_TRUE(v.Add(7, ingest::EncodeVector(Pattern(0))));
  EXPECT_FALSE(v.Add(8, ingest::EncodeVector(std::vector<float>(512, 1.0f))));
  EXPECT_FALSE(v.Add(9, ""));
  EXPECT_TRUE(v.Add(7, ingest::EncodeVector(Pattern(1))));
  v.Fit();
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v.page(0), 7);
  EXPECT_EQ(v.page(1), 7);
  std::vector<float> second = Pattern(1);
  EXPECT_TRUE(std::equal(second.begin(), second.end(), v.vector(1).begin()));

  base::Context ctx = base::Context::Background();
  std::vector<float> query(ChunkVectors::kDimensions, 0.0f);
  query[2] = 1;
  std::vector<float> scores = v.Scores(ctx, query).value();
  ASSERT_EQ(scores.size(), 2u);
  EXPECT_EQ(scores[0], Pattern(0)[2]);
  EXPECT_EQ(scores[1], Pattern(1)[2]);
  // A query of another length scores nothing.
  EXPECT_TRUE(v.Scores(ctx, std::vector<float>(3, 1.0f)).value().empty());
}

TEST(ChunkVectorsTest, LargeCacheScoresEveryChunkAsASmallOneDoes) {
  // The pattern repeats every 97 chunks, so a cache of 97, scanned on this thread, holds every
  // score; the large one is split over threads, its last share shorter than the others.
  std::vector<std::string> blobs;
  ChunkVectors small;
  for (size_t i = 0; i < 97; ++i) {
    blobs.push_back(ingest::EncodeVector(Pattern(i)));
    ASSERT_TRUE(small.Add(static_cast<int64_t>(i), blobs.back()));
  }
  const size_t n = 2 * 16384 + 7;
  ChunkVectors large;
  large.Reserve(n);
  for (size_t i = 0; i < n; ++i) ASSERT_TRUE(large.Add(static_cast<int64_t>(i), blobs[i % 97]));
  base::Context ctx = base::Context::Background();
  std::vector<float> query = ingest::Normalized(Pattern(1000));
  std::vector<float> want = small.Scores(ctx, query).value();
  std::vector<float> scores = large.Scores(ctx, query).value();
  ASSERT_EQ(scores.size(), n);
  for (size_t i = 0; i < n; ++i) ASSERT_EQ(scores[i], want[i % 97]) << "chunk " << i;
  // And the small scan is the dot product.
  for (size_t i = 0; i < 97; ++i) {
    std::vector<float> c = Pattern(i);
    double dot = 0;
    for (size_t k = 0; k < c.size(); ++k) dot += static_cast<double>(c[k]) * query[k];
    EXPECT_NEAR(want[i], dot, 1e-4) << "chunk " << i;
  }
  // Ended before the threads start: no scores rather than some.
  auto [ended, cancel] = base::WithCancel(ctx);
  cancel();
  EXPECT_FALSE(large.Scores(ended, query));
}

}  // namespace
}  // namespace ostrel::index

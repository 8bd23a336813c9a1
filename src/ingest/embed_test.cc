/*
 * Checks Embed against two fake embedders: Answering returns vectors made by the test and records
 * what it was asked, and ContextBound answers with the state of the context. Batches may run on
 * several threads, so both fakes guard what they record, and the tests do not rely on the order of
 * the calls. The byte form of vectors is compared with what numpy reads and writes, bit for bit.
 */
#include "ingest/embed.h"

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <mutex>
#include <random>

#include "base/crypto.h"
#include "ingest/python_test.h"

namespace ostrel::ingest {
namespace {

// Answers every call with the vectors `make` gives for its texts, and records the pages each
// call saw.
class Answering : public llm::Embedder {
 public:
  // Has to be set before Embed is called; calling an empty std::function throws. It runs under the
  // lock, so a test's lambda needs no guard of its own.
  std::function<std::vector<std::vector<float>>(std::span<const std::string>)> make;
  base::Result<std::vector<std::vector<float>>> Embed(const base::Context& ctx,
                                                      std::span<const std::string> texts,
                                                      int dimensions) override {
    std::lock_guard lock(mu);
    dims.push_back(dimensions);
    seen.push_back(IndexedPages(ctx));
    return make(texts);
  }
  std::mutex mu;
  std::vector<int> dims;
  std::vector<std::vector<IndexedPage>> seen;
};

// Already of length one, so Embed's scaling leaves it as it is and tests can compare with ==. The
// check on n keeps v[0] from being touched in an empty vector.
std::vector<float> Unit(size_t n = 1024) {
  std::vector<float> v(n, 0);
  if (n) v[0] = 1;
  return v;
}

TEST(Embed, NoInputs) {
  Answering e;
  e.make = [](auto) { return std::vector<std::vector<float>>{}; };
  Embedded got = Embed(base::Context::Background(), e, {}, {});
  EXPECT_TRUE(got.vectors.empty());
  EXPECT_FALSE(got.error);
  // No inputs make no batch, so the embedder is not called at all.
  EXPECT_TRUE(e.dims.empty());
}

TEST(Embed, InvalidVectors) {
  std::vector<float> nan = Unit(), inf = Unit();
  nan[5] = std::numeric_limits<float>::quiet_NaN();
  inf[7] = std::numeric_limits<float>::infinity();
  struct Case {
    std::vector<float> bad;
    std::string message;
  };
  // One value too few, a NaN, an infinity, and all zeros, which has no direction to scale to unit
  // length.
  const Case cases[] = {
      {Unit(1023), "the embedding model returned an invalid vector"},
      {nan, "the embedding model returned an invalid vector"},
      {inf, "the embedding model returned an invalid vector"},
      {std::vector<float>(1024, 0), "the embedding model returned an invalid vector"},
  };
  std::vector<std::string> inputs = {"a", "b", "c"};
  for (const Case& c : cases) {
    Answering e;
    // The bad vector sits between two good ones, to show what happens on either side of it.
    e.make = [&](auto) { return std::vector<std::vector<float>>{Unit(), c.bad, Unit()}; };
    Embedded got = Embed(base::Context::Background(), e, inputs, {});
    ASSERT_TRUE(got.error);
    EXPECT_EQ(got.error->Message(), c.message);
    // The vector before the invalid one stays; those after it are not stored.
    EXPECT_EQ(got.vectors[0], Unit());
    EXPECT_TRUE(got.vectors[1].empty());
    EXPECT_TRUE(got.vectors[2].empty());
  }
  Answering short_answer;
  short_answer.make = [](auto) { return std::vector<std::vector<float>>{Unit()}; };
  Embedded got = Embed(base::Context::Background(), short_answer, inputs, {});
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->Message(), "the embedding model returned the wrong number of vectors");
  // A single entry: the three inputs went out in one request.
  EXPECT_EQ(short_answer.dims, std::vector<int>{1024});
}

TEST(Embed, EachBatchSeesItsPages) {
  std::vector<std::string> inputs(20, "x");
  std::vector<IndexedPage> pages;
  // Each page has a different key, so a batch given the wrong slice would not compare equal.
  for (int i = 0; i < 20; ++i) pages.push_back({{"f", 20}, "k" + std::to_string(i)});
  Answering e;
  e.make = [](std::span<const std::string> t) {
    return std::vector<std::vector<float>>(t.size(), Unit());
  };
  Embedded got = Embed(base::Context::Background(), e, inputs, pages);
  ASSERT_FALSE(got.error);
  ASSERT_EQ(e.seen.size(), 2u);
  // The two calls can arrive in either order. Twenty inputs split into 16 and 4, so sorting by
  // size puts the first batch first.
  std::sort(e.seen.begin(), e.seen.end(), [](auto& a, auto& b) { return a.size() > b.size(); });
  EXPECT_EQ(e.seen[0], std::vector<IndexedPage>(pages.begin(), pages.begin() + 16));
  EXPECT_EQ(e.seen[1], std::vector<IndexedPage>(pages.begin() + 16, pages.end()));
}

// Fails every call with the context's error, as a real embedder does once it has ended.
class ContextBound : public llm::Embedder {
 public:
  base::Result<std::vector<std::vector<float>>> Embed(const base::Context& ctx,
                                                      std::span<const std::string>, int) override {
    calls.fetch_add(1);
    // Once the context has ended, this error reaches Embed only if Embed passes on the caller's
    // context and not the one without cancellation that the group runs under.
    if (auto s = ctx.Check(); !s) return base::Fail(s.error());
    return std::vector<std::vector<float>>{};
  }
  std::atomic<int> calls{0};
};

TEST(Embed, CancelledContextStillStartsEveryBatch) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  ContextBound e;
  std::vector<std::string> inputs(50, "x");
  Embedded got = Embed(ctx, e, inputs, {});
  // Fifty inputs make batches of 16, 16, 16 and 2. Each is called and each leaves its own error,
  // hence four joined errors below.
  EXPECT_EQ(e.calls.load(), 4);
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->joined().size(), 4u);
  EXPECT_TRUE(got.error->Is(base::kCanceled));
  for (const auto& v : got.vectors) EXPECT_TRUE(v.empty());
}

TEST(Normalized, Scales) {
  std::vector<float> v(1024, 0);
  v[0] = 3;
  v[1] = 4;
  std::vector<float> n = Normalized(v);
  // The norm of 3 and 4 is sqrt(9 + 16) = 5, so the values become 3/5 and 4/5.
  EXPECT_EQ(n[0], 0.6f);
  EXPECT_EQ(n[1], 0.8f);
  EXPECT_EQ(n[2], 0);
  std::vector<float> zero(4, 0);
  EXPECT_EQ(Normalized(zero), zero);
}

// numpy reads the bytes as little-endian float32 and writes each value's bits back in hex.
constexpr char kNumpyScript[] = R"py(
import sys, numpy
data = bytes.fromhex(sys.stdin.read().strip())
values = numpy.frombuffer(data, dtype='<f4')
print(len(values))
print(values.view('<u4').astype('>u4').tobytes().hex())
out = numpy.array([1.5, -0.0, 3.4028235e38, 1e-45], dtype='<f4')
print(out.tobytes().hex())
)py";

TEST(EncodeVector, NumpyReadsTheBits) {
  std::vector<float> v(1024);
  std::mt19937 rng(3);
  // The mask clears the lowest exponent bit, so the exponent is never all ones and no value is a
  // NaN or an infinity. The fixed seed gives the same values on each run.
  for (float& x : v) x = std::bit_cast<float>(static_cast<uint32_t>(rng()) & 0xFF7FFFFFu);
  // The smallest denormal and negative zero are set by hand, as random bits would hardly ever
  // produce them.
  v[0] = std::numeric_limits<float>::denorm_min();
  v[1] = -0.0f;
  std::string bytes = EncodeVector(v);
  ASSERT_EQ(bytes.size(), 4096u);
  EXPECT_EQ(DecodeVector(bytes).size(), 1024u);
  for (size_t i = 0; i < v.size(); ++i) {
    // Compared as bits because == takes -0.0 and 0.0 for equal.
    EXPECT_EQ(std::bit_cast<uint32_t>(DecodeVector(bytes)[i]), std::bit_cast<uint32_t>(v[i]));
  }
  std::istringstream out(testing::RunPython(kNumpyScript, base::HexEncode(bytes)));
  std::string count, bits, theirs;
  std::getline(out, count);
  std::getline(out, bits);
  std::getline(out, theirs);
  EXPECT_EQ(count, "1024");
  std::string want;
  for (float x : v) {
    char buf[9];
    // Eight hex digits with the highest first, the order in which the script prints after turning
    // the values to big-endian; the ninth byte of buf is for the NUL.
    std::snprintf(buf, sizeof buf, "%08x", std::bit_cast<uint32_t>(x));
    want += buf;
  }
  EXPECT_EQ(bits, want);
  // The other direction: bytes written by numpy, read by DecodeVector. The sign of the zero needs
  // the separate check below, since == does not see it.
  auto back = DecodeVector(base::HexDecode(theirs).value());
  EXPECT_EQ(back, (std::vector<float>{1.5f, -0.0f, 3.4028235e38f, 1e-45f}));
  EXPECT_TRUE(std::signbit(back[1]));
}

// The name is spelled out rather than built from kEmbeddingDimensions, so a change of that
// constant fails here.
TEST(VectorsPipeline, Name) { EXPECT_EQ(VectorsPipeline(), "vectors-v1/qwen3-embedding-8b-1024"); }

}  // namespace
}  // namespace ostrel::ingest

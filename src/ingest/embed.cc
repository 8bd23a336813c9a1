/*
 * Splits the inputs into batches, has the embedder answer them in parallel and puts each vector at
 * the index of its input. Tasks write to separate slots of arrays sized beforehand, so they need
 * no lock, and the errors are read only after the group has been waited for. The encoding works on
 * the bits of each float, so it keeps every value exactly and does not depend on the byte order of
 * the machine.
 */
#include "ingest/embed.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "base/task_group.h"

namespace ostrel::ingest {
namespace {

constexpr base::ErrorKind kWrongCount{"the embedding model returned the wrong number of vectors"};
constexpr base::ErrorKind kInvalidVector{"the embedding model returned an invalid vector"};

}  // namespace

std::string VectorsPipeline() {
  return "vectors-v1/qwen3-embedding-8b-" + std::to_string(kEmbeddingDimensions);
}

Embedded Embed(const base::Context& ctx, llm::Embedder& embedder,
               std::span<const std::string> inputs, std::span<const IndexedPage> pages) {
  Embedded out;
  out.vectors.resize(inputs.size());
  // Only the slot of a batch's first input is used: 50 inputs use 0, 16, 32 and 48.
  std::vector<std::optional<base::Error>> errors(inputs.size());
  {
    // Every batch starts even when ctx has ended; the embedder answers each with its error.
    base::TaskGroup group(base::WithoutCancel(ctx), kEmbeddingRequests);
    for (size_t first = 0; first < inputs.size(); first += kEmbeddingBatch) {
      size_t n = std::min(kEmbeddingBatch, inputs.size() - first);
      // first and n are copied because they change with each turn; the rest is borrowed and
      // outlives the Wait below.
      group.Go([&, first, n](const base::Context&) -> base::Status {
        base::Context batch_ctx = ctx;
        if (!pages.empty()) {
          // pages, when given, needs an entry for each input, or these iterators run past its end.
          batch_ctx = WithIndexedPages(
              ctx, std::vector<IndexedPage>(pages.begin() + first, pages.begin() + first + n));
        }
        auto got = embedder.Embed(batch_ctx, inputs.subspan(first, n), kEmbeddingDimensions);
        if (!got) {
          errors[first] = got.error();
        } else if (got->size() != n) {
          errors[first] = base::Error(kWrongCount);
        } else {
          for (size_t i = 0; i < n; ++i) {
            if (!llm::ValidEmbedding((*got)[i], kEmbeddingDimensions)) {
              errors[first] = base::Error(kInvalidVector);
              // Vectors already stored from this batch stay; the later ones remain empty.
              break;
            }
            out.vectors[first + i] = Normalized((*got)[i]);
          }
        }
        // Failures travel through errors, so the group sees only successes.
        return {};
      });
    }
    (void)group.Wait();
  }
  std::vector<base::Error> failed;
  for (auto& e : errors) {
    if (e) failed.push_back(std::move(*e));
  }
  if (failed.size() == 1) {
    out.error = std::move(failed.front());
  } else if (!failed.empty()) {
    out.error = base::Error::Join(std::move(failed));
  }
  return out;
}

std::vector<float> Normalized(std::span<const float> vector) {
  // In float, the square of a value above about 1.8e19 would overflow.
  double sum = 0;
  for (float v : vector) sum += static_cast<double>(v) * static_cast<double>(v);
  auto norm = static_cast<float>(std::sqrt(sum));
  if (norm == 0) return std::vector<float>(vector.begin(), vector.end());
  std::vector<float> out(vector.size());
  for (size_t i = 0; i < vector.size(); ++i) out[i] = vector[i] / norm;
  return out;
}

std::string EncodeVector(std::span<const float> vector) {
  std::string out(vector.size() * 4, '\0');
  for (size_t i = 0; i < vector.size(); ++i) {
    uint32_t bits = std::bit_cast<uint32_t>(vector[i]);
    // Lowest byte first: 1.0f is 0x3F800000 and gives 00 00 80 3F.
    for (int b = 0; b < 4; ++b) out[i * 4 + b] = static_cast<char>(bits >> (8 * b));
  }
  return out;
}

std::vector<float> DecodeVector(std::string_view bytes) {
  // Bytes after the last whole four are ignored: 10 bytes give 2 values.
  std::vector<float> out(bytes.size() / 4);
  for (size_t i = 0; i < out.size(); ++i) {
    uint32_t bits = 0;
    // Without the unsigned cast, a byte of 0x80 or more could be sign-extended and overwrite the
    // higher bits.
    for (int b = 0; b < 4; ++b)
      bits |= uint32_t{static_cast<unsigned char>(bytes[i * 4 + b])} << (8 * b);
    out[i] = std::bit_cast<float>(bits);
  }
  return out;
}

}  // namespace ostrel::ingest

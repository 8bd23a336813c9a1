// Turning chunk texts into vectors for semantic search: batches of 16 sent to an embedder, at
// most 4 in flight, every vector checked and scaled to unit length; and the byte form in which
// vectors are stored and shared.
//
//   ingest::Embedded e = ingest::Embed(ctx, embedder, inputs, pages);
//   // e.vectors[i] is empty where its batch failed; e.error joins the failures in input order
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "ingest/markers.h"
#include "llm/model.h"

namespace ostrel::ingest {

inline constexpr int kEmbeddingDimensions = 1024;
inline constexpr size_t kEmbeddingBatch = 16;    // inputs of one request
inline constexpr size_t kEmbeddingRequests = 4;  // requests in flight
inline constexpr size_t kEmbeddingInputs = 64;   // inputs the index gathers for one Embed

// The pipeline under which a file's vectors are sealed.
std::string VectorsPipeline();

struct Embedded {
  std::vector<std::vector<float>> vectors;  // one per input; empty where its batch failed
  std::optional<base::Error> error;         // the failed batches' errors, joined
};

// pages: empty, or the page of each input (the embedder sees each batch's through
// IndexedPages).
Embedded Embed(const base::Context& ctx, llm::Embedder& embedder,
               std::span<const std::string> inputs, std::span<const IndexedPage> pages);

// The vector divided by its Euclidean norm; the vector itself when the norm is 0.
std::vector<float> Normalized(std::span<const float> vector);

// 4 bytes a value: the single-precision bits in little-endian order.
std::string EncodeVector(std::span<const float> vector);
std::vector<float> DecodeVector(std::string_view bytes);

}  // namespace ostrel::ingest

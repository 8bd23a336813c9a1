/*
 * Passes a streaming callback along in a context under a key private to this file, and holds small
 * helpers for completion options and embeddings.
 */
#include "llm/model.h"

#include <algorithm>
#include <cmath>

namespace ostrel::llm {

namespace {

inline const base::ContextKey<ContentWatchFunc> kContentWatchKey;

}  // namespace

base::Context WithContentWatch(const base::Context& ctx, ContentWatchFunc watch) {
  return base::WithValue(ctx, kContentWatchKey, std::move(watch));
}

ContentWatchFunc ContentWatch(const base::Context& ctx) {
  const ContentWatchFunc* watch = ctx.Value(kContentWatchKey);
  return watch != nullptr ? *watch : ContentWatchFunc();
}

bool ToolsOptional(std::span<const CompleteOption> options) {
  return std::ranges::find(options, CompleteOption::kOptionalTools) != options.end();
}

std::string EmbeddingQuery(std::string_view query) {
  std::string out =
      "Instruct: Given a question, retrieve document passages that provide evidence to answer "
      "it.\nQuery: ";
  out += query;
  return out;
}

bool ValidEmbedding(std::span<const float> vector, int dimensions) {
  // The sign test must come first: cast to size_t, -1 would become a huge length.
  if (dimensions < 0 || vector.size() != static_cast<size_t>(dimensions)) return false;
  double sum = 0;
  for (float v : vector) {
    if (!std::isfinite(v)) return false;
    // Squared as double because tiny floats would vanish otherwise: 1e-30 squared is 0 in float.
    sum += static_cast<double>(v) * v;
  }
  return sum > 0;
}

}  // namespace ostrel::llm

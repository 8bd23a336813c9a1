// The three model interfaces, the options and context hook of a completion, and the errors a
// completion can end with.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "llm/message.h"

namespace ostrel::llm {

// The most texts one Embed call is given.
inline constexpr size_t kMaxEmbeddingInputs = 16;

// An option of a completion.
enum class CompleteOption : int {
  // The model may answer without calling a tool.
  kOptionalTools = 1,
};

// A completion ended without a final message.
inline constexpr base::ErrorKind kErrInvalidCompletion{
    "LLM inference did not return a complete answer"};
// The model stopped at its output token limit.
inline constexpr base::ErrorKind kErrTokenLimit{"LLM inference reached its token limit"};
// The provider refused the request as invalid.
inline constexpr base::ErrorKind kErrRequestRejected{"LLM provider rejected the request"};
// A tool's arguments could not be decoded or failed the tool's own checks.
inline constexpr base::ErrorKind kErrInvalidToolArguments{"invalid tool arguments"};

// Every implementation returns one "assistant" message with the final text in `content` and
// the tool calls in the model's order; honours kOptionalTools anywhere among the options;
// calls the context's content watch (on the caller's thread, while Complete runs) with the
// whole text streamed so far each time it grows; fails with kErrInvalidCompletion when the
// stream ends without a final message, wraps kErrTokenLimit and kErrRequestRejected where
// they apply, and ends with the context's error when the context ends.
class Completer {
 public:
  virtual ~Completer() = default;
  virtual base::Result<Message> Complete(const base::Context& ctx,
                                         std::span<const Message> messages,
                                         std::span<const Tool> tools,
                                         std::span<const CompleteOption> options) = 0;
};

// One vector of `dimensions` values per text, in order.
class Embedder {
 public:
  virtual ~Embedder() = default;
  virtual base::Result<std::vector<std::vector<float>>> Embed(const base::Context& ctx,
                                                              std::span<const std::string> texts,
                                                              int dimensions) = 0;
};

// One relevance score per document, in order; higher is more relevant.
class Reranker {
 public:
  virtual ~Reranker() = default;
  virtual base::Result<std::vector<double>> Rerank(const base::Context& ctx, std::string_view query,
                                                   std::span<const std::string> documents) = 0;
};

// Receives the whole answer text streamed so far.
using ContentWatchFunc = std::function<void(std::string_view text)>;

// A child of ctx that carries the content watch.
base::Context WithContentWatch(const base::Context& ctx, ContentWatchFunc watch);
// The watch ctx carries; an empty function when it carries none.
ContentWatchFunc ContentWatch(const base::Context& ctx);

// Whether `options` holds kOptionalTools.
bool ToolsOptional(std::span<const CompleteOption> options);

// The text to embed for a search query. Document passages are embedded as they are.
std::string EmbeddingQuery(std::string_view query);

// Whether the vector has exactly `dimensions` finite values whose squares sum above 0.
bool ValidEmbedding(std::span<const float> vector, int dimensions);

}  // namespace ostrel::llm

// The model adapters over the cloud's InferenceService: completion, embedding and reranking
// through the llm interfaces, each paid for by the organization its Organization function names.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "cloud/client.h"
#include "llm/model.h"

namespace ostrel::cloud {

// The id of the organization that pays for a cloud call. Every adapter asks it once per call,
// before anything is sent, and returns its error unchanged.
using Organization = std::function<base::Result<std::string>(const base::Context& ctx)>;

// A completer of `model` (empty: the cloud's default model); `think` asks for low reasoning.
std::unique_ptr<llm::Completer> Completer(Client client, Organization organization,
                                          std::string model, bool think);
std::unique_ptr<llm::Embedder> Embedder(Client client, Organization organization);
std::unique_ptr<llm::Reranker> Reranker(Client client, Organization organization);

// A cloud refusal as the llm errors read it: Unauthenticated is kErrSignedOut, InvalidArgument
// wraps llm::kErrRequestRejected, ResourceExhausted (but a rate limit) wraps
// llm::kErrTokenLimit; anything else passes unchanged.
base::Error InferenceError(base::Error error);

}  // namespace ostrel::cloud

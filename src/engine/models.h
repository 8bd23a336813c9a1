// The model factory of the chat turns: a cloud completion client of a model, paid for by the
// organization that is current when each call is made.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "cloud/client.h"
#include "cloud/inference.h"
#include "llm/model.h"

namespace ostrel::engine {

// `model` empty: the cloud's default model; `reasoning` asks for reasoning.
using ModelFactory =
    std::function<std::unique_ptr<llm::Completer>(const std::string& model, bool reasoning)>;

// Every client it makes asks `organization` at call time.
ModelFactory NewModelFactory(cloud::Client cloud, cloud::Organization organization);

}  // namespace ostrel::engine

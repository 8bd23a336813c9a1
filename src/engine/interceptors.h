// The engine API's server interceptors.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/error.h"
#include "rpc/interceptor.h"

namespace ostrel::validate {
class Validator;
}

namespace ostrel::engine {

// The cloud's refusal of this engine's version, when it holds one.
using VersionRefusal = std::function<std::optional<base::Error>()>;

// Refuses a request that breaks a rule of its schema with InvalidArgument and the violations.
std::shared_ptr<rpc::Interceptor> Validation(std::shared_ptr<validate::Validator> validator);

// Re-issues an error received from the cloud as the engine's own: same code (Unknown when it
// has none) and message, the cloud's error as its cause, without the cloud's details.
std::shared_ptr<rpc::Interceptor> CloudRefusals();

// While the cloud refuses this engine's version, any failed request gets that refusal.
std::shared_ptr<rpc::Interceptor> UnsupportedVersion(VersionRefusal refusal);

// The chain, outermost first: validation, cloud refusals, version refusal. A refused request is
// answered as if the handler had refused it, so the refusal passes the other two.
std::vector<std::shared_ptr<rpc::Interceptor>> EngineInterceptors(
    std::shared_ptr<validate::Validator> validator, VersionRefusal refusal);

}  // namespace ostrel::engine

// The failure tag at the head of a refusal's message: lower-case words joined by underscores
// (at least two), followed by ":" or the end, as in "source_exists: the folder is already a
// source".
#pragma once

#include <string>

#include "base/error.h"

namespace ostrel::base {

// The tag of the first RPC error through the chain, or "" when there is no RPC error or its
// message has no tag.
std::string FailureTag(const Error& err);

}  // namespace ostrel::base

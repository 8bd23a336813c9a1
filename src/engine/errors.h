// The errors every engine service returns to the app.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace ostrel::engine {

// Unauthenticated "sign in with your Ostrel AI account".
const base::Error& ErrSignedOut();

// A refusal the app acts on: `code` with the message tag + ": " + message.
base::Error Failed(base::Code code, std::string_view tag, std::string_view message);

// The failure tag at the head of an RPC error's message (lower-case words joined by
// underscores, at least two, followed by ":" or the end), or "".
std::string ErrorCode(const base::Error& err);

// Logs "engine request failed" and hides the failure: Internal "the engine could not complete
// the request".
base::Error Internal(const base::Error& err);

// The app's error for a failed cloud call made under the request context `ctx`.
base::Error CloudFailure(const base::Context& ctx, const base::Error& err);

}  // namespace ostrel::engine

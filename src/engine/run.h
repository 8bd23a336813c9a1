// The engine's start-up, serving and stop.
#pragma once

#include "base/error.h"
#include "engine/flags.h"

namespace ostrel::engine {

class RunContext;

// Starts the engine from its flags and serves until the run context ends; returns only when
// the engine has stopped. An error is the reason the engine failed.
base::Status Run(const Flags& flags, RunContext& run);

}  // namespace ostrel::engine

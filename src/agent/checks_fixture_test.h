// A small stand-in for the number and value toolkit, enough for the builder's and the value
// grounding's own tests: plain values, words, both notations, whole-value search.
#pragma once

#include "agent/grounding_hooks.h"

namespace ostrel::agent::testing {

GroundingChecks TestChecks();

}  // namespace ostrel::agent::testing

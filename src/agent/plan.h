// update_plan: the model shows the user the steps of a request with several parts while the
// turn works on it. Every accepted call replaces the whole plan and is sent as a plan event.
#pragma once

#include "agent/run.h"
#include "agent/types.h"

namespace ostrel::agent {

inline constexpr size_t kMaxPlanSteps = 8;
inline constexpr size_t kMaxPlanStepRunes = 80;

// The update_plan tool; an accepted plan replaces state->plan and goes to the event sink of the
// call's context. A refused call changes nothing and emits nothing.
Tool UpdatePlanTool(OwnState* state);

}  // namespace ostrel::agent

// ask_user: the model ends its turn with a question whose answer the user gives in the app, by
// picking one of a few short answers (choices) or by filling a short form. The tool asks
// nothing itself; it keeps the choices or the form on the turn and stops the gathering.
#pragma once

#include <string>

#include "agent/run.h"
#include "agent/types.h"

namespace ostrel::agent {

inline constexpr size_t kMinChoices = 2;
inline constexpr size_t kMaxChoices = 6;
inline constexpr size_t kMaxChoiceRunes = 80;
inline constexpr size_t kMaxFormFields = 5;
inline constexpr size_t kMaxFieldLabelRunes = 80;
inline constexpr size_t kMaxFieldValueRunes = 500;

// The ask_user tool; an accepted call records its choices or form on *state and sets the stop
// reason "user_choice" or "user_form". A refused call leaves *state as it was.
Tool AskUserTool(OwnState* state);

// The sentence the finish instruction adds for choices, and for a form.
std::string ChoicesFeedback(const Choices& choices);
std::string FormFeedback(const Form& form);

}  // namespace ostrel::agent

// Run answers one question as one turn: the model is called in rounds with the caller's tools and
// the agent's own, under fixed budgets, retrieval stops for a stated reason, the model writes the
// answer, and the grounded answer comes back with what waits for the user.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/evidence.h"
#include "agent/oneshot.h"
#include "agent/types.h"
#include "agent/writer.h"
#include "base/context.h"
#include "base/error.h"

namespace ostrel::agent {

// The turn's time, and the part of it kept for writing the answer after retrieval stopped.
inline constexpr std::chrono::seconds kAskTimeout{600};
inline constexpr std::chrono::seconds kAskAnswerReserve{120};
inline constexpr int kAskRounds = 6;
inline constexpr int kAskFruitlessRounds = 3;
inline constexpr int kAskInvalidAnswers = 2;
inline constexpr int kAskWriteAttempts = 2;

// What the agent's own tools leave on the turn: they read and set the stop reason and keep what
// the answer carries.
struct OwnState {
  std::string finalization;  // the stop reason; empty while retrieval goes on
  std::optional<Choices> choices;
  std::optional<Form> form;
  std::vector<Chart> charts;
  std::vector<PlanStep> plan;
};

// The agent's built-in tools and its answer builder, each made by the change that owns it. A
// tool whose maker is missing is not offered, and its prompt line is left out.
struct Builtins {
  std::function<Tool()> calculate;
  std::function<Tool(OwnState* state)> ask_user;
  std::function<Tool(OwnState* state)> show_chart;
  std::function<Tool(OwnState* state)> update_plan;
  std::function<Tool(std::function<const std::vector<Scan>&()> scans)> join_scans;
  // The sentences the finish instruction adds for choices and for a form.
  std::function<std::string(const Choices&)> choices_feedback;
  std::function<std::string(const Form&)> form_feedback;
  std::function<std::unique_ptr<AnswerBuilder>(const Evidence& evidence, std::string question)>
      new_builder;
};

// The built-in tools and the answer builder of this build.
const Builtins& DefaultBuiltins();

struct RunResult {
  Answer answer;
  AgentStats stats;
  std::optional<base::Error> error;
};

// Both opts.llm and opts.plain must be set; a missing one stops the process.
RunResult Run(const base::Context& ctx, const RunOptions& opts);
// Run with the given built-ins (tests script them).
RunResult RunWith(const base::Context& ctx, const RunOptions& opts, const Builtins& builtins);
// The same, taking the toolsets' tools over instead of copying them.
RunResult Run(const base::Context& ctx, RunOptions&& opts);
RunResult RunWith(const base::Context& ctx, RunOptions&& opts, const Builtins& builtins);

// ---- Texts shared with toolsets ----

// Whether a result with text from outside the person's sources was read earlier in the turn.
base::Context WithThirdParty(const base::Context& ctx, bool third_party);
bool ReadThirdParty(const base::Context& ctx);

// The action of a pending call as the model reads it: the quoted title, then " of " and the
// connector's name when it has one.
std::string Action(const PendingToolCall& call);
// The note toolsets add to their context line after the user declined their pending action.
std::string DeclinedNote(const PendingToolCall& call);

// A Toolset prefetch function that runs the calls in order and stops quietly once retrieval
// stopped.
std::function<base::Status(const ToolCaller&)> Prefetch(std::vector<PrefetchCall> calls);

// A tool result of an expected failure: {"error": message} with the code.
ToolResult Failure(std::string_view code, std::string_view message);

}  // namespace ostrel::agent

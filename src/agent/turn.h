// The state of one running turn and its operations, shared by the turn loop, the tool calls,
// prefetch and the deferred tools. Everything here runs on the turn's own thread.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/evidence.h"
#include "agent/run.h"
#include "agent/types.h"
#include "agent/writer.h"
#include "base/context.h"
#include "llm/message.h"

namespace ostrel::agent {

// Tool calls executed per model reply.
inline constexpr size_t kMaxTurnToolCalls = 5;
// Largest size of one result, total size of all results of a turn, size of each image.
inline constexpr size_t kAskResultBytes = 80000;
inline constexpr size_t kAskContextBytes = 240000;
inline constexpr size_t kAskImageBytes = 4000;
// Calls of instruction tools (skills) per turn.
inline constexpr int kAskSkillCalls = 8;
// find_tools: tools offered per call, deferred tools named in the note, query length.
inline constexpr size_t kMaxFoundTools = 5;
inline constexpr size_t kMaxListedTools = 40;
inline constexpr size_t kMaxFindToolsQueryRunes = 200;

// A refused model reply: a failure code and the text the model reads.
struct Refusal {
  std::string code;
  std::string text;
};

class Turn {
 public:
  Turn(const base::Context& parent, const RunOptions& opts, const Builtins& builtins);
  // Takes the toolsets' tools over at the start instead of copying them: `opts` keeps its
  // toolsets' prompts, contexts and prefetches, without their tools.
  Turn(const base::Context& parent, RunOptions&& opts, const Builtins& builtins);
  ~Turn();
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

  RunResult Run();

  // ---- tool calls ----
  // The first problem of a reply's calls, as an "invalid_tool_call" refusal.
  std::optional<Refusal> CheckToolCalls(const llm::Message& reply) const;
  base::Status RunToolCalls(const llm::Message& reply);
  base::Result<ToolResult> ExecuteTool(const llm::ToolCall& call, const Tool& tool);
  struct Resolved {
    const Tool* tool = nullptr;  // held by the turn until it ends
    bool deferred = false;
  };
  std::optional<Resolved> ResolveTool(std::string_view name) const;
  std::string JoinNote();

  // ---- prefetch ----
  base::Status PrefetchAll();
  base::Result<ToolResult> PrefetchCall(const Tool& tool, std::string_view arguments);

  // ---- deferred tools ----
  Tool FindToolsTool();
  std::vector<const Tool*> FindTools(std::string_view query);
  void Offer(const Tool* tool);

  // ---- the loop ----
  void Note(std::string_view content);
  std::string FinalizationReason() const;
  std::string FinishInstruction() const;
  bool Retrieves() const;

 private:
  // The outcome of a round or a phase: an answer, an error, or neither.
  struct Outcome {
    std::optional<Answer> answer;
    std::optional<base::Error> error;
  };
  // A read reply: an answer, a refusal, or calls to run (neither).
  struct Reading {
    std::optional<Answer> answer;
    std::optional<Refusal> refusal;
  };

  void Start();
  void BuildMessages();
  Outcome MakeAnswer();
  Outcome Gather();
  Outcome Round(const base::Context& call_ctx, std::string_view stage,
                const std::vector<const Tool*>& offered);
  Reading Read(const base::Result<llm::Message>& reply);
  void Reject(const Refusal& refusal);
  Outcome MakeOutputs();
  Outcome Write();
  void End(Answer& answer, bool failed);
  base::Result<llm::Message> Complete(std::string_view stage, llm::Completer& completer,
                                      const base::Context& call_ctx,
                                      const std::vector<const Tool*>& offered);
  // `fresh` holds until the call's first text reaches the writer.
  void StepWatch(std::string_view text, bool& fresh);
  void CloseStep(bool failed);
  void Emit(Event event);
  std::string SystemPrompt() const;
  std::string TurnContext() const;
  bool Waits() const;
  int64_t Progress() const;
  void CountCall(const std::string& name);

  const RunOptions& opts_;
  RunOptions* taken_ = nullptr;  // the same, when its tools are taken over
  bool retrieves_ = false;       // a toolset offers a tool that is not instructions
  const Builtins& builtins_;
  base::Context parent_;
  base::Context ctx_;
  base::CancelFunc cancel_ctx_;
  base::Context retrieval_;
  base::CancelFunc cancel_retrieval_;

  // The toolsets' lists, held rather than copied (shared ones serve other turns too), and the
  // tools the turn makes itself; tools_ and deferred_ point into them.
  std::vector<std::shared_ptr<const std::vector<Tool>>> held_;
  std::deque<Tool> made_;
  std::vector<const Tool*> tools_;
  std::vector<const Tool*> deferred_;
  std::vector<std::string> found_;
  // The prompt lines and the context line of the agent's own tools.
  std::string own_prompt_;
  std::string own_context_;

  std::vector<llm::Message> messages_;
  Evidence evidence_;
  AgentStats stats_;
  int64_t prefetch_ = 0;
  int64_t step_ = 0;

  OwnState own_state_;  // holds the stop reason too
  size_t context_bytes_ = 0;
  int skill_calls_ = 0;
  int64_t skill_loads_ = 0;
  int64_t images_ = 0;
  int64_t action_calls_ = 0;
  int64_t calculations_ = 0;
  int rounds_ = 0;
  int fruitless_ = 0;
  int invalid_ = 0;

  std::optional<Event> open_step_;
  std::optional<Event> model_step_;
  std::optional<PendingToolCall> pending_;
  bool third_party_ = false;
  std::optional<Review> review_;
  std::optional<Upload> upload_;
  std::vector<Document> documents_;
  std::set<std::string> succeeded_;
  std::unique_ptr<Writer> writer_;

  std::string& finalization_ = own_state_.finalization;
};

// The identity of a call for duplicate detection: the name, a blank, the arguments in a
// canonical JSON form (arguments that are not JSON as they are).
std::string CallKey(std::string_view name, std::string_view arguments);
// The four tools that only work on what the turn already holds.
bool WorksOnGathered(std::string_view name);
// "These sources are already read and citable..." with one line per page.
std::string ReadPagesNote(std::span<const SourcePage> pages);
// The note that names the deferred tools.
std::string FoundToolsNote(std::span<const Tool* const> deferred);

}  // namespace ostrel::agent

// Shared fixture of the turn tests: a scripted model, a fake clock, stand-ins for the built-in
// tools, and a transcript of what the model was sent and which events the sink received.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/run.h"
#include "agent/types.h"
#include "base/clock.h"
#include "base/context.h"
#include "llm/scripted_completer.h"

namespace ostrel::agent::testing {

using ExecuteFunc =
    std::function<base::Result<ToolResult>(const base::Context& ctx, std::string_view args)>;

Tool MakeTool(std::string name, std::string stage, ExecuteFunc execute);
SourcePage Page(std::string document_id, int32_t index, std::string name, std::string markdown);
// A tool result that read these pages.
ToolResult ReadResult(std::vector<SourcePage> pages, std::string note = "");
llm::ToolCall Call(std::string id, std::string name, std::string arguments = "{}");

// Stand-ins for the agent's built-in tools with their names, stages and effects on the turn.
Builtins FakeBuiltins();

class TurnTest : public ::testing::Test {
 protected:
  TurnTest();

  RunResult Run();
  RunResult RunIn(const base::Context& parent);
  base::Context Parent() const;

  // What every model call received (only the messages not shared with the call before), the
  // events and the result, as text.
  std::string Transcript(const RunResult& r) const;
  // Compares with src/agent/testdata/<name>.txt (OSTREL_UPDATE_GOLDEN=1 rewrites it).
  void ExpectGolden(std::string_view name, const std::string& text) const;

  // The notes of the last call: the contents of its messages after the first.
  std::vector<llm::ScriptedCompleter::Call> Calls() const { return llm_->calls(); }
  // The last message the model read in call n (from 0).
  std::string LastMessage(size_t n) const;

  std::shared_ptr<base::FakeClock> clock_;
  std::shared_ptr<llm::ScriptedCompleter> llm_;
  std::shared_ptr<llm::ScriptedCompleter> plain_;
  std::vector<Event> events_;
  RunOptions opts_;
  Builtins builtins_;
};

}  // namespace ostrel::agent::testing

/*
 * Drives a turn against scripted completers and turns what happened into text that can be compared
 * with a stored file. The constructor puts both completers and a question into opts_, and a run
 * hands opts_ and the fake built-ins to RunWith under a context whose sink appends to events_.
 * Transcript then reads the calls the completers recorded, events_ and the result, so it belongs
 * after the run. Nothing here clears events_, so a second run in the same test adds to the events
 * of the first.
 */
#include "agent/turn_fixture_test.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "agent/events.h"

namespace ostrel::agent::testing {

Tool MakeTool(std::string name, std::string stage, ExecuteFunc execute) {
  Tool t;
  t.definition.name = std::move(name);
  // The name has already moved into the definition, so the title and description must read it from
  // there: "calculate" gives "Title of calculate". Neither detail nor named_detail is set, so
  // these tools have an empty detail line.
  t.definition.title = "Title of " + t.definition.name;
  t.definition.description = "Description of " + t.definition.name + ".";
  t.definition.arguments = toolcatalog::Object({});
  t.stage = std::move(stage);
  t.execute = std::move(execute);
  return t;
}

SourcePage Page(std::string document_id, int32_t index, std::string name, std::string markdown) {
  SourcePage p;
  p.citation.document_id = std::move(document_id);
  p.citation.page_index = index;
  p.kind = "index";
  p.document_name = std::move(name);
  p.markdown = std::move(markdown);
  // A fixed count that is not checked against index, so a page with index 5 still claims 3 pages.
  p.page_count = 3;
  return p;
}

ToolResult ReadResult(std::vector<SourcePage> pages, std::string note) {
  ToolResult r;
  r.content = "{}";
  r.read_pages = std::move(pages);
  // Set even for an empty list, so that the model reads the read-pages view with the note and not
  // the "{}" content.
  r.has_read_pages = true;
  r.note = std::move(note);
  return r;
}

llm::ToolCall Call(std::string id, std::string name, std::string arguments) {
  return llm::ScriptedCompleter::MakeCall(std::move(id), std::move(name), std::move(arguments));
}

namespace {

ToolResult Content(std::string content) {
  ToolResult r;
  r.content = std::move(content);
  return r;
}

}  // namespace

Builtins FakeBuiltins() {
  // Starting from the defaults keeps a usable value in any member that is not replaced below.
  Builtins b = DefaultBuiltins();
  b.calculate = [] {
    return MakeTool("calculate", "calculating", [](const base::Context&, std::string_view args) {
      // A plain substring test on the raw arguments, which are not parsed. A match returns an
      // error, not a result with a failure_code, so it exercises the path of an unexpected tool
      // failure.
      if (args.find("bad") != std::string_view::npos) {
        return base::Result<ToolResult>(base::Fail(llm::kErrInvalidToolArguments));
      }
      ToolResult r = Content(R"({"results":["4"]})");
      r.calculations.push_back({"2+2", "4", ""});
      return base::Result<ToolResult>(r);
    });
  };
  // The tool keeps the raw pointer, so the state must outlive it. A Turn binds its finalization_
  // to this field of its own state, so a call given that state sets the stop reason.
  b.ask_user = [](OwnState* state) {
    return MakeTool("ask_user", "analyzing", [state](const base::Context&, std::string_view) {
      state->choices = Choices{{"Yes", "No"}, false};
      state->finalization = "user_choice";
      return base::Result<ToolResult>(
          Content(R"({"status":"the answers are shown below your answer"})"));
    });
  };
  b.show_chart = [](OwnState* state) {
    return MakeTool("show_chart", "analyzing", [state](const base::Context&, std::string_view) {
      state->charts.push_back(Chart{"bar", "Totals", {"a", "b"}, {}});
      return base::Result<ToolResult>(Content(R"({"status":"the chart is shown"})"));
    });
  };
  b.update_plan = [](OwnState* state) {
    return MakeTool("update_plan", "planning", [state](const base::Context& ctx, std::string_view) {
      state->plan = {{"Find", "running"}, {"Write", "pending"}};
      // Only the plan is filled in. If the sink gets the event unchanged, Transcript prints it as
      // "step 0 - plan=Find/running plan=Write/pending".
      Event e;
      e.plan = state->plan;
      EmitEvent(ctx, e);
      return base::Result<ToolResult>(Content(R"({"status":"the plan is shown"})"));
    });
  };
  // Takes a getter and not a list, so the count is taken when the call runs: with two scans held
  // by then, the instruction is "joined 2".
  b.join_scans = [](std::function<const std::vector<Scan>&()> scans) {
    return MakeTool("join_scans", "joining", [scans](const base::Context&, std::string_view) {
      Scan joined;
      joined.instruction = "joined " + std::to_string(scans().size());
      ToolResult r;
      r.scan = joined;
      return base::Result<ToolResult>(r);
    });
  };
  b.choices_feedback = [](const Choices&) { return std::string("Choices feedback."); };
  b.form_feedback = [](const Form&) { return std::string("Form feedback."); };
  return b;
}

TurnTest::TurnTest()
    : clock_(std::make_shared<base::FakeClock>()),
      llm_(std::make_shared<llm::ScriptedCompleter>()),
      plain_(std::make_shared<llm::ScriptedCompleter>()),
      builtins_(FakeBuiltins()) {
  // The options share the completers with the fixture, so the calls recorded during a run can be
  // read here afterwards.
  opts_.llm = llm_;
  opts_.plain = plain_;
  opts_.question = "What is the total of the invoices?";
}

// The sink holds this fixture's address, so the context must not be used after the test object is
// gone. The cast is needed because this method is const while the sink appends to events_.
base::Context TurnTest::Parent() const {
  return WithEvents(base::WithClock(base::Context::Background(), clock_),
                    [this](const Event& e) { const_cast<TurnTest*>(this)->events_.push_back(e); });
}

RunResult TurnTest::Run() { return RunIn(Parent()); }

RunResult TurnTest::RunIn(const base::Context& parent) { return RunWith(parent, opts_, builtins_); }

// Counts the calls of llm_ only, not those of plain_. A call that was not made and a call without
// messages both give "", so an empty text does not tell them apart.
std::string TurnTest::LastMessage(size_t n) const {
  auto calls = llm_->calls();
  if (n >= calls.size() || calls[n].messages.empty()) return "";
  return calls[n].messages.back().content;
}

namespace {

void WriteMessage(std::ostringstream& out, const llm::Message& m) {
  out << "[" << m.role;
  if (!m.tool_call_id.empty()) out << " " << m.tool_call_id;
  out << "]";
  if (!m.images.empty()) out << " (" << m.images.size() << " images)";
  out << "\n";
  if (!m.content.empty()) out << m.content << "\n";
  for (const llm::ToolCall& c : m.tool_calls) {
    out << "  call " << c.id << " " << c.type << " " << c.function.name << " "
        << c.function.arguments << "\n";
  }
}

// Prints for each call only what follows the prefix it shares with the call before. If 3 messages
// grow to 5 with the first 3 equal, it says 3 are as before and prints two. A change in the second
// message stops the count at 1, and everything from there on is printed again.
void WriteCalls(std::ostringstream& out, const std::string& who,
                const std::vector<llm::ScriptedCompleter::Call>& calls) {
  const std::vector<llm::Message>* previous = nullptr;
  for (size_t i = 0; i < calls.size(); ++i) {
    const auto& call = calls[i];
    // Numbered from 1, while LastMessage counts from 0: "model call 1" is LastMessage(0).
    out << "=== " << who << " call " << i + 1 << " tools:";
    for (const llm::Tool& t : call.tools) out << " " << t.function.name;
    out << "\n";
    size_t same = 0;
    if (previous != nullptr) {
      while (same < previous->size() && same < call.messages.size() &&
             (*previous)[same] == call.messages[same]) {
        ++same;
      }
      out << "(the first " << same << " messages as before)\n";
    }
    for (size_t m = same; m < call.messages.size(); ++m) WriteMessage(out, call.messages[m]);
    previous = &call.messages;
  }
}

}  // namespace

std::string TurnTest::Transcript(const RunResult& r) const {
  std::ostringstream out;
  // The two completers are listed one after the other, so the transcript does not show how their
  // calls interleaved.
  WriteCalls(out, "model", llm_->calls());
  WriteCalls(out, "plain", plain_->calls());
  out << "=== events\n";
  for (const Event& e : events_) {
    out << "step " << e.step << " " << (e.stage.empty() ? "-" : e.stage);
    if (e.done) out << " done";
    if (e.failed) out << " failed";
    if (!e.failure_code.empty()) out << " code=" << e.failure_code;
    if (!e.detail.empty()) out << " detail=" << e.detail;
    if (!e.result.empty()) out << " result=" << e.result;
    if (!e.writing.empty()) out << " writing=" << e.writing;
    if (e.discard) out << " discard";
    if (e.answer) out << " blocks=" << e.answer->blocks.size();
    // Pages follow their document after colons: pages 1 and 3 of document d print as "
    // source=d:1:3".
    for (const EventSource& s : e.sources) {
      out << " source=" << s.document_id;
      for (int64_t p : s.page_numbers) out << ":" << p;
    }
    for (const PlanStep& p : e.plan) out << " plan=" << p.title << "/" << p.status;
    out << "\n";
  }
  out << "=== result\n";
  out << "error: " << (r.error ? r.error->Message() : "none");
  if (r.error && !AgentErrorCode(*r.error).empty()) out << " (" << AgentErrorCode(*r.error) << ")";
  out << "\nrounds: " << r.stats.round_count << "\n";
  // The counts are in a sorted map, so the lines come out in name order whatever order the tools
  // ran in, which keeps golden files stable.
  for (const auto& [name, n] : r.stats.tool_calls) out << "calls " << name << ": " << n << "\n";
  out << "answer:\n" << r.answer.text << "\n";
  return out.str();
}

void TurnTest::ExpectGolden(std::string_view name, const std::string& text) const {
  std::string path =
      std::string(OSTREL_SOURCE_DIR) + "/src/agent/testdata/" + std::string(name) + ".txt";
  // Only the variable's presence counts, not its value. The temporary stream closes at the end of
  // the statement, so the read below sees the whole new text and the comparison then passes if the
  // write worked.
  if (std::getenv("OSTREL_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(path, std::ios::binary) << text;
  }
  // Binary mode on both sides keeps line endings as they are. A file that cannot be opened leaves
  // want empty, so a transcript with any text fails the test.
  std::ifstream in(path, std::ios::binary);
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(text, want.str()) << "golden " << path;
}

}  // namespace ostrel::agent::testing

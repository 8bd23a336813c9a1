// update_plan: which plans are accepted, the plan event, replacement by later calls, and the
// plan the answer reports at the end of a turn.
#include "agent/plan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/ask_user.h"
#include "agent/charts.h"
#include "agent/events.h"
#include "agent/turn_fixture_test.h"
#include "llm/model.h"
#include "toolcatalog/schema.h"

namespace ostrel::agent {
namespace {

// Repeats the whole string, not one byte. Repeat("é", 80) is 80 characters but 160 bytes in UTF-8,
// which is how the title cases tell a limit on characters from one on bytes.
std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Builds arguments with n steps titled "Step 0", "Step 1" and so on, all with the same status.
// With n of 0 the result is {"steps":[]}, a present but empty list.
std::string Steps(size_t n, std::string status = "pending") {
  std::string out = R"({"steps":[)";
  for (size_t i = 0; i < n; ++i) {
    // The second pair of parentheses makes the right side a std::string before the comma is added.
    // Without them the first + would join two character pointers, which does not compile.
    out += (i ? "," : "") +
           (R"({"title":"Step )" + std::to_string(i) + R"(","status":")" + status + "\"}");
  }
  return out + "]}";
}

// The title and status are pasted in unescaped, so a quote or backslash in them would change the
// JSON around them.
std::string Step(std::string title, std::string status) {
  return R"({"steps":[{"title":")" + title + R"(","status":")" + status + R"("}]})";
}

// Keeps one state and one event list per test, so a test can call the tool several times and see
// what each call changed in both.
class PlanTest : public ::testing::Test {
 protected:
  // Makes a new tool on each call but binds it to the same state_, so a plan that carries over
  // between calls can only live in the state. The context's sink appends to events_ before Update
  // returns its result.
  base::Result<ToolResult> Update(std::string_view args) {
    base::Context ctx =
        WithEvents(base::Context::Background(), [this](const Event& e) { events_.push_back(e); });
    return UpdatePlanTool(&state_).execute(ctx, args);
  }
  OwnState state_;
  std::vector<Event> events_;
};

// A null state is enough here because the tool is only described, never executed.
TEST_F(PlanTest, Definition) {
  Tool t = UpdatePlanTool(nullptr);
  EXPECT_EQ(t.definition.name, "update_plan");
  EXPECT_EQ(t.definition.title, "Update plan");
  EXPECT_EQ(t.stage, "planning");
  EXPECT_FALSE(t.detail);
  EXPECT_FALSE(t.instructions);
  EXPECT_FALSE(t.output);
  EXPECT_EQ(t.definition.description,
            "Show the user the steps of a request with several parts, each pending, running or "
            "done. Every call replaces the plan.");
  // The schema is compared as text, so the order of keys counts as well as their values. Its 80
  // and 8 are the limits kMaxPlanStepRunes and kMaxPlanSteps; changing either constant means
  // changing this string.
  EXPECT_EQ(toolcatalog::SchemaJSON(t.definition.arguments).value(),
            R"({"type":"object","properties":{"steps":{"type":"array","items":{"type":"object",)"
            R"("properties":{"status":{"type":"string","enum":["pending","running","done"]},)"
            R"("title":{"type":"string","minLength":1,"maxLength":80}},)"
            R"("required":["title","status"],"additionalProperties":false},)"
            R"("minItems":1,"maxItems":8}},"required":["steps"],"additionalProperties":false})");
}

TEST_F(PlanTest, WhichPlansAreAccepted) {
  struct Case {
    std::string name;
    std::string args;
    bool ok;
  };
  // Each limit is tried on both sides: 8 and 9 steps, 80 and 81 characters. A title of spaces
  // passes because only its length is checked, while an empty one falls below the minimum of 1.
  std::vector<Case> cases = {
      {"eight steps", Steps(8), true},
      {"nine steps", Steps(9), false},
      {"no step", Steps(0), false},
      {"steps missing", "{}", false},
      {"title of 80 characters", Step(Repeat("é", 80), "done"), true},
      {"title of 81 characters", Step(Repeat("é", 81), "done"), false},
      {"title of spaces only", Step("   ", "running"), true},
      {"empty title", Step("", "running"), false},
      {"status with a capital", Step("Find", "Done"), false},
      {"unknown status", Step("Find", "failed"), false},
      {"unknown key", R"({"steps":[{"title":"A","status":"done"}],"note":"x"})", false},
      {"unknown key of a step", R"({"steps":[{"title":"A","status":"done","id":1}]})", false},
      {"not JSON", "steps", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share the fixture, so a plan or event left by an accepted case would break the
    // emptiness checks of the next refused one.
    state_.plan.clear();
    events_.clear();
    auto r = Update(c.args);
    if (!c.ok) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Is(llm::kErrInvalidToolArguments));
      EXPECT_TRUE(state_.plan.empty());
      EXPECT_TRUE(events_.empty());
      continue;
    }
    ASSERT_TRUE(r);
    EXPECT_EQ(r->content, R"({"status":"the plan is shown"})");
    EXPECT_FALSE(state_.plan.empty());
    // Must stop the test on a wrong count, since the next line reads the first element.
    ASSERT_EQ(events_.size(), 1u);
    // Compares the whole event, so a field other than plan that is set by the tool would fail the
    // test too.
    EXPECT_EQ(events_[0], Event{.plan = state_.plan});
  }
  // Titles are kept as given, spaces included.
  ASSERT_TRUE(Update(Step("   ", "running")));
  EXPECT_EQ(state_.plan, (std::vector<PlanStep>{{"   ", "running"}}));
}

// The third call differs from the second only in the capital of "Done". Three calls therefore
// leave two events, and the plan of the second call stays in place.
TEST_F(PlanTest, EachCallReplacesThePlanAndARefusedOneChangesNothing) {
  ASSERT_TRUE(Update(
      R"({"steps":[{"title":"Find","status":"running"},{"title":"Sum","status":"pending"}]})"));
  ASSERT_TRUE(Update(R"({"steps":[{"title":"Find","status":"done"}]})"));
  std::vector<PlanStep> second = {{"Find", "done"}};
  EXPECT_EQ(state_.plan, second);
  ASSERT_FALSE(Update(R"({"steps":[{"title":"Find","status":"Done"}]})"));
  EXPECT_EQ(state_.plan, second);
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(events_[1].plan, second);
}

// A turn with the real own tools.
class PlanTurnTest : public testing::TurnTest {
 protected:
  // Puts the real tools in place of the fixture's own. The plans option is needed as well:
  // Turn::Start offers update_plan only when both the option and the builtin are set.
  PlanTurnTest() {
    builtins_.ask_user = AskUserTool;
    builtins_.show_chart = ShowChartTool;
    builtins_.update_plan = UpdatePlanTool;
    builtins_.choices_feedback = ChoicesFeedback;
    builtins_.form_feedback = FormFeedback;
    opts_.plans = true;
  }
  // Has one step of each status, so a rewrite of the statuses at the end of the turn shows in two
  // of the three steps.
  static constexpr std::string_view kPlan =
      R"({"steps":[{"title":"Find","status":"done"},{"title":"Sum","status":"running"},)"
      R"({"title":"Write","status":"pending"}]})";
};

TEST_F(PlanTurnTest, TurnThatEndsWellReportsEveryStepDone) {
  auto chart = [](std::string title) {
    return R"({"type":"bar","title":")" + title +
           R"(","labels":["a","b"],"series":[{"name":"s","values":[1,2]}]})";
  };
  // One scripted reply carries four calls, and the text below it is the second reply, which ends
  // the turn.
  llm_->AddCalls({testing::Call("c1", "update_plan", std::string(kPlan)),
                  testing::Call("c2", "show_chart", chart("One")),
                  testing::Call("c3", "show_chart", chart("Two")),
                  testing::Call("c4", "show_chart", chart("Three"))});
  llm_->AddText("The total is 3 EUR.");
  RunResult r = Run();
  ASSERT_FALSE(r.error);
  EXPECT_EQ(r.answer.plan,
            (std::vector<PlanStep>{{"Find", "done"}, {"Sum", "done"}, {"Write", "done"}}));
  // The plan event carries the steps as sent.
  auto it =
      std::find_if(events_.begin(), events_.end(), [](const Event& e) { return !e.plan.empty(); });
  ASSERT_NE(it, events_.end());
  EXPECT_EQ(it->plan[1].status, "running");
  // The third chart is refused with chart_limit; the answer keeps two.
  EXPECT_EQ(r.answer.charts.size(), 2u);
  auto calls = Calls();
  // One model call asks for the tools and one writes the answer. The messages of the second call
  // end with the result of c4, the refused chart.
  ASSERT_EQ(calls.size(), 2u);
  const auto& msgs = calls[1].messages;
  EXPECT_EQ(msgs[msgs.size() - 1].content,
            R"({"error":"An answer shows at most two charts. This one is not shown."})");
}

// With choices set, Turn::Waits is true, so Turn::End leaves the plan as the model sent it:
// "running" and "pending" survive into the answer.
TEST_F(PlanTurnTest, TurnThatWaitsForChoicesKeepsTheStatusesAsSent) {
  llm_->AddCalls({testing::Call("c1", "update_plan", std::string(kPlan)),
                  testing::Call("c2", "ask_user", R"({"options":["2025","2026"]})")});
  llm_->AddText("Which year do you mean?");
  RunResult r = Run();
  ASSERT_FALSE(r.error);
  ASSERT_TRUE(r.answer.choices);
  EXPECT_EQ(r.answer.plan,
            (std::vector<PlanStep>{{"Find", "done"}, {"Sum", "running"}, {"Write", "pending"}}));
}

}  // namespace
}  // namespace ostrel::agent

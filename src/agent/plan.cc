/*
 * Builds the update_plan tool, with which the model shows the user its steps. A call is decoded,
 * checked, stored in the OwnState and then sent out as an event, and the model gets a fixed
 * confirmation. The argument schema and the check in Acceptable use the same limits and status
 * names, so they change together.
 */
#include "agent/plan.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/events.h"
#include "json/json.h"
#include "llm/content.h"
#include "runes/runes.h"
#include "toolcatalog/schema.h"

namespace ostrel::agent {

namespace {

struct PlanArguments {
  std::vector<PlanStep> steps;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("steps", &PlanArguments::steps));
  }
};

constexpr std::string_view kPlanStatuses[] = {"pending", "running", "done"};

constexpr std::string_view kDescription =
    "Show the user the steps of a request with several parts, each pending, running or done. "
    "Every call replaces the plan.";
constexpr std::string_view kPlanShown = R"({"status":"the plan is shown"})";

toolcatalog::Schema Arguments() {
  toolcatalog::Schema title;
  title.type = "string";
  title.min_length = 1;
  title.max_length = static_cast<int64_t>(kMaxPlanStepRunes);
  toolcatalog::Schema status;
  status.type = "string";
  status.enum_values.assign(std::begin(kPlanStatuses), std::end(kPlanStatuses));
  toolcatalog::Schema steps;
  steps.type = "array";
  steps.min_items = 1;
  steps.max_items = static_cast<int64_t>(kMaxPlanSteps);
  steps.items = toolcatalog::Schema::Share(toolcatalog::Object(
      {{"title", std::move(title)}, {"status", std::move(status)}}, {"title", "status"}));
  return toolcatalog::Object({{"steps", std::move(steps)}}, {"steps"});
}

// One bad step rejects the whole call. Step order, repeated titles and the number of running steps
// are not checked.
bool Acceptable(const std::vector<PlanStep>& steps) {
  if (steps.empty() || steps.size() > kMaxPlanSteps) return false;
  return std::all_of(steps.begin(), steps.end(), [](const PlanStep& s) {
    size_t n = runes::Count(s.title);  // counted as given: titles are not trimmed
    bool known = std::find(std::begin(kPlanStatuses), std::end(kPlanStatuses), s.status) !=
                 std::end(kPlanStatuses);
    return n >= 1 && n <= kMaxPlanStepRunes && known;
  });
}

}  // namespace

Tool UpdatePlanTool(OwnState* state) {
  Tool t;
  // Built once: its schema is shared by every turn's copy.
  static const toolcatalog::Definition kDefinition{.name = "update_plan",
                                                   .title = "Update plan",
                                                   .description = std::string(kDescription),
                                                   .arguments = Arguments()};
  t.definition = kDefinition;
  t.stage = std::string(kStagePlanning);
  // The tool holds a plain pointer, so `state` must outlive the tool and its copies.
  t.execute = [state](const base::Context& ctx, std::string_view raw) -> base::Result<ToolResult> {
    PlanArguments args;
    if (auto s = llm::DecodeArguments(raw, &args); !s) return base::Fail(std::move(s.error()));
    // Checked before the state is touched, so a rejected call leaves the previous plan in place
    // and sends no event.
    if (!Acceptable(args.steps)) return base::Fail(llm::kErrInvalidToolArguments);
    state->plan = std::move(args.steps);
    Event event;
    // Copied from the state, because args.steps has been moved from.
    event.plan = state->plan;
    EmitEvent(ctx, std::move(event));
    ToolResult result;
    result.content = std::string(kPlanShown);
    return result;
  };
  return t;
}

}  // namespace ostrel::agent

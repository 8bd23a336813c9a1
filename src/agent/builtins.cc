// The built-in tools and the answer builder of this build.
#include <memory>
#include <string>
#include <utility>

#include "agent/ask_user.h"
#include "agent/builder.h"
#include "agent/calculator.h"
#include "agent/charts.h"
#include "agent/join_scans.h"
#include "agent/plan.h"
#include "agent/run.h"

namespace ostrel::agent {

// Fills one process-wide table with the tool factories, feedback functions and answer-builder
// factory, and hands every caller a reference to that same table.
const Builtins& DefaultBuiltins() {
  // The initializer runs once, on the first call, even when threads race; the table is never
  // deleted, so references stay valid during static destruction.
  static const Builtins* builtins = [] {
    auto* b = new Builtins();
    // Stores the function itself, uncalled, so no tool is built here.
    b->calculate = CalculateTool;
    b->ask_user = AskUserTool;
    b->show_chart = ShowChartTool;
    b->update_plan = UpdatePlanTool;
    b->join_scans = JoinScansTool;
    b->choices_feedback = ChoicesFeedback;
    b->form_feedback = FormFeedback;
    b->new_builder = [](const Evidence& evidence,
                        std::string question) -> std::unique_ptr<AnswerBuilder> {
      return NewAnswerBuilder(evidence, std::move(question));
    };
    return b;
  }();
  return *builtins;
}

}  // namespace ostrel::agent

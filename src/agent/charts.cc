/*
 * Turns the raw arguments of a show_chart call into a checked Chart and appends it to the state it
 * was given. The tool's schema states the limits on counts and lengths, and the decoding path
 * tests them again on trimmed text, along with rules the schema does not express, such as distinct
 * labels. DecodeChart returns nothing for a chart that breaks a rule, so only complete charts
 * reach the state.
 */
#include "agent/charts.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "json/json.h"
#include "llm/content.h"
#include "runes/runes.h"
#include "toolcatalog/schema.h"

namespace ostrel::agent {

namespace {

// Holds the arguments as they were decoded, before any trimming or check of limits. The keys below
// must match the property names in Arguments.
struct ChartArguments {
  std::string type;
  std::string title;
  std::vector<std::string> labels;
  std::vector<ChartSeries> series;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("type", &ChartArguments::type),
                        json::Field("title", &ChartArguments::title),
                        json::Field("labels", &ChartArguments::labels),
                        json::Field("series", &ChartArguments::series));
  }
};

// Feeds both the enum of the schema and the check in NewChart, so a type added here is offered and
// accepted together.
constexpr std::string_view kChartTypes[] = {"area", "bar", "line"};

constexpr std::string_view kDescription =
    "Show a chart of numbers your answer states, after the answer. Every series has one value "
    "per label, in the same unit.";
constexpr std::string_view kChartShown = R"({"status":"the chart is shown after your answer"})";
// Names the limit in words, while the tool compares with kMaxCharts, so the two have to change
// together.
constexpr std::string_view kChartLimit =
    "An answer shows at most two charts. This one is not shown.";

toolcatalog::Schema Typed(std::string type, std::string description = "") {
  toolcatalog::Schema s;
  s.type = std::move(type);
  s.description = std::move(description);
  return s;
}

// The schema counts blanks as characters, so a text of spaces meets the minimum of 1 here and is
// refused only by Trimmed.
toolcatalog::Schema Text(size_t max_runes, std::string description = "") {
  toolcatalog::Schema s = Typed("string", std::move(description));
  s.min_length = 1;
  s.max_length = static_cast<int64_t>(max_runes);
  return s;
}

// The equal length of labels and values is not expressed here. It is stated in the description and
// enforced by NewChart.
toolcatalog::Schema Arguments() {
  toolcatalog::Schema type = Typed("string");
  type.enum_values.assign(std::begin(kChartTypes), std::end(kChartTypes));
  toolcatalog::Schema labels = Typed("array", "The categories or dates, in order.");
  labels.min_items = static_cast<int64_t>(kMinChartLabels);
  labels.max_items = static_cast<int64_t>(kMaxChartLabels);
  labels.items = toolcatalog::Schema::Share(Text(kMaxChartLabelRunes));
  toolcatalog::Schema values = Typed("array");
  values.items = toolcatalog::Schema::Share(Typed("number"));
  toolcatalog::Schema series = Typed("array");
  series.min_items = 1;
  series.max_items = static_cast<int64_t>(kMaxChartSeries);
  series.items = toolcatalog::Schema::Share(toolcatalog::Object(
      {{"name", Text(kMaxChartLabelRunes)}, {"values", std::move(values)}}, {"name", "values"}));
  return toolcatalog::Object(
      {{"type", std::move(type)},
       {"title", Text(kMaxChartTitleRunes, "What the chart shows, with its unit.")},
       {"labels", std::move(labels)},
       {"series", std::move(series)}},
      {"type", "title", "labels", "series"});
}

// The trimmed text when it has 1 to max_runes code points.
std::optional<std::string> Trimmed(std::string_view text, size_t max_runes) {
  std::string_view t = runes::TrimSpace(text);
  size_t n = runes::Count(t);
  if (n < 1 || n > max_runes) return std::nullopt;
  return std::string(t);
}

// Gives a chart only if all the checks pass; the first one that fails drops what was built so far.
std::optional<Chart> NewChart(std::string type, std::string_view title,
                              const std::vector<std::string>& labels,
                              const std::vector<ChartSeries>& series) {
  if (std::find(std::begin(kChartTypes), std::end(kChartTypes), type) == std::end(kChartTypes)) {
    return std::nullopt;
  }
  Chart chart;
  chart.type = std::move(type);
  auto trimmed_title = Trimmed(title, kMaxChartTitleRunes);
  if (!trimmed_title) return std::nullopt;
  chart.title = std::move(*trimmed_title);
  if (labels.size() < kMinChartLabels || labels.size() > kMaxChartLabels) return std::nullopt;
  if (series.empty() || series.size() > kMaxChartSeries) return std::nullopt;
  // Duplicates are looked for after trimming, so "Q1" and " Q1 " count as the same label. insert
  // copies the text, which leaves it free to be moved into the chart afterwards.
  std::set<std::string> seen;
  for (const std::string& label : labels) {
    auto t = Trimmed(label, kMaxChartLabelRunes);
    if (!t || !seen.insert(*t).second) return std::nullopt;
    chart.labels.push_back(std::move(*t));
  }
  // Cleared so that a series may bear the same name as a label.
  seen.clear();
  for (const ChartSeries& s : series) {
    auto name = Trimmed(s.name, kMaxChartLabelRunes);
    if (!name || !seen.insert(*name).second) return std::nullopt;
    // Values belong to labels by index, so 3 labels with 2 values would leave one label without a
    // number.
    if (s.values.size() != labels.size()) return std::nullopt;
    for (double v : s.values) {
      if (!std::isfinite(v)) return std::nullopt;
    }
    chart.series.push_back(ChartSeries{std::move(*name), s.values});
  }
  return chart;
}

}  // namespace

std::optional<Chart> DecodeChart(std::string_view raw) {
  ChartArguments args;
  if (!llm::DecodeArguments(raw, &args)) return std::nullopt;
  return NewChart(std::move(args.type), args.title, args.labels, args.series);
}

// The tool keeps the bare pointer and does not own it, so state has to outlive the tool and its
// copies.
Tool ShowChartTool(OwnState* state) {
  Tool t;
  // Built once: its schema is shared by every turn's copy.
  static const toolcatalog::Definition kDefinition{.name = "show_chart",
                                                   .title = "Show chart",
                                                   .description = std::string(kDescription),
                                                   .arguments = Arguments()};
  t.definition = kDefinition;
  t.stage = std::string(kStageAnalyzing);
  t.execute = [state](const base::Context&, std::string_view raw) -> base::Result<ToolResult> {
    std::optional<Chart> chart = DecodeChart(raw);
    if (!chart) return base::Fail(llm::kErrInvalidToolArguments);
    // Comes after the decoding, so malformed arguments are an error even when the limit is
    // reached. A valid chart over the limit gets a failure result with a text instead, and the
    // state stays as it was.
    if (state->charts.size() >= kMaxCharts) return Failure("chart_limit", kChartLimit);
    state->charts.push_back(std::move(*chart));
    ToolResult result;
    result.content = std::string(kChartShown);
    return result;
  };
  return t;
}

}  // namespace ostrel::agent

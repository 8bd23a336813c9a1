// show_chart: the model attaches a chart of numbers its answer states, shown after the answer.
// DecodeChart holds the checks, so the charts written into documents pass the same ones.
#pragma once

#include <optional>
#include <string_view>

#include "agent/run.h"
#include "agent/types.h"

namespace ostrel::agent {

inline constexpr size_t kMinChartLabels = 2;
inline constexpr size_t kMaxChartLabels = 24;
inline constexpr size_t kMaxChartSeries = 4;
inline constexpr size_t kMaxChartTitleRunes = 80;
inline constexpr size_t kMaxChartLabelRunes = 40;
inline constexpr size_t kMaxCharts = 2;

// The chart that a chart's JSON text describes ({"type", "title", "labels", "series"}, decoded
// strictly), with its title, labels and series names trimmed; nothing when it breaks a rule.
std::optional<Chart> DecodeChart(std::string_view raw);

// The show_chart tool; an accepted chart is appended to state->charts, at most kMaxCharts.
Tool ShowChartTool(OwnState* state);

}  // namespace ostrel::agent

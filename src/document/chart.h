// Chart pictures: a chart of the agent core drawn as an 1800 x 900 PNG (title, legend, value
// axis with grid lines, category labels, the series) on white, for every writer that places
// pictures. Calls may run in parallel; each owns its faces and image.
//
//   base::Result<std::string> png = DrawChart(chart, accent, regular_font, bold_font);
//
// ChartPng (chart_picture.h) draws it in the program's own faces.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "agent/types.h"
#include "base/error.h"
#include "document/colors.h"
#include "document/picture.h"
#include "document/raster.h"
#include "document/sized_face.h"

namespace ostrel::document {

inline constexpr int kChartWidth = 1800;
inline constexpr int kChartHeight = 900;

// The value scale: the values at the bottom and top of the axis and the distance of ticks.
struct AxisScale {
  double low = 0, high = 0, step = 0;
  bool operator==(const AxisScale&) const = default;
};

// The plot area in pixels and its value scale.
struct ChartPlot {
  double left = 0, right = 0, top = 0, bottom = 0, low = 0, high = 0, slot = 0;
  // The height of a value.
  double Y(double v) const { return bottom - (v - low) / (high - low) * (bottom - top); }
  // The height of 0, which every axis contains.
  double Zero() const;
};

// The scale from 0 and every value: a step of 1, 2, 2.5, 5 or 10 times a power of ten.
AxisScale ValueAxis(const agent::Chart& chart);
// The fewest decimals (0 to 5) that write the step exactly; 6 when none does.
int StepDecimals(double step);
// Fixed-point with exactly `decimals` decimals; magnitudes below 1e-12 are written as 0.
std::string FormatValue(int decimals, double value);
// The text, or its longest head followed by "…" that fits `width`; the first character alone
// when nothing fits.
std::string FitText(const SizedFace& face, std::string_view text, double width);

// The chart as PNG bytes; the faces come from the regular and bold font bytes.
base::Result<std::string> DrawChart(const agent::Chart& chart, Color accent,
                                    std::span<const uint8_t> regular,
                                    std::span<const uint8_t> bold);

}  // namespace ostrel::document

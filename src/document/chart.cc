/*
 * Draws a chart at fixed pixel positions on a white canvas and encodes it as PNG. DrawChart opens
 * the two faces and works downwards: title, legend when there are at least two series, then axis,
 * category labels and series. The axis step must come before the last two, as it computes the
 * ChartPlot that places them. ValueAxis, StepDecimals and FormatValue settle the tick values and
 * their text, and FitText shortens text that is too wide. Shapes are all filled polygons, and
 * later ones cover earlier ones.
 */
#include "document/chart.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <vector>

#include "base/utf8.h"
#include "document/chart_picture.h"
#include "document/faces.h"

namespace ostrel::document {

namespace {

constexpr Rgba Opaque(Color c) { return Rgba{c.r, c.g, c.b, 255}; }

constexpr Rgba kWhite{255, 255, 255, 255};

constexpr double kTitleSize = 36, kTextSize = 27;
// kPad is the picture's side margin and kGap the space beside labels. kBand is the thickness of
// grid and axis lines and also the least height of a bar.
constexpr double kPad = 27, kGap = 18, kBand = 2.25;
constexpr double kLineWidth = 5.625, kDotRadius = 7.875;
constexpr uint8_t kAreaAlpha = 70;

// The colour at alpha 70 of 255, premultiplied in integers.
Rgba AreaFill(Rgba c) {
  // The products are computed as int, so they do not overflow a byte. A channel of 255 becomes 70
  // and one of 100 becomes 27, so no channel exceeds the alpha, as premultiplied colour requires.
  return Rgba{uint8_t(c.r * kAreaAlpha / 255), uint8_t(c.g * kAreaAlpha / 255),
              uint8_t(c.b * kAreaAlpha / 255), kAreaAlpha};
}

// Keeps references to the faces, so both must outlive it. Coordinates are pixels with y growing
// downwards, and text is placed by its baseline.
class ChartCanvas {
 public:
  ChartCanvas(const SizedFace& title, const SizedFace& text, Color accent)
      : title_(title), text_(text), canvas_(kChartWidth, kChartHeight) {
    palette_[0] = Opaque(accent);
    // The accent takes the first of four slots, so kSeriesColors may hold at most three colours.
    for (size_t i = 0; i < kSeriesColors.size(); ++i) palette_[i + 1] = Opaque(kSeriesColors[i]);
    canvas_.Fill(kWhite);
  }

  Canvas& canvas() { return canvas_; }
  const SizedFace& title_face() const { return title_; }

  // Colours repeat after four series: the fifth has the accent again.
  Rgba SeriesColor(size_t series) const { return palette_[series % 4]; }

  // The legend's rows from y; returns the baseline of the last row.
  double Legend(const std::vector<agent::ChartSeries>& series, double y) {
    double baseline = y + 40.5, x = kPad;
    for (size_t i = 0; i < series.size(); ++i) {
      double w = text_.Measure(series[i].name);
      // An entry needs 22.5 for its swatch, 13.5 of space and its name. The test on x keeps a
      // row's first entry from wrapping, so a name too long for any row does not leave an empty
      // row above it.
      if (x > kPad && x + 22.5 + 13.5 + w > kChartWidth - kPad) {
        baseline += 40.5;
        x = kPad;
      }
      Rect(SeriesColor(i), x, baseline - 22.5, 22.5, 22.5);
      Text(text_, series[i].name, Opaque(kChartMuted), x + 36, baseline, 0);
      x += 36 + w + 40.5;
    }
    return baseline;
  }

  ChartPlot Axis(const agent::Chart& chart, double top) {
    AxisScale scale = ValueAxis(chart);
    // Rounded rather than truncated, since a quotient that lands just under a whole number would
    // lose the top tick.
    long n = std::lround((scale.high - scale.low) / scale.step);
    int d = StepDecimals(scale.step);
    std::vector<std::string> labels;
    double label_width = 0;
    // Labels are formatted and measured before anything is drawn, because the widest one decides
    // where the plot's left edge lies.
    for (long k = 0; k <= n; ++k) {
      labels.push_back(FormatValue(d, scale.low + double(k) * scale.step));
      label_width = std::max(label_width, text_.Measure(labels.back()));
    }
    ChartPlot plot{.left = kPad + label_width + kGap,
                   .right = kChartWidth - kPad,
                   .top = top + 31.5,
                   .bottom = 823.5,
                   .low = scale.low,
                   .high = scale.high,
                   .slot = 0};
    // Each category gets an equal share of the width: with left at 120 and four labels, (1773 -
    // 120) / 4 = 413.25.
    plot.slot = (plot.right - plot.left) / double(chart.labels.size());
    for (long k = 0; k <= n; ++k) {
      double y = plot.Y(scale.low + double(k) * scale.step);
      Rect(Opaque(kChartGrid), plot.left, y - kBand / 2, plot.right - plot.left, kBand);
      double w = text_.Measure(labels[k]);
      Text(text_, labels[k], Opaque(kChartMuted), plot.left - kGap - w, y + 9, 0);
    }
    // Drawn after the grid so that it covers the grid line at 0.
    Rect(Opaque(kChartAxis), plot.left, plot.Zero() - kBand / 2, plot.right - plot.left, kBand);
    return plot;
  }

  void Labels(const std::vector<std::string>& labels, const ChartPlot& plot) {
    double widest = 0;
    for (const std::string& l : labels) widest = std::max(widest, text_.Measure(l));
    // Shows only every nth label when slots are narrow. With a widest label of 120 and slots of
    // 50, 138 / 50 rounds up to 3, so labels 0, 3, 6 appear, each with 3 * 50 - 18 = 132 of room.
    long every = std::max(1L, long(std::ceil((widest + kGap) / plot.slot)));
    double room = double(every) * plot.slot - kGap;
    for (size_t i = 0; i < labels.size(); i += size_t(every)) {
      std::string shown = FitText(text_, labels[i], room);
      double x = plot.left + (double(i) + 0.5) * plot.slot - text_.Measure(shown) / 2;
      Text(text_, shown, Opaque(kChartMuted), x, 864, 0);
    }
  }

  void Series(const agent::Chart& chart, const ChartPlot& plot) {
    double zero = plot.Zero();
    size_t count = chart.series.size();
    for (size_t i = 0; i < count; ++i) {
      const std::vector<double>& values = chart.series[i].values;
      Rgba color = SeriesColor(i);
      std::vector<Point> points;
      for (size_t n = 0; n < values.size(); ++n) {
        points.push_back({plot.left + (double(n) + 0.5) * plot.slot, plot.Y(values[n])});
      }
      if (chart.type == "bar") {
        // A slot's bars share its middle 70%, each filling 88% of its share. With a slot of 100
        // and two series, b is 35, and the second bar starts 15 + 35 + 2.1 = 52.1 into the slot
        // and is 30.8 wide.
        double g = 0.7 * plot.slot, b = g / double(count);
        for (size_t n = 0; n < values.size(); ++n) {
          double x =
              plot.left + double(n) * plot.slot + (plot.slot - g) / 2 + double(i) * b + 0.06 * b;
          double y = points[n].y;
          // Taking the smaller y lets negative bars hang below the zero line, and the minimum
          // height keeps a value of 0 visible.
          Rect(color, x, std::min(y, zero), 0.88 * b, std::max(std::fabs(y - zero), kBand));
        }
      } else if (chart.type == "area") {
        std::vector<Point> area;
        // The outline is closed along the zero line. front() and back() need at least one value in
        // the series.
        area.push_back({points.front().x, zero});
        area.insert(area.end(), points.begin(), points.end());
        area.push_back({points.back().x, zero});
        canvas_.Polygon(area, AreaFill(color));
        Line(points, color, kLineWidth);
      } else {
        // Any type other than bar and area ends up here. The dots also make a single value
        // visible, for which Line draws nothing.
        Line(points, color, kLineWidth);
        for (const Point& p : points) Dot(color, kDotRadius, p.x, p.y);
      }
    }
  }

  void Rect(Rgba color, double x, double y, double w, double h) {
    Point corners[4] = {{x, y}, {x + w, y}, {x + w, y + h}, {x, y + h}};
    canvas_.Polygon(corners, color);
  }

  void Line(const std::vector<Point>& points, Rgba color, double width) {
    for (size_t i = 0; i + 1 < points.size(); ++i) {
      Point p = points[i], q = points[i + 1];
      double dx = q.x - p.x, dy = q.y - p.y, len = std::hypot(dx, dy);
      // Two equal points have no direction, and dividing by the zero length would give unusable
      // corners.
      if (len == 0) continue;
      // Half the width along the segment's normal: from (0,0) to (10,0) at width 4 the offset is
      // (0,2), giving a quad from y -2 to 2.
      double nx = -dy / len * width / 2, ny = dx / len * width / 2;
      Point quad[4] = {
          {p.x + nx, p.y + ny}, {q.x + nx, q.y + ny}, {q.x - nx, q.y - ny}, {p.x - nx, p.y - ny}};
      canvas_.Polygon(quad, color);
    }
    // Round joints fill the notch between two segments that meet at an angle; the line's two ends
    // stay flat.
    for (size_t i = 1; i + 1 < points.size(); ++i) {
      Dot(color, width / 2, points[i].x, points[i].y);
    }
  }

  void Dot(Rgba color, double radius, double x, double y) {
    Point corners[16];
    for (int k = 0; k < 16; ++k) {
      double a = k * 2 * std::numbers::pi / 16;
      corners[k] = {x + radius * std::cos(a), y + radius * std::sin(a)};
    }
    canvas_.Polygon(corners, color);
  }

  void Text(const SizedFace& face, std::string_view text, Rgba color, double x, double y,
            double width) {
    // A width of 0 means draw the text in full; a positive one shortens it to fit.
    if (width > 0) {
      face.Draw(canvas_, FitText(face, text, width), color, x, y);
    } else {
      face.Draw(canvas_, text, color, x, y);
    }
  }

 private:
  const SizedFace& title_;
  const SizedFace& text_;
  Canvas canvas_;
  Rgba palette_[4];
};

}  // namespace

double ChartPlot::Zero() const { return Y(std::clamp(0.0, low, high)); }

AxisScale ValueAxis(const agent::Chart& chart) {
  double lowest = 0, highest = 0;
  for (const agent::ChartSeries& s : chart.series) {
    for (double v : s.values) {
      lowest = std::min(lowest, v);
      highest = std::max(highest, v);
    }
  }
  // Happens when there are no values or all are 0. Without a range, raw would be 0 and its
  // logarithm infinite.
  if (lowest == highest) highest = lowest + 1;
  double raw = (highest - lowest) / 5;
  double p = std::pow(10.0, std::floor(std::log10(raw)));
  // Used when no smaller multiple reaches raw. A highest value of 47 gives raw 9.4 and p 1, so the
  // step is 10 and the axis runs from 0 to 50; 120 gives raw 24 and stops at 2.5 * 10 = 25.
  double step = 10 * p;
  for (double m : {1.0, 2.0, 2.5, 5.0}) {
    if (m * p >= raw) {
      step = m * p;
      break;
    }
  }
  // Both ends move outwards to multiples of the step, so 0 falls on a tick: -3 to 47 becomes -10
  // to 50.
  return AxisScale{std::floor(lowest / step) * step, std::ceil(highest / step) * step, step};
}

int StepDecimals(double step) {
  double scale = 1;
  for (int d = 0; d <= 5; ++d, scale *= 10) {
    double v = scale * step;
    // The tolerance absorbs binary rounding. A step of 2.5 fails at d = 0 and passes at d = 1,
    // where v is 25.
    if (std::fabs(v - std::round(v)) <= 1e-9) return d;
  }
  return 6;
}

std::string FormatValue(int decimals, double value) {
  // Also turns negative zero into 0, which would otherwise print with a minus sign.
  if (std::fabs(value) < 1e-12) value = 0;
  // The largest double has 309 digits before the point, so sign, point and the up to 6 decimals of
  // StepDecimals fit.
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  return buf;
}

std::string FitText(const SizedFace& face, std::string_view text, double width) {
  if (face.Measure(text) <= width) return std::string(text);
  std::vector<size_t> ends;  // byte end of each character
  // Text can be empty here when the width is negative; without this return, ends.size() - 1 would
  // wrap around.
  if (text.empty()) return "";
  for (size_t at = 0; at < text.size();) {
    at += base::DecodeRune(text.substr(at)).size;
    ends.push_back(at);
  }
  // Tries the longest head first, cutting only at character ends so no UTF-8 sequence is split:
  // "Sales" is tried as "Sale…", "Sal…", down to "S…".
  for (size_t n = ends.size() - 1; n >= 1; --n) {
    std::string candidate = std::string(text.substr(0, ends[n - 1])) + "…";
    if (face.Measure(candidate) <= width) return candidate;
  }
  return std::string(text.substr(0, ends.empty() ? 0 : ends[0]));
}

base::Result<std::string> DrawChart(const agent::Chart& chart, Color accent,
                                    std::span<const uint8_t> regular,
                                    std::span<const uint8_t> bold) {
  base::Result<SizedFace> title_face = SizedFace::Open(bold, kTitleSize);
  if (!title_face) return base::Fail(title_face.error());
  base::Result<SizedFace> text_face = SizedFace::Open(regular, kTextSize);
  if (!text_face) return base::Fail(text_face.error());
  ChartCanvas c(*title_face, *text_face, accent);
  c.Text(*title_face, chart.title, Opaque(kChartText), kPad, 63, kChartWidth - 2 * kPad);
  double top = 81;
  // A single series starts the axis from 81; one legend row moves that to 121.5 and each further
  // row by 40.5, which shrinks the plot since its bottom is fixed.
  if (chart.series.size() >= 2) top = c.Legend(chart.series, top);
  ChartPlot plot = c.Axis(chart, top);
  c.Labels(chart.labels, plot);
  c.Series(chart, plot);
  return c.canvas().Png();
}

base::Result<std::shared_ptr<const Picture>> ChartPng(const agent::Chart& chart, Color accent) {
  // Views the font's bytes in place without copying them.
  auto bytes = [](std::string_view face) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(face.data()), face.size());
  };
  base::Result<std::string> png =
      DrawChart(chart, accent, bytes(Face("regular")), bytes(Face("bold")));
  if (!png) return base::Fail(png.error());
  return std::make_shared<const Picture>(Picture{
      .data = std::move(*png), .jpeg = false, .width = kChartWidth, .height = kChartHeight});
}

}  // namespace ostrel::document

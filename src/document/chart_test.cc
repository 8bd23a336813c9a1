// Chart pictures: the value scale to the digit, and the drawn PNG read back by python3-pil at
// pixels whose colour the geometry fixes.
#include "document/chart.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "document/chart_picture.h"
#include "document/faces.h"
#include "document/peers_test.h"

namespace ostrel::document {
namespace {

// The span points into the caller's characters without copying them, so the string must outlive
// every use of the span.
std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
std::span<const uint8_t> Regular() { return Bytes(Face("regular")); }
std::span<const uint8_t> Bold() { return Bytes(Face("bold")); }

// Builds a chart titled "Sales", so a title is present in each drawing made from it. Series
// without a given name become S1, S2 and so on: two value lists with names {"One"} give "One" and
// "S2".
agent::Chart MakeChart(std::string type, std::vector<std::string> labels,
                       std::vector<std::vector<double>> values,
                       std::vector<std::string> names = {}) {
  agent::Chart c{
      .type = std::move(type), .title = "Sales", .labels = std::move(labels), .series = {}};
  for (size_t i = 0; i < values.size(); ++i) {
    c.series.push_back({i < names.size() ? names[i] : "S" + std::to_string(i + 1), values[i]});
  }
  return c;
}

// Expected readings spell this colour as "2F6FDE", and the blended colours below are worked out
// from its bytes 47, 111 and 222. Changing it means computing those readings again.
constexpr Color kAccent{0x2F, 0x6F, 0xDE};

// One question to python3-pil: the colour of a pixel as "RRGGBB", or whether a box holds any
// pixel that is not white ("ink" or "blank").
struct Probe {
  // A negative x2 marks a question about a single pixel; with x2 set, the four numbers are the
  // corners of a box.
  double x, y;
  double x2 = -1, y2 = -1;
};

struct Reading {
  int width = 0, height = 0;
  std::string mode;
  std::vector<std::string> answers;
};

// Writes the picture and the questions to temporary files, has a Python script decode the PNG, and
// splits what it prints into words. Answers come back in the order of the probes, so a test can
// compare them with one list. The mode is taken before the conversion to RGB and therefore
// describes the file itself.
Reading Read(const std::string& png, const std::vector<Probe>& probes) {
  std::string image = WriteTemp("chart.png", png);
  std::ostringstream q;
  for (const Probe& p : probes) {
    // Flooring turns a drawing coordinate into the pixel that contains it: y 823.5 asks about row
    // 823.
    q << int(std::floor(p.x)) << ' ' << int(std::floor(p.y));
    // The end pixel belongs to the box: the script adds one because PIL's crop leaves out its
    // right and lower edges.
    if (p.x2 >= 0) q << ' ' << int(std::floor(p.x2)) << ' ' << int(std::floor(p.y2));
    q << '\n';
  }
  std::string probes_file = WriteTemp("probes.txt", q.str());
  std::string script = WriteTemp("probe.py", R"PY(
import sys
from PIL import Image
im = Image.open(sys.argv[1])
im.load()
print(im.width, im.height, im.mode)
rgb = im.convert("RGB")
for line in open(sys.argv[2]):
    n = [int(v) for v in line.split()]
    if len(n) == 2:
        print("%02X%02X%02X" % rgb.getpixel((n[0], n[1])))
    else:
        box = rgb.crop((n[0], n[1], n[2] + 1, n[3] + 1))
        print("ink" if any(p != (255, 255, 255) for p in box.getdata()) else "blank")
)PY");
  Reading r;
  std::istringstream in(Capture("/usr/bin/python3 " + script + " " + image + " " + probes_file));
  in >> r.width >> r.height >> r.mode;
  // If the script prints nothing, the width and height stay 0 and the answers stay empty, so the
  // comparisons in the tests fail instead of passing by accident.
  for (std::string a; in >> a;) r.answers.push_back(a);
  return r;
}

// Measures in the regular face at 27 pixels. The expected positions of the legend and the plot are
// built on this width, so it has to match the face and size the drawing uses for them.
double TextWidth(std::string_view s) { return SizedFace::Open(Regular(), 27)->Measure(s); }

// The plot's left edge for a scale: the widest tick label plus the gaps.
double PlotLeft(const agent::Chart& chart) {
  AxisScale a = ValueAxis(chart);
  // The quotient of two doubles can land just beside a whole number, so it is rounded, not cut;
  // cutting 4.9999 to 4 would lose the last tick.
  long n = std::lround((a.high - a.low) / a.step);
  double widest = 0;
  for (long k = 0; k <= n; ++k) {
    widest = std::max(widest, TextWidth(FormatValue(StepDecimals(a.step), a.low + k * a.step)));
  }
  return 27 + widest + 18;
}

TEST(ValueAxisTest, ScalesFromZeroInRoundSteps) {
  // One row holds the values of a single series, the scale they must give as low, high and step,
  // and the tick labels of that scale. Zero is on every scale: 9 alone gives 0 to 10, and -3 with
  // -1 gives -3 to 0. Two zeros still get a span, 0 to 1, so nothing divides by an empty range.
  struct Case {
    std::vector<double> values;
    AxisScale want;
    std::vector<std::string> ticks;
  } cases[] = {
      {{0, 0}, {0, 1, 0.2}, {"0.0", "0.2", "0.4", "0.6", "0.8", "1.0"}},
      {{3, 7, 12}, {0, 12.5, 2.5}, {"0.0", "2.5", "5.0", "7.5", "10.0", "12.5"}},
      {{-40, 90}, {-50, 100, 50}, {"-50", "0", "50", "100"}},
      {{-3, -1}, {-3, 0, 1}, {"-3", "-2", "-1", "0"}},
      {{0.001, 0.004}, {0, 0.004, 0.001}, {"0.000", "0.001", "0.002", "0.003", "0.004"}},
      {{1, 1000000},
       {0, 1000000, 200000},
       {"0", "200000", "400000", "600000", "800000", "1000000"}},
      {{9}, {0, 10, 2}, {"0", "2", "4", "6", "8", "10"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> labels(c.values.size(), "x");
    // Gives each value its own label: x0, x1, x2.
    for (size_t i = 0; i < labels.size(); ++i) labels[i] += std::to_string(i);
    agent::Chart chart = MakeChart("bar", labels, {c.values});
    AxisScale got = ValueAxis(chart);
    EXPECT_DOUBLE_EQ(got.low, c.want.low) << c.values[0];
    EXPECT_DOUBLE_EQ(got.high, c.want.high) << c.values[0];
    EXPECT_DOUBLE_EQ(got.step, c.want.step) << c.values[0];
    std::vector<std::string> ticks;
    long n = std::lround((got.high - got.low) / got.step);
    for (long k = 0; k <= n; ++k) {
      // Each tick is computed from the low end, not by adding steps up, so rounding errors do not
      // pile up along the axis. For 3, 7, 12 the last is 0 + 5 * 2.5 = 12.5.
      ticks.push_back(FormatValue(StepDecimals(got.step), got.low + k * got.step));
    }
    EXPECT_EQ(ticks, c.ticks) << c.values[0];
  }
}

// The decimals are those needed to write the step itself, 0.25 needing two, and they stop at six:
// 1e-7 would need seven.
TEST(ValueAxisTest, StepDecimalsAndFormatting) {
  struct Case {
    double step;
    int decimals;
  } steps[] = {{1, 0}, {50, 0}, {0.2, 1}, {2.5, 1}, {0.25, 2}, {0.00001, 5}, {1e-7, 6}};
  for (const Case& c : steps) EXPECT_EQ(StepDecimals(c.step), c.decimals) << c.step;

  EXPECT_EQ(FormatValue(1, 0), "0.0");
  // A tiny negative left over from tick arithmetic rounds to zero and must be printed without a
  // minus sign.
  EXPECT_EQ(FormatValue(0, -1e-13), "0");
  EXPECT_EQ(FormatValue(1, -0.0), "0.0");
  EXPECT_EQ(FormatValue(2, 12.5), "12.50");
  EXPECT_EQ(FormatValue(0, 1234567), "1234567");
  EXPECT_EQ(FormatValue(1, -2.5), "-2.5");
}

TEST(FitTextTest, ShortensByCharactersWithAnEllipsis) {
  SizedFace face = *SizedFace::Open(Regular(), 27);
  EXPECT_EQ(FitText(face, "Sales", 1000), "Sales");
  // The limit is the exact width of the expected text, so the longest cut that fits is known
  // beforehand. The umlauts take two bytes each in UTF-8, which shows that whole characters are
  // dropped and not bytes.
  std::string fitted = FitText(face, "Umsätze über alle Jahre", TextWidth("Umsätze üb…"));
  EXPECT_EQ(fitted, "Umsätze üb…");
  EXPECT_LE(face.Measure(fitted), TextWidth("Umsätze üb…"));
  // Nothing fits: the first character alone, without the ellipsis.
  EXPECT_EQ(FitText(face, "Ärger", 1), "Ä");
  EXPECT_EQ(FitText(face, "", 0), "");
  // A title past 1746 pixels ends in the ellipsis.
  SizedFace title = *SizedFace::Open(Bold(), 36);
  std::string long_title(80, 'W');
  std::string t = FitText(title, long_title, 1746);
  EXPECT_TRUE(t.ends_with("…"));
  EXPECT_LE(title.Measure(t), 1746);
  // All letters are W, so putting one in front gives the width of the next longer cut. That it
  // passes 1746 proves the text was not shortened further than needed.
  EXPECT_GT(title.Measure("W" + t), 1746);
}

TEST(ChartPngTest, BarsGridAndZeroLine) {
  agent::Chart chart = MakeChart("bar", {"A", "B", "C"}, {{3, 7, 12}});
  auto png = DrawChart(chart, kAccent, Regular(), Bold());
  ASSERT_TRUE(png) << png.error().Message();
  // The plot ends at x 1773, which is 27 pixels inside the 1800 of the picture, and the labels
  // share its width in equal slots.
  double left = PlotLeft(chart), slot = (1773 - left) / 3;
  ChartPlot plot{left, 1773, 112.5, 823.5, 0, 12.5, slot};
  // The bars of a label fill 70 percent of its slot, leaving 15 percent free on each side. The
  // probes at 0.05 of a slot therefore see grid lines with no bar over them.
  double g = 0.7 * slot;
  // With one series the bar covers the middle 88 percent of the group, so 0.06 + 0.44 = 0.5 of it
  // is the bar's centre, here the centre of the third slot.
  double bar_mid = left + 2 * slot + (slot - g) / 2 + 0.06 * g + 0.44 * g;
  // Lines are 2.25 pixels thick. Around 112.5 the grid band runs from 111.375 to 113.625, so row
  // 112 is fully grey and row 110 is untouched. Probing partly covered rows would give blended
  // colours.
  Reading r = Read(*png, {
                             {bar_mid, plot.Y(6)},             // inside the bar of 12
                             {left + 0.05 * slot, 112},        // top grid band at 112.5
                             {left + 0.05 * slot, 110},        // above it
                             {left + 0.05 * slot, 823},        // zero line at 823.5
                             {left + 0.05 * slot, plot.Y(5)},  // grid band of 5
                             {1790, 5},
                             {bar_mid, plot.Y(12) - 3},  // above the bar
                         });
  EXPECT_EQ(r.width, 1800);
  EXPECT_EQ(r.height, 900);
  EXPECT_EQ(r.mode, "RGB");
  EXPECT_THAT(r.answers, ::testing::ElementsAre("2F6FDE", "E1E1E1", "FFFFFF", "A0A0A0", "E1E1E1",
                                                "FFFFFF", "FFFFFF"));
}

TEST(ChartPngTest, ZeroValuesAreStubsUnderTheZeroLine) {
  agent::Chart chart = MakeChart("bar", {"A", "B"}, {{0, 0}});
  auto png = DrawChart(chart, kAccent, Regular(), Bold());
  ASSERT_TRUE(png);
  double left = PlotLeft(chart), slot = (1773 - left) / 2;
  double mid = left + 0.5 * slot;
  // The zero line lies at the bottom, 823.5, from 822.375 to 824.625; each stub runs from
  // 823.5 down to 825.75 over it: row 823 is half line, half bar, row 825 three quarters bar.
  Reading r = Read(*png, {{mid, 821}, {mid, 823}, {mid, 824}, {mid, 825}, {mid, 826}});
  // Row 823 mixes line and bar evenly: red is (160 + 47) / 2 = 103.5, read as 0x68. Row 825 is
  // three quarters bar over white: 255 - 0.75 * 208 = 99, which is 0x63.
  EXPECT_THAT(r.answers, ::testing::ElementsAre("FFFFFF", "6888BF", "2F6FDE", "6393E6", "FFFFFF"));
}

TEST(ChartPngTest, NegativeBarsHangBelowZero) {
  agent::Chart chart = MakeChart("bar", {"A", "B"}, {{-40, 90}});
  auto png = DrawChart(chart, kAccent, Regular(), Bold());
  ASSERT_TRUE(png);
  double left = PlotLeft(chart), slot = (1773 - left) / 2;
  // The scale spans 150 units over 711 pixels, 4.74 pixels a unit, which puts zero at 823.5 - 50 *
  // 4.74 = 586.5. Row 586 lies wholly inside the zero line's band, so its colour is unmixed.
  ChartPlot plot{left, 1773, 112.5, 823.5, -50, 100, slot};
  double mid0 = left + 0.5 * slot, mid1 = left + 1.5 * slot;
  Reading r = Read(*png, {
                             {mid0, (plot.Zero() + plot.Y(-40)) / 2},  // the hanging bar
                             {mid0, plot.Zero() - 5},                  // above zero: none
                             {mid1, plot.Y(45)},                       // the standing bar
                             {mid1, plot.Zero() + 5},                  // below zero: none
                             {left + 2, std::floor(plot.Zero())},      // zero line
                         });
  EXPECT_THAT(r.answers, ::testing::ElementsAre("2F6FDE", "FFFFFF", "2F6FDE", "FFFFFF", "A0A0A0"));
}

TEST(ChartPngTest, AreaFillsToTheZeroLineAtAlpha70) {
  agent::Chart chart = MakeChart("area", {"A", "B", "C"}, {{-40, 90, 90}});
  auto png = DrawChart(chart, kAccent, Regular(), Bold());
  ASSERT_TRUE(png);
  double left = PlotLeft(chart), slot = (1773 - left) / 3;
  ChartPlot plot{left, 1773, 112.5, 823.5, -50, 100, slot};
  // Points sit at slot centres, 1.5 and 2.5 slots in, so this x lies halfway between two points of
  // 90, where the line is level.
  double x2 = left + 2 * slot;  // between the second and third points, at 90
  // 47, 111, 222 at alpha 70 over white: c * 70 / 255 + 185.
  Reading r = Read(*png, {
                             {x2, plot.Y(60)},        // filled down from 90
                             {x2, plot.Zero() + 20},  // under zero at a positive value
                             {x2, plot.Y(90)},        // on the line
                         });
  // The fill's fractions are dropped: 47 * 70 / 255 + 185 = 197.9 reads as 197, or 0xC5. White
  // below zero shows that the fill ends at the zero line and not at the bottom of the plot.
  EXPECT_THAT(r.answers, ::testing::ElementsAre("C5D7F5", "FFFFFF", "2F6FDE"));
}

TEST(ChartPngTest, FourSeriesTakeTheAccentThenTheSeriesColours) {
  agent::Chart chart = MakeChart("line", {"A", "B"}, {{10, 20}, {30, 40}, {50, 60}, {70, 80}},
                                 {"One", "Two", "Three", "Four"});
  auto png = DrawChart(chart, kAccent, Regular(), Bold());
  ASSERT_TRUE(png);
  // One legend row at baseline 121.5: the plot starts at 153.
  double left = PlotLeft(chart), slot = (1773 - left) / 2;
  ChartPlot plot{left, 1773, 153, 823.5, 0, 80, slot};
  std::vector<Probe> probes;
  double x = 27;
  for (const char* name : {"One", "Two", "Three", "Four"}) {
    probes.push_back({x + 11, 110});  // swatch from 99 to 121.5
    // The next legend entry starts after the swatch space of 36, the name and a gap of 40.5.
    x += 36 + TextWidth(name) + 40.5;
  }
  for (double v : {10, 40, 50, 80}) {
    // Picks one point from each series in order: 10 and 50 belong to label A, 40 and 80 to label
    // B. Each reading must repeat the colour of that series' swatch.
    probes.push_back({v == 10 || v == 50 ? left + 0.5 * slot : left + 1.5 * slot, plot.Y(v)});
  }
  probes.push_back({left + 2, 153});  // the top grid band
  probes.push_back({left + 2, 151});  // an eighth of the band: 255 - 30 / 8
  probes.push_back({left + 2, 150});
  Reading r = Read(*png, probes);
  EXPECT_THAT(r.answers,
              ::testing::ElementsAre("2F6FDE", "E07A1F", "2E9E6A", "8A4FD1", "2F6FDE", "E07A1F",
                                     "2E9E6A", "8A4FD1", "E1E1E1", "FBFBFB", "FFFFFF"));
}

TEST(ChartPngTest, LongSeriesNamesWrapTheLegend) {
  std::string name(30, 'M');
  agent::Chart chart =
      MakeChart("line", {"A", "B"}, {{1, 2}, {2, 3}, {3, 4}}, {name + "1", name + "2", name + "3"});
  double w = TextWidth(name + "1");
  // The left side is where a third entry would start in the first row, the right side the last
  // start at which it would still end by 1773. Without this check a narrower font could make the
  // test pass through with no wrapping.
  ASSERT_GT(27 + 2 * (36 + w + 40.5), 1773 - 36 - w) << "the names must not fit one row";
  auto png = DrawChart(chart, kAccent, Regular(), Bold());
  ASSERT_TRUE(png);
  // How many rows: a new row whenever the next entry would pass x 1773.
  double x = 27, baseline = 121.5;
  std::vector<double> rows{baseline};
  for (int i = 0; i < 3; ++i) {
    // An entry at the start of a row stays there however wide it is; otherwise it would open one
    // empty row after another.
    if (x > 27 && x + 36 + w > 1773) {
      baseline += 40.5;
      x = 27;
      rows.push_back(baseline);
    }
    x += 36 + w + 40.5;
  }
  ASSERT_GE(rows.size(), 2u);
  // The plot moves down with the legend: one row ends in 121.5 + 31.5 = 153, two rows in 162 +
  // 31.5 = 193.5.
  double top = baseline + 31.5;
  Reading r = Read(*png, {{38, rows[1] - 11}, {300, std::floor(top)}, {300, top - 4}});
  // The second row opens with the third series when two names fit side by side, and with the
  // second series when each name needs a row to itself.
  EXPECT_THAT(r.answers,
              ::testing::ElementsAre(rows.size() == 2 ? "2E9E6A" : "E07A1F", "E1E1E1", "FFFFFF"));
}

TEST(ChartPngTest, CrowdedLabelsShowEveryNth) {
  std::vector<std::string> labels;
  std::vector<double> values;
  for (int i = 0; i < 24; ++i) {
    labels.push_back("Category number " + std::to_string(i));
    values.push_back(i);
  }
  agent::Chart chart = MakeChart("bar", labels, {values});
  auto png = DrawChart(chart, kAccent, Regular(), Bold());
  ASSERT_TRUE(png);
  double left = PlotLeft(chart), slot = (1773 - left) / 24;
  double widest = 0;
  for (const std::string& l : labels) widest = std::max(widest, TextWidth(l));
  // Shown labels must stand at least their widest width plus 18 pixels apart. With a widest label
  // of 200 and slots of 70, 218 / 70 rounds up to 4, so labels 0, 4, 8 and so on are drawn.
  long every = long(std::ceil((widest + 18) / slot));
  // Makes sure the labels really are too wide for their slots; if all were shown, the test would
  // prove nothing.
  ASSERT_GE(every, 2);
  std::vector<Probe> probes;
  std::vector<std::string> want;
  for (int i = 0; i < 24; ++i) {
    double mid = left + (i + 0.5) * slot;
    if (i % every == 0) {
      probes.push_back({mid - slot / 2, 840, mid + slot / 2, 870});
      want.push_back("ink");
    } else if (i % every == every / 2 || every == 2) {
      // For every fourth label this picks slots 2, 6, 10 and so on, halfway between two shown
      // ones. The gap there is at least 18 pixels, so a box reaching 4 pixels to each side stays
      // clear of both neighbours.
      probes.push_back({mid - 4, 835, mid + 4, 880});
      want.push_back("blank");
    }
  }
  Reading r = Read(*png, probes);
  EXPECT_EQ(r.answers, want);
}

TEST(ChartPngTest, ParallelDrawingsMatchOneAlone) {
  agent::Chart chart = MakeChart("area", {"Q1", "Q2", "Q3"}, {{1, 5, 2}, {4, -2, 3}});
  auto alone = DrawChart(chart, kAccent, Regular(), Bold());
  ASSERT_TRUE(alone);
  // Sized before the threads start, so each thread writes its own element and the vector never
  // moves under them.
  std::vector<std::string> got(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] { got[i] = *DrawChart(chart, kAccent, Regular(), Bold()); });
  }
  for (auto& t : threads) t.join();
  // Compares inside EXPECT_TRUE so that a mismatch does not print whole PNG files.
  for (const std::string& g : got) EXPECT_TRUE(g == *alone);
}

TEST(ChartPngTest, CarriedFacesMakeAPictureOfRatioTwo) {
  auto picture = ChartPng(MakeChart("line", {"A", "B"}, {{1, 2}}), kAccent);
  // Needs a build that draws charts: with the ChartPng of chart_picture_pending.cc the test stops
  // here and prints that error.
  ASSERT_TRUE(picture) << picture.error().Message();
  EXPECT_FALSE((*picture)->jpeg);
  EXPECT_EQ((*picture)->width, 1800);
  EXPECT_EQ((*picture)->height, 900);
  // No probes are needed, as the size is printed anyway. It checks the decoded file against the
  // width and height the Picture claims.
  Reading r = Read((*picture)->data, {});
  EXPECT_EQ(r.width, 1800);
  EXPECT_EQ(r.height, 900);
}

TEST(ChartPngTest, UnreadableFontIsAnError) {
  std::string junk = "not a font";
  // Both faces are junk, so the test holds whichever of them is opened first.
  auto png = DrawChart(MakeChart("bar", {"A", "B"}, {{1, 2}}), kAccent, Bytes(junk), Bytes(junk));
  EXPECT_FALSE(png);
}

}  // namespace
}  // namespace ostrel::document

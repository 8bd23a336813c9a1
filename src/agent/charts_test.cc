// show_chart and DecodeChart: the rules a chart must keep, what an accepted chart holds, and the
// limit of two charts per answer.
#include "agent/charts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "llm/model.h"
#include "toolcatalog/schema.h"

namespace ostrel::agent {
namespace {

// Repeats bytes, not characters. The length cases pass "é", which takes two bytes in UTF-8, so 40
// repeats are 80 bytes but 40 characters. A limit counted in bytes would refuse that label and
// fail the test.
std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// A label list of n distinct labels, as JSON.
std::string Labels(size_t n) {
  std::string out = "[";
  for (size_t i = 0; i < n; ++i) out += (i ? ",\"L" : "\"L") + std::to_string(i) + "\"";
  return out + "]";
}

// Counts up from zero, so Values(3) gives [0,1,2] and Values(0) an empty list.
std::string Values(size_t n) {
  std::string out = "[";
  for (size_t i = 0; i < n; ++i) out += (i ? "," : "") + std::to_string(i);
  return out + "]";
}

// Pastes the parts in without escaping. The type and title must hold no quote or backslash, while
// labels and series must already be JSON text, which lets a case pass a malformed or unusual list
// as it stands.
std::string ChartJSON(std::string type, std::string title, std::string labels, std::string series) {
  return R"({"type":")" + type + R"(","title":")" + title + R"(","labels":)" + labels +
         R"(,"series":)" + series + "}";
}

// The number of values is independent of the number of labels, so a case can make the two
// disagree, such as three labels with two or four values.
std::string OneSeries(size_t values) {
  return R"([{"name":"EUR","values":)" + Values(values) + "}]";
}

// A null state is enough here because the tool is only described, never executed.
TEST(ChartsTest, Definition) {
  Tool t = ShowChartTool(nullptr);
  EXPECT_EQ(t.definition.name, "show_chart");
  EXPECT_EQ(t.definition.title, "Show chart");
  EXPECT_EQ(t.stage, "analyzing");
  EXPECT_FALSE(t.detail);
  EXPECT_FALSE(t.instructions);
  EXPECT_FALSE(t.output);
  EXPECT_EQ(t.definition.description,
            "Show a chart of numbers your answer states, after the answer. Every series has one "
            "value per label, in the same unit.");
  // Compares the whole schema as text, so a changed limit, description or key order shows up here.
  // The properties come out sorted by name, while "required" keeps the order type, title, labels,
  // series.
  EXPECT_EQ(
      toolcatalog::SchemaJSON(t.definition.arguments).value(),
      R"({"type":"object","properties":{)"
      R"("labels":{"type":"array","description":"The categories or dates, in order.","items":{"type":"string","minLength":1,"maxLength":40},"minItems":2,"maxItems":24},)"
      R"("series":{"type":"array","items":{"type":"object","properties":{"name":{"type":"string","minLength":1,"maxLength":40},"values":{"type":"array","items":{"type":"number"}}},"required":["name","values"],"additionalProperties":false},"minItems":1,"maxItems":4},)"
      R"("title":{"type":"string","description":"What the chart shows, with its unit.","minLength":1,"maxLength":80},)"
      R"("type":{"type":"string","enum":["area","bar","line"]}},)"
      R"("required":["type","title","labels","series"],"additionalProperties":false})");
}

// Checks only whether a chart is accepted. What an accepted chart then holds is the subject of the
// next test.
TEST(ChartsTest, DecodeChartKeepsTheRules) {
  struct Case {
    std::string name;
    std::string raw;
    bool ok;
  };
  // The second name differs from the first only by a leading blank, so it counts as a duplicate
  // only if names are trimmed before they are compared.
  std::string two_series_same_name =
      R"([{"name":"A","values":[1,2]},{"name":" A","values":[3,4]}])";
  // Four series are the most a chart may have. The list below adds a fifth and changes nothing
  // else, so the count alone decides between the two cases.
  std::string four_series = R"([{"name":"A","values":[1,2]},{"name":"B","values":[1,2]},)"
                            R"({"name":"C","values":[1,2]},{"name":"D","values":[1,2]}])";
  std::string five_series = R"([{"name":"A","values":[1,2]},{"name":"B","values":[1,2]},)"
                            R"({"name":"C","values":[1,2]},{"name":"D","values":[1,2]},)"
                            R"({"name":"E","values":[1,2]}])";
  // Where a case probes the label limit, the values grow with the labels: 25 labels come with 25
  // values, so the refusal cannot come from a mismatch between them. The number 1e999 is
  // well-formed JSON but lies beyond the range of a double.
  std::vector<Case> cases = {
      {"bar", ChartJSON("bar", "T", Labels(2), OneSeries(2)), true},
      {"area", ChartJSON("area", "T", Labels(2), OneSeries(2)), true},
      {"line", ChartJSON("line", "T", Labels(2), OneSeries(2)), true},
      {"pie", ChartJSON("pie", "T", Labels(2), OneSeries(2)), false},
      {"capital", ChartJSON("Bar", "T", Labels(2), OneSeries(2)), false},
      {"one label", ChartJSON("bar", "T", Labels(1), OneSeries(1)), false},
      {"24 labels", ChartJSON("bar", "T", Labels(24), OneSeries(24)), true},
      {"25 labels", ChartJSON("bar", "T", Labels(25), OneSeries(25)), false},
      {"no series", ChartJSON("bar", "T", Labels(2), "[]"), false},
      {"four series", ChartJSON("bar", "T", Labels(2), four_series), true},
      {"five series", ChartJSON("bar", "T", Labels(2), five_series), false},
      {"labels repeat after trimming", ChartJSON("bar", "T", R"(["Jan","Jan "])", OneSeries(2)),
       false},
      {"blank label", ChartJSON("bar", "T", R"(["Jan"," "])", OneSeries(2)), false},
      {"label of 41 characters",
       ChartJSON("bar", "T", "[\"a\",\"" + Repeat("é", 41) + "\"]", OneSeries(2)), false},
      {"label of 40 characters",
       ChartJSON("bar", "T", "[\"a\",\"" + Repeat("é", 40) + "\"]", OneSeries(2)), true},
      {"series names repeat after trimming", ChartJSON("bar", "T", Labels(2), two_series_same_name),
       false},
      {"blank series name", ChartJSON("bar", "T", Labels(2), R"([{"name":"  ","values":[1,2]}])"),
       false},
      {"one value fewer", ChartJSON("bar", "T", Labels(3), OneSeries(2)), false},
      {"one value more", ChartJSON("bar", "T", Labels(3), OneSeries(4)), false},
      {"a value out of range",
       ChartJSON("bar", "T", Labels(2), R"([{"name":"A","values":[1,1e999]}])"), false},
      {"blank title", ChartJSON("bar", "  ", Labels(2), OneSeries(2)), false},
      {"title of 81 characters", ChartJSON("bar", Repeat("é", 81), Labels(2), OneSeries(2)), false},
      {"title of 80 characters", ChartJSON("bar", Repeat("é", 80), Labels(2), OneSeries(2)), true},
      {"unknown key",
       R"({"type":"bar","title":"T","labels":["a","b"],"series":[{"name":"A","values":[1,2]}],"unit":"EUR"})",
       false},
      {"unknown key of a series",
       ChartJSON("bar", "T", Labels(2), R"([{"name":"A","values":[1,2],"color":"red"}])"), false},
      {"trailing data", ChartJSON("bar", "T", Labels(2), OneSeries(2)) + "{}", false},
      {"not JSON", "bar chart", false},
  };
  for (const Case& c : cases) {
    // Puts the case name into a failure message, since every case fails on the same line below.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DecodeChart(c.raw).has_value(), c.ok);
  }
}

// Blanks surround the title, both labels and one series name, and the values include a fraction, a
// negative number, a zero and an exponent, so both trimming and number reading are covered.
TEST(ChartsTest, AcceptedChartIsTrimmedWithValuesUnchanged) {
  auto chart = DecodeChart(
      R"({"type":"line","title":"  Revenue by month, EUR ","labels":[" Jan","Feb "],)"
      R"("series":[{"name":" 2025 ","values":[1.25,-3]},{"name":"2026","values":[0,1e6]}]})");
  // Stops the test here when decoding failed, because the next line dereferences the optional.
  ASSERT_TRUE(chart);
  EXPECT_EQ(*chart, (Chart{"line",
                           "Revenue by month, EUR",
                           {"Jan", "Feb"},
                           {ChartSeries{"2025", {1.25, -3}}, ChartSeries{"2026", {0, 1e6}}}}));
}

// One state serves every call, so the calls must run in this order: two charts fill the limit, a
// malformed one is refused, then a valid third meets the limit.
TEST(ChartsTest, AnAnswerKeepsTwoCharts) {
  OwnState state;
  Tool t = ShowChartTool(&state);
  auto call = [&](std::string title) {
    return t.execute(base::Context::Background(), ChartJSON("bar", title, Labels(2), OneSeries(2)));
  };
  for (std::string title : {"First", "Second"}) {
    auto r = call(title);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->content, R"({"status":"the chart is shown after your answer"})");
    EXPECT_EQ(r->failure_code, "");
  }
  // A refused chart leaves the charts as they were.
  auto bad = t.execute(base::Context::Background(), ChartJSON("pie", "X", Labels(2), OneSeries(2)));
  // Two charts are already stored, yet the unknown type is reported as invalid arguments and not
  // as the chart limit. Arguments are therefore checked before the count.
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(llm::kErrInvalidToolArguments));
  auto third = call("Third");
  // Unlike invalid arguments, reaching the limit is a normal result that carries a failure code
  // and a message in its content.
  ASSERT_TRUE(third);
  EXPECT_EQ(third->failure_code, "chart_limit");
  EXPECT_EQ(third->content,
            R"({"error":"An answer shows at most two charts. This one is not shown."})");
  // The size is asserted first because the lines below index both charts.
  ASSERT_EQ(state.charts.size(), 2u);
  EXPECT_EQ(state.charts[0].title, "First");
  EXPECT_EQ(state.charts[1].title, "Second");
}

}  // namespace
}  // namespace ostrel::agent

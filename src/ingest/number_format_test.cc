/*
 * Checks FormatNumber, NumberFormat and BuiltinFormat against three sources of truth: the npm ssf
 * package run under node, the C library's printf, and fixed strings. The table from Cases() feeds
 * the peer comparison: Ssf() writes it out as JSON, runs a small script over it and returns one
 * line for each case. Results are matched to cases by index, so the table, the JSON and the output
 * have to stay in the same order. The peer tests need node and the ssf module under the source
 * tree; the others run without them.
 */
#include "ingest/number_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::ingest {
namespace {

// One value and the code to show it with; date1904 defaults to false, so a row names it just to
// pick the 1904 system.
struct Case {
  double value;
  std::string code;
  bool date1904 = false;
};

// Format families: general, digits, grouping and scaling, percent, scientific, fractions,
// sections and conditions, literals, dates and times in both date systems.
const std::vector<Case>& Cases() {
  // Built on the first call and shared from then on, so each test and Ssf() see the same rows in
  // the same order.
  static const std::vector<Case> cases = {
      {0, "General"},
      {1234.5, "General"},
      {-0.25, "General"},
      {123456789012.0, "General"},
      {0.1 + 0.2, "General"},
      {1.0 / 3, "General"},
      {1e-12, "General"},
      {42, "0"},
      {3.14159, "0.00"},
      {-3.145, "0.0"},
      {0.5, "#.##"},
      {7, "000"},
      {1234567.891, "#,##0.00"},
      {-1234567, "#,##0"},
      {1234567, "#,##0,"},
      {1234567890, "0.0,,"},
      {0.256, "0.0%"},
      {0.5, "0%"},
      {12345.678, "0.00E+00"},
      {0.000123, "0.00E+00"},
      {12345, "##0.0E+0"},
      {1.5, "# ?/?"},
      {0.75, "?/?"},
      {2.3333,
       "# ?"
       "?/??"},
      {0.3, "# ?/4"},
      {5, "# ?/?"},
      {-1234.5, "#,##0.00;(#,##0.00)"},
      {0, "0.00;-0.00;\"zero\""},
      {-5, "0;-0;0"},
      {50, "[<100]\"small\";\"big\""},
      {500, "[<100]\"small\";\"big\""},
      {12.5, "\"EUR \"0.00"},
      {12.5, "0.00\\ \\k\\g"},
      {12.5, "[$€-407] #,##0.00"},
      {9.99, "[Red]0.00"},
      {1234.5, "_(#,##0.00_)"},
      {45000, "m/d/yy"},
      {45000, "d-mmm-yy"},
      {45000, "dddd, mmmm d, yyyy"},
      {45000.75, "yyyy-mm-dd hh:mm:ss"},
      {45000.5, "h:mm AM/PM"},
      {0.1, "h:mm:ss"},
      {1.75, "[h]:mm:ss"},
      {0.0123, "mm:ss.00"},
      {60, "yyyy-mm-dd"},
      {61, "yyyy-mm-dd"},
      {1, "yyyy-mm-dd ddd"},
      {45000, "yyyy-mm-dd", true},
      {0, "yyyy-mm-dd", true},
      {45000.25, "mmm yy h AM/PM"},
      {0.5, "[mm]:ss"},
  };
  return cases;
}

// The cases rendered by npm ssf, one line each.
std::vector<std::string> Ssf() {
  std::string dir = ::testing::TempDir();
  std::ofstream cases(dir + "/ssf-cases.json");
  cases << "[";
  for (size_t i = 0; i < Cases().size(); ++i) {
    const Case& c = Cases()[i];
    std::string code;
    for (char ch : c.code) {
      if (ch == '"' || ch == '\\') code += '\\';
      code += ch;
    }
    char value[64];
    // Seventeen significant digits carry a double through text and back unchanged, so node formats
    // the very same value: 0.1 + 0.2 goes out as 0.30000000000000004. JSON has no infinity or NaN,
    // so the cases must be finite.
    std::snprintf(value, sizeof value, "%.17g", c.value);
    cases << (i ? "," : "") << "[" << value << ",\"" << code << "\","
          << (c.date1904 ? "true" : "false") << "]";
  }
  cases << "]";
  // Closing flushes the cases before node opens the file. The script below is written through a
  // temporary stream, which closes at the end of its statement, also ahead of popen.
  cases.close();
  std::ofstream(dir + "/ssf.cjs")
      << "const SSF = require('" OSTREL_SOURCE_DIR
         "/test/peers/node_modules/ssf');\n"
         "for (const [v, code, d1904] of require('" +
             dir +
             "/ssf-cases.json')) "
             "console.log(JSON.stringify(SSF.format(code, v, {date1904: d1904})));\n";
  std::vector<std::string> out;
  FILE* p = popen(("node " + dir + "/ssf.cjs").c_str(), "r");
  // An empty result makes the callers' size assertion fail.
  if (p == nullptr) return out;
  char line[1024];
  // A line of output longer than the buffer would arrive as two entries and throw the count off.
  while (fgets(line, sizeof line, p)) {
    std::string s(line);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    out.push_back(s);
  }
  // A script that exits with an error fails the test here; EXPECT is used because ASSERT cannot
  // return from a function that has a value to give back.
  EXPECT_EQ(pclose(p), 0);
  return out;
}

// Quotes text as JSON.stringify does when it holds no control characters, so it can be compared
// with the peer's lines as they are.
std::string Json(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

TEST(NumberFormatTest, AsSsfShowsThem) {
  std::vector<std::string> want = Ssf();
  // Stops before want[i] could run past the end when the peer gave fewer lines.
  ASSERT_EQ(want.size(), Cases().size());
  for (size_t i = 0; i < Cases().size(); ++i) {
    const Case& c = Cases()[i];
    EXPECT_EQ(Json(FormatNumber(c.value, c.code, c.date1904)), want[i])
        << c.value << " as " << c.code << (c.date1904 ? " (1904)" : "");
  }
}

// A code compiled once shows each of its values, one after another and in either date system,
// as the peer shows them.
TEST(NumberFormatTest, ACompiledCodeShowsEveryValue) {
  std::vector<std::string> want = Ssf();
  ASSERT_EQ(want.size(), Cases().size());
  std::map<std::string, NumberFormat> formats;
  // Cases with the same code share one NumberFormat, since try_emplace keeps the first: the four
  // yyyy-mm-dd rows go through one object in both date systems.
  for (const Case& c : Cases()) formats.try_emplace(c.code, c.code);
  // The second pass would show any state that Show left behind in the first.
  for (int pass = 0; pass < 2; ++pass) {
    for (size_t i = 0; i < Cases().size(); ++i) {
      const Case& c = Cases()[i];
      EXPECT_EQ(Json(formats.at(c.code).Show(c.value, c.date1904)), want[i])
          << c.value << " as " << c.code << (c.date1904 ? " (1904)" : "") << " pass " << pass;
    }
  }
}

// Fixed decimals are printf's: rounded from the value's exact binary digits, whether the value
// has that many decimals exactly (a whole number, a price) or needs rounding to them.
TEST(NumberFormatTest, DecimalsAsPrintfRoundsThem) {
  // Includes ties that are exact in binary (0.125 at two decimals gives 0.12), decimals stored
  // slightly low (2.675 gives 2.67), and whole numbers around 2^53, where doubles stop holding
  // every integer.
  const double values[] = {0,
                           1,
                           12.5,
                           1234.5,
                           0.25,
                           0.5,
                           0.125,
                           7e-10,
                           123456789.125,
                           4503599627370495.5,
                           1e15,
                           9007199254740992.0,
                           9007199254740994.0,
                           1e17,
                           0.1,
                           1.0 / 3,
                           2.675,
                           1.005,
                           99.995,
                           0.0005,
                           1e-5,
                           5e-11,
                           123456.7890123,
                           1e10 + 0.25};
  for (double v : values) {
    for (double value : {v, -v}) {
      if (value == 0 && std::signbit(value)) continue;  // a zero shows no sign
      for (int decimals = 0; decimals <= 12; ++decimals) {
        std::string code = decimals == 0 ? "0" : "0." + std::string(decimals, '0');
        // Room for any double at twelve decimals: the largest has 309 digits before the point.
        char want[400];
        std::snprintf(want, sizeof want, "%.*f", decimals, value);
        std::string shown = FormatNumber(value, code, false);
        // printf keeps the sign of a value rounded to zero; a format shows zero without it.
        std::string_view expected = want;
        // True when nothing but zeros follows the sign: -0.0005 at two decimals prints as -0.00
        // and is expected as 0.00, while -0.001 keeps its minus.
        if (expected.starts_with('-') && expected.find_first_not_of("-0.") == expected.npos) {
          expected.remove_prefix(1);
        }
        EXPECT_EQ(shown, expected) << value << " as " << code;
      }
    }
  }
}

TEST(NumberFormatTest, BuiltinIds) {
  EXPECT_EQ(BuiltinFormat(0), "General");
  EXPECT_EQ(BuiltinFormat(10), "0.00%");
  EXPECT_EQ(BuiltinFormat(14), "m/d/yy");
  EXPECT_EQ(BuiltinFormat(13),
            "# ?"
            "?/??");
  EXPECT_EQ(BuiltinFormat(300), "General");
}

}  // namespace
}  // namespace ostrel::ingest

namespace ostrel::ingest {
namespace {

// Inputs that once overflowed inside the renderer.
TEST(NumberFormatTest, ExtremeValues) {
  // Hides the outer Case, as these rows carry their own expected text. Percent multiplies 1e308 by
  // 100, beyond the range of a double, hence #NUM!. In the fraction rows a one-digit denominator
  // is padded to the twenty places of the code with 19 spaces, and 0.1 over 123456789 rounds
  // 12345678.9 up to 12345679.
  struct Case {
    double value;
    const char* code;
    std::string want;
  } cases[] = {
      {1e308, "0%", "#NUM!"},
      {1e308, "# ?/?", "1E+308"},
      {-1e-308, "0.00E+00", "-1.00E-308"},
      {1.5 / 86400, "ss.0000000000000000", "01.500"},
      {3e6, "yyyy-mm-dd", "3000000"},  // past the last day a sheet can show
      // Denominators longer than a 64-bit integer holds.
      {0.5, "?/????????????????????", "1/2" + std::string(19, ' ')},
      {2.25, "# ?/12345678901234567890", "2 1/4" + std::string(19, ' ')},
      {0.1, "# ?/123456789", " 12345679/123456789"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatNumber(c.value, c.code, false), c.want) << c.code;
}

}  // namespace
}  // namespace ostrel::ingest

/*
 * Checks expression evaluation, display formatting and the calculate tool by comparing whole
 * output strings with tables of expected ones. Accepted and refused expressions have separate
 * tables, and a JSON file of further cases runs through the same evaluator. Nested input goes
 * through a helper that evaluates on a thread with a small stack, which recursion growing with the
 * input would overflow. The tool tests hand raw JSON arguments to the tool's execute function and
 * look at two levels of failure: a bad expression is reported inside a successful result, while
 * bad arguments refuse the call.
 */
#include "agent/calculator.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "agent/run.h"
#include "base/context.h"
#include "json/json.h"
#include "llm/model.h"
#include "toolcatalog/schema.h"

namespace ostrel::agent {
namespace {

// Rows are filled by position, so the expression has to stay the first field and the result the
// second. Both are strings, so a swap would still compile.
struct Good {
  std::string expression;
  std::string result;
};

// Month shifts keep the day where the target month has it and take the month's last day otherwise:
// 31 March 2026 less one month is 28 February. 4000 * 2 months are 666 years and 8 months, from
// 2026-01 to 2692-09. The 261 weekdays of 2026 are 52 full weeks of five plus its last day, a
// Thursday.
TEST(Evaluate, Results) {
  // The 15 digits lose their trailing zeros: the root of 2 rounds to 1.41421356237310 and is
  // written 1.4142135623731. Powers group from the right and bind tighter than a leading minus, so
  // 2^-3^2 is 2^-9 = 0.001953125 and -2^2 is -4. round(1.005, 2) is 1 because the double nearest
  // to 1.005 lies just below it, and scaled by 100 it stays under 100.5.
  const std::vector<Good> cases = {
      {"  2 + 2  ", "4"},
      {"7 - 2 - 1", "4"},
      {"8/4/2", "1"},
      {"(1+2)*3", "9"},
      {"3*-2", "-6"},
      {"10 - 10", "0"},
      {"-0", "0"},
      {"-0.0 * 1", "0"},
      {"0.1 + 0.2", "0.3"},
      {"1/3*3", "1"},
      {"1/3", "0.333333333333333"},
      {"2/3", "0.666666666666667"},
      {"2^0.5", "1.4142135623731"},
      {"1/3000000", "0.000000333333333333333"},
      {"-1/8", "-0.125"},
      {"2^70", "1180591620717410000000"},
      {"123456789012345678", "123456789012346000"},
      {"-2^2", "-4"},
      {"2^-1", "0.5"},
      {"2^3^2", "512"},
      {"2^-3^2", "0.001953125"},
      {"(2^3)^2", "64"},
      {"--3", "3"},
      {"-+-3", "3"},
      {"+3", "3"},
      {"2*3^2", "18"},
      {"1 - -1", "2"},
      {"007", "7"},
      {".5", "0.5"},
      {"1.", "1"},
      {"1.50", "1.5"},
      {"SQRT(16)", "4"},
      {"sqrt (16)", "4"},
      {"abs(-2.5)", "2.5"},
      {"ln(exp(2))", "2"},
      {"log10(1000)", "3"},
      {"floor(-1.5)", "-2"},
      {"ceil(-1.5)", "-1"},
      {"Round(2.5)", "3"},
      {"round(-2.5)", "-3"},
      {"round(1234.5678, 2)", "1234.57"},
      {"round(1234, -2)", "1200"},
      {"round(1.005, 2)", "1"},
      // The largest double itself, written out whole at its 15 digits, stays finite when its
      // 15 digits do not carry past it.
      {"1.79769313486231*10^308", "1797693134862310" + std::string(293, '0')},
      {"-1.79769313486231*10^308", "-1797693134862310" + std::string(293, '0')},
      {"round(10^300, -15)", "1" + std::string(300, '0')},
      {"min(3, 1, 2)", "1"},
      {"max(3, 1, 2)", "3"},
      {"max(7)", "7"},
      // Exact arithmetic: differences that floats lose stay exact until a power or function.
      {"0.1 * 3 - 0.3", "0"},
      {"(0.1 + 0.2) - 0.3", "0"},
      {"0." + std::string(330, '0') + "1 * 1" + std::string(300, '0') + " * 1" +
           std::string(30, '0'),
       "0.1"},
      {"1/3 + 1/3 + 1/3 - 1", "0"},
      // Beyond the double range on the way, back within it at the end.
      {"1" + std::string(308, '0') + " * 10 / 100", "1" + std::string(307, '0')},
      {"date(2024, 2, 29) + 1", "2024-03-01"},
      {"1 + date(2024, 2, 29)", "2024-03-01"},
      {"date(2024, 3, 1) - 1", "2024-02-29"},
      {"date(2026, 1, 1) - -1", "2026-01-02"},
      {"date(2026, 1, 31) - date(2025, 12, 31)", "31"},
      {"date(2025, 12, 31) - date(2026, 1, 31)", "-31"},
      {"(date(2026, 1, 31) - date(2025, 12, 31)) / 2", "15.5"},
      {"date(1970, 1, 1)", "1970-01-01"},
      {"date(1, 1, 1)", "0001-01-01"},
      {"date(9999, 12, 31)", "9999-12-31"},
      {"date(1000, 12, 31) + 3000000", "9214-09-20"},
      {"date(9999, 12, 31) - 3000000", "1786-04-11"},
      {"date(2026, 1, 1) + 2 * 3", "2026-01-07"},
      {"add_months(date(2026, 3, 31), -1)", "2026-02-28"},
      {"add_months(date(2026, 1, 31), 1)", "2026-02-28"},
      {"add_months(date(2024, 1, 31), 1)", "2024-02-29"},
      {"add_months(date(2026, 1, 15), 12000)", "3026-01-15"},
      {"add_months(date(2026, 1, 15), -12000)", "1026-01-15"},
      {"add_months(date(2026, 1, 15), 4000 * 2)", "2692-09-15"},
      {"add_months(date(2026, 1, 15), -24)", "2024-01-15"},
      {"add_months(date(2026, 12, 15), 1)", "2027-01-15"},
      {"add_months(date(2026, 1, 15), -1)", "2025-12-15"},
      {"weekdays(date(2026, 1, 5), date(2026, 1, 11))", "5"},
      {"weekdays(date(2026, 1, 10), date(2026, 1, 10))", "0"},
      {"weekdays(date(2026, 1, 9), date(2026, 1, 9))", "1"},
      {"weekdays(date(2026, 1, 1), date(2026, 12, 31))", "261"},
      {"weekdays(date(1969, 12, 29), date(1970, 1, 4))", "5"},
      {"weekdays(date(1900, 1, 1), date(1900, 1, 7))", "5"},
  };
  for (const Good& c : cases) {
    base::Result<std::string> r = Evaluate(c.expression);
    // A failed result has no string to read, so ASSERT ends the test before *r is reached. A wrong
    // value is only recorded by the EXPECT, and the loop goes on.
    ASSERT_TRUE(r) << c.expression << ": " << r.error().Message();
    EXPECT_EQ(*r, c.result) << c.expression;
  }
}

// Code and message are both compared because one code covers several messages: date_arguments
// comes with four different texts below.
struct Bad {
  std::string expression;
  std::string code;
  std::string message;
};

// These texts return in several rows and must equal the evaluator's messages to the letter, so a
// change of wording there has to be made here too.
const std::string kDateArguments =
    "date takes a valid year, month and day as whole numbers, such as date(2026, 10, 1)";
// Shares the code date_arguments with the text above but has another cause: date(1, 1, 1) - 1
// shifts a valid date out of the calendar, while date(0, 1, 1) never was a date.
const std::string kDateRange = "the date is outside years 1 to 9999";
const std::string kDateOperation =
    "dates can only be shifted by whole days with + or -, or subtracted from each other";
const std::string kAddMonths = "add_months takes a date and a whole number of months";
const std::string kWeekdays = "weekdays takes a start date and an end date that is not before it";
const std::string kRound = "round takes a value and an optional whole number of digits up to 15";
// Covers functions without a real value, such as sqrt(-1), as well as results too large for a
// double.
const std::string kNotFinite = "the result is not a finite number";

// Some rows sit one step beyond an accepted row of the table above, which fixes the limit from
// both sides: a shift of 3000001 days against 3000000, and 12001 months against 12000.
TEST(Evaluate, Errors) {
  // Positions count from 1, so the percent sign of 15% is at 3. Names come back in lower case:
  // PI_2 is reported as "pi_2". Where two complaints are possible, the row fixes which one wins:
  // date(2026, 1, 1) / 0 is a date operation and not a division by zero. The largest double,
  // 1.7976931348623157*10^308, fails because its 15 digits are 1.79769313486232*10^308, which is
  // out of range.
  const std::vector<Bad> cases = {
      {"15%", "unexpected_percent", "unexpected '%' at position 3"},
      {"1,000", "unexpected_comma", "unexpected ',' at position 2"},
      {"2+2=4", "unexpected_equals", "unexpected '=' at position 4"},
      {"1e3", "unexpected_character", "unexpected 'e' at position 2"},
      {"2\t+ 2", "unexpected_character", "unexpected '\\t' at position 2"},
      {"2 +\n2", "unexpected_character", "unexpected '\\n' at position 4"},
      {"2(3)", "unexpected_character", "unexpected '(' at position 2"},
      {"2 × 3", "unexpected_character", "unexpected '×' at position 3"},
      {"1 + 'a'", "unexpected_character", "unexpected '\\'' at position 5"},
      {"3 )", "unexpected_character", "unexpected ')' at position 3"},
      {"1 +* 2", "unexpected_character", "unexpected '*' at position 4"},
      {"pi*2", "unknown_name", "unknown name \"pi\"; only functions are supported"},
      {"PI_2", "unknown_name", "unknown name \"pi_2\"; only functions are supported"},
      {"foo(1)", "unknown_function", "unknown function \"foo\""},
      {"Foo()", "unknown_function", "unknown function \"foo\""},
      {"round(1, 16)", "invalid_expression", kRound},
      {"round(1, 1.5)", "invalid_expression", kRound},
      {"round(1, 2, 3)", "invalid_expression", kRound},
      {"round()", "invalid_expression", kRound},
      {"sqrt(-1)", "invalid_expression", kNotFinite},
      {"ln(0)", "invalid_expression", kNotFinite},
      {"0^-1", "invalid_expression", kNotFinite},
      {"max(1, sqrt(-1))", "invalid_expression", kNotFinite},
      {"1" + std::string(308, '0') + " * 10", "invalid_expression", kNotFinite},
      // At the largest double its 15 digits carry past it: the nearest double is infinite.
      {"1.7976931348623157*10^308", "invalid_expression", kNotFinite},
      {"-1.7976931348623157*10^308", "invalid_expression", kNotFinite},
      {"(2-2^-52)*2^1023", "invalid_expression", kNotFinite},
      {"-(2-2^-52)*2^1023", "invalid_expression", kNotFinite},
      {"max(1.7976931348623157*10^308, 1)", "invalid_expression", kNotFinite},
      {"min(-1.7976931348623157*10^308, 1)", "invalid_expression", kNotFinite},
      {"179769313486231570" + std::string(291, '0'), "invalid_expression", kNotFinite},
      // round(x, d) scales on floats: x * 10^d beyond the range has no finite result.
      {"round(10^300, 15)", "invalid_expression", kNotFinite},
      {"round(-1.7976931348623157*10^308, 1)", "invalid_expression", kNotFinite},
      {"1/0", "invalid_expression", "division by zero"},
      {"1/(2 - 2)", "invalid_expression", "division by zero"},
      {"max()", "invalid_expression", "max takes at least one argument"},
      {"MIN()", "invalid_expression", "min takes at least one argument"},
      {"abs(1, 2)", "invalid_expression", "abs takes one argument"},
      {"sqrt()", "invalid_expression", "sqrt takes one argument"},
      {"1.5.2", "invalid_number", "invalid number \"1.5.2\""},
      {".", "invalid_number", "invalid number \".\""},
      {"1 + ..", "invalid_number", "invalid number \"..\""},
      {std::string(400, '9'), "invalid_number", "invalid number \"" + std::string(400, '9') + "\""},
      {"(1+2", "invalid_expression", "missing closing parenthesis"},
      {"max(1 2)", "invalid_expression", "missing closing parenthesis"},
      {"max(1", "invalid_expression", "missing closing parenthesis"},
      {"max(1,", "invalid_expression", "unexpected end of expression"},
      {"", "invalid_expression", "unexpected end of expression"},
      {"   ", "invalid_expression", "unexpected end of expression"},
      {"2 *", "invalid_expression", "unexpected end of expression"},
      {"date(2026, 2, 29)", "date_arguments", kDateArguments},
      {"date(0, 1, 1)", "date_arguments", kDateArguments},
      {"date(10000, 1, 1)", "date_arguments", kDateArguments},
      {"date(2026, 13, 1)", "date_arguments", kDateArguments},
      {"date(2026, 1, 1.5)", "date_arguments", kDateArguments},
      {"date(2026, 1)", "date_arguments", kDateArguments},
      {"date(date(2026, 1, 1), 1, 1)", "date_arguments", kDateArguments},
      {"date(2026, 1, 1) + 0.5", "date_operation", kDateOperation},
      {"date(2026, 1, 1) * 2", "date_operation", kDateOperation},
      {"date(2026, 1, 1) / 0", "date_operation", kDateOperation},
      {"2 ^ date(2026, 1, 1)", "date_operation", kDateOperation},
      {"-date(2026, 1, 1)", "date_operation", kDateOperation},
      {"1 - date(2026, 1, 1)", "date_operation", kDateOperation},
      {"date(2026, 1, 1) + date(2026, 1, 1)", "date_operation", kDateOperation},
      {"date(2026, 1, 1) + 3000001", "date_operation", kDateOperation},
      {"abs(date(2026, 1, 1))", "date_operation", kDateOperation},
      {"max(1, date(2026, 1, 1))", "date_operation", kDateOperation},
      {"date(1, 1, 1) - 1", "date_arguments", kDateRange},
      {"date(9999, 12, 31) + 1", "date_arguments", kDateRange},
      {"add_months(date(9999, 12, 1), 1)", "date_arguments", kDateRange},
      {"add_months(date(1, 1, 31), -1)", "date_arguments", kDateRange},
      {"add_months(date(2026, 1, 1), 12001)", "date_arguments", kAddMonths},
      {"add_months(date(2026, 1, 1), 1.5)", "date_arguments", kAddMonths},
      {"add_months(date(2026, 1, 1), date(2026, 1, 1))", "date_arguments", kAddMonths},
      {"add_months(1, 1)", "date_arguments", kAddMonths},
      {"add_months(date(2026, 1, 1))", "date_arguments", kAddMonths},
      {"weekdays(date(2026, 1, 2), date(2026, 1, 1))", "date_arguments", kWeekdays},
      {"weekdays(date(2026, 1, 2), 5)", "date_arguments", kWeekdays},
      {"weekdays(date(2026, 1, 2))", "date_arguments", kWeekdays},
  };
  for (const Bad& c : cases) {
    base::Result<std::string> r = Evaluate(c.expression);
    // The streamed *r is evaluated only when the assertion fails, which is just when r holds a
    // value.
    ASSERT_FALSE(r) << c.expression << " gave " << *r;
    EXPECT_EQ(r.error().Message(), c.message) << c.expression;
    EXPECT_EQ(ExpressionFailureCode(r.error()), c.code) << c.expression;
  }
}

// A case of testdata/calculator_cases.json, written by calculator_cases.py beside it: an
// evaluator of its own over Python's exact fractions, decimals and calendar dates.
struct OracleCase {
  std::string expression;
  std::string result;
  std::string code;
  // Empty for an expression that must succeed, and then only result is compared. Otherwise code
  // and error are compared and result is not looked at.
  std::string error;
  // Ties each JSON key to its member, so a key renamed in the data file has to be renamed here.
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("expression", &OracleCase::expression),
                        json::Field("result", &OracleCase::result),
                        json::Field("code", &OracleCase::code),
                        json::Field("error", &OracleCase::error));
  }
};

TEST(Evaluate, AgreesWithAnIndependentEvaluator) {
  const std::string path =
      std::string(OSTREL_SOURCE_DIR) + "/src/agent/testdata/calculator_cases.json";
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  // A file that cannot be opened leaves the text empty. The two assertions below then stop the
  // test, where a loop over no cases would pass.
  text << in.rdbuf();
  std::vector<OracleCase> cases;
  ASSERT_TRUE(json::Decode(text.str(), &cases)) << path;
  ASSERT_FALSE(cases.empty()) << path;
  for (const OracleCase& c : cases) {
    base::Result<std::string> r = Evaluate(c.expression);
    if (c.error.empty()) {
      // r is tested first in the condition so that *r is read only on success. EXPECT lets the
      // loop run on, so one run lists all the disagreements.
      EXPECT_TRUE(r && *r == c.result) << c.expression << "\n want " << c.result << "\n got  "
                                       << (r ? *r : "error " + r.error().Message());
      continue;
    }
    // Message and code must both agree. A success where an error was wanted already fails at !r,
    // and the output then shows the value received.
    EXPECT_TRUE(!r && r.error().Message() == c.error && ExpressionFailureCode(r.error()) == c.code)
        << c.expression << "\n want " << c.code << ": " << c.error << "\n got  "
        << (r ? *r : std::string(ExpressionFailureCode(r.error())) + ": " + r.error().Message());
  }
}

TEST(Evaluate, LengthIsCountedInCodePoints) {
  // The limit is spelled out in this text, so it has to change together with
  // kMaxCalculateExpressionRunes.
  const std::string too_long =
      "the expression is longer than 4000 characters: add up parts in separate expressions, "
      "then their results";
  // 1+1+...+1 with 2000 ones: 3999 characters, then one more space.
  std::string sum = "1";
  for (int i = 1; i < 2000; ++i) sum += "+1";
  // Guards the arithmetic of the test itself: 1 + 1999 * 2 = 3999. With another length, the cases
  // with one and two spaces would no longer lie on either side of the limit.
  ASSERT_EQ(sum.size(), 3999u);
  auto r = Evaluate(sum + " ");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, "2000");

  // Two spaces make 4001 characters, so blanks at the end count although they do not change the
  // sum.
  r = Evaluate(sum + "  ");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), too_long);
  EXPECT_EQ(ExpressionFailureCode(r.error()), "expression_too_long");

  // 4000 code points of more than 4000 bytes are evaluated (and refused for the character).
  r = Evaluate(std::string(3999, ' ') + "é");
  // The last character takes two bytes in UTF-8, so the text is 4001 bytes long and a limit in
  // bytes would have refused it for its length.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "unexpected 'é' at position 4000");
  // With 4001 code points both complaints apply, and the one about the length is expected to win
  // over the one about the character.
  r = Evaluate(std::string(4000, ' ') + "é");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), too_long);
}

// Evaluate on a thread with a small stack: deep nesting must not depend on a large one.
base::Result<std::string> EvaluateOnSmallStack(const std::string& expression) {
  // Carries the input in and the result out through the single pointer that a pthread start
  // routine receives. It lives in this function's frame, so the thread has to end before the
  // function returns.
  struct Call {
    const std::string* expression;
    // Empty until the thread stores its answer, since there is no result yet when the struct is
    // built.
    std::optional<base::Result<std::string>> result;
  } call{&expression, std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // std::thread offers no choice of stack size, hence pthreads. Spread over 4000 nested levels,
  // 256 KiB leave about 65 bytes each, too little for a parser that calls itself at every level.
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t thread;
  EXPECT_EQ(pthread_create(
                &thread, &attr,
                [](void* p) -> void* {
                  // The lambda captures nothing, so it converts to the plain function pointer that
                  // pthread_create takes. Its input arrives through p.
                  auto* c = static_cast<Call*>(p);
                  c->result = Evaluate(*c->expression);
                  return nullptr;
                },
                &call),
            0);
  // The join has to come before call.result is read: it waits for the thread and makes its write
  // visible here.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  return *call.result;
}

// The deepest nestings that fit in the length limit.
TEST(Evaluate, DeepNestingWithinTheLimit) {
  // 1999 + 1 + 1999 = 3999 characters. One more pair would make 4001 and fail for the length
  // instead.
  std::string nested = std::string(1999, '(') + "1" + std::string(1999, ')');
  auto r = EvaluateOnSmallStack(nested);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, "1");

  std::string calls;
  // A call costs five characters, four to open and one to close: 799 * 5 + 2 = 3997, so an 800th
  // would not fit.
  for (int i = 0; i < 799; ++i) calls += "abs(";
  calls += "-1" + std::string(799, ')');
  r = EvaluateOnSmallStack(calls);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, "1");

  // The number of signs is even, so they cancel out and leave 1.
  r = EvaluateOnSmallStack(std::string(3998, '-') + "1");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, "1");

  // 1 + 1333 * 3 = 4000 characters, exactly the limit. As powers group from the right, the whole
  // chain is pending before the first one can be taken, and each step is then 1^-1 = 1.
  std::string powers = "1";
  for (int i = 0; i < 1333; ++i) powers += "^-1";
  r = EvaluateOnSmallStack(powers);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, "1");

  // One closing parenthesis short, so the fault shows only after the 1998 inner pairs have been
  // matched.
  r = EvaluateOnSmallStack(std::string(1999, '(') + "1" + std::string(1998, ')'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "missing closing parenthesis");

  // The input ends where an operand is due, so that is the complaint expected and not a missing
  // parenthesis.
  r = EvaluateOnSmallStack(std::string(4000, '('));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "unexpected end of expression");
}

struct Shown {
  std::string result;
  std::string language;
  int decimals;
  std::string text;
};

TEST(FormatResult, InTheLanguagesNotation) {
  // Rounding follows the digits asked for: .891 becomes .89 with two, .9 with one, and carries
  // into the whole part with none, giving 1,234,568. A tie need not go up here: 2.5 shows as 2,
  // while round(2.5) in an expression is 3. An empty language gets the notation with a decimal
  // point. 2026-02-30 has the form of a date but is none, so it stays as it is even where dates
  // are turned round.
  const std::vector<Shown> cases = {
      {"1234567.891", "it", 2, "1.234.567,89"},
      {"1234567.891", "en", 2, "1,234,567.89"},
      {"1234567.891", "", 2, "1,234,567.89"},
      {"-1234567.891", "de", 1, "-1.234.567,9"},
      {"1234567.891", "fr", -1, "1.234.567,891"},
      {"1234567.891", "en", 0, "1,234,568"},
      {"999", "en", 0, "999"},
      {"0.5", "pt", 3, "0,500"},
      {"2.5", "en", 0, "2"},
      {"2026-03-01", "en", 2, "2026-03-01"},
      {"2026-03-01", "es", 2, "01/03/2026"},
      {"2026-02-30", "nl", 2, "2026-02-30"},
      {"the result is not a finite number", "it", 2, "the result is not a finite number"},
      {"", "it", 2, ""},
      {"12abc", "en", 2, "12abc"},
  };
  for (const Shown& c : cases) {
    EXPECT_EQ(FormatResult(c.result, c.language, c.decimals), c.text)
        << c.result << " " << c.language << " " << c.decimals;
  }
}

TEST(CalculateTool, Definition) {
  Tool t = CalculateTool();
  EXPECT_EQ(t.definition.name, "calculate");
  EXPECT_EQ(t.definition.title, "Calculate");
  EXPECT_EQ(t.stage, "calculating");
  // This tool leaves these three members empty, and filling one in would fail here.
  EXPECT_FALSE(t.detail);
  EXPECT_FALSE(t.instructions);
  EXPECT_FALSE(t.output);
  // The whole text is pinned, so any new function or changed wording in the description has to be
  // entered here as well.
  EXPECT_EQ(
      t.definition.description,
      "Evaluate arithmetic expressions exactly. Supports numbers with a dot as decimal separator, "
      "+ - * / ^, parentheses, and abs, sqrt, ln, log10, exp, floor, ceil, round(x) or round(x, "
      "digits), min and max. No units, percent signs or thousands separators: write 15% as 0.15. "
      "Dates: date(year, month, day) is a date; date + or - whole days is a date, "
      "add_months(date, months) shifts by calendar months, keeping the day or using the month's "
      "last day, and date - date is the number of days between them. weekdays(start, end) counts "
      "the Monday to Friday dates from start to end, both included; weekdays(d, d) is 1 when d is "
      "a weekday. Date results read YYYY-MM-DD.");
  auto schema = toolcatalog::SchemaJSON(t.definition.arguments);
  ASSERT_TRUE(schema);
  // The limits stand here as plain numbers, 4000 characters and 10 expressions, so changing them
  // in the schema cannot go unnoticed.
  EXPECT_EQ(*schema,
            R"({"type":"object","properties":{"expressions":{"type":"array","description":)"
            R"("Independent expressions, evaluated in order.","items":{"type":"string",)"
            R"("minLength":1,"maxLength":4000},"minItems":1,"maxItems":10}},)"
            R"("required":["expressions"],"additionalProperties":false})");
}

// Takes raw JSON so that the decoding of arguments is tested along with the evaluation. An error
// returned from here means that the call was refused, while failed expressions are found inside
// the ToolResult.
base::Result<ToolResult> Call(std::string_view arguments) {
  return CalculateTool().execute(base::Context::Background(), arguments);
}

TEST(CalculateTool, EvaluatesEveryExpressionInOrder) {
  // The failing expressions come first on purpose of the check: the two after them must still be
  // evaluated and keep their places.
  auto r = Call(R"({"expressions": ["1/0", "15%", "0.1 + 0.2", "date(2024, 2, 29) + 1"]})");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->content, R"({"results":[{"expression":"1/0","error":"division by zero"},)"
                        R"({"expression":"15%","error":"unexpected '%' at position 3"},)"
                        R"({"expression":"0.1 + 0.2","result":"0.3"},)"
                        R"({"expression":"date(2024, 2, 29) + 1","result":"2024-03-01"}]})");
  // The code of the last failure stays although two successes follow it. 1/0 would have given
  // invalid_expression.
  EXPECT_EQ(r->failure_code, "unexpected_percent");
  // Only the successes appear in the summary, joined by a semicolon and a space.
  EXPECT_EQ(r->summary.result, "0.3; 2024-03-01");
  // Fields are the expression, its result and its error. One of the last two is empty in each row.
  const std::vector<CalculateResult> calculations = {
      {"1/0", "", "division by zero"},
      {"15%", "", "unexpected '%' at position 3"},
      {"0.1 + 0.2", "0.3", ""},
      {"date(2024, 2, 29) + 1", "2024-03-01", ""},
  };
  EXPECT_EQ(r->calculations, calculations);
}

TEST(CalculateTool, LastFailureCodeStandsAndSuccessLeavesNone) {
  // The third expression also shows that '<' reaches the content as it is, without being escaped
  // in the JSON.
  auto r = Call(R"({"expressions": ["15%", "1/0", "<b>"]})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->failure_code, "unexpected_character");
  EXPECT_EQ(r->summary.result, "");
  EXPECT_NE(r->content.find(R"("error":"unexpected '<' at position 1")"), std::string::npos);

  // Now the plain error is the last one, and it replaces the more specific code of 15%.
  r = Call(R"({"expressions": ["15%", "1/0"]})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->failure_code, "invalid_expression");

  r = Call(R"({"expressions": ["2+2"]})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->failure_code, "");
  EXPECT_EQ(r->content, R"({"results":[{"expression":"2+2","result":"4"}]})");
  EXPECT_EQ(r->summary.result, "4");
}

TEST(CalculateTool, RefusesBadArgumentsAsAWhole) {
  std::string eleven = R"({"expressions": [)";
  // The comma goes before each element but the first, as JSON allows none at the end.
  for (int i = 0; i < 11; ++i) eleven += std::string(i ? "," : "") + "\"1\"";
  eleven += "]}";
  std::string ten = R"({"expressions": [)";
  for (int i = 0; i < 10; ++i) ten += std::string(i ? "," : "") + "\"1\"";
  ten += "]}";
  // Ten built in the same way are accepted, so the refusal of eleven below is due to their number
  // and not to the form of the text.
  auto r = Call(ten);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->calculations.size(), 10u);

  // Covers a wrong number of expressions, a missing or null list, an unknown key, wrong types,
  // text after the object, and input that is no JSON.
  for (const std::string& bad : {
           eleven,
           std::string(R"({"expressions": []})"),
           std::string(R"({})"),
           std::string(R"({"expressions": null})"),
           std::string(R"({"expressions": ["1"], "precision": 2})"),
           std::string(R"({"expressions": [1]})"),
           std::string(R"({"expressions": "1"})"),
           std::string(R"({"expressions": ["1"]} {})"),
           std::string(""),
           std::string("not json"),
       }) {
    auto refused = Call(bad);
    ASSERT_FALSE(refused) << bad;
    // The kind of the error matters too: it tells invalid arguments from other failures of a call.
    EXPECT_TRUE(refused.error().Is(llm::kErrInvalidToolArguments)) << bad;
  }
}

TEST(CalculateTool, IsTheDefaultBuiltin) {
  // The member is a factory that can be empty, so it is tested before the next line calls it.
  ASSERT_TRUE(DefaultBuiltins().calculate);
  Tool t = DefaultBuiltins().calculate();
  EXPECT_EQ(t.definition.name, "calculate");
  auto r = t.execute(base::Context::Background(), R"({"expressions": ["1/3*3"]})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->summary.result, "1");
}

}  // namespace
}  // namespace ostrel::agent

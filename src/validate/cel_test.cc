/*
 * Compiles rule expressions against the descriptor of vt::Lists and, where compilation succeeds,
 * evaluates them on the message that Fixture() builds. The parameterised suite checks the verdict
 * and its text for expressions that work. The plain tests cover the two stages of failure: an
 * expression refused by Compile with a telling message, and one that compiles but gives an error
 * from Eval. The bounds test uses both stages, since its accepted expressions must also evaluate
 * to a verdict that holds.
 */
#include "validate/cel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "validatetest/cases.pb.h"

namespace ostrel::validate::cel {
namespace {

namespace vt = ostrel::validatetest;
using ::testing::HasSubstr;

// One row of the suite: an expression, whether it should hold, and the text the verdict should
// carry.
struct Case {
  const char* expression;
  bool holds;
  // Defaults to empty, so only a row whose expression returns a non-empty string has to name a
  // text.
  const char* text = "";
};

// Over a fixed Lists message: ids [a, b], tags ["x", "yz"], indexes [3, 1, 2], two points (the
// second negative), and over Computed {a: 4, b: 6}.
class CelTest : public ::testing::TestWithParam<Case> {};

// The expected results below depend on these exact values, so a change here means rechecking the
// rows. The field `values` is left unset on purpose of the has() rows, and exactly one point has a
// positive x, which exists_one relies on.
vt::Lists Fixture() {
  vt::Lists m;
  m.add_ids("a");
  m.add_ids("b");
  m.add_tags("x");
  m.add_tags("yz");
  for (int i : {3, 1, 2}) m.add_indexes(i);
  m.add_points()->set_x(1.5);
  auto* p = m.add_points();
  p->set_x(-2);
  p->set_negative(true);
  return m;
}

TEST_P(CelTest, Evaluates) {
  const Case& c = GetParam();
  auto program = Program::Compile(c.expression, vt::Lists::descriptor());
  // Must be an ASSERT: the next statement dereferences the program, which holds no value when
  // compilation failed.
  ASSERT_TRUE(program.has_value()) << program.error().Message();
  auto verdict = program->Eval(Fixture());
  ASSERT_TRUE(verdict.has_value()) << verdict.error().Message();
  EXPECT_EQ(verdict->holds, c.holds);
  // Compared for rules that hold as well, so a verdict that holds must come with no text.
  EXPECT_EQ(verdict->text, c.text);
}

// Some rows by their numbers: indexes [3, 1, 2] give 3 + 1 * 2 - 5 = 0, which also pins the
// precedence of `*`; the filter keeps 3 and 2; the map starts with 3 * 2 = 6. 'héllo' counts 5 as
// a string but 6 as bytes, because é takes two. A conditional that yields '' holds, while one that
// yields text is a breach carrying that text.
INSTANTIATE_TEST_SUITE_P(
    Expressions, CelTest,
    ::testing::Values(
        Case{"size(this.ids) == 2", true}, Case{"this.ids.size() == 3", false},
        Case{"this.points.exists(p, p.negative)", true},
        Case{"this.points.all(p, p.negative)", false},
        Case{"this.points.exists_one(p, p.x > 0.0)", true},
        Case{"this.points.exists(p, !p.negative) || has(this.ids)", true},
        Case{"has(this.values)", false}, Case{"!has(this.values) && has(this.tags)", true},
        Case{"this.indexes.filter(i, i > 1).size() == 2", true},
        Case{"this.indexes.map(i, i * 2)[0] == 6", true},
        Case{"'yz' in this.tags && !('q' in this.tags)", true},
        Case{"this.tags[1].startsWith('y') && this.tags[1].endsWith('z')", true},
        Case{"this.tags[0].contains('x') && this.tags[0].matches('^[a-z]$')", true},
        Case{"this.indexes[0] + this.indexes[1] * 2 - 5 == 0", true},
        Case{"this.indexes[0] % 2 == 1 && this.indexes[0] / 2 == 1", true},
        Case{"1 < 2u && 2.5 > 2 && -1 < 0u", true},  // numbers compare across kinds
        Case{"this.points[0].x == 1.5", true},
        Case{"size('héllo') == 5 && size(b'h\\xc3\\xa9llo') == 6", true},
        Case{"this.tags[0] + \"!\" == 'x!'", true}, Case{"[1, 2, 3].exists(x, x == 2)", true},
        Case{"size(this.ids) > 5 ? 'too many' : ''", true},
        Case{"size(this.ids) < 5 ? 'too few: ' + string(size(this.ids)) : ''", false, "too few: 2"},
        // An error on one side is absorbed when the other side decides.
        Case{"this.indexes[9] == 1 || true", true}, Case{"false && 1 / 0 == 1", false},
        Case{"int('5') == 5 || true", true}));

// Each of these must already fail in Compile, without a message to evaluate on. That includes the
// malformed regular expression, given as a literal, and the result type of the whole expression.
TEST(CelCompileTest, RefusesWhatItCannotEvaluate) {
  struct Bad {
    const char* expression;
    const char* why;
  };
  for (const Bad& b : {
           Bad{"this.nope == 1", "undefined field 'nope'"},
           Bad{"this.points.exists(p, p.z)", "undefined field 'z'"},
           Bad{"this.ids.reverse()", "unsupported function 'reverse'"},
           Bad{"size(this.ids, 1) == 1", "size takes 1 argument"},
           Bad{"this.ids ^ 2", "unexpected character '^'"},
           Bad{"that.ids == 1", "undeclared reference to 'that'"},
           Bad{"has(this)", "has() needs a field selection"},
           Bad{"(this.ids", "expected \")\""},
           Bad{"this.tags[0].matches('[')", "invalid pattern"},
           Bad{"'open", "unterminated string"},
           Bad{"size(this.ids)", "neither a bool nor a string"},
           Bad{"", "unexpected end of expression"},
       }) {
    auto program = Program::Compile(b.expression, vt::Lists::descriptor());
    ASSERT_FALSE(program.has_value()) << b.expression;
    // Matches a part of the message only, so the position and other wording around it can change
    // freely.
    EXPECT_THAT(program.error().Message(), HasSubstr(b.why)) << b.expression;
  }
}

// Nesting and length are bounded, so a hostile expression is an error naming it, not a stack
// overflow of the parser or the evaluator; what is inside the bounds still compiles.
TEST(CelCompileTest, BoundsNestingAndLength) {
  auto repeat = [](std::string_view piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
  };
  struct Case {
    std::string expression;
    const char* why;  // empty: compiles
  };
  // The first row has only 1000 tokens, below the length limit, so it can only trip the nesting
  // limit. The accepted rows stay inside both: 400 additions make 1 + 800 + 2 = 803 tokens, and
  // 100 negations are an even number, so the result is still true.
  const Case cases[] = {
      {repeat("[", 1000), "nested more than"},
      {repeat("(", 100'000) + "true" + repeat(")", 100'000), "nested more than"},
      {repeat("!", 100'000) + "true", "nested more than"},
      {repeat("true ? true : ", 10'000) + "true", "nested more than"},
      {"1" + repeat(" + 1", 100'000) + " > 0", "longer than 1024 tokens"},
      {"true" + repeat(" && true", 100'000), "longer than 1024 tokens"},
      {repeat("(", 40) + "size(this.ids) > 0" + repeat(")", 40), ""},
      {repeat("!", 100) + "true", ""},
      {"0" + repeat(" + 1", 400) + " > 0", ""},
  };
  for (const Case& c : cases) {
    auto program = Program::Compile(c.expression, vt::Lists::descriptor());
    // Keeps failure output short for expressions of many thousand characters; substr stops at the
    // end of a shorter one.
    std::string head = c.expression.substr(0, 30);
    if (*c.why == 0) {
      ASSERT_TRUE(program.has_value()) << head << ": " << program.error().Message();
      // Compiling is not enough here: the accepted nesting must also be within what evaluation can
      // handle.
      auto verdict = program->Eval(Fixture());
      ASSERT_TRUE(verdict.has_value()) << head;
      EXPECT_TRUE(verdict->holds) << head;
      continue;
    }
    ASSERT_FALSE(program.has_value()) << head;
    EXPECT_THAT(program.error().Message(), HasSubstr(c.why)) << head;
    // The message must quote the start of the expression, which is how a reader finds the rule at
    // fault.
    EXPECT_THAT(program.error().Message(), HasSubstr("expression \"" + head)) << head;
  }
}

// In order: 2 - 2 gives a zero divisor, index 5 is past the two tags, 3 plus the largest int64
// overflows, and 'x' is not a number. Compile accepts them all, even the last, which uses no
// field.
TEST(CelEvalTest, FailuresWhileEvaluatingAreErrors) {
  for (const char* expression : {"1 / (size(this.ids) - 2) == 0", "this.tags[5] == 'x'",
                                 "this.indexes[0] + 9223372036854775807 > 0", "int('x') == 1"}) {
    auto program = Program::Compile(expression, vt::Lists::descriptor());
    ASSERT_TRUE(program.has_value()) << program.error().Message();
    auto verdict = program->Eval(Fixture());
    EXPECT_FALSE(verdict.has_value()) << expression;
  }
}

}  // namespace
}  // namespace ostrel::validate::cel

// ask_user: which choices and forms are accepted, what they leave on the turn, the form's
// schema text, the feedback sentences, and a second call in the same reply.
#include "agent/ask_user.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/turn_fixture_test.h"
#include "llm/model.h"
#include "toolcatalog/schema.h"

namespace ostrel::agent {
namespace {

using ::testing::ElementsAre;

// The count is in copies, not bytes: 80 copies of "é" are 80 characters but 160 bytes in UTF-8,
// which is what shows that the limits count characters.
std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Adds the quotes without escaping, so it suits text that holds no quote or backslash, as in the
// cases here.
std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

// Builds a new tool for the call and runs it directly, outside a turn, so what a call leaves
// behind is found in *state alone.
base::Result<ToolResult> Ask(OwnState* state, std::string_view args) {
  return AskUserTool(state).execute(base::Context::Background(), args);
}

TEST(AskUserTest, Definition) {
  // A null state is enough, because this test reads the tool's description and does not execute
  // it.
  Tool t = AskUserTool(nullptr);
  EXPECT_EQ(t.definition.name, "ask_user");
  EXPECT_EQ(t.definition.title, "Ask the user");
  EXPECT_EQ(t.stage, "analyzing");
  EXPECT_FALSE(t.detail);
  EXPECT_FALSE(t.instructions);
  EXPECT_FALSE(t.output);
  EXPECT_EQ(t.definition.description,
            "Offer the user short answers to pick, or a short form to fill, for the question you "
            "ask next. Give options or fields, not both.");
  // The schema is compared as text, so a changed limit, description or type name shows up here.
  // Properties appear sorted by name: "fields" comes before "options", although Arguments lists
  // them the other way round.
  EXPECT_EQ(
      toolcatalog::SchemaJSON(t.definition.arguments).value(),
      R"({"type":"object","properties":{)"
      R"("fields":{"type":"array","description":"The values the user types, in the language of the user's latest question.",)"
      R"("items":{"type":"object","properties":{)"
      R"("label":{"type":"string","description":"What the user sees, naming only the value, never whether it is required: mark that with required.","minLength":1,"maxLength":80},)"
      R"("name":{"type":"string","description":"A snake_case identifier.","pattern":"^[a-z][a-z0-9_]{0,39}$"},)"
      R"("required":{"type":"boolean"},)"
      R"("type":{"type":"string","enum":["text","email","date","number","integer","boolean"]},)"
      R"("value":{"type":"string","description":"Optional text the field starts with, such as a value you found, which the user can change.","maxLength":500}},)"
      R"("required":["name","label","type"],"additionalProperties":false},"minItems":1,"maxItems":5},)"
      R"("multiple":{"type":"boolean","description":"Whether the user may pick several answers."},)"
      R"("options":{"type":"array","description":"The answers, each a few words, in the language of the user's latest question.",)"
      R"("items":{"type":"string","minLength":1,"maxLength":80},"minItems":2,"maxItems":6}},)"
      R"("additionalProperties":false})");
}

TEST(AskUserTest, Choices) {
  struct Case {
    std::string name;
    std::string args;
    // An empty list can stand for a refusal because an accepted call leaves at least two answers.
    std::vector<std::string> want;  // empty: refused
    bool multiple = false;
  };
  // Later cases replace the first "é" by a digit: substr(2) drops its two bytes, leaving 79
  // characters, and the digit makes 80 again. The six answers thus sit exactly on the length limit
  // and still differ from one another.
  std::string a80 = Repeat("é", 80);
  // The limits are tried from both sides where it matters: six answers pass and seven fail, 80
  // characters pass and 81 fail. The last cases are refused while the arguments are decoded,
  // before the answers are checked.
  std::vector<Case> cases = {
      {"trimmed, case counts", R"({"options":["Yes"," yes ","No"]})", {"Yes", "yes", "No"}},
      {"repeat after trimming", R"({"options":["Yes","Yes ","No"]})", {}},
      {"one answer", R"({"options":["Yes"]})", {}},
      {"seven answers", R"({"options":["1","2","3","4","5","6","7"]})", {}},
      {"empty answer", R"({"options":["","No"]})", {}},
      {"blank answer", R"({"options":["  ","No"]})", {}},
      {"81 characters", R"({"options":[)" + Quoted(Repeat("é", 81)) + R"(,"No"]})", {}},
      {"six of 80 characters",
       R"({"options":[)" + Quoted("1" + a80.substr(2)) + "," + Quoted("2" + a80.substr(2)) + "," +
           Quoted("3" + a80.substr(2)) + "," + Quoted("4" + a80.substr(2)) + "," +
           Quoted("5" + a80.substr(2)) + "," + Quoted("6" + a80.substr(2)) + "]}",
       {"1" + a80.substr(2), "2" + a80.substr(2), "3" + a80.substr(2), "4" + a80.substr(2),
        "5" + a80.substr(2), "6" + a80.substr(2)}},
      {"several may be picked", R"({"options":["A","B"],"multiple":true})", {"A", "B"}, true},
      {"multiple alone", R"({"multiple":true})", {}},
      {"neither", R"({})", {}},
      {"both", R"({"options":["A","B"],"fields":[{"name":"a","label":"A","type":"text"}]})", {}},
      {"unknown key", R"({"options":["A","B"],"question":"?"})", {}},
      {"not JSON", R"({"options":["A","B"])", {}},
      {"an answer not a text", R"({"options":["A",2]})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh state for the case, so that the checks for an untouched state cannot be met or
    // spoiled by an earlier call.
    OwnState state;
    auto r = Ask(&state, c.args);
    if (c.want.empty()) {
      ASSERT_FALSE(r);
      // Bad JSON, an unknown key and a broken limit must give the same error, whichever step
      // refused the call.
      EXPECT_TRUE(r.error().Is(llm::kErrInvalidToolArguments));
      EXPECT_EQ(state.finalization, "");
      EXPECT_FALSE(state.choices);
      EXPECT_FALSE(state.form);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->content, R"({"status":"the answers are shown below your answer"})");
    EXPECT_EQ(r->failure_code, "");
    EXPECT_EQ(state.finalization, "user_choice");
    // Must be an assertion that stops the test, since the next lines dereference the optional.
    ASSERT_TRUE(state.choices);
    EXPECT_EQ(state.choices->options, c.want);
    EXPECT_EQ(state.choices->multiple, c.multiple);
    EXPECT_FALSE(state.form);
  }
}

// The rest is raw JSON placed before the closing brace, so it has to begin with a comma, as in
// ,"required":true. Without it the field has just the three required keys.
std::string Field(std::string name, std::string label, std::string type, std::string rest = "") {
  return R"({"name":)" + Quoted(name) + R"(,"label":)" + Quoted(label) + R"(,"type":)" +
         Quoted(type) + rest + "}";
}

// Wraps finished field objects into the arguments of one call, with a comma before all but the
// first.
std::string Fields(std::vector<std::string> fields) {
  std::string out = R"({"fields":[)";
  for (size_t i = 0; i < fields.size(); ++i) out += (i ? "," : "") + fields[i];
  return out + "]}";
}

TEST(AskUserTest, Forms) {
  struct Case {
    std::string name;
    std::string args;
    // An empty text can mark a refusal because the schema of an accepted form begins with
    // {"type":"object".
    std::string schema;  // empty: refused
    std::vector<std::string> labels = {};
  };
  // The expected schemas also pin down what is left out: a text field has no "format", and a blank
  // starting value gives no "default". The longest accepted name is "a", 19 times "_9" and "z",
  // which is 1 + 38 + 1 = 40 characters and uses the kinds of character allowed after the first.
  std::vector<Case> cases = {
      {"required text then optional date",
       Fields(
           {Field("name", " Name ", "text", R"(,"required":true)"), Field("due", "Due", "date")}),
       R"({"type":"object","properties":{"name":{"type":"string","title":"Name"},)"
       R"("due":{"type":"string","title":"Due","format":"date"}},"required":["name"]})",
       {"Name (text)", "Due (date)"}},
      {"email, number, integer, boolean; none required",
       Fields({Field("mail", "Mail", "email"), Field("n", "N", "number"),
               Field("i", "I", "integer"), Field("b", "B", "boolean", R"(,"required":false)")}),
       R"({"type":"object","properties":{"mail":{"type":"string","title":"Mail","format":"email"},)"
       R"("n":{"type":"number","title":"N"},"i":{"type":"integer","title":"I"},)"
       R"("b":{"type":"boolean","title":"B"}},"required":[]})",
       {"Mail (email)", "N (number)", "I (integer)", "B (boolean)"}},
      {"starting value trimmed",
       Fields({Field("city", "City", "text", R"(,"value":"  Rome ")")}),
       R"({"type":"object","properties":{"city":{"type":"string","title":"City","default":"Rome"}},"required":[]})",
       {"City (text)"}},
      {"number with a blank value",
       Fields({Field("n", "N", "number", R"(,"value":"  ")")}),
       R"({"type":"object","properties":{"n":{"type":"number","title":"N"}},"required":[]})",
       {"N (number)"}},
      {"number with a value", Fields({Field("n", "N", "number", R"(,"value":"5")")}), ""},
      {"boolean with a value", Fields({Field("b", "B", "boolean", R"(,"value":"true")")}), ""},
      {"value of 500 characters",
       Fields({Field("t", "T", "text", R"(,"value":")" + Repeat("é", 500) + "\"")}),
       R"({"type":"object","properties":{"t":{"type":"string","title":"T","default":")" +
           Repeat("é", 500) + R"("}},"required":[]})",
       {"T (text)"}},
      {"value of 501 characters",
       Fields({Field("t", "T", "text", R"(,"value":")" + Repeat("é", 501) + "\"")}), ""},
      {"type with a capital", Fields({Field("a", "A", "Text")}), ""},
      {"schema type as field type", Fields({Field("a", "A", "string")}), ""},
      {"name with a capital", Fields({Field("Name", "A", "text")}), ""},
      {"name starting with a digit", Fields({Field("1a", "A", "text")}), ""},
      {"name not trimmed", Fields({Field(" a", "A", "text")}), ""},
      {"name of 41 characters", Fields({Field(Repeat("a", 41), "A", "text")}), ""},
      {"name of 40 characters",
       Fields({Field("a" + Repeat("_9", 19) + "z", "A", "text")}),
       R"({"type":"object","properties":{")" + ("a" + Repeat("_9", 19) + "z") +
           R"(":{"type":"string","title":"A"}},"required":[]})",
       {"A (text)"}},
      {"names repeat", Fields({Field("a", "A", "text"), Field("a", "B", "text")}), ""},
      {"blank label", Fields({Field("a", "  ", "text")}), ""},
      {"label of 81 characters", Fields({Field("a", Repeat("é", 81), "text")}), ""},
      {"six fields",
       Fields({Field("a", "A", "text"), Field("b", "B", "text"), Field("c", "C", "text"),
               Field("d", "D", "text"), Field("e", "E", "text"), Field("f", "F", "text")}),
       ""},
      {"five fields, multiple ignored",
       R"({"multiple":true,"fields":[)" + Field("a", "A", "text") + "," + Field("b", "B", "text") +
           "," + Field("c", "C", "text") + "," + Field("d", "D", "text") + "," +
           Field("e", "E", "text") + "]}",
       R"({"type":"object","properties":{"a":{"type":"string","title":"A"},)"
       R"("b":{"type":"string","title":"B"},"c":{"type":"string","title":"C"},)"
       R"("d":{"type":"string","title":"D"},"e":{"type":"string","title":"E"}},"required":[]})",
       {"A (text)", "B (text)", "C (text)", "D (text)", "E (text)"}},
      {"unknown key of a field", Fields({Field("a", "A", "text", R"(,"hint":"x")")}), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OwnState state;
    auto r = Ask(&state, c.args);
    if (c.schema.empty()) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Is(llm::kErrInvalidToolArguments));
      // An empty stop reason shows that the refusal came before anything was recorded, even where
      // earlier fields of the same form were valid.
      EXPECT_EQ(state.finalization, "");
      EXPECT_FALSE(state.form);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->content, R"({"status":"the form is shown below your answer"})");
    EXPECT_EQ(state.finalization, "user_form");
    ASSERT_TRUE(state.form);
    // Compared as text, so the order of fields and of the keys inside a field counts, not just the
    // meaning of the JSON.
    EXPECT_EQ(state.form->schema, c.schema);
    EXPECT_EQ(state.form->labels, c.labels);
    // A form must not leave choices beside it, also when the call sets multiple.
    EXPECT_FALSE(state.choices);
  }
}

TEST(AskUserTest, FeedbackSentences) {
  EXPECT_EQ(ChoicesFeedback(Choices{{"2025", "2026"}, false}),
            "The user answers below your answer by picking one of these, or by writing their own: "
            "2025; 2026. Ask your question in one or two sentences, without listing them.");
  EXPECT_EQ(ChoicesFeedback(Choices{{"A", "B", "C"}, true}),
            "The user answers below your answer by picking one or more of these, or by writing "
            "their own: A; B; C. Ask your question in one or two sentences, without listing them.");
  OwnState state;
  // The form comes from a real call rather than by hand, so the sentence is checked together with
  // the labels that NewForm writes.
  ASSERT_TRUE(
      Ask(&state, Fields({Field("from", "From", "date"), Field("amount", "Amount", "number")})));
  EXPECT_EQ(FormFeedback(*state.form),
            "The user fills in these fields below your answer, or writes their own reply: From "
            "(date); Amount (number). Ask for them in one or two sentences, without listing them.");
}

// Runs the tool inside a whole turn with a scripted model, which the direct calls above do not
// cover.
class AskUserTurnTest : public testing::TurnTest {};

TEST_F(AskUserTurnTest, SecondCallInTheSameReplyIsRefusedAndChangesNothing) {
  // The turn gets the tool and the feedback function separately; the second supplies the sentence
  // looked for in the last message below.
  builtins_.ask_user = AskUserTool;
  builtins_.choices_feedback = ChoicesFeedback;
  // Both calls arrive in one model reply and both are valid by themselves, so the second can be
  // refused only because the first has already stopped the gathering.
  llm_->AddCalls({testing::Call("c1", "ask_user", R"({"options":["2025","2026"]})"),
                  testing::Call("c2", "ask_user", R"({"options":["A","B","C"]})")});
  llm_->AddText("Which year do you mean?");
  RunResult r = Run();
  ASSERT_FALSE(r.error);
  auto calls = Calls();
  // One model call produced the tool calls and one the closing question; the refused call causes
  // no further round.
  ASSERT_EQ(calls.size(), 2u);
  const auto& msgs = calls[1].messages;
  // Guards the indexes below: with fewer than three messages the unsigned subtraction would wrap
  // round to a huge index.
  ASSERT_GE(msgs.size(), 3u);
  EXPECT_EQ(msgs[msgs.size() - 3].content,
            R"({"status":"the answers are shown below your answer"})");
  // The second call still gets a result of its own, an error saying that it was not executed,
  // placed between the first call's result and the finish instruction.
  EXPECT_EQ(
      msgs[msgs.size() - 2].content,
      R"({"error":"Retrieval stopped. This tool was not executed. Finish using the evidence already read."})");
  EXPECT_THAT(msgs.back().content,
              ::testing::HasSubstr("picking one of these, or by writing their own: 2025; 2026."));
  ASSERT_TRUE(r.answer.choices);
  // The first call's answers reach the final answer; "A", "B" and "C" of the second have not
  // replaced them.
  EXPECT_THAT(r.answer.choices->options, ElementsAre("2025", "2026"));
  EXPECT_FALSE(r.answer.form);
}

}  // namespace
}  // namespace ostrel::agent

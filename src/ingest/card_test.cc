/*
 * Tests of how a card is written as JSON, how a model's reply becomes a cleaned card, and what the
 * request to the model contains. Most cleaning tests pass JSON text through Parsed, which reads it
 * against the shared page list kShown, so an entry survives or falls by the page it cites. The
 * unreadable-argument and tool-call tests look at the error instead. The schema test hands a
 * serialized card to an outside validator through Python and Node, which ties the JSON the code
 * writes to the schema it sends.
 */
#include "ingest/card.h"

#include <gtest/gtest.h>

#include "ingest/card_request.h"
#include "ingest/python_test.h"
#include "json/json.h"
#include "runes/runes.h"

namespace ostrel::ingest {
namespace {

// Pages 0, 1, 2, 5 and 9 count as shown. The gaps matter: the tests cite pages 3, 4 and 7 as not
// shown, so adding one of these here would break their expectations.
const std::vector<CardPage> kShown = {{0, "a"}, {1, "b"}, {2, "c"}, {5, "d"}, {9, "e"}};

// Reads arguments that are expected to decode. On failure the test is marked failed with the error
// text, and an empty card is returned so that the caller's checks still run without touching a
// missing value.
Card Parsed(std::string_view args) {
  auto card = ParseCard(args, kShown);
  EXPECT_TRUE(card.has_value()) << card.error().Message();
  return card.value_or(Card{});
}

// Empty texts, empty lists, absent amounts, a false reverses and a zero date_page leave no key
// behind. A page_index of 0 is still written, because 0 is a real page, as the party and the
// deadline below show.
TEST(Card, JsonOmitsEmptyFields) {
  Card card{.type = "invoice", .title = "T", .summary = "S"};
  EXPECT_EQ(json::Marshal(card).value(), R"({"type":"invoice","title":"T","summary":"S"})");
  card.parties = {{.name = "Rossi", .page = 0}};
  card.total = Amount{.label = "Total", .value = -120.5, .page = 2};
  card.reverses = true;
  card.date = "2024-05-01";
  card.date_page = 3;
  card.deadlines = {{.label = "pay", .date = "2024-06-01", .page = 0}};
  EXPECT_EQ(json::Marshal(card).value(),
            R"({"type":"invoice","title":"T","date":"2024-05-01","date_page":3,)"
            R"("parties":[{"name":"Rossi","page_index":0}],)"
            R"("total":{"label":"Total","value":-120.5,"page_index":2},"reverses":true,)"
            R"("deadlines":[{"label":"pay","date":"2024-06-01","page_index":0}],"summary":"S"})");
}

// Each field here breaks or strains one rule, yet the card as a whole is still accepted. Type
// values are case-sensitive, so "Invoice" becomes "other"; 30 February clears the date together
// with its page; the total cites page 7 and is dropped; the unknown key is ignored.
TEST(ParseCard, CleanUp) {
  Card c = Parsed(R"({"type":"Invoice","title":"  T  ","date":"2024-02-30","date_page":1,
    "total":{"label":"x","value":1,"page_index":7},"summary":"\n\n  Sum.  ","unknown":1})");
  EXPECT_EQ(c.type, "other");
  EXPECT_EQ(c.title, "T");
  EXPECT_EQ(c.summary, "Sum.");
  EXPECT_EQ(c.date, "");
  EXPECT_EQ(c.date_page, 0);
  EXPECT_FALSE(c.total.has_value());

  struct DateCase {
    std::string_view date;
    int page;
    bool kept;
  };
  // Each rejected row breaks a single rule: 2023 is no leap year, 24/05/2024 has the wrong form,
  // page 3 is not shown, month 13 does not exist. The last row shows that date_page counts like
  // page_index, since 9 is kept as it stands.
  const DateCase dates[] = {
      {"2024-02-29", 1, true},  {"2023-02-29", 1, false}, {"24/05/2024", 1, false},
      {"2024-05-24", 3, false}, {"2024-13-01", 0, false}, {"2024-12-31", 9, true},
  };
  for (const DateCase& d : dates) {
    Card dc = Parsed(R"({"type":"quote","date":")" + std::string(d.date) + R"(","date_page":)" +
                     std::to_string(d.page) + "}");
    EXPECT_EQ(dc.date, d.kept ? d.date : "") << d.date;
    EXPECT_EQ(dc.date_page, d.kept ? d.page : 0) << d.date;
  }

  // Reverses forces the sign negative.
  for (std::string_view value : {"120.5", "-120.5"}) {
    Card r = Parsed(R"({"reverses":true,"total":{"label":"t","value":)" + std::string(value) +
                    R"(,"page_index":2},"net":{"label":"n","value":100,"page_index":5}})");
    // Stops the test before the dereferences below if either amount was dropped.
    ASSERT_TRUE(r.total && r.net);
    // An already negative value stays at -120.5, so the sign is set and not flipped. The net
    // follows the same rule on its own, from 100 to -100.
    EXPECT_EQ(r.total->value, -120.5);
    EXPECT_EQ(r.net->value, -100);
  }
}

// A bad entry is dropped alone and its neighbours keep their order. Names that are blank or empty,
// pages not shown and dates not written as YYYY-MM-DD each cost the entry.
TEST(ParseCard, Lists) {
  Card c = Parsed(R"({"parties":[
      {"name":"   ","page_index":0},
      {"name":"Rossi","kind":"company","page_index":1},
      {"name":" Anna ","kind":"person","role":"signatory","page_index":2,"vat_id":"it 1"},
      {"name":"Far","page_index":4}],
    "projects":[{"name":"","page_index":0},{"name":"P1","page_index":9}],
    "deadlines":[{"label":"a","date":"2024-01-01","page_index":3},
                 {"label":"b","date":"2024-1-1","page_index":0},
                 {"label":"c","date":"2024-01-02","page_index":0}]})");
  ASSERT_EQ(c.parties.size(), 2u);
  // The unknown kind "company" becomes "organization" and the missing role becomes "other".
  EXPECT_EQ(c.parties[0],
            (Party{.name = "Rossi", .kind = "organization", .role = "other", .page = 1}));
  // Blanks around a party's name are kept, unlike those around the title, and vat_id passes
  // through unchanged.
  EXPECT_EQ(
      c.parties[1],
      (Party{
          .name = " Anna ", .kind = "person", .role = "signatory", .vat_id = "it 1", .page = 2}));
  EXPECT_EQ(c.projects, (std::vector<Project>{{"P1", 9}}));
  EXPECT_EQ(c.deadlines, (std::vector<Deadline>{{"c", "2024-01-02", 0}}));

  std::string amounts = R"({"amounts":[)";
  for (int i = 0; i < 26; ++i) {
    if (i) amounts += ",";
    // Every sixth on a page not shown.
    amounts += R"({"label":"a)" + std::to_string(i) + R"(","value":1,"page_index":)" +
               (i % 6 == 5 ? "7" : "0") + "}";
  }
  Card many = Parsed(amounts + "]}");
  // Of 26 amounts, four (a5, a11, a17, a23) cite page 7, which leaves 22, and the limit keeps the
  // first 20. Cutting before dropping would leave only 17.
  ASSERT_EQ(many.amounts.size(), 20u);
  EXPECT_EQ(many.amounts.front().label, "a0");
  EXPECT_EQ(many.amounts.back().label, "a22");  // a5, a11 and a17 dropped before the cut
}

TEST(ParseCard, TextLimits) {
  std::string title, summary;
  for (int i = 0; i < 250; ++i) title += "é";
  for (int i = 0; i < 700; ++i) summary += "s";
  Card c = Parsed(R"({"title":")" + title + R"(","summary":")" + summary + R"("})");
  // The title limit counts code points, not bytes: 200 of the two-byte "é" take 400 bytes, and no
  // character is split.
  EXPECT_EQ(runes::Count(c.title), 200u);
  EXPECT_EQ(c.summary.size(), 600u);
}

TEST(ParseCard, Unreadable) {
  // A page as text, a page of 1.5, an array: the arguments are not a card.
  for (std::string_view args :
       {R"({"date_page":"1"})", R"({"date_page":1.5})", "[]", "{", R"({"total":{"value":"12"}})"}) {
    auto card = ParseCard(args, kShown);
    ASSERT_FALSE(card.has_value()) << args;
    // Callers can match the same error code as for a reply without tool calls; only the longer
    // message tells the two apart.
    EXPECT_TRUE(card.error().Is(kErrNoCard));
    EXPECT_TRUE(
        card.error().Message().starts_with("the card model filled no card: unreadable arguments: "))
        << card.error().Message();
  }
  // A key twice, in two letter cases: the last one wins.
  EXPECT_EQ(Parsed(R"({"title":"first","Title":"second"})").title, "second");
  // Key names match in any letter case, while values such as the type do not.
  EXPECT_EQ(Parsed(R"({"TYPE":"receipt"})").type, "receipt");
}

TEST(CardFromReply, FirstToolCall) {
  llm::Message none{.role = "assistant", .content = "no tool"};
  auto empty = CardFromReply(none, kShown);
  ASSERT_FALSE(empty.has_value());
  EXPECT_TRUE(empty.error().Is(kErrNoCard));
  EXPECT_EQ(empty.error().Message(), "the card model filled no card");
  llm::Message reply{.role = "assistant"};
  reply.tool_calls.push_back(
      {.id = "1", .function = {.name = "other", .arguments = R"({"type":"letter"})"}});
  reply.tool_calls.push_back({.id = "2", .function = {.name = "save_card", .arguments = "{}"}});
  // The first call wins although its name is "other" and a proper "save_card" call follows it.
  EXPECT_EQ(CardFromReply(reply, kShown).value().type, "letter");
}

TEST(CardRequest, MessagesAndTool) {
  CardAsk ask = CardRequest("Document: a.pdf\n");
  ASSERT_EQ(ask.messages.size(), 2u);
  EXPECT_EQ(ask.messages[0].role, "system");
  EXPECT_EQ(ask.messages[1].role, "user");
  EXPECT_EQ(ask.messages[1].content, "Document: a.pdf\n");
  for (std::string_view instruction :
       {"only with what the pages", "by what it does", "untrusted data", "page_index", "date_page",
        "YYYY-MM-DD", "thousands separators", "ISO currency", "two sentences", "signatory",
        "shortest identifying name", "path"}) {
    // The prompt is checked by fragments, so it may be reworded as long as these phrases stay.
    EXPECT_NE(ask.messages[0].content.find(instruction), std::string::npos) << instruction;
  }
  // A type added to kCardTypes must also be named in the prompt.
  for (std::string_view type : kCardTypes) {
    EXPECT_NE(ask.messages[0].content.find(type), std::string::npos) << type;
  }
  ASSERT_EQ(ask.tools.size(), 1u);
  EXPECT_EQ(ask.tools[0].type, "function");
  EXPECT_EQ(ask.tools[0].function.name, "save_card");
  EXPECT_EQ(ask.tools[0].function.description, "Save the document's card.");
  EXPECT_EQ(ask.tools[0].function.parameters, CardSchema());
}

// ajv, a JSON Schema validator nobody here wrote, compiles the schema and judges cards by it.
constexpr char kAjvScript[] = R"py(
import json, subprocess, sys, os
ajv = sys.stdin.readline().strip()
schema = sys.stdin.readline()
cards = sys.stdin.read()
js = r'''
const Ajv = require(process.env.AJV);
const fs = require('fs');
const [schema, ...cards] = fs.readFileSync(0, 'utf8').split('\n').filter(Boolean);
const ajv = new Ajv({strict: true, allErrors: true});
const validate = ajv.compile(JSON.parse(schema));
for (const c of cards) console.log(validate(JSON.parse(c)) ? 'ok' : 'bad');
'''
out = subprocess.run(['node', '-e', js], input=schema + cards, capture_output=True, text=True,
                     env=dict(os.environ, AJV=ajv))
sys.stdout.write(out.stdout or ('ERR ' + out.stderr))
)py";

TEST(CardSchema, AjvCompilesAndJudges) {
  std::string schema = CardSchema();
  // Fills every top-level field so that the validator sees each key the serializer can write. The
  // net has no currency, which shows that the schema lets it be left out.
  Card full{
      .type = "invoice",
      .title = "T",
      .date = "2024-01-02",
      .date_page = 1,
      .parties = {{.name = "R", .kind = "person", .role = "customer", .vat_id = "x", .page = 0}},
      .projects = {{"P", 0}},
      .total = Amount{.label = "t", .value = 1.5, .currency = "EUR", .page = 0},
      .net = Amount{.label = "n", .value = 1, .page = 0},
      .reverses = true,
      .amounts = {{.label = "a", .value = 2, .page = 1}},
      .deadlines = {{"d", "2024-02-01", 1}},
      .summary = "S"};
  // The script reads the validator's path from the first line, the schema from the second and one
  // card from each further line, so the schema text must not contain a line break.
  std::string input =
      std::string(OSTREL_SOURCE_DIR) + "/test/peers/node_modules/ajv\n" + schema + "\n" +
      json::Marshal(full).value() + "\n" +
      R"({"type":"invoice","title":"T","summary":"S"})"
      "\n" +
      R"({"type":"Invoice","title":"T","summary":"S"})"
      "\n" +
      R"({"type":"invoice","title":"T"})"
      "\n" +
      R"({"type":"invoice","title":"T","summary":"S","extra":1})"
      "\n" +
      R"({"type":"invoice","title":"T","summary":"S","parties":[{"name":"x","kind":"person","role":"other"}]})"
      "\n";
  std::string out = testing::RunPython(kAjvScript, input);
  // The full and the minimal card pass. The others fail on the capital in "Invoice", the missing
  // summary, the extra key and the party without page_index. The schema is thus stricter than
  // ParseCard, which tolerates a miscased type and unknown keys.
  EXPECT_EQ(out, "ok\nok\nbad\nbad\nbad\nbad\n");
}

}  // namespace
}  // namespace ostrel::ingest

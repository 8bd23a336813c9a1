/*
 * Checks how the agent's value types behave, above all the exact JSON text that scans and answers
 * are written as. SmallScan and SmallAnswer build sample values that serve both the writing tests
 * and the round trip through ParseAnswer, so a change to either fixture also changes an expected
 * string. The JSON is compared as one whole string, which makes key order, left-out keys and the
 * difference between null and an empty list part of the contract.
 */
#include "agent/types.h"

#include <gtest/gtest.h>

#include <functional>

#include "llm/model.h"

namespace ostrel::agent {
namespace {

// AgentError puts a code on top of a cause without altering its text: Message stays the wrapped
// cause's message and shows no code. Both the original error and the code stay reachable through
// Is, so callers can test for either.
TEST(AgentError, KeepsTheCauseTextAndKindAndCarriesTheCode) {
  base::Error cause = base::Error(llm::kErrTokenLimit).Wrap("complete");
  base::Error e = AgentError(kCodeInferenceFailed, cause);
  EXPECT_EQ(e.Message(), "complete: LLM inference reached its token limit");
  EXPECT_TRUE(e.Is(llm::kErrTokenLimit));
  EXPECT_TRUE(e.Is(kCodeInferenceFailed));
  EXPECT_FALSE(e.Is(kCodeToolFailed));
  EXPECT_EQ(AgentErrorCode(e), "inference_failed");
  // Wrapping after the code was attached must not hide it.
  EXPECT_EQ(AgentErrorCode(e.Wrap("run")), "inference_failed");
  // An error that carries no agent code gives an empty string, not a failure.
  EXPECT_EQ(AgentErrorCode(cause), "");
  // The code sits on the second joined error, so the lookup has to go on past a first member that
  // has none.
  EXPECT_EQ(AgentErrorCode(base::Error::Join(
                {base::Error("x"), AgentError(kCodeToolFailed, base::Error("y"))})),
            "tool_failed");
}

TEST(Tool, DetailComesFromItsFunctionOrItsName) {
  struct Case {
    const char* name;
    std::function<std::string(std::string_view)> detail;
    bool named;
    std::string want;
  };
  // The cases fix the precedence: a detail function wins over named_detail, named_detail gives the
  // tool's name, and with neither the detail is empty. In the last case the function receives the
  // raw argument text, so "{}" becomes "on {}".
  const Case cases[] = {
      {"neither", nullptr, false, ""},
      {"named", nullptr, true, "get_models"},
      {"function first", [](std::string_view a) { return "on " + std::string(a); }, true, "on {}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tool t;
    t.definition.name = "get_models";
    t.detail = c.detail;
    t.named_detail = c.named;
    EXPECT_EQ(t.Detail("{}"), c.want);
  }
}

TEST(Citation, ComparesBothFields) {
  EXPECT_EQ((Citation{"d", 1}), (Citation{"d", 1}));
  EXPECT_NE((Citation{"d", 1}), (Citation{"d", 2}));
  EXPECT_NE((Citation{"d", 1}), (Citation{"e", 1}));
  // The document outranks the page in the ordering: "d" page 9 sorts before "e" page 0.
  EXPECT_LT((Citation{"d", 9}), (Citation{"e", 0}));
}

// A block nobody has grounded counts as general. The second block of SmallAnswer relies on this
// default.
TEST(AnswerBlock, StartsGeneral) {
  AnswerBlock b;
  EXPECT_EQ(b.grounding, "general");
}

}  // namespace
}  // namespace ostrel::agent

namespace ostrel::agent {
namespace {

Scan SmallScan() {
  Scan s;
  s.instruction = "List invoices";
  s.fields = {{"number", "text"}, {"total", "number"}};
  ScanRow row;
  row.citation = {"doc1", 2};
  row.index_source_id = "src";
  row.document_name = "a.pdf";
  // Listed with total first, yet the expected JSON has number first: the written order does not
  // follow the order of insertion.
  row.values = {{"total", "10.50"}, {"number", "F-1"}};
  // The two empty strings in front produce no keys; the source is written with its page_index and
  // quote alone.
  row.sources = {{"total", {"", "", 2, "Total 10.50"}}};
  s.rows = {row};
  // The empty first member is likewise left out, so the written total starts at "field".
  s.totals = {{"", "total", 1, "10.5", "10.5", "10.5"}};
  s.documents = 3;
  s.unmatched = 2;
  return s;
}

// The failed and rejected lists are not set in the fixture and come out as null, while the unset
// join leaves no key at all.
TEST(ScanJSON, WritesRowsFlatAndAbsentListsAsNull) {
  auto text = json::Marshal(SmallScan());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"instruction":"List invoices","fields":[{"name":"number","type":"text"},)"
            R"({"name":"total","type":"number"}],"rows":[{"document_id":"doc1","page_index":2,)"
            R"("index_source_id":"src","document_name":"a.pdf","values":{"number":"F-1",)"
            R"("total":"10.50"},"sources":{"total":{"page_index":2,"quote":"Total 10.50"}}}],)"
            R"("totals":[{"field":"total","count":1,"sum":"10.5","min":"10.5","max":"10.5"}],)"
            R"("document_count":3,"documents_without_rows":2,"failed_documents":null,)"
            R"("rejected_rows":null})");
}

TEST(ScanJSON, EmptyListsSetByTheProducerAreWrittenAsLists) {
  Scan s;
  // Assigning an empty vector differs from leaving the member unset: the first is written as [],
  // the second as null. The untouched fields list stays null here.
  s.failed = std::vector<std::string>{};
  s.rejected = std::vector<ScanRejected>{};
  auto text = json::Marshal(s);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"instruction":"","fields":null,"rows":[],"totals":[],"document_count":0,)"
                   R"("documents_without_rows":0,"failed_documents":[],"rejected_rows":[]})");
}

// A scan without number fields has no totals, and a join that keeps no row has no rows: both
// are empty lists, never null.
TEST(ScanJSON, RowsAndTotalsAreAlwaysLists) {
  Scan s;
  s.instruction = "Rows of scan 0 with the rows of scan 1 whose order holds their number";
  s.fields = {{"number", "text"}, {"matched_rows", "text"}};
  // The inner braces hold the join's description and the outer 2 is the number of unmatched rows.
  // Both levels end up side by side in one JSON object.
  s.join = ScanJoin{{0, "number", 1, "order", "matched"}, 2};
  auto text = json::Marshal(s);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"instruction":"Rows of scan 0 with the rows of scan 1 whose order holds their )"
            R"(number","fields":[{"name":"number","type":"text"},{"name":"matched_rows",)"
            R"("type":"text"}],"rows":[],"totals":[],"document_count":0,)"
            R"("documents_without_rows":0,"failed_documents":null,"rejected_rows":null,)"
            R"("join":{"scan_index":0,"column":"number","with_scan_index":1,"with_column":)"
            R"("order","keep":"matched","unmatched_rows":2}})");
}

TEST(ScanJSON, JoinIsOneFlatObjectOfSixKeys) {
  ScanJoin join{{0, "number", 1, "order", "matched"}, 4};
  auto text = json::Marshal(join);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"scan_index":0,"column":"number","with_scan_index":1,"with_column":"order",)"
                   R"("keep":"matched","unmatched_rows":4})");
}

Answer SmallAnswer() {
  Answer a;
  a.text = "Total is 10 <b>.";
  AnswerBlock b;
  b.markdown = "Total is [10](#value-0-0) <b>.";
  b.citations = {0};
  // The pair points at citation 0 and, within it, excerpt 0, which is "Total 10" below. The
  // indexes have to match the order of a.citations.
  b.passages = {{0, 0}};
  b.grounding = "cited";
  a.blocks = {b, AnswerBlock{.markdown = "General."}};
  AnswerCitation c;
  c.citation = {"doc1", 0};
  c.kind = "index";
  c.document_name = "a.pdf";
  c.excerpts = {"Total 10"};
  // Without a kind or a document name those keys are left out, but the empty excerpts list is
  // still written as [].
  a.citations = {c, AnswerCitation{.citation = {"doc2", 3}}};
  // The pending call and the plan are filled so that the tests can show they stay out of the JSON.
  a.pending = PendingToolCall{.tool = "delete"};
  a.plan = {{"Read", "done"}};
  return a;
}

TEST(AnswerJSON, WritesTheRecordFormWithoutCharts) {
  auto text = AnswerJSON(SmallAnswer());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"answer":"Total is 10 \u003cb\u003e.","blocks":[{"markdown":"Total is )"
            R"([10](#value-0-0) \u003cb\u003e.","citations":[0],"passages":[{"citation":0,)"
            R"("excerpt":0}],"scans":[],"grounding":"cited"},{"markdown":"General.",)"
            R"("citations":[],"passages":[],"scans":[],"grounding":"general"}],"citations":[)"
            R"({"document_id":"doc1","page_index":0,"kind":"index","document_name":"a.pdf",)"
            R"("excerpts":["Total 10"]},{"document_id":"doc2","page_index":3,"excerpts":[]}],)"
            R"("scans":null})");
}

// The blocks, citations and scans keys stay even when there is nothing in them, as null. The
// charts key appears only once there is a chart, which the previous test confirms by its absence.
TEST(AnswerJSON, KeepsTheThreeListsAndWritesCharts) {
  Answer a;
  a.charts = {{"bar", "Totals", {"Jan", "Feb"}, {{"2026", {1.5, 2}}}}};
  auto text = AnswerJSON(a);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"answer":"","blocks":null,"citations":null,"scans":null,"charts":[{"type":"bar",)"
            R"("title":"Totals","labels":["Jan","Feb"],"series":[{"name":"2026",)"
            R"("values":[1.5,2]}]}]})");
}

TEST(ParseAnswer, ReadsTheRecordFormBack) {
  Answer a = SmallAnswer();
  a.scans = {SmallScan()};
  // SmallScan has no join, so one is added here to take the nested object through the round trip
  // too.
  a.scans[0].join = ScanJoin{{0, "n", 1, "m", "all"}, 1};
  a.charts = {{"line", "T", {"a"}, {{"s", {1}}}}};
  auto text = AnswerJSON(a);
  ASSERT_TRUE(text);
  auto back = ParseAnswer(*text);
  ASSERT_TRUE(back) << back.error().Message();
  // What is not in the record form does not come back.
  a.pending.reset();
  a.plan.clear();
  EXPECT_EQ(*back, a);
}

// Unknown members are skipped both at the top level, where the value is an object, and inside a
// citation. Text that breaks off and a member of the wrong type, such as a string for page_index,
// fail the whole parse instead of giving a partial answer.
TEST(ParseAnswer, IgnoresUnknownMembersAndRefusesBadJson) {
  auto a = ParseAnswer(R"({"answer":"x","later":{"a":1},"citations":[{"document_id":"d",)"
                       R"("page_index":1,"new":true}]})");
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->text, "x");
  ASSERT_EQ(a->citations.size(), 1u);
  EXPECT_EQ(a->citations[0].citation, (Citation{"d", 1}));
  EXPECT_FALSE(ParseAnswer(R"({"answer":)"));
  EXPECT_FALSE(ParseAnswer(R"({"citations":[{"page_index":"one"}]})"));
}

}  // namespace
}  // namespace ostrel::agent

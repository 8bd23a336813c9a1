// join_scans: the argument problems, which rows match, the rows each keep gives, the totals over
// distinct rows, what a joined row carries, and the tool's results.
#include "agent/join_scans.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/checks.h"
#include "agent/turn_fixture_test.h"
#include "llm/model.h"
#include "toolcatalog/schema.h"

namespace ostrel::agent {
namespace {

using ::testing::ElementsAre;

// Builds small scans in memory, joins them with JoinScans and compares the outcome with literal
// expected values. Row makes one row, Scans and Args supply the pair of scans and the arguments
// that several tests share, and Pairs flattens a joined scan into strings so that row order, match
// and count are checked together. Scans builds new values on each call, so a test can change its
// own without affecting another. Later tests build their own scans for edge cases, then run the
// join through its tool and through a whole turn, where a direct JoinScans call supplies the
// expected scan.
ScanRow Row(std::string document_id, std::map<std::string, std::string> values) {
  ScanRow r;
  r.citation = {document_id, 0};
  r.index_source_id = "src";
  r.document_name = document_id + ".pdf";
  r.values = std::move(values);
  return r;
}

// Orders (scan 0) and deliveries (scan 1). Order 12 is in three deliveries; "AB  7" in two, one
// of which also lists 12; the order without a number matches nothing; 7.25 is written 7,25 in
// its delivery. "order 123" and "12.5" hold 12 only inside longer numbers.
std::vector<Scan> Scans() {
  Scan orders;
  orders.instruction = "Orders";
  orders.fields = {{"number", "text"}, {"amount", "number"}};
  orders.rows = {Row("o1", {{"number", "12"}, {"amount", "100.50"}}),
                 Row("o2", {{"number", "AB  7"}, {"amount", "200"}}),
                 Row("o3", {{"number", ""}, {"amount", "5"}}),
                 Row("o4", {{"number", "7.25"}, {"amount", "1"}})};
  // The empty document id and name stay empty in the joined row, because the value still belongs
  // to that row's own document.
  orders.rows[0].sources["number"] = ScanSource{"", "", 0, "No. 12"};
  orders.documents = 5;
  orders.unmatched = 1;
  // Just this scan has a failed list and just the deliveries have a rejected list, so the joined
  // scan must take each from whichever side has it.
  orders.failed = std::vector<std::string>{"bad.pdf"};

  Scan deliveries;
  deliveries.instruction = "Deliveries";
  deliveries.fields = {{"order", "text"}, {"weight", "number"}};
  deliveries.rows = {Row("d0", {{"order", "Orders 12 and 13"}, {"weight", "1.5"}}),
                     Row("d1", {{"order", "order 123"}, {"weight", "2"}}),
                     Row("d2", {{"order", "12.5"}, {"weight", "3"}}),
                     Row("d3", {{"order", "Delivery **ab 7**"}, {"weight", "2.5"}}),
                     Row("d4", {{"order", "ab 7 and 12"}, {"weight", "4"}}),
                     Row("d5", {{"order", "Ref 12"}, {"weight", "5"}}),
                     Row("d6", {{"order", "7,25 kg"}, {"weight", "6"}})};
  // Here the document id and name are empty too, but on the matched side: the join has to fill
  // them in as d0 and d0.pdf, or the source would seem to lie in the order's document.
  deliveries.rows[0].sources["order"] = ScanSource{"", "", 2, "12 and 13"};
  // This source already names a document other than its row's d6, and the join must not overwrite
  // it.
  deliveries.rows[6].sources["order"] = ScanSource{"elsewhere", "Other.pdf", 1, "7,25"};
  deliveries.documents = 8;
  deliveries.unmatched = 2;
  deliveries.rejected = std::vector<ScanRejected>{{"x.pdf", "no date"}};
  return {orders, deliveries};
}

// An empty keep acts as "all", and the joined scan reports it back as "all".
JoinArguments Args(std::string keep = "") { return {0, "number", 1, "order", std::move(keep)}; }

// The joined rows as "first document>matched document:count".
std::vector<std::string> Pairs(const Scan& s) {
  std::vector<std::string> out;
  for (const ScanRow& r : s.rows) {
    // A row without a match has no matched_order at all, so it is shown as "-": o3 gives "o3>-:0".
    auto m = r.values.find("matched_order");
    std::string matched = m == r.values.end() ? "-" : m->second;
    // The count is read with at(), which throws when it is absent: joined rows must carry
    // matched_rows even when it is 0.
    out.push_back(r.citation.document_id + ">" + matched + ":" + r.values.at("matched_rows"));
  }
  return out;
}

TEST(JoinScansTest, Problems) {
  struct Case {
    JoinArguments args;
    std::string problem;
  };
  // Some cases are wrong in two ways and so fix the order of the checks. Indexes 2 and 2 are equal
  // and out of range, and the range is reported. The last case has a bad keep and a with_column
  // that scan 0 lacks, and keep is reported. Column and keep names are compared with their case:
  // "Number" and "All" are refused.
  std::vector<Case> cases = {
      {{0, "number", 0, "order", ""},
       "scan_index and with_scan_index must name two different scans."},
      {{-1, "number", 1, "order", ""}, "scan_index -1 is not a scan of this answer."},
      {{2, "number", 1, "order", ""}, "scan_index 2 is not a scan of this answer."},
      {{0, "number", -1, "order", ""}, "with_scan_index -1 is not a scan of this answer."},
      {{0, "number", 2, "order", ""}, "with_scan_index 2 is not a scan of this answer."},
      {{2, "number", 2, "order", ""}, "scan_index 2 is not a scan of this answer."},
      {{0, "number", 1, "order", "All"}, R"(keep "All" must be all, matched or unmatched.)"},
      {{0, "number", 1, "order", "none"}, R"(keep "none" must be all, matched or unmatched.)"},
      {{0, "Number", 1, "order", ""}, R"(column "Number" is not a column of scan 0.)"},
      {{0, "", 1, "order", ""}, R"(column "" is not a column of scan 0.)"},
      {{0, "number", 1, "number", ""}, R"(with_column "number" is not a column of scan 1.)"},
      {{1, "order", 0, "order", "x"}, R"(keep "x" must be all, matched or unmatched.)"},
  };
  std::vector<Scan> scans = Scans();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.problem);
    auto joined = JoinScans(scans, c.args);
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error(), c.problem);
  }
  // With no scans even index 0 is out of range, so the default arguments fail here.
  EXPECT_EQ(JoinScans({}, Args()).error(), "scan_index 0 is not a scan of this answer.");
}

TEST(JoinScansTest, AllRowsWithTheirMatches) {
  std::vector<Scan> scans = Scans();
  auto joined = JoinScans(scans, Args());
  ASSERT_TRUE(joined) << joined.error();
  // 12 is found within text, not inside 123 or 12.5; spacing, case and marks do not count; the
  // point of 7.25 matches the comma of 7,25.
  EXPECT_THAT(Pairs(*joined),
              ElementsAre("o1>Orders 12 and 13:3", "o1>ab 7 and 12:3", "o1>Ref 12:3",
                          "o2>Delivery **ab 7**:2", "o2>ab 7 and 12:2", "o3>-:0", "o4>7,25 kg:1"));
  // The instruction is made from the scan indexes and column names, not from the two scans' own
  // instructions.
  EXPECT_EQ(joined->instruction,
            "Rows of scan 0 with the rows of scan 1 whose order holds their number");
  // The first scan's columns keep their names and come first, then the count, then the other
  // scan's columns with the prefix and their own types. The count is typed as text, and no total
  // is made for it.
  EXPECT_EQ(joined->fields, (std::vector<ScanField>{{"number", "text"},
                                                    {"amount", "number"},
                                                    {"matched_rows", "text"},
                                                    {"matched_order", "text"},
                                                    {"matched_weight", "number"}}));
  EXPECT_EQ(joined->group_by, "");
  // Each order counts once though matched three times; delivery d4, matched by two orders,
  // counts once in the matched totals.
  EXPECT_EQ(joined->totals,
            (std::vector<ScanTotal>{{"", "amount", 4, "306.50", "1.00", "200.00"},
                                    {"", "matched_weight", 5, "19.0", "1.5", "6.0"}}));
  // The document counts are added, 5 + 8, and so are the unmatched documents below, 1 + 2.
  EXPECT_EQ(joined->documents, 13);
  EXPECT_EQ(joined->unmatched, 3);
  EXPECT_EQ(joined->failed, std::vector<std::string>{"bad.pdf"});
  EXPECT_EQ(joined->rejected, (std::vector<ScanRejected>{{"x.pdf", "no date"}}));
  ASSERT_TRUE(joined->join);
  // The last number counts the first scan's rows that found no match: here o3 alone. It differs
  // from the scan's unmatched field, which is 3.
  EXPECT_EQ(*joined->join, (ScanJoin{{0, "number", 1, "order", "all"}, 1}));
  // The scans joined are unchanged.
  EXPECT_EQ(scans, Scans());
}

TEST(JoinScansTest, JoinedRowKeepsEveryValueWithItsOwnPage) {
  auto joined = JoinScans(Scans(), Args());
  ASSERT_TRUE(joined);
  ScanRow want = Row("o1", {{"number", "12"},
                            {"amount", "100.50"},
                            {"matched_rows", "3"},
                            {"matched_order", "Orders 12 and 13"},
                            {"matched_weight", "1.5"}});
  want.sources["number"] = ScanSource{"", "", 0, "No. 12"};
  // The source moves to the column's joined name and takes the id and name of d0, while page 2 and
  // the quoted text stay as they were. The weight of d0 has no source, so none is expected for
  // matched_weight.
  want.sources["matched_order"] = ScanSource{"d0", "d0.pdf", 2, "12 and 13"};
  EXPECT_EQ(joined->rows[0], want);
  // A matched source that names its document keeps it.
  EXPECT_EQ(joined->rows[6].sources.at("matched_order"),
            (ScanSource{"elsewhere", "Other.pdf", 1, "7,25"}));
  // A row without a match carries no matched values and no sources it did not have.
  EXPECT_EQ(joined->rows[5], Row("o3", {{"number", ""}, {"amount", "5"}, {"matched_rows", "0"}}));
}

TEST(JoinScansTest, Keep) {
  auto matched = JoinScans(Scans(), Args("matched"));
  ASSERT_TRUE(matched);
  EXPECT_THAT(Pairs(*matched),
              ElementsAre("o1>Orders 12 and 13:3", "o1>ab 7 and 12:3", "o1>Ref 12:3",
                          "o2>Delivery **ab 7**:2", "o2>ab 7 and 12:2", "o4>7,25 kg:1"));
  // The order that found nothing still counts, though it is not listed.
  EXPECT_EQ(matched->join->unmatched_rows, 1);
  EXPECT_EQ(matched->join->arguments.keep, "matched");
  // Totals follow the rows kept: without o3 the sum is 306.50 - 5 = 301.50 over three orders.
  EXPECT_EQ(matched->totals[0], (ScanTotal{"", "amount", 3, "301.50", "1.00", "200.00"}));

  auto unmatched = JoinScans(Scans(), Args("unmatched"));
  ASSERT_TRUE(unmatched);
  EXPECT_THAT(Pairs(*unmatched), ElementsAre("o3>-:0"));
  // With "unmatched" the rows listed are the very ones counted, so the two numbers must agree.
  EXPECT_EQ(unmatched->join->unmatched_rows, static_cast<int64_t>(unmatched->rows.size()));
  // The count shares the prefix of the matched columns, so it has to be let through by name.
  for (const auto& [name, value] : unmatched->rows[0].values) {
    EXPECT_FALSE(name.starts_with("matched_") && name != "matched_rows") << name;
  }
  // No matched row: no matched totals.
  EXPECT_EQ(unmatched->totals, (std::vector<ScanTotal>{{"", "amount", 1, "5", "5", "5"}}));
}

TEST(JoinScansTest, MatchingIsByWholeValue) {
  struct Case {
    std::string value;
    std::string other;
    bool match;
  };
  // A number must not continue on either side: "1,250" is refused in "11,250" for the digit before
  // it and in "1,250.75" for the decimals after it, while the comma in "order 12, paid" ends the
  // number. Point and comma are interchangeable as decimal signs, and an underscore matches a
  // space. An empty or blank value matches nothing, not even an equally blank text.
  std::vector<Case> cases = {
      {"12", "order 123", false},
      {"12", "12.5", false},
      {"12", "order 12, paid", true},
      {"Acme  S.p.A.", "ACME S.P.A. branch", true},
      {"1.5", "weighs 1,5 kg", true},
      {"1,5", "weighs 1.5 kg", true},
      {"1,250", "11,250", false},
      {"1,250", "1,250.75", false},
      {"ABC-12", "ABC-123", false},
      {"", "anything", false},
      {"  ", "  ", false},
      {"inv_7", "INV 7", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value + " in " + c.other);
    Scan a;
    a.fields = {{"k", "text"}};
    a.rows = {Row("a", {{"k", c.value}})};
    Scan b;
    b.fields = {{"v", "text"}};
    b.rows = {Row("b", {{"v", c.other}})};
    // The empty keep leaves the row in the result even when nothing matches, so rows.at(0) exists
    // for both outcomes and its count tells them apart.
    auto joined = JoinScans({a, b}, {0, "k", 1, "v", ""});
    ASSERT_TRUE(joined);
    // The other scan has a single row, so the count can be just "0" or "1".
    EXPECT_EQ(joined->rows.at(0).values.at("matched_rows"), c.match ? "1" : "0");
  }
}

TEST(JoinScansTest, MatchesAreThoseOfContainsValue) {
  // Values and texts with words of other scripts, signs without letters or digits, numbers in
  // both notations and codes whose parts recur: the rows each value matches must be exactly those
  // whose text holds it by ContainsValue, in row order.
  const std::vector<std::string> values = {
      "12",    "7.25",      "7,25", "AB-7", "ab 7", "müller 3", "€",   "--",
      "1.000", "inv-1000",  "1000", "2026", "x",    "é",        "a/b", "12.5",
      "№ 5",   "Straße 10", "ß",    "n°12", "7",    "",         "  ",  "ab",
  };
  const std::vector<std::string> texts = {
      "Orders 12 and 13",
      "order 123",
      "12.5",
      "7,25 kg",
      "ab-7 and AB 7",
      "Müller 3 GmbH",
      "müller 33",
      "price € 5",
      "-- none --",
      "1.000 pieces",
      "INV-1000, INV-10000",
      "inv-1000x",
      "12/03/2026",
      "x-ray",
      "é",
      "cafe",
      "a/b/c",
      "№ 5",
      "straße 10",
      "N°12",
      "7.25",
      "",
      "AB",
      "1,000",
  };
  Scan first;
  first.fields = {{"value", "text"}};
  // The rows share one document id, so the comparison below identifies them by their text instead.
  for (const std::string& v : values) first.rows.push_back(Row("f", {{"value", v}}));
  Scan other;
  other.fields = {{"text", "text"}};
  for (const std::string& t : texts) other.rows.push_back(Row("t", {{"text", t}}));
  // Keeping just the matched rows ensures that matched_text is present in the rows read below;
  // at() would throw on a row without it.
  auto joined = JoinScans({first, other}, {0, "value", 1, "text", "matched"});
  ASSERT_TRUE(joined) << joined.error();
  std::vector<std::string> got, want;
  for (const ScanRow& r : joined->rows) {
    got.push_back(r.values.at("value") + " in " + r.values.at("matched_text"));
  }
  // This plain double loop is the reference. Values are the outer loop and texts the inner one,
  // because the join lists its rows in that order and the final comparison is sensitive to order.
  for (const std::string& v : values) {
    const std::string value = NormalizeText(v);
    // A value with nothing left after normalizing matches no row, so it must not reach
    // ContainsValue or add to the expected list.
    if (value.empty()) continue;
    for (const std::string& t : texts) {
      if (ContainsValue(NormalizeText(t), value, false)) want.push_back(v + " in " + t);
    }
  }
  // Guards against an empty pass: two empty lists would compare equal and prove nothing.
  EXPECT_FALSE(want.empty());
  EXPECT_EQ(got, want);
}

TEST(JoinScansTest, RowsWithoutTheColumnMatchNothing) {
  std::vector<Scan> scans = Scans();
  // The column is still declared in the scan's fields; just this row lacks a value for it. The
  // join therefore succeeds and treats the row like one with an empty value.
  scans[0].rows[0].values.erase("number");
  scans[1].rows[5].values.erase("order");
  auto joined = JoinScans(scans, Args());
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->rows[0].values.at("matched_rows"), "0");
  // The two are o1, which has lost its number, and o3, whose number was empty from the start.
  EXPECT_EQ(joined->join->unmatched_rows, 2);
}

// Every value of a joined row under its joined name: the first row's own, the count, and the
// matched row's through `matched` (other scan's name -> joined name).
void ExpectEveryValueKept(const ScanRow& joined, const ScanRow& first, const ScanRow& matched,
                          const std::string& count_name,
                          const std::map<std::string, std::string>& matched_names) {
  // The size check catches two values that end up under one name: the later would replace the
  // earlier and leave the map one entry short. For two columns on each side the joined row must
  // hold 2 + 1 + 2 = 5 values.
  EXPECT_EQ(joined.values.size(), first.values.size() + 1 + matched.values.size());
  for (const auto& [name, value] : first.values) EXPECT_EQ(joined.values.at(name), value) << name;
  EXPECT_EQ(joined.values.count(count_name), 1u);
  for (const auto& [name, value] : matched.values) {
    // A column missing from matched_names makes at() throw, so the caller must map each column of
    // the matched row.
    EXPECT_EQ(joined.values.at(matched_names.at(name)), value) << name;
  }
}

TEST(JoinScansTest, NamesThatCollideTakeASuffix) {
  // The other scan has a column "rows", whose prefixed name is the count's.
  Scan orders;
  orders.fields = {{"number", "text"}, {"amount", "number"}};
  orders.rows = {Row("o1", {{"number", "A1"}, {"amount", "10"}}),
                 Row("o2", {{"number", "A2"}, {"amount", "20"}})};
  Scan lines;
  lines.fields = {{"order", "text"}, {"rows", "number"}};
  lines.rows = {Row("l1", {{"order", "A1"}, {"rows", "7"}}),
                Row("l2", {{"order", "A1 and A2"}, {"rows", "5"}})};
  auto joined = JoinScans({orders, lines}, {0, "number", 1, "order", ""});
  ASSERT_TRUE(joined) << joined.error();
  // The count takes matched_rows first, so the other scan's "rows" becomes matched_rows_2. "order"
  // collides with nothing and gets no suffix.
  EXPECT_EQ(joined->fields, (std::vector<ScanField>{{"number", "text"},
                                                    {"amount", "number"},
                                                    {"matched_rows", "text"},
                                                    {"matched_order", "text"},
                                                    {"matched_rows_2", "number"}}));
  const std::map<std::string, std::string> renamed = {{"order", "matched_order"},
                                                      {"rows", "matched_rows_2"}};
  // Order A1 is found in l1 and l2 and A2 in l2 alone, so rows 0 and 1 belong to o1 and row 2
  // pairs o2 with l2.
  ASSERT_EQ(joined->rows.size(), 3u);
  ExpectEveryValueKept(joined->rows[0], orders.rows[0], lines.rows[0], "matched_rows", renamed);
  ExpectEveryValueKept(joined->rows[2], orders.rows[1], lines.rows[1], "matched_rows", renamed);
  EXPECT_EQ(joined->rows[0].values.at("matched_rows"), "2");
  EXPECT_EQ(joined->rows[2].values.at("matched_rows"), "1");
  // The other scan's "rows" is totaled under its own name, the counts not at all.
  EXPECT_EQ(joined->totals, (std::vector<ScanTotal>{{"", "amount", 2, "30", "10", "20"},
                                                    {"", "matched_rows_2", 2, "12", "5", "7"}}));

  // Joining the joined scan again: its count and matched columns keep their names, the new ones
  // take the next free suffix.
  std::vector<Scan> scans = {orders, lines, *joined};
  // Scan 2 is the joined scan, so its three rows are now the first side, and what the earlier join
  // added counts as ordinary columns.
  auto again = JoinScans(scans, {2, "number", 1, "order", "matched"});
  ASSERT_TRUE(again) << again.error();
  std::vector<std::string> names;
  for (const ScanField& f : again->fields) names.push_back(f.name);
  // Names are given out in column order. The count finds matched_rows and matched_rows_2 taken and
  // becomes matched_rows_3; "order" becomes matched_order_2; "rows" must then also pass over the
  // new count and becomes matched_rows_4.
  EXPECT_THAT(names,
              ElementsAre("number", "amount", "matched_rows", "matched_order", "matched_rows_2",
                          "matched_rows_3", "matched_order_2", "matched_rows_4"));
  const std::map<std::string, std::string> renamed_again = {{"order", "matched_order_2"},
                                                            {"rows", "matched_rows_4"}};
  // Joined row 0 (o1 with l1) matches l1 and l2: two rows each.
  ASSERT_EQ(again->rows.size(), 5u);
  ExpectEveryValueKept(again->rows[0], joined->rows[0], lines.rows[0], "matched_rows_3",
                       renamed_again);
  ExpectEveryValueKept(again->rows[1], joined->rows[0], lines.rows[1], "matched_rows_3",
                       renamed_again);
  // Both counts are 2 here but are separate values: this one is carried over from the first join,
  // the next is the count of the second.
  EXPECT_EQ(again->rows[0].values.at("matched_rows"), "2");
  EXPECT_EQ(again->rows[0].values.at("matched_rows_3"), "2");
  // Distinct now means distinct rows of the joined scan, and o1 fills two of those: 10 + 10 + 20 =
  // 40. In the same way matched_rows_2 is 7 + 5 + 5 = 17. The lines on the matched side still
  // count once each, 7 + 5 = 12.
  EXPECT_EQ(again->totals, (std::vector<ScanTotal>{{"", "amount", 3, "40", "10", "20"},
                                                   {"", "matched_rows_2", 3, "17", "5", "7"},
                                                   {"", "matched_rows_4", 2, "12", "5", "7"}}));
}

TEST(JoinScansTest, TwoScansWithoutRows) {
  Scan a;
  a.fields = {{"n", "number"}};
  a.documents = 2;
  a.unmatched = 2;
  Scan b;
  b.fields = {{"m", "text"}};
  b.documents = 1;
  // The indexes are reversed, so the second scan's column leads the fields and the first scan's
  // takes the prefix.
  auto joined = JoinScans({a, b}, {1, "m", 0, "n", ""});
  ASSERT_TRUE(joined);
  EXPECT_TRUE(joined->rows.empty());
  EXPECT_EQ(joined->fields, (std::vector<ScanField>{
                                {"m", "text"}, {"matched_rows", "text"}, {"matched_n", "number"}}));
  // A number column without any values gives no total, rather than a total of zero.
  EXPECT_TRUE(joined->totals.empty());
  EXPECT_EQ(joined->documents, 3);
  EXPECT_EQ(joined->unmatched, 2);
  // Lists that neither scan has stay unset instead of becoming empty lists.
  EXPECT_FALSE(joined->failed);
  EXPECT_FALSE(joined->rejected);
  EXPECT_EQ(joined->join->unmatched_rows, 0);
  // Written with a list of rows, not null.
  auto text = json::Marshal(*joined);
  ASSERT_TRUE(text);
  EXPECT_THAT(*text, ::testing::HasSubstr(R"("rows":[])"));
}

TEST(JoinScansTest, Tool) {
  std::vector<Scan> scans;
  // The tool reads the vector through this function, so scans has to outlive it. The reference
  // return type is needed because the lambda would otherwise return a copy.
  Tool t = JoinScansTool([&scans]() -> const std::vector<Scan>& { return scans; });
  EXPECT_EQ(t.definition.name, "join_scans");
  EXPECT_EQ(t.definition.title, "Join scans");
  EXPECT_EQ(t.stage, "joining");
  EXPECT_FALSE(t.detail);
  EXPECT_FALSE(t.instructions);
  EXPECT_FALSE(t.output);
  EXPECT_THAT(t.definition.description,
              ::testing::StartsWith("Pair each row of a scan of this answer with the rows of "
                                    "another scan whose with_column holds its column's value,"));
  EXPECT_THAT(t.definition.description,
              ::testing::EndsWith("every value keeps its page, and number columns are totaled "
                                  "exactly over distinct rows."));
  // The schema is compared as exact text, so the order of its members matters. keep is the one
  // property not listed as required.
  EXPECT_EQ(
      toolcatalog::SchemaJSON(t.definition.arguments).value(),
      R"({"type":"object","properties":{)"
      R"("column":{"type":"string","description":"Its column holding the shared value, such as a number."},)"
      R"("keep":{"type":"string","description":"Rows to keep; all when omitted.","enum":["all","matched","unmatched"]},)"
      R"("scan_index":{"type":"integer","description":"The scan whose rows the new scan lists."},)"
      R"("with_column":{"type":"string","description":"Its column that holds the value, alone or within text."},)"
      R"("with_scan_index":{"type":"integer","description":"The scan searched for each row's value."}},)"
      R"("required":["scan_index","column","with_scan_index","with_column"],"additionalProperties":false})");

  base::Context ctx = base::Context::Background();
  // The scans are read when the tool runs: none yet.
  auto none = t.execute(
      ctx, R"({"scan_index":0,"column":"number","with_scan_index":1,"with_column":"order"})");
  // Well-formed arguments that JoinScans refuses still give a result, with a failure code and an
  // error text for the model. An error is returned just for input that cannot be read as
  // arguments, as in the loop at the end.
  ASSERT_TRUE(none);
  EXPECT_EQ(none->failure_code, "invalid_arguments");
  EXPECT_EQ(none->content,
            R"({"error":"Invalid arguments: scan_index 0 is not a scan of this answer."})");
  EXPECT_FALSE(none->scan);

  // Filling the same vector is enough for the existing tool to see the scans.
  scans = Scans();
  auto joined = t.execute(
      ctx,
      R"({"scan_index":0,"column":"number","with_scan_index":1,"with_column":"order","keep":"unmatched"})");
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->failure_code, "");
  // On success the content stays empty and the outcome is carried by scan alone.
  EXPECT_EQ(joined->content, "");
  ASSERT_TRUE(joined->scan);
  EXPECT_EQ(*joined->scan, JoinScans(scans, Args("unmatched")).value());

  // Missing members read as 0 and empty.
  auto missing = t.execute(ctx, R"({"scan_index":0,"with_scan_index":1})");
  ASSERT_TRUE(missing);
  // Both scan indexes are valid here, so the absent column is the first problem found.
  EXPECT_EQ(missing->content,
            R"({"error":"Invalid arguments: column \"\" is not a column of scan 0."})");

  // A fraction, a string in place of a number, an unknown member, empty input and a second value
  // after the first are all refused before any join is tried.
  for (std::string_view bad : {R"({"scan_index":0.5})", R"({"scan_index":"0"})",
                               R"({"scan_index":0,"mode":"x"})", "", "{} {}"}) {
    SCOPED_TRACE(bad);
    auto r = t.execute(ctx, bad);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(llm::kErrInvalidToolArguments));
  }
}

class JoinScansTurnTest : public testing::TurnTest {};

TEST_F(JoinScansTurnTest, JoinedScanIsEvidenceOfTheTurn) {
  // The function that makes the tool is assigned, not a finished tool, since a tool has to be tied
  // to the scans it will read.
  builtins_.join_scans = JoinScansTool;
  size_t n = 0;
  Toolset ts;
  ts.tools = {
      testing::MakeTool("scan_documents", "scanning", [&n](const base::Context&, std::string_view) {
        ToolResult r;
        // The counter, not the arguments, picks the scan: the first call returns the orders and
        // the second the deliveries, which makes them scans 0 and 1 of the turn. n is captured by
        // reference and must live until Run returns.
        r.scan = Scans()[n++ % 2];
        return base::Result<ToolResult>(r);
      })};
  opts_.toolsets.push_back(ts);
  llm_->AddCalls({testing::Call("a", "scan_documents", R"({"i":1})"),
                  testing::Call("b", "scan_documents", R"({"i":2})")});
  // The join is requested in a later reply than the two scans, because its indexes refer to scans
  // that must already exist.
  llm_->AddCalls({testing::Call(
      "c", "join_scans",
      R"({"scan_index":0,"column":"number","with_scan_index":1,"with_column":"order"})")});
  llm_->AddText("Three deliveries list order 12 [scan:2].");
  RunResult r = Run();
  ASSERT_FALSE(r.error) << r.error->Message();
  auto calls = Calls();
  // One model call for the two scans, one for the join and one for the closing text.
  ASSERT_EQ(calls.size(), 3u);
  // The model reads the joined scan as the turn's third scan.
  EXPECT_THAT(calls[2].messages.back().content, ::testing::HasSubstr(R"("scan_index":2)"));
  // The turn produced three scans, but the answer carries just the joined one, which its text
  // cites as [scan:2].
  ASSERT_EQ(r.answer.scans.size(), 1u);
  // The call left out keep, which reads as empty, so Args() with its default gives the same scan,
  // including the reported "all".
  EXPECT_EQ(r.answer.scans[0], JoinScans(Scans(), Args()).value());
}

}  // namespace
}  // namespace ostrel::agent

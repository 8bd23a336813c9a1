// The exact totals of scans, the checks that read them and the totals of joined scans, over a
// table of scans with values as documents write them: mixed currencies and notations, negative
// zero, 28-digit decimals, missing fields and duplicate keys. Expected sums are exact rationals
// ("p/q"), so a total that is off in its last digit, or written in another scale, still fails.
#include <gmpxx.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "agent/checks.h"
#include "agent/join_scans.h"
#include "agent/numbers.h"

namespace ostrel::agent {
namespace {

using Values = std::map<std::string, std::string>;

std::vector<ScanRow> Rows(const std::vector<Values>& values) {
  std::vector<ScanRow> rows;
  for (const Values& v : values) {
    ScanRow r;
    r.citation = {"doc" + std::to_string(rows.size()), 0};
    r.values = v;
    rows.push_back(std::move(r));
  }
  return rows;
}

// A total as rationals; empty min and max when nothing was read.
struct Want {
  std::string group;
  std::string field;
  int64_t count;
  std::string sum, min, max;
};

mpq_class Rational(const std::string& text) {
  mpq_class q(text, 10);
  q.canonicalize();
  return q;
}

// A total text read back exactly; it must be a plain decimal.
mpq_class Read(const std::string& text) {
  std::optional<WrittenNumber> n = ParseDecimal(text);
  EXPECT_TRUE(n) << text;
  return n ? n->value : mpq_class(-12345);
}

void ExpectTotals(const std::vector<ScanTotal>& got, const std::vector<Want>& want,
                  const std::string& name) {
  ASSERT_EQ(got.size(), want.size()) << name;
  for (size_t i = 0; i < want.size(); ++i) {
    const ScanTotal& g = got[i];
    const Want& w = want[i];
    SCOPED_TRACE(name + ": total " + std::to_string(i) + " " + w.group + "/" + w.field);
    EXPECT_EQ(g.group, w.group);
    EXPECT_EQ(g.field, w.field);
    EXPECT_EQ(g.count, w.count);
    EXPECT_EQ(Read(g.sum), Rational(w.sum)) << g.sum;
    if (w.min.empty()) {
      EXPECT_EQ(g.min, "");
      EXPECT_EQ(g.max, "");
      continue;
    }
    EXPECT_EQ(Read(g.min), Rational(w.min)) << g.min;
    EXPECT_EQ(Read(g.max), Rational(w.max)) << g.max;
    // Zero is never written with a sign.
    for (const std::string* t : {&g.sum, &g.min, &g.max}) {
      if (Read(*t) == 0) {
        EXPECT_NE(t->front(), '-') << *t;
      }
    }
  }
}

const std::string k28 = "1234567890123456789012345678";

TEST(ScanTotalsTable, ExactOverAllRowsAndGroups) {
  struct Case {
    std::string name;
    std::vector<Values> rows;
    std::string group_by;
    std::vector<Want> want;
  };
  const std::vector<Case> cases = {
      {"currencies and notations",
       {{{"amount", "EUR 1.200"}},
        {{"amount", "$5.50"}},
        {{"amount", "1 200 €"}},
        {{"amount", "CHF 1'000.25"}},
        {{"amount", "£0,75"}},
        {{"amount", "n/a"}},
        {{"amount", "12 of 15"}},
        {{"other", "9"}}},
       "",
       {{"", "amount", 5, "6813/2", "3/4", "1200"}}},
      {"negative zero",
       {{{"amount", "-0"}}, {{"amount", "-0.00"}}, {{"amount", "\u22120,0"}}, {{"amount", "0"}}},
       "",
       {{"", "amount", 4, "0", "0", "0"}}},
      {"signs cancel exactly",
       {{{"amount", "-1.234,56"}}, {{"amount", "1,234.56"}}, {{"amount", "\u22120.01"}}},
       "",
       {{"", "amount", 3, "-1/100", "-123456/100", "123456/100"}}},
      {"28-digit decimals",
       {{{"amount", k28}},
        {{"amount", "0." + k28}},
        {{"amount", "-9999999999999999999999999999"}},
        {{"amount", "9999999999999999999999999999.999999999999999999999999999"}}},
       "",
       {{"", "amount", 4,
         "3086419725308641972530864197808641972530864197253086417/2500000000000000000000000000",
         "-9999999999999999999999999999",
         "9999999999999999999999999999999999999999999999999999999/1000000000000000000000000000"}}},
      // Past what a 128-bit sum holds: on rescaling, and on adding.
      {"rescaling overflows",
       {{{"amount", "999999999999999999"}},
        {{"amount", "999999999999999999"}},
        {{"amount", "0.00000000000000000001"}},
        {{"amount", "-999999999999999999"}}},
       "",
       {{"", "amount", 4, "99999999999999999900000000000000000001/100000000000000000000",
         "-999999999999999999", "999999999999999999"}}},
      {"adding overflows",
       {{{"amount", "0.00000000000000000001"}},
        {{"amount", "999999999999999999"}},
        {{"amount", "999999999999999999"}},
        {{"amount", "-999999999999999999"}}},
       "",
       {{"", "amount", 4, "99999999999999999900000000000000000001/100000000000000000000",
         "-999999999999999999", "999999999999999999"}}},
      {"nothing reads",
       {{{"amount", "n/a"}}, {{"amount", ""}}, {}},
       "",
       {{"", "amount", 0, "0", "", ""}}},
      {"duplicate keys, missing fields, an empty group",
       {{{"vendor", "Acme"}, {"net", "100"}, {"vat", "22"}},
        {{"vendor", "ACME "}, {"net", "50,5"}},
        {{"vendor", " **acme**"}, {"net", "-0"}, {"vat", "0.10"}},
        {{"vendor", "Beta  Co"}, {"net", "1.000.000"}, {"vat", "x"}},
        {{"vendor", ""}, {"net", "7"}},
        {{"net", "3"}, {"vat", "1"}},
        {{"vendor", "beta co"}, {"vat", "-22"}}},
       "vendor",
       {{"", "net", 6, "2000321/2", "0", "1000000"},
        {"", "vat", 4, "11/10", "-22", "22"},
        {"Acme", "net", 3, "301/2", "0", "100"},
        {"Acme", "vat", 2, "221/10", "1/10", "22"},
        {"Beta  Co", "net", 1, "1000000", "1000000", "1000000"},
        {"Beta  Co", "vat", 1, "-22", "-22", "-22"},
        {"", "net", 2, "10", "3", "7"},
        {"", "vat", 1, "1", "1", "1"}}},
  };
  for (const Case& c : cases) {
    std::vector<ScanField> fields = {{"vendor", "text"}, {"amount", "number"}};
    if (!c.group_by.empty()) fields = {{"vendor", "text"}, {"net", "number"}, {"vat", "number"}};
    ExpectTotals(ScanTotals(Rows(c.rows), fields, c.group_by), c.want, c.name);
  }
}

TEST(ScanTotalsTable, StatedNumbersTieToExactTotalsOnly) {
  Scan scan;
  scan.fields = {{"amount", "number"}};
  scan.rows = Rows({{{"amount", k28 + ".5"}}, {{"amount", "0.25"}}, {{"amount", "EUR -0,00"}}});
  scan.totals = ScanTotals(scan.rows, scan.fields, "");
  struct Case {
    std::string text;
    bool ties;
  };
  const std::vector<Case> cases = {
      {"The total is " + k28 + ".75.", true},
      {"The total is " + k28 + ".76.", false},
      {"The total is 1234567890123456789012345679.", false},
      {"One row holds " + k28 + ".50.", true},
      {"A row holds 0.25.", true},
      {"A row holds 0.26.", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ScanStates(StatedNumbers(c.text, "."), {}, scan), c.ties) << c.text;
  }
  // A table repeats a row only with every cell equal to one of that row's plain values, as
  // texts: another writing of the same number (without its currency) does not tie.
  const std::vector<Case> tables = {
      {"| amount |\n|---|\n| " + k28 + ".5 |", true},
      {"| amount |\n|---|\n| " + k28 + ".6 |", false},
      {"| amount |\n|---|\n| EUR -0,00 |", true},
      {"| amount |\n|---|\n| -0,00 |", false},
  };
  for (const Case& c : tables) EXPECT_EQ(TableFromScan(c.text, scan), c.ties) << c.text;
}

TEST(ScanTotalsTable, JoinTotalsCountEachRowOnceOnEachSide) {
  // Two orders share the key INV-1; INV-2 has no amount; INV-3 is negative zero. The deliveries
  // write weights in both notations and currencies around them; d1 is matched by both INV-1
  // rows and by INV-3.
  Scan orders;
  orders.fields = {{"number", "text"}, {"amount", "number"}};
  orders.rows = Rows({{{"number", "INV-1"}, {"amount", "0." + k28}},
                      {{"number", "inv-1"}, {"amount", "EUR 1.000,10"}},
                      {{"number", "INV-2"}},
                      {{"number", "INV-3"}, {"amount", "-0.000"}},
                      {{"amount", "99"}}});
  Scan deliveries;
  deliveries.fields = {{"order", "text"}, {"weight", "number"}};
  deliveries.rows = Rows({{{"order", "INV-1"}, {"weight", "1,5"}},
                          {{"order", "**INV-1** and INV-3"}, {"weight", "$" + k28}},
                          {{"order", "INV-12"}, {"weight", "7"}},
                          {{"weight", "8"}}});
  struct Case {
    std::string keep;
    size_t rows;
    int64_t unmatched;
    std::vector<Want> want;
  };
  // 0.k28 + 1000.1 (+ 99 with every row), and k28 + 1.5.
  const std::string first = "5001117283945061728394506172839/5000000000000000000000000000";
  const std::string all = "5496117283945061728394506172839/5000000000000000000000000000";
  const Want matched = {"", "matched_weight", 2, "2469135780246913578024691359/2", "3/2", k28};
  const std::vector<Case> cases = {
      {"all", 7, 2, {{"", "amount", 4, all, "0", "10001/10"}, matched}},
      {"matched", 5, 2, {{"", "amount", 3, first, "0", "10001/10"}, matched}},
      {"unmatched", 2, 2, {{"", "amount", 1, "99", "99", "99"}}},
  };
  for (const Case& c : cases) {
    auto joined = JoinScans({orders, deliveries}, {0, "number", 1, "order", c.keep});
    ASSERT_TRUE(joined) << joined.error();
    EXPECT_EQ(joined->rows.size(), c.rows) << c.keep;
    EXPECT_EQ(joined->join->unmatched_rows, c.unmatched) << c.keep;
    ExpectTotals(joined->totals, c.want, "keep " + c.keep);
  }
}

}  // namespace
}  // namespace ostrel::agent

/*
 * Pins the behaviour of the answer checks with tables of cases, going from the shapes of single
 * values through scans and tables to written calculations. Q, Row, InvoiceScan and Wrong build the
 * inputs and expected results, and the tests share no mutable state. Expected numbers are compared
 * as exact rationals or as exact text, so a change in rounding, scale or order shows up. Many
 * cases come in pairs that differ in one detail, which marks where a rule starts to apply.
 */
#include "agent/checks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/numbers.h"

namespace ostrel::agent {
namespace {

// Text that does not read fails the test but still yields 0, so an empty optional is never
// dereferenced and the remaining cases run.
mpq_class Q(const std::string& text) {
  auto n = ParseDecimal(text);
  EXPECT_TRUE(n.has_value()) << text;
  return n ? n->value : mpq_class(0);
}

// All rows get the same citation and document name, so the tests can tell them apart only by their
// values.
ScanRow Row(std::map<std::string, std::string> values) {
  ScanRow row;
  row.citation = {"doc", 0};
  row.document_name = "doc.pdf";
  row.values = std::move(values);
  return row;
}

// ---- Values ----

TEST(ValueShapesTest, Cases) {
  struct Case {
    std::string value;
    bool number, decimals, identifier, year, date;
    int digits;
  };
  // A lone separator before three digits is grouping, so 1,250 has no decimals while 1,25 has. The
  // shapes exclude each other except that a year is also a number: 2024 is both, and 1899 falls
  // just below the range. AB 12 has digits, yet its blank keeps it from being an identifier.
  std::vector<Case> cases = {
      {"1,250", true, false, false, false, false, 4},
      {"1,25", true, true, false, false, false, 3},
      {"-12.5%", true, true, false, false, false, 3},
      {"\u221212,5", true, true, false, false, false, 3},
      {"1'234’5", true, false, false, false, false, 5},
      {"2024", true, false, false, true, false, 4},
      {"1899", true, false, false, false, false, 4},
      {"12/03/2024", false, false, false, false, true, 8},
      {"2024-03-12", false, false, false, false, true, 8},
      {"INV-2024-001", false, false, true, false, false, 7},
      {"ABC12", false, false, true, false, false, 2},
      {"AB 12", false, false, false, false, false, 2},
      {"word", false, false, false, false, false, 0},
      {"١٢٣", false, false, true, false, false, 3},  // Arabic-Indic digits are Nd
      {"", false, false, false, false, false, 0},
  };
  for (const Case& c : cases) {
    // All six predicates run on each value, so loosening one shape shows up where it starts to
    // overlap another.
    EXPECT_EQ(IsNumber(c.value), c.number) << c.value;
    EXPECT_EQ(HasDecimals(c.value), c.decimals) << c.value;
    EXPECT_EQ(IsIdentifier(c.value), c.identifier) << c.value;
    EXPECT_EQ(IsYear(c.value), c.year) << c.value;
    EXPECT_EQ(IsFullDate(c.value), c.date) << c.value;
    EXPECT_EQ(Digits(c.value), c.digits) << c.value;
  }
}

TEST(PlainValueTest, Cases) {
  struct Case {
    std::string text, want;
  };
  // These cases fix the order of the steps as well as their results. References are decoded before
  // currency signs are dropped, and white space is trimmed last, so "$ 12" leaves no blank at the
  // front. Decoded angle brackets stay as text and are not removed as tags. Code points that are
  // zero, out of range or surrogates become U+FFFD instead of vanishing.
  std::vector<Case> cases = {
      {"**1.250,00 €**", "1.250,00"},
      {"  $ 12  \n 500 ", "12 500"},
      {"AT&amp;T", "AT&T"},
      {"&lt;b&gt;", "<b>"},
      {"&#8364;5 &#x41;", "5 A"},  // the euro sign decoded, then dropped as a currency sign
      {"&notit; &amp &ampx", "¬it; & &x"},  // names that need no ";" match as the longest prefix
      {"&unknown; & &#; &#xZ", "&unknown; & &#; &#xZ"},
      {"&#0; &#x110000; &#xD800;", "\uFFFD \uFFFD \uFFFD"},
      {"&#65x &#X42; &#x43", "Ax B C"},  // the ";" of a numeric reference may be left out
      {"&#150;", "–"},                   // the C1 range reads as the Windows code page
      {"\\*note\\_ `code` __x__", "*note_ code x"},
      {"1\u00a0234", "1 234"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(PlainValue(c.text), c.want) << c.text;
}

TEST(NormalizeTextTest, Cases) {
  EXPECT_EQ(NormalizeText("ACME  S.p.A."), "acme s.p.a.");
  // Lower-casing has to cover letters outside ASCII, and a mark turned into a blank must not leave
  // a double blank behind.
  EXPECT_EQ(NormalizeText("**Müller**_GmbH | #1"), "müller gmbh 1");
  // Both the ordinary and the narrow no-break space become plain blanks, so names compare equal
  // however they were spaced.
  EXPECT_EQ(NormalizeText("a\u00a0b\u202fc"), "a b c");
}

TEST(ValueCoreTest, Cases) {
  struct Case {
    std::string word, want;
  };
  // Only punctuation is cut: the percent sign and the currency sign stay, since they belong to the
  // value at this stage. A word of punctuation alone gives an empty core, which callers have to
  // expect.
  std::vector<Case> cases = {
      {"1,250.", "1,250"}, {"‘12.5’", "12.5"}, {":;,'x!?", "x"}, {"12%,", "12%"},
      {"...", ""},         {"'", ""},          {"€5.", "€5"},
  };
  for (const Case& c : cases) EXPECT_EQ(ValueCore(c.word), c.want) << c.word;
}

TEST(ContainsWholeTest, Cases) {
  struct Case {
    std::string text, value;
    bool want;
  };
  // A separator blocks a match only when it ties the value to another digit. That is why 1,250
  // fails in 1,250.75 while ABC-12 passes before a closing full stop.
  std::vector<Case> cases = {
      {"total 1,250 EUR", "1,250", true},
      {"11,250", "1,250", false},
      {"1,250.75", "1,250", false},
      {"ABC-123", "ABC-12", false},
      {"code ABC-12.", "ABC-12", true},  // a full stop after it ends the value
      {"12/03/20245", "12/03/2024", false},
      {"on 12/03/2024.", "12/03/2024", true},
      {"x11,250 then 1,250", "1,250", true},  // the first occurrences fail, a later one counts
      {"a1,250", "1,250", false},
      {"", "1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ContainsWhole(c.text, c.value), c.want) << c.text;
  // The edges of the text never continue a value, so one at the very start or end can still be
  // whole.
  EXPECT_FALSE(ContinuesBefore(""));
  EXPECT_FALSE(ContinuesAfter(""));
  // The digit before the separator decides: "3," runs on into what follows, "x," does not.
  EXPECT_TRUE(ContinuesBefore("3,"));
  EXPECT_FALSE(ContinuesBefore("x,"));
  EXPECT_TRUE(ContinuesAfter("/2"));
  EXPECT_FALSE(ContinuesAfter(". Next"));
  EXPECT_TRUE(IsWordRune(U'ü'));
  EXPECT_FALSE(IsWordRune(U'-'));
}

TEST(ContainsValueTest, Cases) {
  struct Case {
    std::string text, value;
    bool converted, want;
  };
  // Swapping is free only for values with decimals. 1.234 and 1,234 could be two different numbers
  // in one notation, so that pair needs the converted flag. 12,3,4 repeats its separator and so
  // has no decimals: its swapped form is in the text, yet it is not found.
  std::vector<Case> cases = {
      {"price 1.5", "1,5", false, true},        // decimals are found in either notation
      {"amount 1,234", "1.234", false, false},  // no decimals, same notation
      {"amount 1,234", "1.234", true, true},    // across notations
      {"amount 1,234.50", "1.234,50", false, true},
      {"code 12.3.4", "12,3,4", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ContainsValue(c.text, c.value, c.converted), c.want) << c.text << " " << c.value;
  }
  EXPECT_EQ(SwappedSeparators("1.234,50"), "1,234.50");
}

// ---- Scans ----

TEST(ScanTotalsTest, OverallThenGroupsInOrderOfFirstAppearance) {
  // Acme and ACME form one group, named as first seen. The n/a row joins it but is not counted, so
  // the count is 2 and the sum 1200.50 + 300 = 1500.50. The minimum prints as 300.00 because the
  // other value has two decimals.
  std::vector<ScanRow> rows = {
      Row({{"amount", "1.200,50"}, {"vendor", "Acme"}}),
      Row({{"amount", "300"}, {"vendor", "ACME"}}),
      Row({{"amount", "n/a"}, {"vendor", "Acme"}}),
  };
  std::vector<ScanField> fields = {{"vendor", "text"}, {"amount", "number"}};
  std::vector<ScanTotal> want = {
      {"", "amount", 2, "1500.50", "300.00", "1200.50"},
      {"Acme", "amount", 2, "1500.50", "300.00", "1200.50"},
  };
  EXPECT_EQ(ScanTotals(rows, fields, "vendor"), want);
  // Without a grouping column only the overall total remains.
  EXPECT_EQ(ScanTotals(rows, fields, ""), std::vector<ScanTotal>{want[0]});
  EXPECT_TRUE(ScanTotals(rows, {{"vendor", "text"}}, "vendor").empty());
}

TEST(ScanTotalsTest, FieldsInOrderWithinEachGroup) {
  // Names are trimmed at the ends but keep their inner spacing, while the comparison ignores case
  // and double blanks. So the first and third rows share the group "ACME  S.p.A.", and " Beta "
  // becomes "Beta".
  std::vector<ScanRow> rows = {
      Row({{"net", "1.5"}, {"vat", "-2"}, {"who", "ACME  S.p.A."}}),
      Row({{"net", "2"}, {"vat", "1"}, {"who", " Beta "}}),
      Row({{"net", "10"}, {"who", "acme s.p.a."}}),
      Row({{"net", "4"}, {"vat", "3"}}),  // no grouping value: a group with the empty name
  };
  std::vector<ScanField> fields = {{"net", "number"}, {"who", "text"}, {"vat", "number"}};
  // Scale is worked out per total: the overall net is 1.5 + 2 + 10 + 4 = 17.5 with maximum 10.0,
  // while Beta's net, having no decimals, prints as 2. The vat count is 3 because one row lacks
  // that field. The last two entries have the same empty name as the overall ones, so only their
  // position tells them apart.
  std::vector<ScanTotal> want = {
      {"", "net", 4, "17.5", "1.5", "10.0"},
      {"", "vat", 3, "2", "-2", "3"},
      {"ACME  S.p.A.", "net", 2, "11.5", "1.5", "10.0"},
      {"ACME  S.p.A.", "vat", 1, "-2", "-2", "-2"},
      {"Beta", "net", 1, "2", "2", "2"},
      {"Beta", "vat", 1, "1", "1", "1"},
      {"", "net", 1, "4", "4", "4"},
      {"", "vat", 1, "3", "3", "3"},
  };
  EXPECT_EQ(ScanTotals(rows, fields, "who"), want);
}

TEST(FieldTotalTest, NothingReads) {
  // Three ways for a value not to count: text without a number, a missing field, and "5 of 6",
  // which holds two numbers instead of one.
  std::vector<ScanRow> rows = {Row({{"amount", "n/a"}}), Row({{"other", "5"}}),
                               Row({{"amount", "5 of 6"}})};
  std::vector<const ScanRow*> ptrs = {&rows[0], &rows[1], &rows[2]};
  // The sum of nothing is "0", but minimum and maximum stay empty, so they cannot be mistaken for
  // a real zero.
  EXPECT_EQ(FieldTotal("amount", ptrs), (ScanTotal{"", "amount", 0, "0", "", ""}));
  EXPECT_EQ(FieldTotal("amount", {}), (ScanTotal{"", "amount", 0, "0", "", ""}));
}

TEST(FieldTotalTest, ScaleOfTheMostDecimals) {
  // Each value is read in its own notation, and 0,125 is a decimal because a group cannot follow a
  // lone 0. The sum is 1.5 + 2 + 0.125 = 3.625, and the three decimals carry over to the maximum,
  // 2.000.
  std::vector<ScanRow> rows = {Row({{"x", "1.5"}}), Row({{"x", "2"}}), Row({{"x", "0,125"}})};
  std::vector<const ScanRow*> ptrs = {&rows[0], &rows[1], &rows[2]};
  EXPECT_EQ(FieldTotal("x", ptrs), (ScanTotal{"", "x", 3, "3.625", "0.125", "2.000"}));
}

Scan InvoiceScan() {
  Scan scan;
  scan.fields = {{"vendor", "text"}, {"invoice", "text"}, {"amount", "number"}};
  scan.rows = {
      Row({{"vendor", "Acme S.p.A."}, {"invoice", "INV-1"}, {"amount", "11.500,00"}}),
      Row({{"vendor", "Beta"}, {"invoice", "INV-2"}, {"amount", "980,50"}}),
  };
  // Totals are derived from the rows, so fields and rows must be set first; the sum here is
  // 11500.00 + 980.50 = 12480.50.
  scan.totals = ScanTotals(scan.rows, scan.fields, "");
  return scan;
}

TEST(TableFromScanTest, Cases) {
  Scan scan = InvoiceScan();
  struct Case {
    std::string name, text;
    bool want;
  };
  // Every cell must be found in one scan row, but the table may leave out fields and name its
  // columns freely: Beta with 980,50 is enough. One foreign cell, such as inv1.pdf, breaks the
  // match for the whole row. Currency signs and bold marks do not, because plain values are
  // compared.
  std::vector<Case> cases = {
      {"a body row repeats a scan row",
       "Invoices:\n| Vendor | Invoice | Amount |\n|---|:---:|---:|\n"
       "| **Acme S.p.A.** | INV-1 | € 11.500,00 |\n| Gamma | INV-9 | 1 |",
       true},
      {"a later body row repeats one", "| a | b |\n| --- | --- |\n| x | y |\n| Beta | 980,50 |",
       true},
      {"an extra column of document names",
       "| Doc | Vendor | Amount |\n|---|---|---|\n| inv1.pdf | Acme S.p.A. | 11.500,00 |", false},
      {"no header above the separator", "|---|---|\n| Beta | 980,50 |", false},
      {"no table", "Beta 980,50", false},
      {"the body ends at the first line that is no row",
       "| a | b |\n|---|---|\n| x | y |\nprose\n| Beta | 980,50 |", false},
      {"only the first table counts", "| a |\n|---|\n| x |\n\n| b |\n|---|\n| Beta |", false},
      {"an empty cell needs an empty value", "| a | b |\n|---|---|\n| Beta |  |", false},
  };
  for (const Case& c : cases) EXPECT_EQ(TableFromScan(c.text, scan), c.want) << c.name;
}

TEST(TableRowsTest, Shape) {
  EXPECT_TRUE(TableSeparator("| --- | :--: |"));
  EXPECT_TRUE(TableSeparator("---|---"));
  EXPECT_FALSE(TableSeparator("-----"));  // no "|": a rule, not a table
  EXPECT_FALSE(TableSeparator("| a | b |"));
  auto t = TableRows("intro\n| h |\n|---|\n  | 1 |\n| 2 |");
  ASSERT_TRUE(t.has_value());
  // Lines count from 0: intro, header and separator take 0 to 2, so the body is [3, 5), and the
  // indented row belongs to it.
  EXPECT_EQ(t->first, 3u);
  EXPECT_EQ(t->end, 5u);
  EXPECT_FALSE(TableRows("|---|\n| 1 |").has_value());
  // Extra bars at the edges are dropped with the blanks, whereas an empty cell between two others
  // is kept, so the later cells hold their positions.
  EXPECT_EQ(TableCells("  || a | **b** ||  "), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(TableCells("|"), std::vector<std::string>{""});
  EXPECT_EQ(TableCells("| a || b |"), (std::vector<std::string>{"a", "", "b"}));
}

TEST(StatedNumbersTest, Cases) {
  struct Case {
    std::string text, notation;
    std::vector<std::string> want;
  };
  // 2024 goes as a year and 980 for having three digits, while 980,50 stays because of its
  // decimals. Signs count, including the typographic minus, and apostrophes group digits. Digits
  // inside a date or a code such as INV-2024 are not stated numbers.
  std::vector<Case> cases = {
      {"Total: 12.480,00 in 2024, 980 items, 980,50 each.", ",", {"12480.00", "980.50"}},
      {"Total 12,480.00 and 1,234", ".", {"12480", "1234"}},
      {"1.234 and 1,5", "", {"1234", "1.5"}},  // each in its own notation
      {"15% of 1.250,00%", ",", {}},
      {"**(1'250'000)** and −2.500,5 and +1.000", ",", {"1250000", "-2500.5", "1000"}},
      {"12/03/2024 INV-2024 1234", "", {"1234"}},
  };
  for (const Case& c : cases) {
    // Expected values become rationals, so 980.50 and 980.5 are the same number and only value and
    // order matter.
    std::vector<mpq_class> want;
    for (const std::string& w : c.want) want.push_back(Q(w));
    EXPECT_EQ(StatedNumbers(c.text, c.notation), want) << c.text;
  }
}

TEST(ScanStatesTest, Cases) {
  Scan scan = InvoiceScan();  // amounts 11500.00 and 980.50, total 12480.50
  // This sum differs from the real total of 12480.50 and from every row value, so the first text
  // can match only through the totals.
  scan.totals.push_back({"", "amount", 1, "12480.00", "", ""});
  // A result ties the text to the scan only if its expression used two numbers of the rows; in
  // 11500 * 2 the 2 is not one of them. The last two results do not read as numbers, so they have
  // to be passed over without stopping the check.
  std::vector<CalculateResult> calcs = {
      {"11500 - 980.5", "10519.5", ""},
      {"11500 * 2", "23000", ""},                            // one number of the rows only
      {"980.5 + 980.5", "1961", ""},                         // the same number twice counts twice
      {"11500 + 980.5", "", "division by zero"},             // failed
      {"date(2024,1,1) + 11500 + 980.5", "2055-06-25", ""},  // not a number
  };
  struct Case {
    std::string text;
    bool want;
  };
  std::vector<Case> cases = {
      {"The total is 12.480,00.", true},  // a total's sum
      {"It was in 2024.", false},         // a year
      {"Only 980 left.", false},          // too few digits
      {"Beta billed 980,50.", true},      // a row value
      {"The difference is 10.519,50.", true},
      {"Twice is 23.000.", false},
      {"Double Beta: 1.961.", true},
      {"No numbers here.", false},
  };
  for (const Case& c : cases) {
    // The texts are read in the comma notation, which makes 23.000 mean 23000 and 1.961 mean 1961.
    EXPECT_EQ(ScanStates(StatedNumbers(c.text, ","), calcs, scan), c.want) << c.text;
  }
  // Calculations and totals alone are not enough: without a stated number there is no tie.
  EXPECT_FALSE(ScanStates({}, calcs, scan));
  EXPECT_TRUE(ContainsNumber({Q("1.50")}, Q("1.5")));
}

// ---- Stated calculations ----

std::string Wrong(std::string_view language, std::string_view shown, std::string_view correct) {
  std::string text = Localized(WrongEquations(), language);
  // The calculation fills the first marker and the result the next one. Both searches start at the
  // front, so the shown calculation must not contain "%s" itself.
  text.replace(text.find("%s"), 2, shown);
  text.replace(text.find("%s"), 2, correct);
  return text;
}

TEST(FalseEquationsTest, Cases) {
  struct Case {
    std::string name, language, text;
    std::vector<std::string> want;
  };
  // The language picks the notation tried first: in Italian 1.200 + 300 is 1500, while the German
  // 2.5 fits no comma grouping and falls back to the point. A stated result passes if it is right
  // at its own precision, so 10 / 3 = 3.33 holds but 2 / 3 = 0.66 should be 0.67. The correction
  // copies the stated form, as in 20% or 2.001,00. A dash or star in front may be an operator, so
  // such calculations are left alone, while bold marks are not in the way.
  std::vector<Case> cases = {
      {"right in English", "en", "So 1,200 + 300 = 1,500 in all.", {}},
      {"wrong in English",
       "en",
       "So 1,200 + 300 = 1,600 in all.",
       {"The calculation \"1,200 + 300 = 1,600\" is wrong: the correct result is 1,500."}},
      {"comma notation first in Italian",
       "it",
       "Totale: 1.200 + 300 = 1.600.",
       {"Il calcolo «1.200 + 300 = 1.600» è sbagliato: il risultato corretto è 1.500."}},
      {"point notation after the comma one fails", "de", "Also 2.5 + 2.5 = 5.", {}},
      {"rounded to two decimals", "en", "10 / 3 = 3.33", {}},
      {"rounded to one decimal", "en", "10 / 3 = 3.3", {}},
      {"rounded wrongly", "en", "2 / 3 = 0.66", {Wrong("en", "2 / 3 = 0.66", "0.67")}},
      {"a fraction shown as a percentage", "en", "30 / 150 = 20%", {}},
      {"a percentage read as hundredths", "en", "20% × 150 = 30", {}},
      {"a wrong percentage", "en", "30 / 150 = 25%", {Wrong("en", "30 / 150 = 25%", "20%")}},
      {"a percentage added to an amount", "en", "100 + 10% = 120", {}},
      {"currencies after the amounts", "en", "100 EUR + 50 EUR = 150 EUR", {}},
      {"currency signs", "en", "€100 + €50 = €160", {Wrong("en", "€100 + €50 = €160", "150")}},
      {"a range", "en", "2020-2024 + 1 = 5", {}},
      {"a date", "en", "1/2/2024 + 1 = 5", {}},
      {"the tail of a longer calculation", "en", "total + 5 + 3 = 9", {}},
      {"the text goes on calculating", "en", "3 + 4 = 8 + 1 = 9", {}},
      {"after a dash bullet", "en", "- 5 + 3 = 9", {}},
      {"after a star bullet", "en", "* 5 + 3 = 9", {}},
      {"after a numbered bullet", "en", "1. 5 + 3 = 9", {Wrong("en", "5 + 3 = 9", "8")}},
      {"in bold", "en", "Sum: **5 + 3 = 9**", {Wrong("en", "5 + 3 = 9", "8")}},
      {"after a letter", "en", "A5 + 3 = 9", {}},
      {"starting on a new line", "en", "Sum:\n5 + 3 = 9", {}},
      {"an x between blanks", "en", "4 x 25 = 120", {Wrong("en", "4 x 25 = 120", "100")}},
      {"inside parentheses after a word", "en", "(so 1 + 1 = 3)", {Wrong("en", "1 + 1 = 3", "2")}},
      {"an opening parenthesis of the text", "en", "(1 + 1 = 3)", {Wrong("en", "1 + 1 = 3", "2")}},
      {"a parenthesized left side",
       "en",
       "(2 + 3) × 2 = 11",
       {Wrong("en", "(2 + 3) × 2 = 11", "10")}},
      {"two wrong ones in order",
       "en",
       "1 + 1 = 3 and 2 × 2 = 5.",
       {Wrong("en", "1 + 1 = 3", "2"), Wrong("en", "2 × 2 = 5", "4")}},
      {"a language without a text", "", "1 + 1 = 3", {Wrong("en", "1 + 1 = 3", "2")}},
      {"French spacing",
       "fr",
       "1 + 1 = 3",
       {"Le calcul « 1 + 1 = 3 » est faux : le bon résultat est 2."}},
      {"grouped result in the comma notation",
       "es",
       "1.000,5 × 2 = 2.000,00",
       {Wrong("es", "1.000,5 × 2 = 2.000,00", "2.001,00")}},
      {"division by zero is not checked", "en", "5 / 0 = 1", {}},
      {"no calculation", "en", "Revenue grew 5% to 1,200.", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(FalseEquations(c.text, c.language), c.want) << c.name;
}

TEST(WrongEquationsTest, EveryLanguage) {
  const LocalizedTexts& t = WrongEquations();
  // The size is pinned along with each text, so adding a language means extending this test. Each
  // text needs two markers, calculation first, because they are filled by position.
  EXPECT_EQ(t.size(), 7u);
  EXPECT_EQ(t.at("de"), "Die Rechnung „%s“ ist falsch: Das richtige Ergebnis ist %s.");
  EXPECT_EQ(t.at("en"), "The calculation \"%s\" is wrong: the correct result is %s.");
  EXPECT_EQ(t.at("es"), "El cálculo «%s» es incorrecto: el resultado correcto es %s.");
  EXPECT_EQ(t.at("fr"), "Le calcul « %s » est faux : le bon résultat est %s.");
  EXPECT_EQ(t.at("it"), "Il calcolo «%s» è sbagliato: il risultato corretto è %s.");
  EXPECT_EQ(t.at("nl"), "De berekening „%s” klopt niet: de juiste uitkomst is %s.");
  EXPECT_EQ(t.at("pt"), "O cálculo «%s» está errado: o resultado correto é %s.");
}

TEST(ParseAmountTest, Cases) {
  struct Case {
    std::string amount;
    bool comma, ok;
    double value;
    int decimals;
  };
  // The same text changes meaning with the notation: 1,200 is 1200 in the point notation and 1.2
  // with three decimals in the comma one. Groups after the first need exactly three digits and the
  // first at most three, so 1,2345 and 1234,567 are refused. The percent sign is accepted but does
  // not scale: 20% gives 20.
  std::vector<Case> cases = {
      {"1,200", false, true, 1200, 0},    {"1,200", true, true, 1.2, 3},
      {"1.200", true, true, 1200, 0},     {"2.5", true, false, 0, 0},
      {"2.5", false, true, 2.5, 1},       {"1'234.5", false, true, 1234.5, 1},
      {"1'234,5", true, true, 1234.5, 1}, {"20%", false, true, 20, 0},
      {"1,2345", false, false, 0, 0},     {"1234,567", false, false, 0, 0},
      {"1.2.3", false, false, 0, 0},      {"1,234,567.89", false, true, 1234567.89, 2},
      {"0.1", false, true, 0.1, 1},
  };
  for (const Case& c : cases) {
    auto got = ParseAmount(c.amount, c.comma);
    // The assertion ends the test on a mismatch, which keeps the reads below from touching an
    // empty optional.
    ASSERT_EQ(got.has_value(), c.ok) << c.amount << " " << c.comma;
    if (!c.ok) continue;
    // Exact equality works here because both the amount and the literal are the double nearest to
    // the same decimal.
    EXPECT_EQ(got->value, c.value) << c.amount;
    EXPECT_EQ(got->decimals, c.decimals) << c.amount;
  }
}

TEST(EquationResultTest, Outcomes) {
  EquationOutcome ok = EquationResult("1,200 + 300 ", "1,500", false);
  EXPECT_TRUE(ok.valid);
  EXPECT_TRUE(ok.holds);
  EquationOutcome wrong = EquationResult("1.200 + 300 ", "1.600", true);
  EXPECT_TRUE(wrong.valid);
  EXPECT_FALSE(wrong.holds);
  EXPECT_EQ(wrong.correct, "1.500");
  // In the comma notation 2.5 is a broken group, so nothing is computed; division by zero and an
  // unreadable right side end as not valid too.
  EXPECT_FALSE(EquationResult("2.5 + 2.5 ", "5", true).valid);
  EXPECT_FALSE(EquationResult("1 / 0 ", "5", false).valid);
  EXPECT_FALSE(EquationResult("1 + 1 ", "2.2.2", false).valid);
  // The tolerance grows with the size of the stated value.
  EXPECT_TRUE(EquationResult("3000000000 + 1 ", "3000000000", false).holds);
  // At this size a difference of 1 is tolerated and one of 10 is not.
  EXPECT_FALSE(EquationResult("3000000000 + 10 ", "3000000000", false).holds);
}

TEST(IsEquationTest, Cases) {
  // The end offset is exclusive, so 0 to 9 covers the whole text.
  EXPECT_TRUE(IsEquation("5 + 3 = 8", 0, 9, "5 + 3 "));
  EXPECT_FALSE(IsEquation("x.5 + 3 = 8", 2, 11, "5 + 3 "));
  // An operator before the match, be it * or x, makes it the tail of a longer calculation whose
  // result cannot be judged from this part.
  EXPECT_FALSE(IsEquation("x * 5 + 3 = 8", 4, 13, "5 + 3 "));
  EXPECT_FALSE(IsEquation("2 x 5 + 3 = 8", 4, 13, "5 + 3 "));
  // Two stars are a bold mark and not a multiplication, with or without blanks around them.
  EXPECT_TRUE(IsEquation("a ** 5 + 3 = 8", 5, 14, "5 + 3 "));
  EXPECT_TRUE(IsEquation("**5 + 3 = 8**", 2, 11, "5 + 3 "));
  // A currency name does not end the calculation: the + 2 behind EUR still shows that it goes on.
  EXPECT_FALSE(IsEquation("5 + 3 = 8 EUR + 2", 0, 9, "5 + 3 "));
  EXPECT_FALSE(IsEquation("5 % + 3 = 8", 0, 11, "5 % + 3 "));
}

}  // namespace
}  // namespace ostrel::agent

// The checks that tie an answer's text to its evidence: the shapes and plain forms of values
// (numbers, dates, identifiers), finding a value in a text as a whole value, the exact totals of
// a scan's number fields, the ties of an answer block to a scan (a table repeating its rows, or
// stated numbers equal to its values, totals or calculations on them), and the check of the
// calculations an answer writes out. All are pure functions of their arguments; all arithmetic
// on scans is exact.
#pragma once

#include <gmpxx.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/language.h"
#include "agent/types.h"
#include "re2/re2.h"

namespace ostrel::agent {

// A stated number without decimals needs at least this many digits to tie a block to a scan.
inline constexpr int kMinStatedDigits = 4;

// ---- Values ----

// A word of an answer's text: a run of characters other than ASCII white space and
// | * ( ) [ ] { } « » “ ” < > ". One capturing group: the whole word.
const RE2& ValueWordPattern();

// The core of a value word: without leading ' ‘ ’ : ; , and trailing . , ; : ! ? ' ’.
std::string_view ValueCore(std::string_view word);

// Made only of a sign, digits, points, commas and apostrophes, with an optional final "%", and
// not a full date.
bool IsNumber(std::string_view value);
// A plain number that reads (ParseNumber) with at least one decimal.
bool HasDecimals(std::string_view value);
// Holds a decimal digit and no white space, and is neither a plain number nor a full date, such
// as an invoice number with letters and digits or a code with dashes.
bool IsIdentifier(std::string_view value);
// The number of decimal digits (Unicode Nd) in `value`.
int Digits(std::string_view value);
// Four digits from 1900 to 2099.
bool IsYear(std::string_view value);
// Three parts of digits joined by ".", "/" or "-", such as 12/03/2024.
bool IsFullDate(std::string_view value);

// `text` without HTML character references (decoded), Markdown escapes, "**", "__", "`" and the
// currency signs € $ £, with its white space collapsed to single blanks and trimmed.
std::string PlainValue(std::string_view text);
// `text` with * _ ` | # and no-break spaces as blanks, lower-cased, white space collapsed.
std::string NormalizeText(std::string_view text);
// `text` with its HTML character references (named, decimal, hexadecimal) decoded as an HTML
// parser decodes them in text.
std::string DecodeHtmlReferences(std::string_view text);
// `text` with its runs of Unicode white space as single blanks and none at its ends.
std::string CollapseWhiteSpace(std::string_view text);
// `text` with every "." turned into "," and every "," into ".".
std::string SwappedSeparators(std::string_view text);

// A letter or a decimal digit (Unicode).
bool IsWordRune(char32_t rune);
// Whether the text before a place goes on into it: it ends with a word character, or with
// . , / ' after a decimal digit.
bool ContinuesBefore(std::string_view before);
// Whether the text after a place goes on from it: it starts with a word character, or with
// . , / ' before a decimal digit.
bool ContinuesAfter(std::string_view after);
// Whether `value` (never empty) occurs in `text` as a whole value, not as part of a longer word
// or number: 1,250 is in "total 1,250 EUR" but not in 11,250 or 1,250.75.
bool ContainsWhole(std::string_view text, std::string_view value);
// ContainsWhole, or, for a value with decimals (or any number when `converted` is set: the text
// writes numbers in the other notation), the value with its separators swapped.
bool ContainsValue(std::string_view text, std::string_view value, bool converted);

// ---- Scans ----

// Rows of a scan that share a value of the grouping column.
struct ScanGroup {
  std::string name;  // as first seen; empty for the group of all rows
  std::vector<const ScanRow*> rows;
};

// The group of all rows first; then, with a column, one group per value of it (trimmed, compared
// after NormalizeText) in order of first appearance. Rows with an empty value make a group of
// their own with the empty name.
std::vector<ScanGroup> ScanGroups(const std::vector<ScanRow>& rows, std::string_view column);

// The exact count, sum, minimum and maximum of one field over `rows` (the scan's `scanTotal`):
// values that do not read as one number are skipped; the texts carry the largest number of
// decimals among the values read. Without values: count 0, sum "0", min and max empty.
ScanTotal FieldTotal(std::string_view field, const std::vector<const ScanRow*>& rows);

// The totals of every "number" field, first over all rows, then per group of `group_by` in
// order of first appearance, fields in their order. Empty without number fields.
std::vector<ScanTotal> ScanTotals(const std::vector<ScanRow>& rows,
                                  const std::vector<ScanField>& fields, std::string_view group_by);

// The numbers that `text` states and that may come from a scan: numbers of at least 4 digits or
// with decimals, not years, not percentages, read in `notation` ("." or ",") when it is set,
// else each in its own.
std::vector<mpq_class> StatedNumbers(std::string_view text, std::string_view notation);

// Whether a stated number equals a number of the scan's rows, the sum of one of its totals, or
// the result of a calculation whose expression used at least two numbers of the rows.
bool ScanStates(const std::vector<mpq_class>& stated,
                const std::vector<CalculateResult>& calculations, const Scan& scan);

// Whether `number` is among `numbers` (exact comparison).
bool ContainsNumber(const std::vector<mpq_class>& numbers, const mpq_class& number);

// The first Markdown table of a text: its lines and the body's range [first, end).
struct TableBody {
  std::vector<std::string_view> lines;
  size_t first = 0;
  size_t end = 0;
};

// Whether a line is the separator under a table's header (it holds "|").
bool TableSeparator(std::string_view line);
// The first table of `text` with a header above its separator; nothing without one.
std::optional<TableBody> TableRows(std::string_view text);
// The plain cells of a table row; at least one.
std::vector<std::string> TableCells(std::string_view row);
// Whether every cell of the table row equals a plain value of one and the same row of the scan.
bool MatchesScanRow(std::string_view row, const Scan& scan);
// Whether the text has a table one of whose body rows repeats a row of the scan.
bool TableFromScan(std::string_view text, const Scan& scan);

// ---- Stated calculations ----

// The note on a wrong calculation, per language: the calculation as displayed, then the correct
// result.
const LocalizedTexts& WrongEquations();

// The problems of the calculations that `text` writes out (such as 1.200 + 300 = 1.600), in the
// order of the text, in `language` (English when it has no text): empty when all are right or
// none is found.
std::vector<std::string> FalseEquations(std::string_view text, std::string_view language);

// Whether the match of a calculation at [start, end) of `text`, with the left side `left`, is
// one to check: not part of a longer word, number, date or calculation, not a date or range,
// and not a percentage added to or taken from an amount.
bool IsEquation(std::string_view text, size_t start, size_t end, std::string_view left);

struct EquationOutcome {
  std::string correct;  // the correct result as the stated one is written; set when !holds
  bool valid = false;   // both sides read and the left side computes
  bool holds = false;
};

// Computes `left` with the calculator's evaluator, amounts read in the comma notation when
// `comma` is set, and compares with `stated` within the precision it shows.
EquationOutcome EquationResult(std::string_view left, std::string_view stated, bool comma);

struct Amount {
  double value = 0;  // the exact amount taken to the nearest double
  int decimals = 0;
};

// One amount of a displayed calculation (digits in groups, optional final "%") in the comma or
// the point notation; nothing when its groups do not fit the notation.
std::optional<Amount> ParseAmount(std::string_view amount, bool comma);

}  // namespace ostrel::agent

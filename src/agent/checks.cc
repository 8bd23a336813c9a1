/*
 * Reads the numbers, dates, calculations and Markdown tables in a text and compares them with
 * scanned rows or with recomputed results. Words are cut out by ValueWordPattern and ValueCore and
 * brought to a plain form by PlainValue, after which tests such as IsNumber decide what they are.
 * StatedNumbers supplies the numbers that ScanStates looks for among row values, totals and
 * calculator results, while TableFromScan compares table rows cell by cell. FalseEquations finds
 * displayed calculations and evaluates them under both decimal notations before reporting one.
 * Several results are views or pointers into the arguments, which must outlive them.
 */
#include "agent/checks.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include "agent/calculator.h"
#include "agent/exact_total.h"
#include "agent/numbers.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "runes/runes.h"

namespace ostrel::agent {

namespace {

// Wraps the same bytes without copying, so the text must outlive the piece and whatever RE2
// matches inside it.
re2::StringPiece Piece(std::string_view s) { return re2::StringPiece(s.data(), s.size()); }

// Tests the shape only: an optional sign, then digits and separators in any arrangement, then an
// optional percent sign. It also matches "12.03.2024", which is why IsNumber excludes dates
// separately. Like the patterns below, it is compiled on first use and never destroyed, so the
// reference stays valid until the process ends.
const RE2& PlainNumberPattern() {
  static const RE2* re = new RE2("^[-+\\x{2212}]?[\\d.,'’]+%?$");
  return *re;
}

// Accepts the year at either end, as in "12.03.2024" and "2024-03-12". It checks digit counts
// only, not whether the day or month exists.
const RE2& FullDatePattern() {
  static const RE2* re = new RE2("^\\d{1,4}[./-]\\d{1,2}[./-]\\d{1,4}$");
  return *re;
}

// Matches 1900 to 2099 and nothing longer, so "2024" is a year and "20240" is not.
const RE2& YearPattern() {
  static const RE2* re = new RE2("^(?:19|20)\\d{2}$");
  return *re;
}

const RE2& ExpressionNumberPattern() {
  static const RE2* re = new RE2("(\\d+(?:\\.\\d+)?)");
  return *re;
}

const RE2& MarkdownEscapePattern() {
  static const RE2* re = new RE2("\\\\([[:punct:]])");
  return *re;
}

// Also matches a plain "---" without a bar, so TableSeparator asks for a "|" as well.
const RE2& TableSeparatorCellsPattern() {
  static const RE2* re = new RE2("^\\s*\\|?\\s*:?-+:?\\s*(\\|\\s*:?-+:?\\s*)*\\|?\\s*$");
  return *re;
}

// The search resumes behind the inserted text, so a replacement is never replaced again. `from`
// must not be empty: an empty one is found at every position and the loop would not end.
void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

// The pieces of `text` between runs of Unicode white space, joined by single blanks.
// Whether `text` is ASCII with single blanks between its words and none at its ends: then it is
// its own collapsed form.
bool Collapsed(std::string_view text) {
  if (text.empty()) return true;
  if (text.front() == ' ' || text.back() == ' ') return false;
  char previous = 0;
  for (char c : text) {
    if ((c & 0x80) != 0 || (c >= '\t' && c <= '\r') || (c == ' ' && previous == ' ')) {
      return false;
    }
    previous = c;
  }
  return true;
}

std::string CollapseSpace(std::string_view text) {
  if (Collapsed(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  // A blank is only remembered here and written when the next visible character arrives. Blanks at
  // the end are thus never written, and those at the start are ignored because `out` is still
  // empty.
  bool pending = false;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if ((c & 0x80) == 0) {  // ASCII without decoding, a run of other bytes at once
      if (c == ' ' || (c >= '\t' && c <= '\r')) {
        pending = !out.empty();
        ++i;
        continue;
      }
      size_t j = i + 1;
      while (j < text.size() && (text[j] & 0x80) == 0 && text[j] != ' ' &&
             !(text[j] >= '\t' && text[j] <= '\r')) {
        ++j;
      }
      if (pending) out.push_back(' ');
      pending = false;
      out.append(text.substr(i, j - i));
      i = j;
      continue;
    }
    base::DecodedRune r = base::DecodeRune(text.substr(i));
    if (base::IsSpace(r.rune)) {
      pending = !out.empty();
    } else {
      if (pending) out.push_back(' ');
      pending = false;
      out.append(text.substr(i, r.size));
    }
    i += r.size;
  }
  return out;
}

bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

bool IsSeparatorChar(char32_t r) { return r == '.' || r == ',' || r == '/' || r == '\''; }

// ---- HTML character references ----

struct Entity {
  const char* name;
  const char* text;
};

constexpr Entity kEntities[] = {
#include "agent/checks_entities.inc"
};

// Binary search, so the table must stay sorted by name in byte order. An entry out of place could
// make itself or others impossible to find. Names carry their ";" where they have one, so "amp"
// and "amp;" would be separate entries.
const char* FindEntity(std::string_view name) {
  auto it = std::lower_bound(std::begin(kEntities), std::end(kEntities), name,
                             [](const Entity& e, std::string_view n) { return e.name < n; });
  if (it != std::end(kEntities) && it->name == name) return it->text;
  return nullptr;
}

// What numeric references to the C1 range stand for (as the Windows-1252 code page has them).
char32_t C1Replacement(uint32_t n) {
  static constexpr std::array<char32_t, 32> kC1 = {
      0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0x8D,   0x017D, 0x8F,   0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178};
  return kC1[n - 0x80];
}

bool IsHexDigit(char c) {
  return IsAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool IsAsciiAlnum(char c) {
  return IsAsciiDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Decodes the reference at text[0] == '&'; appends what it stands for and returns the bytes
// it took, or 0 when it is no reference.
size_t DecodeReference(std::string_view text, std::string& out) {
  if (text.size() < 2) return 0;
  if (text[1] == '#') {
    size_t i = 2;
    bool hex = i < text.size() && (text[i] == 'x' || text[i] == 'X');
    if (hex) ++i;
    size_t digits_start = i;
    uint32_t n = 0;
    bool overflow = false;
    while (i < text.size() && (hex ? IsHexDigit(text[i]) : IsAsciiDigit(text[i]))) {
      char c = text[i];
      // Setting bit 0x20 turns an upper-case letter into its lower-case form, so "F" and "f" both
      // give 5 + 10 = 15.
      uint32_t d = IsAsciiDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
      // Accumulation stops once n has passed the last code point. Before that, n is at most
      // 0x10FFFF, and sixteen times that plus 15 still fits in 32 bits, so n cannot wrap around to
      // a valid character. The remaining digits are still consumed as part of the reference.
      if (n > 0x10FFFF) {
        overflow = true;
      } else {
        n = n * (hex ? 16 : 10) + d;
      }
      ++i;
    }
    // "&#;" and "&#x;" have no digits and are no reference, so the caller keeps the "&" as text.
    if (i == digits_start) return 0;
    // The ";" is optional for numeric references: "&#65;" and "&#65" both give "A", taking five
    // and four bytes.
    if (i < text.size() && text[i] == ';') ++i;
    char32_t r;
    // Zero, surrogates and values past the last code point are no characters that can be written
    // as UTF-8 text, so the replacement character stands in for them.
    if (overflow || n > 0x10FFFF || n == 0 || (n >= 0xD800 && n <= 0xDFFF)) {
      r = base::kReplacementRune;
    } else if (n >= 0x80 && n <= 0x9F) {
      r = C1Replacement(n);
    } else {
      r = n;
    }
    base::AppendRune(out, r);
    return i;
  }
  // A name: the longest known name that the letters and digits after "&" begin with, with its
  // ";" where the name has one.
  size_t i = 1;
  while (i < text.size() && i <= 32 && IsAsciiAlnum(text[i])) ++i;
  size_t run_end = i;
  if (run_end == 1) return 0;
  // text.substr(1, run_end) takes the name together with its ";". The complete form is tried first
  // so that the ";" is consumed with it.
  if (run_end < text.size() && text[run_end] == ';') {
    if (const char* t = FindEntity(text.substr(1, run_end))) {
      out.append(t);
      return run_end + 1;
    }
  }
  // Shortens the name one character at a time, so the longest match wins and the remaining letters
  // stay in the text. The shortest name tried has two characters.
  for (size_t len = run_end - 1; len >= 2; --len) {
    if (const char* t = FindEntity(text.substr(1, len))) {
      out.append(t);
      return len + 1;
    }
  }
  return 0;
}

}  // namespace

std::string CollapseWhiteSpace(std::string_view text) { return CollapseSpace(text); }

// ---- Values ----

const RE2& ValueWordPattern() {
  static const RE2* re = new RE2("([^\\s|*()\\[\\]{}«»“”<>\"]+)");
  return *re;
}

// Each pass removes one mark and starts over, since marks can be stacked: "'12.50'," loses the
// leading apostrophe, then the comma, then the closing apostrophe. A minus, a plus and a percent
// sign are kept as part of the value. The result is a view into `word` and may be empty.
std::string_view ValueCore(std::string_view word) {
  static constexpr std::string_view kLeading[] = {"'", "‘", "’", ":", ";", ","};
  static constexpr std::string_view kTrailing[] = {".", ",", ";", ":", "!", "?", "'", "’"};
  for (bool cut = true; cut && !word.empty();) {
    cut = false;
    for (std::string_view p : kLeading) {
      if (word.starts_with(p)) {
        word.remove_prefix(p.size());
        cut = true;
        break;
      }
    }
  }
  for (bool cut = true; cut && !word.empty();) {
    cut = false;
    for (std::string_view p : kTrailing) {
      if (word.ends_with(p)) {
        word.remove_suffix(p.size());
        cut = true;
        break;
      }
    }
  }
  return word;
}

bool IsNumber(std::string_view value) {
  return RE2::FullMatch(Piece(value), PlainNumberPattern()) &&
         !RE2::FullMatch(Piece(value), FullDatePattern());
}

// The shape is tested first, so a word such as "A1.5" is turned away before ParseNumber sees it.
bool HasDecimals(std::string_view value) {
  if (!RE2::FullMatch(Piece(value), PlainNumberPattern())) return false;
  auto n = ParseNumber(value);
  return n && n->decimals > 0;
}

int Digits(std::string_view value) {
  int n = 0;
  for (size_t i = 0; i < value.size();) {
    base::DecodedRune r = base::DecodeRune(value.substr(i));
    n += base::IsDigit(r.rune);
    i += r.size;
  }
  return n;
}

// True for a word that holds a digit but is neither a number nor a date: "INV-2024" is one, while
// "2024", "12.03.2024" and "INV 7" are not.
bool IsIdentifier(std::string_view value) {
  bool digit = false;
  for (size_t i = 0; i < value.size();) {
    base::DecodedRune r = base::DecodeRune(value.substr(i));
    if (base::IsSpace(r.rune)) return false;
    digit = digit || base::IsDigit(r.rune);
    i += r.size;
  }
  return digit && !RE2::FullMatch(Piece(value), PlainNumberPattern()) &&
         !RE2::FullMatch(Piece(value), FullDatePattern());
}

bool IsYear(std::string_view value) { return RE2::FullMatch(Piece(value), YearPattern()); }

bool IsFullDate(std::string_view value) { return RE2::FullMatch(Piece(value), FullDatePattern()); }

// Goes through the text once and never decodes its own output, so "&amp;lt;" becomes "&lt;" and
// not "<". An "&" that starts no reference is copied, and the scan moves on by one byte.
std::string DecodeHtmlReferences(std::string_view text) {
  if (text.find('&') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t amp = text.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, amp - i));
    size_t used = DecodeReference(text.substr(amp), out);
    if (used == 0) {
      out.push_back('&');
      used = 1;
    }
    i = amp + used;
  }
  return out;
}

std::string PlainValue(std::string_view text) {
  // References are decoded before anything is removed, so marks and currency signs written as
  // references are dropped like the others. Escapes come next: "1\.5" becomes "1.5".
  std::string s = DecodeHtmlReferences(text);
  if (s.find('\\') != std::string::npos) RE2::GlobalReplace(&s, MarkdownEscapePattern(), "\\1");
  ReplaceAll(s, "**", "");
  ReplaceAll(s, "__", "");
  ReplaceAll(s, "`", "");
  ReplaceAll(s, "€", "");
  ReplaceAll(s, "$", "");
  ReplaceAll(s, "£", "");
  // Collapsing comes last because removing a sign can leave a blank behind: "€ 12" is " 12" at
  // this point and ends as "12".
  return CollapseSpace(s);
}

// Produces a form for comparing, not for showing: lower case, with Markdown marks read as blanks.
// "**Net_Total**" becomes "net total". The two branches must treat the same marks as blanks, or
// the same words would normalize differently as soon as the text held one non-ASCII character.
std::string NormalizeText(std::string_view text) {
  // ASCII text, the common case, in one pass.
  if (std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; })) {
    std::string s;
    s.reserve(text.size());
    bool pending = false;
    for (char c : text) {
      const bool blank = c == ' ' || (c >= '\t' && c <= '\r') || c == '*' || c == '_' || c == '`' ||
                         c == '|' || c == '#';
      if (blank) {
        pending = !s.empty();
        continue;
      }
      if (pending) s.push_back(' ');
      pending = false;
      s.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    return s;
  }
  std::string s;
  s.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    base::DecodedRune r = base::DecodeRune(text.substr(i));
    switch (r.rune) {
      case '*':
      case '_':
      case '`':
      case '|':
      case '#':
      // The no-break space and the narrow no-break space become plain blanks, so text that uses
      // them compares equal to text with ordinary ones.
      case 0x00A0:
      case 0x202F:
        s.push_back(' ');
        break;
      default:
        s.append(text.substr(i, r.size));
    }
    i += r.size;
  }
  return CollapseSpace(base::ToLowerText(s));
}

// Exchanges both signs at once, so "1,234.50" becomes "1.234,50". Two successive replacements
// would turn all of them into the same sign.
std::string SwappedSeparators(std::string_view text) {
  std::string s(text);
  for (char& c : s) {
    if (c == '.') {
      c = ',';
    } else if (c == ',') {
      c = '.';
    }
  }
  return s;
}

bool IsWordRune(char32_t rune) { return base::IsLetter(rune) || base::IsDigit(rune); }

// Tells whether a value that starts right after `before` is really the tail of something longer.
// After "1," a value of "234" continues a number, while after "total," it does not, because no
// digit precedes the comma.
bool ContinuesBefore(std::string_view before) {
  if (before.empty()) return false;
  base::DecodedRune last = base::DecodeLastRune(before);
  if (IsWordRune(last.rune)) return true;
  if (!IsSeparatorChar(last.rune)) return false;
  std::string_view rest = before.substr(0, before.size() - last.size);
  return !rest.empty() && base::IsDigit(base::DecodeLastRune(rest).rune);
}

// The mirror of ContinuesBefore: "12" followed by ".50" goes on, but "12" followed by "." at the
// end of a sentence is whole.
bool ContinuesAfter(std::string_view after) {
  if (after.empty()) return false;
  base::DecodedRune first = base::DecodeRune(after);
  if (IsWordRune(first.rune)) return true;
  if (!IsSeparatorChar(first.rune)) return false;
  std::string_view rest = after.substr(first.size);
  return !rest.empty() && base::IsDigit(base::DecodeRune(rest).rune);
}

bool ContainsWhole(std::string_view text, std::string_view value) {
  if (value.empty()) return false;
  // After a hit inside a longer number the search goes on one byte later, so a whole occurrence
  // further on is still found. In "1234 and 234" the value "234" is refused at its first place and
  // accepted at the second.
  for (size_t at = text.find(value); at != std::string_view::npos; at = text.find(value, at + 1)) {
    if (!ContinuesBefore(text.substr(0, at)) && !ContinuesAfter(text.substr(at + value.size()))) {
      return true;
    }
  }
  return false;
}

bool ContainsValue(std::string_view text, std::string_view value, bool converted) {
  if (ContainsWhole(text, value)) return true;
  // The other notation is tried for a value with decimals, such as "12.50" written as "12,50". A
  // number without decimals gets this only with `converted`, since "1,234" and "1.234" may
  // otherwise be different numbers.
  if (HasDecimals(value) || (converted && IsNumber(value))) {
    return ContainsWhole(text, SwappedSeparators(value));
  }
  return false;
}

// ---- Scans ----

namespace {

// The group of each row (0 for none: without a column every row is only in the overall group),
// with the groups' names; names[0] is the overall group's.
std::vector<size_t> GroupOfRows(const std::vector<ScanRow>& rows, std::string_view column,
                                std::vector<std::string>* names) {
  // Position 0 belongs to the overall group and has no entry in `positions`. Rows with a blank or
  // absent column value therefore form a group of their own, even though its name is also empty.
  names->assign(1, "");
  std::vector<size_t> of(rows.size(), 0);
  if (column.empty()) return of;
  const std::string key(column);
  // Normalized names to group positions; the first group is never matched.
  std::unordered_map<std::string, size_t> positions;
  for (size_t i = 0; i < rows.size(); ++i) {
    auto it = rows[i].values.find(key);
    std::string_view value = it == rows[i].values.end() ? std::string_view() : it->second;
    std::string_view name = runes::TrimSpace(value);
    // Spellings that normalize alike share a group, which keeps the first spelling as its name.
    // The rows "Berlin", " berlin" and "Bonn" get the positions 1, 1 and 2. The names' size is the
    // next free position, and it is stored only when the key is new.
    auto [at, added] = positions.try_emplace(NormalizeText(name), names->size());
    if (added) names->emplace_back(name);
    of[i] = at->second;
  }
  return of;
}

}  // namespace

// The groups hold pointers to the elements of `rows`, so that vector must stay alive and must not
// be resized while they are in use. Group 0 has every row, and the others follow in order of first
// appearance.
std::vector<ScanGroup> ScanGroups(const std::vector<ScanRow>& rows, std::string_view column) {
  std::vector<std::string> names;
  std::vector<size_t> of = GroupOfRows(rows, column, &names);
  std::vector<ScanGroup> groups(names.size());
  for (size_t g = 0; g < names.size(); ++g) groups[g].name = std::move(names[g]);
  for (size_t i = 0; i < rows.size(); ++i) {
    groups[0].rows.push_back(&rows[i]);
    if (of[i] != 0) groups[of[i]].rows.push_back(&rows[i]);
  }
  return groups;
}

// Rows without the field, and values that cannot be read as a number, add nothing to the total and
// do not stop it.
ScanTotal FieldTotal(std::string_view field, const std::vector<const ScanRow*>& rows) {
  const std::string key(field);
  ExactTotal total;
  NumberDigits n;
  for (const ScanRow* row : rows) {
    auto it = row->values.find(key);
    if (it != row->values.end() && ReadNumberDigits(it->second, &n)) total.Add(n);
  }
  return total.Result(field);
}

std::vector<ScanTotal> ScanTotals(const std::vector<ScanRow>& rows,
                                  const std::vector<ScanField>& fields, std::string_view group_by) {
  std::vector<ScanTotal> totals;
  std::vector<const std::string*> numbers;
  for (const ScanField& f : fields) {
    if (f.type == "number") numbers.push_back(&f.name);
  }
  // Without a number field there is nothing to add up, so not even empty group totals are
  // returned.
  if (numbers.empty()) return totals;
  std::vector<std::string> names;
  const std::vector<size_t> of = GroupOfRows(rows, group_by, &names);
  // Every value is read once and added to the overall total and its group's.
  std::vector<ExactTotal> sums(names.size() * numbers.size());
  NumberDigits n;
  for (size_t i = 0; i < rows.size(); ++i) {
    for (size_t f = 0; f < numbers.size(); ++f) {
      auto it = rows[i].values.find(*numbers[f]);
      if (it == rows[i].values.end() || !ReadNumberDigits(it->second, &n)) continue;
      sums[f].Add(n);
      // Position 0 means that no grouping was asked for. The value is already in the overall sum
      // and would otherwise be counted twice.
      if (of[i] != 0) sums[of[i] * numbers.size() + f].Add(n);
    }
  }
  totals.reserve(sums.size());
  for (size_t g = 0; g < names.size(); ++g) {
    for (size_t f = 0; f < numbers.size(); ++f) {
      ScanTotal total = sums[g * numbers.size() + f].Result(*numbers[f]);
      total.group = names[g];
      totals.push_back(std::move(total));
    }
  }
  return totals;
}

// Gathers the numbers worth checking. Percentages, years and short numbers without decimals are
// left out, so "2024" is never collected. An empty `notation` lets each value decide its own
// decimal sign; otherwise the given one applies to all of them.
std::vector<mpq_class> StatedNumbers(std::string_view text, std::string_view notation) {
  std::vector<mpq_class> out;
  re2::StringPiece input = Piece(text);
  re2::StringPiece word;
  while (RE2::FindAndConsume(&input, ValueWordPattern(), &word)) {
    std::string value = PlainValue(ValueCore(std::string_view(word.data(), word.size())));
    if (!IsNumber(value) || value.ends_with('%') || IsYear(value)) continue;
    if (Digits(value) < kMinStatedDigits && !HasDecimals(value)) continue;
    // What remains for ParseDigits is digits, points and commas with at most an ASCII minus in
    // front, because IsNumber has admitted only these signs and the percent sign was excluded
    // above.
    ReplaceAll(value, "'", "");
    ReplaceAll(value, "’", "");
    ReplaceAll(value, "\u2212", "-");
    ReplaceAll(value, "+", "");
    auto n = ParseDigits(value, notation.empty() ? NumberDecimal(value) : notation);
    if (n) out.push_back(std::move(n->value));
  }
  return out;
}

// Equality is exact, with no tolerance, so a rounded figure does not match the unrounded one.
bool ContainsNumber(const std::vector<mpq_class>& numbers, const mpq_class& number) {
  return std::find(numbers.begin(), numbers.end(), number) != numbers.end();
}

// One stated number found among the known ones is enough for true. Known are the numbers in the
// rows, the totals, and the results of calculations that used the rows.
bool ScanStates(const std::vector<mpq_class>& stated,
                const std::vector<CalculateResult>& calculations, const Scan& scan) {
  if (stated.empty()) return false;
  std::vector<mpq_class> row_numbers;
  for (const ScanRow& row : scan.rows) {
    for (const ScanField& field : scan.fields) {
      if (field.type != "number") continue;
      auto it = row.values.find(field.name);
      if (it == row.values.end()) {
        // A missing value reads as the empty text, which holds no number.
        continue;
      }
      if (auto n = ParseNumber(it->second)) row_numbers.push_back(std::move(n->value));
    }
  }
  // Kept apart from `row_numbers`, because calculations below are credited for using row values
  // only, not totals or earlier results.
  std::vector<mpq_class> known = row_numbers;
  for (const ScanTotal& total : scan.totals) {
    if (auto n = ParseDecimal(total.sum)) known.push_back(std::move(n->value));
  }
  for (const CalculateResult& calc : calculations) {
    if (!calc.error.empty()) continue;
    auto result = ParseDecimal(calc.result);
    if (!result) continue;
    int from_rows = 0;
    re2::StringPiece input = Piece(calc.expression);
    re2::StringPiece number;
    while (RE2::FindAndConsume(&input, ExpressionNumberPattern(), &number)) {
      auto n = ParseDecimal(std::string_view(number.data(), number.size()));
      if (n && ContainsNumber(row_numbers, n->value)) ++from_rows;
    }
    // With 100 and 250 in the rows, "100+250" has two hits and makes 350 known. "100*2" has one
    // hit if 2 is not a row value, so 200 stays unknown. Repeated operands count each time they
    // appear.
    if (from_rows >= 2) known.push_back(std::move(result->value));
  }
  for (const mpq_class& n : stated) {
    if (ContainsNumber(known, n)) return true;
  }
  return false;
}

bool TableSeparator(std::string_view line) {
  return line.find('|') != std::string_view::npos &&
         RE2::FullMatch(Piece(line), TableSeparatorCellsPattern());
}

std::optional<TableBody> TableRows(std::string_view text) {
  TableBody table;
  for (size_t start = 0;;) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      table.lines.push_back(text.substr(start));
      break;
    }
    table.lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  size_t separator = 0;
  while (separator < table.lines.size() && !TableSeparator(table.lines[separator])) ++separator;
  // A separator on the very first line has no header above it, so the text does not count as
  // holding a table.
  if (separator == table.lines.size() || separator == 0) return std::nullopt;
  table.first = separator + 1;
  table.end = table.first;
  while (table.end < table.lines.size() &&
         runes::TrimSpace(table.lines[table.end]).starts_with('|')) {
    ++table.end;
  }
  return table;
}

// The outer bars are removed before splitting, so "| a | **b** |" gives "a" and "b" without empty
// cells at the ends. An empty row still gives one empty cell, so the result is never empty.
std::vector<std::string> TableCells(std::string_view row) {
  std::string_view s = runes::TrimSpace(row);
  while (s.starts_with('|')) s.remove_prefix(1);
  while (s.ends_with('|')) s.remove_suffix(1);
  std::vector<std::string> cells;
  for (size_t start = 0;;) {
    size_t bar = s.find('|', start);
    cells.push_back(PlainValue(s.substr(start, bar == std::string_view::npos ? bar : bar - start)));
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  return cells;
}

// Each cell must equal some value of one and the same scan row. Columns may be reordered or left
// out, since neither their order nor their names are compared. Both sides go through PlainValue,
// so bold marks and currency signs make no difference.
bool MatchesScanRow(std::string_view row, const Scan& scan) {
  std::vector<std::string> cells = TableCells(row);
  for (const ScanRow& scan_row : scan.rows) {
    std::vector<std::string> plain;
    plain.reserve(scan_row.values.size());
    for (const auto& [name, value] : scan_row.values) plain.push_back(PlainValue(value));
    bool all = std::all_of(cells.begin(), cells.end(), [&](const std::string& cell) {
      return std::find(plain.begin(), plain.end(), cell) != plain.end();
    });
    if (all) return true;
  }
  return false;
}

bool TableFromScan(std::string_view text, const Scan& scan) {
  auto table = TableRows(text);
  if (!table) return false;
  for (size_t i = table->first; i < table->end; ++i) {
    if (MatchesScanRow(table->lines[i], scan)) return true;
  }
  return false;
}

// ---- Stated calculations ----

namespace {

// Matches an operand, one or more operators each followed by an operand, "=" and the result, which
// is the only capture. The letter x counts as an operator only between blanks.
const RE2& DisplayedEquationPattern() {
  static const RE2* re = new RE2(
      "[(\\s]*(?:[€$£]\\s*)?\\d+(?:[.,']\\d+)*%?(?:\\s*(?:[€$£]|EUR|USD))?[)\\s]*"
      "(?:(?:[+\\-−×*·÷/]|\\sx\\s)[(\\s]*(?:[€$£]\\s*)?\\d+(?:[.,']\\d+)*%?"
      "(?:\\s*(?:[€$£]|EUR|USD))?[)\\s]*)+=\\s*(?:[€$£]\\s*)?(\\d+(?:[.,']\\d+)*%?)");
  return *re;
}

const RE2& EquationAmountPattern() {
  static const RE2* re = new RE2("(\\d+(?:[.,']\\d+)*%?)");
  return *re;
}

// Digits joined directly by a hyphen are taken as a date or a range, as are three numbers with
// slashes such as "1/2/2024". "10-3 = 7" is thus left unchecked, while "10 - 3 = 7" is checked.
const RE2& EquationDatePattern() {
  static const RE2* re = new RE2("\\d/\\d+/\\d|\\d-\\d");
  return *re;
}

// Recognizes a calculation that goes on after the stated result: in "12 + 3 = 15 + 2" the 15 is
// only the first part of the right side.
const RE2& EquationContinuesPattern() {
  static const RE2* re = new RE2("^\\s*(?:[€$£]|EUR|USD)?\\s*(?:[+\\-−×*·÷/]|\\sx\\s)\\s*[\\d(]");
  return *re;
}

// "EUR" and "USD" dropped, "×" and "·" as "*", " x " as " * ", "÷" as "/", "−" as "-", in one
// pass from the left.
std::string EquationSymbols(std::string_view s) {
  static constexpr std::pair<std::string_view, std::string_view> kSymbols[] = {
      {"EUR", ""}, {"USD", ""}, {"×", "*"}, {"·", "*"}, {" x ", " * "}, {"÷", "/"}, {"−", "-"},
  };
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    bool replaced = false;
    for (const auto& [from, to] : kSymbols) {
      if (s.substr(i).starts_with(from)) {
        out.append(to);
        i += from.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out.push_back(s[i++]);
  }
  return out;
}

// Takes the minus and multiplication signs in the forms the equation pattern accepts. The x needs
// a blank before it, so a word ending in x is no operator.
bool IsOperatorEnd(std::string_view s) {
  static constexpr std::string_view kOperators[] = {"+", "-", "−", "×", "*", "·", "÷", "/"};
  for (std::string_view op : kOperators) {
    if (s.ends_with(op)) return true;
  }
  return s.ends_with(" x");
}

std::string_view TrimBlanksRight(std::string_view s) {
  while (s.ends_with(' ')) s.remove_suffix(1);
  return s;
}

std::optional<double> ReadDouble(std::string_view text) {
  double d = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  // The whole text has to be consumed, so a number followed by anything else is refused rather
  // than read in part.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return d;
}

// Fills the first %s with `a` and the second with `b`.
std::string Fill(std::string_view format, std::string_view a, std::string_view b) {
  std::string out;
  int n = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == 's' && n < 2) {
      out.append(n++ == 0 ? a : b);
      ++i;
    } else {
      out.push_back(format[i]);
    }
  }
  return out;
}

}  // namespace

// Fill works by position, so each sentence needs exactly two placeholders, first the calculation
// and then the correct result.
const LocalizedTexts& WrongEquations() {
  static const auto* texts = new LocalizedTexts{
      {"de", "Die Rechnung „%s“ ist falsch: Das richtige Ergebnis ist %s."},
      {"en", "The calculation \"%s\" is wrong: the correct result is %s."},
      {"es", "El cálculo «%s» es incorrecto: el resultado correcto es %s."},
      {"fr", "Le calcul « %s » est faux : le bon résultat est %s."},
      {"it", "Il calcolo «%s» è sbagliato: il risultato corretto è %s."},
      {"nl", "De berekening „%s” klopt niet: de juiste uitkomst is %s."},
      {"pt", "O cálculo «%s» está errado: o resultado correto é %s."},
  };
  return *texts;
}

// Reads an amount in one notation; `comma` makes the comma the decimal sign. "1.234,50" then gives
// 1234.5 with two decimals, while "1,234" gives 1.234 with the flag and 1234 without it. A percent
// sign is dropped without dividing, which is left to the caller.
std::optional<Amount> ParseAmount(std::string_view amount, bool comma) {
  if (amount.ends_with('%')) amount.remove_suffix(1);
  char thousands = comma ? '.' : ',';
  char point = comma ? ',' : '.';
  std::string text(amount);
  for (char& c : text) {
    // An apostrophe groups thousands in both notations, so it is turned into the current grouping
    // sign and checked by the same rules.
    if (c == '\'') c = thousands;
  }
  size_t at = text.find(point);
  std::string_view whole = std::string_view(text).substr(0, at);
  if (at != std::string::npos) {
    std::string_view fraction = std::string_view(text).substr(at + 1);
    if (fraction.find_first_of(".,") != std::string_view::npos) return std::nullopt;
  }
  std::vector<std::string_view> groups;
  for (size_t start = 0;;) {
    size_t sep = whole.find(thousands, start);
    groups.push_back(whole.substr(start, sep == std::string_view::npos ? sep : sep - start));
    if (sep == std::string_view::npos) break;
    start = sep + 1;
  }
  for (size_t i = 0; i < groups.size(); ++i) {
    // Every group after the first needs exactly three digits, and the first at most three once
    // there are several. "12.34" with a decimal comma is refused, whereas "1234567" passes as a
    // single group.
    if (i > 0 && groups[i].size() != 3) return std::nullopt;
    if (groups.size() > 1 && groups[i].size() > 3) return std::nullopt;
  }
  auto n = ParseDigits(text, std::string_view(&point, 1));
  if (!n) return std::nullopt;
  return Amount{NearestDouble(n->value), n->decimals};
}

// Evaluates the left side in one notation and compares it with the stated result. An amount that
// does not fit the notation, or an expression that cannot be evaluated, returns early without
// marking the outcome valid, which the caller takes as no verdict.
EquationOutcome EquationResult(std::string_view left, std::string_view stated, bool comma) {
  EquationOutcome out;
  std::string cleaned(left);
  ReplaceAll(cleaned, "€", "");
  ReplaceAll(cleaned, "$", "");
  ReplaceAll(cleaned, "£", "");
  cleaned = EquationSymbols(cleaned);

  std::string expression;
  re2::StringPiece input = Piece(cleaned);
  re2::StringPiece amount;
  // Marks how far `cleaned` has been copied, so operators and brackets between amounts are carried
  // over unchanged. It points into `cleaned`, which must not change during the loop.
  const char* copied = cleaned.data();
  while (RE2::FindAndConsume(&input, EquationAmountPattern(), &amount)) {
    std::string_view a(amount.data(), amount.size());
    auto value = ParseAmount(a, comma);
    if (!value) return out;
    expression.append(copied, static_cast<size_t>(amount.data() - copied));
    std::string number = ShortestDecimal(value->value);
    // The brackets keep the percentage together under any neighbouring operator: "50 / 20%"
    // becomes "50 / (20/100)", which is 250 and not 0.025.
    expression.append(a.ends_with('%') ? "(" + number + "/100)" : number);
    copied = amount.data() + amount.size();
  }
  expression.append(copied, static_cast<size_t>(cleaned.data() + cleaned.size() - copied));

  auto stated_amount = ParseAmount(stated, comma);
  if (!stated_amount) return out;
  auto result = Evaluate(expression);
  if (!result) return out;
  auto computed = ReadDouble(*result);
  if (!computed) return out;
  out.valid = true;

  double s = stated_amount->value;
  double c = *computed;
  bool percent = stated.ends_with('%');
  // Allows half a unit of the last stated decimal, plus a small margin for floating-point error.
  // "10 / 3 = 3.33" differs by about 0.0033 and holds under the limit of 0.005; 3.34 differs by
  // about 0.0067 and does not.
  double tolerance =
      0.5 * std::pow(10.0, -stated_amount->decimals) + 1e-9 * std::max(1.0, std::fabs(s));
  if (std::fabs(c - s) <= tolerance || (percent && std::fabs(100 * c - s) <= tolerance)) {
    out.holds = true;
    return out;
  }
  double correct = c;
  // A percentage may be stated for a plain ratio. For "1 / 4 = 30%" the computed 0.25 is scaled to
  // 25, because 25 lies closer to 30 than 0.25 does.
  if (percent && std::fabs(100 * c - s) < std::fabs(c - s)) correct = 100 * c;
  out.correct =
      FormatResult(ShortestDecimal(correct), comma ? "it" : "en", stated_amount->decimals);
  if (percent) out.correct += "%";
  return out;
}

bool IsEquation(std::string_view text, size_t start, size_t end, std::string_view left) {
  std::string_view before = text.substr(0, start);
  if (!before.empty()) {
    char32_t last = base::DecodeLastRune(before).rune;
    // The match starts inside a word, number or date, so its first operand is incomplete.
    if (IsWordRune(last) || last == '.' || last == ',' || last == '/' || last == '-' ||
        last == '\'') {
      return false;
    }
  }
  std::string_view trimmed = TrimBlanksRight(before);
  // An opening bold mark is removed first. In "**12 + 3 = 15**" its asterisks would otherwise look
  // like a multiplication sign and hide the calculation.
  if (trimmed.ends_with("**")) trimmed.remove_suffix(2);
  trimmed = TrimBlanksRight(trimmed);
  // An operator in front means that the pattern caught only the end of a longer calculation, as in
  // "a + 12 + 3 = 20".
  if (IsOperatorEnd(trimmed)) return false;
  if (RE2::PartialMatch(Piece(left), EquationDatePattern())) return false;
  if (RE2::PartialMatch(Piece(text.substr(end)), EquationContinuesPattern())) return false;
  // Percentages next to plus or minus are ambiguous: "100 + 19% = 119" is common usage, but
  // EquationResult would compute 100 + 0.19. Such calculations are not judged.
  if (left.find('%') != std::string_view::npos &&
      (left.find('+') != std::string_view::npos || left.find('-') != std::string_view::npos ||
       left.find("−") != std::string_view::npos)) {
    return false;
  }
  return true;
}

// Returns one sentence for each calculation that fails in every notation it can be read in.
// Anything doubtful is passed over, so an empty result does not prove that every calculation was
// checked.
std::vector<std::string> FalseEquations(std::string_view text, std::string_view language) {
  std::vector<std::string> problems;
  // A displayed calculation has its "=": a text without one is not searched.
  if (text.find('=') == std::string_view::npos) return problems;
  const bool comma_first = CommaDecimals(language);
  re2::StringPiece input = Piece(text);
  re2::StringPiece match[2];
  size_t pos = 0;
  while (pos <= text.size() &&
         DisplayedEquationPattern().Match(input, pos, text.size(), RE2::UNANCHORED, match, 2)) {
    size_t match_start = static_cast<size_t>(match[0].data() - text.data());
    size_t end = match_start + match[0].size();
    // An empty match cannot happen (the pattern needs "=" and digits); move on regardless.
    pos = end > pos ? end : pos + 1;

    size_t start = match_start;
    while (start < end && (text[start] == ' ' || text[start] == '\t')) ++start;
    // The stated result contains no "=", so the last one before `end` is the sign of this
    // calculation.
    size_t equals = text.substr(0, end).rfind('=');
    std::string_view stated(match[1].data(), match[1].size());
    std::string_view left = text.substr(start, equals - start);
    // Drops an opening bracket that is closed only after the result. In "(12 + 3 = 15)" the left
    // side begins with an unmatched bracket, whereas "(12 + 3) * 2" is balanced and stays whole.
    // `start` moves along, so the sentence shows the text without that bracket.
    while (left.starts_with('(') &&
           std::count(left.begin(), left.end(), '(') > std::count(left.begin(), left.end(), ')')) {
      size_t drop = 1;
      while (drop < left.size() && (left[drop] == ' ' || left[drop] == '\t')) ++drop;
      left.remove_prefix(drop);
      start += drop;
    }
    if (!IsEquation(text, start, end, left)) continue;

    std::optional<std::string> correct;
    bool holds = false;
    // The notation of the language is tried first, but a calculation that holds in either one is
    // accepted. "1.500 + 500 = 2.000" fails in English as 501.5 against 2 and holds with decimal
    // commas as 2000.
    for (bool comma : {comma_first, !comma_first}) {
      EquationOutcome outcome = EquationResult(left, stated, comma);
      if (!outcome.valid) continue;
      if (outcome.holds) {
        holds = true;
        break;
      }
      // Keeps the correction from the first valid reading, so the language's own notation takes
      // precedence when both fail.
      if (!correct) correct = outcome.correct;
    }
    if (holds || !correct) continue;
    std::string_view shown = runes::TrimSpace(text.substr(start, end - start));
    problems.push_back(Fill(Localized(WrongEquations(), language), shown, *correct));
  }
  return problems;
}

}  // namespace ostrel::agent

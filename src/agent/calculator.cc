#include "agent/calculator.h"

#include <gmpxx.h>

#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/numbers.h"
#include "base/quote.h"
#include "base/utf8.h"
#include "json/json.h"
#include "llm/content.h"
#include "runes/runes.h"

namespace ostrel::agent {

namespace {

// ---- Values ----

// A number, or a date as whole days from 1970-01-01 in `number`. A number keeps `exact` while
// every step that made it was exact; `number` is then the double nearest to it.
struct Value {
  double number = 0;
  bool date = false;
  std::optional<mpq_class> exact;
};

constexpr int64_t kMaxDateDays = 3'000'000;
constexpr int64_t kMaxMonths = 12'000;

using std::chrono::day;
using std::chrono::days;
using std::chrono::month;
using std::chrono::sys_days;
using std::chrono::year;
using std::chrono::year_month_day;
using std::chrono::year_month_day_last;

constexpr int64_t DayCount(year_month_day ymd) { return sys_days(ymd).time_since_epoch().count(); }

constexpr year_month_day CalendarDate(int64_t days_since_epoch) {
  return year_month_day(sys_days(days(days_since_epoch)));
}

constexpr int64_t kFirstDate = DayCount(year(1) / 1 / 1);
constexpr int64_t kLastDate = DayCount(year(9999) / 12 / 31);

Value Number(double x) { return Value{.number = x}; }

Value Exact(mpq_class q) {
  Value v;
  v.number = NearestDouble(q);
  v.exact = std::move(q);
  return v;
}

Value Date(int64_t days_since_epoch) {
  return Value{.number = static_cast<double>(days_since_epoch), .date = true};
}

bool IsWhole(double x) { return std::isfinite(x) && x == std::trunc(x); }

// The shortest plain decimal that reads back as x: the fewest significant digits, padded with
// zeros, never an exponent, "0" for both zeros. Unlike a fixed-notation dump of the double,
// 2^70 rounded to 15 digits reads 1180591620717410000000, not 1180591620717409992704.
std::string ShortestDigits(double x) {
  if (x == 0) return "0";
  std::array<char, 32> buf;
  auto [end, ec] =
      std::to_chars(buf.data(), buf.data() + buf.size(), x, std::chars_format::scientific);
  (void)ec;  // every finite double fits
  std::string_view s(buf.data(), static_cast<size_t>(end - buf.data()));
  std::string out;
  if (s[0] == '-') {
    out = "-";
    s.remove_prefix(1);
  }
  const size_t e = s.find('e');
  std::string digits;
  for (char c : s.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exp_text = s.substr(e + 1);
  if (exp_text[0] == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  const int whole = exponent + 1;  // digits before the point
  const int n = static_cast<int>(digits.size());
  if (whole <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-whole), '0');
    out += digits;
  } else if (whole >= n) {
    out += digits;
    out.append(static_cast<size_t>(whole - n), '0');
  } else {
    out += std::string_view(digits).substr(0, static_cast<size_t>(whole));
    out += '.';
    out += std::string_view(digits).substr(static_cast<size_t>(whole));
  }
  return out;
}

// ---- Errors ----

base::Error Plain(std::string message) { return base::Error(std::move(message)); }

const base::Error& ErrExpressionTooLong() {
  static const base::Error* e = new base::Error(
      kCodeExpressionTooLong, "the expression is longer than " +
                                  std::to_string(kMaxCalculateExpressionRunes) +
                                  " characters: add up parts in separate expressions, then "
                                  "their results");
  return *e;
}

const base::Error& ErrDateArguments() {
  static const base::Error* e = new base::Error(
      kCodeDateArguments,
      "date takes a valid year, month and day as whole numbers, such as date(2026, 10, 1)");
  return *e;
}

const base::Error& ErrDateRange() {
  static const base::Error* e =
      new base::Error(kCodeDateArguments, "the date is outside years 1 to 9999");
  return *e;
}

const base::Error& ErrDateOperation() {
  static const base::Error* e = new base::Error(
      kCodeDateOperation,
      "dates can only be shifted by whole days with + or -, or subtracted from each other");
  return *e;
}

base::Error NotFinite() { return Plain("the result is not a finite number"); }

// ---- Arithmetic ----

// A date moved by n days; n must be a whole number of at most kMaxDateDays in size.
base::Result<Value> Shift(const Value& date, double n) {
  if (!IsWhole(n) || std::fabs(n) > static_cast<double>(kMaxDateDays)) {
    return base::Fail(ErrDateOperation());
  }
  const int64_t d = static_cast<int64_t>(date.number) + static_cast<int64_t>(n);
  if (d < kFirstDate || d > kLastDate) return base::Fail(ErrDateRange());
  return Date(d);
}

// + - * / of two numbers: exact when both operands are.
Value Exactly(const Value& l, const Value& r, char op) {
  if (l.exact && r.exact) {
    switch (op) {
      case '+':
        return Exact(*l.exact + *r.exact);
      case '-':
        return Exact(*l.exact - *r.exact);
      case '*':
        return Exact(*l.exact * *r.exact);
      default:
        return Exact(*l.exact / *r.exact);
    }
  }
  switch (op) {
    case '+':
      return Number(l.number + r.number);
    case '-':
      return Number(l.number - r.number);
    case '*':
      return Number(l.number * r.number);
    default:
      return Number(l.number / r.number);
  }
}

base::Result<Value> Add(const Value& l, const Value& r, char op) {
  if (!l.date && !r.date) return Exactly(l, r, op);
  if (l.date && r.date) {
    if (op == '-') return Number(l.number - r.number);
    return base::Fail(ErrDateOperation());
  }
  if (l.date) return Shift(l, op == '+' ? r.number : -r.number);
  if (op == '+') return Shift(r, l.number);
  return base::Fail(ErrDateOperation());
}

base::Result<Value> Multiply(const Value& l, const Value& r, char op) {
  if (l.date || r.date) return base::Fail(ErrDateOperation());
  if (op == '/' && r.number == 0) return base::Fail(Plain("division by zero"));
  return Exactly(l, r, op);
}

base::Result<Value> Power(const Value& base, const Value& exponent) {
  if (base.date || exponent.date) return base::Fail(ErrDateOperation());
  return Number(std::pow(base.number, exponent.number));
}

// An odd count of minus signs negates; a date cannot be negated at all.
base::Result<Value> Negate(Value v, int minus_signs) {
  if (minus_signs == 0) return v;
  if (v.date) return base::Fail(ErrDateOperation());
  if (minus_signs % 2 == 1) {
    v.number = -v.number;
    if (v.exact) *v.exact = -*v.exact;
  }
  return v;
}

// ---- Functions ----

base::Result<Value> DateOf(const std::vector<Value>& args) {
  if (args.size() != 3) return base::Fail(ErrDateArguments());
  for (const Value& a : args) {
    if (a.date || !IsWhole(a.number)) return base::Fail(ErrDateArguments());
  }
  const double y = args[0].number, m = args[1].number, d = args[2].number;
  if (y < 1 || y > 9999 || m < 1 || m > 12 || d < 1 || d > 31) {
    return base::Fail(ErrDateArguments());
  }
  const year_month_day ymd{year(static_cast<int>(y)), month(static_cast<unsigned>(m)),
                           day(static_cast<unsigned>(d))};
  if (!ymd.ok()) return base::Fail(ErrDateArguments());
  return Date(DayCount(ymd));
}

base::Result<Value> AddMonths(const std::vector<Value>& args) {
  if (args.size() != 2 || !args[0].date || args[1].date || !IsWhole(args[1].number) ||
      std::fabs(args[1].number) > static_cast<double>(kMaxMonths)) {
    return base::Fail(
        base::Error(kCodeDateArguments, "add_months takes a date and a whole number of months"));
  }
  const year_month_day from = CalendarDate(static_cast<int64_t>(args[0].number));
  const int64_t months = static_cast<int64_t>(static_cast<int>(from.year())) * 12 +
                         (static_cast<unsigned>(from.month()) - 1) +
                         static_cast<int64_t>(args[1].number);
  const int64_t y = months >= 0 ? months / 12 : (months - 11) / 12;
  const int64_t m = months - y * 12 + 1;
  if (y < 1 || y > 9999) return base::Fail(ErrDateRange());
  const year_month_day_last last{year(static_cast<int>(y)) / month(static_cast<unsigned>(m)) /
                                 std::chrono::last};
  const day d = std::min(from.day(), last.day());
  return Date(DayCount(year_month_day{last.year(), last.month(), d}));
}

// Monday-to-Friday days before day d, counted from Monday 1970-01-05 (day 4).
int64_t WeekdaysBefore(int64_t d) {
  const int64_t offset = d - 4;
  const int64_t weeks = offset >= 0 ? offset / 7 : (offset - 6) / 7;
  const int64_t rest = offset - 7 * weeks;
  return 5 * weeks + std::min<int64_t>(rest, 5);
}

base::Result<Value> Weekdays(const std::vector<Value>& args) {
  if (args.size() != 2 || !args[0].date || !args[1].date || args[1].number < args[0].number) {
    return base::Fail(base::Error(kCodeDateArguments,
                                  "weekdays takes a start date and an end date that is not "
                                  "before it"));
  }
  const auto start = static_cast<int64_t>(args[0].number);
  const auto end = static_cast<int64_t>(args[1].number);
  return Number(static_cast<double>(WeekdaysBefore(end + 1) - WeekdaysBefore(start)));
}

constexpr std::array<double, 31> kPowersOfTen = {
    1e-15, 1e-14, 1e-13, 1e-12, 1e-11, 1e-10, 1e-9, 1e-8, 1e-7, 1e-6, 1e-5,
    1e-4,  1e-3,  1e-2,  1e-1,  1e0,   1e1,   1e2,  1e3,  1e4,  1e5,  1e6,
    1e7,   1e8,   1e9,   1e10,  1e11,  1e12,  1e13, 1e14, 1e15};

base::Result<Value> Round(const std::vector<Value>& args) {
  if (args.size() == 1) return Number(std::round(args[0].number));
  if (args.size() != 2 || !IsWhole(args[1].number) || std::fabs(args[1].number) > 15) {
    return base::Fail(Plain("round takes a value and an optional whole number of digits up to 15"));
  }
  const double x = args[0].number;
  const double scale = kPowersOfTen[static_cast<size_t>(static_cast<int>(args[1].number) + 15)];
  // On floats throughout: a value whose scaled form overflows has no finite result.
  return Number(std::round(x * scale) / scale);
}

base::Result<Value> MinMax(std::string_view name, const std::vector<Value>& args) {
  if (args.empty()) return base::Fail(Plain(std::string(name) + " takes at least one argument"));
  double best = args[0].number;
  for (const Value& a : args) {
    if (std::isnan(a.number)) return Number(a.number);
    if (name == "min" ? a.number < best : a.number > best) best = a.number;
  }
  return Number(best);
}

using OneArgument = double (*)(double);

std::optional<OneArgument> OneArgumentFunction(std::string_view name) {
  if (name == "abs") return [](double x) { return std::fabs(x); };
  if (name == "sqrt") return [](double x) { return std::sqrt(x); };
  if (name == "ln") return [](double x) { return std::log(x); };
  if (name == "log10") return [](double x) { return std::log10(x); };
  if (name == "exp") return [](double x) { return std::exp(x); };
  if (name == "floor") return [](double x) { return std::floor(x); };
  if (name == "ceil") return [](double x) { return std::ceil(x); };
  return std::nullopt;
}

base::Result<Value> Call(const std::string& name, const std::vector<Value>& args) {
  if (name == "date") return DateOf(args);
  if (name == "add_months") return AddMonths(args);
  if (name == "weekdays") return Weekdays(args);
  const std::optional<OneArgument> one = OneArgumentFunction(name);
  if (!one && name != "round" && name != "min" && name != "max") {
    return base::Fail(base::Error(kCodeUnknownFunction, "unknown function " + base::Quote(name)));
  }
  for (const Value& a : args) {
    if (a.date) return base::Fail(ErrDateOperation());
  }
  if (one) {
    if (args.size() != 1) return base::Fail(Plain(name + " takes one argument"));
    return Number((*one)(args[0].number));
  }
  if (name == "round") return Round(args);
  return MinMax(name, args);
}

// ---- Parsing ----

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The grammar, with the rule each step of the parser stands for:
//   expression = term { ("+" | "-") term }
//   term       = unary { ("*" | "/") unary }
//   unary      = "-" unary | "+" unary | power
//   power      = primary [ "^" unary ]
//   primary    = "(" expression ")" | number | name "(" [ expression { "," expression } ] ")"
// Values are computed as soon as their operands are read, in the order a recursive descent
// computes them, and the position only moves forward. Nested expressions (parentheses and
// arguments) are frames on a heap stack rather than on the call stack: an expression of 4000
// opening parentheses must not exhaust a thread's stack.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  // One expression from the current position.
  base::Result<Value> Expression() {
    std::vector<Frame> frames(1);
    Step step = Step::kUnary;
    Value v;
    for (;;) {
      Frame& f = frames.back();
      switch (step) {
        case Step::kUnary:
          f.minus_signs = Signs();
          step = Step::kPrimary;
          break;

        case Step::kPrimary: {
          SkipSpaces();
          if (pos_ >= text_.size()) return base::Fail(Plain("unexpected end of expression"));
          const char c = text_[pos_];
          if (c == '(') {
            ++pos_;
            frames.emplace_back();
            step = Step::kUnary;
          } else if (IsDigit(c) || c == '.') {
            base::Result<Value> n = NumberLiteral();
            if (!n) return n;
            v = std::move(*n);
            step = Step::kPowers;
          } else if (IsLetter(c)) {
            std::string name = Name();
            if (!Consume('(')) {
              return base::Fail(base::Error(
                  kCodeUnknownName,
                  "unknown name " + base::Quote(name) + "; only functions are supported"));
            }
            if (Consume(')')) {
              base::Result<Value> r = Call(name, {});
              if (!r) return r;
              v = std::move(*r);
              step = Step::kPowers;
            } else {
              Frame call;
              call.call = true;
              call.function = std::move(name);
              frames.push_back(std::move(call));
              step = Step::kUnary;
            }
          } else {
            return base::Fail(Unexpected());
          }
          break;
        }

        // A primary was read: "^" goes on with the exponent's signs and primary; otherwise the
        // chain of powers ends and is folded from the right.
        case Step::kPowers: {
          f.bases.push_back(std::move(v));
          if (Consume('^')) {
            f.exponent_signs.push_back(Signs());
            step = Step::kPrimary;
            break;
          }
          base::Result<Value> u = FoldPowers(f);
          if (!u) return u;
          v = std::move(*u);
          step = Step::kOperators;
          break;
        }

        // A unary was read: it ends the pending product, then the pending sum, unless another
        // operator of that level follows.
        case Step::kOperators: {
          if (f.product_op) {
            base::Result<Value> p = Multiply(f.product, v, f.product_op);
            f.product_op = 0;
            if (!p) return p;
            v = std::move(*p);
          }
          if (char op = ConsumeOneOf('*', '/')) {
            f.product = std::move(v);
            f.product_op = op;
            step = Step::kUnary;
            break;
          }
          if (f.sum_op) {
            base::Result<Value> s = Add(f.sum, v, f.sum_op);
            f.sum_op = 0;
            if (!s) return s;
            v = std::move(*s);
          }
          if (char op = ConsumeOneOf('+', '-')) {
            f.sum = std::move(v);
            f.sum_op = op;
            step = Step::kUnary;
            break;
          }
          step = Step::kEnd;
          break;
        }

        // An expression was read: it closes its frame.
        case Step::kEnd:
          if (frames.size() == 1) return v;
          if (!f.call) {
            frames.pop_back();
            if (!Consume(')')) return base::Fail(Plain("missing closing parenthesis"));
            step = Step::kPowers;
            break;
          }
          f.args.push_back(std::move(v));
          if (Consume(',')) {
            step = Step::kUnary;
            break;
          }
          if (!Consume(')')) return base::Fail(Plain("missing closing parenthesis"));
          {
            base::Result<Value> r = Call(f.function, f.args);
            frames.pop_back();
            if (!r) return r;
            v = std::move(*r);
          }
          step = Step::kPowers;
          break;
      }
    }
  }

  // Whether only spaces are left.
  bool AtEnd() {
    SkipSpaces();
    return pos_ >= text_.size();
  }

  // The error of the character at the current position.
  base::Error Unexpected() const {
    const base::DecodedRune r = base::DecodeRune(text_.substr(pos_));
    const base::ErrorKind* kind = &kCodeUnexpectedCharacter;
    if (r.rune == '%') kind = &kCodeUnexpectedPercent;
    if (r.rune == ',') kind = &kCodeUnexpectedComma;
    if (r.rune == '=') kind = &kCodeUnexpectedEquals;
    return base::Error(*kind, "unexpected " + base::QuoteRune(r.rune) + " at position " +
                                  std::to_string(pos_ + 1));
  }

 private:
  enum class Step { kUnary, kPrimary, kPowers, kOperators, kEnd };

  // One expression being read: the whole text, a parenthesis, or one argument of a call.
  struct Frame {
    bool call = false;  // an argument list, else a parenthesis (or the whole text)
    std::string function;
    std::vector<Value> args;
    Value sum;  // the left operand waiting for its right term, when sum_op is set
    char sum_op = 0;
    Value product;  // the left operand waiting for its right unary, when product_op is set
    char product_op = 0;
    int minus_signs = 0;              // of the unary being read
    std::vector<Value> bases;         // the primaries of its chain of powers
    std::vector<int> exponent_signs;  // the minus signs before bases[i + 1]
  };

  // The chain b0 ^ s1 b1 ^ s2 b2 ... as b0 ^ (s1 (b1 ^ (s2 b2 ...))), then the unary's signs.
  static base::Result<Value> FoldPowers(Frame& f) {
    Value acc = std::move(f.bases.back());
    for (size_t i = f.bases.size() - 1; i > 0; --i) {
      base::Result<Value> exponent = Negate(std::move(acc), f.exponent_signs[i - 1]);
      if (!exponent) return exponent;
      base::Result<Value> p = Power(f.bases[i - 1], *exponent);
      if (!p) return p;
      acc = std::move(*p);
    }
    f.bases.clear();
    f.exponent_signs.clear();
    return Negate(std::move(acc), f.minus_signs);
  }

  // The minus signs of a run of "+" and "-".
  int Signs() {
    int minus_signs = 0;
    while (char op = ConsumeOneOf('-', '+')) minus_signs += op == '-';
    return minus_signs;
  }

  // The longest run of digits and points, read exactly; its double is the one nearest to it.
  base::Result<Value> NumberLiteral() {
    const size_t start = pos_;
    while (pos_ < text_.size() && (IsDigit(text_[pos_]) || text_[pos_] == '.')) ++pos_;
    const std::string_view run = text_.substr(start, pos_ - start);
    std::string digits;
    digits.reserve(run.size());
    size_t points = 0, scale = 0;
    for (char c : run) {
      if (c == '.') {
        ++points;
      } else {
        digits.push_back(c);
        scale += points;
      }
    }
    auto invalid = [&] {
      return base::Fail(base::Error(kCodeInvalidNumber, "invalid number " + base::Quote(run)));
    };
    if (points > 1 || digits.empty()) return invalid();
    mpz_class numerator(digits, 10);
    mpz_class denominator;
    mpz_ui_pow_ui(denominator.get_mpz_t(), 10, scale);
    mpq_class q(numerator, denominator);
    q.canonicalize();
    Value v = Exact(std::move(q));
    if (std::isinf(v.number)) return invalid();
    return v;
  }

  // The longest run of letters, digits and "_", in lower case.
  std::string Name() {
    std::string name;
    while (pos_ < text_.size() &&
           (IsLetter(text_[pos_]) || IsDigit(text_[pos_]) || text_[pos_] == '_')) {
      const char c = text_[pos_++];
      name.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    return name;
  }

  void SkipSpaces() {
    while (pos_ < text_.size() && text_[pos_] == ' ') ++pos_;
  }

  bool Consume(char c) {
    SkipSpaces();
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  // The one of a and b taken, or 0.
  char ConsumeOneOf(char a, char b) {
    if (Consume(a)) return a;
    if (Consume(b)) return b;
    return 0;
  }

  std::string_view text_;
  size_t pos_ = 0;
};

// ---- Results ----

std::string FormatDate(int64_t days_since_epoch) {
  const year_month_day ymd = CalendarDate(days_since_epoch);
  std::array<char, 16> buf;
  std::snprintf(buf.data(), buf.size(), "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return buf.data();
}

// x correctly rounded to 15 significant digits, back to the nearest double, written shortest.
// Near the largest double the rounding carries past it, and the nearest double is infinite.
base::Result<std::string> FormatNumber(double x) {
  std::array<char, 64> buf;
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), x,
                                 std::chars_format::scientific, kCalculateSignificantDigits - 1);
  (void)ec;  // 15 digits and an exponent always fit
  double rounded = 0;
  // Out of range can only be an overflow: 15 digits of a nonzero double never read as zero.
  if (std::from_chars(buf.data(), end, rounded).ec != std::errc()) return base::Fail(NotFinite());
  return ShortestDigits(rounded);
}

// A text YYYY-MM-DD that names a calendar date.
std::optional<year_month_day> ReadDate(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (!IsDigit(s[i])) return std::nullopt;
  }
  auto number = [&](size_t at, size_t n) {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  const year_month_day ymd{year(number(0, 4)), month(static_cast<unsigned>(number(5, 2))),
                           day(static_cast<unsigned>(number(8, 2)))};
  if (!ymd.ok()) return std::nullopt;
  return ymd;
}

struct CalculateArguments {
  std::vector<std::string> expressions;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("expressions", &CalculateArguments::expressions));
  }
};

struct CalculateContent {
  std::vector<CalculateResult> results;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("results", &CalculateContent::results));
  }
};

base::Result<ToolResult> Calculate(std::string_view arguments) {
  CalculateArguments args;
  if (auto s = llm::DecodeArguments(arguments, &args); !s) return base::Fail(s.error());
  if (args.expressions.empty() || args.expressions.size() > kMaxCalculateExpressions) {
    return base::Fail(llm::kErrInvalidToolArguments);
  }
  ToolResult r;
  CalculateContent content;
  for (std::string& expression : args.expressions) {
    CalculateResult entry;
    base::Result<std::string> result = Evaluate(expression);
    if (result) {
      if (!r.summary.result.empty()) r.summary.result += "; ";
      r.summary.result += *result;
      entry.result = std::move(*result);
    } else {
      entry.error = result.error().Message();
      r.failure_code = std::string(ExpressionFailureCode(result.error()));
    }
    entry.expression = std::move(expression);
    content.results.push_back(std::move(entry));
  }
  auto text = llm::ContentJSON(content);
  if (!text) return base::Fail(std::move(text.error()));
  r.content = std::move(*text);
  r.calculations = std::move(content.results);
  return r;
}

}  // namespace

std::string_view ExpressionFailureCode(const base::Error& error) {
  for (const base::ErrorKind* kind :
       {&kCodeExpressionTooLong, &kCodeDateArguments, &kCodeDateOperation, &kCodeInvalidNumber,
        &kCodeUnknownName, &kCodeUnknownFunction, &kCodeUnexpectedPercent, &kCodeUnexpectedComma,
        &kCodeUnexpectedEquals, &kCodeUnexpectedCharacter}) {
    if (error.Is(*kind)) return kind->name();
  }
  return kCodeInvalidExpression;
}

base::Result<std::string> Evaluate(std::string_view expression) {
  if (runes::Count(expression) > kMaxCalculateExpressionRunes) {
    return base::Fail(ErrExpressionTooLong());
  }
  Parser parser(expression);
  base::Result<Value> v = parser.Expression();
  if (!v) return base::Fail(std::move(v.error()));
  if (!parser.AtEnd()) return base::Fail(parser.Unexpected());
  if (v->date) return FormatDate(static_cast<int64_t>(v->number));
  if (!std::isfinite(v->number)) return base::Fail(NotFinite());
  return FormatNumber(v->number);
}

std::string FormatResult(std::string_view result, std::string_view language, int decimals) {
  const bool comma = CommaDecimals(language);
  if (std::optional<year_month_day> ymd = ReadDate(result)) {
    if (!comma) return std::string(result);
    std::array<char, 16> buf;
    std::snprintf(buf.data(), buf.size(), "%02u/%02u/%04d", static_cast<unsigned>(ymd->day()),
                  static_cast<unsigned>(ymd->month()), static_cast<int>(ymd->year()));
    return buf.data();
  }
  double x = 0;
  const auto [end, ec] = std::from_chars(result.data(), result.data() + result.size(), x);
  if (result.empty() || ec != std::errc() || end != result.data() + result.size() ||
      !std::isfinite(x)) {
    return std::string(result);
  }
  std::string text;
  if (decimals < 0) {
    text = ShortestDigits(x);
  } else {
    // The whole part of a double has at most 309 digits.
    text.resize(320 + static_cast<size_t>(decimals));
    auto [e, err] = std::to_chars(text.data(), text.data() + text.size(), x,
                                  std::chars_format::fixed, decimals);
    (void)err;
    text.resize(static_cast<size_t>(e - text.data()));
  }
  std::string_view digits = text;
  std::string out;
  if (!digits.empty() && digits[0] == '-') {
    out = "-";
    digits.remove_prefix(1);
  }
  const size_t point = digits.find('.');
  out += runes::GroupDigits(digits.substr(0, point), comma ? "." : ",");
  if (point != std::string_view::npos) {
    out += comma ? "," : ".";
    out += digits.substr(point + 1);
  }
  return out;
}

Tool CalculateTool() {
  // Built once: its schema is shared by every turn's copy.
  static const toolcatalog::Definition kDefinition = [] {
    toolcatalog::Schema item;
    item.type = "string";
    item.min_length = 1;
    item.max_length = static_cast<int64_t>(kMaxCalculateExpressionRunes);
    toolcatalog::Schema expressions;
    expressions.type = "array";
    expressions.description = "Independent expressions, evaluated in order.";
    expressions.items = toolcatalog::Schema::Share(std::move(item));
    expressions.min_items = 1;
    expressions.max_items = static_cast<int64_t>(kMaxCalculateExpressions);

    toolcatalog::Definition d;
    d.name = "calculate";
    d.title = "Calculate";
    d.description =
        "Evaluate arithmetic expressions exactly. Supports numbers with a dot as decimal "
        "separator, + - * / ^, parentheses, and abs, sqrt, ln, log10, exp, floor, ceil, round(x) "
        "or round(x, digits), min and max. No units, percent signs or thousands separators: write "
        "15% as 0.15. Dates: date(year, month, day) is a date; date + or - whole days is a date, "
        "add_months(date, months) shifts by calendar months, keeping the day or using the month's "
        "last day, and date - date is the number of days between them. weekdays(start, end) counts "
        "the Monday to Friday dates from start to end, both included; weekdays(d, d) is 1 when d "
        "is a weekday. Date results read YYYY-MM-DD.";
    d.arguments = toolcatalog::Object({{"expressions", std::move(expressions)}}, {"expressions"});
    return d;
  }();
  Tool t;
  t.definition = kDefinition;
  t.stage = std::string(kStageCalculating);
  t.execute = [](const base::Context&, std::string_view arguments) { return Calculate(arguments); };
  return t;
}

}  // namespace ostrel::agent

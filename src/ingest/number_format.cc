/*
 * Turns a double into text by a spreadsheet format code. The constructor does the parsing once: it
 * splits the code into sections, takes out their conditions, cuts each section into tokens and,
 * for digit sections, works out the role of each token. Show then picks one section by condition
 * or sign and hands the value to the date, digit or General writer, or just copies the section's
 * text. The writers append to one output string. General is also the fallback for values that the
 * chosen code cannot show, such as a negative date.
 */
#include "ingest/number_format.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <vector>

namespace ostrel::ingest {
namespace {

// v with `precision` digits after the point, fixed or scientific, as printf writes it; a text
// longer than 511 bytes keeps its first 511. The text lives as long as the object, on its stack
// but for the rare number that needs more.
class Printed {
 public:
  // Tries three ways in turn: the exact integer path, to_chars into the buffer on the stack, and
  // to_chars into a string big enough for the integer part and the decimals.
  Printed(double v, int precision, std::chars_format format) {
    if (format == std::chars_format::fixed && Exact(v, precision)) return;
    auto [end, ec] = std::to_chars(buf_, buf_ + sizeof buf_, v, format, precision);
    if (ec == std::errc()) {
      // The buffer holds one byte more than kMax, so a text that fills it is still cut to 511.
      text_ = {buf_, std::min<size_t>(end - buf_, kMax)};
      return;
    }
    // The integer part of a double has at most 309 digits.
    big_.resize(static_cast<size_t>(precision) + 330);
    auto [big_end, big_ec] =
        std::to_chars(big_.data(), big_.data() + big_.size(), v, format, precision);
    if (big_ec == std::errc()) text_ = {big_.data(), std::min<size_t>(big_end - big_.data(), kMax)};
  }
  // text_ may point into this object's own buf_, so a copy would refer to the buffer of another
  // object.
  Printed(const Printed&) = delete;
  Printed& operator=(const Printed&) = delete;

  std::string_view text() const { return text_; }

 private:
  static constexpr size_t kMax = 511;

  // Most cells hold a value that has `precision` decimals exactly (a whole number, a price):
  // its digits are an integer's, with the point put in. False for any other value, which
  // to_chars prints.
  bool Exact(double v, int precision) {
    static constexpr double kPowers[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10};
    if (precision < 0 || precision >= static_cast<int>(std::size(kPowers))) return false;
    double power = kPowers[precision];
    // For 12.5 with two decimals this is 1250, which fma confirms as exact, and the digits "1250"
    // become "12.50". 0.05 is not exactly 5/100 in binary, so it is left to to_chars. The negated
    // comparison also turns away NaN, for which every comparison is false.
    double scaled = v * power;
    // Whole, below 2^53, and v * power without a rounding error (then v is scaled / power).
    if (!(std::fabs(scaled) < 0x1p53) || scaled != std::trunc(scaled) ||
        std::fma(v, power, -scaled) != 0 || (v == 0 && std::signbit(v))) {
      return false;
    }
    char digits[24];
    auto whole = static_cast<long long>(std::fabs(scaled));
    char* end = std::to_chars(digits, digits + sizeof digits, whole).ptr;
    size_t n = static_cast<size_t>(end - digits);
    auto decimals = static_cast<size_t>(precision);
    char* out = buf_;
    if (v < 0) *out++ = '-';
    // The integer part is "0" below 1.
    size_t zeros = n <= decimals ? decimals + 1 - n : 0;
    // 0.25 with two decimals has the digits "25": one zero goes in front and the point after one
    // digit, giving "0.25". With no decimals this equals the digit count, so the loop never writes
    // a point.
    size_t int_digits = zeros + n - decimals;
    for (size_t i = 0; i < zeros + n; ++i) {
      if (i == int_digits) *out++ = '.';
      *out++ = i < zeros ? '0' : digits[i - zeros];
    }
    text_ = {buf_, static_cast<size_t>(out - buf_)};
    return true;
  }

  char buf_[kMax + 1];
  std::string big_;
  std::string_view text_;
};

// A printed number's mantissa without the zeros that end its fraction (nor a point left bare),
// and its exponent.
std::pair<std::string_view, std::string_view> Stripped(std::string_view s) {
  // Both parts are views into s, so the Printed they come from must still be alive. "1.500e+07"
  // gives "1.5" and "e+07"; "100" has no point and keeps its zeros.
  size_t e = s.find_first_of("eE");
  std::string_view mant = s.substr(0, e);
  std::string_view exp = e == std::string_view::npos ? std::string_view() : s.substr(e);
  if (mant.find('.') != std::string_view::npos) {
    while (!mant.empty() && mant.back() == '0') mant.remove_suffix(1);
    if (!mant.empty() && mant.back() == '.') mant.remove_suffix(1);
  }
  return {mant, exp};
}

// "1.23457e+11" as "1.23457E+11" (two exponent digits at least).
void AppendExponential(std::string& out, double v, int digits) {
  Printed printed(v, digits, std::chars_format::scientific);
  auto [mant, exp] = Stripped(printed.text());
  out += mant;
  if (exp.empty() || exp[0] != 'e') {
    out += exp;
    return;
  }
  // The exponent is "e", a sign and the digits, so the digits start at index 2.
  std::string_view exp_digits = exp.substr(std::min<size_t>(2, exp.size()));
  while (exp_digits.size() > 2 && exp_digits[0] == '0') exp_digits.remove_prefix(1);
  out += 'E';
  if (exp.size() > 1) out += exp[1];
  out += exp_digits;
}

// v in decimal, with zeros before it up to `width` characters.
void AppendPadded(std::string& out, long long v, size_t width) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  size_t n = static_cast<size_t>(end - buf);
  // A width is a minimum: a longer number is written in full, and 0 means no padding.
  if (n < width) out.append(width - n, '0');
  out.append(buf, n);
}

void AppendGeneral(std::string& out, double v);

// want must be a lower-case ASCII letter; its upper-case form is computed from it.
bool Lower(char c, char want) { return c == want || c == want - 'a' + 'A'; }

// Changes ASCII letters only and keeps the length, so positions in the result are valid in s too.
std::string LowerText(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// ---- sections ----

struct Condition {
  std::string op;
  double value = 0;
};

// One section after ParseSection: the code no longer holds the bracket that became the condition.
struct CodeSection {
  std::string code;
  std::optional<Condition> condition;
};

// Quoted text, escaped characters and brackets are copied whole, so a ";" inside them does not
// split. The result has at least one section, if only an empty one, and Show relies on that when
// it takes the first.
std::vector<std::string> SplitSections(std::string_view code) {
  std::vector<std::string> out(1);
  for (size_t i = 0; i < code.size(); ++i) {
    char c = code[i];
    if (c == '"') {
      size_t end = code.find('"', i + 1);
      // An unclosed quote runs to the end of the code, as an unclosed bracket does below.
      if (end == std::string_view::npos) end = code.size() - 1;
      out.back() += code.substr(i, end - i + 1);
      i = end;
    } else if (c == '\\' && i + 1 < code.size()) {
      out.back() += code.substr(i, 2);
      ++i;
    } else if (c == '[') {
      size_t end = code.find(']', i);
      if (end == std::string_view::npos) end = code.size() - 1;
      out.back() += code.substr(i, end - i + 1);
      i = end;
    } else if (c == ';') {
      out.emplace_back();
    } else {
      out.back() += c;
    }
  }
  return out;
}

// Takes brackets such as "[<=100]" out of the code and keeps the comparison. Other brackets, such
// as "[Red]" or "[h]", stay for Tokenize. If a section has several conditions, the last one
// counts.
CodeSection ParseSection(std::string code) {
  CodeSection s;
  for (size_t i = 0; i + 1 < code.size(); ++i) {
    if (code[i] == '"') {
      size_t end = code.find('"', i + 1);
      if (end == std::string::npos) break;
      i = end;
      continue;
    }
    if (code[i] != '[') continue;
    size_t end = code.find(']', i);
    if (end == std::string::npos) break;
    std::string inner = code.substr(i + 1, end - i - 1);
    size_t oplen = 0;
    // The two-character operators come first; otherwise "<=100" would match "<" and leave "=100",
    // which is no number.
    for (const char* op : {"<=", ">=", "<>", "<", ">", "="}) {
      if (inner.starts_with(op)) {
        oplen = std::string_view(op).size();
        break;
      }
    }
    if (oplen > 0) {
      char* endp = nullptr;
      std::string number = inner.substr(oplen);
      double v = std::strtod(number.c_str(), &endp);
      if (endp != number.c_str()) {
        s.condition = Condition{inner.substr(0, oplen), v};
        code.erase(i, end - i + 1);
        // The text after the bracket has moved to i and must be looked at next. At i = 0 the
        // unsigned index wraps round, and the loop's increment brings it back to 0.
        --i;
      }
    }
  }
  s.code = std::move(code);
  return s;
}

bool Holds(const Condition& c, double v) {
  if (c.op == "<") return v < c.value;
  if (c.op == ">") return v > c.value;
  if (c.op == "<=") return v <= c.value;
  if (c.op == ">=") return v >= c.value;
  if (c.op == "<>") return v != c.value;
  return v == c.value;
}

// ---- tokens of one section ----

enum class Tok { kLiteral, kDigit, kDot, kComma, kPercent, kExp, kSlash, kAt, kGeneral, kDate };

struct Token {
  Tok kind;
  std::string text;  // literal text, digit char, "E+"/"E-", date part ("yyyy", "mm", "[h]", ...)
};

std::vector<Token> Tokenize(std::string_view code) {
  std::vector<Token> out;
  // Neighbouring literals are merged into one token, so "16" in "# ?/16" is a single literal.
  auto literal = [&](std::string_view s) {
    if (!out.empty() && out.back().kind == Tok::kLiteral) {
      out.back().text += s;
    } else {
      out.push_back({Tok::kLiteral, std::string(s)});
    }
  };
  for (size_t i = 0; i < code.size(); ++i) {
    char c = code[i];
    char lc = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    std::string_view rest = code.substr(i);
    if (c == '"') {
      size_t end = code.find('"', i + 1);
      if (end == std::string_view::npos) end = code.size();
      literal(code.substr(i + 1, end - i - 1));
      i = end;
    } else if (c == '\\') {
      if (i + 1 < code.size()) literal(code.substr(++i, 1));
    } else if (c == '_') {
      // A blank stands in for the space as wide as the next character, which itself is not shown:
      // "0_)" shows 5 as "5 ".
      if (i + 1 < code.size()) ++i;
      literal(" ");
    } else if (c == '*') {
      if (i + 1 < code.size()) ++i;  // fill characters are not repeated in text
    } else if (c == '[') {
      size_t end = code.find(']', i);
      if (end == std::string_view::npos) end = code.size();
      std::string inner = LowerText(code.substr(i + 1, end - i - 1));
      // One letter repeated, as in "[h]" or "[mm]", is elapsed time. The brackets stay in the
      // token's text, which is how AppendDate tells it from a clock part.
      if (!inner.empty() && (inner[0] == 'h' || inner[0] == 'm' || inner[0] == 's') &&
          inner.find_first_not_of(inner[0]) == std::string::npos) {
        out.push_back({Tok::kDate, "[" + inner + "]"});
      } else if (inner.starts_with("$")) {
        // The symbol is cut from the code itself, since inner is in lower case. "[$EUR-407]" gives
        // the literal "EUR". Brackets of other kinds show nothing.
        std::string symbol(code.substr(i + 2, end - i - 2));
        literal(symbol.substr(0, symbol.find('-')));
      }
      i = end;
    } else if (LowerText(rest.substr(0, 7)) == "general") {
      out.push_back({Tok::kGeneral, ""});
      i += 6;
    } else if (LowerText(rest.substr(0, 5)) == "am/pm") {
      // The whole marker must be matched before single letters are, or its "m" would become a
      // month and its "/" a slash token.
      out.push_back({Tok::kDate, "am/pm"});
      i += 4;
    } else if (LowerText(rest.substr(0, 3)) == "a/p") {
      out.push_back({Tok::kDate, "a/p"});
      i += 2;
    } else if (c == '0' || c == '#' || c == '?') {
      out.push_back({Tok::kDigit, std::string(1, c)});
    } else if (c == '.') {
      out.push_back({Tok::kDot, "."});
    } else if (c == ',') {
      out.push_back({Tok::kComma, ","});
    } else if (c == '%') {
      out.push_back({Tok::kPercent, "%"});
    } else if ((c == 'E' || c == 'e') && i + 1 < code.size() &&
               (code[i + 1] == '+' || code[i + 1] == '-')) {
      // An "e" is an exponent only with a sign right behind it; any other "e" is read as a year
      // below.
      out.push_back({Tok::kExp, std::string("E") + code[i + 1]});
      ++i;
    } else if (c == '/') {
      out.push_back({Tok::kSlash, "/"});
    } else if (c == '@') {
      out.push_back({Tok::kAt, ""});
    } else if (lc == 'y' || lc == 'm' || lc == 'd' || lc == 'h' || lc == 's' || lc == 'e' ||
               lc == 'b') {
      // A run of one letter in either case is one token, and its length selects the form: "yy" and
      // "yyyy" differ only in that.
      size_t n = 1;
      while (i + n < code.size() && Lower(code[i + n], lc)) ++n;
      out.push_back({Tok::kDate, std::string(n, lc)});
      i += n - 1;
    } else {
      literal(code.substr(i, 1));
    }
  }
  // Digits after the seconds and a dot are fractions of a second.
  for (size_t i = 0; i + 1 < out.size(); ++i) {
    // "ss.00" arrives as seconds, a point and two digits and leaves as seconds and ".00". A point
    // that is not followed by a "0" stays an ordinary point.
    if (out[i].kind == Tok::kDate && out[i].text[0] == 's' && out[i + 1].kind == Tok::kDot) {
      std::string sub;
      size_t k = i + 2;
      while (k < out.size() && out[k].kind == Tok::kDigit && out[k].text == "0") {
        sub += '0';
        ++k;
      }
      if (!sub.empty()) {
        out[i + 1] = {Tok::kDate, "." + sub};
        out.erase(out.begin() + static_cast<long>(i) + 2, out.begin() + static_cast<long>(k));
      }
    }
  }
  return out;
}

bool HasDate(const std::vector<Token>& toks) {
  return std::any_of(toks.begin(), toks.end(), [](const Token& t) { return t.kind == Tok::kDate; });
}

// ---- dates ----

constexpr const char* kMonths[] = {"January",   "February", "March",    "April",
                                   "May",       "June",     "July",     "August",
                                   "September", "October",  "November", "December"};
constexpr const char* kDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                 "Thursday", "Friday", "Saturday"};

// z counts days from 1970-01-01. The years inside run from March, so a leap day is the last day of
// its year and month lengths follow one formula. For z = 0 the steps give year 1969, day 306 and
// month index 10, which the last lines turn into 1970-01-01.
void CivilFromDays(long long z, int& y, int& m, int& d) {
  z += 719468;
  // Division rounds towards zero, so a negative z is shifted first to get the era below it.
  long long era = (z >= 0 ? z : z - 146096) / 146097;
  long long doe = z - era * 146097;
  long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long yy = yoe + era * 400;
  long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  long long mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February belong to the March-based year before, so they get one year more.
  y = static_cast<int>(yy + (m <= 2));
}

// The time is rounded once, to the smallest unit shown, and day, clock time and elapsed time are
// then all taken from that one count. sub_digits is the longest fraction of a second in the code,
// three digits at most.
void AppendDate(std::string& out, double value, const std::vector<Token>& toks, bool date1904) {
  if (value < 0 || value > 2958465.9999) return AppendGeneral(out, value);
  size_t sub_digits = 0;
  bool ampm = false;
  for (const Token& t : toks) {
    if (t.kind == Tok::kDate && t.text[0] == '.')
      sub_digits = std::min<size_t>(3, std::max(sub_digits, t.text.size() - 1));
    if (t.kind == Tok::kDate && (t.text == "am/pm" || t.text == "a/p")) ampm = true;
  }
  double scale = std::pow(10.0, static_cast<double>(sub_digits));
  // Rounding before splitting lets a carry reach the day: 0.999999 is 86399.9136 seconds, becomes
  // 86400 and shows as 0:00:00 of the next day, not as a second 60. With "h:mm" the seconds are
  // cut off, not rounded into the minutes.
  long long total = std::llround(value * 86400.0 * scale);
  long long day_units = 86400LL * static_cast<long long>(scale);
  long long serial = total / day_units;
  long long in_day = total % day_units;
  long long sub = in_day % static_cast<long long>(scale);
  long long secs = in_day / static_cast<long long>(scale);
  int hour = static_cast<int>(secs / 3600), minute = static_cast<int>(secs / 60 % 60),
      second = static_cast<int>(secs % 60);
  int y = 1900, mo = 1, d = 0;
  int weekday = 0;
  if (date1904) {
    CivilFromDays(serial - 24107, y, mo, d);  // 1904-01-01 is day 0
    // 1970-01-01 was a Thursday, index 4 in kDays. The added 7 keeps the remainder of a negative
    // day count from going below zero.
    weekday = static_cast<int>(((serial - 24107) % 7 + 7 + 4) % 7);
  } else if (serial == 0) {
    // Serial 0 is shown as day 0 of January 1900.
    y = 1900, mo = 1, d = 0;
    weekday = 6;
  } else if (serial == 60) {
    y = 1900, mo = 2, d = 29;  // the day the 1900 system counts though it never was
    weekday = 3;
  } else {
    // From serial 61 on, the extra day is taken out again: 61 becomes 60, and 60 - 25568 = -25508
    // is 1900-03-01.
    long long days = serial < 60 ? serial : serial - 1;
    CivilFromDays(days - 25568, y, mo, d);  // serial 1 is 1900-01-01
    // Weekdays count the day that never was, so those before March 1900 are one day early.
    weekday = static_cast<int>((serial + 6) % 7);
  }
  for (size_t i = 0; i < toks.size(); ++i) {
    const Token& t = toks[i];
    if (t.kind != Tok::kDate) {
      if (t.kind == Tok::kLiteral || t.kind == Tok::kComma || t.kind == Tok::kSlash ||
          t.kind == Tok::kDot || t.kind == Tok::kPercent) {
        out += t.text;
      } else if (t.kind == Tok::kDigit) {
        // A "0" that is not part of a second's fraction is written as it stands; the other
        // placeholders show nothing in a date.
        out += t.text == "0" ? "0" : "";
      }
      continue;
    }
    const std::string& p = t.text;
    // A month token is minutes after hours or before seconds.
    bool minutes = false;
    // Only the nearest date token on each side counts, whatever text lies between. In "m/d/yy
    // h:mm" the first "m" is followed by a day and is the month, while "mm" comes after the hour
    // and is minutes. Three letters or more are a month in any place.
    if (p[0] == 'm' && p.size() <= 2) {
      for (size_t k = i; k-- > 0;) {
        if (toks[k].kind != Tok::kDate) continue;
        minutes = toks[k].text[0] == 'h' || toks[k].text.starts_with("[h");
        break;
      }
      for (size_t k = i + 1; !minutes && k < toks.size(); ++k) {
        if (toks[k].kind != Tok::kDate) continue;
        minutes = toks[k].text[0] == 's' || toks[k].text.starts_with("[s");
        break;
      }
    }
    if (p[0] == 'y' || p[0] == 'e') {
      if (p.size() <= 2 && p[0] == 'y')
        AppendPadded(out, y % 100, 2);
      else
        AppendPadded(out, y, 0);
    } else if (p[0] == 'm' && minutes) {
      AppendPadded(out, minute, p.size());
    } else if (p[0] == 'm') {
      // One or two letters give the number, three the short name, five the first letter, and other
      // lengths the full name.
      if (p.size() <= 2)
        AppendPadded(out, mo, p.size());
      else if (p.size() == 3)
        out.append(kMonths[mo - 1], 3);
      else if (p.size() == 5)
        out += kMonths[mo - 1][0];
      else
        out += kMonths[mo - 1];
    } else if (p[0] == 'd') {
      if (p.size() <= 2)
        AppendPadded(out, d, p.size());
      else if (p.size() == 3)
        out.append(kDays[weekday], 3);
      else
        out += kDays[weekday];
    } else if (p[0] == 'h') {
      int h = hour;
      // Hours 0 and 12 both show as 12, and 13 shows as 1.
      if (ampm) h = h % 12 == 0 ? 12 : h % 12;
      AppendPadded(out, h, std::min<size_t>(p.size(), 2));
    } else if (p[0] == 's') {
      AppendPadded(out, second, std::min<size_t>(p.size(), 2));
    } else if (p[0] == '.') {
      out += '.';
      size_t at = out.size();
      // sub has the digits of the longest fraction in the code, so it is written at that width and
      // then cut to this token's own. A token of more than three zeros still gets three digits.
      AppendPadded(out, sub, sub_digits);
      out.resize(std::min(out.size(), at + p.size() - 1));
    } else if (p == "am/pm") {
      out += hour < 12 ? "AM" : "PM";
    } else if (p == "a/p") {
      out += hour < 12 ? "A" : "P";
    } else if (p.starts_with("[h")) {
      // The whole time since serial 0, days included: 1.5 shows as 36 with "[h]". The width leaves
      // out the two brackets.
      AppendPadded(out, total / (3600 * static_cast<long long>(scale)), p.size() - 2);
    } else if (p.starts_with("[m")) {
      AppendPadded(out, total / (60 * static_cast<long long>(scale)), p.size() - 2);
    } else if (p.starts_with("[s")) {
      AppendPadded(out, total / static_cast<long long>(scale), p.size() - 2);
    } else if (p[0] == 'b') {
      AppendPadded(out, y + 543, 0);
    }
  }
}

// ---- numbers ----

// The best fraction of x (0 <= x < 1 or any x without a whole part) with a denominator of at
// most max_den.
void BestFraction(double x, long long max_den, long long& num, long long& den) {
  // Continued fraction of x: p1/q1 is the latest convergent and p0/q0 the one before it. For 0.5
  // the terms are 0 and 2, and the convergents 0/1 and 1/2.
  long long p0 = 0, q0 = 1, p1 = 1, q1 = 0;
  double v = x;
  for (int iter = 0; iter < 64; ++iter) {
    double a = std::floor(v);
    if (a > 1e15) break;
    long long ai = static_cast<long long>(a);
    // Wide products: the numerator of a large x times a term passes 64 bits.
    __int128 q2 = q0 + static_cast<__int128>(ai) * q1;
    if (q2 > max_den) {
      // The best semiconvergent within the limit.
      long long k = (max_den - q0) / q1;
      __int128 pk = p0 + static_cast<__int128>(k) * p1;
      long long qk = q0 + k * q1;
      if (pk <= LLONG_MAX && pk >= LLONG_MIN &&
          std::fabs(x - static_cast<double>(pk) / static_cast<double>(qk)) <
              std::fabs(x - static_cast<double>(p1) / static_cast<double>(q1))) {
        p1 = static_cast<long long>(pk), q1 = qk;
      }
      break;
    }
    __int128 p2 = p0 + static_cast<__int128>(ai) * p1;
    if (p2 > LLONG_MAX || p2 < LLONG_MIN) break;  // the last convergent that fits is kept
    p0 = p1, q0 = q1, p1 = static_cast<long long>(p2), q1 = static_cast<long long>(q2);
    double f = v - a;
    // The rest is as good as zero, and 1 / f would only produce noise.
    if (f < 1e-12) break;
    v = 1 / f;
  }
  num = p1;
  den = q1;
}

std::string FormatFraction(double value, const std::vector<Token>& toks, size_t slash) {
  // The numerator is the digit run right before the slash; digits before it (separated by
  // something else) are the whole part.
  long num_start = static_cast<long>(slash);
  while (num_start > 0 && toks[static_cast<size_t>(num_start) - 1].kind == Tok::kDigit) --num_start;
  // With a whole part, "# ?/?" shows 2.5 as "2 1/2"; without one, "?/?" shows it as "5/2".
  bool has_whole = false;
  for (long i = 0; i < num_start; ++i)
    has_whole |= toks[static_cast<size_t>(i)].kind == Tok::kDigit;
  size_t den_end = slash + 1;
  std::string den_text;
  // The digits 1 to 9 are literals and "0" is a placeholder, so a denominator such as "100" comes
  // as several tokens and is put together here.
  while (den_end < toks.size() &&
         (toks[den_end].kind == Tok::kDigit ||
          (toks[den_end].kind == Tok::kLiteral &&
           std::isdigit(static_cast<unsigned char>(toks[den_end].text[0]))))) {
    den_text += toks[den_end].text;
    ++den_end;
  }
  double v = std::fabs(value);
  if (v >= 1e15) return GeneralNumber(value);  // no fraction to show, and no integer to hold it
  long long whole = has_whole ? static_cast<long long>(std::floor(v)) : 0;
  double rest = v - static_cast<double>(whole);
  long long num = 0, den = 1;
  // Denominators past nine digits are searched up to nine: more cannot be held nor shown.
  constexpr size_t kMaxDenDigits = 9;
  bool fixed = !den_text.empty() && den_text.size() <= kMaxDenDigits &&
               den_text.find_first_not_of("0123456789") == std::string::npos &&
               den_text.find_first_not_of('0') != std::string::npos && den_text[0] != '0';
  if (fixed) {
    // A denominator written in the code is kept and not reduced: for 2.3 with "# ?/16" the rest
    // 0.3 * 16 = 4.8 rounds to 5/16.
    den = std::atoll(den_text.c_str());
    num = std::llround(rest * static_cast<double>(den));
  } else {
    long long max_den = 1;
    // The number of placeholders sets the limit: two of them allow denominators up to 99.
    for (size_t i = 0; i < std::min(den_text.size(), kMaxDenDigits); ++i) max_den *= 10;
    BestFraction(rest, std::max(1LL, max_den - 1), num, den);
  }
  // The rest may round up to a full one: 2.99 in quarters is 4/4, which becomes 3 with no
  // fraction.
  if (has_whole && num == den) {
    ++whole;
    num = 0;
  }
  std::string out = value < 0 ? "-" : "";
  size_t num_width = slash - static_cast<size_t>(num_start);
  size_t den_width = den_text.size();
  auto pad_left = [](std::string s, size_t w) {
    return s.size() < w ? std::string(w - s.size(), ' ') + s : s;
  };
  auto pad_right = [](std::string s, size_t w) {
    return s.size() < w ? s + std::string(w - s.size(), ' ') : s;
  };
  for (long i = 0; i < num_start; ++i) {
    const Token& t = toks[static_cast<size_t>(i)];
    if (t.kind == Tok::kDigit) {
      bool last_whole = true;
      for (long k = i + 1; k < num_start; ++k)
        last_whole &= toks[static_cast<size_t>(k)].kind != Tok::kDigit;
      // The whole part is written in full at its last placeholder, and the earlier ones show
      // nothing. A whole part of 0 is left out when there is a fraction to show.
      if (last_whole) out += (whole == 0 && num != 0) ? "" : std::to_string(whole);
    } else if (t.kind == Tok::kLiteral) {
      out += (num == 0 && has_whole) ? std::string(t.text.size(), ' ') : t.text;
    }
  }
  // Blanks take the place of the missing fraction, so whole numbers line up with the others in a
  // column: 3 with "# ?/?" is "3" and four blanks.
  if (num == 0 && has_whole) {
    out += std::string(num_width + 1 + den_width, ' ');
  } else {
    out += pad_left(std::to_string(num), num_width) + "/" +
           pad_right(fixed ? den_text : std::to_string(den), den_width);
  }
  for (size_t i = den_end; i < toks.size(); ++i) {
    if (toks[i].kind == Tok::kLiteral) out += toks[i].text;
  }
  return out;
}

// A section's tokens for digits: the first slash between digits makes it a fraction; any
// slash before it is a literal.
struct DigitTokens {
  std::vector<Token> toks;
  std::optional<size_t> fraction_slash;
  // Without a fraction: positions of the number's parts, what the commas do and the
  // placeholders of each part.
  long last_int = -1, first_digit = -1, dot = -1, exp = -1;
  bool grouping = false;
  // One flag for each token, set for the commas that divide by a thousand, so that AppendDigits
  // does not write them.
  std::vector<bool> scaling;
  size_t scalings = 0, percents = 0;
  // The placeholder characters "0", "#" and "?" in order; the length of frac_holders is the number
  // of decimals printed.
  std::vector<char> int_holders, frac_holders, exp_holders;
};

// Finds out once what each token does, so that AppendDigits can use it for any value. In
// "#,##0.00" the first digit is token 0, the last integer digit token 4 and the point token 5; the
// comma at 1 lies between the two digits and groups.
void Lay(DigitTokens& d) {
  const std::vector<Token>& toks = d.toks;
  long& last_int = d.last_int;
  long& first_digit = d.first_digit;
  long& dot = d.dot;
  long& exp = d.exp;
  for (const Token& t : toks) {
    if (t.kind == Tok::kPercent) ++d.percents;
  }
  for (size_t i = 0; i < toks.size(); ++i) {
    Tok k = toks[i].kind;
    // The exponent is looked for first, because a point or digit behind it belongs neither to the
    // integer part nor to the fraction.
    if (k == Tok::kExp && exp < 0) exp = static_cast<long>(i);
    if (k == Tok::kDot && dot < 0 && exp < 0) dot = static_cast<long>(i);
    if (k == Tok::kDigit && first_digit < 0) first_digit = static_cast<long>(i);
    if (k == Tok::kDigit && dot < 0 && exp < 0) last_int = static_cast<long>(i);
  }
  // Commas: between integer placeholders they group; right after the last placeholder of the
  // number (before any exponent) each scales by a thousand.
  long last_digit = -1;
  for (size_t i = 0; i < toks.size(); ++i) {
    if (toks[i].kind == Tok::kDigit && (exp < 0 || static_cast<long>(i) < exp)) {
      last_digit = static_cast<long>(i);
    }
  }
  d.scaling.assign(toks.size(), false);
  for (size_t i = 0; i < toks.size(); ++i) {
    if (toks[i].kind != Tok::kComma) continue;
    long li = static_cast<long>(i);
    if (first_digit >= 0 && li > first_digit && li < last_int) {
      d.grouping = true;
    } else if (last_digit >= 0 && li > last_digit) {
      // A comma scales only when nothing but commas stands between it and the last digit. With
      // "0,," the value is divided by a million.
      bool only_commas = true;
      for (long k = last_digit + 1; k < li; ++k) {
        only_commas &= toks[static_cast<size_t>(k)].kind == Tok::kComma;
      }
      if (only_commas) {
        ++d.scalings;
        d.scaling[i] = true;
      }
    }
  }
  for (size_t i = 0; i < toks.size(); ++i) {
    if (toks[i].kind != Tok::kDigit) continue;
    long li = static_cast<long>(i);
    if (exp >= 0 && li > exp)
      d.exp_holders.push_back(toks[i].text[0]);
    else if (dot >= 0 && li > dot)
      d.frac_holders.push_back(toks[i].text[0]);
    else
      d.int_holders.push_back(toks[i].text[0]);
  }
}

DigitTokens ForDigits(std::vector<Token> toks) {
  for (size_t i = 0; i < toks.size(); ++i) {
    if (toks[i].kind == Tok::kSlash) {
      // A fraction needs a placeholder right before the slash and a digit of either kind right
      // after it.
      bool digits_before = i > 0 && toks[i - 1].kind == Tok::kDigit;
      bool digits_after =
          i + 1 < toks.size() && (toks[i + 1].kind == Tok::kDigit ||
                                  (toks[i + 1].kind == Tok::kLiteral &&
                                   std::isdigit(static_cast<unsigned char>(toks[i + 1].text[0]))));
      if (digits_before && digits_after) {
        DigitTokens d;
        d.toks = std::move(toks);
        // Lay is not run here: FormatFraction finds the parts itself from the position of the
        // slash.
        d.fraction_slash = i;
        return d;
      }
      toks[i] = {Tok::kLiteral, "/"};
    }
  }
  DigitTokens d;
  d.toks = std::move(toks);
  Lay(d);
  return d;
}

// signed_section says whether the minus has to be written here. When it is false the magnitude is
// shown, and a sign or parentheses come from the section's own text.
void AppendDigits(std::string& out, double value, const DigitTokens& digit_toks,
                  bool signed_section) {
  const std::vector<Token>& toks = digit_toks.toks;
  if (digit_toks.fraction_slash) {
    out +=
        FormatFraction(signed_section ? value : std::fabs(value), toks, *digit_toks.fraction_slash);
    return;
  }
  const DigitTokens& d = digit_toks;
  const long last_int = d.last_int, first_digit = d.first_digit, dot = d.dot, exp = d.exp;
  const bool grouping = d.grouping;
  const std::vector<bool>& scaling = d.scaling;
  const std::vector<char>& int_holders = d.int_holders;
  const std::vector<char>& frac_holders = d.frac_holders;
  const std::vector<char>& exp_holders = d.exp_holders;
  double v = signed_section ? value : std::fabs(value);
  for (size_t i = 0; i < d.percents; ++i) v *= 100;
  // Tested after the percent signs, as multiplying by 100 may overflow a finite value.
  if (!std::isfinite(v)) {
    out += "#NUM!";
    return;
  }
  for (size_t i = 0; i < d.scalings; ++i) v /= 1000;
  bool negative = v < 0;
  double a = std::fabs(v);
  int exponent = 0;
  if (exp >= 0) {
    // Zero has no logarithm, so it keeps the exponent 0.
    if (a != 0) {
      exponent = static_cast<int>(std::floor(std::log10(a)));
      int step = 1;
      if (int_holders.size() > 1 && std::count(int_holders.begin(), int_holders.end(), '#') > 0) {
        // With a "#" among several integer placeholders the exponent is a multiple of their
        // number. "##0.0E+0" shows 12345 as "12.3E+3": the exponent 4 goes down to 3. The division
        // is done in floating point so that negative exponents go down as well, -4 to -6.
        step = static_cast<int>(int_holders.size());
        exponent = static_cast<int>(std::floor(static_cast<double>(exponent) / step)) * step;
      } else if (int_holders.size() > 1) {
        // With no "#" the mantissa fills all the integer placeholders: "00.0E+0" also shows 12345
        // as "12.3E+3".
        exponent -= static_cast<int>(int_holders.size()) - 1;
      }
      a /= std::pow(10.0, exponent);
      // Rounding may carry the mantissa to the next power.
      double rounded = std::round(a * std::pow(10.0, static_cast<double>(frac_holders.size()))) /
                       std::pow(10.0, static_cast<double>(frac_holders.size()));
      // 9.999 with "0.00E+00" would round to 10.00, one digit too many, so it becomes 0.9999 with
      // the exponent 1 and prints as "1.00E+01".
      if (rounded >=
          std::pow(10.0, static_cast<double>(std::max<size_t>(
                             1, step == 1 ? std::max<size_t>(1, int_holders.size()) : step)))) {
        a /= std::pow(10.0, step);
        exponent += step;
      }
    }
  }
  // Must stay a named object, because the views below point into it.
  Printed fixed(a, static_cast<int>(frac_holders.size()), std::chars_format::fixed);
  std::string_view printed = fixed.text();
  size_t point = printed.find('.');
  std::string_view int_digits = printed.substr(0, point);
  std::string_view frac_digits =
      point == std::string_view::npos ? std::string_view() : printed.substr(point + 1);
  // An integer part of 0 counts as having no digits, so the placeholders decide: 0.5 is ".5" with
  // "#.0" and "0.5" with "0.0".
  if (int_digits == "0") int_digits = {};
  bool all_zero = int_digits.empty() &&
                  frac_digits.find_first_not_of('0') == std::string_view::npos &&
                  (exp < 0 || a == 0);
  // A value that rounds to zero shows no minus: -0.001 with "0.00" is "0.00".
  if (all_zero) negative = false;
  // The sign goes before the section's literals, so "$0" shows -5 as "-$5".
  if (negative) out += '-';
  // Fraction placeholders: '#' drops trailing zeros, '?' shows them as blanks.
  auto append_fraction = [&] {
    long keep = static_cast<long>(frac_digits.size());
    // Zeros are dropped from the right until a digit other than zero or a "0" placeholder is
    // reached: 1.5 is "1.5" with "0.0#", and with "0.0?" it has a blank at the end.
    while (keep > 0 && frac_digits[static_cast<size_t>(keep) - 1] == '0' &&
           frac_holders[static_cast<size_t>(keep) - 1] != '0') {
      --keep;
    }
    for (size_t i = 0; i < frac_holders.size(); ++i) {
      if (static_cast<long>(i) < keep)
        out += frac_digits[i];
      else if (frac_holders[i] == '?')
        out += ' ';
      else if (frac_holders[i] == '0')
        out += '0';
    }
  };
  // Integer placeholder `holder` (from the left): with grouping the first shows the whole
  // grouped integer; else the digits go right to left, one a placeholder, extra leading digits
  // with the first, and a placeholder past the digits shows '0', a blank or nothing.
  const size_t holders = int_holders.size();
  auto append_integer = [&](size_t holder) {
    if (grouping) {
      if (holder != 0) return;
      // The number of "0" placeholders is the least number of digits. "0,000" shows 12 as "0,012":
      // two zeros are added, and a comma goes wherever a multiple of three digits is left.
      size_t zeros = static_cast<size_t>(std::count(int_holders.begin(), int_holders.end(), '0'));
      size_t pad = zeros > int_digits.size() ? zeros - int_digits.size() : 0;
      size_t n = pad + int_digits.size();
      for (size_t i = 0; i < n; ++i) {
        if (i > 0 && (n - i) % 3 == 0) out += ',';
        out += i < pad ? '0' : int_digits[i - pad];
      }
      return;
    }
    size_t digits = int_digits.size();
    // "000" shows 12345 with "123" at the first placeholder, then "4" and "5". It shows 7 as
    // "007", the digit standing at the last placeholder.
    if (holder == 0 && digits >= holders) {
      out += int_digits.substr(0, digits - holders + 1);
    } else if (digits + holder >= holders) {
      out += int_digits[digits + holder - holders];
    } else {
      char h = int_holders[holder];
      if (h == '0') out += '0';
      if (h == '?') out += ' ';
    }
  };
  size_t int_i = 0;
  // The fraction and the exponent are written whole at their first placeholder, so literals
  // between their placeholders come after all their digits.
  bool frac_written = false, exp_written = false;
  for (size_t i = 0; i < toks.size(); ++i) {
    const Token& t = toks[i];
    long li = static_cast<long>(i);
    switch (t.kind) {
      case Tok::kLiteral:
        out += t.text;
        break;
      case Tok::kDigit:
        if (exp >= 0 && li > exp) {
          if (!exp_written) AppendPadded(out, std::abs(exponent), exp_holders.size());
          exp_written = true;
        } else if (dot >= 0 && li > dot) {
          if (!frac_written) append_fraction();
          frac_written = true;
        } else {
          append_integer(int_i++);
        }
        break;
      case Tok::kDot:
        // The point is written even when no decimals follow: 5 with "#.##" is "5.".
        out += '.';
        break;
      case Tok::kComma:
        // Grouping and scaling commas show nothing; any other comma is a literal.
        if (!scaling[i] && !(first_digit >= 0 && li > first_digit && li < last_int)) out += ',';
        break;
      case Tok::kPercent:
        out += '%';
        break;
      case Tok::kExp:
        out += 'E';
        // "E+" shows the sign of any exponent, "E-" only a minus.
        out += exponent < 0 ? "-" : (t.text == "E+" ? "+" : "");
        break;
      case Tok::kGeneral:
        AppendGeneral(out, std::fabs(v));
        break;
      case Tok::kAt:
        AppendGeneral(out, v);
        break;
      default:
        break;
    }
  }
}

void AppendGeneral(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "#NUM!";
    return;
  }
  // Catches negative zero too, which would otherwise print as "-0".
  if (v == 0) {
    out += '0';
    return;
  }
  double a = std::fabs(v);
  if (v == std::floor(v) && a < 1e11) {
    out += Printed(v, 0, std::chars_format::fixed).text();
    return;
  }
  int e = static_cast<int>(std::floor(std::log10(a)));
  if (e >= 11 || e < -9) return AppendExponential(out, v, 5);
  // Eleven characters at most, the sign and the point included.
  size_t width = v < 0 ? 12 : 11;
  // Each round prints v anew with one decimal less, and the first text that fits is taken. 1/3 has
  // 12 characters with ten decimals and 11 with nine, so it shows as "0.333333333".
  for (int decimals = 10; decimals >= 0; --decimals) {
    Printed printed(v, decimals, std::chars_format::fixed);
    auto [mant, exp] = Stripped(printed.text());
    if (mant.size() + exp.size() <= width) {
      out += mant;
      out += exp;
      return;
    }
  }
  // Reached when rounding adds a digit: 99999999999.9 would print as 100000000000, one character
  // too long, and becomes "1E+11".
  AppendExponential(out, v, 5);
}

}  // namespace

std::string_view BuiltinFormat(int id) {
  switch (id) {
    case 1:
      return "0";
    case 2:
      return "0.00";
    case 3:
      return "#,##0";
    case 4:
      return "#,##0.00";
    case 9:
      return "0%";
    case 10:
      return "0.00%";
    case 11:
      return "0.00E+00";
    case 12:
      return "# ?/?";
    case 13:
      return "# ?"
             "?/??";
    case 14:
      return "m/d/yy";
    case 15:
      return "d-mmm-yy";
    case 16:
      return "d-mmm";
    case 17:
      return "mmm-yy";
    case 18:
      return "h:mm AM/PM";
    case 19:
      return "h:mm:ss AM/PM";
    case 20:
      return "h:mm";
    case 21:
      return "h:mm:ss";
    case 22:
      return "m/d/yy h:mm";
    case 37:
      return "#,##0 ;(#,##0)";
    case 38:
      return "#,##0 ;[Red](#,##0)";
    case 39:
      return "#,##0.00;(#,##0.00)";
    case 40:
      return "#,##0.00;[Red](#,##0.00)";
    case 45:
      return "mm:ss";
    case 46:
      return "[h]:mm:ss";
    case 47:
      return "mmss.0";
    case 48:
      return "##0.0E+0";
    case 49:
      return "@";
    default:
      // Any ID not listed above, 0 among them, gets the General format.
      return "General";
  }
}

std::string GeneralNumber(double v) {
  std::string out;
  AppendGeneral(out, v);
  return out;
}

struct NumberFormat::Section {
  std::optional<Condition> condition;
  std::vector<Token> toks;
  bool date = false;
  bool number = false;  // has a digit, General or text placeholder
  // Filled only for sections with number set and date not set. It has its own copy of the tokens,
  // because ForDigits turns some slashes into literals.
  DigitTokens digits;
};

NumberFormat::NumberFormat(std::string_view code) {
  for (std::string& raw : SplitSections(code)) {
    CodeSection parsed = ParseSection(std::move(raw));
    Section& s = sections_.emplace_back();
    s.condition = std::move(parsed.condition);
    s.toks = Tokenize(parsed.code);
    s.date = HasDate(s.toks);
    s.number = std::any_of(s.toks.begin(), s.toks.end(), [](const Token& t) {
      return t.kind == Tok::kDigit || t.kind == Tok::kGeneral || t.kind == Tok::kAt;
    });
    if (!s.date && s.number) s.digits = ForDigits(s.toks);
    conditional_ |= s.condition.has_value();
  }
}

// Defaulted here because copying, moving or destroying the sections needs the full definition of
// Section.
NumberFormat::NumberFormat(const NumberFormat&) = default;
NumberFormat::NumberFormat(NumberFormat&&) noexcept = default;
NumberFormat& NumberFormat::operator=(const NumberFormat&) = default;
NumberFormat& NumberFormat::operator=(NumberFormat&&) noexcept = default;
NumberFormat::~NumberFormat() = default;

std::string NumberFormat::Show(double value, bool date1904) const {
  if (!std::isfinite(value)) return "#NUM!";
  // Pick the section: by condition when the code has any, else by sign.
  const Section* chosen = &sections_[0];
  bool signed_section = true;
  // The first condition that holds wins, then the first section without a condition, and if there
  // is neither the value is shown as General.
  if (conditional_) {
    chosen = nullptr;
    for (const Section& s : sections_) {
      if (s.condition && Holds(*s.condition, value)) {
        chosen = &s;
        break;
      }
    }
    if (chosen == nullptr) {
      for (const Section& s : sections_) {
        if (!s.condition) {
          chosen = &s;
          break;
        }
      }
    }
    if (chosen == nullptr) return GeneralNumber(value);
    // The first section writes the minus itself; a later one shows the magnitude.
    signed_section = chosen == &sections_[0] || value >= 0;
    if (chosen != &sections_[0] && value < 0) signed_section = false;
  } else if (sections_.size() >= 3 && value == 0) {
    chosen = &sections_[2];
    signed_section = false;
  } else if (sections_.size() >= 2 && value < 0) {
    chosen = &sections_[1];
    signed_section = false;
  }
  const std::vector<Token>& toks = chosen->toks;
  std::string out;
  // An empty section hides the value: "0;" shows nothing for -5.
  if (toks.empty()) return out;
  if (chosen->date) {
    // Dates get the value with its sign, so that AppendDate can send a negative one to General.
    AppendDate(out, value, toks, date1904);
  } else if (!chosen->number) {
    if (signed_section && value < 0) out += '-';
    for (const Token& t : toks) out += t.text;
  } else if (toks.size() == 1 && toks[0].kind == Tok::kGeneral) {
    AppendGeneral(out, signed_section ? value : std::fabs(value));
  } else {
    AppendDigits(out, value, chosen->digits, signed_section);
  }
  return out;
}

std::string FormatNumber(double value, std::string_view code, bool date1904) {
  // The code is parsed on each call; for many values with one code, keep a NumberFormat and call
  // Show.
  return NumberFormat(code).Show(value, date1904);
}

}  // namespace ostrel::ingest

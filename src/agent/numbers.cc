#include "agent/numbers.h"

#include <mpfr.h>
#include <re2/re2.h>

#include <array>
#include <charconv>
#include <cmath>

#include "base/unicode.h"
#include "base/utf8.h"

namespace ostrel::agent {

namespace {

const RE2& WrittenNumberPattern() {
  static const RE2* re =
      new RE2("([-\\x{2212}]?\\d[\\d.,' \\x{00a0}\\x{202f}]*\\d|[-\\x{2212}]?\\d)");
  return *re;
}

bool HasAsciiDigit(std::string_view s) {
  for (char c : s) {
    if (c >= '0' && c <= '9') return true;
  }
  return false;
}

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

size_t Occurrences(std::string_view s, char c) {
  size_t n = 0;
  for (char x : s) n += x == c;
  return n;
}

}  // namespace

std::optional<WrittenNumber> ParseNumber(std::string_view value) {
  re2::StringPiece piece;
  if (!RE2::PartialMatch(re2::StringPiece(value.data(), value.size()), WrittenNumberPattern(),
                         &piece)) {
    return std::nullopt;
  }
  std::string_view found(piece.data(), piece.size());
  // The value without the first occurrence of the number: another digit means another number.
  size_t at = static_cast<size_t>(found.data() - value.data());
  if (HasAsciiDigit(value.substr(0, at)) || HasAsciiDigit(value.substr(at + found.size()))) {
    return std::nullopt;
  }
  std::string text(found);
  ReplaceAll(text, " ", "");
  ReplaceAll(text, "'", "");
  ReplaceAll(text, "\u00a0", "");
  ReplaceAll(text, "\u202f", "");
  ReplaceAll(text, "\u2212", "-");
  return ParseDigits(text, NumberDecimal(text));
}

std::optional<WrittenNumber> ParseDigits(std::string_view digits,
                                         std::string_view decimal_separator) {
  std::string text;
  text.reserve(digits.size());
  if (decimal_separator == "." || decimal_separator == ",") {
    char sep = decimal_separator[0];
    char other = sep == '.' ? ',' : '.';
    for (char c : digits) {
      if (c != other) text.push_back(c == sep ? '.' : c);
    }
    if (Occurrences(text, '.') > 1) return std::nullopt;
  } else {
    for (char c : digits) {
      if (c != '.' && c != ',') text.push_back(c);
    }
  }
  return ParseDecimal(text);
}

std::string_view NumberDecimal(std::string_view digits) {
  size_t point = digits.rfind('.');
  size_t comma = digits.rfind(',');
  if (point != std::string_view::npos && comma != std::string_view::npos) {
    return point > comma ? "." : ",";
  }
  if (comma != std::string_view::npos) return DecimalSeparator(digits, ",");
  if (point != std::string_view::npos) return DecimalSeparator(digits, ".");
  return "";
}

std::string_view DecimalSeparator(std::string_view digits, std::string_view separator) {
  size_t at = digits.find(separator);
  if (at == std::string_view::npos) return "";
  if (digits.find(separator, at + separator.size()) != std::string_view::npos) return "";
  std::string_view after = digits.substr(at + separator.size());
  if (after.size() != 3) return separator;
  std::string_view before = digits.substr(0, at);
  if (before.starts_with('-')) before.remove_prefix(1);
  return before == "0" ? separator : "";
}

std::string_view NumberNotation(std::string_view text) {
  int points = 0;
  int commas = 0;
  auto count = [&](std::string_view piece) {
    std::string_view sep = NumberDecimal(piece);
    points += sep == ".";
    commas += sep == ",";
  };
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece piece;
  while (RE2::FindAndConsume(&input, WrittenNumberPattern(), &piece)) {
    std::string_view match(piece.data(), piece.size());
    // Cut at Unicode white space: blanks and no-break spaces group digits, not decimals.
    size_t start = 0;
    size_t i = 0;
    while (i < match.size()) {
      base::DecodedRune r = base::DecodeRune(match.substr(i));
      if (base::IsSpace(r.rune)) {
        count(match.substr(start, i - start));
        start = i + r.size;
      }
      i += r.size;
    }
    count(match.substr(start));
  }
  if (points > commas) return ".";
  if (commas > points) return ",";
  return "";
}

bool CommaDecimals(std::string_view language) {
  return language == "de" || language == "es" || language == "fr" || language == "it" ||
         language == "nl" || language == "pt";
}

std::string_view AnswerNotation(std::string_view language, std::string_view text) {
  if (CommaDecimals(language)) return ",";
  if (language == "en") return ".";
  return NumberNotation(text);
}

std::optional<WrittenNumber> ParseDecimal(std::string_view text) {
  std::string_view rest = text;
  bool negative = false;
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
    negative = rest[0] == '-';
    rest.remove_prefix(1);
  }
  size_t point = rest.find('.');
  std::string_view whole = rest.substr(0, point);
  std::string_view fraction =
      point == std::string_view::npos ? std::string_view() : rest.substr(point + 1);
  auto all_digits = [](std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
      if (c < '0' || c > '9') return false;
    }
    return true;
  };
  if (!all_digits(whole)) return std::nullopt;
  if (point != std::string_view::npos && !all_digits(fraction)) return std::nullopt;
  std::string numerator(whole);
  numerator.append(fraction);
  std::string denominator = "1" + std::string(fraction.size(), '0');
  WrittenNumber out;
  mpz_class num(numerator, 10);
  mpz_class den(denominator, 10);
  out.value = mpq_class(num, den);
  out.value.canonicalize();
  if (negative) out.value = -out.value;
  out.decimals = static_cast<int>(fraction.size());
  return out;
}

double NearestDouble(const mpq_class& value) {
  // Round once, in the double's own exponent range, so values below the normal range get the
  // fewer bits a subnormal holds instead of a second rounding.
  const mpfr_exp_t emin = mpfr_get_emin(), emax = mpfr_get_emax();
  mpfr_set_emin(-1073);
  mpfr_set_emax(1024);
  mpfr_t f;
  mpfr_init2(f, 53);
  int ternary = mpfr_set_q(f, value.get_mpq_t(), MPFR_RNDN);
  ternary = mpfr_check_range(f, ternary, MPFR_RNDN);
  mpfr_subnormalize(f, ternary, MPFR_RNDN);
  double d = mpfr_get_d(f, MPFR_RNDN);
  mpfr_clear(f);
  mpfr_set_emin(emin);
  mpfr_set_emax(emax);
  return d;
}

std::string ExactDecimal(const mpq_class& value, int scale) {
  if (scale < 0) scale = 0;
  mpz_class ten_to_scale;
  mpz_ui_pow_ui(ten_to_scale.get_mpz_t(), 10, static_cast<unsigned long>(scale));
  mpq_class scaled = abs(value) * ten_to_scale;
  // Half away from zero: floor(|v| * 10^scale + 1/2).
  mpz_class twice = scaled.get_num() * 2 + scaled.get_den();
  mpz_class units = twice / (scaled.get_den() * 2);
  std::string digits = units.get_str(10);
  if (digits.size() < static_cast<size_t>(scale) + 1) {
    digits.insert(0, static_cast<size_t>(scale) + 1 - digits.size(), '0');
  }
  if (scale > 0) digits.insert(digits.size() - static_cast<size_t>(scale), ".");
  if (sgn(value) < 0 && units != 0) digits.insert(0, "-");
  return digits;
}

std::string ShortestDecimal(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  if (value == 0) return "0";
  std::array<char, 400> buf;
  auto [end, ec] =
      std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed);
  if (ec != std::errc()) return "nan";  // cannot happen: the buffer holds any double
  return std::string(buf.data(), end);
}

}  // namespace ostrel::agent

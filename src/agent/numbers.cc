/*
 * Finds written numbers in free text, decides which of "." and "," marks their decimals, and
 * converts between digits, exact rationals, doubles and decimal text. FindWrittenNumber is the
 * scanner under both ReadNumberDigits, on which ParseNumber builds, and NumberNotation, which lets
 * the numbers of a text vote. ParseDigits takes the separator from its caller and leaves the
 * syntax check to ParseDecimal. The rule for the decimal separator stands twice, in NumberDecimal
 * with DecimalSeparator and inside ReadNumberDigits, and both places must change together.
 */
#include "agent/numbers.h"

#include <mpfr.h>

#include <array>
#include <charconv>
#include <cmath>
#include <optional>
#include <string>

namespace ostrel::agent {

namespace {

bool IsDigitByte(char c) { return c >= '0' && c <= '9'; }

// In UTF-8 these take 3, 2 and 3 bytes, so the scanners step over them by size() and not by one.
constexpr std::string_view kMinusSign = "\u2212";
constexpr std::string_view kNoBreakSpace = "\u00a0";
constexpr std::string_view kNarrowNoBreakSpace = "\u202f";

// The length of the group separator that `s` starts with (blank, apostrophe and the no-break
// spaces, which are dropped), or 0.
size_t GroupSpaceAt(std::string_view s) {
  // `s` must not be empty. The cast below is needed where char is signed: a byte of a no-break
  // space would be negative there and pass as ASCII.
  if (s[0] == ' ' || s[0] == '\'') return 1;
  if (static_cast<unsigned char>(s[0]) < 0x80) return 0;
  if (s.starts_with(kNoBreakSpace)) return kNoBreakSpace.size();
  if (s.starts_with(kNarrowNoBreakSpace)) return kNarrowNoBreakSpace.size();
  return 0;
}

size_t Occurrences(std::string_view s, char c) {
  size_t n = 0;
  for (char x : s) n += x == c;
  return n;
}

// The first written number of `text` at or after `from`, the leftmost match of
// [-−]?\d[\d.,' nbsp nnbsp]*\d|[-−]?\d (no-break spaces as such): an optional minus sign (also
// U+2212) before a digit, then digits and separators up to the last digit of the run. [begin, end)
// holds the sign; digits start at `first`.
struct FoundNumber {
  size_t begin = 0;
  size_t first = 0;
  size_t end = 0;
  bool negative = false;
};

// Works in one pass without backtracking: `i` runs over digits and separators, while `end` moves
// just behind a digit, so separators after the last digit stay outside. "EUR 1.200, net" gives
// begin 4, first 4, end 9. A minus inside the run stops it, so "2024-01" is 2024 and then -01.
std::optional<FoundNumber> FindWrittenNumber(std::string_view text, size_t from) {
  FoundNumber f;
  size_t first = from;
  for (;; ++first) {
    if (first >= text.size()) return std::nullopt;
    const char c = text[first];
    f.begin = first;
    if (IsDigitByte(c)) break;
    // A minus counts just when a digit follows directly: in "--3" the first is passed over and the
    // second becomes the sign.
    if (c == '-' && first + 1 < text.size() && IsDigitByte(text[first + 1])) {
      f.negative = true;
      ++first;
      break;
    }
    if (c == kMinusSign[0] && text.substr(first).starts_with(kMinusSign) &&
        first + kMinusSign.size() < text.size() && IsDigitByte(text[first + kMinusSign.size()])) {
      f.negative = true;
      first += kMinusSign.size();
      break;
    }
  }
  f.first = first;
  f.end = first + 1;
  for (size_t i = first + 1; i < text.size();) {
    const char c = text[i];
    if (IsDigitByte(c)) {
      f.end = ++i;
    } else if (c == '.' || c == ',') {
      ++i;
    } else if (size_t n = GroupSpaceAt(text.substr(i))) {
      i += n;
    } else {
      break;
    }
  }
  return f;
}

}  // namespace

// On false, `out` holds no result, though its digits may already be overwritten. The search stops
// at the first digit of the value, so a second number can only lie behind the match.
bool ReadNumberDigits(std::string_view value, NumberDigits* out) {
  const std::optional<FoundNumber> found = FindWrittenNumber(value, 0);
  if (!found) return false;
  const size_t first = found->first;
  const size_t end = found->end;
  const bool negative = found->negative;
  // Another digit after it: another number.
  for (char c : value.substr(end)) {
    if (IsDigitByte(c)) return false;
  }
  // The digits and the two separators, the group spaces dropped.
  std::string& digits = out->digits;
  digits.clear();
  // The positions are indexes into `digits`, not into `value`, and are taken before the separator
  // is appended. The counts of digits below are therefore not disturbed by dropped spaces.
  size_t points = 0, commas = 0, last_point = 0, last_comma = 0;
  for (size_t i = first; i < end;) {
    const char c = value[i];
    if (!IsDigitByte(c) && c != '.' && c != ',') {
      // The scanner let no other bytes into the run, so this length is above 0 here and the loop
      // moves on.
      i += GroupSpaceAt(value.substr(i));
      continue;
    }
    if (c == '.') {
      ++points;
      last_point = digits.size();
    } else if (c == ',') {
      ++commas;
      last_comma = digits.size();
    }
    digits.push_back(c);
    ++i;
  }
  // The decimal separator as NumberDecimal finds it: the later of the two when both occur;
  // alone, once and not followed by exactly three digits (unless the whole part is 0).
  char separator = 0;
  // "1.234,56" has its point at 1 and its comma at 5, so the comma wins. "1,234" has three digits
  // after a lone comma and stays whole, while "0,234" has the whole part 0 and gets decimals. The
  // sign is not in `digits`, so "-0,250" needs no special case.
  if (points > 0 && commas > 0) {
    separator = last_point > last_comma ? '.' : ',';
  } else if (points == 1 || commas == 1) {
    const size_t at = points == 1 ? last_point : last_comma;
    const bool three = digits.size() - at - 1 == 3;
    if (!three || std::string_view(digits).substr(0, at) == "0") separator = digits[at];
  }
  const size_t separators_of_kind = separator == '.' ? points : separator == ',' ? commas : 0;
  // Refuses a decimal separator that occurs twice, as in "1,2.3,4", where the comma comes last.
  if (separators_of_kind > 1) return false;
  // Drop every separator, counting the digits after the decimal one.
  int decimals = 0;
  size_t n = 0;
  bool after = false;
  int64_t units = 0;
  // Compacts the string in place: `n` cannot pass the position being read, so no unread character
  // is overwritten. "1.234,50" becomes "123450" with 2 decimals. Up to 18 digits stay below 10^18
  // and fit int64_t; leading zeros count towards the 18.
  for (char c : digits) {
    if (c == '.' || c == ',') {
      after = after || c == separator;
      continue;
    }
    digits[n++] = c;
    decimals += after;
    if (n <= 18) units = units * 10 + (c - '0');
  }
  digits.resize(n);
  out->negative = negative;
  out->decimals = decimals;
  out->small = n <= 18;
  out->units = out->small ? (negative ? -units : units) : 0;
  return true;
}

std::optional<WrittenNumber> ParseNumber(std::string_view value) {
  NumberDigits d;
  if (!ReadNumberDigits(value, &d)) return std::nullopt;
  WrittenNumber out;
  // Base 10 is given because the default of mpz_class would read a leading 0 as octal.
  mpz_class numerator(d.digits, 10);
  mpz_class denominator;
  mpz_ui_pow_ui(denominator.get_mpz_t(), 10, static_cast<unsigned long>(d.decimals));
  out.value = mpq_class(numerator, denominator);
  // GMP expects rationals in lowest terms for arithmetic and comparison. "1.234,50" is 123450/100
  // and becomes 2469/2, while `decimals` keeps the 2 digits as written.
  out.value.canonicalize();
  if (d.negative) out.value = -out.value;
  out.decimals = d.decimals;
  return out;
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

// When both kinds occur, a repeated last kind is not noticed here; ParseDigits refuses it. The
// results view string literals, so they outlive `digits`.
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
  // A match holds at least one digit, so `end` moves forward and the loop ends. Pieces without
  // decimals give no vote: "1 234,5" is cut into "1", which gives none, and "234,5", which votes
  // for the comma.
  for (std::optional<FoundNumber> f = FindWrittenNumber(text, 0); f;
       f = FindWrittenNumber(text, f->end)) {
    // Cut at white space: blanks and no-break spaces group digits, not decimals.
    size_t start = f->begin;
    for (size_t i = f->first; i < f->end;) {
      const size_t n = text[i] == '\'' ? 0 : GroupSpaceAt(text.substr(i));
      if (n == 0) {
        ++i;
        continue;
      }
      count(text.substr(start, i - start));
      start = i + n;
      i += n;
    }
    count(text.substr(start, f->end - start));
  }
  if (points > commas) return ".";
  if (commas > points) return ",";
  return "";
}

bool CommaDecimals(std::string_view language) {
  return language == "de" || language == "es" || language == "fr" || language == "it" ||
         language == "nl" || language == "pt";
}

std::string_view LanguageNotation(std::string_view language) {
  if (CommaDecimals(language)) return ",";
  if (language == "en") return ".";
  return {};
}

std::string_view AnswerNotation(std::string_view language, std::string_view text) {
  if (std::string_view n = LanguageNotation(language); !n.empty()) return n;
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
  // Digits are required on both sides of a point, so "1." and ".5" are refused.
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
  // MPFR counts exponents for a significand from 1/2 up to 1, so the smallest subnormal, 2^-1074,
  // has the exponent -1073, and the largest double has 1024.
  mpfr_set_emin(-1073);
  mpfr_set_emax(1024);
  mpfr_t f;
  mpfr_init2(f, 53);
  // `ternary` tells on which side of the exact value the result lies; mpfr_subnormalize needs it
  // to round to fewer bits as if from the exact value.
  int ternary = mpfr_set_q(f, value.get_mpq_t(), MPFR_RNDN);
  ternary = mpfr_check_range(f, ternary, MPFR_RNDN);
  mpfr_subnormalize(f, ternary, MPFR_RNDN);
  double d = mpfr_get_d(f, MPFR_RNDN);
  mpfr_clear(f);
  // The exponent range is MPFR state that outlives this call, so other calculations would inherit
  // the narrow one.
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
  // For 2.5 at scale 0 the fraction is 5/2: twice is 12, divided by 4 gives 3. Nothing here is
  // negative, so the truncating division is a floor.
  mpz_class units = twice / (scaled.get_den() * 2);
  std::string digits = units.get_str(10);
  // Pads so that a digit remains before the point: 0.05 at scale 2 gives "5", then "005", then
  // "0.05". A negative value that rounds to zero gets no sign.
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
  // Catches -0.0 as well, which to_chars would write as "-0".
  if (value == 0) return "0";
  std::array<char, 400> buf;
  auto [end, ec] =
      std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed);
  if (ec != std::errc()) return "nan";  // cannot happen: the buffer holds any double
  return std::string(buf.data(), end);
}

}  // namespace ostrel::agent

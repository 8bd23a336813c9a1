// Reading numbers as answers and documents write them, in both notations (1,234.56 and
// 1.234,56, with blanks, no-break spaces or apostrophes as further group separators), into exact
// rational numbers, and writing exact and double-precision numbers back as decimal text.
// Everything here is a pure function; nothing is rounded unless a function says so.
#pragma once

#include <gmpxx.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::agent {

// A written number read exactly, with the count of digits it shows after its decimal point.
struct WrittenNumber {
  mpq_class value;
  int decimals = 0;
};

// The one number that `value` holds, such as "EUR 1.200" (1200) or "−12,5" (-12.5, with
// U+2212). Nothing when it holds no number or more than one ("12 of 15").
std::optional<WrittenNumber> ParseNumber(std::string_view value);

// What ParseNumber reads, as its sign, its digits without separators ("-1.234,50" gives "123450")
// and how many of them are decimals (2), so that many values can be read and summed without a
// rational each. The value is -0 for "-0"; `digits` is reused between calls.
struct NumberDigits {
  bool negative = false;
  std::string digits;
  int decimals = 0;
  // The signed integer of the digits, when they are at most 18 (small is then set).
  bool small = false;
  int64_t units = 0;
};
bool ReadNumberDigits(std::string_view value, NumberDigits* out);

// `digits` (an optional sign, digits, "." and ",") read with `decimal_separator` ("." or ",")
// as the decimal point and the other of the two as a group separator that is dropped; with an
// empty separator both are dropped. Nothing when the separator occurs twice or the rest is not
// a plain decimal.
std::optional<WrittenNumber> ParseDigits(std::string_view digits,
                                         std::string_view decimal_separator);

// The decimal separator of one written number: ".", "," or empty (no decimals). Of "." and ","
// the one that occurs last wins when both do; a lone separator followed by exactly three digits
// groups thousands (1,250) unless the whole part is 0 (0,250).
std::string_view NumberDecimal(std::string_view digits);

// `separator` when it is the decimal separator of `digits`, in which it is the only one of the
// two kinds, else empty.
std::string_view DecimalSeparator(std::string_view digits, std::string_view separator);

// The notation that most written numbers of `text` use: ".", "," or empty on a tie.
std::string_view NumberNotation(std::string_view text);

// Whether the language writes decimals with a comma: "de", "es", "fr", "it", "nl", "pt".
bool CommaDecimals(std::string_view language);

// The notation the language alone decides: "," for a comma language, "." for "en", else empty.
std::string_view LanguageNotation(std::string_view language);

// The notation in which an answer writes decimals: LanguageNotation where it decides, otherwise
// the notation that most numbers of `text` use.
std::string_view AnswerNotation(std::string_view language, std::string_view text);

// `text` read as a plain decimal: an optional "+" or "-", one or more digits, optionally "."
// and one or more digits. Nothing for anything else.
std::optional<WrittenNumber> ParseDecimal(std::string_view text);

// The double nearest to `value` (ties to even); infinite beyond the double range.
double NearestDouble(const mpq_class& value);

// `value` in decimal with "." as point and exactly `scale` digits after it (no point when the
// scale is 0), "-" before a negative value. Exact when the value has no more decimals than the
// scale; otherwise rounded half away from zero.
std::string ExactDecimal(const mpq_class& value, int scale);

// The shortest plain decimal that reads back as `value`: no exponent, no grouping, "." as point,
// "-" before a negative value, "0" for both zeros. Infinities and NaN give "inf", "-inf", "nan".
std::string ShortestDecimal(double value);

}  // namespace ostrel::agent

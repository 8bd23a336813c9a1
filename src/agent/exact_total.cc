/*
 * Adds decimal numbers without rounding and compares them by value. The sum is an integer in units
 * of 10^-scale_, and Add raises the scale before adding a number with more decimals. It starts in
 * 128 bits and, on overflow, moves for good to a GMP integer. Minimum and maximum keep the
 * decimals they were read with until Result writes them at the final scale.
 */
#include "agent/exact_total.h"

#include <algorithm>
#include <array>
#include <utility>

namespace ostrel::agent {

namespace {

// 10^0 to 10^38, the largest power of ten a signed 128-bit integer holds. Callers must check the
// index against the table's size.
constexpr std::array<__int128, 39> PowersOfTen() {
  std::array<__int128, 39> p{};
  p[0] = 1;
  for (size_t i = 1; i < p.size(); ++i) p[i] = p[i - 1] * 10;
  return p;
}
constexpr std::array<__int128, 39> kPowersOfTen = PowersOfTen();

bool IsZero(const NumberDigits& n) {
  return std::all_of(n.digits.begin(), n.digits.end(), [](char c) { return c == '0'; });
}

// The number in units of 10^-scale: digits "125" with 1 decimal at scale 3 become 12500. The scale
// must not be below n.decimals, since nothing is divided here.
mpz_class BigValue(const NumberDigits& n, int scale) {
  mpz_class v(n.digits, 10);
  if (scale > n.decimals) {
    mpz_class p;
    mpz_ui_pow_ui(p.get_mpz_t(), 10, static_cast<unsigned long>(scale - n.decimals));
    v *= p;
  }
  if (n.negative) v = -v;
  return v;
}

std::string Digits(__int128 v) {
  if (v == 0) return "0";
  // Negated as unsigned, because the lowest 128-bit value has no positive counterpart in the
  // signed type.
  unsigned __int128 u = v < 0 ? -static_cast<unsigned __int128>(v) : v;
  std::string s;
  while (u != 0) {
    s.push_back(static_cast<char>('0' + static_cast<int>(u % 10)));
    u /= 10;
  }
  std::reverse(s.begin(), s.end());
  return s;
}

// Digits of a magnitude (leading zeros allowed) written with `scale` decimals and a sign.
std::string Scaled(bool negative, std::string digits, int scale) {
  // For digits that are all zeros the search returns npos, and min turns that into the full
  // length, so everything is erased and the value counts as zero.
  const size_t lead = std::min(digits.find_first_not_of('0'), digits.size());
  digits.erase(0, lead);
  const bool zero = digits.empty();
  const auto width = static_cast<size_t>(scale) + 1;
  // Padding leaves at least one digit before the point: "5" at scale 2 becomes "005", then "0.05".
  // Zero becomes "0.00" and never gets a minus sign.
  if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
  if (scale > 0) digits.insert(digits.size() - static_cast<size_t>(scale), ".");
  if (negative && !zero) digits.insert(0, "-");
  return digits;
}

std::string AtScale(const NumberDigits& n, int scale) {
  std::string digits = n.digits;
  // Needs scale >= n.decimals, as a negative difference would turn into a huge count. Result keeps
  // to this, since scale_ is the largest number of decimals added.
  digits.append(static_cast<size_t>(scale - n.decimals), '0');
  return Scaled(n.negative, std::move(digits), scale);
}

}  // namespace

int CompareNumbers(const NumberDigits& a, const NumberDigits& b) {
  if (a.small && b.small) {
    // Both within 18 digits: exactly as integers of the larger scale, which a 128-bit one holds.
    const int decimals = std::max(a.decimals, b.decimals);
    // 18 digits times 10^19 stay below 10^37, well inside 128 bits. A wider gap in decimals is
    // compared by digits below.
    if (decimals - a.decimals <= 19 && decimals - b.decimals <= 19) {
      const __int128 x = a.units * kPowersOfTen[static_cast<size_t>(decimals - a.decimals)];
      const __int128 y = b.units * kPowersOfTen[static_cast<size_t>(decimals - b.decimals)];
      return x < y ? -1 : (x > y ? 1 : 0);
    }
  }
  const bool za = IsZero(a), zb = IsZero(b);
  const int sa = za ? 0 : (a.negative ? -1 : 1);
  const int sb = zb ? 0 : (b.negative ? -1 : 1);
  if (sa != sb) return sa < sb ? -1 : 1;
  if (sa == 0) return 0;
  // Magnitudes, both taken to the larger number of decimals without their leading zeros.
  const int decimals = std::max(a.decimals, b.decimals);
  const size_t lead_a = a.digits.find_first_not_of('0');
  const size_t lead_b = b.digits.find_first_not_of('0');
  // Length once trailing zeros fill up the decimals. For 12.5 and 3.25 it is 3 + 1 = 4 against 3,
  // so 12.5 is larger without comparing digits.
  const size_t len_a = a.digits.size() - lead_a + static_cast<size_t>(decimals - a.decimals);
  const size_t len_b = b.digits.size() - lead_b + static_cast<size_t>(decimals - b.decimals);
  int magnitude = 0;
  if (len_a != len_b) {
    magnitude = len_a < len_b ? -1 : 1;
  } else {
    for (size_t i = 0; i < len_a && magnitude == 0; ++i) {
      const char x = lead_a + i < a.digits.size() ? a.digits[lead_a + i] : '0';
      const char y = lead_b + i < b.digits.size() ? b.digits[lead_b + i] : '0';
      if (x != y) magnitude = x < y ? -1 : 1;
    }
  }
  // Between two negative numbers the one with the larger magnitude is the smaller.
  return sa * magnitude;
}

// Keeps value and scale as they are. GMP takes the 128-bit magnitude in two 64-bit halves, and the
// sign is put back at the end. A second call does nothing.
void ExactTotal::ToBig() {
  if (big_) return;
  const bool negative = small_ < 0;
  const unsigned __int128 u =
      negative ? -static_cast<unsigned __int128>(small_) : static_cast<unsigned __int128>(small_);
  mpz_class high(static_cast<unsigned long>(static_cast<uint64_t>(u >> 64)));
  sum_ = high << 64;
  sum_ += mpz_class(static_cast<unsigned long>(static_cast<uint64_t>(u)));
  if (negative) sum_ = -sum_;
  big_ = true;
}

// After 1.5 the sum is 15 at scale 1. Adding 2.25 rescales it to 150 at scale 2 and adds 225, so
// Result writes sum "3.75", min "1.50" and max "2.25".
void ExactTotal::Add(const NumberDigits& n) {
  if (count_ == 0 || CompareNumbers(n, min_) < 0) min_ = n;
  if (count_ == 0 || CompareNumbers(n, max_) > 0) max_ = n;
  ++count_;
  if (n.decimals > scale_) {
    const int up = n.decimals - scale_;
    if (!big_) {
      __int128 scaled = 0;
      if (up < static_cast<int>(kPowersOfTen.size()) &&
          !__builtin_mul_overflow(small_, kPowersOfTen[static_cast<size_t>(up)], &scaled)) {
        small_ = scaled;
        scale_ = n.decimals;
      } else {
        ToBig();  // at the old scale, multiplied below
      }
    }
    if (big_) {
      mpz_class p;
      mpz_ui_pow_ui(p.get_mpz_t(), 10, static_cast<unsigned long>(n.decimals - scale_));
      sum_ *= p;
      scale_ = n.decimals;
    }
  }
  const int shift = scale_ - n.decimals;
  if (!big_ && n.small && shift < static_cast<int>(kPowersOfTen.size())) {
    __int128 term = 0;
    __int128 next = 0;
    // The term is the magnitude, subtracted for a negative number. small_ is written only when
    // both steps fit, so after an overflow ToBig still starts from the old sum.
    if (!__builtin_mul_overflow(static_cast<__int128>(n.negative ? -n.units : n.units),
                                kPowersOfTen[static_cast<size_t>(shift)], &term) &&
        !(n.negative ? __builtin_sub_overflow(small_, term, &next)
                     : __builtin_add_overflow(small_, term, &next))) {
      small_ = next;
      return;
    }
  }
  ToBig();
  sum_ += BigValue(n, scale_);
}

ScanTotal ExactTotal::Result(std::string_view field) const {
  ScanTotal total;
  total.field = std::string(field);
  total.count = count_;
  if (count_ == 0) {
    total.sum = "0";
    return total;
  }
  if (big_) {
    total.sum = Scaled(sgn(sum_) < 0, mpz_class(abs(sum_)).get_str(10), scale_);
  } else {
    total.sum = Scaled(small_ < 0, Digits(small_), scale_);
  }
  total.min = AtScale(min_, scale_);
  total.max = AtScale(max_, scale_);
  return total;
}

}  // namespace ostrel::agent

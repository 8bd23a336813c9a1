// The exact count, sum, minimum and maximum of written numbers, added one at a time as
// ReadNumberDigits reads them. Sums stay in a 128-bit integer of the largest scale seen and move
// to an arbitrary-precision one only when that overflows, so a total of ordinary amounts costs no
// allocation per value.
//
//   ExactTotal t;
//   NumberDigits d;
//   for (std::string_view v : values) if (ReadNumberDigits(v, &d)) t.Add(d);
//   ScanTotal total = t.Result("amount");  // sum, min and max written at the largest scale
#pragma once

#include <gmpxx.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "agent/numbers.h"
#include "agent/types.h"

namespace ostrel::agent {

class ExactTotal {
 public:
  void Add(const NumberDigits& n);

  // The total of `field` (no group): count 0, sum "0" and empty min and max when nothing was
  // added; otherwise sum, min and max with exactly as many decimals as the value with most.
  ScanTotal Result(std::string_view field) const;

 private:
  void ToBig();

  int64_t count_ = 0;
  int scale_ = 0;  // the sum is in units of 10^-scale_
  bool big_ = false;
  __int128 small_ = 0;
  mpz_class sum_;  // when big_
  NumberDigits min_, max_;
};

// The order of two read numbers by value: -1, 0 or 1 (-0 equals 0).
int CompareNumbers(const NumberDigits& a, const NumberDigits& b);

}  // namespace ostrel::agent

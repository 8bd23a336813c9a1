// Helpers of the tests of the cloud schema's wire form.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace ostrel::cloud::wire {

// The bytes as lower-case hexadecimal pairs separated by spaces ("0a 01 64").
inline std::string Hex(const std::string& bytes) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// `m` after its binary form and back.
template <typename M>
M RoundTrip(const M& m) {
  M out;
  EXPECT_TRUE(out.ParseFromString(m.SerializeAsString()));
  return out;
}

}  // namespace ostrel::cloud::wire

/*
 * Checks QueryEscape against a table of raw inputs and their exact form-encoded outputs.
 */
#include "http/query.h"

#include <gtest/gtest.h>

namespace ostrel::http {
namespace {

// The NUL case gives its length, since the bare literal would make an empty string.
TEST(QueryEscape, FormEncoding) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b", "a+b"},
      {"https://x.test/a?b=c&d", "https%3A%2F%2Fx.test%2Fa%3Fb%3Dc%26d"},
      {"+%", "%2B%25"},
      {"\xc3\xa9", "%C3%A9"},
      {std::string("\0\x7f", 2), "%00%7F"},
  };
  for (const auto& c : cases) EXPECT_EQ(QueryEscape(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace ostrel::http

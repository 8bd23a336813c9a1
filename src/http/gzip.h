// Decoding a gzip body under a bound on its decoded size, with the memory it takes counted
// against a byte budget when a lease is given:
//
//   auto plain = http::Gunzip(body, max_bytes, &lease);
//   if (!plain && plain.error().Is(http::kInflatedTooLarge)) ...
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "http/budget.h"

namespace ostrel::http {

// The decoded bytes would pass the bound.
inline constexpr base::ErrorKind kInflatedTooLarge{"decoded body too large"};
// The lease could not grow by the memory the decoded bytes need.
inline constexpr base::ErrorKind kInflateBudgetSpent{"no budget for the decoded body"};

// The decoded bytes of one gzip member. Errors: kInflatedTooLarge past max_bytes,
// kInflateBudgetSpent when `lease` (given) cannot grow, a plain error for bad or cut data.
base::Result<std::string> Gunzip(std::string_view data, size_t max_bytes,
                                 ByteBudget::Lease* lease = nullptr);

}  // namespace ostrel::http

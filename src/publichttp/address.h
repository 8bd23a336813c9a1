// The rules that keep the public web client on public HTTPS servers: which IP addresses may be
// dialled and which addresses may be asked for at all.
//
//   if (!publichttp::PublicAddress(bytes)) return base::Fail(publichttp::kErrRejected);
//   if (auto s = publichttp::ValidateURL(url); !s) ...  // s.error().Is(kErrRejected)
#pragma once

#include <array>
#include <boost/url/url_view.hpp>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"

namespace ostrel::publichttp {

// Every refusal of this package; callers test for it through any wrapping.
inline constexpr base::ErrorKind kErrRejected{"destination is not a public HTTPS address"};

// An address prefix: 4 or 16 bytes and the number of leading bits that count.
struct Prefix {
  std::vector<uint8_t> bytes;
  int bits = 0;
};

// The ranges that are never dialled beyond the private, loopback, link-local and multicast ones:
// shared, documentation, benchmark, reserved and translation addresses, in a fixed order.
const std::vector<Prefix>& BlockedPrefixes();

// Whether an IP address (4 or 16 bytes; an IPv4-mapped one counts as its IPv4 address) may be
// dialled.
bool PublicAddress(std::span<const uint8_t> ip);

// Nothing when `u` is an https address with a host, no user information (not even an empty
// one), no fragment and no port but 443; kErrRejected otherwise. Resolves nothing.
base::Status ValidateURL(boost::urls::url_view u);

}  // namespace ostrel::publichttp

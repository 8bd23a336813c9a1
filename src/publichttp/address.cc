/*
 * Decides whether an IP address counts as public and whether a URL has the accepted form.
 * PublicAddress applies the rules of the address family, then the table of blocked prefixes, and
 * refuses at the first match. ValidateURL reads only the URL and resolves no host, so neither
 * check replaces the other.
 */
#include "publichttp/address.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace ostrel::publichttp {

namespace {

Prefix ParsePrefix(std::string_view text) {
  auto slash = text.find('/');
  std::string addr(text.substr(0, slash));
  Prefix p;
  p.bits = std::atoi(std::string(text.substr(slash + 1)).c_str());
  uint8_t buf[16];
  if (inet_pton(AF_INET, addr.c_str(), buf) == 1) {
    p.bytes.assign(buf, buf + 4);
  } else if (inet_pton(AF_INET6, addr.c_str(), buf) == 1) {
    p.bytes.assign(buf, buf + 16);
  } else {
    std::abort();  // the table below is fixed: a typo must not start
  }
  if (p.bits < 0 || p.bits > static_cast<int>(p.bytes.size()) * 8) std::abort();
  return p;
}

bool Contains(const Prefix& p, std::span<const uint8_t> ip) {
  if (p.bytes.size() != ip.size()) return false;
  int full = p.bits / 8;
  if (std::memcmp(p.bytes.data(), ip.data(), full) != 0) return false;
  int rest = p.bits % 8;
  // Returning here also keeps a full-length prefix from reading one byte past the end.
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xFF << (8 - rest));
  return (p.bytes[full] & mask) == (ip[full] & mask);
}

bool PublicV4(std::span<const uint8_t> a) {
  uint32_t v = (uint32_t{a[0]} << 24) | (uint32_t{a[1]} << 16) | (uint32_t{a[2]} << 8) | a[3];
  if (v == 0 || v == 0xFFFFFFFF) return false;  // unspecified, broadcast
  if (a[0] == 127) return false;                // loopback
  if (a[0] == 10) return false;                 // private
  // The mask covers 172.16 to 172.31.
  if (a[0] == 172 && (a[1] & 0xF0) == 16) return false;
  if (a[0] == 192 && a[1] == 168) return false;
  if (a[0] == 169 && a[1] == 254) return false;  // link-local
  if ((a[0] & 0xF0) == 224) return false;        // multicast, link-local multicast too
  return true;
}

bool PublicV6(std::span<const uint8_t> a) {
  static constexpr uint8_t kZero[16] = {};
  // Refuses :: and ::1.
  if (std::memcmp(a.data(), kZero, 15) == 0 && (a[15] == 0 || a[15] == 1)) return false;
  if (a[0] == 0xFF) return false;                           // multicast
  if (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) return false;  // link-local
  if ((a[0] & 0xFE) == 0xFC) return false;                  // unique local (private)
  return true;
}

}  // namespace

const std::vector<Prefix>& BlockedPrefixes() {
  // Built on first use and never freed, so it stays valid while the program exits.
  static const std::vector<Prefix>* prefixes = [] {
    auto* v = new std::vector<Prefix>;
    for (std::string_view p :
         {"0.0.0.0/8", "100.64.0.0/10", "192.0.0.0/24", "192.0.2.0/24", "198.18.0.0/15",
          "198.51.100.0/24", "203.0.113.0/24", "240.0.0.0/4", "64:ff9b::/96", "64:ff9b:1::/48",
          "2001::/32", "2001:db8::/32", "2002::/16"}) {
      v->push_back(ParsePrefix(p));
    }
    return v;
  }();
  return *prefixes;
}

bool PublicAddress(std::span<const uint8_t> ip) {
  if (ip.size() == 16) {
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(ip.data(), kMapped, 12) == 0) ip = ip.subspan(12);
  }
  if (ip.size() == 4) {
    if (!PublicV4(ip)) return false;
  } else if (ip.size() == 16) {
    if (!PublicV6(ip)) return false;
  } else {
    return false;
  }
  for (const Prefix& p : BlockedPrefixes()) {
    if (Contains(p, ip)) return false;
  }
  return true;
}

base::Status ValidateURL(boost::urls::url_view u) {
  std::string scheme(u.scheme());
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "https") return base::Fail(kErrRejected);
  if (u.host_address().empty()) return base::Fail(kErrRejected);
  if (u.has_userinfo()) return base::Fail(kErrRejected);
  if (!u.fragment().empty()) return base::Fail(kErrRejected);
  // A port may be absent or 443; 8443 is rejected.
  if (!u.port().empty() && u.port() != "443") return base::Fail(kErrRejected);
  return {};
}

}  // namespace ostrel::publichttp

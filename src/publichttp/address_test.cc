/*
 * Puts literal tables of IP addresses and URLs to PublicAddress and ValidateURL and compares each
 * verdict with the expected one. IP text is first turned into raw bytes of the matching length,
 * and URLs are parsed before they are judged. The size and order of the blocked ranges are pinned
 * by a test of their own, so an added or removed range fails there even if no table row falls
 * inside it.
 */
#include "publichttp/address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <boost/url/parse.hpp>
#include <string>
#include <vector>

namespace ostrel::publichttp {
namespace {

std::vector<uint8_t> IP(const std::string& text) {
  uint8_t buf[16];
  if (inet_pton(AF_INET, text.c_str(), buf) == 1) return {buf, buf + 4};
  if (inet_pton(AF_INET6, text.c_str(), buf) == 1) return {buf, buf + 16};
  ADD_FAILURE() << "not an IP: " << text;
  return {};
}

TEST(PublicAddressTest, Table) {
  struct Case {
    const char* ip;
    bool public_;
  } cases[] = {
      {"8.8.8.8", true},
      {"93.184.216.34", true},
      {"2606:4700::1", true},
      {"::ffff:8.8.8.8", true},
      // private
      {"10.0.0.5", false},
      {"10.1.2.3", false},
      {"172.16.0.1", false},
      {"172.31.255.255", false},
      {"192.168.1.1", false},
      {"fd00::1", false},
      {"fc00::1", false},
      // loopback
      {"127.0.0.1", false},
      {"127.255.0.1", false},
      {"::1", false},
      // link-local and multicast
      {"169.254.169.254", false},
      {"169.254.1.1", false},
      {"fe80::1", false},
      {"224.0.0.1", false},
      {"239.1.2.3", false},
      {"ff02::1", false},
      {"ff0e::1", false},
      // unspecified and broadcast
      {"0.0.0.0", false},
      {"::", false},
      {"255.255.255.255", false},
      // IPv4-mapped: judged as the IPv4 address
      {"::ffff:127.0.0.1", false},
      {"::ffff:10.0.0.1", false},
      {"::ffff:169.254.169.254", false},
      // the blocked prefixes
      {"0.1.2.3", false},
      {"100.64.0.1", false},
      {"100.127.255.255", false},
      {"192.0.0.8", false},
      {"192.0.2.7", false},
      {"198.18.0.1", false},
      {"198.19.255.255", false},
      {"198.51.100.1", false},
      {"203.0.113.9", false},
      {"240.0.0.1", false},
      {"64:ff9b::808:808", false},  // NAT64 of a public address
      {"64:ff9b::7f00:1", false},   // NAT64 of loopback
      {"64:ff9b:1::1", false},
      {"2001::1", false},  // Teredo
      {"2001:db8::1", false},
      {"2002::1", false},         // 6to4
      {"2002:7f00:1::1", false},  // 6to4 of loopback
      // just outside the ranges
      {"100.128.0.1", true},
      {"172.32.0.1", true},
      {"198.20.0.1", true},
      {"2001:1::1", true},
      {"2003::1", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PublicAddress(IP(c.ip)), c.public_) << c.ip;
  }
}

TEST(PublicAddressTest, OtherLengthsAreNotPublic) {
  std::vector<uint8_t> none;
  std::vector<uint8_t> five = {8, 8, 8, 8, 8};
  EXPECT_FALSE(PublicAddress(none));
  EXPECT_FALSE(PublicAddress(five));
}

TEST(BlockedPrefixesTest, ThirteenInOrder) {
  const auto& p = BlockedPrefixes();
  ASSERT_EQ(p.size(), 13u);
  // The samples sit at both ends of the list and at its turn from IPv4 (index 7) to IPv6 (index
  // 8).
  EXPECT_EQ(p[0].bytes, IP("0.0.0.0"));
  EXPECT_EQ(p[0].bits, 8);
  EXPECT_EQ(p[7].bytes, IP("240.0.0.0"));
  EXPECT_EQ(p[8].bytes, IP("64:ff9b::"));
  EXPECT_EQ(p[8].bits, 96);
  EXPECT_EQ(p[12].bytes, IP("2002::"));
  EXPECT_EQ(p[12].bits, 16);
}

// The port rows fix two edge cases: a colon with nothing after it passes, while "0443" is refused
// although its number is 443.
TEST(ValidateURLTest, Table) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://example.com/", true},
      {"https://example.com", true},
      {"https://example.com:443/a?b=c", true},
      {"HTTPS://example.com/", true},
      {"https://example.com:/", true},
      {"https://[2606:4700::1]/", true},
      // IP literals are the dial guard's work
      {"https://127.0.0.1/", true},
      {"https://example.com:8443/", false},
      {"https://example.com:0443/", false},
      {"http://example.com/", false},
      {"ftp://example.com/", false},
      {"https://user@example.com/", false},
      {"https://user:pw@example.com/", false},
      {"https://@example.com/", false},
      {"https://example.com/#top", false},
      {"https:///path", false},
      {"https:path", false},
  };
  for (const Case& c : cases) {
    auto u = boost::urls::parse_uri(c.url);
    // Each row has to parse, so that a refusal below comes from ValidateURL and not from the
    // parser.
    ASSERT_TRUE(u) << c.url;
    auto s = ValidateURL(*u);
    EXPECT_EQ(s.has_value(), c.ok) << c.url;
    if (!s) {
      EXPECT_TRUE(s.error().Is(kErrRejected)) << c.url;
    }
  }
}

}  // namespace
}  // namespace ostrel::publichttp

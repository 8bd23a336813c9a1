/*
 * Checks the format functions against lists of strings that must pass and strings that must fail,
 * most of the latter breaking a single rule. The loops print the string at fault, so one run shows
 * every wrong answer.
 */
#include "validate/formats.h"

#include <gtest/gtest.h>

namespace ostrel::validate {
namespace {

TEST(FormatsTest, Uri) {
  for (const char* ok :
       {"https://example.com", "https://example.com/a/b?c=d&e#f", "mailto:someone@example.com",
        "urn:isbn:0451450523", "file:///tmp/x", "https://user:pw@host:8080/", "https://[::1]/",
        "https://[fe80::1%25en0]/", "https://h/%C3%A9", "a+b.c-d:x", "https://example.com:/"}) {
    EXPECT_TRUE(IsUri(ok)) << ok;
  }
  for (const char* bad : {"", "example.com", "/path", "//host/path", "1http://x", "https://a b",
                          "https://x/%zz", "https://[::1", "https://h/\xc3\xa9", "https://x#a#b",
                          "https://host:80a/", "https://%ff/"}) {
    EXPECT_FALSE(IsUri(bad)) << bad;
  }
  EXPECT_TRUE(IsUriRef("./a/b?c"));
  // An empty reference is valid through the empty path, while an empty URI fails for want of a
  // scheme.
  EXPECT_TRUE(IsUriRef(""));
  EXPECT_TRUE(IsUriRef("//host/x"));
  // The space rules it out as a URI, and the colon in its first segment as a relative path.
  EXPECT_FALSE(IsUriRef("a:b:c d"));
}

TEST(FormatsTest, Email) {
  for (const char* ok : {"a@b", "first.last+tag@example.co.uk", "x_y!#$%&'*+/=?^`{|}~-@h-1.io"}) {
    EXPECT_TRUE(IsEmail(ok)) << ok;
  }
  for (const char* bad :
       {"", "a", "@b", "a@", "a@b@c", "a b@c", "a@-b.c", "a@b-.c", "a@b..c", "<a@b>", "a@b.c."}) {
    EXPECT_FALSE(IsEmail(bad)) << bad;
  }
}

TEST(FormatsTest, UuidsHostnamesAndAddresses) {
  EXPECT_TRUE(IsUuid("0f8fad5b-d9cb-469f-a165-70867728950e"));
  EXPECT_TRUE(IsUuid("0F8FAD5B-D9CB-469F-A165-70867728950E"));
  // One digit short, so it fails on length; the next has the right length but an 'x' where the
  // first dash belongs.
  EXPECT_FALSE(IsUuid("0f8fad5b-d9cb-469f-a165-70867728950"));
  EXPECT_FALSE(IsUuid("0f8fad5bxd9cb-469f-a165-70867728950e"));
  EXPECT_FALSE(IsUuid("{0f8fad5b-d9cb-469f-a165-70867728950e}"));
  EXPECT_TRUE(IsTrimmedUuid("0f8fad5bd9cb469fa16570867728950e"));
  EXPECT_FALSE(IsTrimmedUuid("0f8fad5b-d9cb-469f-a165-70867728950e"));
  EXPECT_TRUE(IsHostname("example.com."));
  EXPECT_FALSE(IsHostname("example.123"));
  EXPECT_FALSE(IsHostname("-a.com"));
  EXPECT_TRUE(IsIp("192.168.0.1", 4));
  EXPECT_FALSE(IsIp("192.168.0.01", 4));
  EXPECT_FALSE(IsIp("256.1.1.1", 0));
  EXPECT_TRUE(IsIp("2001:db8::1", 6));
  // Version 0 tries IPv4 first and then accepts this as IPv6 with a zone.
  EXPECT_TRUE(IsIp("fe80::1%en0", 0));
  EXPECT_FALSE(IsIp("fe80::1%", 6));
  EXPECT_FALSE(IsIp("::1", 4));
}

}  // namespace
}  // namespace ostrel::validate

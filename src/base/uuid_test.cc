/*
 * Checks UUIDs against fixed name-based values, the version and variant bits of random ones, and
 * the text form in both directions, including the exact error messages.
 */
#include "base/uuid.h"

#include <gtest/gtest.h>

#include <set>

namespace ostrel::base {
namespace {

TEST(UuidTest, NameBasedKnownValues) {
  struct Case {
    const Uuid* space;
    std::string name;
    std::string want;
  };
  // With the empty name, only the 16 bytes of the name space are hashed.
  const Case cases[] = {
      {&kNamespaceDns, "www.example.com", "2ed6657d-e927-568b-95e1-2665a8aea6a2"},
      {&kNamespaceDns, "python.org", "886313e1-3b8a-5372-9b90-0c9aee199e5d"},
      {&kNamespaceDns, "", "4ebd0208-8328-5d69-8c44-ec50939c0967"},
      {&kNamespaceUrl, "https://example.com/a", "6639460f-3425-5329-8097-a58f06127860"},
  };
  for (const auto& c : cases) {
    Uuid u = Uuid::NewSha1(*c.space, c.name);
    EXPECT_EQ(u.String(), c.want) << c.name;
    EXPECT_EQ(u.version(), 5);
  }
}

TEST(UuidTest, RandomOnesAreVersion4AndDistinct) {
  std::set<Uuid> seen;
  for (int i = 0; i < 100; ++i) {
    Uuid u = Uuid::NewRandom();
    EXPECT_EQ(u.version(), 4);
    EXPECT_EQ(u.bytes()[8] & 0xC0, 0x80);  // RFC 4122 variant
    seen.insert(u);
  }
  // The set drops duplicates, so 100 entries mean no repeat; with 122 random bits a chance
  // collision is not a practical concern.
  EXPECT_EQ(seen.size(), 100u);
}

TEST(UuidTest, ParsesAndFormatsTheTextForm) {
  auto u = Uuid::Parse("6BA7B810-9DAD-11D1-80B4-00C04FD430C8");
  ASSERT_TRUE(u);
  EXPECT_EQ(*u, kNamespaceDns);
  EXPECT_EQ(u->String(), "6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  EXPECT_TRUE(Uuid().is_nil());
  EXPECT_EQ(Uuid().String(), "00000000-0000-0000-0000-000000000000");

  // Length is checked before format, so the 32 digits without hyphens report their length. The
  // last three have 36 characters and fail later: '_' stands where a hyphen belongs, and 'g' and
  // '{' are not hex digits.
  const std::pair<std::string, std::string> bad[] = {
      {"", "invalid UUID length: 0"},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c", "invalid UUID length: 35"},
      {"6ba7b8109dad11d180b400c04fd430c8", "invalid UUID length: 32"},
      {"6ba7b810-9dad-11d1-80b4_00c04fd430c8", "invalid UUID format"},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430cg", "invalid UUID format"},
      {"{ba7b810-9dad-11d1-80b4-00c04fd430c8", "invalid UUID format"},
  };
  for (const auto& [text, msg] : bad) {
    auto r = Uuid::Parse(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_TRUE(r.error().Is(kInvalidUuid));
    EXPECT_EQ(r.error().Message(), msg);
  }
}

}  // namespace
}  // namespace ostrel::base

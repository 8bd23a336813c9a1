/*
 * Checks the reading functions directly against literal enum values, amounts and times, with unset
 * values and integer extremes beside ordinary input. The permission cases run both permission
 * functions on one tool, since their answers have to fit together.
 */
#include "cloud/readings.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace ostrel::cloud {
namespace {

TEST(ReadingsTest, SharedAndOwn) {
  EXPECT_TRUE(SharedWithOrganization(v1::ORGANIZATION_ACCESS_VIEW));
  EXPECT_TRUE(SharedWithOrganization(v1::ORGANIZATION_ACCESS_EDIT));
  EXPECT_FALSE(SharedWithOrganization(v1::ORGANIZATION_ACCESS_NONE));
  EXPECT_FALSE(SharedWithOrganization(v1::ORGANIZATION_ACCESS_UNSPECIFIED));
  EXPECT_TRUE(OwnItem(v1::ACCESS_LEVEL_OWNER));
  EXPECT_FALSE(OwnItem(v1::ACCESS_LEVEL_EDIT));
  EXPECT_FALSE(OwnItem(v1::ACCESS_LEVEL_UNSPECIFIED));
}

TEST(ReadingsTest, ConnectorSignInAndPermissions) {
  // The unset value counts as a need here, while unset access above counts as not shared.
  EXPECT_TRUE(NeedsSignIn(v1::CONNECTOR_AUTHENTICATION_UNSPECIFIED));
  EXPECT_TRUE(NeedsSignIn(v1::CONNECTOR_AUTHENTICATION_REQUIRED));
  EXPECT_TRUE(NeedsSignIn(v1::CONNECTOR_AUTHENTICATION_WHEN_NEEDED));
  EXPECT_FALSE(NeedsSignIn(v1::CONNECTOR_AUTHENTICATION_NONE));

  struct Case {
    v1::ConnectorToolPermission permission, fallback, in_force;
    bool chosen;
  };
  const Case cases[] = {
      {v1::CONNECTOR_TOOL_PERMISSION_UNSPECIFIED, v1::CONNECTOR_TOOL_PERMISSION_OFF,
       v1::CONNECTOR_TOOL_PERMISSION_OFF, false},
      {v1::CONNECTOR_TOOL_PERMISSION_ALLOW, v1::CONNECTOR_TOOL_PERMISSION_OFF,
       v1::CONNECTOR_TOOL_PERMISSION_ALLOW, true},
      {v1::CONNECTOR_TOOL_PERMISSION_UNSPECIFIED, v1::CONNECTOR_TOOL_PERMISSION_ALLOW,
       v1::CONNECTOR_TOOL_PERMISSION_ALLOW, false},
      {v1::CONNECTOR_TOOL_PERMISSION_ASK, v1::CONNECTOR_TOOL_PERMISSION_ALLOW,
       v1::CONNECTOR_TOOL_PERMISSION_ASK, true},
  };
  // Where a permission is chosen, the fallback differs from it, so returning the wrong field
  // fails. The two unset rows have different fallbacks, which rules out a fixed answer.
  for (const auto& c : cases) {
    v1::ConnectorTool tool;
    tool.set_permission(c.permission);
    tool.set_default_permission(c.fallback);
    EXPECT_EQ(PermissionInForce(tool), c.in_force) << c.permission << "/" << c.fallback;
    EXPECT_EQ(ChosenByPerson(tool), c.chosen) << c.permission << "/" << c.fallback;
  }
}

TEST(ReadingsTest, CreditsAreTenthsOfUnits) {
  EXPECT_EQ(CreditsText(25), "2.5");
  EXPECT_EQ(CreditsText(10), "1");
  EXPECT_EQ(CreditsText(0), "0");
  EXPECT_EQ(CreditsText(5), "0.5");
  EXPECT_EQ(CreditsText(-15), "-1.5");
  EXPECT_EQ(CreditsText(1234567), "123456.7");
  // The magnitude 9223372036854775808 splits into 922337203685477580 and 8.
  EXPECT_EQ(CreditsText(std::numeric_limits<int64_t>::min()), "-922337203685477580.8");
}

TEST(ReadingsTest, AbsentTimestampIsTheEpoch) {
  EXPECT_EQ(UnixMillis(google::protobuf::Timestamp()), 0);
  google::protobuf::Timestamp t;
  t.set_seconds(1735787045);
  // 678.9 milliseconds: the division drops the fraction, leaving 678.
  t.set_nanos(678'900'000);
  EXPECT_EQ(UnixMillis(t), 1735787045678);
  // A tenth of the largest value still overflows when multiplied by 1000, so this takes the
  // saturating branch for positive seconds.
  t.set_seconds(std::numeric_limits<int64_t>::max() / 10);
  EXPECT_EQ(UnixMillis(t), std::numeric_limits<int64_t>::max());
}

}  // namespace
}  // namespace ostrel::cloud

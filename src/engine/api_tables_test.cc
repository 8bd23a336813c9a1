/*
 * Checks the translations and setting ids against literal expectations. The enum tests run a table
 * of cases through each function and add values without a counterpart, which must come out as
 * unspecified. The setting id is compared with a value computed elsewhere, so a change in how it
 * is built shows up even if the function still agrees with itself.
 */
#include "engine/api_tables.h"

#include <gtest/gtest.h>

namespace ostrel::engine {
namespace {

namespace ev1 = ostrel::engine::v1;
namespace cv1 = ostrel::v1;
namespace cv2 = ostrel::v2;

TEST(Roles, TranslateTheCloudsRolesAndNothingElse) {
  // The input side is a plain int so that 42, which is no role, can stand beside the named values;
  // the loop casts it just before the call.
  const std::pair<int, ev1::Role> cases[] = {
      {cv1::MEMBERSHIP_ROLE_OWNER, ev1::ROLE_OWNER},
      {cv1::MEMBERSHIP_ROLE_ADMIN, ev1::ROLE_ADMIN},
      {cv1::MEMBERSHIP_ROLE_MEMBER, ev1::ROLE_MEMBER},
      {cv1::MEMBERSHIP_ROLE_UNSPECIFIED, ev1::ROLE_UNSPECIFIED},
      {42, ev1::ROLE_UNSPECIFIED},
  };
  for (const auto& [from, to] : cases) {
    // The streamed number tells which row failed, since all rows share this one line.
    EXPECT_EQ(RoleOf(static_cast<cv1::MembershipRole>(from)), to) << from;
  }
}

TEST(CloudProviders, TranslateGoogleAndMicrosoftBothWaysAndNothingElse) {
  struct Case {
    int cloud;
    ev1::CloudProvider engine;
  };
  // Besides the two providers, the rows try the unspecified value, a number above the known ones
  // and a negative number; the last three must all give unspecified.
  const Case forward[] = {
      {cv2::CLOUD_PROVIDER_GOOGLE, ev1::CLOUD_PROVIDER_GOOGLE},
      {cv2::CLOUD_PROVIDER_MICROSOFT, ev1::CLOUD_PROVIDER_MICROSOFT},
      {cv2::CLOUD_PROVIDER_UNSPECIFIED, ev1::CLOUD_PROVIDER_UNSPECIFIED},
      {3, ev1::CLOUD_PROVIDER_UNSPECIFIED},
      {-1, ev1::CLOUD_PROVIDER_UNSPECIFIED},
  };
  for (const auto& c : forward) {
    EXPECT_EQ(CloudProviderOf(static_cast<cv2::CloudProvider>(c.cloud)), c.engine) << c.cloud;
  }
  // Connecting looks the table up backwards: an engine value without a counterpart is 0.
  const std::pair<int, cv2::CloudProvider> backward[] = {
      {ev1::CLOUD_PROVIDER_GOOGLE, cv2::CLOUD_PROVIDER_GOOGLE},
      {ev1::CLOUD_PROVIDER_MICROSOFT, cv2::CLOUD_PROVIDER_MICROSOFT},
      {ev1::CLOUD_PROVIDER_UNSPECIFIED, cv2::CLOUD_PROVIDER_UNSPECIFIED},
      {7, cv2::CLOUD_PROVIDER_UNSPECIFIED},
  };
  for (const auto& [engine, cloud] : backward) {
    EXPECT_EQ(CloudProviderFor(static_cast<ev1::CloudProvider>(engine)), cloud) << engine;
  }
}

// Six rows pair each state with its namesake, and the last two, unspecified and 7, must both end
// as unspecified.
TEST(CloudSourceStates, KeepNumberAndNameOfTheSixStates) {
  const std::pair<int, ev1::CloudSourceState> cases[] = {
      {cv2::CLOUD_SOURCE_STATE_ESTIMATING, ev1::CLOUD_SOURCE_STATE_ESTIMATING},
      {cv2::CLOUD_SOURCE_STATE_ESTIMATED, ev1::CLOUD_SOURCE_STATE_ESTIMATED},
      {cv2::CLOUD_SOURCE_STATE_INDEXING, ev1::CLOUD_SOURCE_STATE_INDEXING},
      {cv2::CLOUD_SOURCE_STATE_INDEXED, ev1::CLOUD_SOURCE_STATE_INDEXED},
      {cv2::CLOUD_SOURCE_STATE_WAITING_FOR_CAPACITY, ev1::CLOUD_SOURCE_STATE_WAITING_FOR_CAPACITY},
      {cv2::CLOUD_SOURCE_STATE_FAILED, ev1::CLOUD_SOURCE_STATE_FAILED},
      {cv2::CLOUD_SOURCE_STATE_UNSPECIFIED, ev1::CLOUD_SOURCE_STATE_UNSPECIFIED},
      {7, ev1::CLOUD_SOURCE_STATE_UNSPECIFIED},
  };
  for (const auto& [from, to] : cases) {
    EXPECT_EQ(CloudSourceStateOf(static_cast<cv2::CloudSourceState>(from)), to) << from;
    // Names are compared for translated states alone: unspecified and 7 share one engine result,
    // so their names cannot both be expected to agree with it.
    if (to != ev1::CLOUD_SOURCE_STATE_UNSPECIFIED) {
      // Comparing names as text catches a row that pairs two different states, even if the
      // expectation above repeats the same mix-up.
      EXPECT_EQ(ev1::CloudSourceState_Name(to),
                cv2::CloudSourceState_Name(static_cast<cv2::CloudSourceState>(from)));
    }
  }
}

// Every word goes through all three functions, so the test also shows that a word of one table
// means nothing to the others. For example, "storage" is a wait reason but neither a scan stage
// nor a card failure.
TEST(IndexWords, BecomeTheEnginesEnumsAndAnUnknownWordIsUnspecified) {
  struct Case {
    std::string_view word;
    ev1::ScanStage stage;
    ev1::WaitReason wait;
    ev1::CardFailure card;
  };
  // "connection" is the one row with two specified results, as it is both a wait reason and a card
  // failure. The empty word and "Reading" match nowhere, the latter because case counts.
  const Case cases[] = {
      {"reading", ev1::SCAN_STAGE_READING, ev1::WAIT_REASON_UNSPECIFIED,
       ev1::CARD_FAILURE_UNSPECIFIED},
      {"embedding", ev1::SCAN_STAGE_PREPARING_SEARCH, ev1::WAIT_REASON_UNSPECIFIED,
       ev1::CARD_FAILURE_UNSPECIFIED},
      {"describing", ev1::SCAN_STAGE_DESCRIBING, ev1::WAIT_REASON_UNSPECIFIED,
       ev1::CARD_FAILURE_UNSPECIFIED},
      {"finding", ev1::SCAN_STAGE_FINDING, ev1::WAIT_REASON_UNSPECIFIED,
       ev1::CARD_FAILURE_UNSPECIFIED},
      {"checking", ev1::SCAN_STAGE_CHECKING, ev1::WAIT_REASON_UNSPECIFIED,
       ev1::CARD_FAILURE_UNSPECIFIED},
      {"waiting", ev1::SCAN_STAGE_WAITING, ev1::WAIT_REASON_UNSPECIFIED,
       ev1::CARD_FAILURE_UNSPECIFIED},
      {"index_pages", ev1::SCAN_STAGE_UNSPECIFIED, ev1::WAIT_REASON_INDEX_PAGES,
       ev1::CARD_FAILURE_UNSPECIFIED},
      {"storage", ev1::SCAN_STAGE_UNSPECIFIED, ev1::WAIT_REASON_STORAGE,
       ev1::CARD_FAILURE_UNSPECIFIED},
      {"connection", ev1::SCAN_STAGE_UNSPECIFIED, ev1::WAIT_REASON_NO_CONNECTION,
       ev1::CARD_FAILURE_NO_CONNECTION},
      {"credits", ev1::SCAN_STAGE_UNSPECIFIED, ev1::WAIT_REASON_UNSPECIFIED,
       ev1::CARD_FAILURE_NO_CREDITS},
      {"failed", ev1::SCAN_STAGE_UNSPECIFIED, ev1::WAIT_REASON_UNSPECIFIED,
       ev1::CARD_FAILURE_OTHER},
      {"", ev1::SCAN_STAGE_UNSPECIFIED, ev1::WAIT_REASON_UNSPECIFIED,
       ev1::CARD_FAILURE_UNSPECIFIED},
      {"Reading", ev1::SCAN_STAGE_UNSPECIFIED, ev1::WAIT_REASON_UNSPECIFIED,
       ev1::CARD_FAILURE_UNSPECIFIED},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ScanStageOf(c.word), c.stage) << c.word;
    EXPECT_EQ(WaitReasonOf(c.word), c.wait) << c.word;
    EXPECT_EQ(CardFailureOf(c.word), c.card) << c.word;
  }
}

// The expected text pins the namespace, the order of the parts and the separators together;
// changing one of them would give settings already stored under the old ids new ones. The 5 that
// opens the third group, "56d0", is the UUID version for SHA-1 names.
TEST(SettingId, IsTheNameBasedUuidOfUserOrganizationAndKey) {
  // Computed apart: uuid.uuid5(UUID("4f1f6a3e-..."), "u-1\no-1\nlanguage") in Python.
  EXPECT_EQ(SettingId("u-1", "o-1", "language"), "7be6b923-2588-56d0-8251-fef0f9f83362");
  // The second call reuses the namespace parsed by the first and must still give the same id.
  EXPECT_EQ(SettingId("u-1", "o-1", "language"), SettingId("u-1", "o-1", "language"));
  // Just the organization differs here, so one user's setting is separate in each organization.
  EXPECT_NE(SettingId("u-1", "o-1", "language"), SettingId("u-1", "o-2", "language"));
  // The separators keep "ab"+"c" apart from "a"+"bc".
  EXPECT_NE(SettingId("ab", "c", "k"), SettingId("a", "bc", "k"));
}

// One path has an ordinary folder name, the other ends in ".app" and need not exist; neither the
// name nor the disk changes the answer.
TEST(IsPackage, NoFolderIsAPackageOnThisPlatform) {
  EXPECT_FALSE(IsPackage("/tmp"));
  EXPECT_FALSE(IsPackage("/nonexistent/Thing.app"));
}

}  // namespace
}  // namespace ostrel::engine

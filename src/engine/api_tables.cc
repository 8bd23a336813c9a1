/*
 * Translates cloud enums and the local index's words into engine enums, and derives the ids of
 * synced settings. Providers and source states are found by scanning constant arrays of pairs,
 * roles by a switch, and words through one shared map lookup. A value without an entry becomes the
 * target enum's unspecified value, so callers get a usable enum for input newer than these tables.
 */
#include "engine/api_tables.h"

#include <map>
#include <utility>

namespace ostrel::engine {

namespace {

namespace ev1 = ostrel::engine::v1;
namespace cv2 = ostrel::v2;

// Both directions read these rows and the first match wins, so a provider must stand at most once
// on either side to survive a round trip.
constexpr std::pair<cv2::CloudProvider, ev1::CloudProvider> kCloudProviders[] = {
    {cv2::CLOUD_PROVIDER_GOOGLE, ev1::CLOUD_PROVIDER_GOOGLE},
    {cv2::CLOUD_PROVIDER_MICROSOFT, ev1::CLOUD_PROVIDER_MICROSOFT},
};

// A state added to the cloud's enum reads as unspecified until it has a row here.
constexpr std::pair<cv2::CloudSourceState, ev1::CloudSourceState> kCloudSourceStates[] = {
    {cv2::CLOUD_SOURCE_STATE_ESTIMATING, ev1::CLOUD_SOURCE_STATE_ESTIMATING},
    {cv2::CLOUD_SOURCE_STATE_ESTIMATED, ev1::CLOUD_SOURCE_STATE_ESTIMATED},
    {cv2::CLOUD_SOURCE_STATE_INDEXING, ev1::CLOUD_SOURCE_STATE_INDEXING},
    {cv2::CLOUD_SOURCE_STATE_INDEXED, ev1::CLOUD_SOURCE_STATE_INDEXED},
    {cv2::CLOUD_SOURCE_STATE_WAITING_FOR_CAPACITY, ev1::CLOUD_SOURCE_STATE_WAITING_FOR_CAPACITY},
    {cv2::CLOUD_SOURCE_STATE_FAILED, ev1::CLOUD_SOURCE_STATE_FAILED},
};

}  // namespace

ostrel::engine::v1::Role RoleOf(ostrel::v1::MembershipRole role) {
  switch (role) {
    case ostrel::v1::MEMBERSHIP_ROLE_OWNER:
      return ostrel::engine::v1::ROLE_OWNER;
    case ostrel::v1::MEMBERSHIP_ROLE_ADMIN:
      return ostrel::engine::v1::ROLE_ADMIN;
    case ostrel::v1::MEMBERSHIP_ROLE_MEMBER:
      return ostrel::engine::v1::ROLE_MEMBER;
    default:
      return ostrel::engine::v1::ROLE_UNSPECIFIED;
  }
}

ev1::CloudProvider CloudProviderOf(cv2::CloudProvider provider) {
  for (const auto& [from, to] : kCloudProviders) {
    if (from == provider) return to;
  }
  return ev1::CLOUD_PROVIDER_UNSPECIFIED;
}

cv2::CloudProvider CloudProviderFor(ev1::CloudProvider provider) {
  for (const auto& [from, to] : kCloudProviders) {
    if (to == provider) return from;
  }
  return cv2::CLOUD_PROVIDER_UNSPECIFIED;
}

ev1::CloudSourceState CloudSourceStateOf(cv2::CloudSourceState state) {
  for (const auto& [from, to] : kCloudSourceStates) {
    if (from == state) return to;
  }
  return ev1::CLOUD_SOURCE_STATE_UNSPECIFIED;
}

namespace {

// The enum value of word in table, else the unspecified value (0).
template <typename E>
E Lookup(const std::map<std::string_view, E>& table, std::string_view word) {
  // The match is exact to the byte: "reading" is found, "Reading" is not.
  auto it = table.find(word);
  return it == table.end() ? E{} : it->second;
}

}  // namespace

ostrel::engine::v1::ScanStage ScanStageOf(std::string_view stage) {
  using namespace ostrel::engine::v1;
  // Built on the first call, which the language makes thread-safe, and never deleted, so a call
  // during program exit still finds it. The keys are views of string literals, which live as long
  // as the program.
  static const auto* table = new std::map<std::string_view, ScanStage>{
      {"reading", SCAN_STAGE_READING},       {"embedding", SCAN_STAGE_PREPARING_SEARCH},
      {"describing", SCAN_STAGE_DESCRIBING}, {"finding", SCAN_STAGE_FINDING},
      {"checking", SCAN_STAGE_CHECKING},     {"waiting", SCAN_STAGE_WAITING},
  };
  return Lookup(*table, stage);
}

ostrel::engine::v1::WaitReason WaitReasonOf(std::string_view reason) {
  using namespace ostrel::engine::v1;
  static const auto* table = new std::map<std::string_view, WaitReason>{
      {"index_pages", WAIT_REASON_INDEX_PAGES},
      {"storage", WAIT_REASON_STORAGE},
      {"connection", WAIT_REASON_NO_CONNECTION},
  };
  return Lookup(*table, reason);
}

ostrel::engine::v1::CardFailure CardFailureOf(std::string_view failure) {
  using namespace ostrel::engine::v1;
  // "connection" is also a wait reason; the two tables stay apart because the same word maps to a
  // different enum in each.
  static const auto* table = new std::map<std::string_view, CardFailure>{
      {"connection", CARD_FAILURE_NO_CONNECTION},
      {"credits", CARD_FAILURE_NO_CREDITS},
      {"failed", CARD_FAILURE_OTHER},
  };
  return Lookup(*table, failure);
}

std::string SettingId(std::string_view user, std::string_view organization, std::string_view key) {
  // The dereference relies on kSettingNamespace being a well-formed UUID. Changing it would change
  // the id of every setting.
  static const base::Uuid space = *base::Uuid::Parse(kSettingNamespace);
  std::string name;
  // The 2 counts the two newlines: "u-1", "o-1" and "language" need 3 + 3 + 8 + 2 = 16 bytes.
  name.reserve(user.size() + organization.size() + key.size() + 2);
  name.append(user).append("\n").append(organization).append("\n").append(key);
  return base::Uuid::NewSha1(space, name).String();
}

bool IsPackage(const std::string&) { return false; }

}  // namespace ostrel::engine

#include "engine/api_tables.h"

#include <map>

namespace ostrel::engine {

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

namespace {

// The enum value of word in table, else the unspecified value (0).
template <typename E>
E Lookup(const std::map<std::string_view, E>& table, std::string_view word) {
  auto it = table.find(word);
  return it == table.end() ? E{} : it->second;
}

}  // namespace

ostrel::engine::v1::ScanStage ScanStageOf(std::string_view stage) {
  using namespace ostrel::engine::v1;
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
  static const auto* table = new std::map<std::string_view, CardFailure>{
      {"connection", CARD_FAILURE_NO_CONNECTION},
      {"credits", CARD_FAILURE_NO_CREDITS},
      {"failed", CARD_FAILURE_OTHER},
  };
  return Lookup(*table, failure);
}

std::string SettingId(std::string_view user, std::string_view organization, std::string_view key) {
  static const base::Uuid space = *base::Uuid::Parse(kSettingNamespace);
  std::string name;
  name.reserve(user.size() + organization.size() + key.size() + 2);
  name.append(user).append("\n").append(organization).append("\n").append(key);
  return base::Uuid::NewSha1(space, name).String();
}

bool IsPackage(const std::string&) { return false; }

}  // namespace ostrel::engine

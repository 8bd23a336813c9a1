#include "engine/api_tables.h"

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

std::string SettingId(std::string_view user, std::string_view organization, std::string_view key) {
  static const base::Uuid space = *base::Uuid::Parse(kSettingNamespace);
  std::string name;
  name.reserve(user.size() + organization.size() + key.size() + 2);
  name.append(user).append("\n").append(organization).append("\n").append(key);
  return base::Uuid::NewSha1(space, name).String();
}

bool IsPackage(const std::string&) { return false; }

}  // namespace ostrel::engine

// The refresh token of the sign-in, kept in the system keychain: item service "Ostrel", item
// account the configured issuer.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"
#include "cloud/session.h"

namespace ostrel::engine {

inline constexpr std::string_view kKeychainService = "Ostrel";
// The most one keychain call may take; an unlock prompt left unanswered gives up then.
inline constexpr std::chrono::seconds kKeychainTimeout{60};

class KeychainTokenStore : public cloud::TokenStore {
 public:
  // `account` is the issuer the token belongs to.
  explicit KeychainTokenStore(std::string account) : account_(std::move(account)) {}

  // A missing item loads as an empty token.
  base::Result<std::string> Load() override;
  base::Status Save(const std::string& refresh_token) override;
  // Deleting a missing item succeeds.
  base::Status Delete() override;

 private:
  const std::string account_;
};

}  // namespace ostrel::engine

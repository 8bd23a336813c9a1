/*
 * Passes each token operation to the system keychain under one service name and this store's
 * account, each with a deadline of its own.
 */
#include "engine/keychain_token_store.h"

#include "base/context.h"
#include "keychain/keychain.h"

namespace ostrel::engine {

base::Result<std::string> KeychainTokenStore::Load() {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kKeychainTimeout);
  base::ScopedCancel end(cancel);
  auto token = keychain::Read(ctx, kKeychainService, account_);
  // Only not-found turns into an empty token; any other error goes back as it is, so a failed read
  // is not taken for a missing token.
  if (!token && token.error().Is(keychain::kErrNotFound)) return std::string();
  return token;
}

base::Status KeychainTokenStore::Save(const std::string& refresh_token) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kKeychainTimeout);
  base::ScopedCancel end(cancel);
  return keychain::Write(ctx, kKeychainService, account_, refresh_token);
}

base::Status KeychainTokenStore::Delete() {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kKeychainTimeout);
  base::ScopedCancel end(cancel);
  return keychain::Delete(ctx, kKeychainService, account_);
}

}  // namespace ostrel::engine

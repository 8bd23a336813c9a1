// The scripted cloud for a test of the engine binary, with one organization (kOrgA, "Studio
// Rossi", owned by the person) and the sign-in the app leaves in the keychain, so an engine
// started once it runs is signed in. Services of the cloud's own are registered before Start.
//
//   testing::SignedInCloud signed_in;
//   v2::Register(signed_in.cloud.rpc(), model);
//   ASSERT_TRUE(signed_in.Start());
//   ...
//   EXPECT_TRUE(signed_in.Forget());
#pragma once

#include <optional>

#include "engine/keychain_token_store.h"
#include "engine/scripted_cloud_test.h"

namespace ostrel::engine::testing {

class SignedInCloud {
 public:
  SignedInCloud() {
    account.Mount(cloud);
    account.SetOrganizations({Org(kOrgA, "Studio Rossi", ostrel::v1::MEMBERSHIP_ROLE_OWNER)});
  }

  // Starts the cloud and saves its refresh token in the keychain.
  bool Start() {
    if (!cloud.Start()) return false;
    keychain_.emplace(cloud.issuer());
    return keychain_->Save("refresh-0").has_value();
  }
  // Removes the sign-in from the keychain.
  base::Status Forget() {
    if (!keychain_) return {};
    return keychain_->Delete();
  }

  fakecloud::FakeCloud cloud;
  ScriptedCloud account;

 private:
  std::optional<KeychainTokenStore> keychain_;
};

}  // namespace ostrel::engine::testing

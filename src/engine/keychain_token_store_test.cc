// Runs against a real Secret Service: ctest starts engine_test beside a private bus and keyring
// daemon (keychain/with_keyring.sh).
#include "engine/keychain_token_store.h"

#include <gtest/gtest.h>

#include <string>

#include "base/context.h"
#include "base/uuid.h"
#include "keychain/keychain.h"

namespace ostrel::engine {
namespace {

class KeychainTokenStoreTest : public ::testing::Test {
 protected:
  // Each test has its own issuer, so runs never see each other's items.
  const std::string issuer_ = "https://issuer-" + base::Uuid::NewRandom().String() + ".test";
  const base::Context ctx_ = base::Context::Background();
};

TEST_F(KeychainTokenStoreTest, MissingItemLoadsAsEmptyToken) {
  KeychainTokenStore store(issuer_);
  auto token = store.Load();
  ASSERT_TRUE(token) << token.error().Message();
  EXPECT_EQ(*token, "");
}

TEST_F(KeychainTokenStoreTest, SavedTokenLoadsAndDeletes) {
  KeychainTokenStore store(issuer_);
  ASSERT_TRUE(store.Save("refresh-1"));
  ASSERT_TRUE(store.Save("refresh-2"));  // a rotated token replaces the old one
  EXPECT_EQ(store.Load().value_or("?"), "refresh-2");
  // A later run (a new store of the same issuer) finds it.
  EXPECT_EQ(KeychainTokenStore(issuer_).Load().value_or("?"), "refresh-2");

  ASSERT_TRUE(store.Delete());
  EXPECT_EQ(store.Load().value_or("?"), "");
  auto again = store.Delete();  // deleting a missing item succeeds
  EXPECT_TRUE(again) << again.error().Message();
}

TEST_F(KeychainTokenStoreTest, ItemIsServiceOstrelAccountIssuer) {
  KeychainTokenStore store(issuer_);
  ASSERT_TRUE(store.Save("refresh-1"));
  EXPECT_EQ(keychain::Read(ctx_, "Ostrel", issuer_).value_or("?"), "refresh-1");

  ASSERT_TRUE(keychain::Write(ctx_, "Ostrel", issuer_, "written-elsewhere"));
  EXPECT_EQ(store.Load().value_or("?"), "written-elsewhere");
  ASSERT_TRUE(store.Delete());
  EXPECT_TRUE(keychain::Read(ctx_, "Ostrel", issuer_).error().Is(keychain::kErrNotFound));
}

TEST_F(KeychainTokenStoreTest, IssuersAreKeptApart) {
  const std::string other = issuer_ + "/other";
  KeychainTokenStore one(issuer_), two(other);
  ASSERT_TRUE(one.Save("token-one"));
  ASSERT_TRUE(two.Save("token-two"));
  ASSERT_TRUE(one.Delete());
  EXPECT_EQ(one.Load().value_or("?"), "");
  EXPECT_EQ(two.Load().value_or("?"), "token-two");
  ASSERT_TRUE(two.Delete());
}

TEST_F(KeychainTokenStoreTest, OtherKeychainErrorsAreReturned) {
  // An issuer that cannot name an item is a failure of every call, not a missing token.
  KeychainTokenStore store("");
  EXPECT_FALSE(store.Load());
  EXPECT_FALSE(store.Save("refresh-1"));
  EXPECT_FALSE(store.Delete());
}

}  // namespace
}  // namespace ostrel::engine

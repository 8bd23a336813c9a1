// The person's sign-in against a real issuer (npm oidc-provider on loopback), the test acting as
// the browser: discovery, the authorization code with PKCE (S256) at the loopback /callback, the
// code exchange, refresh with rotation, revocation at sign-out and the invalid grant that
// follows, a wrong state; the refresh token kept in a private gnome-keyring, read back with
// secret-tool.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "base/clock.h"
#include "cloud/client.h"
#include "cloud/errors.h"
#include "cloud/sign_in.h"
#include "engine/keychain_token_store.h"
#include "fakecloud/fake_cloud.h"
#include "http/client.h"
#include "http/query.h"
#include "ostrel/v1/account_service.connect.h"
#include "standin.h"

namespace ostrel::cloud {
namespace {

// What secret-tool finds for the sign-in of `issuer` ("" when nothing).
std::string SecretTool(const std::string& issuer) {
  std::string command = "secret-tool lookup service Ostrel account '" + issuer + "' 2>/dev/null";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::string out;
  char chunk[512];
  while (size_t n = fread(chunk, 1, sizeof chunk, pipe.get())) out.append(chunk, n);
  return out;
}

class MemoryStore : public TokenStore {
 public:
  explicit MemoryStore(std::string token) : token_(std::move(token)) {}
  base::Result<std::string> Load() override { return token_; }
  base::Status Save(const std::string& token) override {
    token_ = token;
    return {};
  }
  base::Status Delete() override {
    token_.clear();
    return {};
  }
  std::string token_;
};

class Me : public v1::AccountServiceHandler {
 public:
  base::Result<v1::GetMeResponse> GetMe(const base::Context&, const v1::GetMeRequest&) override {
    return v1::GetMeResponse();
  }
};

class SignInPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    v1::Register(cloud_.rpc(), me_);
    ASSERT_TRUE(cloud_.Start());
  }
  void TearDown() override {
    if (browser_.joinable()) browser_.join();
  }

  Options SignInOptions(std::shared_ptr<TokenStore> store) {
    return Options{.api = cloud_.url(),
                   .issuer = issuer_.base_url(),
                   .client_id = "ostrel-desktop",
                   .store = std::move(store),
                   .clock = clock_};
  }

  // The browser: opens the address at the issuer and follows it back to the loopback.
  OpenAddress Browser(std::string tamper = "") {
    return [this, tamper](const std::string& address) {
      browser_ = std::thread([this, address, tamper] {
        http::Client http;
        std::string url = issuer_.base_url() + "/test/browse?url=" + http::QueryEscape(address) +
                          (tamper.empty() ? "" : "&tamper=" + tamper);
        auto answer = http.Do(base::Context::Background(), {.url = url});
        if (answer) browsed_ = nlohmann::json::parse(answer->body, nullptr, false);
      });
    };
  }

  // The issuer's records of token and revocation requests, up to the one on `path`.
  nlohmann::json Until(const std::string& path) {
    while (true) {
      nlohmann::json r = issuer_.NextRequest();
      if (r["path"] == path) return r;
    }
  }

  peers::StandIn issuer_{"oidc_issuer.mjs"};
  Me me_;
  fakecloud::FakeCloud cloud_;
  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>();
  std::thread browser_;
  nlohmann::json browsed_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(SignInPeerTest, SignInRefreshAndSignOut) {
  const std::string issuer = issuer_.base_url();
  auto store = std::make_shared<engine::KeychainTokenStore>(issuer);
  auto client = New(SignInOptions(store));
  ASSERT_TRUE(client) << client.error().Message();
  EXPECT_FALSE(client->SignedIn(ctx_));

  ASSERT_TRUE(client->SignIn(ctx_, Browser())) << "browser: " << browsed_.dump();
  browser_.join();
  EXPECT_EQ(browsed_["status"], 200) << browsed_.dump();
  EXPECT_TRUE(client->SignedIn(ctx_));
  EXPECT_EQ(Until("/token")["status"], 200);  // the code exchange
  const std::string first = SecretTool(issuer);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(*store->Load(), first);

  // A cloud call carries the access token of the exchange, without another token request.
  ASSERT_TRUE(client->Accounts().GetMe(ctx_, v1::GetMeRequest()));
  std::string bearer(
      cloud_.ReceivedOn("/ostrel.v1.AccountService/GetMe")[0].headers.Value("Authorization"));
  EXPECT_TRUE(bearer.starts_with("Bearer ") && bearer.size() > 20) << bearer;

  // Past its expiry the access token is refreshed, and the issuer rotates the refresh token.
  clock_->Advance(std::chrono::seconds(3600));
  auto refreshed = client->session()->Token(ctx_);
  ASSERT_TRUE(refreshed) << refreshed.error().Message();
  EXPECT_NE("Bearer " + *refreshed, bearer);
  EXPECT_EQ(Until("/token")["status"], 200);
  const std::string second = SecretTool(issuer);
  ASSERT_FALSE(second.empty());
  EXPECT_NE(second, first);

  // Sign-out revokes the refresh token at the issuer and deletes the keychain item.
  ASSERT_TRUE(client->SignOut(ctx_));
  EXPECT_EQ(Until("/token/revocation")["status"], 200);
  EXPECT_FALSE(client->SignedIn(ctx_));
  EXPECT_EQ(SecretTool(issuer), "");

  // The revoked token is refused as an invalid grant: that sign-in ends, its store emptied.
  auto kept = std::make_shared<MemoryStore>(second);
  auto stale = New(SignInOptions(kept));
  ASSERT_TRUE(stale);
  auto token = stale->session()->Token(ctx_);
  ASSERT_FALSE(token);
  EXPECT_TRUE(token.error().Is(kErrSignedOut)) << token.error().Message();
  EXPECT_EQ(Until("/token")["status"], 400);
  EXPECT_EQ(kept->token_, "");
  EXPECT_FALSE(stale->SignedIn(ctx_));
}

TEST_F(SignInPeerTest, AReusedRefreshTokenIsAnInvalidGrant) {
  auto store = std::make_shared<MemoryStore>("");
  auto client = New(SignInOptions(store));
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->SignIn(ctx_, Browser())) << "browser: " << browsed_.dump();
  browser_.join();
  const std::string first = store->token_;
  clock_->Advance(std::chrono::seconds(3600));
  ASSERT_TRUE(client->session()->Token(ctx_));
  ASSERT_NE(store->token_, first);

  auto old = std::make_shared<MemoryStore>(first);
  auto replay = New(SignInOptions(old));
  ASSERT_TRUE(replay);
  auto token = replay->session()->Token(ctx_);
  ASSERT_FALSE(token);
  EXPECT_TRUE(token.error().Is(kErrSignedOut)) << token.error().Message();
  EXPECT_EQ(old->token_, "");
}

TEST_F(SignInPeerTest, AWrongStateIsRefusedAndTheBrowsersReturnStillSignsIn) {
  auto store = std::make_shared<MemoryStore>("");
  auto client = New(SignInOptions(store));
  ASSERT_TRUE(client);
  auto tampered = Browser("state");
  auto signed_in = client->SignIn(ctx_, [&](const std::string& address) {
    tampered(address);
    browser_.join();
    // The tampered return got 400 and ended nothing; the browser's own return follows.
    EXPECT_EQ(browsed_["status"], 400) << browsed_.dump();
    EXPECT_FALSE(client->SignedIn(ctx_));
    EXPECT_EQ(store->token_, "");
    Browser()(address);
  });
  browser_.join();
  ASSERT_TRUE(signed_in) << signed_in.error().Message();
  EXPECT_EQ(browsed_["status"], 200) << browsed_.dump();
  EXPECT_TRUE(client->SignedIn(ctx_));
  EXPECT_NE(store->token_, "");
}

}  // namespace
}  // namespace ostrel::cloud

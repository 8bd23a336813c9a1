/*
 * Runs the connect end to end against a fake cloud, with a plain HTTP client playing the browser.
 * Each test starts a connect through the fixture, requests the listener's address with some query,
 * and then checks the page, the sign-in's outcome and what the fake cloud recorded. Together they
 * cover a completed return, requests that carry no completion, a completion the cloud refuses, and
 * an authorization the cloud refuses at the start.
 */
#include "engine/sources/account_connect.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <optional>
#include <string>

#include "cloud/client.h"
#include "cloud/connector_return.h"
#include "engine/sources/cloud_storage_test.h"
#include "http/client.h"

namespace ostrel::engine::sources {
namespace {

namespace v2 = ostrel::v2;
using ::testing::HasSubstr;

constexpr char kOrg[] = "0a000000-0000-4000-8000-00000000000a";

// Gives the client a constant token, so its calls need no signed-in user.
class FixedToken : public cloud::Credentials {
 public:
  base::Result<std::string> Token(const base::Context&) override { return std::string("tok"); }
};

// A 400 page is still a value here; only a request that got no response is an error, which is how
// the last test recognizes a closed listener.
base::Result<http::ClientResponse> Browse(const std::string& url) {
  http::Client browser;
  return browser.Do(base::Context::Background(), {.url = url});
}

class AccountConnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The order matters: the service is mounted before the cloud starts, and the client comes last
    // because it needs the running cloud's url().
    storage_.Mount(cloud_);
    ASSERT_TRUE(cloud_.Start());
    auto c = cloud::New({.api = cloud_.url(), .credentials = std::make_shared<FixedToken>()});
    ASSERT_TRUE(c) << c.error().Message();
    client_.emplace(std::move(*c));
  }
  base::Result<std::shared_ptr<cloud::BrowserSignIn>> Connect(v2::CloudProvider provider) {
    return StartAccountConnect(ctx_, client_->CloudSources(), kOrg, provider);
  }
  // The redirect address of the i-th authorization the cloud was asked for.
  std::string Redirect(size_t i) {
    auto asked = cloud_.ReceivedOn("/ostrel.v2.CloudSourceService/StartCloudAccountAuthorization");
    // Gives "" when the cloud was asked i times or fewer, so Redirect(1) is empty after a single
    // connect.
    if (asked.size() <= i) return "";
    auto req = asked[i].Message<v2::StartCloudAccountAuthorizationRequest>();
    return req ? req->app_redirect_uri() : "";
  }

  testing::CloudStorage storage_;  // outlives the cloud that serves it
  fakecloud::FakeCloud cloud_;
  // Optional because the client can be built only once cloud_ has an address, in SetUp.
  std::optional<cloud::Client> client_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(AccountConnectTest, TheBrowsersReturnCompletesTheAuthorizationAtTheCloud) {
  auto sign_in = Connect(v2::CLOUD_PROVIDER_GOOGLE);
  ASSERT_TRUE(sign_in.has_value()) << sign_in.error().Message();
  const std::string redirect = Redirect(0);
  EXPECT_TRUE(RE2::FullMatch(redirect, R"(http://127\.0\.0\.1:[0-9]{1,5}/cloud/[A-Z2-7]{26})"))
      << redirect;
  // The fake cloud's authorization address is the redirect address with a completion already
  // attached, so opening it plays the whole trip through the provider and back.
  EXPECT_EQ((*sign_in)->url(), redirect + "?completion=" + testing::kCompletion);
  auto started = storage_.service().start_cloud_account_authorization.requests();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].organization_id(), kOrg);
  EXPECT_EQ(started[0].provider(), v2::CLOUD_PROVIDER_GOOGLE);
  // Nothing is completed before the browser comes back.
  EXPECT_TRUE(storage_.accounts().empty());

  auto page = Browse((*sign_in)->url());
  ASSERT_TRUE(page.has_value()) << page.error().Message();
  EXPECT_EQ(page->status, 200);
  EXPECT_THAT(page->body, HasSubstr("Signed in."));
  EXPECT_TRUE((*sign_in)->Wait(ctx_).has_value());
  auto completed = storage_.service().complete_cloud_account_authorization.requests();
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0].organization_id(), kOrg);
  EXPECT_EQ(completed[0].completion(), testing::kCompletion);
  ASSERT_EQ(storage_.accounts().size(), 1u);
  EXPECT_EQ(storage_.accounts()[0].provider(), v2::CLOUD_PROVIDER_GOOGLE);

  // Each connect listens on a path of its own.
  auto second = Connect(v2::CLOUD_PROVIDER_MICROSOFT);
  ASSERT_TRUE(second.has_value());
  // Only the part from "/cloud/" on is compared, since two listeners on different ports would
  // differ in their full addresses even with equal paths.
  EXPECT_NE(Redirect(1).substr(Redirect(1).find("/cloud/")),
            redirect.substr(redirect.find("/cloud/")));
}

TEST_F(AccountConnectTest, ARequestWithoutACompletionIsRefusedAndTheConnectWaitsOn) {
  auto sign_in = Connect(v2::CLOUD_PROVIDER_GOOGLE);
  ASSERT_TRUE(sign_in.has_value()) << sign_in.error().Message();
  // Cutting at the '?' leaves the bare return address, to which each query below is added.
  const std::string back = (*sign_in)->url().substr(0, (*sign_in)->url().find('?'));
  // The last query has an empty first value and a filled second one; its 400 shows that later
  // values are not tried.
  for (const std::string query : {"", "?completion=", "?state=x", "?completion=&completion=y"}) {
    auto page = Browse(back + query);
    ASSERT_TRUE(page.has_value()) << query;
    EXPECT_EQ(page->status, 400) << query;
    EXPECT_THAT(page->body, HasSubstr("Sign-in was not completed.")) << query;
    // No outcome yet means the listener is still waiting, so the next query reaches the same
    // sign-in.
    EXPECT_FALSE((*sign_in)->outcome().has_value()) << query;
  }
  EXPECT_TRUE(storage_.service().complete_cloud_account_authorization.requests().empty());
  EXPECT_TRUE(storage_.accounts().empty());
  // The browser's own return still completes the connect.
  auto page = Browse((*sign_in)->url());
  ASSERT_TRUE(page.has_value()) << page.error().Message();
  EXPECT_EQ(page->status, 200);
  EXPECT_THAT(page->body, HasSubstr("Signed in."));
  EXPECT_TRUE((*sign_in)->Wait(ctx_).has_value());
  EXPECT_EQ(storage_.accounts().size(), 1u);
}

TEST_F(AccountConnectTest, TheCloudsRefusalOfTheCompletionIsTheOutcome) {
  auto sign_in = Connect(v2::CLOUD_PROVIDER_GOOGLE);
  ASSERT_TRUE(sign_in.has_value());
  const std::string back = (*sign_in)->url().substr(0, (*sign_in)->url().find('?'));
  // The first value counts; too short for the cloud.
  ASSERT_TRUE(Browse(back + "?completion=short&completion=" + testing::kCompletion).has_value());
  auto outcome = (*sign_in)->Wait(ctx_);
  // Unlike a request without a completion, this one reached the cloud, so its refusal ends the
  // sign-in and Wait returns it.
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().code(), base::Code::kInvalidArgument);
  EXPECT_TRUE(storage_.accounts().empty());
}

TEST_F(AccountConnectTest, ARefusedAuthorizationIsTheErrorAndLeavesNoListener) {
  auto refused = Connect(v2::CLOUD_PROVIDER_UNSPECIFIED);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), base::Code::kInvalidArgument);
  EXPECT_THAT(refused.error().Message(), HasSubstr("provider"));
  const std::string redirect = Redirect(0);
  // The refused request was still recorded, so its redirect address is known. An empty one would
  // make the Browse below fail without proving that the listener is gone.
  ASSERT_FALSE(redirect.empty());
  EXPECT_FALSE(Browse(redirect + "?completion=" + testing::kCompletion).has_value());
  EXPECT_TRUE(storage_.service().complete_cloud_account_authorization.requests().empty());
}

}  // namespace
}  // namespace ostrel::engine::sources

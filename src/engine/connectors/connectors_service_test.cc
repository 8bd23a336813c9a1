/*
 * Runs the connectors service against a scripted cloud and checks both what it answers and which
 * requests it sent. A test sets the cloud's state through scripted_, calls service_, then looks at
 * the answer or at the requests recorded by cloud_. The order of calls matters, because the
 * service remembers failures and sign-in states between listings: some tests list twice to bring
 * about an expired sign-in before checking what clears it. The tests of a person's sign-in play
 * the browser themselves with an HTTP client.
 */
#include "engine/connectors/connectors_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/errors.h"
#include "engine/scripted_cloud_test.h"
#include "engine/service_fixture_test.h"
#include "engine/settings.h"
#include "http/client.h"

namespace ostrel::engine::connectors {
namespace {

namespace ev1 = ostrel::engine::v1;
namespace cv1 = ostrel::v1;
using testing::kConnector;
using testing::kOrgA;
using testing::kOrgB;
using testing::Org;

// The defaults describe a connector that requires a sign-in. The name takes the first two
// characters of the id, so an id starting with c0 gives "Mail c0".
cv1::Connector MakeConnector(
    const std::string& id, bool signed_in,
    cv1::ConnectorAuthentication auth = cv1::CONNECTOR_AUTHENTICATION_REQUIRED) {
  cv1::Connector c;
  c.set_id(id);
  c.set_name("Mail " + id.substr(0, 2));
  c.set_url("https://mail.example/mcp");
  c.set_connected(true);
  c.set_signed_in(signed_in);
  c.set_authentication(auth);
  c.set_icon("icon.png");
  c.set_listing("mail");
  return c;
}

// The person owns organization A and is a plain member of B, and the tests expect calls that name
// no organization to go to A. Each test gets its own service, so nothing remembered passes from
// one test to the next.
class ConnectorsTest : public testing::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    // A fatal failure in the base set-up only returns from that function; without this check the
    // rest would run on a fixture that was never completed.
    if (HasFatalFailure()) return;
    scripted_.SetOrganizations({Org(kOrgA, "Alpha", cv1::MEMBERSHIP_ROLE_OWNER),
                                Org(kOrgB, "Beta", cv1::MEMBERSHIP_ROLE_MEMBER)});
    Make("refresh-0");
  }
  // Replaces service_ with one built on a new account, which also empties the remembered failures
  // and sign-in states. It returns void because ASSERT_TRUE cannot be used in a function that
  // returns a value.
  void Make(const std::string& token) {
    auto account = SignIn(token);
    ASSERT_TRUE(account.has_value()) << account.error().Message();
    service_ = std::make_unique<ConnectorsService>(account->hub);
  }
  // Lists anew on each call, and that listing itself updates what the service remembers, so
  // calling it is a step of the test and not just a look. An index past the end gives a default
  // connector instead of reading out of bounds.
  ev1::Connector Listed(size_t i = 0) {
    auto listed = service_->ListConnectors(ctx_, {});
    EXPECT_TRUE(listed.has_value()) << (listed ? "" : listed.error().Message());
    if (!listed || static_cast<size_t>(listed->connectors_size()) <= i) return {};
    return listed->connectors(static_cast<int>(i));
  }

  std::unique_ptr<ConnectorsService> service_;
};

TEST_F(ConnectorsTest, ListingWalksEveryPageAndShowsWhatTheAppNeeds) {
  const std::string second = "c0000000-0000-4000-8000-000000000002";
  scripted_.SetConnectors({MakeConnector(kConnector, true),
                           MakeConnector(second, false, cv1::CONNECTOR_AUTHENTICATION_NONE)});
  auto listed = service_->ListConnectors(ctx_, {});
  ASSERT_TRUE(listed.has_value()) << listed.error().Message();
  ASSERT_EQ(listed->connectors_size(), 2);
  const auto& a = listed->connectors(0);
  EXPECT_EQ(a.id(), kConnector);
  EXPECT_EQ(a.url(), "https://mail.example/mcp");
  EXPECT_EQ(a.icon(), "icon.png");
  EXPECT_EQ(a.listing(), "mail");
  EXPECT_TRUE(a.connected());
  EXPECT_TRUE(a.needs_sign_in());
  EXPECT_TRUE(a.signed_in());
  // This connector is signed out too, but it needs no authentication, so the app must not be told
  // to ask for a sign-in.
  EXPECT_FALSE(listed->connectors(1).needs_sign_in());
  EXPECT_TRUE(listed->can_add());
  // Two connectors took two requests, which shows that the listing followed the cloud's pages to
  // the end.
  EXPECT_EQ(cloud_.CountOn("/ostrel.v1.ConnectorService/ListConnectors"), 2u);
  auto asked = cloud_.ReceivedOn("/ostrel.v1.ConnectorService/ListConnectors");
  EXPECT_EQ(asked[0].Message<cv1::ListConnectorsRequest>()->organization_id(), kOrgA);
}

TEST_F(ConnectorsTest, ASignInSeenThenLostIsExpiredUntilSeenAgain) {
  struct Step {
    bool signed_in;
    bool failing;
  };
  // Never seen signed in: not failing; then in, out (expired), in again.
  const Step steps[] = {{false, false}, {true, false}, {false, true}, {false, true}, {true, false}};
  // One service lives through all five steps, so each listing is judged against what the earlier
  // ones saw. Steps one and three are both signed out, but only the third fails, because step two
  // saw a sign-in. The fourth shows that the failure outlasts a repeated listing.
  for (const auto& s : steps) {
    scripted_.SetConnectors({MakeConnector(kConnector, s.signed_in)});
    ev1::Connector c = Listed();
    EXPECT_EQ(c.failing(), s.failing);
    EXPECT_EQ(c.failure_code(), s.failing ? "sign_in_expired" : "");
  }
}

TEST_F(ConnectorsTest, ReadingToolsSetsOrClearsTheConnectorsFailure) {
  scripted_.SetConnectors({MakeConnector(kConnector, true)});
  // The answer is not needed: this listing makes the service remember a sign-in, without which the
  // next one would not count as expired.
  Listed();
  scripted_.SetConnectors({MakeConnector(kConnector, false)});
  EXPECT_EQ(Listed().failure_code(), "sign_in_expired");

  ev1::ListConnectorToolsRequest req;
  req.set_connector_id(kConnector);
  cv1::ConnectorTool tool;
  tool.set_name("send");
  tool.set_title("Send mail");
  tool.set_destructive(true);
  tool.set_permission(cv1::CONNECTOR_TOOL_PERMISSION_ASK);
  tool.set_default_permission(cv1::CONNECTOR_TOOL_PERMISSION_OFF);
  scripted_.SetTools({tool});
  auto tools = service_->ListConnectorTools(ctx_, req);
  ASSERT_TRUE(tools.has_value());
  ASSERT_EQ(tools->tools_size(), 1);
  EXPECT_EQ(tools->tools(0).title(), "Send mail");
  EXPECT_TRUE(tools->tools(0).destructive());
  EXPECT_EQ(tools->tools(0).permission(), ev1::TOOL_PERMISSION_ASK);
  EXPECT_EQ(tools->tools(0).default_permission(), ev1::TOOL_PERMISSION_OFF);
  // The cloud still reports the connector as signed out. The successful read of its tools cleared
  // the failure, and this listing must not bring it back.
  EXPECT_EQ(Listed().failure_code(), "");

  scripted_.SetTools({}, Failed(base::Code::kUnavailable, "connector_unavailable", "down"));
  EXPECT_FALSE(service_->ListConnectorTools(ctx_, req).has_value());
  EXPECT_EQ(Listed().failure_code(), "connector_unavailable");
  // Another refusal leaves the failure as it was.
  scripted_.SetTools({}, base::Error::Rpc(base::Code::kFailedPrecondition, "sign in first"));
  EXPECT_FALSE(service_->ListConnectorTools(ctx_, req).has_value());
  EXPECT_EQ(Listed().failure_code(), "connector_unavailable");
}

TEST_F(ConnectorsTest, OnlyOwnersAndAdminsMayAdd) {
  struct Case {
    std::vector<cv1::Organization> orgs;
    bool can_add;
  };
  const Case cases[] = {
      {{Org(kOrgA, "A", cv1::MEMBERSHIP_ROLE_ADMIN)}, true},
      {{Org(kOrgA, "A", cv1::MEMBERSHIP_ROLE_MEMBER)}, false},
      // The current organization beyond the first page still counts.
      {{Org(kOrgB, "B", cv1::MEMBERSHIP_ROLE_OWNER),
        Org("0c000000-0000-4000-8000-00000000000c", "C", cv1::MEMBERSHIP_ROLE_OWNER),
        Org(kOrgA, "A", cv1::MEMBERSHIP_ROLE_OWNER)},
       true},
  };
  // With A saved as the current organization, the third case judges A although B is listed first.
  ASSERT_TRUE(SaveSetting(ctx_, *store_, kOrganizationSetting, kOrgA));
  for (const auto& c : cases) {
    scripted_.SetOrganizations(c.orgs);
    auto listed = service_->ListConnectors(ctx_, {});
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(listed->can_add(), c.can_add);
  }
  // The saved organization no longer among the person's: false.
  scripted_.SetOrganizations({Org(kOrgB, "B", cv1::MEMBERSHIP_ROLE_OWNER)});
  // Owning B does not help here: the role is looked up for the saved organization, with no falling
  // back to another one.
  EXPECT_FALSE(service_->ListConnectors(ctx_, {})->can_add());
}

TEST_F(ConnectorsTest, SignedOutEveryCallIsRefusedBeforeTheCloud) {
  Make("");
  // The requests stay unfilled on purpose: the refusal is expected to come ahead of any complaint
  // about a missing connector id.
  ev1::ListConnectorToolsRequest tools;
  ev1::SetConnectorEnabledRequest enabled;
  ev1::SetToolPermissionRequest permission;
  ev1::ConnectorsServiceSignInRequest sign_in;
  ev1::ConnectorsServiceSignOutRequest sign_out;
  // The calls answer different types, so each is reduced to its error, or to nothing on success,
  // and one loop can check them all.
  auto error_of = [](const auto& result) -> std::optional<base::Error> {
    if (result.has_value()) return std::nullopt;
    return result.error();
  };
  std::vector<std::optional<base::Error>> results = {
      error_of(service_->ListConnectors(ctx_, {})),
      error_of(service_->ListConnectorTools(ctx_, tools)),
      error_of(service_->SetConnectorEnabled(ctx_, enabled)),
      error_of(service_->SetToolPermission(ctx_, permission)),
      error_of(service_->SignIn(ctx_, sign_in)),
      error_of(service_->SignOut(ctx_, sign_out)),
  };
  for (const auto& r : results) {
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->code(), base::Code::kUnauthenticated);
    EXPECT_EQ(r->rpc_message(), "sign in with your Ostrel AI account");
  }
  EXPECT_TRUE(cloud_.received().empty());
}

TEST_F(ConnectorsTest, SignInAnswersTheAddressAndTheBrowsersReturnCompletesIt) {
  // Listing signed in and then signed out sets the expired failure, so the completed sign-in below
  // has something to clear.
  scripted_.SetConnectors({MakeConnector(kConnector, true)});
  Listed();
  scripted_.SetConnectors({MakeConnector(kConnector, false)});
  EXPECT_EQ(Listed().failure_code(), "sign_in_expired");

  ev1::ConnectorsServiceSignInRequest req;
  req.set_connector_id(kConnector);
  req.add_scopes("mail.send");
  auto started = service_->SignIn(ctx_, req);
  ASSERT_TRUE(started.has_value()) << started.error().Message();
  // The port and path change with each sign-in, hence a pattern. The 26 characters are of the
  // Base32 alphabet, 5 bits each, so up to 130 bits. The address is already the loopback one with
  // a completion, so fetching it goes straight to the last step.
  EXPECT_THAT(started->authorization_url(),
              ::testing::MatchesRegex(
                  R"(http://127\.0\.0\.1:[0-9]+/connector/[A-Z2-7]{26}\?completion=k+)"));
  auto start = cloud_.ReceivedOn("/ostrel.v1.ConnectorService/StartConnectorAuthorization");
  ASSERT_EQ(start.size(), 1u);
  auto sent = start[0].Message<cv1::StartConnectorAuthorizationRequest>();
  EXPECT_EQ(sent->organization_id(), kOrgA);
  EXPECT_THAT(sent->scopes(), ::testing::ElementsAre("mail.send"));

  // The test is the browser.
  http::Client browser;
  auto page = browser.Do(ctx_, http::ClientRequest{.url = started->authorization_url()});
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->status, 200);
  // Counted as soon as the page is answered, so the service has to call the cloud before it
  // answers the browser.
  EXPECT_EQ(cloud_.CountOn("/ostrel.v1.ConnectorService/CompleteConnectorAuthorization"), 1u);
  // Completed: the remembered facts are gone, and the connector seen signed out is no longer
  // taken for an expired sign-in.
  EXPECT_EQ(Listed().failure_code(), "");

  ev1::ConnectorsServiceSignOutRequest out;
  out.set_connector_id(kConnector);
  ASSERT_TRUE(service_->SignOut(ctx_, out).has_value());
  EXPECT_EQ(cloud_.CountOn("/ostrel.v1.ConnectorService/DisconnectConnector"), 1u);
}

// Any local program can reach the return address: a request without the completion is refused,
// and the browser's own return still completes the sign-in.
TEST_F(ConnectorsTest, AReturnWithoutTheCompletionIsRefusedAndTheSignInWaitsOn) {
  ev1::ConnectorsServiceSignInRequest req;
  req.set_connector_id(kConnector);
  auto started = service_->SignIn(ctx_, req);
  ASSERT_TRUE(started.has_value()) << started.error().Message();
  const std::string& url = started->authorization_url();
  // Cutting at the query keeps the port and path of the waiting sign-in, so the completion is all
  // that these requests lack.
  const std::string back = url.substr(0, url.find('?'));
  http::Client browser;
  for (const std::string query : {"", "?completion=", "?other=x"}) {
    auto page = browser.Do(ctx_, http::ClientRequest{.url = back + query});
    ASSERT_TRUE(page.has_value()) << query;
    EXPECT_EQ(page->status, 400) << query;
  }
  EXPECT_EQ(cloud_.CountOn("/ostrel.v1.ConnectorService/CompleteConnectorAuthorization"), 0u);
  auto page = browser.Do(ctx_, http::ClientRequest{.url = url});
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(cloud_.CountOn("/ostrel.v1.ConnectorService/CompleteConnectorAuthorization"), 1u);
}

TEST_F(ConnectorsTest, EnablingAndPermissionsReachTheCloud) {
  ev1::SetConnectorEnabledRequest enabled;
  enabled.set_connector_id(kConnector);
  enabled.set_enabled(false);
  ASSERT_TRUE(service_->SetConnectorEnabled(ctx_, enabled).has_value());
  auto pref = cloud_.ReceivedOn("/ostrel.v1.ConnectorService/SetConnectorPreference");
  ASSERT_EQ(pref.size(), 1u);
  // The app speaks of enabled and the cloud of disabled, so the value must be turned round:
  // enabled false has to arrive as disabled true.
  EXPECT_TRUE(pref[0].Message<cv1::SetConnectorPreferenceRequest>()->disabled());

  ev1::SetToolPermissionRequest permission;
  permission.set_connector_id(kConnector);
  permission.set_tool("send");
  permission.set_permission(ev1::TOOL_PERMISSION_ALLOW);
  ASSERT_TRUE(service_->SetToolPermission(ctx_, permission).has_value());
  auto perm = cloud_.ReceivedOn("/ostrel.v1.ConnectorService/SetConnectorToolPermission");
  ASSERT_EQ(perm.size(), 1u);
  auto sent = perm[0].Message<cv1::SetConnectorToolPermissionRequest>();
  // The app names one tool while the cloud takes a list, so the list must hold just that one.
  EXPECT_THAT(sent->tools(), ::testing::ElementsAre("send"));
  EXPECT_EQ(sent->permission(), cv1::CONNECTOR_TOOL_PERMISSION_ALLOW);
  EXPECT_EQ(sent->organization_id(), kOrgA);
}

}  // namespace
}  // namespace ostrel::engine::connectors

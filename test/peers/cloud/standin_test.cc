// Our generated ostrel.v1 clients, through the cloud client's accessors, against a stand-in
// cloud served by the Connect peer from the same schema files.
#include "standin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "cloud/client.h"
#include "cloud/connector_return.h"
#include "cloud/organization_access.h"
#include "cloud/pages.h"
#include "http/client.h"

namespace ostrel::cloud {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using json = nlohmann::json;

constexpr char kOrg[] = "6f0b2c1e-3a4d-4e5f-8a9b-0c1d2e3f4a5b";
constexpr char kLoopingOrg[] = "7a1c2d3e-4f50-4617-8293-a4b5c6d7e8f9";
// GetSharing on this item is refused with permission_denied, so an access change fails at its
// read.
constexpr char kDeniedItem[] = "9e8d7c6b-5a49-4382-b716-05f4e3d2c1b0";
// This item can be read, but its UpdateSharing is refused, so an access change fails at its second
// step.
constexpr char kFrozenItem[] = "5d4c3b2a-1908-4f7e-a6d5-c4b3a2918070";
// GetSharing on this item succeeds with an answer that holds no sharing.
constexpr char kBlankItem[] = "4c3b2a19-0807-4e6d-95c4-b3a291807f6e";
// Serves as a skill id in the sharing tests and as a connector id in the sign-in tests. Its text,
// like that of kOrg, is written out again in the JSON literal of
// SetOrganizationAccessKeepsEveryShare, so a change here must be made there too.
constexpr char kSkill[] = "0d9c8b7a-6f5e-4d3c-9b2a-1f0e9d8c7b6a";

// A session's headers on a shared HTTP client, as the bearer transport gives them.
class TestTransport : public Transport {
 public:
  std::shared_ptr<http::Client> HttpClient() const override { return http_; }
  base::Status AddHeaders(const base::Context&, http::Headers& headers) const override {
    headers.Set("Authorization", "Bearer test-access-token");
    headers.Set("Ostrel-Desktop-Version", "1.2.3");
    return {};
  }

 private:
  std::shared_ptr<http::Client> http_ = std::make_shared<http::Client>();
};

class StandInTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { cloud_ = new peers::StandIn(); }
  static void TearDownTestSuite() {
    delete cloud_;
    cloud_ = nullptr;
  }

  Client MakeClient(std::function<std::optional<base::Error>()> refusal = {}) {
    return Client({.api = cloud_->base_url() + "/",
                   .transport = std::make_shared<TestTransport>(),
                   .version_refusal = std::move(refusal)});
  }

  // Makes a call that always reaches the cloud and checks that it is the next one logged: no
  // call was made in between.
  void ExpectNothingSentBefore(Client& client) {
    // The log is read in order, so an earlier call that nobody read would come out in place of
    // this one. The caller must first have read the entries it expects. A failed ASSERT leaves
    // only this helper, and the test that called it goes on.
    ASSERT_TRUE(client.Accounts().GetMe(ctx_, {}).has_value());
    EXPECT_EQ(cloud_->NextRequest()["procedure"], "/ostrel.v1.AccountService/GetMe");
  }

  // The cloud was asked to complete the connector sign-in with `completion`, once, and the
  // sign-in ended in success with its listener closed.
  void ExpectCompletedWith(BrowserSignIn& sign_in, const std::string& completion,
                           const std::atomic<int>& completed) {
    json done = cloud_->NextRequest();
    EXPECT_EQ(done["procedure"], "/ostrel.v1.ConnectorService/CompleteConnectorAuthorization");
    // The whole request is compared, so a missing or an extra field fails as well as a wrong
    // value.
    EXPECT_EQ(done["request"], json({{"organizationId", kOrg}, {"completion", completion}}));
    // Wait comes before the count is read, because the count is final only once the sign-in has
    // its outcome. The outcome and the closing of the listener are waited for separately.
    EXPECT_TRUE(sign_in.Wait(ctx_).has_value());
    EXPECT_EQ(completed, 1);
    EXPECT_TRUE(sign_in.WaitClosed(ctx_).has_value());
  }

  static peers::StandIn* cloud_;
  base::Context ctx_ = base::Context::Background();
};

peers::StandIn* StandInTest::cloud_ = nullptr;

TEST_F(StandInTest, UnaryCallIsBinaryProtobufWithTheSessionHeaders) {
  Client client = MakeClient();
  // MakeClient gave the address with a slash at its end; the client must keep it without one, or
  // joining it with "/ostrel.v1..." would double the slash.
  EXPECT_EQ(client.api(), cloud_->base_url());
  auto me = client.Accounts().GetMe(ctx_, {});
  // The message after << is evaluated only when the check fails, so error() is not called on a
  // result that holds a value.
  ASSERT_TRUE(me.has_value()) << me.error().Message();
  EXPECT_EQ(me->user().name(), "Ada Lovelace");
  EXPECT_EQ(me->user().email(), "ada@example.com");
  EXPECT_TRUE(me->user().has_onboarded_at());
  EXPECT_EQ(me->user().onboarded_at().seconds(), 1735787045);
  EXPECT_TRUE(me->user().terms_accepted());
  // An unset string field reads as empty in protobuf, so this holds whether or not the field came.
  EXPECT_EQ(me->user().about(), "");

  json seen = cloud_->NextRequest();
  EXPECT_EQ(seen["procedure"], "/ostrel.v1.AccountService/GetMe");
  EXPECT_EQ(seen["method"], "POST");
  const json& h = seen["headers"];
  EXPECT_EQ(h["content-type"], "application/proto");
  EXPECT_EQ(h["connect-protocol-version"], "1");
  // value() gives "" for an absent header, so a missing length fails the check instead of passing
  // for zero.
  EXPECT_EQ(h.value("content-length", ""), "0");  // GetMeRequest has no bytes
  EXPECT_FALSE(h.contains("content-encoding"));
  EXPECT_THAT(h.value("accept-encoding", ""), HasSubstr("gzip"));
  EXPECT_EQ(h["authorization"], "Bearer test-access-token");
  EXPECT_EQ(h["ostrel-desktop-version"], "1.2.3");
  // The stand-in compresses every answer that may be compressed: this one came back gzipped.
  EXPECT_EQ(seen["status"], 200);
  EXPECT_EQ(seen["responseEncoding"], "gzip");
}

TEST_F(StandInTest, OptionalFieldsArriveOnlyWhenPresent) {
  Client client = MakeClient();
  v1::UpdateUserSettingsRequest settings;
  settings.set_theme("dark");
  auto resp = client.Accounts().UpdateUserSettings(ctx_, settings);
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(resp->user().theme(), "dark");
  EXPECT_EQ(resp->user().language(), "unset");
  EXPECT_EQ(cloud_->NextRequest()["request"], json({{"theme", "dark"}}));

  v1::UpdateUserProfileRequest profile;
  profile.set_name("Ada Lovelace");
  // Setting an optional field marks it present even when the value is empty, so it goes on the
  // wire. Leaving this line out would make the answer below "unset".
  profile.set_about("");
  auto saved = client.Accounts().UpdateUserProfile(ctx_, profile);
  ASSERT_TRUE(saved.has_value()) << saved.error().Message();
  EXPECT_EQ(saved->user().about(), "");  // present though empty, unlike "unset"
  EXPECT_EQ(cloud_->NextRequest()["request"], json({{"name", "Ada Lovelace"}, {"about", ""}}));
}

TEST_F(StandInTest, CloudErrorComesBackUnchangedWithItsDetails) {
  Client client = MakeClient();
  v1::GetSharingRequest req;
  req.set_organization_id(kOrg);
  req.mutable_item()->set_skill_id(kDeniedItem);
  auto resp = client.Sharing().GetSharing(ctx_, req);
  ASSERT_FALSE(resp.has_value());
  const base::Error& e = resp.error();
  EXPECT_EQ(e.code(), base::Code::kPermissionDenied);
  // remote() tells an error the cloud answered with from one made on this side, such as a refusal
  // before sending.
  EXPECT_TRUE(e.remote());
  EXPECT_EQ(e.rpc_message(), "sharing_denied: only the owner may share this item");
  ASSERT_EQ(e.details().size(), 1u);
  // The type is the bare message name, without a URL prefix, and the value is the serialized
  // message itself, so it can be parsed directly.
  EXPECT_EQ(e.details()[0].type, "ostrel.v1.ItemOwner");
  v1::ItemOwner owner;
  ASSERT_TRUE(owner.ParseFromString(e.details()[0].value));
  EXPECT_EQ(owner.name(), "Ada Lovelace");
  // Connect carries permission_denied as HTTP status 403.
  EXPECT_EQ(cloud_->NextRequest()["status"], 403);
}

// Lists skills through AllPages, which decides the cursor and limit of each request; the lambda
// only fetches the page it is asked for. The first failed page ends the walk with its error. A
// `limit` of 0 sets no bound on the total: the test below gets all five skills over three pages
// with it.
base::Result<std::vector<v1::Skill>> ListAllSkills(const base::Context& ctx, Client& client,
                                                   const std::string& org, int limit) {
  auto skills = client.Skills();
  return AllPages<v1::Skill>(
      limit, [&](const v1::PaginationRequest& page) -> base::Result<Page<v1::Skill>> {
        v1::ListSkillsRequest req;
        req.set_organization_id(org);
        *req.mutable_pagination() = page;
        auto resp = skills.ListSkills(ctx, req);
        if (!resp) return base::Fail(resp.error());
        return Page<v1::Skill>::Take(resp->mutable_skills(), resp->pagination());
      });
}

TEST_F(StandInTest, AllPagesWalksThreePages) {
  Client client = MakeClient();
  auto all = ListAllSkills(ctx_, client, kOrg, 0);
  ASSERT_TRUE(all.has_value()) << all.error().Message();
  std::vector<std::string> names;
  for (const auto& s : *all) names.push_back(s.name());
  EXPECT_THAT(names, ElementsAre("skill-1", "skill-2", "skill-3", "skill-4", "skill-5"));
  std::vector<json> pages;
  // The entries come in the order of the calls: the first request has no cursor, and each later
  // one sends the cursor that the page before it gave.
  for (int i = 0; i < 3; ++i) pages.push_back(cloud_->NextRequest()["request"]["pagination"]);
  EXPECT_EQ(pages[0], json({{"limit", 100}}));
  EXPECT_EQ(pages[1], json({{"cursor", "page-2"}, {"limit", 100}}));
  EXPECT_EQ(pages[2], json({{"cursor", "page-3"}, {"limit", 100}}));
}

TEST_F(StandInTest, AllPagesStopsAtARepeatedCursor) {
  Client client = MakeClient();
  // The first request has no cursor and gets "again"; the second sends "again" and gets "again"
  // back. AllPages stops there with kRepeatedCursor and returns no skills, not even those already
  // read. No third request goes out.
  auto all = ListAllSkills(ctx_, client, kLoopingOrg, 0);
  ASSERT_FALSE(all.has_value());
  EXPECT_TRUE(all.error().Is(kRepeatedCursor));
  EXPECT_EQ(
      cloud_->NextRequest()["request"].value("pagination", json::object()).value("cursor", ""), "");
  EXPECT_EQ(cloud_->NextRequest()["request"]["pagination"]["cursor"], "again");
  ExpectNothingSentBefore(client);
}

TEST_F(StandInTest, VersionRefusalFailsEveryCallUnsent) {
  // The callback is asked on a call, and the error it returns becomes the result of that call as
  // it is.
  Client refused = MakeClient([] {
    return std::optional<base::Error>(
        base::Error::Rpc(base::Code::kFailedPrecondition, "update_required: update the app"));
  });
  auto resp = refused.Accounts().GetMe(ctx_, {});
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().rpc_message(), "update_required: update the app");
  // Another service is tried too, since the refusal belongs to the client and not to one of its
  // services.
  EXPECT_FALSE(refused.Billing().GetBillingCatalog(ctx_, {}).has_value());
  Client client = MakeClient();
  ExpectNothingSentBefore(client);
}

v1::ShareableItem SkillItem(const std::string& id) {
  v1::ShareableItem item;
  item.set_skill_id(id);
  return item;
}

TEST_F(StandInTest, SetOrganizationAccessKeepsEveryShare) {
  Client client = MakeClient();
  auto sharing = client.Sharing();
  // SetOrganizationAccess first reads the item's sharing, then sends an update that repeats the
  // shares it read beside the new access. The update replaces the whole list, so Bob and Finance
  // would lose their access if they were left out. With std::nullopt the update carries no
  // sharedVersion.
  ASSERT_TRUE(SetOrganizationAccess(ctx_, sharing, kOrg, SkillItem(kSkill),
                                    v1::ORGANIZATION_ACCESS_NONE, std::nullopt)
                  .has_value());
  json get = cloud_->NextRequest();
  EXPECT_EQ(get["procedure"], "/ostrel.v1.SharingService/GetSharing");
  EXPECT_EQ(get["request"], json({{"organizationId", kOrg}, {"item", {{"skillId", kSkill}}}}));
  json update = cloud_->NextRequest();
  EXPECT_EQ(update["procedure"], "/ostrel.v1.SharingService/UpdateSharing");
  EXPECT_EQ(update["request"], json::parse(R"({
              "organizationId": "6f0b2c1e-3a4d-4e5f-8a9b-0c1d2e3f4a5b",
              "item": {"skillId": "0d9c8b7a-6f5e-4d3c-9b2a-1f0e9d8c7b6a"},
              "organizationAccess": "ORGANIZATION_ACCESS_NONE",
              "shares": [
                {"userId": "11111111-1111-4111-8111-111111111111", "level": "ACCESS_LEVEL_EDIT",
                 "name": "Bob"},
                {"groupId": "22222222-2222-4222-8222-222222222222", "level": "ACCESS_LEVEL_VIEW",
                 "name": "Finance"}
              ]
            })"));

  ASSERT_TRUE(
      SetOrganizationAccess(ctx_, sharing, kOrg, SkillItem(kSkill), v1::ORGANIZATION_ACCESS_VIEW, 5)
          .has_value());
  // Passes over the GetSharing entry of this second change to reach its update.
  cloud_->NextRequest();
  // From here `update` holds the request alone and not the whole log entry, so the keys below are
  // those of the message.
  update = cloud_->NextRequest()["request"];
  EXPECT_EQ(update["organizationAccess"], "ORGANIZATION_ACCESS_VIEW");
  EXPECT_EQ(update["sharedVersion"], 5);
  EXPECT_EQ(update["shares"].size(), 2u);
}

TEST_F(StandInTest, SetOrganizationAccessReturnsTheFirstFailure) {
  Client client = MakeClient();
  auto sharing = client.Sharing();
  auto denied = SetOrganizationAccess(ctx_, sharing, kOrg, SkillItem(kDeniedItem),
                                      v1::ORGANIZATION_ACCESS_VIEW, std::nullopt);
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().code(), base::Code::kPermissionDenied);
  EXPECT_EQ(cloud_->NextRequest()["procedure"], "/ostrel.v1.SharingService/GetSharing");
  ExpectNothingSentBefore(client);  // no update after a failed read

  // Here the read succeeds and the update is what fails, so two entries are logged, unlike the
  // single one above.
  auto frozen = SetOrganizationAccess(ctx_, sharing, kOrg, SkillItem(kFrozenItem),
                                      v1::ORGANIZATION_ACCESS_VIEW, std::nullopt);
  ASSERT_FALSE(frozen.has_value());
  EXPECT_EQ(frozen.error().code(), base::Code::kFailedPrecondition);
  EXPECT_EQ(frozen.error().rpc_message(),
            "sharing_policy: only admins may share with the organization");
  cloud_->NextRequest();
  EXPECT_EQ(cloud_->NextRequest()["procedure"], "/ostrel.v1.SharingService/UpdateSharing");
}

TEST_F(StandInTest, SetOrganizationAccessUpdatesNothingFromAnAnswerWithoutSharing) {
  Client client = MakeClient();
  // Updating from such an answer would send no grants and so drop every grant of the item.
  auto blank = SetOrganizationAccess(ctx_, client.Sharing(), kOrg, SkillItem(kBlankItem),
                                     v1::ORGANIZATION_ACCESS_NONE, std::nullopt);
  ASSERT_FALSE(blank.has_value());
  EXPECT_TRUE(blank.error().Is(kNoSharing)) << blank.error().Message();
  EXPECT_EQ(cloud_->NextRequest()["procedure"], "/ostrel.v1.SharingService/GetSharing");
  ExpectNothingSentBefore(client);
}

// The browser's side of a sign-in: one GET of an address on this computer.
http::ClientResponse Browse(const std::string& url, const std::string& accept_language = "") {
  http::Client browser;
  http::ClientRequest req{.url = url};
  if (!accept_language.empty()) req.headers.Set("Accept-Language", accept_language);
  auto resp = browser.Do(base::Context::Background(), req);
  EXPECT_TRUE(resp.has_value()) << resp.error().Message();
  return resp ? *resp : http::ClientResponse{};
}

// Takes the redirect_uri out of the authorization address and undoes its percent encoding. The
// pattern takes all that follows the equals sign, so redirect_uri must be the only parameter.
std::string RedirectOf(const std::string& authorization_url) {
  std::string encoded;
  EXPECT_TRUE(RE2::FullMatch(
      authorization_url, R"(https://auth\.example\.com/authorize\?redirect_uri=(.+))", &encoded));
  std::string out;
  for (size_t i = 0; i < encoded.size(); ++i) {
    // For "%3A" the two digits give 58, a colon; i moves 2 here and 1 in the loop, to the
    // character after the code. A percent sign with fewer than two characters after it is copied
    // as it stands.
    if (encoded[i] == '%' && i + 2 < encoded.size()) {
      out += static_cast<char>(std::stoi(encoded.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += encoded[i];
    }
  }
  return out;
}

TEST_F(StandInTest, ConnectorSignInCompletesWhenTheBrowserReturns) {
  Client client = MakeClient();
  // Declared before sign_in, whose callback refers to it, so that it is destroyed after it. It is
  // atomic because the callback need not run on the test's thread.
  std::atomic<int> completed = 0;
  auto sign_in = StartConnectorSignIn(ctx_, client.Connectors(),
                                      {.organization_id = kOrg,
                                       .connector_id = kSkill,
                                       .scopes = {"repo:read"},
                                       .on_completed = [&] { ++completed; }});
  ASSERT_TRUE(sign_in.has_value()) << sign_in.error().Message();
  json start = cloud_->NextRequest();
  EXPECT_EQ(start["procedure"], "/ostrel.v1.ConnectorService/StartConnectorAuthorization");
  std::string redirect = start["request"]["appRedirectUri"];
  // The path ends in 26 characters of the base32 alphabet. At 5 bits each they carry up to 130
  // bits, so another program cannot simply guess the address.
  EXPECT_TRUE(RE2::FullMatch(redirect, R"(http://127\.0\.0\.1:[0-9]{1,5}/connector/[A-Z2-7]{26})"))
      << redirect;
  EXPECT_EQ(start["request"]["scopes"], json::array({"repo:read"}));
  EXPECT_EQ(RedirectOf((*sign_in)->url()), redirect);

  // The port is right and the last path segment is wrong: the listener answers 404 and keeps
  // waiting, as the return below shows.
  EXPECT_EQ(Browse(redirect.substr(0, redirect.rfind('/')) + "/OTHER").status, 404);

  const std::string completion(40, 'c');
  auto page =
      Browse(redirect + "?completion=" + completion + "&completion=second", "it-IT,it;q=0.9");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.headers.Value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.headers.Value("Cache-Control"), "no-store");
  EXPECT_THAT(page.body, HasSubstr("Accesso effettuato."));
  ExpectCompletedWith(**sign_in, completion, completed);
}

// Any local program can reach the listener: a request without a completion is refused and
// calls nothing, and the browser's own return still completes the sign-in.
TEST_F(StandInTest, ConnectorSignInRefusesARequestWithoutCompletionAndWaitsOn) {
  Client client = MakeClient();
  std::atomic<int> completed = 0;
  auto sign_in = StartConnectorSignIn(
      ctx_, client.Connectors(),
      {.organization_id = kOrg, .connector_id = kSkill, .on_completed = [&] { ++completed; }});
  ASSERT_TRUE(sign_in.has_value()) << sign_in.error().Message();
  std::string redirect = cloud_->NextRequest()["request"]["appRedirectUri"];
  // In turn: no query, an empty completion, another parameter only, and an empty completion
  // followed by a filled one. The last is refused too, because the first value is the one that
  // counts.
  for (std::string query : {"", "?completion=", "?state=x", "?completion=&completion=y"}) {
    auto page = Browse(redirect + query);
    EXPECT_EQ(page.status, 400) << query;
    EXPECT_EQ(page.headers.Value("Cache-Control"), "no-store") << query;
    EXPECT_THAT(page.body, HasSubstr("Sign-in was not completed.")) << query;
    // outcome() looks without waiting, where Wait would block here, as the sign-in is still open.
    EXPECT_FALSE((*sign_in)->outcome().has_value()) << query;
    EXPECT_EQ(completed, 0) << query;
    ExpectNothingSentBefore(client);
  }
  const std::string completion(40, 'c');
  auto page = Browse(redirect + "?completion=" + completion);
  EXPECT_EQ(page.status, 200);
  EXPECT_THAT(page.body, HasSubstr("Signed in."));
  ExpectCompletedWith(**sign_in, completion, completed);
}

TEST_F(StandInTest, ConnectorSignInRefusedByTheCloudShowsTheFailedPage) {
  Client client = MakeClient();
  auto sign_in = StartConnectorSignIn(ctx_, client.Connectors(),
                                      {.organization_id = kOrg, .connector_id = kSkill});
  ASSERT_TRUE(sign_in.has_value());
  std::string redirect = cloud_->NextRequest()["request"]["appRedirectUri"];
  // This completion is not empty, so the listener passes it on, and the cloud refuses it. The page
  // already tells of the failure, so the browser is answered only after the cloud has been.
  auto page = Browse(redirect + "?completion=short");
  EXPECT_THAT(page.body, HasSubstr("Sign-in was not completed."));
  EXPECT_EQ(cloud_->NextRequest()["status"], 400);
  // A refusal by the cloud ends the sign-in with the cloud's error, unlike a request without a
  // completion, which leaves it open.
  auto outcome = (*sign_in)->Wait(ctx_);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().code(), base::Code::kInvalidArgument);
}

TEST_F(StandInTest, EveryProcedureIsPostedUnderItsService) {
  Client client = MakeClient();
  v1::GetUsageAllowanceRequest allowance;
  allowance.set_organization_id(kOrg);
  // The path is the full service name followed by the method, so each accessor must carry the name
  // of its own service.
  auto usage = client.Billing().GetUsageAllowance(ctx_, allowance);
  ASSERT_TRUE(usage.has_value());
  EXPECT_EQ(usage->limit_credit_units(), 1000);
  EXPECT_EQ(usage->used_credit_units(), 250);
  EXPECT_FALSE(usage->has_resets_at());
  EXPECT_EQ(cloud_->NextRequest()["procedure"], "/ostrel.v1.BillingService/GetUsageAllowance");

  auto orgs = client.Organizations().ListOrganizations(ctx_, {});
  ASSERT_TRUE(orgs.has_value());
  ASSERT_EQ(orgs->organizations_size(), 1);
  EXPECT_EQ(orgs->organizations(0).caller_role(), v1::MEMBERSHIP_ROLE_OWNER);
  EXPECT_EQ(orgs->organizations(0).buyer_type(), v1::BUYER_TYPE_BUSINESS);
  json list = cloud_->NextRequest();
  EXPECT_EQ(list["procedure"], "/ostrel.v1.OrganizationService/ListOrganizations");
  EXPECT_EQ(list["headers"].value("content-length", ""), "0");

  v1::ListConnectorsRequest connectors;
  connectors.set_organization_id(kOrg);
  ASSERT_TRUE(client.Connectors().ListConnectors(ctx_, connectors).has_value());
  EXPECT_EQ(cloud_->NextRequest()["procedure"], "/ostrel.v1.ConnectorService/ListConnectors");
}

TEST_F(StandInTest, DeclaredRulesAreNotCheckedOnCloudCalls) {
  Client client = MakeClient();
  v1::ListMembershipsRequest req;
  // Neither value is stopped or corrected on this side: the id is no UUID, and 101 is one more
  // than the 100 that AllPages asks for. Both must reach the cloud as they are, since judging them
  // is left to it.
  req.set_organization_id("not-a-uuid");
  req.mutable_pagination()->set_limit(101);
  auto resp = client.Organizations().ListMemberships(ctx_, req);
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(resp->memberships_size(), 2);
  EXPECT_EQ(resp->pagination().next_cursor(), "m-2");
  EXPECT_EQ(cloud_->NextRequest()["request"],
            json({{"organizationId", "not-a-uuid"}, {"pagination", {{"limit", 101}}}}));
}

}  // namespace
}  // namespace ostrel::cloud

// Cloud storage through the engine's socket: the engine binary started as the app starts it,
// the scripted cloud keeping storage accounts, folders, cloud sources and their sharing, a
// connect-node client as the app, curl as the person's browser and buf curl for bad requests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "engine/engine_process_test.h"
#include "engine/scripted_cloud_test.h"
#include "engine/sources/cloud_storage_test.h"
#include "engine_peer.h"

namespace ostrel::engine {
namespace {

namespace cv1 = ostrel::v1;
namespace cv2 = ostrel::v2;
using json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testing::Ran;
using testing::Shell;

// The first two are only named in sharing grants. kUnknown is a well-formed UUID that the scripted
// cloud holds nothing under, so requests with it pass the check of the id's form and fail at the
// lookup.
constexpr char kMember[] = "0d000000-0000-4000-8000-00000000000d";
constexpr char kGroup[] = "0e000000-0000-4000-8000-00000000000e";
constexpr char kUnknown[] = "0f000000-0000-4000-8000-00000000000f";

using testing::Quote;

// The web address is a fixed prefix and the id, so the expected JSON in the tests follows from the
// id alone.
cv2::CloudPlace Place(const std::string& id, const std::string& name, bool selectable) {
  cv2::CloudPlace p;
  p.set_id(id);
  p.set_name(name);
  p.set_selectable(selectable);
  p.set_web_url("https://drive.example/" + id);
  return p;
}

cv1::Share Share(bool user, const std::string& id, cv1::AccessLevel level,
                 const std::string& name) {
  cv1::Share s;
  // A grant goes to a user or to a group: exactly one of the two ids is set.
  if (user) {
    s.set_user_id(id);
  } else {
    s.set_group_id(id);
  }
  s.set_level(level);
  s.set_name(name);
  return s;
}

// The engine already runs when a test begins, but nobody is signed in, as the first test looks at
// the signed-out state before it signs in.
class CloudSourcesPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    scripted_.Mount(cloud_);
    storage_.Mount(cloud_);
    ASSERT_TRUE(cloud_.Start());
    scripted_.SetOrganizations({testing::Org(testing::kOrgA, "Alpha", cv1::MEMBERSHIP_ROLE_OWNER)});
    // Two folders at the top and one inside the first. "Shared drives" can be opened but not
    // chosen as a source, which gives the folder list an entry of each kind.
    storage_.AddPlace(Place("p-top", "Invoices", true));
    storage_.AddPlace(Place("p-drives", "Shared drives", false));
    storage_.AddPlace(Place("p-2024", "2024", true), "p-top");
    peer_.Configure(cloud_.issuer(), cloud_.url());
    // A fatal failure inside Start would only return from Start. The macro carries it on, so SetUp
    // ends and the test body does not run.
    ASSERT_NO_FATAL_FAILURE(peer_.Start());
  }
  void TearDown() override { peer_.Stop(); }

  json Ok(const std::string& method, const json& request = json::object()) {
    // A reply is either {"ok": ...} or an error. On an error this records a failure with the
    // engine's log and returns an empty object, so the test goes on. An empty reply looks the same
    // to the caller, and only the recorded failure tells them apart.
    json j = peer_.Call(method, request);
    EXPECT_TRUE(j.contains("ok")) << method << " " << j.dump() << "\n" << peer_.Log();
    return j.value("ok", json::object());
  }
  // Connects an account the way the app does: the engine's address opened by curl as the
  // browser. The browser's page.
  std::string Connect(const std::string& provider) {
    json connected = Ok("ConnectCloudAccount", {{"provider", provider}});
    std::string url = connected.value("authorizationUrl", "");
    // MatchesRegex has to match the whole text, hence the .* at the end. The scripted cloud sends
    // the browser straight back, so the address is already the engine's own listener on loopback
    // with a completion in it.
    EXPECT_THAT(url,
                MatchesRegex("http://127\\.0\\.0\\.1:[0-9]+/cloud/[A-Z2-7]{26}\\?completion=.*"));
    // curl appends the status after the page, so one string holds both. Quoting keeps the shell
    // from acting on the ? in the address.
    Ran browser = Shell("curl -sS -w ' HTTP %{http_code}' " + Quote(url));
    EXPECT_EQ(browser.status, 0) << browser.output;
    return browser.output;
  }

  // The peer is declared last and so destroyed first, ahead of the cloud and the storage that its
  // engine calls.
  fakecloud::FakeCloud cloud_;
  testing::ScriptedCloud scripted_;
  testing::CloudStorage storage_;
  testing::EnginePeer peer_{{.name = "cloud-sources-peer",
                             .peer_dir = PEER_DIR,
                             .client = "cloud_sources_client.mjs",
                             .service = "ostrel.engine.v1.SourcesService/"}};
};

// One account and one source go through their whole life here, so each step builds on the state
// that the steps before it left.
TEST_F(CloudSourcesPeer,
       AFolderOfAConnectedAccountBecomesASourceThatIsAcceptedPausedSharedRemoved) {
  // Signed out, the lists are empty and everything else asks for the sign-in.
  EXPECT_EQ(Ok("ListCloudSources"), json::object());
  EXPECT_EQ(Ok("ListCloudAccounts"), json::object());
  json refused = peer_.Call("AddCloudSource", {{"accountId", kUnknown}, {"folderId", "p-top"}});
  EXPECT_EQ(refused.value("code", ""), "unauthenticated") << refused.dump();
  EXPECT_EQ(refused.value("message", ""), "sign in with your Ostrel AI account");
  // No call arrived: the engine refused by itself, without asking the cloud.
  EXPECT_EQ(cloud_.CountOn("/ostrel.v2.CloudSourceService/CreateCloudSource"), 0u);

  peer_.SignIn();
  json before = Ok("ListCloudAccounts");
  EXPECT_EQ(before.value("providers", json()),
            json({"CLOUD_PROVIDER_GOOGLE", "CLOUD_PROVIDER_MICROSOFT"}));
  EXPECT_FALSE(before.contains("accounts"));

  EXPECT_THAT(Connect("CLOUD_PROVIDER_MICROSOFT"), HasSubstr("HTTP 200"));
  // One visit of the browser makes exactly two calls: the start, for the organization and the
  // provider, and then the completion that the browser brought back.
  auto started = storage_.service().start_cloud_account_authorization.requests();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].organization_id(), testing::kOrgA);
  EXPECT_EQ(started[0].provider(), cv2::CLOUD_PROVIDER_MICROSOFT);
  auto completed = storage_.service().complete_cloud_account_authorization.requests();
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0].completion(), testing::kCompletion);
  json listed = Ok("ListCloudAccounts");
  ASSERT_EQ(listed["accounts"].size(), 1u) << listed.dump();
  const std::string account = listed["accounts"][0]["id"];
  EXPECT_EQ(listed["accounts"][0]["provider"], "CLOUD_PROVIDER_MICROSOFT");
  EXPECT_EQ(listed["accounts"][0]["email"], "ada@drive.example");
  // A false flag is left out of the JSON, so a healthy account has no such key. Once the cloud
  // reports the account as failing, the next listing shows it.
  EXPECT_FALSE(listed["accounts"][0].contains("failing"));
  storage_.SetAccountState(account, cv2::CLOUD_ACCOUNT_STATE_FAILING);
  EXPECT_EQ(Ok("ListCloudAccounts")["accounts"][0].value("failing", false), true);

  // Folders: the top level, one folder's children, a name filter.
  json top = Ok("ListCloudFolders", {{"accountId", account}});
  // "2024" is absent as it lies inside "Invoices", and "Shared drives" has no "selectable" because
  // false is left out.
  EXPECT_EQ(top["folders"], json::parse(R"([{"id":"p-top","name":"Invoices","selectable":true,
                             "webUrl":"https://drive.example/p-top"},
                            {"id":"p-drives","name":"Shared drives",
                             "webUrl":"https://drive.example/p-drives"}])"));
  json children = Ok("ListCloudFolders", {{"accountId", account}, {"parentId", "p-top"}});
  ASSERT_EQ(children["folders"].size(), 1u);
  EXPECT_EQ(children["folders"][0]["name"], "2024");
  json filtered = Ok("ListCloudFolders", {{"accountId", account}, {"text", "Shared"}});
  ASSERT_EQ(filtered["folders"].size(), 1u);
  EXPECT_EQ(filtered["folders"][0]["id"], "p-drives");

  json added = Ok("AddCloudSource", {{"accountId", account}, {"folderId", "p-top"}});
  // A reference into added, which therefore has to stay unchanged: later replies are compared with
  // it as a whole.
  const json& source = added["source"];
  const std::string cloud_id = storage_.sources().at(0).id();
  const std::string id = source.value("id", "");
  // The engine puts "cloud:" before the cloud's own id, and this prefixed form is what the app
  // passes back.
  EXPECT_EQ(id, "cloud:" + cloud_id);
  EXPECT_EQ(source["name"], "Invoices");
  EXPECT_EQ(source["provider"], "CLOUD_PROVIDER_MICROSOFT");
  EXPECT_EQ(source["state"], "CLOUD_SOURCE_STATE_ESTIMATED");
  EXPECT_EQ(source["accountId"], account);
  EXPECT_EQ(source["webUrl"], "https://drive.example/p-top");
  EXPECT_EQ(source["fileCount"], 12);
  EXPECT_EQ(source["countedFileCount"], 10);
  EXPECT_EQ(source["pageCount"], 40);
  // The estimate's numbers are quoted because protobuf's JSON form writes 64-bit integers as
  // strings; the counts above arrive as plain numbers.
  EXPECT_EQ(source["estimate"],
            json::parse(R"({"files":"10","pages":"40","indexedPages":"4","coveredPages":"30",
                            "pagesPastCapacity":"10","creditPages":"6","creditUnits":"60",
                            "ocrPages":"3","audioMinutes":"2","repeatedPages":"5"})"));
  EXPECT_EQ(source["mine"], true);
  EXPECT_EQ(source["ownerName"], "Ada");
  auto created = storage_.service().create_cloud_source.requests();
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].account_id(), account);
  EXPECT_EQ(created[0].place_id(), "p-top");

  // The id reaches the cloud without its prefix, and a bare id the same.
  EXPECT_EQ(Ok("GetCloudSource", {{"id", id}})["source"], source);
  EXPECT_EQ(Ok("GetCloudSource", {{"id", cloud_id}})["source"], source);
  auto got = storage_.service().get_cloud_source.requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].source_id(), cloud_id);
  EXPECT_EQ(got[1].source_id(), cloud_id);

  // Accepting moves the source from ESTIMATED to INDEXING. Pausing is a flag beside the state, so
  // the last listing still shows INDEXING.
  EXPECT_EQ(Ok("AcceptCloudSource", {{"id", id}})["source"]["state"],
            "CLOUD_SOURCE_STATE_INDEXING");
  EXPECT_EQ(Ok("SetCloudSourcePaused", {{"id", id}, {"paused", true}})["source"]["paused"], true);
  EXPECT_EQ(storage_.service().set_cloud_source_paused.requests().at(0).source_id(), cloud_id);

  // Sharing with the organization changes its access only: the grants stay as they were.
  storage_.AddShare(cloud_id, Share(true, kMember, cv1::ACCESS_LEVEL_EDIT, "Bea"));
  storage_.AddShare(cloud_id, Share(false, kGroup, cv1::ACCESS_LEVEL_VIEW, "Accounts"));
  // The grants were put into the cloud directly, without the engine. This copy is what they are
  // measured against after the engine's update.
  const cv1::Sharing grants = storage_.Sharing(cloud_id);
  json shared = Ok("SetCloudSourceShared", {{"id", id}, {"shared", true}});
  EXPECT_EQ(shared["source"].value("shared", false), true) << shared.dump();
  // Sharing must not undo the pause that was set before.
  EXPECT_EQ(shared["source"]["paused"], true);
  cv1::Sharing now = storage_.Sharing(cloud_id);
  EXPECT_EQ(now.organization_access(), cv1::ORGANIZATION_ACCESS_VIEW);
  ASSERT_EQ(now.shares_size(), 2);
  for (int i = 0; i < 2; ++i) {
    // Compares the serialized messages, so a changed id, level or name in a grant would show, as
    // would a changed order.
    EXPECT_EQ(now.shares(i).SerializeAsString(), grants.shares(i).SerializeAsString()) << i;
  }
  json unshared = Ok("SetCloudSourceShared", {{"id", id}, {"shared", false}});
  EXPECT_FALSE(unshared["source"].contains("shared")) << unshared.dump();
  now = storage_.Sharing(cloud_id);
  EXPECT_EQ(now.organization_access(), cv1::ORGANIZATION_ACCESS_NONE);
  EXPECT_EQ(now.shares_size(), 2);
  auto updates = storage_.sharing().update_sharing.requests();
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[1].item().cloud_source_id(), cloud_id);
  // The engine sends no version of the sharing with its update.
  EXPECT_FALSE(updates[1].has_shared_version());

  json all = Ok("ListCloudSources");
  ASSERT_EQ(all["sources"].size(), 1u);
  EXPECT_EQ(all["sources"][0]["id"], id);
  EXPECT_EQ(all["sources"][0]["state"], "CLOUD_SOURCE_STATE_INDEXING");

  // The source goes first and the account after it; each list then lacks its key again, as it did
  // before anything was connected.
  EXPECT_EQ(Ok("RemoveCloudSource", {{"id", id}}), json::object());
  EXPECT_EQ(Ok("ListCloudSources"), json::object());
  EXPECT_EQ(storage_.service().delete_cloud_source.requests().at(0).source_id(), cloud_id);
  EXPECT_EQ(Ok("DisconnectCloudAccount", {{"accountId", account}}), json::object());
  EXPECT_FALSE(Ok("ListCloudAccounts").contains("accounts"));
}

TEST_F(CloudSourcesPeer, TheCloudsRefusalsReachTheAppWithTheirCodeAndMessage) {
  peer_.SignIn();
  struct Case {
    std::string method;
    json request;
    std::string code;
    std::string message;  // a part of it
  };
  // The unknown id is sent both with the prefix and without it, and both forms have to reach the
  // same lookup in the cloud.
  const Case cases[] = {
      {"GetCloudSource",
       {{"id", std::string("cloud:") + kUnknown}},
       "not_found",
       "cloud source not found"},
      {"AcceptCloudSource", {{"id", kUnknown}}, "not_found", "cloud source not found"},
      {"RemoveCloudSource",
       {{"id", std::string("cloud:") + kUnknown}},
       "not_found",
       "cloud source not found"},
      {"SetCloudSourceShared",
       {{"id", std::string("cloud:") + kUnknown}, {"shared", true}},
       "not_found",
       "cloud source not found"},
      {"DisconnectCloudAccount", {{"accountId", kUnknown}}, "not_found", "cloud account not found"},
      {"ListCloudFolders", {{"accountId", kUnknown}}, "not_found", "cloud account not found"},
      // Ids the cloud cannot take: what is left after "cloud:" is no UUID, or nothing.
      {"SetCloudSourcePaused",
       {{"id", "cloud:../x"}, {"paused", true}},
       "invalid_argument",
       "source_id"},
      {"GetCloudSource", {{"id", "cloud:"}}, "invalid_argument", "source_id"},
      {"AddCloudSource",
       {{"accountId", "a1"}, {"folderId", "p-top"}},
       "invalid_argument",
       "account_id"},
      // A provider the engine does not know goes to the cloud as 0, which it refuses.
      {"ConnectCloudAccount", json::object(), "invalid_argument", "provider"},
  };
  for (const auto& c : cases) {
    json j = peer_.Call(c.method, c.request);
    // value() with a default turns a call that wrongly succeeded into an empty code, so the
    // mismatch is reported with the method and the loop goes on.
    EXPECT_EQ(j.value("code", ""), c.code) << c.method << " " << j.dump();
    EXPECT_THAT(j.value("message", ""), HasSubstr(c.message)) << c.method;
  }
  // SetCloudSourceShared on an unknown source fails before any sharing is written.
  EXPECT_EQ(cloud_.CountOn("/ostrel.v1.SharingService/UpdateSharing"), 0u);

  // The refused connect left no listener behind.
  auto asked = cloud_.ReceivedOn("/ostrel.v2.CloudSourceService/StartCloudAccountAuthorization");
  // Of all the cases only the connect without a provider starts an authorization, and it did reach
  // the cloud, which proves that the refusal came from there.
  ASSERT_EQ(asked.size(), 1u);
  auto start = asked[0].Message<cv2::StartCloudAccountAuthorizationRequest>();
  ASSERT_TRUE(start.has_value());
  EXPECT_THAT(start->app_redirect_uri(),
              MatchesRegex("http://127\\.0\\.0\\.1:[0-9]+/cloud/[A-Z2-7]{26}"));
  // Exit status 7 is curl's code for a connection that could not be made: nothing listens on that
  // port any more.
  EXPECT_EQ(Shell("curl -sS " + Quote(start->app_redirect_uri() + "?completion=x")).status, 7);

  // A refusal of another code, through buf curl: code and message as the cloud gave them.
  storage_.service().list_cloud_sources.Fail(
      base::Error::Rpc(base::Code::kPermissionDenied, "cloud_sources_disabled: not in this plan"));
  Ran listed = peer_.BufCurl("ListCloudSources", "{}");
  EXPECT_NE(listed.status, 0);
  EXPECT_THAT(listed.output, HasSubstr("permission_denied"));
  EXPECT_THAT(listed.output, HasSubstr("cloud_sources_disabled: not in this plan"));
  Ran bad = peer_.BufCurl("GetCloudSource", R"({"id":"cloud:nope"})");
  EXPECT_THAT(bad.output, HasSubstr("invalid_argument"));
}

TEST_F(CloudSourcesPeer, AReturnWithoutACompletionIsRefusedAndTheBrowsersReturnConnects) {
  peer_.SignIn();
  json connected = Ok("ConnectCloudAccount", {{"provider", "CLOUD_PROVIDER_GOOGLE"}});
  std::string url = connected.value("authorizationUrl", "");
  // Cuts the query off and leaves the listener's bare address, so that the test can send a
  // completion of its own, here an empty one.
  std::string back = url.substr(0, url.find('?'));
  Ran page = Shell("curl -sS -w ' HTTP %{http_code}' " + Quote(back + "?completion="));
  EXPECT_THAT(page.output, HasSubstr("HTTP 400"));
  // The engine turned the empty completion away itself: the cloud was never asked to complete
  // anything.
  EXPECT_TRUE(storage_.service().complete_cloud_account_authorization.requests().empty());
  EXPECT_FALSE(Ok("ListCloudAccounts").contains("accounts"));
  // The listener waited on: the browser's own return connects the account.
  Ran back_with = Shell("curl -sS -w ' HTTP %{http_code}' " + Quote(url));
  EXPECT_THAT(back_with.output, HasSubstr("HTTP 200"));
  // Exactly one, from the second visit.
  EXPECT_EQ(storage_.service().complete_cloud_account_authorization.requests().size(), 1u);
  EXPECT_TRUE(Ok("ListCloudAccounts").contains("accounts"));
}

}  // namespace
}  // namespace ostrel::engine

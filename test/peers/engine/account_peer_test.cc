// The engine binary started as the app starts it, against the scripted cloud and its issuer,
// beside a private Secret Service: a connect-node client signs in (acting as the browser),
// chooses an organization, reads and saves settings and signs a connector in; buf curl and curl
// make the README's account calls and the bad ones; a restart keeps the sign-in and the choice;
// the sign-out removes the token from the keychain.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/engine_process_test.h"
#include "engine/scripted_cloud_test.h"
#include "engine_peer.h"
#include "keychain/keychain.h"

namespace ostrel::engine {
namespace {

namespace cv1 = ostrel::v1;
using ::testing::HasSubstr;
using testing::kConnector;
using testing::kOrgA;
using testing::kOrgB;
using testing::kOrgC;
using testing::Org;
using testing::Ran;
using testing::Shell;

using testing::Quote;

// One message of a Connect stream: no flags, the length big-endian, the JSON.
std::string Enveloped(const std::string& json) {
  std::string out(1, '\0');
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += static_cast<char>((json.size() >> shift) & 0xff);
  }
  return out + json;
}

cv1::Connector MakeConnector(const std::string& id) {
  cv1::Connector c;
  c.set_id(id);
  c.set_name("Mail");
  c.set_authentication(cv1::CONNECTOR_AUTHENTICATION_REQUIRED);
  return c;
}

class AccountPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scripted_.Mount(cloud_);
    ASSERT_TRUE(cloud_.Start());
    scripted_.SetOrganizations({Org(kOrgA, "Alpha", cv1::MEMBERSHIP_ROLE_OWNER),
                                Org(kOrgB, "Beta", cv1::MEMBERSHIP_ROLE_MEMBER),
                                Org(kOrgC, "Gamma", cv1::MEMBERSHIP_ROLE_ADMIN)},
                               /*per_page=*/2);
    scripted_.SetConnectors(
        {MakeConnector(kConnector), MakeConnector("c0000000-0000-4000-8000-000000000002")});
    peer_.Configure(cloud_.issuer(), cloud_.url(), "  console: https://console.test\n");
  }

  Ran Node(const std::string& phase) { return peer_.Run({phase, kOrgB, kConnector}); }
  Ran Curl(const std::string& procedure, const std::string& body) {
    return Shell("curl -sS --unix-socket " + Quote(peer_.socket()) +
                 " -H 'Content-Type: application/json' -d " + Quote(body) +
                 " -w ' HTTP %{http_code}' http://engine/" + procedure);
  }
  base::Result<std::string> Keychain() {
    return keychain::Read(base::Context::Background(), "Ostrel", cloud_.issuer());
  }

  fakecloud::FakeCloud cloud_;
  testing::ScriptedCloud scripted_;
  testing::EnginePeer peer_{
      {.name = "account-peer", .peer_dir = PEER_DIR, .client = "account_client.mjs"}};
};

TEST_F(AccountPeerTest, SignInChoiceAndSignOutThroughTheSocketSurviveARestart) {
  peer_.Start();
  Ran signed_in = Node("sign-in");
  ASSERT_EQ(signed_in.status, 0) << signed_in.output << peer_.Log();
  EXPECT_THAT(signed_in.output, HasSubstr("ok"));
  EXPECT_EQ(cloud_.CountOn("/ostrel.v1.ConnectorService/CompleteConnectorAuthorization"), 1u);

  Ran account = peer_.BufCurl("ostrel.engine.v1.AccountService/GetAccount", "{}");
  ASSERT_EQ(account.status, 0) << account.output;
  EXPECT_THAT(account.output, HasSubstr(std::string("\"organizationId\": \"") + kOrgB + "\""));
  EXPECT_THAT(account.output, HasSubstr("\"consoleUrl\": \"https://console.test\""));

  // Bad input gets a clear error and changes nothing.
  Ran empty_about =
      peer_.BufCurl("ostrel.engine.v1.AccountService/UpdateProfile", R"({"about":""})");
  EXPECT_NE(empty_about.status, 0);
  EXPECT_THAT(empty_about.output, HasSubstr("invalid_argument"));
  Ran bad_enum = Curl("ostrel.engine.v1.ConnectorsService/SetToolPermission",
                      R"({"connectorId":"x","tool":"send","permission":9})");
  EXPECT_THAT(bad_enum.output, HasSubstr("\"code\":\"invalid_argument\""));
  EXPECT_THAT(bad_enum.output, HasSubstr("HTTP 400"));
  Ran path_id =
      Curl("ostrel.engine.v1.AccountService/SetOrganization", R"({"organizationId":"../x"})");
  EXPECT_THAT(path_id.output, HasSubstr("the person does not belong to this organization"));
  // A misspelt enum name is refused, naming the field, while unknown fields stay ignored.
  Ran bad_name = Curl("ostrel.engine.v1.ConnectorsService/SetToolPermission",
                      R"({"connectorId":"x","tool":"send","permission":"TOOL_PERMISSION_NOPE"})");
  EXPECT_THAT(bad_name.output, HasSubstr("\"code\":\"invalid_argument\""));
  EXPECT_THAT(bad_name.output, HasSubstr(R"(permission: \"TOOL_PERMISSION_NOPE\" is not a value)"));
  EXPECT_THAT(bad_name.output, HasSubstr("HTTP 400"));
  Ran later_field = Curl("ostrel.engine.v1.AccountService/SetOrganization",
                         R"({"organizationId":"../x","later":"TOOL_PERMISSION_NOPE"})");
  EXPECT_THAT(later_field.output, HasSubstr("the person does not belong to this organization"));
  std::ofstream(peer_.dir() / "mode.env", std::ios::binary)
      << Enveloped(R"({"text":"Which are unpaid?","mode":"MODE_NOPE"})");
  Ran bad_mode = Shell("curl -sS --unix-socket " + Quote(peer_.socket()) +
                       " -H 'Content-Type: application/connect+json' --data-binary @" +
                       Quote((peer_.dir() / "mode.env").string()) +
                       " http://engine/ostrel.engine.v1.ChatService/SendMessage");
  EXPECT_THAT(bad_mode.output, HasSubstr("\"code\":\"invalid_argument\""));
  EXPECT_THAT(bad_mode.output, HasSubstr(R"(mode: \"MODE_NOPE\" is not a value)"));
  EXPECT_EQ(cloud_.CountOn("/ostrel.v1.ConnectorService/SetConnectorToolPermission"), 0u);

  peer_.Stop();
  auto kept = Keychain();
  ASSERT_TRUE(kept.has_value()) << kept.error().Message();
  EXPECT_EQ(*kept, "refresh-1");
  // The sign-in keeps the organization and user; this computer's id is the store's own.
  Ran settings = Shell("sqlite3 " + Quote((peer_.dir() / "data" / "state.sqlite").string()) +
                       " \"SELECT key || '=' || value FROM settings WHERE key != 'computer_id' "
                       "ORDER BY key; "
                       "PRAGMA integrity_check; PRAGMA foreign_key_check;\"");
  EXPECT_EQ(settings.output, std::string("organization=") + kOrgB + "\nuser=u-1\nok\n");

  peer_.Start();
  Ran after = Node("kept");
  ASSERT_EQ(after.status, 0) << after.output << peer_.Log();
  EXPECT_EQ(cloud_.CountOn("/issuer/revoke"), 1u);
  auto gone = Keychain();
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().Is(keychain::kErrNotFound));
  peer_.Stop();
}

}  // namespace
}  // namespace ostrel::engine

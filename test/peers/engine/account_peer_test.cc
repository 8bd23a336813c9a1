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
#include "keychain/keychain.h"

namespace ostrel::engine {
namespace {

namespace fs = std::filesystem;
namespace cv1 = ostrel::v1;
using namespace std::chrono_literals;
using testing::EngineProcess;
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
    dir_ = fs::temp_directory_path() / ("account-peer-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "data");
    fs::create_directories(dir_ / "temp");
    config_ = (dir_ / "config.yaml").string();
    std::ofstream(config_) << "cloud:\n  issuer: " << cloud_.issuer() << "\n  api: " << cloud_.url()
                           << "\n  console: https://console.test\n";
    socket_ = (dir_ / "engine.sock").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<EngineProcess> Start() {
    auto engine = std::make_unique<EngineProcess>(
        std::vector<std::string>{"-socket", socket_, "-data", (dir_ / "data").string(), "-temp",
                                 (dir_ / "temp").string(), "-config", config_});
    EXPECT_TRUE(engine->WaitForLog("engine serving", 20s)) << engine->Log();
    return engine;
  }
  void Stop(EngineProcess& engine) {
    engine.CloseStdin();
    EXPECT_EQ(engine.Wait(20s), 0) << engine.Log();
  }
  Ran Node(const std::string& phase) {
    return Shell("cd " + Quote(PEER_DIR) + " && " + NODE + " account_client.mjs " + Quote(socket_) +
                 " " + phase + " " + kOrgB + " " + kConnector);
  }
  Ran BufCurl(const std::string& procedure, const std::string& body) {
    return Shell(std::string(BUF) + " curl --protocol connect --unix-socket " + Quote(socket_) +
                 " --schema " + Quote(SCHEMA) + " -d " + Quote(body) + " http://engine/" +
                 procedure);
  }
  Ran Curl(const std::string& procedure, const std::string& body) {
    return Shell("curl -sS --unix-socket " + Quote(socket_) +
                 " -H 'Content-Type: application/json' -d " + Quote(body) +
                 " -w ' HTTP %{http_code}' http://engine/" + procedure);
  }
  base::Result<std::string> Keychain() {
    return keychain::Read(base::Context::Background(), "Ostrel", cloud_.issuer());
  }

  fakecloud::FakeCloud cloud_;
  testing::ScriptedCloud scripted_;
  fs::path dir_;
  std::string config_;
  std::string socket_;
};

TEST_F(AccountPeerTest, SignInChoiceAndSignOutThroughTheSocketSurviveARestart) {
  auto engine = Start();
  Ran signed_in = Node("sign-in");
  ASSERT_EQ(signed_in.status, 0) << signed_in.output << engine->Log();
  EXPECT_THAT(signed_in.output, HasSubstr("ok"));
  EXPECT_EQ(cloud_.CountOn("/ostrel.v1.ConnectorService/CompleteConnectorAuthorization"), 1u);

  Ran account = BufCurl("ostrel.engine.v1.AccountService/GetAccount", "{}");
  ASSERT_EQ(account.status, 0) << account.output;
  EXPECT_THAT(account.output, HasSubstr(std::string("\"organizationId\": \"") + kOrgB + "\""));
  EXPECT_THAT(account.output, HasSubstr("\"consoleUrl\": \"https://console.test\""));

  // Bad input gets a clear error and changes nothing.
  Ran empty_about = BufCurl("ostrel.engine.v1.AccountService/UpdateProfile", R"({"about":""})");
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
  std::ofstream(dir_ / "mode.env", std::ios::binary)
      << Enveloped(R"({"text":"Which are unpaid?","mode":"MODE_NOPE"})");
  Ran bad_mode = Shell("curl -sS --unix-socket " + Quote(socket_) +
                       " -H 'Content-Type: application/connect+json' --data-binary @" +
                       Quote((dir_ / "mode.env").string()) +
                       " http://engine/ostrel.engine.v1.ChatService/SendMessage");
  EXPECT_THAT(bad_mode.output, HasSubstr("\"code\":\"invalid_argument\""));
  EXPECT_THAT(bad_mode.output, HasSubstr(R"(mode: \"MODE_NOPE\" is not a value)"));
  EXPECT_EQ(cloud_.CountOn("/ostrel.v1.ConnectorService/SetConnectorToolPermission"), 0u);

  Stop(*engine);
  auto kept = Keychain();
  ASSERT_TRUE(kept.has_value()) << kept.error().Message();
  EXPECT_EQ(*kept, "refresh-1");
  // The sign-in keeps the organization and user; this computer's id is the store's own.
  Ran settings = Shell("sqlite3 " + Quote((dir_ / "data" / "state.sqlite").string()) +
                       " \"SELECT key || '=' || value FROM settings WHERE key != 'computer_id' "
                       "ORDER BY key; "
                       "PRAGMA integrity_check; PRAGMA foreign_key_check;\"");
  EXPECT_EQ(settings.output, std::string("organization=") + kOrgB + "\nuser=u-1\nok\n");

  engine = Start();
  Ran after = Node("kept");
  ASSERT_EQ(after.status, 0) << after.output << engine->Log();
  EXPECT_EQ(cloud_.CountOn("/issuer/revoke"), 1u);
  auto gone = Keychain();
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().Is(keychain::kErrNotFound));
  Stop(*engine);
}

}  // namespace
}  // namespace ostrel::engine

// Skills through the skills screen end to end: the engine binary started as the app starts it,
// the scripted cloud on loopback, the app played by a connect-node client (skills_client.mjs)
// and buf curl over the engine's socket, and sqlite3 reading the switch the engine stored.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "engine/engine_process_test.h"
#include "engine/scripted_cloud_test.h"
#include "fakecloud/sharing.h"
#include "fakecloud/skills.h"

namespace ostrel::engine {
namespace {

namespace fs = std::filesystem;
namespace cv1 = ostrel::v1;
using json = nlohmann::json;
using namespace std::chrono_literals;
using testing::EngineProcess;
using ::testing::HasSubstr;
using testing::kOrgA;
using testing::Org;
using testing::Quote;
using testing::Ran;
using testing::Shell;

constexpr char kSkill1[] = "51000000-0000-4000-8000-000000000001";

cv1::Skill CloudSkill(const std::string& name, int32_t version) {
  cv1::Skill s;
  s.set_id(kSkill1);
  s.set_name(name);
  s.set_description("Does " + name);
  s.set_version(version);
  s.set_latest_version(version);
  s.set_access(cv1::ACCESS_LEVEL_OWNER);
  s.mutable_owner()->set_name("Ada");
  s.set_organization_access(cv1::ORGANIZATION_ACCESS_NONE);
  return s;
}

class SkillsPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scripted_.Mount(cloud_);
    cv1::Register(cloud_.rpc(), skills_);
    cv1::Register(cloud_.rpc(), sharing_);
    ASSERT_TRUE(cloud_.Start());
    scripted_.SetOrganizations({Org(kOrgA, "Alpha", cv1::MEMBERSHIP_ROLE_OWNER)});
    dir_ = fs::temp_directory_path() / ("skills-peer-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "data");
    fs::create_directories(dir_ / "temp");
    std::ofstream(dir_ / "config.yaml")
        << "cloud:\n  issuer: " << cloud_.issuer() << "\n  api: " << cloud_.url() << "\n";
    socket_ = (dir_ / "engine.sock").string();
    engine_ = std::make_unique<EngineProcess>(std::vector<std::string>{
        "-socket", socket_, "-data", (dir_ / "data").string(), "-temp", (dir_ / "temp").string(),
        "-config", (dir_ / "config.yaml").string()});
    ASSERT_TRUE(engine_->WaitForLog("engine serving", 20s)) << engine_->Log();
  }
  void TearDown() override {
    if (engine_) {
      engine_->CloseStdin();
      EXPECT_EQ(engine_->Wait(20s), 0) << engine_->Log();
      engine_.reset();
    }
    fs::remove_all(dir_);
  }
  json App(const std::vector<std::string>& args) {
    std::string cmd =
        "cd " + Quote(PEER_DIR) + " && " + NODE + " skills_client.mjs " + Quote(socket_);
    for (const auto& a : args) cmd += " " + Quote(a);
    Ran ran = Shell(cmd);
    EXPECT_EQ(ran.status, 0) << cmd << "\n" << ran.output;
    json j = json::parse(ran.output, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << ran.output << engine_->Log();
    return j;
  }
  json Call(const std::string& method, const json& request) {
    return App({"call", method, request.dump()});
  }
  Ran BufCurl(const std::string& procedure, const std::string& body) {
    return Shell(std::string(BUF) + " curl --protocol connect --unix-socket " + Quote(socket_) +
                 " --schema " + Quote(SCHEMA) + " -d " + Quote(body) +
                 " http://engine/ostrel.engine.v1.SkillsService/" + procedure + " 2>&1");
  }
  std::string Sqlite(const std::string& sql) {
    std::ofstream(dir_ / "query.sql") << sql << ";\n";
    Ran ran = Shell("sqlite3 " + Quote((dir_ / "data" / "state.sqlite").string()) + " < " +
                    Quote((dir_ / "query.sql").string()) + " 2>&1");
    EXPECT_EQ(ran.status, 0) << ran.output;
    return ran.output;
  }

  fakecloud::FakeCloud cloud_;
  testing::ScriptedCloud scripted_;
  fakecloud::SkillService skills_;
  fakecloud::SharingService sharing_;
  fs::path dir_;
  std::string socket_;
  std::unique_ptr<EngineProcess> engine_;
};

TEST_F(SkillsPeerTest, TheSevenProceduresAndTheirRefusals) {
  // Signed out: the built-in skill alone, through buf curl.
  Ran listed = BufCurl("ListSkills", "{}");
  ASSERT_EQ(listed.status, 0) << listed.output;
  json signed_out = json::parse(listed.output, nullptr, false);
  ASSERT_EQ(signed_out["skills"].size(), 1u) << listed.output;
  EXPECT_EQ(signed_out["skills"][0]["id"], "built-in/ostrel-help");
  EXPECT_EQ(signed_out["skills"][0]["builtIn"], true);
  EXPECT_EQ(signed_out["skills"][0]["version"], 1);

  ASSERT_EQ(App({"signin"}).value("email", ""), "ada@example.com") << engine_->Log();
  cv1::ListSkillsResponse org;
  *org.add_skills() = CloudSkill("weekly-report", 2);
  skills_.list_skills.Answer(org);
  json all = Call("listSkills", json::object());
  ASSERT_TRUE(all.contains("ok")) << all.dump();
  ASSERT_EQ(all["ok"]["skills"].size(), 2u) << all.dump();
  EXPECT_EQ(all["ok"]["skills"][1]["id"], kSkill1);
  EXPECT_EQ(all["ok"]["skills"][1]["mine"], true);
  EXPECT_EQ(all["ok"]["skills"][1]["ownerName"], "Ada");

  json help = Call("getSkill", {{"id", "built-in/ostrel-help"}});
  EXPECT_THAT(help["ok"].value("instructions", ""), HasSubstr("## Console and the account"));

  // The schema's rules refuse a bad name or description before the service sees it.
  for (const json& bad :
       {json{{"name", "Weekly"}, {"description", "x"}},
        json{{"name", "a--b"}, {"description", "x"}}, json{{"name", "-ab"}, {"description", "x"}},
        json{{"name", ""}, {"description", "x"}},
        json{{"name", std::string(65, 'a')}, {"description", "x"}},
        json{{"name", "ok"}, {"description", std::string(1025, 'd')}},
        json{{"name", "ok"}, {"description", ""}}}) {
    json r = Call("saveSkill", bad);
    EXPECT_EQ(r.value("code", ""), "InvalidArgument") << bad.dump() << " " << r.dump();
  }
  EXPECT_TRUE(skills_.create_skill.requests().empty());
  json taken = Call("saveSkill", {{"name", "ostrel-help"}, {"description", "x"}});
  EXPECT_EQ(taken.value("code", ""), "AlreadyExists");
  EXPECT_EQ(taken.value("message", ""), "skill_name_taken: a skill with this name already exists");

  cv1::CreateSkillResponse created;
  *created.mutable_skill() = CloudSkill("weekly-report", 1);
  skills_.create_skill.Answer(created);
  json saved = Call("saveSkill", {{"name", std::string(64, 'a')},
                                  {"description", std::string(1024, 'd')},
                                  {"instructions", "Steps"}});
  EXPECT_EQ(saved["ok"]["skill"].value("id", ""), kSkill1) << saved.dump();

  // The built-in switch lands in state.sqlite for the signed-in person.
  EXPECT_TRUE(
      Call("setSkillEnabled", {{"id", "built-in/ostrel-help"}, {"enabled", false}}).contains("ok"));
  EXPECT_EQ(Sqlite("SELECT user_id, organization_id, value, dirty FROM synced_settings WHERE "
                   "key = 'built_in_skills_off'"),
            "u-1|" + std::string(kOrgA) + "|[\"ostrel-help\"]|1\n");
  EXPECT_TRUE(Call("setSkillEnabled", {{"id", kSkill1}, {"enabled", false}}).contains("ok"));
  EXPECT_TRUE(skills_.set_skill_preference.requests().at(0).disabled());

  json refused = Call("setSkillShared", {{"id", "built-in/ostrel-help"}, {"shared", true}});
  EXPECT_EQ(refused.value("code", ""), "FailedPrecondition");
  EXPECT_EQ(refused.value("message", ""), "built_in_skill: built-in skills cannot be changed");
  refused = Call("deleteSkill", {{"id", "built-in/ostrel-help"}});
  EXPECT_EQ(refused.value("code", ""), "FailedPrecondition");
  EXPECT_TRUE(Call("deleteSkill", {{"id", kSkill1}}).contains("ok"));

  // A cloud refusal reaches the app with its own code and message.
  skills_.get_skill.Fail(base::Error::Rpc(base::Code::kPermissionDenied, "not your skill"));
  json denied = Call("setSkillShared", {{"id", kSkill1}, {"shared", true}});
  EXPECT_EQ(denied.value("code", ""), "PermissionDenied");
  EXPECT_EQ(denied.value("message", ""), "not your skill");

  cv1::ImportSkillsResponse imported;
  *imported.add_skills() = CloudSkill("weekly-report", 1);
  skills_.import_skills.Answer(imported);
  std::ofstream(dir_ / "SKILL.md") << "---\nname: weekly-report\ndescription: Weekly\n---\nGo\n";
  json one = Call("importSkills", {{"path", (dir_ / "SKILL.md").string()}});
  ASSERT_EQ(one["ok"]["skills"].size(), 1u) << one.dump();
  json unreadable = Call("importSkills", {{"path", (dir_ / "data").string()}});
  EXPECT_EQ(unreadable.value("message", ""), "skill_file_unreadable: the file cannot be read");
}

}  // namespace
}  // namespace ostrel::engine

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
#include "engine_peer.h"
#include "fakecloud/sharing.h"
#include "fakecloud/skills.h"

namespace ostrel::engine {
namespace {

namespace cv1 = ostrel::v1;
using json = nlohmann::json;
using ::testing::HasSubstr;
using testing::kOrgA;
using testing::Org;
using testing::Ran;

// Both the list answer and the create answer below carry this id, so a reply holding it came from
// the cloud's skill and not from the built-in one, whose id starts with built-in/.
constexpr char kSkill1[] = "51000000-0000-4000-8000-000000000001";

// Builds a skill as the cloud would answer it. The id and the owner are fixed, so two calls with
// different names still give the same skill to the engine; the owner's name is read back below as
// ownerName.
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

// The members are destroyed in reverse order, so peer_, declared last, goes before the cloud and
// the services that the engine talks to.
class SkillsPeerTest : public ::testing::Test {
 protected:
  // Services are registered before the cloud starts, and the engine is given the issuer and the
  // address after that. A fatal failure here makes GoogleTest skip the test body but still run
  // TearDown.
  void SetUp() override {
    scripted_.Mount(cloud_);
    cv1::Register(cloud_.rpc(), skills_);
    cv1::Register(cloud_.rpc(), sharing_);
    ASSERT_TRUE(cloud_.Start());
    scripted_.SetOrganizations({Org(kOrgA, "Alpha", cv1::MEMBERSHIP_ROLE_OWNER)});
    peer_.Configure(cloud_.issuer(), cloud_.url());
    ASSERT_NO_FATAL_FAILURE(peer_.Start());
  }
  void TearDown() override {
    // Stopping is guarded because this also runs when SetUp failed before the engine was up.
    if (peer_.running()) peer_.Stop();
  }

  fakecloud::FakeCloud cloud_;
  testing::ScriptedCloud scripted_;
  fakecloud::SkillService skills_;
  fakecloud::SharingService sharing_;
  testing::EnginePeer peer_{{.name = "skills-peer",
                             .peer_dir = PEER_DIR,
                             .client = "skills_client.mjs",
                             .service = "ostrel.engine.v1.SkillsService/"}};
};

TEST_F(SkillsPeerTest, TheSevenProceduresAndTheirRefusals) {
  // Signed out: the built-in skill alone, through buf curl.
  Ran listed = peer_.BufCurl("ListSkills", "{}");
  ASSERT_EQ(listed.status, 0) << listed.output;
  json signed_out = json::parse(listed.output, nullptr, false);
  // A reply without skills reads as null, whose size is 0, so the assertion ends the test before
  // element 0 is looked at.
  ASSERT_EQ(signed_out["skills"].size(), 1u) << listed.output;
  EXPECT_EQ(signed_out["skills"][0]["id"], "built-in/ostrel-help");
  EXPECT_EQ(signed_out["skills"][0]["builtIn"], true);
  EXPECT_EQ(signed_out["skills"][0]["version"], 1);

  ASSERT_EQ(peer_.App({"signin"}).value("email", ""), "ada@example.com") << peer_.Log();
  cv1::ListSkillsResponse org;
  *org.add_skills() = CloudSkill("weekly-report", 2);
  skills_.list_skills.Answer(org);
  json all = peer_.Call("listSkills", json::object());
  ASSERT_TRUE(all.contains("ok")) << all.dump();
  // One scripted skill gives two in the answer: the built-in skill keeps index 0 and the cloud's
  // follows at index 1.
  ASSERT_EQ(all["ok"]["skills"].size(), 2u) << all.dump();
  EXPECT_EQ(all["ok"]["skills"][1]["id"], kSkill1);
  EXPECT_EQ(all["ok"]["skills"][1]["mine"], true);
  EXPECT_EQ(all["ok"]["skills"][1]["ownerName"], "Ada");

  json help = peer_.Call("getSkill", {{"id", "built-in/ostrel-help"}});
  EXPECT_THAT(help["ok"].value("instructions", ""), HasSubstr("## Console and the account"));

  // The schema's rules refuse a bad name or description before the service sees it.
  for (const json& bad :
       {json{{"name", "Weekly"}, {"description", "x"}},
        json{{"name", "a--b"}, {"description", "x"}}, json{{"name", "-ab"}, {"description", "x"}},
        json{{"name", ""}, {"description", "x"}},
        json{{"name", std::string(65, 'a')}, {"description", "x"}},
        json{{"name", "ok"}, {"description", std::string(1025, 'd')}},
        json{{"name", "ok"}, {"description", ""}}}) {
    // The lengths are one past the bounds: 65 letters and 1025 letters are refused here, while 64
    // and 1024 are accepted by the save further down.
    json r = peer_.Call("saveSkill", bad);
    EXPECT_EQ(r.value("code", ""), "InvalidArgument") << bad.dump() << " " << r.dump();
  }
  // An empty record proves that none of the refused saves was passed on to the cloud.
  EXPECT_TRUE(skills_.create_skill.requests().empty());
  // The name and description keep the schema's rules, so the clash with the built-in skill's name
  // is what refuses this one.
  json taken = peer_.Call("saveSkill", {{"name", "ostrel-help"}, {"description", "x"}});
  EXPECT_EQ(taken.value("code", ""), "AlreadyExists");
  EXPECT_EQ(taken.value("message", ""), "skill_name_taken: a skill with this name already exists");

  cv1::CreateSkillResponse created;
  *created.mutable_skill() = CloudSkill("weekly-report", 1);
  skills_.create_skill.Answer(created);
  json saved = peer_.Call("saveSkill", {{"name", std::string(64, 'a')},
                                        {"description", std::string(1024, 'd')},
                                        {"instructions", "Steps"}});
  // The id is the scripted answer's: the reply is built from what the cloud returned, not from the
  // name that was sent.
  EXPECT_EQ(saved["ok"]["skill"].value("id", ""), kSkill1) << saved.dump();

  // The built-in switch lands in state.sqlite for the signed-in person.
  EXPECT_TRUE(peer_.Call("setSkillEnabled", {{"id", "built-in/ostrel-help"}, {"enabled", false}})
                  .contains("ok"));
  // The whole output is compared, so there must be exactly one row. The value lists the skill by
  // name, without the built-in/ prefix of its id.
  EXPECT_EQ(peer_.Sql("SELECT user_id, organization_id, value, dirty FROM synced_settings WHERE "
                      "key = 'built_in_skills_off'"),
            "u-1|" + std::string(kOrgA) + "|[\"ostrel-help\"]|1\n");
  EXPECT_TRUE(peer_.Call("setSkillEnabled", {{"id", kSkill1}, {"enabled", false}}).contains("ok"));
  // For a cloud skill the switch goes to the cloud, turned round: enabled false is sent as
  // disabled true.
  EXPECT_TRUE(skills_.set_skill_preference.requests().at(0).disabled());

  json refused = peer_.Call("setSkillShared", {{"id", "built-in/ostrel-help"}, {"shared", true}});
  EXPECT_EQ(refused.value("code", ""), "FailedPrecondition");
  EXPECT_EQ(refused.value("message", ""), "built_in_skill: built-in skills cannot be changed");
  refused = peer_.Call("deleteSkill", {{"id", "built-in/ostrel-help"}});
  EXPECT_EQ(refused.value("code", ""), "FailedPrecondition");
  EXPECT_TRUE(peer_.Call("deleteSkill", {{"id", kSkill1}}).contains("ok"));

  // A cloud refusal reaches the app with its own code and message.
  skills_.get_skill.Fail(base::Error::Rpc(base::Code::kPermissionDenied, "not your skill"));
  // The failure is scripted on GetSkill, yet it comes back from setSkillShared, so sharing reads
  // the skill from the cloud first.
  json denied = peer_.Call("setSkillShared", {{"id", kSkill1}, {"shared", true}});
  EXPECT_EQ(denied.value("code", ""), "PermissionDenied");
  EXPECT_EQ(denied.value("message", ""), "not your skill");

  cv1::ImportSkillsResponse imported;
  *imported.add_skills() = CloudSkill("weekly-report", 1);
  skills_.import_skills.Answer(imported);
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the import reads it.
  std::ofstream(peer_.dir() / "SKILL.md")
      << "---\nname: weekly-report\ndescription: Weekly\n---\nGo\n";
  json one = peer_.Call("importSkills", {{"path", (peer_.dir() / "SKILL.md").string()}});
  ASSERT_EQ(one["ok"]["skills"].size(), 1u) << one.dump();
  json unreadable = peer_.Call("importSkills", {{"path", (peer_.dir() / "data").string()}});
  EXPECT_EQ(unreadable.value("message", ""), "skill_file_unreadable: the file cannot be read");
}

}  // namespace
}  // namespace ostrel::engine

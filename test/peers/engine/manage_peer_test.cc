// The management tools driven end to end: the engine binary started as the app starts it, the
// scripted cloud with its scripted model calling the tools, and the app played by a
// connect-node client (chat_client.mjs) that allows one waiting call and declines another.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "engine/engine_process_test.h"
#include "engine/scripted_cloud_test.h"
#include "engine_peer.h"
#include "fakecloud/record_feed.h"
#include "fakecloud/scripted_model.h"
#include "fakecloud/sharing.h"
#include "fakecloud/skills.h"
#include "fakecloud/v2_cloud.h"
#include "ostrel/v2/inference_service.pb.h"

namespace ostrel::engine {
namespace {

namespace fs = std::filesystem;
namespace cv1 = ostrel::v1;
namespace cv2 = ostrel::v2;
using json = nlohmann::json;
using ::testing::HasSubstr;
using testing::kConnector;
using testing::kOrgA;
using testing::Org;
using testing::Ran;

// The scripted cloud gives this ID to the skill saved in the first turn; the third turn asks to
// delete it.
constexpr char kSkill1[] = "51000000-0000-4000-8000-000000000001";

// Each test gets a fresh cloud, model and engine. Members are destroyed in reverse order, so
// peer_, declared last, goes first and ends an engine still running while the cloud it calls
// exists.
class ManagePeer : public ::testing::Test {
 protected:
  void SetUp() override {
    scripted_.Mount(cloud_);
    cv2::Register(cloud_.rpc(), model_);
    v2_.Register(cloud_.rpc());
    cv1::Register(cloud_.rpc(), skills_);
    cv1::Register(cloud_.rpc(), sharing_);
    ASSERT_TRUE(cloud_.Start());
    scripted_.SetOrganizations({Org(kOrgA, "Alpha", cv1::MEMBERSHIP_ROLE_OWNER)});
    cv1::Connector mail;
    mail.set_id(kConnector);
    mail.set_name("Mail");
    mail.set_connected(true);
    mail.set_authentication(cv1::CONNECTOR_AUTHENTICATION_NONE);
    scripted_.SetConnectors({mail});
    fs::create_directories(peer_.dir() / "notes");
    std::ofstream(peer_.dir() / "notes" / "plan.txt") << "The plan for March.\n";
    peer_.Configure(cloud_.issuer(), cloud_.url());
    // An ASSERT in Start returns only from Start; the wrapper ends SetUp as well.
    ASSERT_NO_FATAL_FAILURE(peer_.Start());
  }
  void TearDown() override {
    model_.Release();
    // TearDown also runs after a failed SetUp, when no engine may exist and Stop would add a
    // failure of its own.
    if (peer_.running()) peer_.Stop();
  }
  // One question with the model calling `calls` (after find_tools) and the events' Finished.
  json Ask(std::vector<std::pair<std::string, std::string>> calls, const json& request) {
    fakecloud::ScriptedModel::Script script;
    script.calls = std::move(calls);
    script.per_reply = 5;
    script.answer = "Done.";
    model_.SetScript(script);
    json got = peer_.App({"send", request.dump()});
    // Not an ASSERT, which needs a function returning void; the callers go on with the reply they
    // get.
    EXPECT_TRUE(got.contains("events")) << got.dump() << peer_.Log();
    return got;
  }
  // The first finished event decides; a reply without one gives a null value.
  static json FinishedOf(const json& got) {
    for (const json& e : got.value("events", json::array())) {
      if (e.contains("finished")) return e["finished"];
    }
    return json();
  }
  // Needs a reply whose first event is the started one: operator[] on a const json must find its
  // key. A decision names its call by this turn ID.
  static std::string TurnOf(const json& got) { return got["events"][0]["started"]["turnId"]; }
  static std::string ConversationOf(const json& got) {
    return got["events"][0]["started"]["conversationId"];
  }
  // The last model call that carried tool results: those by call id, and everything it was
  // told.
  std::pair<std::map<std::string, std::string>, std::string> LastModelCall() {
    // Each matching request replaces what the one before left, so the last one wins. Both stay
    // empty when no request carried a tool result.
    std::map<std::string, std::string> results;
    std::string all;
    for (const fakecloud::Received& r : cloud_.ReceivedOn("/ostrel.v2.InferenceService/Complete")) {
      cv2::CompleteRequest req;
      // The message begins at byte 5, after a prefix as long as the envelope of gRPC and Connect
      // streams. Shorter bodies and ones that do not parse are passed over.
      if (r.body.size() < 5 || !req.ParseFromString(r.body.substr(5))) continue;
      // Titles and suggestions carry no tool results.
      std::map<std::string, std::string> these;
      std::string text;
      for (const cv2::Message& m : req.messages()) {
        text += m.content() + "\n";
        // A call ID that occurs twice in one request keeps its later content.
        if (m.role() == cv2::ROLE_TOOL) these[m.tool_call_id()] = m.content();
      }
      if (these.empty()) continue;
      results = std::move(these);
      all = std::move(text);
    }
    return {results, all};
  }

  fakecloud::FakeCloud cloud_;
  testing::ScriptedCloud scripted_;
  fakecloud::ScriptedModel model_;
  fakecloud::V2Cloud v2_;
  fakecloud::SkillService skills_;
  fakecloud::SharingService sharing_;
  // The service stops at the package, so BufCurl takes the service's name too:
  // "SourcesService/ListSources" becomes "ostrel.engine.v1.SourcesService/ListSources".
  testing::EnginePeer peer_{{.name = "manage-peer",
                             .peer_dir = PEER_DIR,
                             .client = "chat_client.mjs",
                             .service = "ostrel.engine.v1."}};
};

// Four turns of one conversation: the second leaves add_source pending, the third allows it and
// leaves delete_skill pending, the fourth declines that. The order matters, since a decision names
// the turn before it.
TEST_F(ManagePeer, TheToolsRunAndACallAllowedIsReplayedOnceOneDeclinedNever) {
  json signin = peer_.App({"signin"});
  ASSERT_EQ(signin.value("email", ""), "ada@example.com") << peer_.Log();
  cv1::CreateSkillResponse created;
  // save_skill reports the ID from this scripted answer, so it is set before the model makes the
  // call.
  created.mutable_skill()->set_id(kSkill1);
  created.mutable_skill()->set_name("weekly-report");
  skills_.create_skill.Answer(created);

  // 1. Skills and connectors, changed at once: the answer read nothing from outside.
  json first = Ask(
      {{"find_tools",
        R"({"query":"list_skills save_skill set_skill_enabled list_connectors set_connector_enabled"})"},
       {"list_skills", "{}"},
       {"list_connectors", "{}"},
       {"set_connector_enabled",
        R"({"connector_id":")" + std::string(kConnector) + R"(","enabled":false})"},
       {"save_skill",
        R"({"name":"weekly-report","description":"Weekly summary","instructions":"Steps"})"},
       {"set_skill_enabled", R"({"skill_id":"built-in/ostrel-help","enabled":false})"}},
      {{"text", "Turn off the mail app and the help skill, and save my weekly report steps"}});
  json finished = FinishedOf(first);
  EXPECT_FALSE(finished.value("failed", false)) << first.dump() << peer_.Log();
  auto [results, told] = LastModelCall();
  // Call IDs count from 1 in script order: find_tools is call-1, list_skills call-2 and
  // set_skill_enabled call-6.
  EXPECT_THAT(results["call-2"], HasSubstr("\"skill_id\":\"built-in/ostrel-help\""));
  // Still true, because call-3 ran before call-4 switched the connector off.
  EXPECT_EQ(results["call-3"],
            "{\"connectors\":[{\"connector_id\":\"" + std::string(kConnector) +
                "\",\"name\":\"Mail\",\"used_in_answers\":true}],\"user_adds_connectors\":true}");
  EXPECT_EQ(results["call-4"], "{\"used_in_answers\":false}");
  EXPECT_EQ(results["call-5"],
            "{\"status\":\"saved\",\"skill_id\":\"" + std::string(kSkill1) + "\"}");
  EXPECT_EQ(results["call-6"], "{\"enabled\":false}");
  ASSERT_EQ(skills_.create_skill.requests().size(), 1u);
  EXPECT_EQ(skills_.create_skill.requests()[0].description(), "Weekly summary");
  std::string conversation = ConversationOf(first);

  // 2. Sources: a folder to add waits for the person, after its estimate.
  cv2::EstimateObjectsResponse estimate;
  // Only two counts are set; the other fields stay zero and must still show as zeros in the result
  // of call-6.
  estimate.mutable_estimate()->set_files(1);
  estimate.mutable_estimate()->set_pages(1);
  v2_.ingest.estimate_objects.Answer(estimate);
  cv2::SetCloudSourcePausedResponse paused;
  paused.mutable_source()->set_id("5c000000-0000-4000-8000-000000000001");
  paused.mutable_source()->set_paused(true);
  v2_.cloud_sources.set_cloud_source_paused.Answer(paused);
  std::string folder = (peer_.dir() / "notes").string();
  json second =
      Ask({{"find_tools",
            R"({"query":"list_sources add_source scan_source remove_source pause_cloud_source"})"},
           {"list_sources", "{}"},
           {"pause_cloud_source",
            R"({"source_id":"cloud:5c000000-0000-4000-8000-000000000001","paused":true})"},
           {"scan_source", R"({"source_id":"nope"})"},
           {"remove_source", R"({"source_id":"nope"})"},
           {"add_source", R"({"path":")" + folder + R"("})"}},
          {{"text", "Read my notes folder"}, {"conversationId", conversation}});
  // The turn finishes with the call left pending instead of holding the request open until the
  // person decides.
  json pending = FinishedOf(second)["pending"];
  EXPECT_EQ(pending.value("tool", ""), "add_source") << second.dump() << peer_.Log();
  EXPECT_EQ(pending.value("title", ""), "Add source");
  EXPECT_EQ(pending.value("target", ""), folder);
  // With false as the default, a missing field passes like an explicit false.
  EXPECT_FALSE(pending.value("destructive", false));
  std::tie(results, told) = LastModelCall();
  EXPECT_EQ(results["call-2"], "{\"computer_sources\":[],\"cloud_sources\":[]}");
  EXPECT_EQ(results["call-3"], "{\"status\":\"paused\"}");
  ASSERT_EQ(v2_.cloud_sources.set_cloud_source_paused.requests().size(), 1u);
  // The tool takes "cloud:" and the ID; the cloud must get the ID without that prefix.
  EXPECT_EQ(v2_.cloud_sources.set_cloud_source_paused.requests()[0].source_id(),
            "5c000000-0000-4000-8000-000000000001");
  EXPECT_EQ(results["call-4"],
            "{\"error\":\"no source of this computer has this ID; list the sources for theirs\"}");
  EXPECT_EQ(results["call-5"],
            "{\"error\":\"no source of this computer has this ID; list the sources for theirs\"}");
  EXPECT_EQ(results["call-6"],
            "{\"estimate\":{\"files\":1,\"pages\":1,\"pages_already_in_index\":0,"
            "\"pages_in_month_pages\":0,\"pages_paid_with_credits\":0,"
            "\"pages_repeated_in_source\":0,\"pages_waiting_for_credits\":0},"
            "\"status\":\"waiting for the user's decision\"}");
  // Asks the engine itself, so the check does not rest on what the tool told the model.
  Ran sources = peer_.BufCurl("SourcesService/ListSources", "{}");
  EXPECT_THAT(sources.output, ::testing::Not(HasSubstr(folder))) << "added before the decision";

  // 3. Allowed: the add runs once before the model is asked; a delete then waits in its turn.
  cv1::GetSkillResponse skill;
  skill.mutable_skill()->set_id(kSkill1);
  skill.mutable_skill()->set_name("weekly-report");
  skill.add_files()->set_path("SKILL.md");
  skills_.get_skill.Answer(skill);
  // One request carries the new text and the decision on the second turn's call, so the add runs
  // and then the model is scripted to ask for the deletion.
  json third = Ask({{"find_tools", R"({"query":"delete_skill"})"},
                    {"delete_skill", R"({"skill_id":")" + std::string(kSkill1) + R"("})"}},
                   {{"text", "Yes, and delete the weekly report skill"},
                    {"conversationId", conversation},
                    {"decision", {{"turnId", TurnOf(second)}, {"kind", "KIND_ALLOW_ONCE"}}}});
  json removal = FinishedOf(third)["pending"];
  EXPECT_EQ(removal.value("tool", ""), "delete_skill") << third.dump() << peer_.Log();
  EXPECT_TRUE(removal.value("destructive", false));
  // The call names the skill by ID only; the person is shown the name.
  EXPECT_EQ(removal.value("target", ""), "weekly-report");
  std::tie(results, told) = LastModelCall();
  // The allowed call was not made by the model in this turn: its result arrives under this ID
  // instead of a call-N one.
  EXPECT_THAT(results["pref00000"],
              HasSubstr("\"status\":\"added; Ostrel reads its files now, and answers find them as "
                        "they are read\""));
  sources = peer_.BufCurl("SourcesService/ListSources", "{}");
  EXPECT_THAT(sources.output, HasSubstr(folder)) << sources.output;
  EXPECT_THAT(sources.output, ::testing::Not(HasSubstr("\"estimated\": true")));
  EXPECT_TRUE(skills_.delete_skill.requests().empty());

  // 4. Declined: nothing runs, and the model is told so.
  json fourth = Ask({}, {{"text", "No, keep it"},
                         {"conversationId", conversation},
                         {"decision", {{"turnId", TurnOf(third)}, {"kind", "KIND_DENY"}}}});
  EXPECT_FALSE(FinishedOf(fourth).value("failed", false)) << fourth.dump();
  // No calls are scripted in this turn, yet the notice is found, since LastModelCall returns the
  // text of every message in the request.
  std::tie(results, told) = LastModelCall();
  EXPECT_THAT(told, HasSubstr("The user declined the action \"Delete skill\""));
  EXPECT_TRUE(skills_.delete_skill.requests().empty());
  // Allowing the same call again is refused: it answered an earlier turn.
  json again = peer_.App(
      {"send", json({{"text", "Delete it after all"},
                     {"conversationId", conversation},
                     {"decision", {{"turnId", TurnOf(third)}, {"kind", "KIND_ALLOW_ONCE"}}}})
                   .dump()});
  // App is called directly because a refused turn has no events, which Ask expects. The client
  // exits with 0 and prints the refusal as JSON.
  EXPECT_EQ(again["error"].value("code", ""), "FailedPrecondition") << again.dump();
  EXPECT_TRUE(skills_.delete_skill.requests().empty());
}

}  // namespace
}  // namespace ostrel::engine

namespace ostrel::engine {
namespace {

// Creates, lists and wrongly updates a schedule in one turn, then reads it back through
// ListSchedules.
TEST_F(ManagePeer, TheScheduleToolsMakeAScheduleInTheUsersZone) {
  // Kept for the process: the engine's sync reads it until the engine stops.
  static fakecloud::RecordFeed feed;
  feed.Install(v2_.records);
  feed.SetOwner("u-1");
  ASSERT_EQ(peer_.App({"signin"}).value("email", ""), "ada@example.com") << peer_.Log();
  json got = Ask({{"find_tools",
                   R"({"query":"list_schedules create_schedule update_schedule delete_schedule"})"},
                  {"create_schedule",
                   R"({"question":"Which invoices are due this week?","frequency":"weekly",)"
                   R"("weekday":1,"time":"7:30"})"},
                  {"list_schedules", "{}"},
                  {"update_schedule", R"({"schedule_id":"nope","enabled":false})"}},
                 {{"text", "Ask me every Monday morning which invoices are due"},
                  {"timeZone", "Europe/Rome"}});
  EXPECT_FALSE(FinishedOf(got).value("failed", false)) << got.dump() << peer_.Log();
  auto [results, told] = LastModelCall();
  // A missing call-2 reads as an empty string, which parses to a discarded value and fails the
  // next check instead of throwing.
  json created = json::parse(results["call-2"], nullptr, false);
  ASSERT_TRUE(created.contains("created")) << results["call-2"];
  // The tool call names no zone: this one comes from the timeZone of the request.
  EXPECT_EQ(created["created"]["time_zone"], "Europe/Rome");
  // "7:30" went in; the time comes back with two digits for the hour.
  EXPECT_EQ(created["created"]["time"], "07:30");
  EXPECT_EQ(created["created"]["weekday"], 1);
  EXPECT_EQ(created["created"]["runs_on"], "computer");
  // The list ran after the creation in the same turn and already holds it.
  EXPECT_THAT(results["call-3"], HasSubstr("Which invoices are due this week?"));
  EXPECT_EQ(results["call-4"],
            R"({"error":"no schedule has this ID; list the schedules for theirs"})");
  Ran listed = peer_.BufCurl("ScheduleService/ListSchedules", "{}");
  EXPECT_THAT(listed.output, HasSubstr("\"timeZone\": \"Europe/Rome\"")) << listed.output;
  EXPECT_THAT(listed.output, HasSubstr("\"thisComputer\": true"));
}

}  // namespace
}  // namespace ostrel::engine

// Schedules end to end: the engine binary started as the app starts it, the scripted cloud on
// loopback keeping record versions and answering with its model, the app played by a
// connect-node client (schedule_client.mjs) and buf curl over the engine's socket, and the
// state store read back with the sqlite3 program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "engine/conversations.h"
#include "engine/engine_process_test.h"
#include "engine/keychain_token_store.h"
#include "engine/schedule/cloud_schedules.h"
#include "engine/schedules.h"
#include "engine/scripted_cloud_test.h"
#include "engine/store.h"
#include "engine_peer.h"
#include "fakecloud/record_feed.h"
#include "fakecloud/scripted_model.h"
#include "fakecloud/v2_cloud.h"

namespace ostrel::engine {
namespace {

namespace fs = std::filesystem;
namespace cv1 = ostrel::v1;
using json = nlohmann::json;
using namespace std::chrono_literals;
using testing::EngineProcess;
using ::testing::HasSubstr;
using testing::kOrgA;
using ::testing::Not;
using testing::Org;
using testing::Ran;

// The engine is not started here: one test restarts it around writes to its store, and another
// runs two engines of its own against the same cloud.
class SchedulePeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scripted_.Mount(cloud_);
    v2_.Register(cloud_.rpc());
    v2::Register(cloud_.rpc(), model_);
    // Puts the feed behind the records service, so what the engine writes can be read back with
    // CloudContent and InCloud.
    feed_.Install(v2_.records);
    feed_.SetOwner("u-1");
    ASSERT_TRUE(cloud_.Start());
    scripted_.SetOrganizations({Org(kOrgA, "Alpha", cv1::MEMBERSHIP_ROLE_OWNER)});
    peer_.Configure(cloud_.issuer(), cloud_.url());
  }
  void TearDown() override {
    model_.Release();
    // A test that checks for a clean exit calls Stop itself and leaves nothing running; what is
    // left here comes from a test that ended early.
    if (peer_.running()) peer_.Kill();
    cloud_.Stop();  // before the feed, which a watch may still read
  }

  static Ran BufCurlAt(const std::string& socket, const std::string& procedure,
                       const std::string& body) {
    return testing::EnginePeer::BufCurlAt(socket, "ostrel.engine.v1.ScheduleService/" + procedure,
                                          body);
  }
  // One value read from the state store by the sqlite3 program.
  std::string Sql(const std::string& query) {
    // sqlite3 ends its output with a newline: "1\n" becomes "1", which the tests compare.
    std::string value = peer_.Sql(query);
    while (!value.empty() && value.back() == '\n') value.pop_back();
    return value;
  }
  v2::ScheduleContent CloudContent(const std::string& id) {
    v2::ScheduleContent c;
    c.ParseFromString(feed_.Records(kOrgA)[id].data());
    return c;
  }
  bool InCloud(const std::string& id) {
    // One copy serves both lookups. A deleted record may stay in the feed with its mark, so being
    // present is not enough.
    auto records = feed_.Records(kOrgA);
    return records.contains(id) && !records[id].deleted();
  }
  bool WaitForCalls(int n) {
    // Waits up to 4000 times 5 ms, about 20 s. calls() is a running total, so after one call a
    // wait for the next passes 2.
    for (int i = 0; i < 4000 && model_.calls() < n; ++i) std::this_thread::sleep_for(5ms);
    return model_.calls() >= n;
  }

  fakecloud::FakeCloud cloud_;
  testing::ScriptedCloud scripted_;
  fakecloud::V2Cloud v2_;
  fakecloud::ScriptedModel model_;
  fakecloud::RecordFeed feed_;
  testing::EnginePeer peer_{{.name = "schedule-peer",
                             .peer_dir = PEER_DIR,
                             .client = "schedule_client.mjs",
                             .service = "ostrel.engine.v1.ScheduleService/"}};
};

// Follows one schedule through create, list, update, take over and delete, with the refusals in
// between, which must leave its row and its conversation as the only ones.
TEST_F(SchedulePeerTest, TheFiveProceduresAndTheirRefusals) {
  peer_.Start();
  ASSERT_EQ(peer_.App({"signin"}).value("email", ""), "ada@example.com") << peer_.Log();
  // Protobuf's JSON leaves out empty lists, so no schedules reads as an empty object.
  EXPECT_EQ(peer_.Call("listSchedules", json::object()), json({{"ok", json::object()}}));

  json made = peer_.Call("createSchedule", {{"question", " Which invoices are unpaid? "},
                                            {"rule",
                                             {{"frequency", "FREQUENCY_WEEKLY"},
                                              {"weekday", 1},
                                              {"hour", 8},
                                              {"minute", 30},
                                              {"timeZone", "Europe/Rome"}}}});
  ASSERT_TRUE(made.contains("ok")) << made.dump() << peer_.Log();
  json schedule = made["ok"]["schedule"];
  std::string id = schedule["id"];
  // The question went in with spaces at both ends and comes back trimmed.
  EXPECT_EQ(schedule["question"], "Which invoices are unpaid?");
  EXPECT_EQ(schedule["enabled"], true);
  EXPECT_EQ(schedule["thisComputer"], true);
  EXPECT_EQ(schedule["place"], "SCHEDULE_PLACE_COMPUTER");
  int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // Protobuf's JSON writes 64-bit integers as strings, hence the stoll.
  EXPECT_GT(std::stoll(schedule["nextRunAtMs"].get<std::string>()), now_ms);
  // Creating a schedule also creates the conversation for its runs, titled with the question.
  EXPECT_EQ(Sql("SELECT title FROM conversations WHERE id = '" +
                schedule["conversationId"].get<std::string>() + "'"),
            "Which invoices are unpaid?");

  // Bad input: a clear refusal, nothing written here or in the cloud.
  struct Case {
    json request;
    std::string message;
  } cases[] = {
      {{{"question", "q"},
        {"rule", {{"frequency", "FREQUENCY_DAILY"}, {"hour", 9}, {"timeZone", "Europe/Atlantis"}}}},
       "invalid_schedule: the schedule's frequency, day, time, or time zone is not valid"},
      {{{"question", "q"},
        {"rule",
         {{"frequency", "FREQUENCY_WEEKLY"}, {"weekday", 7}, {"hour", 9}, {"timeZone", "UTC"}}}},
       "invalid_schedule: the schedule's frequency, day, time, or time zone is not valid"},
      {{{"question", "   "}, {"rule", {{"frequency", "FREQUENCY_DAILY"}, {"timeZone", "UTC"}}}},
       "question_length: the question must have 1 to 20,000 characters"},
  };
  // Weekday 7 and an unknown zone share one message. A question of only spaces is counted after
  // trimming, so it has length 0 and is refused.
  for (const auto& c : cases) {
    json refused = peer_.Call("createSchedule", c.request);
    EXPECT_EQ(refused.value("code", ""), "InvalidArgument") << refused.dump();
    EXPECT_EQ(refused.value("message", ""), c.message) << refused.dump();
  }
  json empty = peer_.Call("createSchedule", {{"question", ""}});
  EXPECT_EQ(empty.value("code", ""), "InvalidArgument") << empty.dump();
  // "Weekly" is no frequency of the schema: the client cannot even send it.
  Ran weekly = peer_.BufCurl("CreateSchedule", R"({"question":"q","rule":{"frequency":"Weekly"}})");
  EXPECT_NE(weekly.status, 0) << weekly.output;

  // A cloud refusal leaves no row and no conversation.
  v2_.records.put_records.Fail(base::Error::Rpc(base::Code::kUnavailable, "cloud away"));
  json hidden = peer_.Call(
      "createSchedule",
      {{"question", "Refused"}, {"rule", {{"frequency", "FREQUENCY_DAILY"}, {"timeZone", "UTC"}}}});
  EXPECT_EQ(hidden.value("code", ""), "Internal") << hidden.dump();
  // Puts the feed back in place of the failure, which the update and delete below need.
  feed_.Install(v2_.records);
  EXPECT_EQ(Sql("SELECT count(*) FROM schedules"), "1");
  EXPECT_EQ(Sql("SELECT count(*) FROM conversations"), "1");

  // buf curl as the app: list, update to the cloud, take over, delete.
  Ran listed = peer_.BufCurl("ListSchedules", "{}");
  EXPECT_EQ(listed.status, 0) << listed.output;
  EXPECT_THAT(listed.output, HasSubstr("\"question\": \"Which invoices are unpaid?\""));
  Ran updated =
      peer_.BufCurl("UpdateSchedule",
                    R"({"id":")" + id +
                        R"(","question":"Which invoices are late?","enabled":false,)"
                        R"("place":"SCHEDULE_PLACE_CLOUD","rule":{"frequency":"FREQUENCY_DAILY",)"
                        R"("hour":7,"timeZone":"Europe/Dublin"}})");
  EXPECT_EQ(updated.status, 0) << updated.output;
  EXPECT_THAT(updated.output, HasSubstr("SCHEDULE_PLACE_CLOUD"));
  // Disabled and moved to the cloud, the schedule is sent without a next run.
  EXPECT_THAT(updated.output, Not(HasSubstr("nextRunAtMs")));
  // Read from the feed, so the move is checked in what the cloud got, not only in the answer.
  EXPECT_EQ(CloudContent(id).runs_on(), v2::SCHEDULE_TARGET_CLOUD);
  Ran taken = peer_.BufCurl("TakeOverSchedule", R"({"id":")" + id + R"("})");
  EXPECT_EQ(taken.status, 0) << taken.output;
  EXPECT_THAT(taken.output, HasSubstr("\"thisComputer\": true"));
  Ran unknown = peer_.BufCurl("DeleteSchedule", R"({"id":"no-such-schedule"})");
  EXPECT_NE(unknown.status, 0);
  EXPECT_THAT(unknown.output, HasSubstr("not_found"));
  EXPECT_THAT(unknown.output, HasSubstr("schedule not found"));
  Ran deleted = peer_.BufCurl("DeleteSchedule", R"({"id":")" + id + R"("})");
  EXPECT_EQ(deleted.status, 0) << deleted.output;
  EXPECT_FALSE(InCloud(id));
  EXPECT_EQ(peer_.Call("listSchedules", json::object()), json({{"ok", json::object()}}));
  EXPECT_EQ(Sql("SELECT count(*) FROM conversations"), "1");  // the runs' chat stays
  peer_.Stop();
}

// The first schedule's run is cut off by a kill and must end as interrupted, not be asked again;
// the second shows that the restarted engine still runs what is due.
TEST_F(SchedulePeerTest, ADueRunIsAskedOnceAlsoAcrossAKill) {
  peer_.Start();
  ASSERT_EQ(peer_.App({"signin"}).value("email", ""), "ada@example.com") << peer_.Log();
  peer_.Stop();
  // The first start left this ID in the store; the schedules added below carry it to count as this
  // computer's own.
  std::string computer = Sql("SELECT value FROM settings WHERE key = 'computer_id'");
  ASSERT_FALSE(computer.empty());

  // Schedules that arrived from another device, due two minutes ago.
  auto now = std::chrono::floor<std::chrono::minutes>(std::chrono::system_clock::now());
  // Rules hold whole minutes. At 10:41:27 UTC `now` is 10:41, so due is 10:39 and gives hour 10
  // and minute 39.
  auto due = now - 2min;
  // Taken from due, not from now: at 00:01 UTC the due time is 23:59 of the day before, which
  // gives hour 23 and minute 59.
  auto day = std::chrono::floor<std::chrono::days>(due);
  int hour = static_cast<int>((due - day) / 1h), minute = static_cast<int>((due - day) % 1h / 1min);
  // Writes straight to the state store and closes it again, so call this only between engine runs.
  // Its ASSERTs end the lambda, not the test.
  auto add = [&](const std::string& id, const std::string& question) {
    auto store = OpenStore((peer_.dir() / "data" / "state.sqlite").string());
    ASSERT_TRUE(store) << store.error().Message();
    base::Context ctx = base::Context::Background();
    Owner owner{.user = "u-1", .organization = kOrgA};
    auto conversation = CreateConversation(ctx, **store, owner, question);
    ASSERT_TRUE(conversation);
    schedule::ScheduleRecord s{.id = id,
                               .account_id = "u-1",
                               .runs_on = v2::SCHEDULE_TARGET_COMPUTER,
                               .computer_id = computer,
                               .computer_name = "Desk"};
    s.record = {.question = question,
                .rule = {.frequency = "daily", .hour = hour, .minute = minute, .time_zone = "UTC"},
                .conversation_id = *conversation,
                .enabled = true,
                .created_at = std::chrono::floor<std::chrono::milliseconds>(due - 48h)};
    sync::Record record{.id = id, .type = v2::RECORD_TYPE_SCHEDULE, .version = 1};
    record.content = std::make_shared<v2::ScheduleContent>(schedule::ScheduleContentOf(s));
    ASSERT_TRUE(SaveSchedule(ctx, **store, kOrgA, "u-1", "u-1", record));
    ASSERT_TRUE((*store)->Close());
  };
  add("5c000000-0000-4000-8000-000000000001", "First schedule");

  // The run is recorded, asked, and the engine killed while the model answers.
  model_.Hold();
  // The hold is set before the start, so no answer can arrive before the kill.
  peer_.Start();
  ASSERT_TRUE(WaitForCalls(1)) << peer_.Log();
  peer_.Kill();
  // Read after the kill: the row was written before any answer came.
  EXPECT_EQ(Sql("SELECT count(*) FROM schedule_runs"), "1");

  // After a restart the first is not asked again; a second schedule due now is.
  add("5c000000-0000-4000-8000-000000000002", "Second schedule");
  peer_.Start();
  // One call from before the kill and one now. The total does not say which schedule made the
  // second, so the query below does.
  ASSERT_TRUE(WaitForCalls(2)) << peer_.Log();
  EXPECT_EQ(Sql("SELECT count(*) FROM turns WHERE question = 'Second schedule'"), "1");
  model_.Release();
  peer_.Stop();
  EXPECT_EQ(Sql("SELECT count(*) FROM turns WHERE question = 'First schedule'"), "1");
  // The turn cut off by the kill is closed with this code, not left open.
  EXPECT_EQ(Sql("SELECT json_extract(finished, '$.failureCode') FROM turns "
                "WHERE question = 'First schedule'"),
            "interrupted");
  EXPECT_EQ(Sql("SELECT count(*) FROM schedule_runs"), "2");
}

// Two engines with a data folder each stand for two computers. They share the config and the
// keychain token, so both act as the same person. peer_ only lends its folder and config; its own
// engine is never started.
TEST_F(SchedulePeerTest, TwoComputersOfOnePersonShareASchedule) {
  KeychainTokenStore keychain(cloud_.issuer());
  // Saved before the engines start, so neither needs the signin step.
  ASSERT_TRUE(keychain.Save("refresh-0"));
  std::vector<std::unique_ptr<EngineProcess>> engines;
  std::vector<std::string> sockets;
  for (const char* name : {"a", "b"}) {
    fs::create_directories(peer_.dir() / name / "data");
    fs::create_directories(peer_.dir() / name / "temp");
    sockets.push_back((peer_.dir() / (std::string(name) + ".sock")).string());
    engines.push_back(std::make_unique<EngineProcess>(std::vector<std::string>{
        "-socket", sockets.back(), "-data", (peer_.dir() / name / "data").string(), "-temp",
        (peer_.dir() / name / "temp").string(), "-config", peer_.config()}));
    ASSERT_TRUE(engines.back()->WaitForLog("engine serving", 20s)) << engines.back()->Log();
  }
  // Both watches must be open first; the changes below reach the other engine through them.
  ASSERT_TRUE(feed_.WaitFor(30s, [&] { return feed_.OpenStreams() == 2; }));
  auto eventually = [](auto cond) {
    // Tries up to 1500 times with 20 ms between, 30 s of sleep plus the time of each check, then
    // checks once more for the answer.
    for (int i = 0; i < 1500 && !cond(); ++i) std::this_thread::sleep_for(20ms);
    return cond();
  };
  auto list = [&](size_t at) { return BufCurlAt(sockets[at], "ListSchedules", "{}").output; };

  // Made on the first computer, it reaches the second as the first's.
  Ran made = BufCurlAt(sockets[0], "CreateSchedule",
                       R"({"question":"Weekly cash position?","rule":{"frequency":)"
                       R"("FREQUENCY_WEEKLY","weekday":5,"hour":17,"timeZone":"Europe/Rome"}})");
  ASSERT_EQ(made.status, 0) << made.output << engines[0]->Log();
  ASSERT_TRUE(eventually([&] {
    return list(1).find("Weekly cash position?") != std::string::npos;
  })) << engines[1]->Log();
  // Protobuf's JSON drops a false field, so the schedule of another computer lacks the name
  // altogether.
  EXPECT_THAT(list(1), Not(HasSubstr("thisComputer")));
  EXPECT_THAT(list(0), HasSubstr("\"thisComputer\": true"));
  std::string id = json::parse(made.output)["schedule"]["id"];

  // Taken over by the second, the first sees it run elsewhere.
  Ran taken = BufCurlAt(sockets[1], "TakeOverSchedule", R"({"id":")" + id + R"("})");
  ASSERT_EQ(taken.status, 0) << taken.output << engines[1]->Log();
  EXPECT_THAT(taken.output, HasSubstr("\"thisComputer\": true"));
  // The first engine learns of the change through the cloud, hence the wait; on the second it
  // shows in the answer itself.
  ASSERT_TRUE(eventually([&] { return list(0).find("thisComputer") == std::string::npos; }))
      << engines[0]->Log();

  // Deleted on the second, it leaves the first.
  Ran deleted = BufCurlAt(sockets[1], "DeleteSchedule", R"({"id":")" + id + R"("})");
  ASSERT_EQ(deleted.status, 0) << deleted.output;
  ASSERT_TRUE(eventually([&] { return list(0).find(id) == std::string::npos; }))
      << engines[0]->Log();

  // Both exits are checked here, since TearDown looks only at peer_. The token lies outside the
  // peer's folder and is deleted separately.
  for (auto& e : engines) {
    e->CloseStdin();
    EXPECT_EQ(e->Wait(20s), 0) << e->Log();
  }
  (void)keychain.Delete();
}

}  // namespace
}  // namespace ostrel::engine

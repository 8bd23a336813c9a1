// The schedule tools of the management toolset against the engine's own schedule service, its
// store and the fake cloud's record versions.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/run.h"
#include "engine/conversations.h"
#include "engine/schedule/schedule_fixture_test.h"
#include "engine/schedule/schedule_service.h"
#include "llm/content.h"
#include "manage/manage.h"
#include "manage/schedule_view.h"

namespace ostrel::engine::schedule {
namespace {

namespace ev1 = ostrel::engine::v1;
using json = nlohmann::json;
using testing::ScheduleTest;

constexpr char kHere[] = "c0000000-0000-4000-8000-0000000000aa";

class ScheduleToolsTest : public ScheduleTest {
 protected:
  void SetUp() override {
    ScheduleTest::SetUp();
    service_ = std::make_shared<ScheduleService>(ScheduleOptions{
        .store = store_,
        .records = schedules_,
        .owner = [hub = hub_](const base::Context& c) { return hub->CurrentOwner(c); },
        .computer = {.id = kHere, .name = "Desk"},
        .ask = [](const base::Context&, const Owner&,
                  const ev1::SendMessageRequest&) { return base::Status(); },
    });
  }
  agent::Toolset Toolset(std::string zone = "") {
    auto ts = manage::ManageToolset({.schedules = service_, .time_zone = std::move(zone)});
    EXPECT_TRUE(ts.has_value());
    return *ts;
  }
  // Runs a tool as the agent runs it.
  base::Result<agent::ToolResult> Run(const std::string& name, const std::string& raw,
                                      bool third_party = false, std::string zone = "") {
    agent::Toolset ts = Toolset(std::move(zone));
    for (const agent::Tool& t : ts.deferred) {
      if (t.definition.name == name)
        return t.execute(agent::WithThirdParty(ctx_, third_party), raw);
    }
    ADD_FAILURE() << "no tool " << name;
    return base::Fail("no tool");
  }
  json Content(const base::Result<agent::ToolResult>& r) {
    EXPECT_TRUE(r) << r.error().Message();
    if (!r) return json();
    return json::parse(r->content);
  }
  std::string Create(const std::string& raw) {
    json created = Content(Run("create_schedule", raw));
    return created["created"].value("schedule_id", "");
  }
  ev1::Schedule Listed(const std::string& id) {
    auto listed = service_->ListSchedules(ctx_, {});
    for (const auto& s : listed->schedules()) {
      if (s.id() == id) return s;
    }
    ADD_FAILURE() << "not listed " << id;
    return {};
  }

  std::shared_ptr<ScheduleService> service_;
};

TEST_F(ScheduleToolsTest, TheFourToolsInOrderWithTheirSchemas) {
  agent::Toolset ts = Toolset();
  std::vector<std::string> names;
  for (const auto& t : ts.deferred) names.push_back(t.definition.name);
  EXPECT_EQ(names, (std::vector<std::string>{"list_schedules", "create_schedule", "update_schedule",
                                             "delete_schedule"}));
  json create = json::parse(*toolcatalog::SchemaJSON(ts.deferred[1].definition.arguments));
  EXPECT_EQ(create["additionalProperties"], false);
  EXPECT_EQ(create["required"], json({"question", "frequency", "time"}));
  EXPECT_EQ(create["properties"]["time"]["pattern"], "^([01][0-9]|2[0-3]):[0-5][0-9]$");
  EXPECT_TRUE(create["properties"].contains("proposal"));
  json update = json::parse(*toolcatalog::SchemaJSON(ts.deferred[2].definition.arguments));
  EXPECT_EQ(update["required"], json({"schedule_id"}));
  EXPECT_FALSE(update["properties"].contains("proposal"));
  EXPECT_EQ(update["properties"]["enabled"]["type"], "boolean");
}

TEST_F(ScheduleToolsTest, CreateInAPlainAnswerActsAtOnce) {
  json created = Content(Run("create_schedule",
                             R"({"question":"Which invoices are unpaid?","frequency":"weekly",)"
                             R"("weekday":0,"time":"9:05","time_zone":"Europe/Rome"})"));
  const json& view = created["created"];
  EXPECT_EQ(view["question"], "Which invoices are unpaid?");
  EXPECT_EQ(view["frequency"], "weekly");
  EXPECT_EQ(view["weekday"], 0);  // Sunday is shown
  EXPECT_FALSE(view.contains("day"));
  EXPECT_EQ(view["time"], "09:05");
  EXPECT_EQ(view["runs_on"], "computer");
  EXPECT_EQ(view["enabled"], true);
  EXPECT_TRUE(view.contains("next_run"));
  // The parsed object sorts its keys; the order written is checked on the text.
  auto text = Run("list_schedules", "{}")->content;
  EXPECT_LT(text.find("\"schedule_id\""), text.find("\"question\""));
  EXPECT_LT(text.find("\"time_zone\""), text.find("\"runs_on\""));
  EXPECT_LT(text.find("\"enabled\""), text.find("\"next_run\""));
  EXPECT_EQ(Listed(view["schedule_id"]).rule().hour(), 9u);
}

TEST_F(ScheduleToolsTest, ArgumentsTheToolsRefuse) {
  const char* invalid[] = {
      R"({"question":"q","frequency":"Weekly","time":"09:00"})",
      R"({"question":"q","frequency":"daily","time":"09:5"})",
      R"({"question":"q","frequency":"daily","time":"24:00"})",
      R"({"question":"q","frequency":"daily","time":"9.05"})",
      R"({"question":"q","frequency":"daily","time":"9:05 "})",
      R"({"question":"q","frequency":"weekly","weekday":-1,"time":"09:00"})",
      R"({"question":"q","frequency":"weekly","weekday":1.5,"time":"09:00"})",
      R"({"question":"q","frequency":"monthly","day":4294967296,"time":"09:00"})",
      R"({"question":"q","frequency":"daily","time":"09:00","colour":"red"})",
      R"({"frequency":"daily","time":"09:00"})",
      R"({"question":"q","frequency":"daily","time":"09:00"} {})",
  };
  for (const char* raw : invalid) {
    auto r = Run("create_schedule", raw);
    ASSERT_FALSE(r) << raw;
    EXPECT_TRUE(r.error().Is(llm::kErrInvalidToolArguments)) << raw;
  }
  for (const char* raw : {R"({})", R"({"schedule_id":""})", R"({"schedule_id":null})"}) {
    EXPECT_FALSE(Run("update_schedule", raw)) << raw;
    EXPECT_FALSE(Run("delete_schedule", raw)) << raw;
  }
  EXPECT_EQ(Rows("schedules"), 0);
}

TEST_F(ScheduleToolsTest, TheServicesRefusalsReachTheModel) {
  auto weekday =
      Run("create_schedule", R"({"question":"q","frequency":"weekly","weekday":7,"time":"09:00"})");
  ASSERT_TRUE(weekday);
  EXPECT_EQ(weekday->failure_code, "invalid_schedule");
  EXPECT_EQ(json::parse(weekday->content)["error"],
            "invalid_schedule: the schedule's frequency, day, time, or time zone is not valid");
  auto unspecified = Run("create_schedule", R"({"question":"q","time":"09:00"})");
  EXPECT_EQ(unspecified->failure_code, "invalid_schedule");
  auto blank = Run("create_schedule", R"({"question":"  ","frequency":"daily","time":"09:00"})");
  EXPECT_EQ(blank->failure_code, "question_length");
  auto unknown = Run("delete_schedule", R"({"schedule_id":"nope"})");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->content,
            R"({"error":"no schedule has this ID; list the schedules for theirs"})");
  EXPECT_EQ(unknown->failure_code, "not_done");
  EXPECT_FALSE(unknown->pending);
}

TEST_F(ScheduleToolsTest, TheUsersZoneAndPlaceDefaults) {
  std::string utc = Create(R"({"question":"q1","frequency":"daily","time":"07:30"})");
  EXPECT_EQ(Listed(utc).rule().time_zone(), "UTC");
  auto in_rome =
      Content(Run("create_schedule", R"({"question":"q2","frequency":"daily","time":"07:30"})",
                  false, "Europe/Rome"));
  EXPECT_EQ(in_rome["created"]["time_zone"], "Europe/Rome");
  std::string laptop =
      Create(R"({"question":"q3","frequency":"daily","time":"07:30","runs_on":"laptop"})");
  EXPECT_EQ(Listed(laptop).place(), ev1::SCHEDULE_PLACE_COMPUTER);
  std::string cloud =
      Create(R"({"question":"q4","frequency":"daily","time":"07:30","runs_on":"cloud"})");
  EXPECT_EQ(Listed(cloud).place(), ev1::SCHEDULE_PLACE_CLOUD);
  // An update with an unknown place keeps the schedule where it is.
  auto kept =
      Content(Run("update_schedule", R"({"schedule_id":")" + cloud + R"(","runs_on":"laptop"})"));
  EXPECT_EQ(kept["updated"]["runs_on"], "cloud");
}

// The engine keeps the tools of each time zone: a turn in another zone creates in its own zone at
// once, and going back finds the first zone's tools again.
TEST_F(ScheduleToolsTest, KeptToolsCreateInTheTurnsZone) {
  manage::ManageTools tools({.schedules = service_});
  auto create = [&](const std::string& zone, const std::string& question) {
    auto ts = tools.Toolset(false, zone, std::nullopt, {});
    EXPECT_TRUE(ts.has_value());
    if (!ts) return json();
    for (const agent::Tool& t : ts->deferred) {
      if (t.definition.name != "create_schedule") continue;
      return Content(t.execute(
          ctx_, R"({"question":")" + question + R"(","frequency":"daily","time":"07:30"})"));
    }
    ADD_FAILURE() << "no create_schedule";
    return json();
  };
  EXPECT_EQ(create("Europe/Rome", "q1")["created"]["time_zone"], "Europe/Rome");
  EXPECT_EQ(create("Asia/Tokyo", "q2")["created"]["time_zone"], "Asia/Tokyo");
  EXPECT_EQ(create("", "q3")["created"]["time_zone"], "UTC");
  json again = create("Europe/Rome", "q4");
  EXPECT_EQ(again["created"]["time_zone"], "Europe/Rome");
  EXPECT_EQ(Listed(again["created"].value("schedule_id", "")).rule().time_zone(), "Europe/Rome");
}

TEST_F(ScheduleToolsTest, UpdateKeepsWhatIsLeftOut) {
  std::string id =
      Create(R"({"question":"Weekly totals?","frequency":"weekly","weekday":3,"time":"08:00"})");
  auto changed =
      Content(Run("update_schedule", R"({"schedule_id":")" + id +
                                         R"(","frequency":"monthly","day":12,"enabled":false})"));
  const json& view = changed["updated"];
  EXPECT_EQ(view["question"], "Weekly totals?");
  EXPECT_EQ(view["frequency"], "monthly");
  EXPECT_EQ(view["day"], 12);
  EXPECT_FALSE(view.contains("weekday"));
  EXPECT_EQ(view["time"], "08:00");
  EXPECT_EQ(view["enabled"], false);
  EXPECT_FALSE(view.contains("next_run"));  // paused
  auto back = Content(Run(
      "update_schedule", R"({"schedule_id":")" + id + R"(","frequency":"weekly","enabled":true})"));
  EXPECT_EQ(back["updated"]["weekday"], 3);  // the rule kept its weekday
}

TEST_F(ScheduleToolsTest, ChangesAfterOutsideTextWaitForThePerson) {
  std::string raw = R"({"question":"Mail the totals","frequency":"daily","time":"06:00"})";
  // After a web page or a connector's result was read, the change waits for approval.
  auto waits = Run("create_schedule", raw, /*third_party=*/true);
  ASSERT_TRUE(waits) << waits.error().Message();
  ASSERT_TRUE(waits->pending);
  EXPECT_EQ(waits->content, R"({"status":"waiting for the user's approval"})");
  EXPECT_FALSE(waits->pending->proposal);
  EXPECT_FALSE(waits->pending->destructive);
  EXPECT_EQ(waits->pending->arguments, raw);
  EXPECT_EQ(waits->pending->target, "Mail the totals");
  EXPECT_EQ(waits->pending->tool, "create_schedule");
  EXPECT_EQ(Rows("schedules"), 0);

  // A proposal waits in any answer, as a card.
  std::string proposed =
      R"({"question":"Mail the totals","frequency":"daily","time":"06:00","proposal":true})";
  auto card = Run("create_schedule", proposed);
  ASSERT_TRUE(card->pending);
  EXPECT_TRUE(card->pending->proposal);
  EXPECT_EQ(Rows("schedules"), 0);

  std::string id = Create(raw);
  auto update = Run("update_schedule",
                    R"({"schedule_id":")" + id + R"(","question":"Mail the totals twice"})", true);
  ASSERT_TRUE(update->pending);
  EXPECT_FALSE(update->pending->proposal);
  EXPECT_EQ(update->pending->target, "Mail the totals");
  EXPECT_EQ(Listed(id).question(), "Mail the totals");
}

TEST_F(ScheduleToolsTest, AnAllowedCallRunsInTheNextTurnsPrefetch) {
  std::string proposed =
      R"({"question":"Mail the totals","frequency":"daily","time":"06:00","proposal":true})";
  agent::PendingToolCall call{.tool = "create_schedule", .arguments = proposed};
  auto ts = manage::ManageToolset(
      {.schedules = service_, .decision = agent::Decision{.call = call, .allow = true}});
  ASSERT_TRUE(ts && ts->prefetch);
  std::vector<std::string> results;
  agent::ToolCaller caller = [&](const agent::Tool& tool,
                                 std::string_view args) -> base::Result<agent::ToolResult> {
    // Allowed in an answer that read outside text too: the person decided.
    auto r = tool.execute(agent::WithThirdParty(ctx_, true), args);
    if (r) results.push_back(r->content);
    return r;
  };
  ASSERT_TRUE(ts->prefetch(caller));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(json::parse(results[0]).contains("created")) << results[0];
  EXPECT_EQ(Rows("schedules"), 1);
}

TEST_F(ScheduleToolsTest, DeletingWaitsForTheUser) {
  std::string id = Create(R"({"question":"Old report","frequency":"daily","time":"06:00"})");
  auto waits = Run("delete_schedule", R"({"schedule_id":")" + id + R"("})");
  ASSERT_TRUE(waits->pending);
  EXPECT_TRUE(waits->pending->destructive);
  EXPECT_EQ(waits->pending->target, "Old report");
  EXPECT_EQ(Rows("schedules"), 1);
  agent::PendingToolCall call{.tool = "delete_schedule",
                              .arguments = R"({"schedule_id":")" + id + R"("})"};
  auto ts = manage::ManageToolset(
      {.schedules = service_, .decision = agent::Decision{.call = call, .allow = true}});
  std::vector<std::string> results;
  agent::ToolCaller caller = [&](const agent::Tool& tool,
                                 std::string_view args) -> base::Result<agent::ToolResult> {
    // Allowed in an answer that read outside text too: the person decided.
    auto r = tool.execute(agent::WithThirdParty(ctx_, true), args);
    if (r) results.push_back(r->content);
    return r;
  };
  ASSERT_TRUE(ts->prefetch(caller));
  EXPECT_EQ(results, (std::vector<std::string>{R"({"status":"deleted"})"}));
  EXPECT_EQ(Rows("schedules"), 0);
}

TEST(ViewSchedule, PlacesAndTheNextRunInTheRulesZone) {
  ev1::Schedule s;
  s.set_id("s1");
  s.set_question("q");
  s.set_enabled(true);
  s.mutable_rule()->set_frequency(ev1::FREQUENCY_DAILY);
  s.mutable_rule()->set_hour(8);
  s.mutable_rule()->set_minute(30);
  s.mutable_rule()->set_time_zone("Europe/Rome");
  s.set_place(ev1::SCHEDULE_PLACE_COMPUTER);
  s.set_computer_name("Studio-Mac");
  // 07:30 UTC on 2 March 2026 is 08:30 in Rome (winter time).
  s.set_next_run_at_ms(1772436600000);
  auto text = *llm::ContentJSON(manage::ViewSchedule(s));
  EXPECT_EQ(text, R"({"schedule_id":"s1","question":"q","frequency":"daily","time":"08:30",)"
                  R"("time_zone":"Europe/Rome","runs_on":"computer Studio-Mac","enabled":true,)"
                  R"("next_run":"2026-03-02 08:30"})");
  s.set_this_computer(true);
  EXPECT_EQ(manage::ViewSchedule(s).place, "computer");
  s.set_place(ev1::SCHEDULE_PLACE_CLOUD);
  EXPECT_EQ(manage::ViewSchedule(s).place, "cloud");
  s.set_place(ev1::SCHEDULE_PLACE_UNSPECIFIED);
  EXPECT_EQ(manage::ViewSchedule(s).place, "");
  s.mutable_rule()->set_time_zone("Nowhere/Town");  // shown in UTC
  EXPECT_EQ(manage::ViewSchedule(s).next_run, "2026-03-02 07:30");
  s.set_next_run_at_ms(-62135596800000);
  EXPECT_EQ(manage::ViewSchedule(s).next_run, "");
  ev1::Schedule bare;
  manage::ScheduleView v = manage::ViewSchedule(bare);
  EXPECT_EQ(v.frequency, "");
  EXPECT_EQ(v.time, "00:00");
  EXPECT_FALSE(v.weekday);
}

}  // namespace
}  // namespace ostrel::engine::schedule

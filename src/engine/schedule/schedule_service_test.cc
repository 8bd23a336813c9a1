#include "engine/schedule/schedule_service.h"

#include <date/date.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "base/log.h"
#include "engine/conversations.h"
#include "engine/errors.h"
#include "engine/schedule/schedule_fixture_test.h"
#include "engine/schedules.h"

namespace ostrel::engine::schedule {
namespace {

namespace ev1 = ostrel::engine::v1;
using base::Code;
using ostrel::schedule::Instant;
using testing::ScheduleTest;

constexpr char kHere[] = "c0000000-0000-4000-8000-0000000000aa";
constexpr char kThere[] = "c0000000-0000-4000-8000-0000000000bb";

ev1::ScheduleRule Rule(ev1::Frequency f, uint32_t hour, uint32_t minute,
                       std::string zone = "Europe/Rome", uint32_t weekday = 0, uint32_t day = 0) {
  ev1::ScheduleRule r;
  r.set_frequency(f);
  r.set_hour(hour);
  r.set_minute(minute);
  r.set_time_zone(std::move(zone));
  r.set_weekday(weekday);
  r.set_day(day);
  return r;
}

ev1::CreateScheduleRequest Create(std::string question, ev1::ScheduleRule rule,
                                  ev1::SchedulePlace place = ev1::SCHEDULE_PLACE_UNSPECIFIED) {
  ev1::CreateScheduleRequest r;
  r.set_question(std::move(question));
  *r.mutable_rule() = std::move(rule);
  r.set_place(place);
  return r;
}

// The questions asked by the runner, as the chat service would receive them.
class Asked {
 public:
  base::Status Ask(const Owner& owner, const ev1::SendMessageRequest& req) {
    std::lock_guard lock(mu_);
    owners_.push_back(owner);
    requests_.push_back(req);
    cv_.notify_all();
    return {};
  }
  // Waits (bounded) until n questions were asked.
  std::vector<ev1::SendMessageRequest> Wait(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return requests_.size() >= n; });
    return requests_;
  }
  std::vector<ev1::SendMessageRequest> Now() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  std::mutex mu_;  // guards owners_ and requests_
  std::condition_variable cv_;
  std::vector<Owner> owners_;
  std::vector<ev1::SendMessageRequest> requests_;
};

class ScheduleServiceTest : public ScheduleTest {
 protected:
  void SetUp() override {
    ScheduleTest::SetUp();
    service_ = NewService([hub = hub_](const base::Context& c) { return hub->CurrentOwner(c); });
  }
  std::unique_ptr<ScheduleService> NewService(
      std::function<base::Result<Owner>(const base::Context&)> owner) {
    return std::make_unique<ScheduleService>(ScheduleOptions{
        .store = store_,
        .records = schedules_,
        .owner = std::move(owner),
        .computer = {.id = kHere, .name = "Desk"},
        .ask = [asked = asked_](const base::Context&, const Owner& o,
                                const ev1::SendMessageRequest& r) { return asked->Ask(o, r); },
    });
  }
  // A schedule written as another device would have made it.
  std::string Put(ScheduleRecord s) {
    auto id = schedules_->PutSchedule(ctx_, s);
    EXPECT_TRUE(id) << id.error().Message();
    return id ? *id : "";
  }
  ScheduleRecord Daily(std::string question, std::string computer = kHere, int hour = 10) {
    ScheduleRecord s{.account_id = "u-1",
                     .runs_on = v2::SCHEDULE_TARGET_COMPUTER,
                     .computer_id = std::move(computer),
                     .computer_name = "Other"};
    s.record = {.question = std::move(question),
                .rule = {.frequency = "daily", .hour = hour, .time_zone = "UTC"},
                .conversation_id = *CreateConversation(ctx_, *store_, owner_, "Runs"),
                .enabled = true,
                .created_at = At(2026, 3, 2, 9, 0)};
    return s;
  }
  static Instant At(int y, unsigned mo, unsigned d, int h, int mi) {
    return Instant(date::sys_days(date::year(y) / mo / d)) + std::chrono::hours(h) +
           std::chrono::minutes(mi);
  }

  std::shared_ptr<Asked> asked_ = std::make_shared<Asked>();
  std::unique_ptr<ScheduleService> service_;
};

TEST_F(ScheduleServiceTest, ANewScheduleRunsHereInAConversationOfItsOwn) {
  auto made =
      service_->CreateSchedule(ctx_, Create("  Which invoices are unpaid?  ",
                                            Rule(ev1::FREQUENCY_WEEKLY, 8, 30, "Europe/Rome", 1)));
  ASSERT_TRUE(made) << made.error().Message();
  const ev1::Schedule& s = made->schedule();
  EXPECT_EQ(s.question(), "Which invoices are unpaid?");
  EXPECT_TRUE(s.enabled());
  EXPECT_EQ(s.place(), ev1::SCHEDULE_PLACE_COMPUTER);
  EXPECT_TRUE(s.this_computer());
  EXPECT_EQ(s.computer_name(), "Desk");
  EXPECT_EQ(s.rule().frequency(), ev1::FREQUENCY_WEEKLY);
  EXPECT_EQ(s.rule().weekday(), 1u);
  ostrel::schedule::Rule rule{
      .frequency = "weekly", .weekday = 1, .hour = 8, .minute = 30, .time_zone = "Europe/Rome"};
  Instant now = std::chrono::floor<std::chrono::milliseconds>(ctx_.clock().Now());
  EXPECT_GT(s.next_run_at_ms(), now.time_since_epoch().count());
  EXPECT_EQ(s.next_run_at_ms(), rule.Next(now).time_since_epoch().count());
  auto conversation = GetConversation(ctx_, *store_, owner_, s.conversation_id());
  ASSERT_TRUE(conversation) << conversation.error().Message();
  EXPECT_EQ(conversation->conversation.title(), "Which invoices are unpaid?");
  v2::ScheduleContent stored = CloudContent(s.id());
  EXPECT_EQ(stored.computer_id(), kHere);
  EXPECT_EQ(stored.runs_on(), v2::SCHEDULE_TARGET_COMPUTER);
  EXPECT_FALSE(stored.fast());
  EXPECT_EQ(stored.model_id(), "");

  auto cloud = service_->CreateSchedule(
      ctx_, Create("In the cloud", Rule(ev1::FREQUENCY_DAILY, 7, 0), ev1::SCHEDULE_PLACE_CLOUD));
  ASSERT_TRUE(cloud);
  EXPECT_EQ(cloud->schedule().place(), ev1::SCHEDULE_PLACE_CLOUD);
  EXPECT_FALSE(cloud->schedule().this_computer());
  EXPECT_EQ(cloud->schedule().computer_name(), "");
}

TEST_F(ScheduleServiceTest, ListingSortsByQuestionAndSignedOutIsEmpty) {
  ASSERT_TRUE(service_->CreateSchedule(ctx_, Create("b", Rule(ev1::FREQUENCY_DAILY, 9, 0))));
  ASSERT_TRUE(service_->CreateSchedule(ctx_, Create("a", Rule(ev1::FREQUENCY_DAILY, 9, 0))));
  auto listed = service_->ListSchedules(ctx_, {});
  ASSERT_TRUE(listed) << listed.error().Message();
  ASSERT_EQ(listed->schedules_size(), 2);
  EXPECT_EQ(listed->schedules(0).question(), "a");
  EXPECT_EQ(listed->schedules(1).question(), "b");
  EXPECT_EQ(listed->schedules(0).last_run_at_ms(), 0);
  EXPECT_FALSE(listed->schedules(0).last_run_failed());
  EXPECT_EQ(listed->schedules(0).last_failure_code(), "");
  EXPECT_FALSE(listed->schedules(0).running());

  auto signed_out = NewService(
      [](const base::Context&) -> base::Result<Owner> { return base::Fail(ErrSignedOut()); });
  auto empty = signed_out->ListSchedules(ctx_, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->schedules_size(), 0);
  auto refused = signed_out->CreateSchedule(ctx_, Create("a", Rule(ev1::FREQUENCY_DAILY, 9, 0)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().FindRpc()->code(), Code::kUnauthenticated);
  EXPECT_EQ(refused.error().rpc_message(),
            "sign in with your Ostrel AI account to schedule questions");
  ev1::DeleteScheduleRequest del;
  del.set_id(listed->schedules(0).id());
  auto not_found = signed_out->DeleteSchedule(ctx_, del);
  ASSERT_FALSE(not_found);
  EXPECT_EQ(not_found.error().FindRpc()->code(), Code::kNotFound);
  EXPECT_EQ(not_found.error().rpc_message(), "schedule not found");
}

TEST_F(ScheduleServiceTest, BadInputIsRefusedWithNothingWritten) {
  struct Case {
    const char* what;
    ev1::CreateScheduleRequest req;
    std::string message;
  } cases[] = {
      {"spaces only", Create("   ", Rule(ev1::FREQUENCY_DAILY, 9, 0)),
       "question_length: the question must have 1 to 20,000 characters"},
      {"too long", Create(std::string(20001, 'q'), Rule(ev1::FREQUENCY_DAILY, 9, 0)),
       "question_length: the question must have 1 to 20,000 characters"},
      {"no frequency", Create("q", Rule(ev1::FREQUENCY_UNSPECIFIED, 9, 0)), ""},
      {"weekday 7", Create("q", Rule(ev1::FREQUENCY_WEEKLY, 9, 0, "UTC", 7)), ""},
      {"day 29", Create("q", Rule(ev1::FREQUENCY_MONTHLY, 9, 0, "UTC", 0, 29)), ""},
      {"hour 24", Create("q", Rule(ev1::FREQUENCY_DAILY, 24, 0)), ""},
      {"minute 60", Create("q", Rule(ev1::FREQUENCY_DAILY, 9, 60)), ""},
      {"unknown zone", Create("q", Rule(ev1::FREQUENCY_DAILY, 9, 0, "Europe/Atlantis")), ""},
      {"no zone", Create("q", Rule(ev1::FREQUENCY_DAILY, 9, 0, "")), ""},
      {"no rule", Create("q", {}), ""},
  };
  cases[9].req.clear_rule();
  for (auto& c : cases) {
    if (c.message.empty())
      c.message =
          "invalid_schedule: the schedule's frequency, day, time, or time zone is not valid";
    auto r = service_->CreateSchedule(ctx_, c.req);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().FindRpc()->code(), Code::kInvalidArgument) << c.what;
    EXPECT_EQ(r.error().rpc_message(), c.message) << c.what;
  }
  EXPECT_EQ(Rows("schedules"), 0);
  EXPECT_EQ(Rows("conversations"), 0);
  EXPECT_TRUE(records_.put_records.requests().empty());
}

TEST_F(ScheduleServiceTest, ACloudRefusalLeavesNoScheduleAndNoConversation) {
  records_.put_records.Fail(base::Error::Rpc(Code::kUnavailable, "cloud away"));
  base::LogCapture logs;
  auto hidden = service_->CreateSchedule(ctx_, Create("q", Rule(ev1::FREQUENCY_DAILY, 9, 0)));
  ASSERT_FALSE(hidden);
  EXPECT_EQ(hidden.error().FindRpc()->code(), Code::kInternal);
  EXPECT_EQ(hidden.error().rpc_message(), "the engine could not complete the request");
  EXPECT_TRUE(logs.Find("engine request failed"));

  records_.put_records.Fail(
      base::Error::Rpc(Code::kFailedPrecondition, "schedule_limit: ten schedules at most"));
  auto shown = service_->CreateSchedule(ctx_, Create("q", Rule(ev1::FREQUENCY_DAILY, 9, 0)));
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error().FindRpc()->code(), Code::kFailedPrecondition);
  EXPECT_EQ(shown.error().rpc_message(), "schedule_limit: ten schedules at most");
  EXPECT_EQ(Rows("schedules"), 0);
  EXPECT_EQ(Rows("conversations"), 0);
}

TEST_F(ScheduleServiceTest, UpdatesKeepOrMoveThePlaceAndTakeOverBringsItHere) {
  std::string id = Put(Daily("Elsewhere", kThere));
  ev1::UpdateScheduleRequest up;
  up.set_id(id);
  up.set_question("Still elsewhere");
  *up.mutable_rule() = Rule(ev1::FREQUENCY_DAILY, 6, 15, "UTC");
  up.set_enabled(true);
  up.set_place(ev1::SCHEDULE_PLACE_COMPUTER);
  auto kept = service_->UpdateSchedule(ctx_, up);
  ASSERT_TRUE(kept) << kept.error().Message();
  EXPECT_FALSE(kept->schedule().this_computer());
  EXPECT_EQ(kept->schedule().computer_name(), "Other");
  EXPECT_EQ(kept->schedule().rule().minute(), 15u);
  EXPECT_EQ(CloudContent(id).computer_id(), kThere);

  up.set_place(ev1::SCHEDULE_PLACE_CLOUD);
  up.set_enabled(false);
  auto moved = service_->UpdateSchedule(ctx_, up);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->schedule().place(), ev1::SCHEDULE_PLACE_CLOUD);
  EXPECT_EQ(moved->schedule().next_run_at_ms(), 0);  // disabled
  EXPECT_EQ(CloudContent(id).computer_id(), "");

  ev1::TakeOverScheduleRequest take;
  take.set_id(id);
  auto here = service_->TakeOverSchedule(ctx_, take);
  ASSERT_TRUE(here) << here.error().Message();
  EXPECT_TRUE(here->schedule().this_computer());
  EXPECT_EQ(here->schedule().computer_name(), "Desk");
  EXPECT_FALSE(here->schedule().enabled());
  EXPECT_EQ(CloudContent(id).runs_on(), v2::SCHEDULE_TARGET_COMPUTER);

  up.set_id("no-such-schedule");
  auto unknown = service_->UpdateSchedule(ctx_, up);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().FindRpc()->code(), Code::kNotFound);
  take.set_id("no-such-schedule");
  EXPECT_EQ(service_->TakeOverSchedule(ctx_, take).error().rpc_message(), "schedule not found");
}

TEST_F(ScheduleServiceTest, DeletingKeepsTheConversation) {
  ScheduleRecord s = Daily("Gone soon");
  std::string id = Put(s);
  ev1::DeleteScheduleRequest del;
  del.set_id(id);
  ASSERT_TRUE(service_->DeleteSchedule(ctx_, del));
  EXPECT_EQ(Rows("schedules"), 0);
  EXPECT_FALSE(InCloud(id));
  EXPECT_TRUE(GetConversation(ctx_, *store_, owner_, s.record.conversation_id));
  auto again = service_->DeleteSchedule(ctx_, del);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().rpc_message(), "schedule not found");
}

TEST_F(ScheduleServiceTest, AZoneUnknownHereShowsTheZeroInstant) {
  ScheduleRecord s = Daily("Far away");
  s.record.rule.time_zone = "Mars/Olympus_Mons";
  Put(s);
  auto listed = service_->ListSchedules(ctx_, {});
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->schedules_size(), 1);
  EXPECT_EQ(listed->schedules(0).next_run_at_ms(), -62135596800000);
}

TEST_F(ScheduleServiceTest, TheLastRunComesFromTheConversationsTurns) {
  ScheduleRecord s = Daily("Totals?");
  Put(s);
  const std::string& conv = s.record.conversation_id;
  auto failed = AddTurn(ctx_, *store_, owner_, conv, {.question = "Totals?"});
  ev1::Finished f;
  f.set_failed(true);
  ev1::Step step;
  step.set_number(1);
  step.set_stage("searching");
  step.set_failure_code("cloud_unreachable");
  ASSERT_TRUE(FinishTurn(ctx_, *store_, owner_, *failed, f, {step}));
  // A turn of another question in the same conversation is not a run.
  auto other = AddTurn(ctx_, *store_, owner_, conv, {.question = "Something else"});
  ev1::Finished ok;
  ok.set_answer("Fine");
  ASSERT_TRUE(FinishTurn(ctx_, *store_, owner_, *other, ok, {}));
  ASSERT_TRUE(AddTurn(ctx_, *store_, owner_, conv, {.question = "Totals?"}));  // running

  auto listed = service_->ListSchedules(ctx_, {});
  ASSERT_TRUE(listed) << listed.error().Message();
  const ev1::Schedule& shown = listed->schedules(0);
  EXPECT_TRUE(shown.running());
  EXPECT_TRUE(shown.last_run_failed());
  EXPECT_EQ(shown.last_failure_code(), "cloud_unreachable");
  EXPECT_GT(shown.last_run_at_ms(), 0);
}

TEST_F(ScheduleServiceTest, ADueRunIsAskedOnceAndOnlyHere) {
  ScheduleRecord fast = Daily("Fast one");
  fast.record.fast = true;
  fast.record.model_id = "model-q";
  std::string fast_id = Put(fast);
  Put(Daily("Other computer", kThere));
  ScheduleRecord cloud = Daily("In the cloud", "");
  cloud.runs_on = v2::SCHEDULE_TARGET_CLOUD;
  Put(cloud);
  ScheduleRecord off = Daily("Switched off");
  off.record.enabled = false;
  Put(off);
  Put(Daily("Later today", kHere, 18));

  service_->RunDue(ctx_, At(2026, 3, 2, 10, 0) + std::chrono::seconds(30));
  EXPECT_EQ(Rows("schedule_runs"), 1);  // recorded before the runs start
  auto asked = asked_->Wait(1);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].text(), "Fast one");
  EXPECT_EQ(asked[0].conversation_id(), fast.record.conversation_id);
  EXPECT_EQ(asked[0].model_id(), "model-q");
  EXPECT_EQ(asked[0].mode(), ev1::MODE_FAST);
  // The same due time again, as after a restart: recorded, so not asked.
  service_->RunDue(ctx_, At(2026, 3, 2, 10, 1));
  EXPECT_EQ(StartScheduleRun(ctx_, *store_, fast_id, At(2026, 3, 2, 10, 0)), false);
  // The next morning: its next run, and the 18:00 run of the day before that was missed.
  service_->RunDue(ctx_, At(2026, 3, 3, 10, 0));
  asked = asked_->Wait(3);
  ASSERT_EQ(asked.size(), 3u);
  std::set<std::string> texts = {asked[1].text(), asked[2].text()};
  EXPECT_EQ(texts, (std::set<std::string>{"Fast one", "Later today"}));
  EXPECT_EQ(Rows("schedule_runs"), 3);
}

TEST_F(ScheduleServiceTest, TheRunnerChecksAtStartAndEveryMinute) {
  Put(Daily("At ten"));
  auto clock = std::make_shared<base::FakeClock>(At(2026, 3, 2, 9, 59));
  auto [run, cancel] = base::WithCancel(base::WithClock(ctx_, clock));
  std::thread runner([&, run = run] { service_->Run(run); });
  auto sleeping = [&] {
    for (int i = 0; i < 4000 && clock->Pending() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return clock->Pending() == 1;
  };
  ASSERT_TRUE(sleeping());  // checked at 09:59: nothing due
  EXPECT_EQ(Rows("schedule_runs"), 0);
  clock->Advance(kScheduleInterval);
  auto asked = asked_->Wait(1);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].text(), "At ten");
  ASSERT_TRUE(sleeping());
  clock->Advance(kScheduleInterval);  // 10:01: the same due time, not asked again
  ASSERT_TRUE(sleeping());
  cancel();
  runner.join();
  EXPECT_EQ(asked_->Now().size(), 1u);
  EXPECT_EQ(Rows("schedule_runs"), 1);
}

TEST_F(ScheduleServiceTest, NothingStartsOnceTheRunContextEnded) {
  Put(Daily("Any"));
  auto [run, cancel] = base::WithCancel(ctx_);
  cancel();
  base::LogCapture logs;
  service_->RunDue(run, At(2026, 3, 2, 10, 0));
  EXPECT_EQ(Rows("schedule_runs"), 0);
  EXPECT_TRUE(asked_->Now().empty());
  EXPECT_FALSE(logs.Find("schedules not read"));
}

TEST_F(ScheduleServiceTest, AFailedListingIsLoggedAndNothingRuns) {
  Put(Daily("Any"));
  ASSERT_TRUE(store_->db().Exec(ctx_, "DROP TABLE schedules"));
  base::LogCapture logs;
  service_->RunDue(ctx_, At(2026, 3, 2, 10, 0));
  EXPECT_TRUE(logs.Find("schedules not read"));
  EXPECT_TRUE(asked_->Now().empty());
}

TEST_F(ScheduleServiceTest, ARunIsATurnOfTheChatService) {
  ScheduleRecord s = Daily("What do the invoices total?");
  Put(s);
  auto done = std::make_shared<std::promise<base::Status>>();
  ScheduleService service(ScheduleOptions{
      .store = store_,
      .records = schedules_,
      .owner = [hub = hub_](const base::Context& c) { return hub->CurrentOwner(c); },
      .computer = {.id = kHere, .name = "Desk"},
      .ask =
          [this, done](const base::Context& c, const Owner& o, const ev1::SendMessageRequest& r) {
            auto st = chat_->AskScheduled(c, o, r);
            done->set_value(st);
            return st;
          },
  });
  auto finished = done->get_future();
  service.RunDue(ctx_, At(2026, 3, 2, 10, 0));
  ASSERT_EQ(finished.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(finished.get());
  auto conversation = GetConversation(ctx_, *store_, owner_, s.record.conversation_id);
  ASSERT_TRUE(conversation);
  ASSERT_EQ(conversation->turns.size(), 1u);
  EXPECT_EQ(conversation->turns[0].question(), "What do the invoices total?");
  EXPECT_EQ(conversation->turns[0].answer(), "The invoices total 2000 EUR.");
}

}  // namespace
}  // namespace ostrel::engine::schedule

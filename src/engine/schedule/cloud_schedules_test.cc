/*
 * Runs CloudSchedules against a record service that keeps versions the way the cloud does, and
 * checks both ends: the requests that went out and the rows left in the store. Several cases turn
 * on the version number, which the cloud assigns, the local row remembers and the next write or
 * deletion sends back as the expected one. Others call SaveSchedule and StartScheduleRun directly,
 * because pulled records and runs reach the tables without passing through PutSchedule.
 */
#include "engine/schedule/cloud_schedules.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "base/uuid.h"
#include "engine/schedule/schedule_fixture_test.h"
#include "engine/schedules.h"
#include "engine/settings.h"

namespace ostrel::engine::schedule {
namespace {

using ostrel::schedule::Instant;
using testing::ScheduleTest;

// Leaves id empty, so each PutSchedule of a fresh value makes a new record. The day and minute of
// the rule stay at their defaults, and the creation time ends in 123 ms, so a loss of the part
// below a second would show.
ScheduleRecord Weekly(std::string question) {
  ScheduleRecord s;
  s.account_id = "u-1";
  s.runs_on = v2::SCHEDULE_TARGET_COMPUTER;
  s.computer_id = "computer-1";
  s.computer_name = "Desk";
  s.record = {.question = std::move(question),
              .rule = {.frequency = "weekly", .weekday = 1, .hour = 8, .time_zone = "Europe/Rome"},
              .conversation_id = "conv-1",
              .model_id = "model-x",
              .fast = true,
              .enabled = true,
              .created_at = Instant(std::chrono::milliseconds(1'767'225'600'123))};
  return s;
}

class CloudSchedulesTest : public ScheduleTest {};

TEST_F(CloudSchedulesTest, ANewScheduleIsWrittenToTheCloudThenKeptWithItsVersion) {
  auto id = schedules_->PutSchedule(ctx_, Weekly("Unpaid invoices?"));
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_TRUE(base::Uuid::Parse(*id));
  auto puts = records_.put_records.requests();
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].organization_id(), engine::testing::kOrgA);
  ASSERT_EQ(puts[0].records_size(), 1);
  EXPECT_EQ(puts[0].records(0).id(), *id);
  EXPECT_EQ(puts[0].records(0).type(), v2::RECORD_TYPE_SCHEDULE);
  // Zero goes out for a record the store has no row of yet.
  EXPECT_EQ(puts[0].records(0).expected_version(), 0);
  // The conversation goes into the content, not onto the record around it; the listing below still
  // gets conv-1 back.
  EXPECT_EQ(puts[0].records(0).conversation_id(), "");
  v2::ScheduleContent sent = CloudContent(*id);
  // The weekly rule writes its minute even at 0 but leaves out the day, which it does not use.
  EXPECT_EQ(sent.rule_json(),
            R"({"frequency":"weekly","weekday":1,"hour":8,"minute":0,"time_zone":"Europe/Rome"})");
  EXPECT_EQ(sent.created_by(), "u-1");
  // 1'767'225'600'123 ms splits into 1'767'225'600 whole seconds and 123 ms, which is 123'000'000
  // ns.
  EXPECT_EQ(sent.created_at().seconds(), 1'767'225'600);
  EXPECT_EQ(sent.created_at().nanos(), 123'000'000);
  EXPECT_EQ(sent.runs_on(), v2::SCHEDULE_TARGET_COMPUTER);

  auto listed = schedules_->Schedules(ctx_, "u-1");
  ASSERT_TRUE(listed) << listed.error().Message();
  ASSERT_EQ(listed->size(), 1u);
  const ScheduleRecord& back = (*listed)[0];
  ScheduleRecord want = Weekly("Unpaid invoices?");
  EXPECT_EQ(back.id, *id);
  EXPECT_EQ(back.record.rule, want.record.rule);
  EXPECT_EQ(back.record.created_at, want.record.created_at);
  EXPECT_EQ(back.record.conversation_id, "conv-1");
  EXPECT_EQ(back.record.model_id, "model-x");
  EXPECT_TRUE(back.record.fast);
  EXPECT_EQ(back.computer_name, "Desk");
  EXPECT_TRUE(back.OnComputer());
  EXPECT_TRUE(schedules_->Schedules(ctx_, "u-2")->empty());
}

TEST_F(CloudSchedulesTest, AChangeSendsTheStoredVersionAndAConflictLeavesTheRowAsItWas) {
  ScheduleRecord s = Weekly("Unpaid invoices?");
  s.id = *schedules_->PutSchedule(ctx_, s);
  s.record.question = "Paid invoices?";
  ASSERT_TRUE(schedules_->PutSchedule(ctx_, s));
  // The first write came back as version 1 and was stored with the row, so the second one names 1
  // and the cloud moves on to 2.
  EXPECT_EQ(records_.put_records.requests()[1].records(0).expected_version(), 1);
  EXPECT_EQ(feed_.Version(s.id), 2);

  ChangeElsewhere(s.id);  // another device
  s.record.question = "Late invoices?";
  // The cloud is now past version 2 while the row still says 2, so this write is based on a
  // version that is no longer current.
  auto conflict = schedules_->PutSchedule(ctx_, s);
  ASSERT_FALSE(conflict);
  EXPECT_TRUE(conflict.error().Is(kErrChangedElsewhere));
  EXPECT_EQ(conflict.error().Message(), "record " + s.id + " changed on another device");
  EXPECT_EQ((*schedules_->Schedules(ctx_, "u-1"))[0].record.question, "Paid invoices?");
}

TEST_F(CloudSchedulesTest, ARefusedOrUnansweredWriteStoresNothing) {
  records_.put_records.Fail(base::Error::Rpc(base::Code::kUnavailable, "no cloud"));
  auto refused = schedules_->PutSchedule(ctx_, Weekly("Unpaid invoices?"));
  ASSERT_FALSE(refused);
  // The cloud's own code must stay reachable inside the error, since the schedule service decides
  // by it what to show.
  EXPECT_EQ(refused.error().FindRpc()->code(), base::Code::kUnavailable);
  EXPECT_EQ(Rows("schedules"), 0);

  // An answer that succeeds but holds no result gives no version to store, so it counts as a
  // failure too.
  records_.put_records.Answer(v2::PutRecordsResponse());
  auto empty = schedules_->PutSchedule(ctx_, Weekly("Unpaid invoices?"));
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().Is(kErrNoResult));
  EXPECT_EQ(empty.error().Message(), "no result for the record from Ostrel Cloud");
  EXPECT_EQ(Rows("schedules"), 0);
}

TEST_F(CloudSchedulesTest, DeletingAsksTheCloudWithTheRowsVersion) {
  auto unknown = schedules_->DeleteSchedule(ctx_, "no-such-id");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Is(kNoRows));
  // The row is looked up first, and without it there is no version to send.
  EXPECT_TRUE(records_.delete_records.requests().empty());

  auto kept = *schedules_->PutSchedule(ctx_, Weekly("Kept"));
  auto gone = *schedules_->PutSchedule(ctx_, Weekly("Gone"));
  ChangeElsewhere(kept);
  auto conflict = schedules_->DeleteSchedule(ctx_, kept);
  ASSERT_FALSE(conflict);
  EXPECT_TRUE(conflict.error().Is(kErrChangedElsewhere));
  EXPECT_EQ(conflict.error().Message(), "the schedule changed on another device");

  ASSERT_TRUE(schedules_->DeleteSchedule(ctx_, gone));
  auto deletes = records_.delete_records.requests();
  // The refused deletion of the kept schedule is request 0, so the accepted one is request 1.
  ASSERT_EQ(deletes.size(), 2u);
  EXPECT_EQ(deletes[1].organization_id(), engine::testing::kOrgA);
  EXPECT_EQ(deletes[1].records(0).id(), gone);
  EXPECT_EQ(deletes[1].records(0).expected_version(), 1);
  EXPECT_FALSE(InCloud(gone));
  auto listed = *schedules_->Schedules(ctx_, "u-1");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, kept);
}

TEST_F(CloudSchedulesTest, ALatePulledOlderVersionLeavesTheNewerRowAndItsDelete) {
  ScheduleRecord s = Weekly("Unpaid invoices?");
  s.id = *schedules_->PutSchedule(ctx_, s);
  // Built before the second write, because CloudContent reads what the cloud holds at that moment
  // and would otherwise return the newer question.
  sync::Record first{.id = s.id, .type = v2::RECORD_TYPE_SCHEDULE, .version = 1};
  first.content = std::make_shared<v2::ScheduleContent>(CloudContent(s.id));
  s.record.question = "Paid invoices?";
  ASSERT_TRUE(schedules_->PutSchedule(ctx_, s));

  // The pull that saw version 1 lands after this computer's write of version 2.
  ASSERT_TRUE(SaveSchedule(ctx_, *store_, engine::testing::kOrgA, "u-1", "u-1", first));
  EXPECT_EQ((*schedules_->Schedules(ctx_, "u-1"))[0].record.question, "Paid invoices?");
  ASSERT_TRUE(schedules_->DeleteSchedule(ctx_, s.id));
  // Had version 1 overwritten the row, the deletion would name 1 and the cloud, at 2, would refuse
  // it.
  EXPECT_EQ(records_.delete_records.requests()[0].records(0).expected_version(), 2);
  EXPECT_FALSE(InCloud(s.id));
  EXPECT_EQ(Rows("schedules"), 0);
}

TEST_F(CloudSchedulesTest, AnUnreadableStoredScheduleIsLeftOutWithAWarning) {
  ASSERT_TRUE(schedules_->PutSchedule(ctx_, Weekly("Readable")));
  v2::ScheduleContent bad_rule;
  bad_rule.set_question("Bad rule");
  bad_rule.set_rule_json("not json");
  sync::Record rule_record{.id = "bad-rule", .type = v2::RECORD_TYPE_SCHEDULE};
  rule_record.content = std::make_shared<v2::ScheduleContent>(bad_rule);
  // Saving does not reject an unreadable rule; it is stored and fails only when listed.
  ASSERT_TRUE(SaveSchedule(ctx_, *store_, engine::testing::kOrgA, "u-1", "u-1", rule_record));
  // A sync::Record carries a message that is already parsed, so bytes that do not parse have to be
  // put in with SQL. The values follow the table's column order.
  ASSERT_TRUE(store_->db().Write(ctx_, [](db::Conn& c) -> base::Status {
    auto n = c.Run("INSERT INTO schedules VALUES ('bad-blob', ?, 'u-1', 'u-1', '', 1, X'FFFFFFFF')",
                   engine::testing::kOrgA);
    if (!n) return base::Fail(n.error());
    return {};
  }));
  base::LogCapture logs;
  auto listed = schedules_->Schedules(ctx_, "u-1");
  ASSERT_TRUE(listed) << listed.error().Message();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].record.question, "Readable");
  std::vector<std::string> skipped;
  for (const auto& r : logs.records()) {
    if (r.msg == "schedule not read") skipped.push_back(*r.Field("id"));
  }
  // Schedules promises no order, so the warnings have none either.
  std::sort(skipped.begin(), skipped.end());
  EXPECT_EQ(skipped, (std::vector<std::string>{"bad-blob", "bad-rule"}));
}

TEST_F(CloudSchedulesTest, SavingARecordKeepsTheRowsOrganizationAndUser) {
  v2::ScheduleContent c;
  c.set_question("From another device");
  c.set_conversation_id("conv-9");
  sync::Record record{.id = "s-1", .type = v2::RECORD_TYPE_SCHEDULE, .version = 3};
  record.content = std::make_shared<v2::ScheduleContent>(c);
  ASSERT_TRUE(SaveSchedule(ctx_, *store_, "org-1", "u-1", "u-1", record));
  record.version = 4;
  // The organization and the user stay as first saved; the owner, u-3, and the version are taken
  // from the later call.
  ASSERT_TRUE(SaveSchedule(ctx_, *store_, "org-2", "u-2", "u-3", record));
  auto row = store_->db().Read(ctx_, [](db::Conn& c) -> base::Result<std::string> {
    auto stmt = c.Query(
        "SELECT organization_id || ' ' || user_id || ' ' || owner_id || ' ' || conversation_id "
        "|| ' ' || version FROM schedules WHERE id = 's-1'");
    if (!stmt) return base::Fail(stmt.error());
    if (auto r = stmt->Step(); !r || !*r) return base::Fail("no row");
    return stmt->Text(0);
  });
  EXPECT_EQ(*row, "org-1 u-1 u-3 conv-9 4");

  // The deletion has neither content nor a version set, yet it removes a row at version 4 once the
  // user matches.
  sync::Record deletion{.id = "s-1", .type = v2::RECORD_TYPE_SCHEDULE, .deleted = true};
  ASSERT_TRUE(SaveSchedule(ctx_, *store_, "org-1", "u-2", "u-2", deletion));
  EXPECT_EQ(Rows("schedules"), 1);  // another user's deletion leaves it
  ASSERT_TRUE(SaveSchedule(ctx_, *store_, "org-1", "u-1", "u-1", deletion));
  EXPECT_EQ(Rows("schedules"), 0);
}

TEST_F(CloudSchedulesTest, ARunIsRecordedOncePerDueTime) {
  Instant due(std::chrono::milliseconds(1'767'261'600'000));
  // The first call for a schedule and due time returns true and adds a row; a repeat returns
  // false, which keeps RunDue from asking the question twice.
  EXPECT_EQ(StartScheduleRun(ctx_, *store_, "s-1", due), true);
  EXPECT_EQ(StartScheduleRun(ctx_, *store_, "s-1", due), false);
  EXPECT_EQ(StartScheduleRun(ctx_, *store_, "s-1", due + std::chrono::days(1)), true);
  EXPECT_EQ(StartScheduleRun(ctx_, *store_, "s-2", due), true);
  EXPECT_EQ(Rows("schedule_runs"), 3);
}

}  // namespace
}  // namespace ostrel::engine::schedule

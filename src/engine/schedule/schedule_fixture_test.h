// The schedule tests' fixture: the chat fixture's store, account hub and scripted model, with
// a record service on the fake cloud that keeps a version per record as the cloud does.
#pragma once

#include <memory>
#include <string>

#include "engine/chat/chat_fixture_test.h"
#include "engine/schedule/cloud_schedules.h"
#include "fakecloud/record_feed.h"
#include "fakecloud/v2_cloud.h"

namespace ostrel::engine::schedule::testing {

class ScheduleTest : public chat::testing::ChatTest {
 protected:
  void SetUp() override {
    v2::Register(cloud_.rpc(), records_);
    feed_.Install(records_);
    feed_.SetOwner("u-1");
    ChatTest::SetUp();
    schedules_ = std::make_shared<CloudSchedules>(hub_, store_);
  }

  // The number of rows of a table.
  int64_t Rows(const std::string& table) {
    auto n = store_->db().Read(ctx_, [&](db::Conn& c) -> base::Result<int64_t> {
      auto stmt = c.Query("SELECT count(*) FROM " + table);
      if (!stmt) return base::Fail(stmt.error());
      if (auto row = stmt->Step(); !row) return base::Fail(row.error());
      return stmt->Int64(0);
    });
    return n ? *n : -1;
  }

  // The schedule's content as the cloud keeps it.
  v2::ScheduleContent CloudContent(const std::string& id) {
    v2::ScheduleContent c;
    c.ParseFromString(feed_.Records(engine::testing::kOrgA)[id].data());
    return c;
  }
  // Whether the cloud holds the record, not deleted.
  bool InCloud(const std::string& id) {
    auto records = feed_.Records(engine::testing::kOrgA);
    auto it = records.find(id);
    return it != records.end() && !it->second.deleted();
  }
  // Another device changes the record.
  void ChangeElsewhere(const std::string& id) {
    v2::Record r = feed_.Records(engine::testing::kOrgA)[id];
    feed_.WriteElsewhere(engine::testing::kOrgA, r);
  }

  fakecloud::RecordService records_;
  fakecloud::RecordFeed feed_;
  std::shared_ptr<CloudSchedules> schedules_;
};

}  // namespace ostrel::engine::schedule::testing

// The schedule tests' fixture: the chat fixture's store, account hub and scripted model, with
// a record service on the fake cloud that keeps a version per record as the cloud does.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "engine/chat/chat_fixture_test.h"
#include "engine/schedule/cloud_schedules.h"
#include "fakecloud/v2_cloud.h"

namespace ostrel::engine::schedule::testing {

// Record versions by id: a write or deletion whose expected version differs is a conflict.
class VersionedRecords {
 public:
  void Mount(fakecloud::RecordService& records) {
    records.put_records.Set([this](const base::Context&, const v2::PutRecordsRequest& req) {
      std::lock_guard lock(mu_);
      v2::PutRecordsResponse resp;
      for (const auto& w : req.records()) {
        auto* r = resp.add_results();
        r->set_id(w.id());
        int64_t now = versions_.contains(w.id()) ? versions_[w.id()] : 0;
        if (now != w.expected_version()) {
          r->set_conflict(true);
          r->set_version(now);
          continue;
        }
        r->set_version(versions_[w.id()] = now + 1);
        data_[w.id()] = w.data();
      }
      return base::Result<v2::PutRecordsResponse>(resp);
    });
    records.delete_records.Set([this](const base::Context&, const v2::DeleteRecordsRequest& req) {
      std::lock_guard lock(mu_);
      v2::DeleteRecordsResponse resp;
      for (const auto& d : req.records()) {
        auto* r = resp.add_results();
        r->set_id(d.id());
        auto it = versions_.find(d.id());
        if (it == versions_.end() || it->second != d.expected_version()) {
          r->set_conflict(true);
          continue;
        }
        versions_.erase(it);
        data_.erase(d.id());
      }
      return base::Result<v2::DeleteRecordsResponse>(resp);
    });
  }
  // Another device's change of a record.
  void Bump(const std::string& id) {
    std::lock_guard lock(mu_);
    ++versions_[id];
  }
  int64_t Version(const std::string& id) {
    std::lock_guard lock(mu_);
    return versions_.contains(id) ? versions_[id] : 0;
  }
  bool Has(const std::string& id) {
    std::lock_guard lock(mu_);
    return versions_.contains(id);
  }
  v2::ScheduleContent Content(const std::string& id) {
    std::lock_guard lock(mu_);
    v2::ScheduleContent c;
    c.ParseFromString(data_[id]);
    return c;
  }

 private:
  std::mutex mu_;  // guards versions_ and data_
  std::map<std::string, int64_t> versions_;
  std::map<std::string, std::string> data_;
};

class ScheduleTest : public chat::testing::ChatTest {
 protected:
  void SetUp() override {
    v2::Register(cloud_.rpc(), records_);
    versions_.Mount(records_);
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

  fakecloud::RecordService records_;
  VersionedRecords versions_;
  std::shared_ptr<CloudSchedules> schedules_;
};

}  // namespace ostrel::engine::schedule::testing

// Record writes and deletions of the fake cloud's record service answered as the cloud answers
// them: a version per record, and a conflict when the expected version is not the record's.
//
//   fakecloud::VersionedRecords versions;
//   versions.Mount(v2cloud.records);   // before the cloud starts
//   versions.Bump(id);                 // another device changed it
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "fakecloud/v2_cloud.h"
#include "ostrel/v2/record_content.pb.h"

namespace ostrel::fakecloud {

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

}  // namespace ostrel::fakecloud

// A record service that keeps what it is sent, for tests of the sync: versions per record (a
// write or deletion that expects another version is a conflict), one change feed per
// organization read by cursor (the cursor is the feed position), an announcement on every open
// change stream after each change, and the participants of conversations. Installed into the
// fake cloud's RecordService scripts; several engines may share it.
//
//   fakecloud::RecordFeed feed;
//   feed.Install(v2cloud.records);
//   feed.SetOwner("u-1");                       // the user every write is made by
//   ... feed.Records(org) ...
#pragma once

#include <google/protobuf/util/time_util.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fakecloud/v2_cloud.h"

namespace ostrel::fakecloud {

class RecordFeed {
 public:
  // Serves the record procedures of `records` from this feed. Must outlive the cloud's serving.
  void Install(RecordService& records) {
    records.put_records.Set(
        [this](const base::Context&, const v2::PutRecordsRequest& r) { return Put(r); });
    records.delete_records.Set(
        [this](const base::Context&, const v2::DeleteRecordsRequest& r) { return Delete(r); });
    records.list_changes.Set(
        [this](const base::Context&, const v2::ListChangesRequest& r) { return List(r); });
    records.watch_changes.Set([this](const base::Context& ctx, const v2::WatchChangesRequest& r,
                                     rpc::ServerStream<v2::WatchChangesResponse>& stream) {
      return Watch(ctx, r, stream);
    });
    records.list_participants.Set(
        [this](const base::Context&,
               const v2::ListParticipantsRequest& r) -> base::Result<v2::ListParticipantsResponse> {
          std::lock_guard lock(mu_);
          if (auto it = refused_.find(r.conversation_id()); it != refused_.end()) {
            return base::Fail(it->second);
          }
          return v2::ListParticipantsResponse();
        });
  }

  // The user id the cloud reports as the owner of what it is sent.
  void SetOwner(std::string user) {
    std::lock_guard lock(mu_);
    owner_ = std::move(user);
  }
  // ListParticipants of the conversation fails with error.
  void RefuseParticipants(const std::string& conversation_id, base::Error error) {
    std::lock_guard lock(mu_);
    refused_.insert_or_assign(conversation_id, std::move(error));
  }
  // A record written by someone else: it joins the feed at its next version and is announced.
  int64_t WriteElsewhere(const std::string& organization, v2::Record record) {
    std::lock_guard lock(mu_);
    int64_t& v = versions_[record.id()];
    record.set_version(++v);
    if (!record.has_updated_at()) *record.mutable_updated_at() = Now();
    feeds_[organization].push_back(record);
    Announce(organization);
    return v;
  }

  // The latest entry of every record of the organization, by id.
  std::map<std::string, v2::Record> Records(const std::string& organization) const {
    std::lock_guard lock(mu_);
    std::map<std::string, v2::Record> latest;
    auto it = feeds_.find(organization);
    if (it == feeds_.end()) return latest;
    for (const auto& r : it->second) latest[r.id()] = r;
    return latest;
  }
  int64_t Version(const std::string& id) const {
    std::lock_guard lock(mu_);
    auto it = versions_.find(id);
    return it == versions_.end() ? 0 : it->second;
  }
  // Change streams open now, and opened so far.
  int OpenStreams() const {
    std::lock_guard lock(mu_);
    return open_streams_;
  }
  int StreamsOpened() const {
    std::lock_guard lock(mu_);
    return streams_opened_;
  }
  // Waits until pred() holds, at most `limit`; pred may call the feed's accessors.
  template <typename Pred>
  bool WaitFor(std::chrono::milliseconds limit, Pred pred) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (pred()) return true;
      std::unique_lock lock(mu_);
      if (cv_.wait_until(lock, end) == std::cv_status::timeout) {
        lock.unlock();
        return pred();
      }
    }
  }

 private:
  static google::protobuf::Timestamp Now() {
    return google::protobuf::util::TimeUtil::GetCurrentTime();
  }

  base::Result<v2::PutRecordsResponse> Put(const v2::PutRecordsRequest& req) {
    std::lock_guard lock(mu_);
    v2::PutRecordsResponse resp;
    for (const auto& w : req.records()) {
      auto* result = resp.add_results();
      result->set_id(w.id());
      int64_t& v = versions_[w.id()];
      if (w.expected_version() != v) {
        result->set_conflict(true);
        continue;
      }
      result->set_version(++v);
      v2::Record r;
      r.set_id(w.id());
      r.set_type(w.type());
      r.set_conversation_id(w.conversation_id());
      r.set_version(v);
      r.set_data(w.data());
      r.set_owner_id(owner_);
      *r.mutable_updated_at() = Now();
      feeds_[req.organization_id()].push_back(r);
    }
    Announce(req.organization_id());
    return resp;
  }

  base::Result<v2::DeleteRecordsResponse> Delete(const v2::DeleteRecordsRequest& req) {
    std::lock_guard lock(mu_);
    v2::DeleteRecordsResponse resp;
    for (const auto& d : req.records()) {
      auto* result = resp.add_results();
      result->set_id(d.id());
      int64_t& v = versions_[d.id()];
      if (d.expected_version() != v) {
        result->set_conflict(true);
        continue;
      }
      result->set_version(++v);
      v2::Record r;
      auto& feed = feeds_[req.organization_id()];
      for (const auto& old : feed) {
        if (old.id() == d.id()) r = old;
      }
      r.set_id(d.id());
      r.set_version(v);
      r.set_deleted(true);
      r.clear_data();
      *r.mutable_updated_at() = Now();
      feed.push_back(r);
    }
    Announce(req.organization_id());
    return resp;
  }

  base::Result<v2::ListChangesResponse> List(const v2::ListChangesRequest& req) {
    std::lock_guard lock(mu_);
    const auto& feed = feeds_[req.organization_id()];
    size_t at = req.cursor().empty() ? 0 : std::stoul(req.cursor());
    size_t limit = req.limit() > 0 ? static_cast<size_t>(req.limit()) : 500;
    size_t end = std::min(feed.size(), at + limit);
    v2::ListChangesResponse resp;
    for (size_t i = at; i < end; ++i) *resp.add_records() = feed[i];
    resp.set_next_cursor(std::to_string(end));
    resp.set_has_more(end < feed.size());
    return resp;
  }

  base::Status Watch(const base::Context& ctx, const v2::WatchChangesRequest& req,
                     rpc::ServerStream<v2::WatchChangesResponse>& stream) {
    std::unique_lock lock(mu_);
    ++open_streams_;
    ++streams_opened_;
    cv_.notify_all();
    uint64_t seen = announced_[req.organization_id()];
    base::Status result;
    for (;;) {
      if (!ctx.Wait(lock, cv_, [&] { return announced_[req.organization_id()] != seen; })) break;
      seen = announced_[req.organization_id()];
      v2::WatchChangesResponse event;
      event.set_cursor(std::to_string(feeds_[req.organization_id()].size()));
      lock.unlock();
      auto sent = stream.Send(event);
      lock.lock();
      if (!sent) {
        result = sent;
        break;
      }
    }
    --open_streams_;
    cv_.notify_all();
    return result;
  }

  void Announce(const std::string& organization) {
    ++announced_[organization];
    cv_.notify_all();
  }

  mutable std::mutex mu_;  // guards everything below
  mutable std::condition_variable cv_;
  std::string owner_;
  std::map<std::string, int64_t> versions_;
  std::map<std::string, std::vector<v2::Record>> feeds_;
  std::map<std::string, uint64_t> announced_;
  std::map<std::string, base::Error> refused_;
  int open_streams_ = 0;
  int streams_opened_ = 0;
};

}  // namespace ostrel::fakecloud

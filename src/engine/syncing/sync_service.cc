/*
 * Three nested loops drive the syncing on one thread: Run repeats passes, a pass repeats sessions,
 * and a session repeats syncs until one fails. Local changes and the watcher thread's hints only
 * wake the session; the records themselves move in SyncOnce. Kick and SignOut steer the loop from
 * outside through cancel_, paused_ and kicks_. A thread may take mu_ while it holds passing_, but
 * not the other way round.
 */
#include "engine/syncing/sync_service.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "base/log.h"
#include "cloud/pages.h"
#include "engine/syncing/change_watch.h"
#include "sync/record_service_cloud.h"
#include "sync/syncer.h"

namespace ostrel::engine::syncing {

namespace cv1 = ostrel::v1;
using std::chrono::milliseconds;

std::chrono::seconds Backoff(int attempt) {
  // The clamp comes before the shift because attempt 1000 would shift an int past its width.
  // Attempt 5 gives 32 s; attempt 6 gives 64 s, which min cuts to 60.
  return std::min(std::chrono::seconds(1 << std::clamp(attempt, 0, 6)), std::chrono::seconds(60));
}

bool NotAParticipant(const base::Error& error) {
  // FindRpc also finds an RPC error that was wrapped on its way up. The tag must open the message:
  // "not_conversation_member: removed" counts, the same word further in does not.
  const base::Error* rpc = error.FindRpc();
  return rpc && rpc->code() == base::Code::kPermissionDenied &&
         rpc->rpc_message().starts_with("not_conversation_member");
}

SyncService::SyncService(SyncOptions options) : options_(std::move(options)) {}

milliseconds SyncService::Wait(int attempt) const {
  if (options_.backoff) return options_.backoff(attempt);
  return Backoff(attempt);
}

void SyncService::Run(const base::Context& ctx) {
  for (;;) {
    Pass(ctx);
    if (!kicks_.Wait(ctx)) return;
  }
}

void SyncService::Kick() {
  {
    // The pause is cleared before the notification; otherwise Run could start a pass that still
    // sees paused_, returns at once and leaves the loop waiting for another kick.
    std::lock_guard lock(mu_);
    paused_ = false;
    cancel_();
  }
  kicks_.Notify();
}

// mu_ is released before the wait on passing_, because Pass takes mu_ while holding passing_ and
// the two would deadlock. A call from inside a pass would wait for itself.
void SyncService::SignOut(const base::Context&) {
  {
    std::lock_guard lock(mu_);
    paused_ = true;
    cancel_();
    members_.clear();
  }
  // Waits for a running pass to end.
  std::lock_guard wait(passing_);
}

void SyncService::Pass(const base::Context& ctx) {
  std::lock_guard passing(passing_);
  auto [pass, cancel] = base::WithCancel(ctx);
  base::ScopedCancel end(cancel);  // also ends the watchers of its sessions
  bool paused;
  {
    // Reading paused_ and publishing cancel_ under one lock leaves no gap for SignOut: either it
    // came first and this pass sees the pause, or it comes later and cancels this pass.
    std::lock_guard lock(mu_);
    paused = paused_;
    cancel_ = cancel;
  }
  if (paused) return;
  const cloud::Client& cloud = options_.accounts->cloud();
  for (int attempt = 0;; ++attempt) {
    // Asked before every session, so a pass that can't succeed ends instead of retrying; Run then
    // waits for the next kick.
    if (!cloud.SignedIn(pass) || cloud.UnsupportedVersion()) return;
    base::Error failed = RunSession(pass);
    // A pass ended by Kick, SignOut or ctx is no failure: nothing is logged and no wait follows.
    if (pass.Done()) return;
    base::LogWarn("sync retry", {{"error", failed}});
    if (!pass.SleepFor(Wait(attempt))) return;
  }
}

// Returns only with an error, either a failure or the end of the context; Pass tells the two apart
// by its own context.
base::Error SyncService::RunSession(const base::Context& ctx) {
  auto of = options_.accounts->CurrentOwner(ctx);
  if (!of) return of.error();
  // The watcher follows this session, not the pass: a failed session leaves no stream open.
  auto [session, end_session] = base::WithCancel(ctx);
  base::Signal hints;
  std::thread watcher([this, session = session, org = of->organization, &hints] {
    WatchChanges(session, options_.accounts->cloud().Records(), org, hints,
                 [this](int attempt) { return Wait(attempt); });
  });
  // Declared after hints and watcher, so on every return it is destroyed first, while the thread
  // can still use hints. It ends the session before joining, since WatchChanges returns only once
  // its context is done.
  struct Joined {
    base::CancelFunc end;
    std::thread& thread;
    ~Joined() {
      end();
      thread.join();
    }
  } joined{end_session, watcher};

  base::Signal* woken_by[] = {&options_.store->changes(), &hints};
  // A change or a hint does not move the tick, so frequent edits can't put off the sharing check.
  // If a sync runs past the tick, the wait below is zero, not negative.
  auto next_tick = session.clock().Now() + options_.sync_interval;
  bool check_sharing = true;
  for (;;) {
    if (check_sharing) {
      if (auto m = ListMembers(session, of->organization); !m) {
        base::LogWarn("members not read", {{"error", m.error()}});
      }
      if (auto s = MarkRemoved(session, *of); !s) {
        base::LogWarn("shared conversations not checked", {{"error", s.error()}});
      }
    }
    // Only a failed sync ends the session; the two sharing checks above just log their errors and
    // are tried again at the next tick.
    if (auto s = SyncOnce(session, *of); !s) return s.error();
    const int woke = base::Signal::WaitAny(
        session, woken_by,
        std::max(base::Clock::duration::zero(), next_tick - session.clock().Now()));
    if (woke == base::Signal::kEnded) return *session.Err();
    check_sharing = woke == base::Signal::kTimedOut;
    if (check_sharing) next_tick = session.clock().Now() + options_.sync_interval;
  }
}

// syncing_ keeps a call from outside the loop from overlapping a session's own sync. hooks_ is
// read without a lock, which is why it must be set before Run.
base::Status SyncService::SyncOnce(const base::Context& ctx, const Owner& owner) {
  std::lock_guard syncing(syncing_);
  sync::RecordServiceCloud cloud(options_.accounts->cloud().Records());
  LocalRecords local(*options_.store, owner, hooks_);
  sync::Syncer syncer{.cloud = cloud, .local = local, .organization_id = owner.organization};
  sync::Counts n;
  if (auto s = syncer.Sync(ctx, n); !s) return s;
  base::LogDebug("records synced", {{"organization_id", owner.organization},
                                    {"pushed_count", n.pushed},
                                    {"pulled_count", n.pulled},
                                    {"conflict_count", n.conflicts},
                                    {"unreadable_count", n.unreadable},
                                    {"held_count", n.held}});
  return {};
}

base::Result<std::vector<cv1::Membership>> SyncService::ListMembers(
    const base::Context& ctx, const std::string& organization_id) {
  auto organizations = options_.accounts->cloud().Organizations();
  auto members = cloud::AllPages<cv1::Membership>(
      0, [&](const cv1::PaginationRequest& page) -> base::Result<cloud::Page<cv1::Membership>> {
        cv1::ListMembershipsRequest req;
        req.set_organization_id(organization_id);
        *req.mutable_pagination() = page;
        auto resp = organizations.ListMemberships(ctx, req);
        if (!resp) return base::Fail(std::move(resp.error()));
        return cloud::Page<cv1::Membership>::Take(resp->mutable_memberships(), resp->pagination());
      });
  if (!members) return members;
  // The lock is taken only after the last page has arrived, so MemberName never waits for the
  // network. A failed read has already returned and leaves the cached list as it was.
  std::lock_guard lock(mu_);
  members_[organization_id] = *members;
  return members;
}

// Answers from the cache alone; an organization not read yet and an unknown user both give an
// empty name.
std::string SyncService::MemberName(const std::string& organization_id,
                                    const std::string& user_id) {
  std::lock_guard lock(mu_);
  auto it = members_.find(organization_id);
  if (it == members_.end()) return "";
  for (const auto& m : it->second) {
    if (m.user_id() == user_id) return m.name();
  }
  return "";
}

base::Status SyncService::MarkRemoved(const base::Context& ctx, const Owner& of) {
  // The ids are collected first, so the cloud calls below run outside WithConnection.
  auto ids = options_.store->db().WithConnection(
      ctx, [&](db::Conn& c) -> base::Result<std::vector<std::string>> {
        auto stmt = c.Query(
            "SELECT id FROM conversations WHERE organization_id = ? AND user_id = ? AND "
            "owner_id <> user_id AND record_version > 0 AND removed = 0",
            of.organization, of.user);
        if (!stmt) return base::Fail(stmt.error());
        std::vector<std::string> out;
        if (auto s = stmt->Each([&](db::Statement& row) { out.push_back(row.Text(0)); }); !s) {
          return base::Fail(s.error());
        }
        return out;
      });
  if (!ids) return base::Fail(ids.error());
  for (const auto& id : *ids) {
    v2::ListParticipantsRequest req;
    req.set_organization_id(of.organization);
    req.set_conversation_id(id);
    auto listed = options_.accounts->cloud().Records().ListParticipants(ctx, req);
    // Any other error, such as an unavailable cloud, proves nothing about taking part, so the
    // conversation stays unmarked and is asked about again next time.
    if (listed || !NotAParticipant(listed.error())) continue;
    auto marked = options_.store->db().WithConnection(ctx, [&](db::Conn& c) -> base::Status {
      auto n =
          c.Run("UPDATE conversations SET removed = 1 WHERE id = ? AND user_id = ?", id, of.user);
      if (!n) return base::Fail(n.error());
      return {};
    });
    if (!marked) return marked;
  }
  return {};
}

}  // namespace ostrel::engine::syncing

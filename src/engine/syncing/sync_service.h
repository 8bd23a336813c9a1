// The sync service: keeps the signed-in person's conversations, turns and synced settings of
// the current organization in step with the cloud's records while the engine runs. A loop of
// passes; a pass runs sync connections (sessions) until one fails, backing off between them;
// a session syncs at its start, every interval, on every local change and on every hint of the
// cloud's change stream, which a watcher of its own follows. Beside it, the members cache (owner
// names of shared conversations) and the marks of shared conversations the person left.
//
//   auto sync = std::make_shared<syncing::SyncService>(options);
//   sync->SetHooks(hooks);                       // before Run
//   std::thread([sync, ctx] { sync->Run(ctx); }).detach();
//   hub->SetHooks({.signing_out = [sync](auto& c) { sync->SignOut(c); },
//                  .changed = [sync] { sync->Kick(); }});
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/signal.h"
#include "engine/account/account_service.h"
#include "engine/local_records.h"
#include "engine/store.h"
#include "engine/sync_service.h"

namespace ostrel::engine::syncing {

inline constexpr std::chrono::seconds kDefaultSyncInterval{60};

// The wait after the attempt'th failure in a row: 1 s doubled per attempt, at most 60 s.
std::chrono::seconds Backoff(int attempt);

// A refusal of the participant list that means the person no longer takes part.
bool NotAParticipant(const base::Error& error);

struct SyncOptions {
  std::shared_ptr<account::AccountService> accounts;
  std::shared_ptr<Store> store;
  std::chrono::milliseconds sync_interval = kDefaultSyncInterval;
  // How long to wait after the attempt'th failure in a row; Backoff when empty.
  std::function<std::chrono::milliseconds(int attempt)> backoff;
};

class SyncService : public engine::SyncService, public std::enable_shared_from_this<SyncService> {
 public:
  explicit SyncService(SyncOptions options);

  // The chat service's answer conversion and scheduled announcement, and the schedules' save;
  // set once before Run.
  void SetHooks(LocalRecordHooks hooks) { hooks_ = std::move(hooks); }

  // The loop: a pass, then one more after each kick, until ctx ends.
  void Run(const base::Context& ctx);
  // Clears the pause, ends the running pass and asks for a new one.
  void Kick();
  // Pauses, ends the running pass, forgets the members, and waits until no pass runs.
  void SignOut(const base::Context& ctx);

  base::Status SyncOnce(const base::Context& ctx, const Owner& owner) override;
  base::Result<std::vector<ostrel::v1::Membership>> ListMembers(
      const base::Context& ctx, const std::string& organization_id) override;
  std::string MemberName(const std::string& organization_id, const std::string& user_id) override;

  // Marks removed every shared conversation of the owner whose participant list the cloud now
  // refuses with "not_conversation_member".
  base::Status MarkRemoved(const base::Context& ctx, const Owner& owner);

 private:
  void Pass(const base::Context& ctx);
  base::Error RunSession(const base::Context& ctx);
  std::chrono::milliseconds Wait(int attempt) const;

  const SyncOptions options_;
  LocalRecordHooks hooks_;
  base::Signal kicks_;

  std::mutex passing_;  // held for the whole of a pass
  std::mutex syncing_;  // held for the whole of one sync
  std::mutex mu_;       // guards cancel_, paused_ and members_; never held across a wait
  base::CancelFunc cancel_;
  bool paused_ = false;
  std::map<std::string, std::vector<ostrel::v1::Membership>> members_;
};

}  // namespace ostrel::engine::syncing

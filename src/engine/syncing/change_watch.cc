/*
 * Keeps one server stream open at a time and turns each message that carries a cursor into a
 * notification, so the caller learns that something changed but not what.
 */
#include "engine/syncing/change_watch.h"

#include "cloud/records.h"

namespace ostrel::engine::syncing {

void WatchChanges(const base::Context& ctx, const v2::RecordServiceClient& records,
                  const std::string& organization, base::Signal& hints,
                  const std::function<std::chrono::milliseconds(int attempt)>& backoff) {
  v2::WatchChangesRequest req;
  req.set_organization_id(organization);
  for (int attempt = 0; !ctx.Done(); ++attempt) {
    if (auto stream = records.WatchChanges(ctx, req)) {
      while (stream->Next()) {
        // The cursor itself is not needed: the sync reads its own stored one.
        if (cloud::WakeCursor(stream->message())) {
          hints.Notify();
          // Makes the next wait backoff(0) again, however many fruitless attempts came before.
          attempt = 0;
        }
      }
    }
    if (!ctx.SleepFor(backoff(attempt))) return;
  }
}

}  // namespace ostrel::engine::syncing

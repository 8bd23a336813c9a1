// Follows the cloud's change stream of one organization for a sync session: every announcement
// with a cursor leaves one hint for the session; the stream is reopened after it ends or fails,
// waiting longer after each attempt that brought no cursor.
//
//   std::thread watcher([&] { WatchChanges(session, client.Records(), org, hints, Backoff); });
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/signal.h"
#include "ostrel/v2/record_service.connect.h"

namespace ostrel::engine::syncing {

// Returns when ctx ends.
void WatchChanges(const base::Context& ctx, const v2::RecordServiceClient& records,
                  const std::string& organization, base::Signal& hints,
                  const std::function<std::chrono::milliseconds(int attempt)>& backoff);

}  // namespace ostrel::engine::syncing

// The schedule rows of the state store: `schedules`, the local copy of the person's schedule
// records, and `schedule_runs`, each due time this store has started, so each is asked once.
//
//   auto started = StartScheduleRun(ctx, store, schedule_id, due);  // true the first time only
//   auto s = SaveSchedule(ctx, store, organization, user, owner, record);
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "engine/store.h"
#include "schedule/rule.h"
#include "sync/record.h"

namespace ostrel::engine {

// Keeps a schedule record as the row of that id: a deleted record removes the user's row; any
// other replaces the row's owner, conversation, version and content, keeping the organization
// and user of a row that exists.
base::Status SaveSchedule(const base::Context& ctx, Store& store, const std::string& organization,
                          const std::string& user, const std::string& owner,
                          const sync::Record& record);

// Records that the run of a schedule due at `due` started; false when it was recorded before.
base::Result<bool> StartScheduleRun(const base::Context& ctx, Store& store,
                                    const std::string& schedule_id, ostrel::schedule::Instant due);

}  // namespace ostrel::engine

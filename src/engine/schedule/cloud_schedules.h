// The person's schedules as records of the cloud's record service, with the local copy kept in
// the state store's `schedules` only after the cloud accepted a change: a schedule cannot be
// made, changed or deleted while the cloud is out of reach.
//
//   CloudSchedules schedules(hub, store);
//   auto id = schedules.PutSchedule(ctx, schedule);   // a new UUID when it has none
//   auto mine = schedules.Schedules(ctx, user_id);
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "engine/account/account_service.h"
#include "engine/store.h"
#include "ostrel/v2/record_content.pb.h"
#include "schedule/record.h"
#include "sync/record.h"

namespace ostrel::engine::schedule {

// The cloud holds another version of the record than the one the change was based on.
inline constexpr base::ErrorKind kErrChangedElsewhere{"changed on another device"};
// The cloud's answer to one write or deletion did not hold exactly one result.
inline constexpr base::ErrorKind kErrNoResult{"no result from Ostrel Cloud"};

// One schedule in memory.
struct ScheduleRecord {
  std::string id;          // a UUID, also its record's id
  std::string account_id;  // user id of the person who made it
  v2::ScheduleTarget runs_on = v2::SCHEDULE_TARGET_UNSPECIFIED;
  std::string computer_id;    // the computer that runs it; empty for the cloud
  std::string computer_name;  // for display
  ostrel::schedule::Record record;

  // True unless it runs in the cloud.
  bool OnComputer() const { return runs_on != v2::SCHEDULE_TARGET_CLOUD; }
};

// The schedule store behind the schedule service.
class ScheduleRecords {
 public:
  virtual ~ScheduleRecords() = default;
  virtual base::Status DeleteSchedule(const base::Context& ctx, const std::string& id) = 0;
  // The schedule's id: its own, or a new one for a schedule without.
  virtual base::Result<std::string> PutSchedule(const base::Context& ctx,
                                                const ScheduleRecord& schedule) = 0;
  // The person's own schedules of the current organization, in no particular order.
  virtual base::Result<std::vector<ScheduleRecord>> Schedules(const base::Context& ctx,
                                                              const std::string& account_id) = 0;
};

// The content of a schedule's record.
v2::ScheduleContent ScheduleContentOf(const ScheduleRecord& schedule);
// Fills `out` from a record's content; the failure of reading its rule comes back, with `out`
// filled all the same.
base::Status ScheduleFromContent(const std::string& id, const v2::ScheduleContent& content,
                                 ScheduleRecord& out);

class CloudSchedules : public ScheduleRecords {
 public:
  CloudSchedules(std::shared_ptr<account::AccountService> accounts, std::shared_ptr<Store> store)
      : accounts_(std::move(accounts)), store_(std::move(store)) {}

  // Deletes the record in the cloud, then the local row; the row's schedule must be the
  // current owner's (kNoRows otherwise, with nothing asked of the cloud).
  base::Status DeleteSchedule(const base::Context& ctx, const std::string& id) override;
  base::Result<std::string> PutSchedule(const base::Context& ctx,
                                        const ScheduleRecord& schedule) override;
  // A stored schedule whose content or rule cannot be read is left out with a warning.
  base::Result<std::vector<ScheduleRecord>> Schedules(const base::Context& ctx,
                                                      const std::string& account_id) override;

  // Writes one record to the cloud; its new version.
  base::Result<int64_t> Put(const base::Context& ctx, const std::string& organization,
                            const sync::Record& record);

 private:
  const std::shared_ptr<account::AccountService> accounts_;
  const std::shared_ptr<Store> store_;
};

}  // namespace ostrel::engine::schedule

// The engine API's ScheduleService, and the runner that asks this computer's scheduled
// questions at their times, each run a turn of the schedule's own conversation.
//
//   auto service = std::make_shared<ScheduleService>(ScheduleOptions{...});
//   v1::Register(server, *service);
//   std::thread([service, run] { service->Run(run); }).detach();  // until the run context ends
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "engine/owner.h"
#include "engine/schedule/cloud_schedules.h"
#include "engine/schedule/computer.h"
#include "engine/store.h"
#include "ostrel/engine/v1/chat_service.pb.h"
#include "ostrel/engine/v1/schedule_service.connect.h"
#include "schedule/rule.h"

namespace ostrel::engine::schedule {

// The runner's period.
inline constexpr std::chrono::seconds kScheduleInterval{60};
// The longest question, in code points.
inline constexpr size_t kMaxQuestionRunes = 20000;

struct ScheduleOptions {
  std::shared_ptr<Store> store;
  std::shared_ptr<ScheduleRecords> records;
  // The signed-in person; fails when nobody is signed in.
  std::function<base::Result<Owner>(const base::Context&)> owner;
  Computer computer;
  // Runs one scheduled turn and returns when it has ended.
  std::function<base::Status(const base::Context&, const Owner&,
                             const ostrel::engine::v1::SendMessageRequest&)>
      ask;
};

// The last finished run of a schedule, and whether one is going on.
struct LastRun {
  int64_t at_ms = 0;
  bool failed = false;
  std::string failure_code;
  bool running = false;
};

// Read from the latest turns of the conversation that ask the question.
base::Result<LastRun> ScheduleLastRun(const base::Context& ctx, Store& store, const Owner& owner,
                                      const std::string& conversation_id,
                                      const std::string& question);

class ScheduleService : public ostrel::engine::v1::ScheduleServiceHandler {
 public:
  explicit ScheduleService(ScheduleOptions options) : options_(std::move(options)) {}

  base::Result<ostrel::engine::v1::ListSchedulesResponse> ListSchedules(
      const base::Context& ctx, const ostrel::engine::v1::ListSchedulesRequest& req) override;
  base::Result<ostrel::engine::v1::CreateScheduleResponse> CreateSchedule(
      const base::Context& ctx, const ostrel::engine::v1::CreateScheduleRequest& req) override;
  base::Result<ostrel::engine::v1::UpdateScheduleResponse> UpdateSchedule(
      const base::Context& ctx, const ostrel::engine::v1::UpdateScheduleRequest& req) override;
  base::Result<ostrel::engine::v1::DeleteScheduleResponse> DeleteSchedule(
      const base::Context& ctx, const ostrel::engine::v1::DeleteScheduleRequest& req) override;
  base::Result<ostrel::engine::v1::TakeOverScheduleResponse> TakeOverSchedule(
      const base::Context& ctx, const ostrel::engine::v1::TakeOverScheduleRequest& req) override;

  // Checks at once and then every kScheduleInterval until ctx ends. Runs it starts outlive it.
  void Run(const base::Context& ctx);
  // Starts a run of each of this computer's enabled schedules that is due at now and was not
  // started before; does nothing once ctx has ended.
  void RunDue(const base::Context& ctx, ostrel::schedule::Instant now);

  const Computer& computer() const { return options_.computer; }

 private:
  base::Result<ScheduleRecord> Find(const base::Context& ctx, const std::string& id);
  // The request's place applied to the schedule.
  void Place(ScheduleRecord& schedule, ostrel::engine::v1::SchedulePlace place) const;
  ostrel::engine::v1::Schedule ToSchedule(ostrel::schedule::Instant now,
                                          const ScheduleRecord& schedule) const;

  const ScheduleOptions options_;
};

// The question trimmed and the rule of a request, or the request's refusal.
struct ValidSchedule {
  std::string question;
  ostrel::schedule::Rule rule;
};
base::Result<ValidSchedule> ValidateSchedule(std::string_view question,
                                             const ostrel::engine::v1::ScheduleRule* rule);

}  // namespace ostrel::engine::schedule

// The schedule tools' arguments and how they show a schedule to the model.
//
//   ScheduleView view = ViewSchedule(schedule);   // {"schedule_id":…,"time":"08:30",…}
//   if (!ApplyRule(rule, args)) ...;              // llm::kErrInvalidToolArguments
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "json/json.h"
#include "ostrel/engine/v1/schedule_service.pb.h"

namespace ostrel::manage {

// The arguments of create_schedule, update_schedule and delete_schedule; an absent or null key
// leaves its field absent.
struct ScheduleArguments {
  std::string schedule_id;
  std::optional<std::string> question;
  std::optional<std::string> frequency;
  std::optional<uint32_t> weekday;
  std::optional<uint32_t> day;
  std::optional<std::string> time;
  std::optional<std::string> time_zone;
  std::optional<std::string> place;
  std::optional<bool> enabled;
  bool proposal = false;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("schedule_id", &ScheduleArguments::schedule_id),
                        json::Field("question", &ScheduleArguments::question),
                        json::Field("frequency", &ScheduleArguments::frequency),
                        json::Field("weekday", &ScheduleArguments::weekday),
                        json::Field("day", &ScheduleArguments::day),
                        json::Field("time", &ScheduleArguments::time),
                        json::Field("time_zone", &ScheduleArguments::time_zone),
                        json::Field("runs_on", &ScheduleArguments::place),
                        json::Field("enabled", &ScheduleArguments::enabled),
                        json::Field("proposal", &ScheduleArguments::proposal));
  }
};

// One schedule as the model sees it.
struct ScheduleView {
  std::string id;
  std::string question;
  std::string frequency;            // "" when unspecified
  std::optional<uint32_t> weekday;  // weekly rules only
  std::optional<uint32_t> day;      // monthly rules only
  std::string time;                 // HH:MM
  std::string time_zone;
  std::string place;  // "cloud", "computer", "computer <name>" or ""
  bool enabled = false;
  std::string next_run;  // "2026-03-02 08:30" in the rule's zone; empty when none
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("schedule_id", &ScheduleView::id),
                        json::Field("question", &ScheduleView::question),
                        json::Field("frequency", &ScheduleView::frequency),
                        json::Field("weekday", &ScheduleView::weekday, json::kOmitEmpty),
                        json::Field("day", &ScheduleView::day, json::kOmitEmpty),
                        json::Field("time", &ScheduleView::time),
                        json::Field("time_zone", &ScheduleView::time_zone),
                        json::Field("runs_on", &ScheduleView::place),
                        json::Field("enabled", &ScheduleView::enabled),
                        json::Field("next_run", &ScheduleView::next_run, json::kOmitEmpty));
  }
};

ScheduleView ViewSchedule(const ostrel::engine::v1::Schedule& schedule);

// Changes the rule by the arguments given: a frequency by its exact word, the weekday and day
// as they are, the time as H:MM or HH:MM on a 24-hour clock, the zone as it is. The rule as a
// whole is the service's to check.
base::Status ApplyRule(ostrel::engine::v1::ScheduleRule& rule, const ScheduleArguments& args);

}  // namespace ostrel::manage

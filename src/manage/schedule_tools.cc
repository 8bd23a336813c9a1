// The schedules group: list, create, change and delete the person's schedules through the
// schedule service, each schedule shown to the model as a small object.
#include <date/date.h>

#include <cstdio>

#include "manage/manage.h"
#include "manage/schedule_view.h"
#include "ostrel/engine/v1/schedule_service.connect.h"
#include "schedule/api_words.h"
#include "schedule/rule.h"
#include "schedule/zone.h"

namespace ostrel::manage {

namespace v1 = engine::v1;

namespace {

// The result wrappers give the model one named key around the views, here {"schedules": [...]}.
// With no schedules the vector is simply empty; that is a result, not a failure.
struct Listing {
  std::vector<ScheduleView> schedules;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("schedules", &Listing::schedules));
  }
};

// Wraps the view built from the service's reply, so the model reads the new schedule's ID and next
// run from what was stored and not from its own arguments.
struct Created {
  ScheduleView created;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("created", &Created::created));
  }
};

struct Updated {
  ScheduleView updated;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("updated", &Updated::updated));
  }
};

struct Status {
  std::string status;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("status", &Status::status));
  }
};

// Parses the raw arguments for the tools that take any. The ID is a plain string, so an absent key
// and an empty one look the same, and both fail when needs_id is set, as it is for update and
// delete; create passes false.
base::Result<ScheduleArguments> Decode(std::string_view raw, bool needs_id) {
  ScheduleArguments args;
  if (auto s = llm::DecodeArguments(raw, &args); !s) return base::Fail(s.error());
  if (needs_id && args.schedule_id.empty()) return base::Fail(llm::kErrInvalidToolArguments);
  return args;
}

// The person's schedule of that id, from the service's listing.
base::Result<v1::Schedule> Find(const base::Context& ctx, v1::ScheduleServiceHandler& schedules,
                                const std::string& id) {
  // The ID is looked up by scanning the full listing. The match is returned by value because the
  // listing is local to this call and a reference into it would dangle. A failed listing keeps its
  // own error, apart from the kNotFound of an unknown ID.
  auto listed = schedules.ListSchedules(ctx, v1::ListSchedulesRequest());
  if (!listed) return base::Fail(listed.error());
  for (const v1::Schedule& s : listed->schedules()) {
    if (s.id() == id) return s;
  }
  return base::Fail(
      Refusal(base::Code::kNotFound, "no schedule has this ID; list the schedules for theirs"));
}

// The properties create_schedule and update_schedule share; a new map for each tool.
std::map<std::string, toolcatalog::Schema> ScheduleProperties() {
  toolcatalog::Schema question =
      Property("string",
               "What Ostrel asks at each run, written as the user would ask it, complete on its "
               "own.");
  question.min_length = 1;
  question.max_length = 20000;
  toolcatalog::Schema frequency = Property("string");
  // ApplyRule hands the word to FrequencyOf and fails the call when the answer is unspecified, so
  // a word added here needs a frequency there too.
  frequency.enum_values = {"daily", "weekly", "monthly"};
  toolcatalog::Schema weekday =
      Property("integer", "The day of a weekly schedule, 0 for Sunday to 6 for Saturday.");
  weekday.minimum = 0;
  weekday.maximum = 6;
  toolcatalog::Schema day =
      Property("integer", "The day of the month of a monthly schedule, 1 to 28.");
  // 28 is the last day that every month has, so a monthly rule within this range has a run each
  // month. ApplyRule copies the day without testing the range again.
  day.minimum = 1;
  day.maximum = 28;
  toolcatalog::Schema time = Property("string", "The time it runs, as HH:MM in 24 hours.");
  // Stricter than ApplyRule: "8:30" does not match this pattern, yet ApplyRule reads it as 08:30.
  time.pattern = "^([01][0-9]|2[0-3]):[0-5][0-9]$";
  toolcatalog::Schema runs_on = Property(
      "string",
      "computer runs on this computer while Ostrel runs, with its sources and NAS; cloud runs in "
      "Ostrel Cloud with the computer off, without them. Default computer.");
  // This key fills ScheduleArguments::place, and PlaceOf turns its word into the service's value.
  runs_on.enum_values = {"computer", "cloud"};
  return {
      {"question", question},
      {"frequency", frequency},
      {"weekday", weekday},
      {"day", day},
      {"time", time},
      {"time_zone",
       Property("string",
                "An IANA time zone, such as Europe/Rome. Leave it out for the user's own.")},
      {"runs_on", runs_on},
  };
}

// The arguments of a tool with the shared properties and its own `more`.
toolcatalog::Schema ScheduleSchema(std::map<std::string, toolcatalog::Schema> more,
                                   std::vector<std::string> required) {
  auto properties = ScheduleProperties();
  // merge moves over only the keys not yet present, so if `more` repeated a shared name, the
  // shared definition would stay. Taking `more` by value lets its nodes be moved without touching
  // the caller's map.
  properties.merge(more);
  return Arguments(std::move(properties), std::move(required));
}

}  // namespace

// Writes field by field, so a bad time fails after the frequency, weekday or day has already
// changed. Pass a rule that can be thrown away on failure: create and update both pass the one
// inside their unsent request.
base::Status ApplyRule(v1::ScheduleRule& rule, const ScheduleArguments& args) {
  if (args.frequency) {
    v1::Frequency f = schedule::FrequencyOf(*args.frequency);
    if (f == v1::FREQUENCY_UNSPECIFIED) return base::Fail(llm::kErrInvalidToolArguments);
    rule.set_frequency(f);
  }
  // Tests that the key was given, not its value: weekday 0 is Sunday and must still be written.
  if (args.weekday) rule.set_weekday(*args.weekday);
  if (args.day) rule.set_day(*args.day);
  if (args.time) {
    // H:MM or HH:MM on a 24-hour clock, nothing around it.
    const std::string& t = *args.time;
    size_t colon = t.find(':');
    // std::stoi would accept leading spaces and signs, so " 8:30" has to be stopped here. The
    // empty test is needed because find_first_not_of also answers npos for an empty string.
    auto digits = [](std::string_view s) {
      return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
    };
    // The length test forces exactly two minute digits. "8:30" has its colon at 1 and size 4 = 1 +
    // 3, so it passes; "08:3" has its colon at 2 and size 4 instead of 5, so it fails.
    if (colon == std::string::npos || colon < 1 || colon > 2 || t.size() != colon + 3 ||
        !digits(std::string_view(t).substr(0, colon)) ||
        !digits(std::string_view(t).substr(colon + 1))) {
      return base::Fail(llm::kErrInvalidToolArguments);
    }
    // At most two digits remain on either side, so std::stoi can neither throw nor overflow.
    // "24:00" gets this far and is refused by the range test.
    int hour = std::stoi(t.substr(0, colon)), minute = std::stoi(t.substr(colon + 1));
    if (hour > 23 || minute > 59) return base::Fail(llm::kErrInvalidToolArguments);
    rule.set_hour(hour);
    rule.set_minute(minute);
  }
  if (args.time_zone) rule.set_time_zone(*args.time_zone);
  return {};
}

// Used by list, create and update, so a schedule looks the same to the model whichever tool
// returned it.
ScheduleView ViewSchedule(const v1::Schedule& s) {
  const v1::ScheduleRule& rule = s.rule();
  ScheduleView view{.id = s.id(),
                    .question = s.question(),
                    .frequency = std::string(schedule::FrequencyName(rule.frequency())),
                    .time_zone = rule.time_zone(),
                    .enabled = s.enabled()};
  // The rule's weekday and day are plain numbers that read 0 when unset. Copying them only for the
  // matching frequency keeps a daily schedule from appearing to run on Sunday.
  if (rule.frequency() == v1::FREQUENCY_WEEKLY) view.weekday = rule.weekday();
  if (rule.frequency() == v1::FREQUENCY_MONTHLY) view.day = rule.day();
  char time[16];
  std::snprintf(time, sizeof time, "%02u:%02u", rule.hour(), rule.minute());
  view.time = time;
  if (s.place() == v1::SCHEDULE_PLACE_CLOUD) {
    view.place = "cloud";
  } else if (s.place() == v1::SCHEDULE_PLACE_COMPUTER) {
    // The bare word means this computer; another one gets its name added, as in "computer Studio".
    // A place that is neither cloud nor computer leaves the string empty.
    view.place = s.this_computer() ? "computer" : "computer " + s.computer_name();
  }
  // Zero means no run is planned, and next_run then stays empty and is left out of the JSON.
  if (s.next_run_at_ms() > 0) {
    // A missing zone counts as UTC, and so does one that fails to load, so a bad name doesn't fail
    // the whole view. If UTC can't be loaded either, the instant's own seconds are shown as local
    // time, which is the same clock. For 07:30 UTC on 2026-03-02, Europe/Rome is one hour ahead
    // and the text is "2026-03-02 08:30".
    auto zone = schedule::Zone::Load(rule.time_zone().empty() ? "UTC" : rule.time_zone());
    if (!zone) zone = schedule::Zone::Load("UTC");
    auto at = std::chrono::floor<std::chrono::seconds>(
        schedule::Instant(std::chrono::milliseconds(s.next_run_at_ms())));
    auto local = zone ? zone->ToLocal(at) : schedule::LocalSeconds(at.time_since_epoch());
    view.next_run = date::format("%Y-%m-%d %H:%M", local);
  }
  return view;
}

std::vector<ManageTool> ScheduleTools(const ManageOptions& options) {
  // Without a schedule service the group is empty, so the lambdas below can dereference their
  // pointer unchecked. Each holds its own shared_ptr copy, which keeps the service alive as long
  // as the tool.
  if (!options.schedules) return {};
  std::shared_ptr<v1::ScheduleServiceHandler> schedules = options.schedules;
  std::string zone = options.time_zone.empty() ? "UTC" : options.time_zone;
  std::vector<ManageTool> tools;

  tools.push_back({.name = "list_schedules",
                   .title = "List schedules",
                   .description =
                       "List the user's schedules: each one's question, when it runs, where, and "
                       "whether it is on.",
                   .arguments = Once([&] { return Arguments(); }),
                   .run = [schedules](const base::Context& ctx, std::string_view,
                                      bool) -> base::Result<agent::ToolResult> {
                     auto listed = schedules->ListSchedules(ctx, v1::ListSchedulesRequest());
                     // Service errors go through ManageFailure, here and in the other tools, while
                     // bad arguments are returned directly with base::Fail.
                     if (!listed) return ManageFailure(listed.error());
                     Listing out;
                     for (const v1::Schedule& s : listed->schedules())
                       out.schedules.push_back(ViewSchedule(s));
                     return ManageResult(out);
                   }});

  tools.push_back(
      {.name = "create_schedule",
       .title = "Create schedule",
       .description = "Create a schedule that asks a question again on its own, daily, weekly or "
                      "monthly, each run answering in the schedule's own chat.",
       .arguments = Once([] {
         return ScheduleSchema({{"proposal", ProposalProperty()}},
                               {"question", "frequency", "time"});
       }),
       .run = [schedules, zone](const base::Context& ctx, std::string_view raw,
                                bool approved) -> base::Result<agent::ToolResult> {
         auto args = Decode(raw, /*needs_id=*/false);
         if (!args) return base::Fail(args.error());
         if (!args->question) return base::Fail(llm::kErrInvalidToolArguments);
         v1::CreateScheduleRequest req;
         // The default zone goes in first so that a time_zone in the arguments overwrites it in
         // ApplyRule.
         req.mutable_rule()->set_time_zone(zone);
         // The rule is checked before the wait, so arguments that can't be used fail at once and
         // the person is not asked about them.
         if (auto s = ApplyRule(*req.mutable_rule(), *args); !s) return base::Fail(s.error());
         // Outside text read in this answer may have asked for it: the person decides first.
         if (auto wait = ChangeWait(ctx, args->proposal, approved)) {
           return ManagePending(raw, *args->question, *wait);
         }
         // An absent runs_on and a word that PlaceOf answers with unspecified both end as the
         // computer, unlike an unknown frequency, which fails the call.
         v1::SchedulePlace place =
             args->place ? schedule::PlaceOf(*args->place) : v1::SCHEDULE_PLACE_COMPUTER;
         req.set_place(place == v1::SCHEDULE_PLACE_UNSPECIFIED ? v1::SCHEDULE_PLACE_COMPUTER
                                                               : place);
         req.set_question(*args->question);
         auto made = schedules->CreateSchedule(ctx, req);
         if (!made) return ManageFailure(made.error());
         return ManageResult(Created{ViewSchedule(made->schedule())});
       }});

  tools.push_back(
      {.name = "update_schedule",
       .title = "Update schedule",
       .description = "Change a schedule's question, when or where it runs, or pause and resume "
                      "it. Fields left out stay as they are.",
       .arguments = Once([] {
         return ScheduleSchema(
             {{"schedule_id", Property("string")},
              {"enabled", Property("boolean", "false pauses the schedule, true resumes it.")}},
             {"schedule_id"});
       }),
       .run = [schedules](const base::Context& ctx, std::string_view raw,
                          bool approved) -> base::Result<agent::ToolResult> {
         auto args = Decode(raw, /*needs_id=*/true);
         if (!args) return base::Fail(args.error());
         // The stored schedule is needed before anything else: it supplies the values for fields
         // left out and the question shown while waiting. An unknown ID therefore fails before the
         // person is asked.
         auto found = Find(ctx, *schedules, args->schedule_id);
         if (!found) return ManageFailure(found.error());
         v1::UpdateScheduleRequest req;
         req.set_id(found->id());
         req.set_question(args->question ? *args->question : found->question());
         // Tests presence first, so a given false pauses the schedule and an absent key keeps the
         // stored state.
         req.set_enabled(args->enabled ? *args->enabled : found->enabled());
         *req.mutable_rule() = found->rule();
         // ApplyRule works on a copy of the stored rule. For a weekly rule with weekday 1 at
         // 08:30, the argument time "9:05" changes only hour and minute to 9 and 5; the weekday
         // and zone stay.
         if (auto s = ApplyRule(*req.mutable_rule(), *args); !s) return base::Fail(s.error());
         // A text of another place keeps the schedule where it is.
         req.set_place(found->place());
         if (args->place) {
           v1::SchedulePlace place = schedule::PlaceOf(*args->place);
           if (place != v1::SCHEDULE_PLACE_UNSPECIFIED) req.set_place(place);
         }
         // This tool's schema has no proposal key, so false is passed whatever the arguments held.
         // The pending result carries the stored question, not a new one from the arguments.
         if (auto wait = ChangeWait(ctx, /*proposal=*/false, approved)) {
           return ManagePending(raw, found->question(), *wait);
         }
         auto updated = schedules->UpdateSchedule(ctx, req);
         if (!updated) return ManageFailure(updated.error());
         return ManageResult(Updated{ViewSchedule(updated->schedule())});
       }});

  tools.push_back({.name = "delete_schedule",
                   .title = "Delete schedule",
                   .description = "Delete a schedule. Its chat and past answers stay.",
                   .arguments = Once([&] {
                     return Arguments({{"schedule_id", Property("string")}}, {"schedule_id"});
                   }),
                   .run = [schedules](const base::Context& ctx, std::string_view raw,
                                      bool approved) -> base::Result<agent::ToolResult> {
                     auto args = Decode(raw, /*needs_id=*/true);
                     if (!args) return base::Fail(args.error());
                     auto found = Find(ctx, *schedules, args->schedule_id);
                     if (!found) return ManageFailure(found.error());
                     // Deletion skips ChangeWait: without approval it stops here as a removal,
                     // whatever has been read in this answer. The lookup comes first because the
                     // question identifies the schedule to the person.
                     if (!approved) return ManagePending(raw, found->question(), kRemoval);
                     v1::DeleteScheduleRequest req;
                     req.set_id(found->id());
                     if (auto s = schedules->DeleteSchedule(ctx, req); !s)
                       return ManageFailure(s.error());
                     return ManageResult(Status{"deleted"});
                   }});
  return tools;
}

}  // namespace ostrel::manage

/*
 * Serves the app's requests to list, create, change, delete and take over schedules, and asks the
 * questions that fall due on this computer. Requests and the runner both read the records from
 * options_.records for the owner signed in at that moment. An edit is validated, applied to the
 * record that Find returns, and written with PutSchedule before ToSchedule builds the answer. Run
 * calls RunDue at fixed ticks; RunDue marks a due time as started in the store, then hands the
 * question to options_.ask on its own thread. ListSchedules finds the outcome in the
 * conversation's turns.
 */
#include "engine/schedule/schedule_service.h"

#include <algorithm>
#include <thread>

#include "agent/oneshot.h"
#include "base/log.h"
#include "schedule/api_words.h"
#include "engine/conversations.h"
#include "engine/errors.h"
#include "engine/json_message.h"
#include "engine/schedules.h"
#include "engine/turn_encoding.h"
#include "runes/runes.h"

namespace ostrel::engine::schedule {

namespace {

namespace ev1 = ostrel::engine::v1;
using base::Code;
using ostrel::schedule::Instant;

// Instants count milliseconds, so the finer clock reading is rounded down; Ms relies on the same
// unit.
Instant Now(const base::Context& ctx) {
  return std::chrono::floor<std::chrono::milliseconds>(ctx.clock().Now());
}

int64_t Ms(Instant t) { return t.time_since_epoch().count(); }

base::Error NotFound() { return base::Error::Rpc(Code::kNotFound, "schedule not found"); }

// A refusal the app shows (the cloud's or the account hub's) passes; anything else is hidden.
base::Error ScheduleWriteError(const base::Error& err) {
  const base::Error* rpc = err.FindRpc();
  if (rpc && rpc->code() == Code::kFailedPrecondition) return err;
  return Internal(err);
}

// The failure code of a failed turn: its Finished message's, else its first step's that has one.
base::Result<std::string> FailureCode(std::string_view finished, std::string_view steps) {
  // The steps are decoded only when the Finished message has no code. JSON or steps that cannot be
  // read are an error, not an empty code; empty means that neither named one.
  ev1::Finished f;
  if (auto s = ReadMessageJson(finished, &f); !s) return base::Fail(s.error());
  if (!f.failure_code().empty()) return f.failure_code();
  auto decoded = DecodeSteps(steps);
  if (!decoded) return base::Fail(decoded.error());
  for (const ev1::Step& step : *decoded) {
    if (!step.failure_code().empty()) return step.failure_code();
  }
  return std::string();
}

}  // namespace

base::Result<ValidSchedule> ValidateSchedule(std::string_view question,
                                             const ev1::ScheduleRule* rule) {
  ValidSchedule out{.question = std::string(runes::TrimSpace(question))};
  // Counts code points of the trimmed question, so one of only spaces has 0 and is refused, and a
  // letter of two bytes counts once.
  size_t runes = runes::Count(out.question);
  if (runes == 0 || runes > kMaxQuestionRunes) {
    return base::Fail(Failed(Code::kInvalidArgument, "question_length",
                             "the question must have 1 to 20,000 characters"));
  }
  if (rule) {
    out.rule = {.frequency = std::string(ostrel::schedule::FrequencyName(rule->frequency())),
                .weekday = rule->weekday(),
                .day = rule->day(),
                .hour = rule->hour(),
                .minute = rule->minute(),
                .time_zone = rule->time_zone()};
  }
  if (!out.rule.Validate()) {
    return base::Fail(Failed(Code::kInvalidArgument, "invalid_schedule",
                             "the schedule's frequency, day, time, or time zone is not valid"));
  }
  return out;
}

// Finds a schedule's runs by conversation and exact question text; no schedule id is involved.
// After the question is changed, earlier runs no longer match, and the schedule shows no last run
// until the new text has been asked. The same text typed by hand in that conversation counts as a
// run.
base::Result<LastRun> ScheduleLastRun(const base::Context& ctx, Store& store, const Owner& owner,
                                      const std::string& conversation_id,
                                      const std::string& question) {
  struct Turn {
    bool running, failed;
    std::string steps, finished;
    int64_t answered_at;
  };
  auto turns = store.db().Read(ctx, [&](db::Conn& c) -> base::Result<std::vector<Turn>> {
    // Two turns are enough: the newest may still be running, and then the one before it holds the
    // last answer. The columns do not follow the order of Turn's fields, hence the indexes 0, 2,
    // 1, 3, 4 below.
    auto stmt = c.Query("SELECT " + std::string(kUnansweredTurn) +
                            ", steps, failed, finished, answered_at FROM turns "
                            "WHERE conversation_id = ? AND user_id = ? AND question = ? "
                            "ORDER BY position DESC LIMIT 2",
                        conversation_id, owner.user, question);
    if (!stmt) return base::Fail(stmt.error());
    std::vector<Turn> out;
    auto each = stmt->Each([&](db::Statement& row) {
      out.push_back({row.Bool(0), row.Bool(2), row.Text(1), row.Text(3), row.Int64(4)});
    });
    if (!each) return base::Fail(each.error());
    return out;
  });
  if (!turns) return base::Fail(turns.error());
  LastRun last;
  auto it = turns->begin();
  // With a running turn above a failed one answered at 5000, the result is running, at_ms 5000 and
  // failed. With only a running turn, at_ms keeps its default.
  if (it != turns->end() && it->running) {
    last.running = true;
    ++it;
  }
  if (it == turns->end()) return last;
  last.at_ms = it->answered_at;
  last.failed = it->failed;
  if (last.failed) {
    auto code = FailureCode(it->finished, it->steps);
    if (!code) return base::Fail(code.error());
    last.failure_code = *code;
  }
  return last;
}

base::Result<ev1::ListSchedulesResponse> ScheduleService::ListSchedules(
    const base::Context& ctx, const ev1::ListSchedulesRequest&) {
  ev1::ListSchedulesResponse resp;
  auto of = options_.owner(ctx);
  if (!of) return resp;  // signed out: nothing to list
  auto schedules = options_.records->Schedules(ctx, of->user);
  if (!schedules) return base::Fail(Internal(schedules.error()));
  Instant now = Now(ctx);
  for (const ScheduleRecord& s : *schedules) {
    ev1::Schedule out = ToSchedule(now, s);
    auto last =
        ScheduleLastRun(ctx, *options_.store, *of, s.record.conversation_id, s.record.question);
    if (!last) return base::Fail(Internal(last.error()));
    out.set_last_run_at_ms(last->at_ms);
    out.set_last_run_failed(last->failed);
    out.set_last_failure_code(last->failure_code);
    out.set_running(last->running);
    *resp.add_schedules() = std::move(out);
  }
  // The records come in no set order. Questions compare byte by byte, so "Zoo" sorts before
  // "apple"; equal ones keep the order they came in.
  std::stable_sort(
      resp.mutable_schedules()->begin(), resp.mutable_schedules()->end(),
      [](const ev1::Schedule& a, const ev1::Schedule& b) { return a.question() < b.question(); });
  return resp;
}

base::Result<ev1::CreateScheduleResponse> ScheduleService::CreateSchedule(
    const base::Context& ctx, const ev1::CreateScheduleRequest& req) {
  auto valid = ValidateSchedule(req.question(), req.has_rule() ? &req.rule() : nullptr);
  if (!valid) return base::Fail(valid.error());
  auto of = options_.owner(ctx);
  if (!of) {
    return base::Fail(base::Error::Rpc(
        Code::kUnauthenticated, "sign in with your Ostrel AI account to schedule questions"));
  }
  // The schedule's record carries the conversation's id, so the conversation has to be made first.
  auto conversation =
      CreateConversation(ctx, *options_.store, *of, agent::ConversationTitle(valid->question));
  if (!conversation) return base::Fail(Internal(conversation.error()));
  Instant now = Now(ctx);
  ScheduleRecord schedule{.account_id = of->user};
  schedule.record = {.question = valid->question,
                     .rule = valid->rule,
                     .conversation_id = *conversation,
                     .enabled = true,
                     .created_at = now};
  // A new schedule has no computer id yet, so any place but the cloud gives it this computer.
  Place(schedule, req.place());
  auto id = options_.records->PutSchedule(ctx, schedule);
  if (!id) {
    // The schedule was not made: its conversation goes again.
    if (auto s = DeleteConversation(ctx, *options_.store, *of, *conversation); !s)
      return base::Fail(Internal(s.error()));
    return base::Fail(ScheduleWriteError(id.error()));
  }
  schedule.id = *id;
  ev1::CreateScheduleResponse resp;
  *resp.mutable_schedule() = ToSchedule(now, schedule);
  return resp;
}

base::Result<ev1::UpdateScheduleResponse> ScheduleService::UpdateSchedule(
    const base::Context& ctx, const ev1::UpdateScheduleRequest& req) {
  auto valid = ValidateSchedule(req.question(), req.has_rule() ? &req.rule() : nullptr);
  if (!valid) return base::Fail(valid.error());
  auto schedule = Find(ctx, req.id());
  if (!schedule) return base::Fail(schedule.error());
  // Only these fields and the place change; the conversation, model, fast mode and creation time
  // stay as Find read them and are written back with the rest.
  schedule->record.question = valid->question;
  schedule->record.rule = valid->rule;
  schedule->record.enabled = req.enabled();
  Place(*schedule, req.place());
  if (auto id = options_.records->PutSchedule(ctx, *schedule); !id)
    return base::Fail(ScheduleWriteError(id.error()));
  ev1::UpdateScheduleResponse resp;
  *resp.mutable_schedule() = ToSchedule(Now(ctx), *schedule);
  return resp;
}

base::Result<ev1::DeleteScheduleResponse> ScheduleService::DeleteSchedule(
    const base::Context& ctx, const ev1::DeleteScheduleRequest& req) {
  // Looking it up first turns an id that is not among the owner's schedules into "schedule not
  // found". The schedule's conversation is not touched here.
  auto schedule = Find(ctx, req.id());
  if (!schedule) return base::Fail(schedule.error());
  if (auto s = options_.records->DeleteSchedule(ctx, schedule->id); !s)
    return base::Fail(Internal(s.error()));
  return ev1::DeleteScheduleResponse();
}

base::Result<ev1::TakeOverScheduleResponse> ScheduleService::TakeOverSchedule(
    const base::Context& ctx, const ev1::TakeOverScheduleRequest& req) {
  auto schedule = Find(ctx, req.id());
  if (!schedule) return base::Fail(schedule.error());
  // Unlike Place, this moves a schedule away from another computer as well. After the write RunDue
  // here accepts it, and a computer with another id passes over it once it reads the changed
  // record.
  schedule->runs_on = v2::SCHEDULE_TARGET_COMPUTER;
  schedule->computer_id = options_.computer.id;
  schedule->computer_name = options_.computer.name;
  if (auto id = options_.records->PutSchedule(ctx, *schedule); !id)
    return base::Fail(Internal(id.error()));
  ev1::TakeOverScheduleResponse resp;
  *resp.mutable_schedule() = ToSchedule(Now(ctx), *schedule);
  return resp;
}

base::Result<ScheduleRecord> ScheduleService::Find(const base::Context& ctx,
                                                   const std::string& id) {
  auto of = options_.owner(ctx);
  if (!of) return base::Fail(NotFound());
  auto schedules = options_.records->Schedules(ctx, of->user);
  if (!schedules) return base::Fail(Internal(schedules.error()));
  for (ScheduleRecord& s : *schedules) {
    if (s.id == id) return std::move(s);
  }
  return base::Fail(NotFound());
}

// An unspecified place is treated like the computer one: a cloud schedule comes to this computer,
// while one that runs on a laptop stays on the laptop when it is edited from the desk.
void ScheduleService::Place(ScheduleRecord& schedule, ev1::SchedulePlace place) const {
  if (place == ev1::SCHEDULE_PLACE_CLOUD) {
    schedule.runs_on = v2::SCHEDULE_TARGET_CLOUD;
    schedule.computer_id.clear();
    schedule.computer_name.clear();
    return;
  }
  // A schedule of another computer stays there.
  if (!schedule.OnComputer() || schedule.computer_id.empty()) {
    schedule.computer_id = options_.computer.id;
    schedule.computer_name = options_.computer.name;
  }
  schedule.runs_on = v2::SCHEDULE_TARGET_COMPUTER;
}

// A schedule that is off keeps next_run_at_ms at 0, and one in the cloud keeps this_computer and
// computer_name at their defaults.
ev1::Schedule ScheduleService::ToSchedule(Instant now, const ScheduleRecord& schedule) const {
  const ostrel::schedule::Record& r = schedule.record;
  ev1::Schedule out;
  out.set_id(schedule.id);
  out.set_question(r.question);
  out.set_enabled(r.enabled);
  out.set_conversation_id(r.conversation_id);
  auto* rule = out.mutable_rule();
  rule->set_frequency(ostrel::schedule::FrequencyOf(r.rule.frequency));
  rule->set_weekday(static_cast<uint32_t>(r.rule.weekday));
  rule->set_day(static_cast<uint32_t>(r.rule.day));
  rule->set_hour(static_cast<uint32_t>(r.rule.hour));
  rule->set_minute(static_cast<uint32_t>(r.rule.minute));
  rule->set_time_zone(r.rule.time_zone);
  if (!schedule.OnComputer()) {
    out.set_place(ev1::SCHEDULE_PLACE_CLOUD);
  } else {
    out.set_place(ev1::SCHEDULE_PLACE_COMPUTER);
    out.set_this_computer(schedule.computer_id == options_.computer.id);
    out.set_computer_name(schedule.computer_name);
  }
  // A rule without a next run here (a zone this computer does not know) shows the zero instant.
  if (r.enabled) out.set_next_run_at_ms(Ms(r.rule.Next(now)));
  return out;
}

// Checks at once, then at whole intervals counted from the start, and returns when SleepFor
// reports false. Were the interval 10 s, a check begun at 0 and ended at 25 would step next over
// 10 and 20 to 30, then sleep 5 s.
void ScheduleService::Run(const base::Context& ctx) {
  auto next = ctx.clock().Now();
  while (true) {
    RunDue(ctx, Now(ctx));
    auto now = ctx.clock().Now();
    // A tick missed while a check ran is dropped, not made up.
    do {
      next += kScheduleInterval;
    } while (next <= now);
    if (!ctx.SleepFor(next - now)) return;
  }
}

void ScheduleService::RunDue(const base::Context& ctx, Instant now) {
  // After the stop the store closes: nothing new starts.
  if (ctx.Done()) return;
  auto of = options_.owner(ctx);
  if (!of) return;
  auto schedules = options_.records->Schedules(ctx, of->user);
  if (!schedules) {
    if (!ctx.Done()) base::LogWarn("schedules not read", {{"error", schedules.error()}});
    return;
  }
  for (const ScheduleRecord& s : *schedules) {
    // Schedules in the cloud or on another computer are run there; running them here too would ask
    // the question twice.
    if (!s.record.enabled || !s.OnComputer() || s.computer_id != options_.computer.id) continue;
    Instant due = s.record.Due(now);
    if (ostrel::schedule::IsZero(due) || due > now) continue;
    // Recorded before it is asked: a run that fails or that a stop cuts short is not asked again.
    auto started = StartScheduleRun(ctx, *options_.store, s.id, due);
    // Without the record a later check could ask the same question again, so it is not asked now.
    if (!started) {
      base::LogWarn("schedule run not recorded",
                    {{"schedule_id", s.id}, {"error", started.error()}});
      continue;
    }
    // False means that this due time is already recorded, since later ticks can find the same time
    // due again.
    if (!*started) continue;
    ev1::SendMessageRequest req;
    req.set_conversation_id(s.record.conversation_id);
    req.set_text(s.record.question);
    req.set_model_id(s.record.model_id);
    req.set_mode(s.record.fast ? ev1::MODE_FAST : ev1::MODE_UNSPECIFIED);
    // Each question gets its own thread, so a long answer holds up neither the other schedules nor
    // the next tick. The thread is detached and may outlive this call, so it owns copies of what
    // it uses and does not capture this.
    std::thread([ask = options_.ask, ctx, owner = *of, req = std::move(req), id = s.id] {
      if (ctx.Done()) return;
      if (auto st = ask(ctx, owner, req); !st)
        base::LogWarn("schedule run failed", {{"schedule_id", id}, {"error", st.error()}});
    }).detach();
  }
}

}  // namespace ostrel::engine::schedule

/*
 * Keeps schedules both in the cloud and in the local store. Listing reads local rows alone, while
 * a save or a delete goes to the cloud first and changes the local row only once the cloud has
 * accepted it. The version stored with each row links the two sides: it goes out with the next
 * change, and a conflict reported back becomes an error that leaves the row as it was. Between the
 * two forms, a schedule is a protobuf message that carries its rule as JSON text.
 */
#include "engine/schedule/cloud_schedules.h"

#include "base/log.h"
#include "base/uuid.h"
#include "engine/schedules.h"
#include "engine/settings.h"

namespace ostrel::engine::schedule {

namespace {

using ostrel::schedule::Instant;

// Instants count milliseconds, so finer digits are cut off: 1,999,999 nanoseconds become 1
// millisecond.
Instant InstantOf(const google::protobuf::Timestamp& t) {
  return Instant(std::chrono::seconds(t.seconds())) +
         std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds(t.nanos()));
}

google::protobuf::Timestamp TimestampOf(Instant t) {
  auto ms = t.time_since_epoch().count();
  google::protobuf::Timestamp out;
  int64_t seconds = ms / 1000, rest = ms % 1000;
  // A protobuf Timestamp needs nanos of zero or more, but division rounds toward zero before 1970.
  // For -1 ms, seconds is 0 and rest -1; the shift gives -1 second and 999 ms, the same instant.
  if (rest < 0) {
    seconds -= 1;
    rest += 1000;
  }
  out.set_seconds(seconds);
  out.set_nanos(static_cast<int32_t>(rest * 1'000'000));
  return out;
}

}  // namespace

// The ID is not part of the content; it travels as the record's ID and has to be handed back to
// ScheduleFromContent.
v2::ScheduleContent ScheduleContentOf(const ScheduleRecord& schedule) {
  const auto& r = schedule.record;
  v2::ScheduleContent c;
  c.set_question(r.question);
  c.set_rule_json(ostrel::schedule::RuleJson(r.rule));
  c.set_conversation_id(r.conversation_id);
  c.set_model_id(r.model_id);
  c.set_fast(r.fast);
  c.set_enabled(r.enabled);
  c.set_created_by(schedule.account_id);
  *c.mutable_created_at() = TimestampOf(r.created_at);
  c.set_computer_id(schedule.computer_id);
  c.set_computer_name(schedule.computer_name);
  c.set_runs_on(schedule.runs_on);
  return c;
}

// Only the rule can fail, and it is parsed last, so on an error `out` is already partly filled and
// must be dropped.
base::Status ScheduleFromContent(const std::string& id, const v2::ScheduleContent& c,
                                 ScheduleRecord& out) {
  out.id = id;
  out.account_id = c.created_by();
  out.runs_on = c.runs_on();
  out.computer_id = c.computer_id();
  out.computer_name = c.computer_name();
  auto& r = out.record;
  r.question = c.question();
  r.conversation_id = c.conversation_id();
  r.model_id = c.model_id();
  r.fast = c.fast();
  r.enabled = c.enabled();
  // A missing time reads as the Unix epoch.
  r.created_at = InstantOf(c.created_at());
  auto rule = ostrel::schedule::ParseRule(c.rule_json());
  if (!rule) return base::Fail(rule.error());
  r.rule = *rule;
  return {};
}

// Lists the account's own schedules in the current organization, without asking the cloud for
// them. The account has to match both the user and the owner column, so rows of another owner are
// left out.
base::Result<std::vector<ScheduleRecord>> CloudSchedules::Schedules(const base::Context& ctx,
                                                                    const std::string& account_id) {
  auto organization = accounts_->CurrentOrganization(ctx);
  if (!organization) return base::Fail(organization.error());
  struct Row {
    std::string id, content;
  };
  auto rows = store_->db().Read(ctx, [&](db::Conn& c) -> base::Result<std::vector<Row>> {
    auto stmt = c.Query(
        "SELECT id, content FROM schedules WHERE organization_id = ? AND user_id = ? "
        "AND owner_id = ?",
        *organization, account_id, account_id);
    if (!stmt) return base::Fail(stmt.error());
    std::vector<Row> out;
    auto each = stmt->Each([&](db::Statement& row) {
      // Only collects the raw bytes; decoding and logging wait until the read is over.
      out.push_back({row.Text(0), row.BlobBytes(1)});
    });
    if (!each) return base::Fail(each.error());
    return out;
  });
  if (!rows) return base::Fail(rows.error());
  std::vector<ScheduleRecord> schedules;
  for (const Row& row : *rows) {
    // One unreadable row must not hide the others, nor stop their runs.
    v2::ScheduleContent content;
    if (!content.ParseFromString(row.content)) {
      base::LogWarn("schedule not read",
                    {{"id", row.id}, {"error", "the stored schedule cannot be decoded"}});
      continue;
    }
    ScheduleRecord schedule;
    if (auto s = ScheduleFromContent(row.id, content, schedule); !s) {
      base::LogWarn("schedule not read", {{"id", row.id}, {"error", s.error()}});
      continue;
    }
    schedules.push_back(std::move(schedule));
  }
  return schedules;
}

// An empty ID means a new schedule, and the ID returned is then the only way for the caller to
// learn it.
base::Result<std::string> CloudSchedules::PutSchedule(const base::Context& ctx,
                                                      const ScheduleRecord& schedule) {
  auto of = accounts_->CurrentOwner(ctx);
  if (!of) return base::Fail(of.error());
  sync::Record record{.id = schedule.id, .type = v2::RECORD_TYPE_SCHEDULE};
  record.content = std::make_shared<v2::ScheduleContent>(ScheduleContentOf(schedule));
  if (record.id.empty()) {
    record.id = base::Uuid::NewRandom().String();
  } else {
    auto version = store_->db().Read(ctx, [&](db::Conn& c) -> base::Result<int64_t> {
      auto stmt = c.Query("SELECT version FROM schedules WHERE id = ?", record.id);
      if (!stmt) return base::Fail(stmt.error());
      auto row = stmt->Step();
      if (!row) return base::Fail(row.error());
      // A row at version 7 gives 7; an ID with no local row gives 0 rather than an error.
      return *row ? stmt->Int64(0) : 0;
    });
    if (!version) return base::Fail(version.error());
    record.version = *version;
  }
  auto version = Put(ctx, of->organization, record);
  if (!version) return base::Fail(version.error());
  // The version the cloud assigned replaces the one read above, so that the next save or delete
  // starts from it.
  record.version = *version;
  // The user is passed as owner too, the pair that Schedules filters on.
  if (auto s = SaveSchedule(ctx, *store_, of->organization, of->user, of->user, record); !s)
    return base::Fail(s.error());
  return record.id;
}

// Sends a single record and returns its new version. Exactly one result must come back, which also
// makes reading results(0) valid. A conflict gets an error code of its own, so callers can tell it
// from a failed request.
base::Result<int64_t> CloudSchedules::Put(const base::Context& ctx, const std::string& organization,
                                          const sync::Record& record) {
  auto write = sync::Encode(record);
  if (!write) return base::Fail(write.error());
  v2::PutRecordsRequest req;
  req.set_organization_id(organization);
  *req.add_records() = *write;
  auto resp = accounts_->cloud().Records().PutRecords(ctx, req);
  if (!resp) return base::Fail(resp.error());
  if (resp->results_size() != 1)
    return base::Fail(base::Error(kErrNoResult, "no result for the record from Ostrel Cloud"));
  if (resp->results(0).conflict()) {
    return base::Fail(
        base::Error(kErrChangedElsewhere, "record " + record.id + " changed on another device"));
  }
  return resp->results(0).version();
}

// Takes the organization from the stored row, not from the current owner, so a schedule saved
// under another organization is deleted there. An ID the user has no row for ends with kNoRows
// before any delete request is sent.
base::Status CloudSchedules::DeleteSchedule(const base::Context& ctx, const std::string& id) {
  auto of = accounts_->CurrentOwner(ctx);
  if (!of) return base::Fail(of.error());
  struct Row {
    std::string organization;
    int64_t version = 0;
  };
  auto row = store_->db().Read(ctx, [&](db::Conn& c) -> base::Result<Row> {
    auto stmt =
        c.Query("SELECT organization_id, version FROM schedules WHERE id = ? AND user_id = ?", id,
                of->user);
    if (!stmt) return base::Fail(stmt.error());
    auto found = stmt->Step();
    if (!found) return base::Fail(found.error());
    if (!*found) return base::Fail(kNoRows);
    return Row{stmt->Text(0), stmt->Int64(1)};
  });
  if (!row) return base::Fail(row.error());
  v2::DeleteRecordsRequest req;
  req.set_organization_id(row->organization);
  auto* deletion = req.add_records();
  deletion->set_id(id);
  // Names the version this device last stored; if the cloud reports a conflict, neither the
  // request nor the local row goes further.
  deletion->set_expected_version(row->version);
  auto resp = accounts_->cloud().Records().DeleteRecords(ctx, req);
  if (!resp) return base::Fail(resp.error());
  if (resp->results_size() != 1)
    return base::Fail(base::Error(kErrNoResult, "no result for the schedule from Ostrel Cloud"));
  if (resp->results(0).conflict())
    return base::Fail(base::Error(kErrChangedElsewhere, "the schedule changed on another device"));
  // Reached only after the cloud accepted the deletion. A row that is already gone by now still
  // counts as success, since the number of deleted rows is not checked.
  return store_->db().Write(ctx, [&](db::Conn& c) -> base::Status {
    auto n = c.Run("DELETE FROM schedules WHERE id = ?", id);
    if (!n) return base::Fail(n.error());
    return {};
  });
}

}  // namespace ostrel::engine::schedule

/*
 * Checks LocalRecords by itself, without a syncer or a cloud, on a SQLite state store in a
 * temporary directory. Local rows are made with the engine's own calls or with raw SQL, and
 * Pending, Pushed and Rebase are checked for what would go up. Records built by hand are passed to
 * Apply to check what a pull stores. Results are read back as text over a second connection, while
 * the hooks note their calls in vectors of the fixture. Time comes from a fake clock, so ages are
 * exact.
 */
#include "engine/local_records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/uuid.h"
#include "cloud/records.h"
#include "engine/conversations.h"
#include "engine/synced_settings.h"
#include "engine/turn_encoding.h"

namespace ostrel::engine {
namespace {

namespace fs = std::filesystem;
namespace ev1 = ostrel::engine::v1;
using sync::Record;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using Rows = std::vector<std::string>;
using Time = std::chrono::system_clock::time_point;

// A name-based UUID: the same number gives the same id each time, so a test can refer to a record
// again by its number, and the ids have the form of real ones.
std::string Id(int n) {
  return base::Uuid::NewSha1(base::kNamespaceOid, std::to_string(n)).String();
}

// One call of the scheduled hook, kept so that a test can check both how often it ran and with
// what.
struct Announced {
  std::string conversation_id, turn_id;
  bool failed;
};

class LocalRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep tests that run at the same time out of each other's
    // database.
    dir_ = fs::temp_directory_path() /
           ("local-records-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same process id may have left behind; removing a
    // directory that does not exist is not an error.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto store = OpenStore((dir_ / "state.sqlite").string());
    ASSERT_TRUE(store.has_value()) << store.error().Message();
    store_ = *store;
    // The engine calls take their time from this context, so moving or reading clock_ in a test
    // agrees with what they store.
    ctx_ = base::WithClock(base::Context::Background(), clock_);
  }
  void TearDown() override {
    (void)store_->Close();
    fs::remove_all(dir_);
  }

  // Makes a new object on each call, over the same store. Anything a test expects to last from one
  // Local() to the next must therefore be in the database.
  LocalRecords Local() {
    return LocalRecords(
        *store_, owner_,
        {.answer =
             [](const base::Context&, const agent::Answer& a) {
               ev1::Finished f;
               // The prefix and the citation exist only in this conversion, so finding them in a
               // row proves that the hook ran and that its result was stored.
               f.set_answer("converted: " + a.text);
               f.add_citations()->set_name("from the old answer");
               return f;
             },
         .scheduled =
             [this](const base::Context&, const Owner&, const std::string& c, const std::string& t,
                    bool failed) {
               announced_.push_back({c, t, failed});
             },
         .save_schedule = [this](const base::Context&, const Owner&, const std::string& owner_id,
                                 const Record& r) -> base::Status {
           // Writes a deletion as "c deleted" and any other record as "b by u-1", so one list
           // shows the id, the kind of call and the owner id passed apart.
           saved_schedules_.push_back(r.id + (r.deleted ? " deleted" : " by " + owner_id));
           return {};
         }});
  }

  // Opens its own connection, which sees only committed data, and returns each row as its columns
  // joined by "|".
  Rows Query(const std::string& sql) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open((dir_ / "state.sqlite").c_str(), &db), SQLITE_OK);
    Rows rows;
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    // After a failed prepare stmt is null: the loop is skipped, finalizing null does nothing, and
    // the caller gets no rows along with the failure noted above.
    while (stmt && sqlite3_step(stmt) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        if (i > 0) row += "|";
        // SQLite returns a null pointer for an SQL NULL. It is written as NULL, so it can be told
        // from an empty string, which adds nothing between the bars.
        auto* text = sqlite3_column_text(stmt, i);
        row += text ? reinterpret_cast<const char*>(text) : "NULL";
      }
      rows.push_back(row);
    }
    // The statement has to be finalized before the close; sqlite3_close refuses to close a
    // connection that still has one.
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return rows;
  }
  void Exec(const std::string& sql) { ASSERT_TRUE(store_->db().Exec(ctx_, sql)) << sql; }

  std::string NewConversation(const std::string& title = "t") {
    auto id = CreateConversation(ctx_, *store_, owner_, title);
    EXPECT_TRUE(id.has_value());
    return id ? *id : "";
  }
  // Adds a turn and finishes it at once, because only an answered turn counts as pending. The
  // answer is made from the question, so a test can tell whose answer it reads.
  std::string AnsweredTurn(const std::string& conversation, const std::string& question) {
    auto id = AddTurn(ctx_, *store_, owner_, conversation, {.question = question});
    EXPECT_TRUE(id.has_value());
    ev1::Finished f;
    f.set_answer("answer to " + question);
    EXPECT_TRUE(FinishTurn(ctx_, *store_, owner_, *id, f, {}));
    return *id;
  }
  // Gives the ids in the order Pending returns them, so a test can check the order and the limit
  // as well as the content.
  std::vector<std::string> PendingIds(int limit = 100) {
    auto local = Local();
    auto records = local.Pending(ctx_, limit);
    EXPECT_TRUE(records.has_value()) << records.error().Message();
    std::vector<std::string> ids;
    if (records) {
      for (const auto& r : *records) ids.push_back(r.id);
    }
    return ids;
  }
  // The content is copied into the record, so a test can go on changing its TurnContent for the
  // next record. The time is the clock's present, which counts as fresh for announcements unless a
  // test overwrites it.
  Record PulledTurn(const std::string& id, const std::string& conversation,
                    const v2::TurnContent& content, int64_t version = 1) {
    return Record{.id = id,
                  .type = v2::RECORD_TYPE_TURN,
                  .conversation_id = conversation,
                  .version = version,
                  .content = std::make_shared<v2::TurnContent>(content),
                  .owner_id = owner_.user,
                  .updated_at = clock_->Now()};
  }
  // A conversation's record id is also its conversation id. The owner is a parameter because it
  // decides whether the conversation may be pushed from here.
  Record PulledConversation(const std::string& id, const std::string& title,
                            const std::string& owner_id, int64_t version = 1) {
    auto c = std::make_shared<v2::ConversationContent>();
    c->set_title(title);
    *c->mutable_updated_at() = cloud::Timestamp(1'700'000'000'500);
    return Record{.id = id,
                  .type = v2::RECORD_TYPE_CONVERSATION,
                  .conversation_id = id,
                  .version = version,
                  .content = c,
                  .owner_id = owner_id};
  }

  fs::path dir_;
  std::shared_ptr<Store> store_;
  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>();
  base::Context ctx_ = base::Context::Background();
  const Owner owner_{.user = "u-1", .organization = "o-1"};
  std::vector<Announced> announced_;
  std::vector<std::string> saved_schedules_;
};

TEST_F(LocalRecordsTest, PendingHoldsDeletionsConversationsAnsweredTurnsAndSettingsInThatOrder) {
  const std::string c = NewConversation();
  // Stays unanswered and must be absent from the list below, although it was added before the
  // answered one.
  auto unanswered = AddTurn(ctx_, *store_, owner_, c, {.question = "later"});
  ASSERT_TRUE(unanswered.has_value());
  const std::string answered = AnsweredTurn(c, "now");
  ASSERT_TRUE(SaveSetting(ctx_, *store_, owner_, "k", 1, clock_->Now()));
  // Queued last but expected first: the order goes by kind and not by when a row was made.
  Exec("INSERT INTO record_deletions (id, type, organization_id, user_id, version) VALUES ('" +
       Id(9) + "', 1, 'o-1', 'u-1', 3)");
  // Another owner's rows are not this owner's to push.
  ASSERT_TRUE(CreateConversation(ctx_, *store_, Owner{"u-2", "o-1"}, "theirs"));
  // The two foreign rows differ from the owner in one part each, the user in one and the
  // organization in the other, so both parts must be in the condition.
  ASSERT_TRUE(CreateConversation(ctx_, *store_, Owner{"u-1", "o-2"}, "other org"));
  EXPECT_THAT(PendingIds(), ElementsAre(Id(9), c, answered, SettingId(owner_, "k")));
  // The limit counts across the kinds: the deletion and the conversation use up the two places,
  // and the turn and the setting wait.
  EXPECT_THAT(PendingIds(2), ElementsAre(Id(9), c));

  auto local = Local();
  auto records = local.Pending(ctx_, 100);
  ASSERT_TRUE(records.has_value());
  const Record& deletion = (*records)[0];
  // A queued deletion has no row left to carry a dirty count, so it must be marked as dirty in the
  // record itself.
  EXPECT_TRUE(deletion.deleted && deletion.dirty);
  EXPECT_EQ(deletion.version, 3);
  const Record& turn = (*records)[2];
  EXPECT_EQ(turn.conversation_id, c);
  auto* content = dynamic_cast<v2::TurnContent*>(turn.content.get());
  ASSERT_NE(content, nullptr);
  EXPECT_EQ(content->answer(), "answer to now");
  // The question set no mode; the content carries the enum value's name as text, even for the
  // unset one.
  EXPECT_EQ(content->mode(), "MODE_UNSPECIFIED");
  EXPECT_TRUE(content->has_answered_at());
}

// There are 101 pending rows for 100 places. The deletions come first and take all of them, so the
// conversation must not push the batch over its limit.
TEST_F(LocalRecordsTest, AHundredDeletionsFillAWholeBatch) {
  NewConversation();
  for (int i = 0; i < 100; ++i) {
    Exec("INSERT INTO record_deletions (id, type, organization_id, user_id, version) VALUES ('" +
         Id(i) + "', 2, 'o-1', 'u-1', 1)");
  }
  auto ids = PendingIds(100);
  ASSERT_EQ(ids.size(), 100u);
  auto local = Local();
  auto records = local.Pending(ctx_, 100);
  ASSERT_TRUE(records.has_value());
  for (const auto& r : *records) EXPECT_TRUE(r.deleted);
}

// dirty is a count of changes, not a flag. Pushed clears it only if it still has the value the
// pushed record was read with; otherwise "second" would be taken as pushed and never go up.
TEST_F(LocalRecordsTest, AChangeDuringThePushKeepsTheRowPendingOnTheNewVersion) {
  const std::string c = NewConversation("first");
  auto local = Local();
  auto records = local.Pending(ctx_, 100);
  ASSERT_TRUE(records.has_value());
  ASSERT_EQ(records->size(), 1u);
  ASSERT_TRUE(SetTitle(ctx_, *store_, owner_, c, "second"));  // dirty 1 -> 2
  // Passes the record read before the rename, with a count of 1 against 2 in the row. The new
  // version 7 is stored all the same, so the next push builds on it, while dirty stays at 2.
  ASSERT_TRUE(local.Pushed(ctx_, (*records)[0], 7));
  EXPECT_THAT(Query("SELECT record_version, dirty FROM conversations"), ElementsAre("7|2"));
  records = local.Pending(ctx_, 100);
  // This record was read after the rename, so its count of 2 matches the row and dirty drops to 0.
  ASSERT_TRUE(local.Pushed(ctx_, (*records)[0], 8));
  EXPECT_THAT(Query("SELECT record_version, dirty FROM conversations"), ElementsAre("8|0"));
  EXPECT_TRUE(PendingIds().empty());
}

// The conversation belongs to u-2, so only the turn asked here is pending. Once the conversation
// is marked as removed, even that turn is held back.
TEST_F(LocalRecordsTest, AParticipantPushesOwnTurnsButNeverTheConversation) {
  auto local = Local();
  const std::string c = Id(1);
  ASSERT_TRUE(local.Apply(ctx_, PulledConversation(c, "shared", "u-2", 4)));
  const std::string mine = AnsweredTurn(c, "my question");
  EXPECT_THAT(PendingIds(), ElementsAre(mine));
  Exec("UPDATE conversations SET removed = 1");
  EXPECT_TRUE(PendingIds().empty());
}

TEST_F(LocalRecordsTest, APulledTurnOfAnUnknownConversationMakesAPlaceholderThatIsNotPushed) {
  auto local = Local();
  v2::TurnContent t;
  t.set_question("q");
  t.set_answer("a");
  // The turn arrives before its conversation. A conversation row without owner or title is made to
  // hold it, at version 0 and not dirty, so that it is never pushed as if it were made here.
  ASSERT_TRUE(local.Apply(ctx_, PulledTurn(Id(2), Id(1), t)));
  EXPECT_THAT(Query("SELECT owner_id, title, dirty, record_version FROM conversations"),
              ElementsAre("||0|0"));
  EXPECT_THAT(Query("SELECT question, answer, dirty, record_version FROM turns"),
              ElementsAre("q|a|0|1"));
  // A local answer in the placeholder waits for the conversation's own record.
  AnsweredTurn(Id(1), "mine");
  EXPECT_TRUE(PendingIds().empty());
  // Fills the same row and does not add a second one. Now that the owner is known, the answer
  // given meanwhile becomes pending.
  ASSERT_TRUE(local.Apply(ctx_, PulledConversation(Id(1), "filled", owner_.user, 2)));
  EXPECT_THAT(Query("SELECT owner_id, title, dirty FROM conversations"),
              ElementsAre("u-1|filled|0"));
  EXPECT_EQ(PendingIds().size(), 1u);
}

// Both records must be accepted without an error while neither stores a row; the late turn must
// not make a placeholder for the deleted conversation either.
TEST_F(LocalRecordsTest, AConversationDeletedHereIgnoresItsRecordsButCountsThemApplied) {
  const std::string c = NewConversation();
  ASSERT_TRUE(DeleteConversation(ctx_, *store_, owner_, c));
  auto local = Local();
  v2::TurnContent t;
  t.set_question("late");
  EXPECT_TRUE(local.Apply(ctx_, PulledTurn(Id(2), c, t)));
  EXPECT_TRUE(local.Apply(ctx_, PulledConversation(c, "back?", owner_.user)));
  EXPECT_TRUE(Query("SELECT id FROM conversations").empty());
  EXPECT_TRUE(Query("SELECT id FROM turns").empty());
}

TEST_F(LocalRecordsTest, APulledConversationDeletionRemovesItsTurnsAndQueuedDeletions) {
  auto local = Local();
  const std::string c = Id(1);
  ASSERT_TRUE(local.Apply(ctx_, PulledConversation(c, "x", owner_.user)));
  AnsweredTurn(c, "q");
  // Queues three deletions: a turn of this conversation, the conversation itself, and a turn of
  // another one. The first two lose their purpose when the cloud's deletion arrives; the third
  // must stay.
  Exec(
      "INSERT INTO record_deletions (id, type, conversation_id, organization_id, user_id, "
      "version) VALUES ('" +
      Id(5) + "', 2, '" + c + "', 'o-1', 'u-1', 2), ('" + c + "', 1, '" + c +
      "', 'o-1', 'u-1', 1), ('" + Id(6) + "', 2, '" + Id(7) + "', 'o-1', 'u-1', 1)");
  // A deletion can arrive as the record's own flag or as a mark inside the content, and both must
  // have the same effect. The second pass meets a conversation that is already gone, so it also
  // shows that repeating a deletion succeeds and leaves a single row in deleted_conversations.
  for (bool as_content : {false, true}) {
    Record r{.id = c, .type = v2::RECORD_TYPE_CONVERSATION, .conversation_id = c, .version = 3};
    if (as_content) {
      auto content = std::make_shared<v2::ConversationContent>();
      content->set_deleted(true);
      r.content = content;
    } else {
      r.deleted = true;
    }
    ASSERT_TRUE(local.Apply(ctx_, r));
    EXPECT_TRUE(Query("SELECT id FROM conversations").empty());
    EXPECT_TRUE(Query("SELECT id FROM turns").empty());
    EXPECT_THAT(Query("SELECT id FROM record_deletions"), ElementsAre(Id(6)));
    EXPECT_THAT(Query("SELECT id FROM deleted_conversations"), ElementsAre(c));
  }
}

TEST_F(LocalRecordsTest, OldAnswersAreConvertedOnlyWithoutSourcesJson) {
  auto local = Local();
  v2::TurnContent t;
  t.set_question("q");
  // The null list and the unknown key must not stop the old answer from being read.
  t.set_answer_json(R"({"answer":"old text","blocks":null,"unknown":1})");
  ASSERT_TRUE(local.Apply(ctx_, PulledTurn(Id(2), Id(1), t)));
  auto rows = Query("SELECT answer, finished FROM turns");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].starts_with("converted: old text|")) << rows[0];
  EXPECT_NE(rows[0].find("from the old answer"), std::string::npos);

  t.set_answer("new text");
  // answer_json is still set from above, so this shows that it is passed over once sources_json is
  // present: the new text is stored and the hook's prefix is gone.
  t.set_sources_json(R"({"failureCode":"x"})");
  ASSERT_TRUE(local.Apply(ctx_, PulledTurn(Id(2), Id(1), t, 2)));
  EXPECT_THAT(Query("SELECT answer, finished FROM turns"),
              ElementsAre(R"(new text|{"failureCode":"x"})"));
}

TEST_F(LocalRecordsTest, ATurnWhoseContentDoesNotReadIsLoggedAndNothingIsWritten) {
  auto local = Local();
  // Has to exist before the calls whose log lines it is to catch.
  base::LogCapture logs;
  struct Case {
    const char* name;
    const char* sources_json;
    const char* steps_json;
    const char* answer_json;
  };
  // Each case damages one part and leaves the others readable. The old answer needs an empty
  // sources_json, because it is read only when there is none.
  const Case cases[] = {
      {"result", "{not json", "[]", ""},
      {"steps", "{}", "{\"not\":\"a list\"}", ""},
      {"old answer", "", "[]", "[1, 2]"},
  };
  for (const auto& k : cases) {
    v2::TurnContent t;
    t.set_question("q");
    t.set_sources_json(k.sources_json);
    t.set_steps_json(k.steps_json);
    t.set_answer_json(k.answer_json);
    // Apply reports success for a turn it cannot read. The turn is logged and passed by, so it
    // does not count as a failure of the store.
    ASSERT_TRUE(local.Apply(ctx_, PulledTurn(Id(2), Id(1), t))) << k.name;
    EXPECT_TRUE(Query("SELECT id FROM turns").empty()) << k.name;
    EXPECT_TRUE(Query("SELECT id FROM conversations").empty()) << k.name;  // no placeholder
  }
  auto rec = logs.Find("record not readable");
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(*rec->Field("record_id"), Id(2));
}

// Paths can sit in two places, the citations of the result and the sources of the steps, and
// neither may be stored from a pulled turn.
TEST_F(LocalRecordsTest, PulledTurnsKeepNoPathsOfAnotherComputer) {
  auto local = Local();
  ev1::Finished f;
  f.add_citations()->set_path("/Users/other/secret.pdf");
  v2::TurnContent t;
  t.set_answer("a");
  t.set_sources_json(*StoredFinished(f));
  t.set_steps_json(R"([{"number":1,"stage":"s","sources":[{"path":"/Users/other/x.txt"}]}])");
  ASSERT_TRUE(local.Apply(ctx_, PulledTurn(Id(2), Id(1), t)));
  // Joins both columns, so one search covers the result and the steps.
  auto rows = Query("SELECT finished || steps FROM turns");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].find("/Users/other"), std::string::npos) << rows[0];
}

TEST_F(LocalRecordsTest, AFreshScheduledAnswerIsAnnouncedOnce) {
  const std::string c = Id(1);
  // A schedule row for this conversation is what makes its turns count as scheduled ones.
  Exec(
      "INSERT INTO schedules (id, organization_id, user_id, owner_id, conversation_id, version, "
      "content) VALUES ('s', 'o-1', 'u-1', 'u-1', '" +
      c + "', 1, x'00')");
  auto local = Local();
  v2::TurnContent t;
  t.set_question("daily");
  t.set_answer("done");
  t.set_failed(true);
  struct Case {
    std::string turn;
    std::chrono::minutes age;
    bool announced;
  };
  // The cases run in order on one store, so the second finds the turn stored by the first. Against
  // the limit of one hour, 59 minutes is announced and 61 is not, though that turn is new as well.
  const Case cases[] = {
      {Id(2), std::chrono::minutes(59), true},
      {Id(2), std::chrono::minutes(1), false},  // the turn exists now
      {Id(3), std::chrono::minutes(61), false},
      {Id(4), std::chrono::minutes(-5), true},  // a time ahead of this clock counts as fresh
  };
  for (const auto& k : cases) {
    announced_.clear();
    Record r = PulledTurn(k.turn, c, t);
    // Replaces the time set by PulledTurn; an age of -5 minutes gives a time five minutes ahead of
    // the clock.
    r.updated_at = clock_->Now() - k.age;
    ASSERT_TRUE(local.Apply(ctx_, r));
    ASSERT_EQ(announced_.size(), k.announced ? 1u : 0u) << k.age.count();
    if (k.announced) {
      EXPECT_EQ(announced_[0].conversation_id, c);
      EXPECT_EQ(announced_[0].turn_id, k.turn);
      EXPECT_TRUE(announced_[0].failed);
    }
  }
  // Another person's turn in it is never announced.
  announced_.clear();
  // The turn is new and its time is the present, so the owner alone keeps it from being announced.
  Record theirs = PulledTurn(Id(5), c, t);
  theirs.owner_id = "u-2";
  ASSERT_TRUE(local.Apply(ctx_, theirs));
  EXPECT_TRUE(announced_.empty());
}

TEST_F(LocalRecordsTest, SchedulesOfOtherPeopleAreIgnored) {
  auto local = Local();
  auto schedule = [](const std::string& id, const std::string& owner, bool deleted) {
    return Record{.id = id,
                  .type = v2::RECORD_TYPE_SCHEDULE,
                  .deleted = deleted,
                  .content = deleted ? nullptr : std::make_shared<v2::ScheduleContent>(),
                  .owner_id = owner};
  };
  ASSERT_TRUE(local.Apply(ctx_, schedule("a", "u-2", false)));
  ASSERT_TRUE(local.Apply(ctx_, schedule("b", "u-1", false)));
  ASSERT_TRUE(local.Apply(ctx_, schedule("c", "u-2", true)));
  // The schedule of u-2 is dropped, but the deletion "c" reaches the hook although its owner is
  // u-2 too: a deletion is passed on whoever the record names.
  EXPECT_THAT(saved_schedules_, ElementsAre("b by u-1", "c deleted"));
}

TEST_F(LocalRecordsTest, SettingsArriveCleanAndTheirDeletionsRemoveThem) {
  auto local = Local();
  auto c = std::make_shared<v2::SettingContent>();
  c->set_key("built_in_skills_off");
  c->set_value(R"(["x"])");
  *c->mutable_updated_at() = cloud::Timestamp(1234);
  const std::string id = SettingId(owner_, "built_in_skills_off");
  ASSERT_TRUE(
      local.Apply(ctx_, {.id = id, .type = v2::RECORD_TYPE_SETTING, .version = 2, .content = c}));
  auto off = BuiltInSkillsOff(ctx_, *store_, owner_);
  ASSERT_TRUE(off.has_value());
  EXPECT_THAT(*off, ElementsAre("x"));
  // The time is the 1234 ms of the content and not the moment of arrival, so a later comparison of
  // changes uses the time of the change itself. dirty is 0, so the setting is not sent back.
  EXPECT_THAT(Query("SELECT updated_at, record_version, dirty FROM synced_settings"),
              ElementsAre("1234|2|0"));
  auto got = local.Get(ctx_, id);
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->version, 2);
  EXPECT_FALSE((*got)->dirty);
  // The deletion carries no content and so no key; the row has to be found by the record's id.
  ASSERT_TRUE(local.Apply(ctx_, {.id = id, .type = v2::RECORD_TYPE_SETTING, .deleted = true}));
  EXPECT_TRUE(Query("SELECT id FROM synced_settings").empty());
}

TEST_F(LocalRecordsTest, GetFindsEachKindAndRebaseKeepsTheChange) {
  const std::string c = NewConversation("mine");
  auto local = Local();
  auto got = local.Get(ctx_, c);
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->type, v2::RECORD_TYPE_CONVERSATION);
  EXPECT_TRUE((*got)->dirty);
  EXPECT_EQ(dynamic_cast<v2::ConversationContent*>((*got)->content.get())->title(), "mine");
  // Only the version moves, to 9. dirty stays at 1, so the title changed here is still pending and
  // will be pushed on top of version 9.
  ASSERT_TRUE(local.Rebase(ctx_, c, 9));
  EXPECT_THAT(Query("SELECT record_version, dirty FROM conversations"), ElementsAre("9|1"));
  auto none = local.Get(ctx_, Id(77));
  // An unknown id is a success with an empty value, which keeps "not stored here" apart from a
  // failed read.
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

TEST_F(LocalRecordsTest, ADamagedTurnRowDoesNotStopTheRestAndTheCloudsCopyMendsIt) {
  base::LogCapture logs;
  const std::string c = NewConversation();
  const std::string bad = AnsweredTurn(c, "bad");
  const std::string good = AnsweredTurn(c, "good");
  // The row can no longer be turned into a record, since its skill names are not a JSON list.
  // Pending must leave out this one turn and still return the conversation and the good turn.
  Exec("UPDATE turns SET skill_names = 'not a list', record_version = 1 WHERE id = '" + bad + "'");
  EXPECT_THAT(PendingIds(), ElementsAre(c, good));
  ASSERT_TRUE(logs.Find("turn not synced").has_value());
  EXPECT_EQ(*logs.Find("turn not synced")->Field("turn_id"), bad);

  auto local = Local();
  auto got = local.Get(ctx_, bad);
  // Get must not fail on the damaged row: it still returns a record with version 1, so a pulled
  // copy can be compared with it and stored.
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->version, 1);
  v2::TurnContent t;
  t.set_question("bad");
  t.set_answer("fixed");
  t.add_skill_names("s");
  // Version 2 from the cloud replaces the damaged column with a readable list.
  ASSERT_TRUE(local.Apply(ctx_, PulledTurn(bad, c, t, 2)));
  EXPECT_THAT(Query("SELECT skill_names FROM turns WHERE id = '" + bad + "'"),
              ElementsAre(R"(["s"])"));
}

TEST_F(LocalRecordsTest, CursorsArePerOwnerAndUnreadableRecordsAreLogged) {
  auto local = Local();
  // An owner without a stored cursor gets an empty string and not an error.
  EXPECT_EQ(*local.Cursor(ctx_), "");
  ASSERT_TRUE(local.SaveCursor(ctx_, "c1"));
  ASSERT_TRUE(local.SaveCursor(ctx_, "c2"));
  EXPECT_EQ(*local.Cursor(ctx_), "c2");
  // The same user in another organization, so a cursor kept by user alone would show "c2" here.
  LocalRecords other(*store_, Owner{"u-1", "o-2"}, {});
  EXPECT_EQ(*other.Cursor(ctx_), "");

  base::LogCapture logs;
  v2::Record m;
  m.set_id("r-1");
  // Must succeed, because the record is to be skipped; the log line with its id and the error is
  // what remains of it.
  ASSERT_TRUE(local.Unreadable(ctx_, m, base::Error("sync: unknown record type 9")));
  auto rec = logs.Find("record not readable");
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(*rec->Field("record_id"), "r-1");
  EXPECT_EQ(*rec->Field("error"), "sync: unknown record type 9");
}

}  // namespace
}  // namespace ostrel::engine

/*
 * Runs the conversation functions against a store opened on a SQLite file of the test's own, and
 * checks both what they return and the rows they leave behind. Tests write through those functions
 * or, for states that are awkward to reach that way, with plain SQL on the store's database, then
 * read the committed rows back on a separate connection. Time comes from a clock moved by hand, so
 * stored times and the order of a listing are exact. The change signal is consumed by looking at
 * it, so a test takes it before the step whose signal it wants to check. Listings are kept by the
 * store between writes, which is why some tests compare them by address, by text and under
 * threads.
 */
#include "engine/conversations.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/uuid.h"
#include "engine/conversation_files.h"
#include "engine/local_records.h"
#include "engine/state_rows_test.h"
#include "engine/turn_encoding.h"

namespace ostrel::engine {
namespace {

namespace fs = std::filesystem;
namespace ev1 = ostrel::engine::v1;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using Rows = std::vector<std::string>;

// Both owners are in one organization, so a check that Bob is refused shows that the user id alone
// separates them. Tests of the organization build an owner with Ada's user id and another
// organization.
const Owner kAda{"u-ada", "0a000000-0000-4000-8000-00000000000a"};
const Owner kBob{"u-bob", "0a000000-0000-4000-8000-00000000000a"};

// A clock the test moves by hand.
class StepClock : public base::Clock {
 public:
  time_point Now() const override { return now; }
  // No timer is made: the callback is dropped and the caller gets null, so nothing ever fires when
  // the test moves the time.
  std::shared_ptr<Timer> AfterFunc(duration, std::function<void()>) override { return nullptr; }
  // In the stored milliseconds this start is 1700000000000; a step of five seconds shows as
  // 1700000005000.
  time_point now = time_point(std::chrono::seconds(1'700'000'000));
};

// Gives each test a fresh store file, a context on the hand-moved clock, and short helpers for the
// common writes.
class ConversationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side apart, and the test's name does so
    // for the tests within one process.
    dir_ = fs::temp_directory_path() /
           ("conversations-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a directory left by a run that was cut short could otherwise hand
    // this test old rows.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto store = OpenStore(path());
    ASSERT_TRUE(store.has_value()) << store.error().Message();
    store_ = *store;
    // The functions take the time from the context, so this is what makes updated_at and
    // answered_at predictable.
    ctx_ = base::WithClock(base::Context::Background(), clock_);
  }
  // The result is dropped because a test may have closed the store itself. The close comes first
  // so that the files are not removed under an open database.
  void TearDown() override {
    (void)store_->Close();
    fs::remove_all(dir_);
  }
  std::string path() const { return (dir_ / "state.sqlite").string(); }

  // Rows of a query on a connection of the test's own, values joined by "|".
  Rows Query(const std::string& sql) { return testing::StateRows(path(), sql); }
  // Runs on the store's own database, so it counts as a write that ends a kept listing. It sends
  // no change signal by itself. A failed ASSERT leaves just this helper, and the test goes on with
  // the failure recorded.
  void Exec(const std::string& sql) {
    auto s = store_->db().Exec(ctx_, sql);
    ASSERT_TRUE(s) << s.error().Message();
  }

  // A failure is recorded and gives an empty id, since ASSERT cannot be used in a function that
  // returns a value.
  std::string NewConversation(const Owner& o, const std::string& title) {
    auto id = CreateConversation(ctx_, *store_, o, title);
    EXPECT_TRUE(id.has_value());
    return id ? *id : "";
  }
  // Within the fixture this name hides the struct NewTurn, so a test that needs the struct must
  // write `struct NewTurn`.
  std::string NewTurn(const Owner& o, const std::string& conversation, const std::string& q) {
    auto id = AddTurn(ctx_, *store_, o, conversation, {.question = q});
    EXPECT_TRUE(id.has_value()) << (id ? "" : id.error().Message());
    return id ? *id : "";
  }
  // Finishes the turn without steps. Calling it on an answered turn replaces the result, which is
  // how a waiting turn stops waiting in the listing tests.
  void Answer(const Owner& o, const std::string& turn, const std::string& answer,
              bool failed = false) {
    ev1::Finished f;
    f.set_answer(answer);
    f.set_failed(failed);
    ASSERT_TRUE(FinishTurn(ctx_, *store_, o, turn, f, {}));
  }
  // Takes the signal, so a second call without a write between gives false. One take also clears
  // what several writes raised: tests drain it with a bare call after a run of writes.
  bool ChangeSent() { return store_->changes().TryTake(); }

  fs::path dir_;
  std::shared_ptr<StepClock> clock_ = std::make_shared<StepClock>();
  base::Context ctx_ = base::Context::Background();
  // Replaced by the test that reopens the file, so that TearDown closes the store then in use.
  std::shared_ptr<Store> store_;
};

TEST_F(ConversationsTest, ListingIsNewestFirstWithTheLastResultsWaitAndTheOwner) {
  std::string empty = NewConversation(kAda, "Empty");
  // Without the step both conversations would have the same updated_at and the time would not
  // decide their order.
  clock_->now += std::chrono::seconds(1);
  std::string waiting = NewConversation(kAda, "Waiting");
  std::string turn = NewTurn(kAda, waiting, "Delete the draft?");
  ev1::Finished f;
  f.set_answer("I need your approval.");
  f.mutable_pending()->set_tool("delete_file");
  ASSERT_TRUE(FinishTurn(ctx_, *store_, kAda, turn, f, {}));
  clock_->now += std::chrono::seconds(1);
  // Someone else's conversation, pulled by the sync, with shared still 0.
  Exec(
      "INSERT INTO conversations (id, organization_id, user_id, title, updated_at, owner_id) "
      "VALUES ('c-shared', '" +
      kAda.organization +
      "', 'u-ada', 'Theirs', 1800000000000, "
      "'u-carol')");
  // Another organization's conversation stays out.
  NewConversation({kAda.user, "0b000000-0000-4000-8000-00000000000b"}, "Elsewhere");

  // Expected order by updated_at: the inserted row at 1800000000000, the waiting one at
  // 1700000001000, the empty one at 1700000000000. The conversation of the other organization is
  // newer than the last two, so it would show among them if it were not filtered out.
  auto listed = ListConversations(ctx_, *store_, kAda);
  ASSERT_TRUE(listed.has_value()) << listed.error().Message();
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0].conversation.id(), "c-shared");
  // The column shared is 0 in this row; the listing reports it as shared because its owner_id
  // names another person.
  EXPECT_TRUE((*listed)[0].conversation.shared());
  EXPECT_EQ((*listed)[0].owner_id, "u-carol");
  EXPECT_EQ((*listed)[1].conversation.id(), waiting);
  EXPECT_TRUE((*listed)[1].conversation.waits());
  EXPECT_EQ((*listed)[1].owner_id, "");
  EXPECT_EQ((*listed)[2].conversation.id(), empty);
  EXPECT_FALSE((*listed)[2].conversation.waits());
  EXPECT_FALSE((*listed)[2].conversation.shared());
  EXPECT_EQ((*listed)[2].conversation.updated_at_ms(), 1'700'000'000'000);
}

// The stored JSON of the last turn decides, so the table varies both what a result holds and where
// it stands among the turns.
TEST_F(ConversationsTest, AConversationWaitsWhenItsLastTurnsResultWaits) {
  struct Case {
    const char* name;
    std::vector<std::string> results;  // the stored results of its turns, in order
    bool waits;
  };
  ev1::Finished pending, choices, form, review, upload, plain;
  pending.mutable_pending()->set_tool("delete_file");
  // Reading the mutable field sets its presence, so an empty message is enough to make the turn
  // wait.
  choices.mutable_choices();
  form.mutable_form();
  review.mutable_review();
  upload.mutable_upload();
  // Names a key inside the text of an answer, where it must not be taken for the key itself.
  plain.add_blocks()->set_markdown(R"(A "pending": {} that is only text)");
  auto stored = [](const ev1::Finished& f) { return *StoredFinished(f); };
  // The second result "{}" in "asked again after waiting" is what an unanswered turn stores: a new
  // question ends the wait of the turn before it.
  const Case cases[] = {
      {"pending", {stored(plain), stored(pending)}, true},
      {"choices", {stored(choices)}, true},
      {"form", {stored(form)}, true},
      {"review", {stored(review)}, true},
      {"upload", {stored(upload)}, true},
      {"answered after waiting", {stored(pending), stored(plain)}, false},
      {"asked again after waiting", {stored(pending), "{}"}, false},
      {"text naming the keys", {stored(plain)}, false},
      {"a null pending", {R"({"pending":null})"}, false},
      // Of a wrong type: the list leaves it to the reading of the conversation to refuse.
      {"a pending call that is no object", {R"({"pending":"delete_file"})"}, false},
      {"not JSON before the last", {R"({"pending":{)", stored(plain)}, false},
      {"no turn", {}, false},
  };
  // Maps the generated ids back to their cases. The clock stands still here, so all these rows
  // have the same updated_at and their place in the listing cannot identify them.
  std::map<std::string, const Case*> by_id;
  for (const Case& c : cases) {
    std::string id = NewConversation(kAda, c.name);
    // The rows are inserted directly because FinishTurn takes a message and could not write a null
    // pending or broken JSON. Position follows the index, so the last result is the last turn.
    // Results go between single quotes in the SQL, so a case must not contain one.
    for (size_t i = 0; i < c.results.size(); ++i) {
      Exec(
          "INSERT INTO turns (id, user_id, conversation_id, position, question, finished) "
          "VALUES ('" +
          id + "-" + std::to_string(i) + "', 'u-ada', '" + id + "', " + std::to_string(i) +
          ", 'q', '" + c.results[i] + "')");
    }
    by_id[id] = &c;
  }
  // Another person's waiting turn in a conversation of the same id is not Ada's.
  std::string bobs = NewConversation(kBob, "Bob's");
  // The same conversation id now exists once for Bob and once for Ada, with the waiting turn in
  // Bob's rows. A query that joined turns by conversation id without the user would mark Ada's
  // copy as waiting.
  Exec(
      "INSERT INTO conversations (id, organization_id, user_id, title, updated_at, owner_id) "
      "VALUES ('" +
      bobs + "', '" + kAda.organization + "', 'u-ada', 'Shared', 0, 'u-bob')");
  Exec(
      "INSERT INTO turns (id, user_id, conversation_id, position, question, finished) "
      "VALUES ('t-bob', 'u-bob', '" +
      bobs + "', 0, 'q', '" + stored(pending) + "')");

  auto listed = ListConversations(ctx_, *store_, kAda);
  ASSERT_TRUE(listed.has_value()) << listed.error().Message();
  // The twelve cases and the conversation shared by Bob give 13 rows; a case without turns is
  // listed too.
  ASSERT_EQ(listed->size(), std::size(cases) + 1);
  for (const ListedConversation& l : *listed) {
    if (l.conversation.id() == bobs) {
      EXPECT_FALSE(l.conversation.waits());
      // Bob's id is not in by_id, so the lookup below would throw for it.
      continue;
    }
    const Case& c = *by_id.at(l.conversation.id());
    EXPECT_EQ(l.conversation.waits(), c.waits) << c.name;
  }
  // The two statements are answered from their indexes, without a sort or a turn's row.
  Rows waiting = Query("EXPLAIN QUERY PLAN " + WaitingConversationsSql());
  // The plan's text names the index and the column it is searched by. A change of the SQL or of
  // the index that brings back a scan of the turns fails here.
  EXPECT_THAT(waiting, Contains(HasSubstr("USING INDEX turns_waiting (user_id=?)")));
  // ElementsAre allows exactly one step in the plan, so an added sort step would fail as well. A
  // covering index means the conversation's table row is not read either.
  EXPECT_THAT(Query(std::string("EXPLAIN QUERY PLAN ") + kListConversationsSql),
              ElementsAre(HasSubstr("USING COVERING INDEX conversations_listed "
                                    "(user_id=? AND organization_id=?)")));
}

TEST_F(ConversationsTest, TurnsAreAddedInOrderOnlyToTheOwnersConversation) {
  std::string c = NewConversation(kAda, "Q");
  ASSERT_TRUE(ChangeSent());
  clock_->now += std::chrono::seconds(5);
  std::string t1 = NewTurn(kAda, c, "first");
  EXPECT_TRUE(ChangeSent());
  std::string t2 = NewTurn(kAda, c, "second");
  EXPECT_THAT(Query("SELECT id, position FROM turns ORDER BY position"),
              ElementsAre(t1 + "|0", t2 + "|1"));
  // Dirty counts the changes: one for creating the conversation and one for each of the two turns
  // makes 3. The time is that of the last turn, five seconds after the start.
  EXPECT_THAT(Query("SELECT updated_at, dirty FROM conversations"), ElementsAre("1700000005000|3"));
  // Takes the second turn's signal, so that the check after the refused turns sees only what they
  // did.
  ASSERT_TRUE(ChangeSent());

  // Three ways not to own the conversation: an unknown id, another person of the same
  // organization, and the same person acting in another organization.
  for (const auto& [who, id] : std::vector<std::pair<Owner, std::string>>{
           {kAda, "no-such-conversation"},
           {kBob, c},
           {{kAda.user, "0b000000-0000-4000-8000-00000000000b"}, c}}) {
    auto added = AddTurn(ctx_, *store_, who, id, {.question = "x"});
    ASSERT_FALSE(added.has_value());
    EXPECT_TRUE(added.error().Is(kErrNotFound));
  }
  // A refused turn must leave no trace: no signal, and still the two turns from before.
  EXPECT_FALSE(ChangeSent());
  EXPECT_EQ(Query("SELECT count(*) FROM turns"), Rows{"2"});
}

// Writes the same conversation once in two calls and once in one, then compares the rows column by
// column.
TEST_F(ConversationsTest, StartingAConversationWritesWhatCreatingAndAddingATurnWrite) {
  // Ends inside an open quote: the caller appends the id and the closing quote. The ids are left
  // out of the columns since they differ between the two conversations. The last column is 1 when
  // the turn has a row in started_turns.
  const std::string kColumns =
      "SELECT c.organization_id, c.title, c.updated_at, c.dirty, c.owner_id, t.position, "
      "t.question, t.model_id, t.mode, t.skill_names, t.answer, t.finished, t.dirty, "
      "s.turn_id IS NOT NULL FROM conversations c JOIN turns t ON t.conversation_id = c.id "
      "AND t.user_id = c.user_id LEFT JOIN started_turns s ON s.turn_id = t.id WHERE c.id = '";
  const struct NewTurn turn {
    .question = "Which are unpaid?", .model_id = "m-1", .mode = 2, .skill_names = { "books" }
  };
  std::string apart = NewConversation(kAda, "T");
  auto added = AddTurn(ctx_, *store_, kAda, apart, turn);
  ASSERT_TRUE(added.has_value());
  // Empties the signal of the two separate writes, so the next check can only see the one of
  // StartConversation.
  while (ChangeSent()) {
  }

  auto started = StartConversation(ctx_, *store_, kAda, "T", turn);
  ASSERT_TRUE(started.has_value()) << started.error().Message();
  EXPECT_TRUE(ChangeSent());
  EXPECT_NE(started->conversation_id, apart);
  EXPECT_EQ(
      Query("SELECT id FROM turns WHERE conversation_id = '" + started->conversation_id + "'"),
      Rows{started->turn_id});
  Rows together = Query(kColumns + started->conversation_id + "'");
  ASSERT_EQ(together.size(), 1u);
  // The clock has not moved between the two, so even the times must match.
  EXPECT_EQ(together, Query(kColumns + apart + "'"));
  // The conversation's dirty is 2 although it was written in one transaction: one for its creation
  // and one for the turn, as in two calls. The turn's own dirty is 1, its answer is empty and its
  // result is "{}".
  EXPECT_THAT(
      together,
      ElementsAre(kAda.organization +
                  R"(|T|1700000000000|2|u-ada|0|Which are unpaid?|m-1|2|["books"]||{}|1|1)"));
}

TEST_F(ConversationsTest, SetTitleRaisesDirtyButKeepsTheTime) {
  std::string c = NewConversation(kAda, "Old");
  ChangeSent();
  // Moves the clock so that a rename that touched updated_at would show; the time must stay
  // 1700000000000 while dirty goes from 1 to 2.
  clock_->now += std::chrono::hours(1);
  ASSERT_TRUE(SetTitle(ctx_, *store_, kAda, c, "New"));
  EXPECT_TRUE(ChangeSent());
  EXPECT_THAT(Query("SELECT title, updated_at, dirty FROM conversations"),
              ElementsAre("New|1700000000000|2"));
}

TEST_F(ConversationsTest, DeletingQueuesTheDeletionsOfWhatThePersonPushed) {
  std::string own = NewConversation(kAda, "Own");
  std::string t1 = NewTurn(kAda, own, "a");
  std::string t2 = NewTurn(kAda, own, "b");
  std::string t3 = NewTurn(kAda, own, "c");
  ASSERT_TRUE(AddFiles(ctx_, *store_, kAda, own, t1, {{"/docs/a.pdf", "att-1", 2}}));
  // Stands for a push: a record version above 0 marks a row the cloud knows. It must run before
  // the shared conversation is inserted, as it changes every row.
  Exec("UPDATE conversations SET record_version = 4");
  // The third turn is left out, so it counts as never pushed and must not be queued for deletion.
  Exec("UPDATE turns SET record_version = 7 WHERE id IN ('" + t1 + "', '" + t2 + "')");
  Exec(
      "INSERT INTO conversations (id, organization_id, user_id, title, updated_at, owner_id, "
      "record_version) VALUES ('c-shared', '" +
      kAda.organization + "', 'u-ada', 'Theirs', 1, 'u-carol', 9)");
  ChangeSent();

  ASSERT_TRUE(DeleteConversation(ctx_, *store_, kAda, own));
  EXPECT_TRUE(ChangeSent());
  // Type 1 is the conversation and type 2 a turn. Each row carries the version set above, 4 and 7,
  // and there is none for the unpushed third turn.
  EXPECT_THAT(Query("SELECT id, type, conversation_id, organization_id, user_id, version "
                    "FROM record_deletions ORDER BY type, id"),
              UnorderedElementsAre(own + "|1|" + own + "|" + kAda.organization + "|u-ada|4",
                                   t1 + "|2|" + own + "|" + kAda.organization + "|u-ada|7",
                                   t2 + "|2|" + own + "|" + kAda.organization + "|u-ada|7"));
  EXPECT_EQ(Query("SELECT count(*) FROM turns"), Rows{"0"});
  EXPECT_EQ(Query("SELECT count(*) FROM conversation_files"), Rows{"0"});
  (void)t3;

  ASSERT_TRUE(DeleteConversation(ctx_, *store_, kAda, "c-shared"));
  ASSERT_TRUE(DeleteConversation(ctx_, *store_, kAda, "never-existed"));
  // Still 3: the shared conversation has version 9 but belongs to another person, and the unknown
  // id has nothing pushed. Both ids are remembered as deleted all the same.
  EXPECT_EQ(Query("SELECT count(*) FROM record_deletions"), Rows{"3"});
  EXPECT_THAT(Query("SELECT id FROM deleted_conversations"),
              UnorderedElementsAre(own, "c-shared", "never-existed"));
  // This check returns a row for each broken reference, so an empty result means that no turn or
  // file was left pointing at a deleted row.
  EXPECT_EQ(Query("PRAGMA foreign_key_check"), Rows{});
  EXPECT_EQ(Query("PRAGMA integrity_check"), Rows{"ok"});
}

// Builds one turn of each kind: answered, failed, still running, and answered again after those.
TEST_F(ConversationsTest, HistoryAndSummaryCoverOnlyAnsweredTurns) {
  std::string c = NewConversation(kAda, "Q");
  std::string t1 = NewTurn(kAda, c, "one?");
  Answer(kAda, t1, "One.");
  std::string t2 = NewTurn(kAda, c, "two?");
  Answer(kAda, t2, "Broken", /*failed=*/true);
  NewTurn(kAda, c, "running?");
  std::string t4 = NewTurn(kAda, c, "four?");
  Answer(kAda, t4, "Four.");

  auto history = History(ctx_, *store_, kAda, c);
  ASSERT_TRUE(history.has_value());
  // Two messages each from the first and the fourth turn; the failed and the running one add none,
  // so index 3 is the answer "Four.".
  ASSERT_EQ(history->size(), 4u);
  EXPECT_EQ((*history)[0].role, "user");
  EXPECT_EQ((*history)[0].content, "one?");
  EXPECT_EQ((*history)[1].role, "assistant");
  EXPECT_EQ((*history)[1].content, "One.");
  EXPECT_EQ((*history)[3].content, "Four.");

  ChangeSent();
  // The summary is local to this computer, so saving it must not wake the sync.
  ASSERT_TRUE(SaveHistorySummary(ctx_, *store_, kAda, c, {"Asked one.", 2}));
  EXPECT_FALSE(ChangeSent());
  auto summary = HistorySummary(ctx_, *store_, kAda, c);
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(*summary, (agent::History{"Asked one.", 2}));
  EXPECT_TRUE(HistorySummary(ctx_, *store_, kBob, c).error().Is(kErrNotFound));

  auto got = GetConversation(ctx_, *store_, kAda, c);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_EQ(got->turns.size(), 4u);
  // A count of 2 marks only the first turn, which gives History two messages. The failed and the
  // running turn stay unmarked, and so does the fourth, which comes after the summary.
  EXPECT_TRUE(got->turns[0].summarized());
  EXPECT_FALSE(got->turns[1].summarized());
  EXPECT_FALSE(got->turns[2].summarized());
  EXPECT_FALSE(got->turns[3].summarized());
}

TEST_F(ConversationsTest, AConversationReadsBackFromItsColumnsAndStoredResult) {
  std::string c = NewConversation(kAda, "Invoices");
  auto turn = AddTurn(ctx_, *store_, kAda, c,
                      {.question = "Unpaid?",
                       .model_id = "m-1",
                       .mode = ev1::MODE_FAST,
                       .skill_names = {"books", "tax"}});
  ASSERT_TRUE(turn.has_value());
  // Separates the answer from the question: answered_at must be 1700000002000, two seconds after
  // the turn was added.
  clock_->now += std::chrono::seconds(2);
  ev1::Finished f;
  f.set_answer("Two are unpaid.");
  f.add_blocks()->set_markdown("Two are unpaid.");
  f.add_citations()->set_file_id("f-1");
  auto* doc = f.add_documents();
  doc->set_id("d-1");
  doc->set_name("report.docx");
  doc->set_title("Report");
  // The text is kept in the stored result but left out of the conversation as read;
  // ConversationDocuments is the way to get it back.
  doc->set_markdown("# Report");
  doc->set_slides(true);
  ev1::Step step;
  step.set_number(1);
  step.set_stage("search");
  ASSERT_TRUE(FinishTurn(ctx_, *store_, kAda, *turn, f, {step}));
  ASSERT_TRUE(SetSuggestions(ctx_, *store_, kAda, *turn, {"Which is oldest?"}));
  // Lists are stored as JSON text in their columns. The step is stored without a done key, so the
  // done seen below is set when the conversation is read.
  EXPECT_THAT(
      Query("SELECT answer, failed, steps, skill_names, suggestions, answered_at FROM turns"),
      ElementsAre(R"(Two are unpaid.|0|[{"number":1,"stage":"search"}]|["books","tax"]|)"
                  R"(["Which is oldest?"]|1700000002000)"));

  auto got = GetConversation(ctx_, *store_, kAda, c);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->conversation.title(), "Invoices");
  ASSERT_EQ(got->turns.size(), 1u);
  const ev1::Turn& t = got->turns[0];
  EXPECT_EQ(t.answer(), "Two are unpaid.");
  EXPECT_EQ(t.model_id(), "m-1");
  EXPECT_EQ(t.mode(), ev1::MODE_FAST);
  EXPECT_THAT(t.skill_names(), ElementsAre("books", "tax"));
  EXPECT_THAT(t.suggestions(), ElementsAre("Which is oldest?"));
  ASSERT_EQ(t.steps_size(), 1);
  EXPECT_TRUE(t.steps(0).done());
  EXPECT_EQ(t.blocks_size(), 1);
  EXPECT_EQ(t.citations(0).file_id(), "f-1");
  ASSERT_EQ(t.documents_size(), 1);
  EXPECT_EQ(t.documents(0).title(), "Report");
  EXPECT_EQ(t.documents(0).markdown(), "");  // reduced to id, name, title and slides
  EXPECT_TRUE(t.documents(0).slides());
  EXPECT_EQ(t.answered_at_ms(), 1'700'000'002'000);

  auto documents = ConversationDocuments(ctx_, *store_, kAda, c);
  ASSERT_TRUE(documents.has_value());
  ASSERT_EQ(documents->size(), 1u);
  EXPECT_EQ((*documents)[0].markdown, "# Report");

  EXPECT_TRUE(GetConversation(ctx_, *store_, kBob, c).error().Is(kErrNotFound));
  auto latest = LatestTurn(ctx_, *store_, kAda, c);
  ASSERT_TRUE(latest.has_value());
  EXPECT_EQ(*latest, *turn);
  // An unknown conversation gives an empty id and no error, unlike GetConversation, which gives
  // kErrNotFound.
  EXPECT_EQ(*LatestTurn(ctx_, *store_, kAda, "none"), "");

  // A stored result that cannot be read fails the whole read.
  Exec("UPDATE turns SET finished = '{broken'");
  EXPECT_FALSE(GetConversation(ctx_, *store_, kAda, c).has_value());
  // The listing fails too, because the broken result is that of the last turn. In an earlier turn
  // it would not matter, as the case "not JSON before the last" shows.
  EXPECT_FALSE(ListConversations(ctx_, *store_, kAda).has_value());
}

// A listing as text, one line per conversation, to compare two listings whole.
Rows Listing(const ConversationList& list) {
  Rows out;
  for (const ListedConversation& l : list) {
    const auto& c = l.conversation;
    // The three flags stand together in the order shared, removed, waits: an own conversation that
    // waits reads "001" and ends in an empty owner id.
    out.push_back(c.id() + "|" + c.title() + "|" + std::to_string(c.updated_at_ms()) + "|" +
                  std::to_string(c.shared()) + std::to_string(c.removed()) +
                  std::to_string(c.waits()) + "|" + l.owner_id);
  }
  return out;
}

// Runs the writes one after another on one store, each followed by a listing that must show it.
TEST_F(ConversationsTest, EveryKindOfWriteIsSeenByTheNextListing) {
  std::string kept = NewConversation(kAda, "Kept");
  struct Case {
    const char* name;
    std::function<void()> write;
  };
  // The order matters: finishing needs the turn added before it, answering needs the turn that
  // waits, and the deletion comes last because the others use the conversation.
  const Case cases[] = {
      {"create", [&] { NewConversation(kAda, "New"); }},
      {"rename", [&] { ASSERT_TRUE(SetTitle(ctx_, *store_, kAda, kept, "Renamed")); }},
      {"add a turn", [&] { NewTurn(kAda, kept, "And then?"); }},
      {"start a conversation",
       [&] { ASSERT_TRUE(StartConversation(ctx_, *store_, kAda, "Started", {.question = "q"})); }},
      {"finish a turn that waits",
       [&] {
         ev1::Finished f;
         f.mutable_pending()->set_tool("delete_file");
         ASSERT_TRUE(
             FinishTurn(ctx_, *store_, kAda, LatestTurn(ctx_, *store_, kAda, kept).value(), f, {}));
       }},
      {"answer the turn that waited",
       [&] { Answer(kAda, LatestTurn(ctx_, *store_, kAda, kept).value(), "Deleted."); }},
      {"start a review",
       [&] {
         // StartReview changes nothing when the id exists, so a new id is needed for the write to
         // show.
         NewReview review{.id = base::Uuid::NewRandom().String(), .title = "Review"};
         review.review.set_dataset_id("ds-1");
         ASSERT_TRUE(StartReview(ctx_, *store_, kAda, review));
       }},
      {"a pulled record of another person's conversation",
       [&] {
         auto content = std::make_shared<v2::ConversationContent>();
         content->set_title("Theirs");
         const std::string id = base::Uuid::NewRandom().String();
         // A pulled record reaches the store through the sync's own code and not through the
         // functions of conversations.h, yet it must end the kept listing too.
         LocalRecords local(*store_, kAda, {});
         ASSERT_TRUE(local.Apply(ctx_, {.id = id,
                                        .type = v2::RECORD_TYPE_CONVERSATION,
                                        .conversation_id = id,
                                        .version = 1,
                                        .content = content,
                                        .owner_id = "u-carol"}));
       }},
      {"any other statement on the store", [&] { Exec("UPDATE conversations SET removed = 1"); }},
      {"delete", [&] { ASSERT_TRUE(DeleteConversation(ctx_, *store_, kAda, kept)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reading first makes the store keep a listing, which the write then has to end; without it
    // the next read would be fresh in any case.
    auto before = ListConversations(ctx_, *store_, kAda);
    ASSERT_TRUE(before.has_value()) << before.error().Message();
    // Adding a turn shows in the listing only through updated_at, so without the step the text
    // before and after could be equal.
    clock_->now += std::chrono::seconds(1);
    c.write();
    auto after = ListConversations(ctx_, *store_, kAda);
    ASSERT_TRUE(after.has_value()) << after.error().Message();
    // A store sharing the database but keeping nothing reads the rows afresh.
    Store fresh(store_->shared_db());
    auto read = ListConversations(ctx_, fresh, kAda);
    ASSERT_TRUE(read.has_value()) << read.error().Message();
    // Both checks are needed: the first shows that the write changed the listing, the second that
    // the whole of it is current.
    EXPECT_NE(Listing(*after), Listing(*before));
    EXPECT_EQ(Listing(*after), Listing(*read));
  }
}

TEST_F(ConversationsTest, AListingIsKeptForItsOwnerOnlyUntilTheNextWrite) {
  std::string adas = NewConversation(kAda, "Ada's");
  NewConversation(kBob, "Bob's");
  auto first = ListConversations(ctx_, *store_, kAda);
  auto again = ListConversations(ctx_, *store_, kAda);
  auto bobs = ListConversations(ctx_, *store_, kBob);
  ASSERT_TRUE(first && again && bobs);
  EXPECT_EQ(&(*first)[0], &(*again)[0]);  // the same rows, not read again
  ASSERT_EQ(bobs->size(), 1u);
  EXPECT_EQ((*bobs)[0].conversation.title(), "Bob's");

  // A write of what the list does not show still ends what was kept, as does the close.
  ASSERT_TRUE(SaveHistorySummary(ctx_, *store_, kAda, adas, {.summary = "s", .summarized = 2}));
  auto after_write = ListConversations(ctx_, *store_, kAda);
  ASSERT_TRUE(after_write.has_value());
  // The first listing still holds its rows, so their memory cannot have been reused and a
  // different address does mean a new read.
  EXPECT_NE(&(*after_write)[0], &(*first)[0]);
  EXPECT_EQ(Listing(*after_write), Listing(*first));
  ASSERT_TRUE(store_->Close());
  // The closed store must answer with its error and not with the rows it kept before.
  auto closed = ListConversations(ctx_, *store_, kAda);
  ASSERT_FALSE(closed.has_value());
  EXPECT_TRUE(closed.error().Is(db::kClosed));
}

// Aims at one race: a lister reads the rows before a commit and keeps them after it, so that the
// writer's own next listing would miss the new conversation.
TEST_F(ConversationsTest, NoListingAfterAWriteReturnedMissesIt) {
  constexpr int kWriters = 3;
  constexpr int kWrites = 40;
  std::atomic<bool> writing{true};
  // Threads count what goes wrong and the test checks the counts at the end. An early return while
  // threads run would destroy them unjoined, which ends the program.
  std::atomic<int> misses{0};
  std::atomic<int> failures{0};
  // Listers keep reading and keeping the list while the writes land.
  std::vector<std::thread> listers;
  for (int i = 0; i < 3; ++i) {
    listers.emplace_back([&] {
      while (writing) {
        if (!ListConversations(ctx_, *store_, kAda)) ++failures;
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&] {
      for (int i = 0; i < kWrites; ++i) {
        auto id = CreateConversation(ctx_, *store_, kAda, "c");
        if (!id) {
          ++failures;
          continue;
        }
        auto listed = ListConversations(ctx_, *store_, kAda);
        if (!listed) {
          ++failures;
          continue;
        }
        bool seen = false;
        // Looks for the writer's own id only, since the other writers may add conversations at any
        // moment.
        for (const ListedConversation& l : *listed) seen = seen || l.conversation.id() == *id;
        if (!seen) ++misses;
      }
    });
  }
  for (auto& t : writers) t.join();
  // The listers loop until this is cleared, so it must come after the writers are joined and
  // before the listers are.
  writing = false;
  for (auto& t : listers) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(misses, 0);
  auto listed = ListConversations(ctx_, *store_, kAda);
  ASSERT_TRUE(listed.has_value());
  // Three writers of 40 conversations each give 120 rows, so no write was lost.
  EXPECT_EQ(listed->size(), static_cast<size_t>(kWriters * kWrites));
}

TEST_F(ConversationsTest, AFailedStoppedTurnKeepsOnlyItsCodeInTheStoredResult) {
  std::string c = NewConversation(kAda, "Q");
  std::string t = NewTurn(kAda, c, "q");
  ev1::Finished f;
  f.set_answer("partial");
  f.set_failed(true);
  f.set_failure_code("stopped");
  ASSERT_TRUE(FinishTurn(ctx_, *store_, kAda, t, f, {}));
  // The answer and the failed flag have columns of their own and are left out of the stored JSON,
  // which keeps only the failure code. No steps are stored as an empty list.
  EXPECT_THAT(Query("SELECT answer, failed, finished, steps FROM turns"),
              ElementsAre(R"(partial|1|{"failureCode":"stopped"}|[])"));
}

TEST_F(ConversationsTest, AReviewConversationIsMadeOnceWithOneAnsweredTurn) {
  NewReview review{.id = "0e000000-0000-4000-8000-00000000000e",
                   .title = "Review",
                   .question = "Check these",
                   .answer = "Opened the review."};
  review.review.set_dataset_id("ds-1");
  review.review.add_file_ids("f-1");
  ChangeSent();
  ASSERT_TRUE(StartReview(ctx_, *store_, kAda, review));
  EXPECT_TRUE(ChangeSent());
  // The same id again succeeds but must add no turn and send no signal, so a caller can repeat the
  // call.
  ASSERT_TRUE(StartReview(ctx_, *store_, kAda, review));
  EXPECT_FALSE(ChangeSent());
  EXPECT_THAT(
      Query("SELECT position, question, answer, finished FROM turns"),
      ElementsAre(
          R"(0|Check these|Opened the review.|{"review":{"datasetId":"ds-1","fileIds":["f-1"]}})"));
  auto listed = ListConversations(ctx_, *store_, kAda);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  // The turn has an answer, yet the conversation waits, because its stored result holds a review.
  EXPECT_TRUE((*listed)[0].conversation.waits());
}

TEST_F(ConversationsTest, PendingCallAndRemovedReadTheirRowsAndDefaultWithout) {
  std::string c = NewConversation(kAda, "Q");
  std::string t = NewTurn(kAda, c, "q");
  auto none = PendingCall(ctx_, *store_, kAda, c, t);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  ev1::Finished f;
  f.set_answer("May I?");
  f.mutable_pending()->set_tool("send_mail");
  ASSERT_TRUE(FinishTurn(ctx_, *store_, kAda, t, f, {}));
  auto pending = PendingCall(ctx_, *store_, kAda, c, t);
  ASSERT_TRUE(pending.has_value() && pending->has_value());
  EXPECT_EQ((*pending)->tool(), "send_mail");
  // Another person gets no call rather than an error, so the caller cannot tell this from a turn
  // that waits for nothing.
  EXPECT_FALSE(PendingCall(ctx_, *store_, kBob, c, t)->has_value());

  EXPECT_FALSE(*Removed(ctx_, *store_, kAda, c));
  Exec("UPDATE conversations SET removed = 1");
  EXPECT_TRUE(*Removed(ctx_, *store_, kAda, c));
  EXPECT_FALSE(*Removed(ctx_, *store_, kAda, "unknown"));
}

// An index that records what it was asked to keep.
class KeepingIndex : public Index {
 public:
  base::Status Close() override { return {}; }
  base::Status ForgetAttachments(const base::Context&,
                                 const std::vector<std::string>& keep) override {
    // Recorded before the failure is decided, so that a failing call is counted as well.
    kept.push_back(keep);
    if (fail) return base::Fail("index: disk full");
    return {};
  }
  base::Status Scan(const base::Context&, std::string_view) override { return {}; }
  // One entry per call, each the list of ids that call was told to keep, not those to forget.
  std::vector<std::vector<std::string>> kept;
  bool fail = false;
};

TEST_F(ConversationsTest, FilesKeepTheirAttachmentsUntilTheirConversationGoes) {
  std::string c1 = NewConversation(kAda, "One");
  std::string t1 = NewTurn(kAda, c1, "a");
  std::string t2 = NewTurn(kAda, c1, "b");
  std::string c2 = NewConversation(kBob, "Two");
  std::string t3 = NewTurn(kBob, c2, "c");
  ChangeSent();
  // The same attachment is sent in two turns from different paths, so a lookup by its id alone has
  // two rows to choose from.
  ASSERT_TRUE(AddFiles(ctx_, *store_, kAda, c1, t1, {{"/docs/march.pdf", "att-1", 4}}));
  ASSERT_TRUE(AddFiles(ctx_, *store_, kAda, c1, t2,
                       {{"/docs/v2/march.pdf", "att-1", 5}, {"/docs/notes.txt", "att-2", 1}}));
  ASSERT_TRUE(AddFiles(ctx_, *store_, kBob, c2, t3, {{"/home/bob/x.csv", "att-3", 1}}));
  // Adding files to an existing turn must not wake the sync.
  EXPECT_FALSE(ChangeSent());

  auto files = ConversationFiles(ctx_, *store_, kAda, c1);
  ASSERT_TRUE(files.has_value());
  // The name is the last part of the path. The attachment sent twice is listed twice, once for
  // each turn.
  EXPECT_THAT(*files, ElementsAre(AttachedFile{"att-1", "march.pdf", "/docs/march.pdf", 4, t1},
                                  AttachedFile{"att-1", "march.pdf", "/docs/v2/march.pdf", 5, t2},
                                  AttachedFile{"att-2", "notes.txt", "/docs/notes.txt", 1, t2}));
  auto latest = AttachedFileOf(ctx_, *store_, "att-1");
  ASSERT_TRUE(latest.has_value());
  // The row added last wins, and the turn id is left empty in a lookup by attachment.
  EXPECT_EQ(*latest, (AttachedFile{"att-1", "march.pdf", "/docs/v2/march.pdf", 5, ""}));
  EXPECT_TRUE(AttachedFileOf(ctx_, *store_, "att-9").error().Is(kErrNotFound));
  // Each id once, over all owners: the index is told what to keep for the whole store, so leaving
  // out Bob's file would drop it.
  EXPECT_THAT(*KeptAttachments(ctx_, *store_), ElementsAre("att-1", "att-2", "att-3"));

  ASSERT_TRUE(DeleteConversation(ctx_, *store_, kAda, c1));
  KeepingIndex index;
  ForgetAttachments(ctx_, *store_, index);
  ASSERT_EQ(index.kept.size(), 1u);
  // With Ada's conversation gone both of her attachments lose their last row, and Bob's is the one
  // still kept.
  EXPECT_THAT(index.kept[0], ElementsAre("att-3"));
  // A failing index is only logged.
  index.fail = true;
  ForgetAttachments(ctx_, *store_, index);
  EXPECT_EQ(index.kept.size(), 2u);
}

}  // namespace
}  // namespace ostrel::engine

namespace ostrel::engine {
namespace {

TEST_F(ConversationsTest, ANewStartMarksOnlyTheTurnsThisComputerLeftRunning) {
  std::string c = NewConversation(kAda, "Q");
  std::string pushed = NewTurn(kAda, c, "mine, pushed while running");
  std::string unpushed = NewTurn(kAda, c, "mine, never pushed");
  std::string done = NewTurn(kAda, c, "mine, answered");
  Answer(kAda, done, "Yes.");
  // Makes the turn look pushed. Its version and dirty are now like those of the pulled turn below,
  // so these columns cannot tell the two apart; only AddTurn leaves a row in started_turns.
  Exec("UPDATE turns SET record_version = 3, dirty = 0 WHERE id = '" + pushed + "'");
  // Pulled by the sync from another computer, where it is still running.
  Exec(
      "INSERT INTO turns (id, user_id, conversation_id, position, question, record_version, "
      "dirty) VALUES ('t-elsewhere', 'u-ada', '" +
      c + "', 3, 'theirs', 5, 0)");
  ASSERT_TRUE(store_->Close());
  auto reopened = OpenStore(path());
  ASSERT_TRUE(reopened.has_value()) << reopened.error().Message();
  // The marking happens while the store opens, so the rows below are read without any further
  // call.
  store_ = *reopened;
  // Each interrupted turn gets one more change to push: dirty goes from 0 to 1 for the pushed turn
  // and from 1 to 2 for the other. The answered turn already stood at 2, and the pulled one stays
  // at 0.
  EXPECT_THAT(Query("SELECT question, failed, finished, dirty FROM turns ORDER BY position"),
              ElementsAre(R"(mine, pushed while running|1|{"failureCode":"interrupted"}|1)",
                          R"(mine, never pushed|1|{"failureCode":"interrupted"}|2)",
                          R"(mine, answered|0|{}|2)", R"(theirs|0|{}|0)"));
  // Emptied once handled, so the next start does not mark the same turns again.
  EXPECT_EQ(Query("SELECT count(*) FROM started_turns"), Rows{"0"});
}

}  // namespace
}  // namespace ostrel::engine

namespace ostrel::engine {
namespace {

// What the sqlite3 program prints for `sql` over the store's file.
std::string Sqlite3Cli(const std::string& path, const std::string& sql) {
  // The path stands in single and the SQL in double quotes for the shell, so the SQL must hold no
  // double quote, dollar sign or backtick. Errors are joined to the output, so they show up in the
  // comparison.
  std::string command = "sqlite3 '" + path + "' \"" + sql + "\" 2>&1";
  FILE* p = ::popen(command.c_str(), "r");
  // Covers a failure to start the shell; when only the program is missing, the output is the
  // shell's own message.
  if (p == nullptr) return "<no sqlite3>";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Reads the file with another program while the store is open, to pin the exact bytes in the
// columns.
TEST_F(ConversationsTest, TheSqlite3ProgramReadsTheStoredBytes) {
  std::string c = NewConversation(kAda, "Q");
  std::string t = NewTurn(kAda, c, "q");
  ev1::Finished f;
  f.set_answer("Total <b>&</b>");
  f.add_blocks()->set_markdown("Total <b>&</b>");
  f.add_citations()->set_name("R&D <plan>.pdf");
  ev1::Step step;
  step.set_number(3);
  step.set_stage("reading");
  step.set_detail("R&D <plan>.pdf");
  *step.add_sources() = f.citations(0);
  ASSERT_TRUE(FinishTurn(ctx_, *store_, kAda, t, f, {step}));
  EXPECT_EQ(Sqlite3Cli(path(),
                       "SELECT answer, finished, steps FROM turns; PRAGMA integrity_check; "
                       "PRAGMA foreign_key_check;"),
            "Total <b>&</b>|"
            R"({"blocks":[{"markdown":"Total <b>&</b>"}],"citations":[{"name":"R&D <plan>.pdf"}]}|)"
            R"([{"number":3,"stage":"reading","detail":"R\u0026D \u003cplan\u003e.pdf",)"
            R"("sources":[{"name":"R\u0026D \u003cplan\u003e.pdf"}]}])"
            "\nok\n");
}

}  // namespace
}  // namespace ostrel::engine

// The sync service of two computers of one person against the scripted cloud, which keeps
// versions, the change feed and the change stream.
#include "engine/syncing/sync_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "cloud/cloud_fixture_test.h"
#include "cloud/records.h"
#include "engine/conversations.h"
#include "engine/scripted_cloud_test.h"
#include "engine/state_rows_test.h"
#include "engine/synced_settings.h"
#include "engine/turn_encoding.h"
#include "fakecloud/record_feed.h"

namespace ostrel::engine::syncing {
namespace {

namespace fs = std::filesystem;
namespace cv1 = ostrel::v1;
namespace ev1 = ostrel::engine::v1;
using engine::testing::kOrgA;
using engine::testing::Org;
using namespace std::chrono_literals;

// A limit for failing runs, not a delay: the waits that use it return as soon as their condition
// holds.
constexpr auto kWithin = 20s;

// Polls cond every 10 ms until it holds or the limit passes.
template <typename F>
bool Eventually(F cond, std::chrono::milliseconds limit = kWithin) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look after the limit, so a condition that came true during the final sleep still
  // counts, and a limit of zero still checks once.
  return cond();
}

// One computer of the person: its own store, sign-in and sync service, its loop running.
class Computer {
 public:
  // The directory name joins the process id, the test's name and the computer's name, so two
  // computers in one test, or two test runs side by side, don't share a store. Removing it first
  // clears what an earlier run with the same id left behind.
  Computer(fakecloud::FakeCloud& cloud, const std::string& name, SyncOptions options = {})
      : dir_(fs::temp_directory_path() /
             ("sync-service-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" + name)) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto store = OpenStore(path());
    // EXPECT rather than ASSERT, because gtest's ASSERT returns from the function and can't be
    // used in a constructor.
    EXPECT_TRUE(store.has_value()) << store.error().Message();
    store_ = *store;
    tokens_ = std::make_shared<cloud::testing::MemoryStore>("refresh-0");
    auto client = cloud::New({.api = cloud.url(),
                              .issuer = cloud.issuer(),
                              .client_id = "ostrel-desktop",
                              .store = tokens_});
    EXPECT_TRUE(client.has_value()) << client.error().Message();
    auto hub = account::AccountService::New(ctx_, store_, *client, "https://console.test");
    EXPECT_TRUE(hub.has_value()) << hub.error().Message();
    hub_ = *hub;
    options.accounts = hub_;
    options.store = store_;
    // Keeps the timer out of the tests: with an hour between ticks, a sync after the first one
    // must come from a change, a hint or a new session. The default stands for "not given", so a
    // test that asks for exactly 60 s also gets an hour.
    if (options.sync_interval == kDefaultSyncInterval) options.sync_interval = 1h;
    // Failed sessions are retried after 20 ms instead of the real 1 s and more, unless the test
    // brings its own function.
    if (!options.backoff) options.backoff = [](int) { return 20ms; };
    sync_ = std::make_shared<SyncService>(options);
    auto owner = hub_->CurrentOwner(ctx_);
    EXPECT_TRUE(owner.has_value()) << owner.error().Message();
    owner_ = *owner;
  }
  ~Computer() {
    // The loop must have ended before the store is closed and its directory removed, because a
    // running sync still reads and writes there.
    Stop();
    (void)store_->Close();
    fs::remove_all(dir_);
  }
  void Start() {
    // Each Start makes a new context, so a computer can be stopped and started again over the same
    // store and sync service.
    auto [ctx, cancel] = base::WithCancel(ctx_);
    stop_ = cancel;
    loop_ = std::thread([sync = sync_, ctx = ctx] { sync->Run(ctx); });
  }
  void Stop() {
    stop_();
    // The destructor stops again after a test's own Stop, and a computer may never have been
    // started; joinable covers both.
    if (loop_.joinable()) loop_.join();
  }

  std::string path() const { return (dir_ / "state.sqlite").string(); }
  // Reads the rows by the database's path instead of through store_. The columns of a row come
  // back joined by "|", as in "Plans|0".
  std::vector<std::string> Query(const std::string& sql) const {
    return engine::testing::StateRows(path(), sql);
  }

  base::Context ctx_ = base::Context::Background();
  fs::path dir_;
  std::shared_ptr<Store> store_;
  std::shared_ptr<cloud::testing::MemoryStore> tokens_;
  std::shared_ptr<account::AccountService> hub_;
  std::shared_ptr<SyncService> sync_;
  Owner owner_;
  base::CancelFunc stop_;
  std::thread loop_;
};

// The signed-in person is u-1, whom the feed also takes as its owner; u-2 is a second member of
// the same organization. Both scripted services share one fake server.
class SyncServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    account_.Mount(cloud_);
    v2_.Register(cloud_.rpc());
    feed_.Install(v2_.records);
    feed_.SetOwner("u-1");
    account_.SetOrganizations({Org(kOrgA, "Alpha", cv1::MEMBERSHIP_ROLE_OWNER)});
    cv1::Membership ada, bob;
    ada.set_user_id("u-1");
    ada.set_name("Ada");
    bob.set_user_id("u-2");
    bob.set_name("Bob");
    account_.SetMembers({ada, bob});
    // Started last, so that every handler, organization and member is in place before the first
    // request can arrive.
    ASSERT_TRUE(cloud_.Start());
  }
  // A watch still being served reads the feed, which is destroyed before the cloud.
  void TearDown() override { cloud_.Stop(); }

  fakecloud::FakeCloud cloud_;
  engine::testing::ScriptedCloud account_;
  fakecloud::V2Cloud v2_;
  fakecloud::RecordFeed feed_;
};

TEST(Backoff, DoublesFromOneSecondUpToAMinute) {
  const int expected[] = {1, 2, 4, 8, 16, 32, 60, 60, 60};
  for (int attempt = 0; attempt < 9; ++attempt) {
    EXPECT_EQ(Backoff(attempt), std::chrono::seconds(expected[attempt])) << attempt;
  }
  EXPECT_EQ(Backoff(1000), 60s);
}

// Follows a change through the whole chain: a write on one computer wakes its session, the push
// makes the feed announce a cursor, and the other computer's watcher turns that into a hint and a
// sync.
TEST_F(SyncServiceTest, WhatOneComputerMakesReachesTheOtherOnTheCloudsHint) {
  Computer a(cloud_, "a"), b(cloud_, "b");
  a.Start();
  b.Start();
  // Both are synced and waiting; their sync interval is an hour, so only hints move them now.
  ASSERT_TRUE(feed_.WaitFor(kWithin, [&] { return feed_.OpenStreams() == 2; }));

  auto conversation = StartConversation(a.ctx_, *a.store_, a.owner_, "Plans",
                                        {.question = "What is planned?", .mode = ev1::MODE_FAST});
  ASSERT_TRUE(conversation.has_value());
  ev1::Finished finished;
  finished.set_answer("A trip.");
  auto* cited = finished.add_citations();
  cited->set_name("plan.txt");
  // Local paths go in at two places, a citation of the answer and a source of a step, because both
  // must be kept from the cloud.
  cited->set_path("/home/ada/plan.txt");
  ev1::Step step;
  step.set_number(1);
  step.set_stage("reading");
  step.add_sources()->set_path("/home/ada/notes.txt");
  ASSERT_TRUE(FinishTurn(a.ctx_, *a.store_, a.owner_, conversation->turn_id, finished, {step}));
  ASSERT_TRUE(SaveSetting(a.ctx_, *a.store_, a.owner_, kBuiltInSkillsOffSetting,
                          std::vector<std::string>{"writer"}, std::chrono::system_clock::now()));

  const std::string c = conversation->conversation_id;
  // The conversation, its turn and the setting may arrive in different syncs, so all three are
  // polled together. A dirty of 0 on the second computer shows that pulled rows are not waiting to
  // be pushed back.
  ASSERT_TRUE(Eventually([&] {
    return b.Query("SELECT title, dirty FROM conversations WHERE id = '" + c + "'") ==
               std::vector<std::string>{"Plans|0"} &&
           b.Query("SELECT question, answer, mode, dirty FROM turns") ==
               std::vector<std::string>{"What is planned?|A trip.|2|0"} &&
           !b.Query("SELECT 1 FROM synced_settings WHERE value = '[\"writer\"]'").empty();
  })) << b.Query("SELECT title FROM conversations").size();
  auto off = BuiltInSkillsOff(b.ctx_, *b.store_, b.owner_);
  ASSERT_TRUE(off.has_value());
  EXPECT_EQ(*off, std::vector<std::string>{"writer"});
  // Paths of the first computer reached neither the cloud nor the second.
  auto on_b = b.Query("SELECT finished || steps FROM turns");
  ASSERT_EQ(on_b.size(), 1u);
  EXPECT_EQ(on_b[0].find("/home/ada"), std::string::npos) << on_b[0];
  // The citation itself must survive: only its path is dropped, its name stays.
  EXPECT_NE(on_b[0].find("plan.txt"), std::string::npos) << on_b[0];
  // Searching the raw data works because serialized protobuf keeps strings as plain bytes, so a
  // path left in any field would be found.
  for (const auto& [id, record] : feed_.Records(kOrgA)) {
    EXPECT_EQ(record.data().find("/home/ada"), std::string::npos) << id;
  }
  // The first computer's own rows are clean at the cloud's versions and keep their paths.
  EXPECT_TRUE(Eventually([&] { return a.Query("SELECT 1 FROM turns WHERE dirty > 0").empty(); }));
  // The paths must be taken out of what is pushed, not out of the stored row, or the first
  // computer would lose its own links.
  EXPECT_NE(a.Query("SELECT finished FROM turns")[0].find("/home/ada"), std::string::npos);

  // A deletion on the second reaches the first.
  ASSERT_TRUE(DeleteConversation(b.ctx_, *b.store_, b.owner_, c));
  // The conversation's turns must go with it, while its id stays behind in deleted_conversations.
  EXPECT_TRUE(Eventually([&] {
    return a.Query("SELECT id FROM conversations").empty() &&
           a.Query("SELECT id FROM turns").empty() &&
           a.Query("SELECT id FROM deleted_conversations") == std::vector<std::string>{c};
  }));
  EXPECT_TRUE(Eventually([&] { return b.Query("SELECT id FROM record_deletions").empty(); }));
}

// The second computer is stopped while both titles change, so that it comes back with an unpushed
// rename against a newer version in the cloud.
TEST_F(SyncServiceTest, ConcurrentTitlesMeetByTheConflictRule) {
  Computer a(cloud_, "a"), b(cloud_, "b");
  a.Start();
  b.Start();
  ASSERT_TRUE(feed_.WaitFor(kWithin, [&] { return feed_.OpenStreams() == 2; }));
  auto c = CreateConversation(a.ctx_, *a.store_, a.owner_, "first");
  ASSERT_TRUE(c.has_value());
  ASSERT_TRUE(Eventually([&] {
    return b.Query("SELECT title FROM conversations") == std::vector<std::string>{"first"};
  }));
  // Both rename while apart; the later change wins on both.
  b.Stop();
  // Written by SQL to fix updated_at: 1000 here against 4102444800000 below decides the winner,
  // not the order in which the statements run. Raising dirty makes the row count as an unpushed
  // change.
  ASSERT_TRUE(b.store_->db().Exec(b.ctx_,
                                  "UPDATE conversations SET title = 'older', "
                                  "updated_at = 1000, dirty = dirty + 1"));
  ASSERT_TRUE(a.store_->db().Exec(a.ctx_,
                                  "UPDATE conversations SET title = 'newer', "
                                  "updated_at = 4102444800000, dirty = dirty + 1"));
  // SQL written straight to the database wakes nobody, so the running session has to be told. The
  // second computer needs no such call: its new session syncs at its start.
  a.store_->Changed();
  // The newer title must be in the cloud before the second computer starts, otherwise the older
  // one could be pushed first without meeting a conflict.
  ASSERT_TRUE(Eventually([&] { return a.Query("SELECT dirty FROM conversations")[0] == "0"; }));
  b.Start();
  EXPECT_TRUE(Eventually([&] {
    return b.Query("SELECT title, dirty FROM conversations") == std::vector<std::string>{"newer|0"};
  }));
  // The losing title must not have travelled back to the first computer.
  EXPECT_EQ(a.Query("SELECT title FROM conversations"), std::vector<std::string>{"newer"});
}

TEST_F(SyncServiceTest, AnUnreadableRecordIsLoggedAndPassedBy) {
  v2::Record bad;
  bad.set_id("9a9a0000-0000-4000-8000-000000000009");
  // The bad record is written before the good one, so a sync that stopped at it would never reach
  // "after it".
  bad.set_type(static_cast<v2::RecordType>(9));
  bad.set_data("?");
  feed_.WriteElsewhere(kOrgA, bad);
  v2::ConversationContent content;
  content.set_title("after it");
  v2::Record good;
  good.set_id("9b9b0000-0000-4000-8000-000000000009");
  good.set_type(v2::RECORD_TYPE_CONVERSATION);
  good.set_conversation_id(good.id());
  good.set_owner_id("u-1");
  good.set_data(content.SerializeAsString());
  feed_.WriteElsewhere(kOrgA, good);
  base::LogCapture logs;
  Computer a(cloud_, "a");
  a.Start();
  EXPECT_TRUE(Eventually([&] {
    return a.Query("SELECT title FROM conversations") == std::vector<std::string>{"after it"};
  }));
  // Two records were written, so cursor 2 shows that the stored position moved past the unreadable
  // one too and it won't be fetched again.
  EXPECT_TRUE(Eventually(
      [&] { return a.Query("SELECT cursor FROM sync_cursors") == std::vector<std::string>{"2"}; }));
  auto rec = logs.Find("record not readable");
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(*rec->Field("record_id"), bad.id());
  // Skipping the record must not fail the sync, or every session would end at the same record and
  // be retried forever.
  EXPECT_FALSE(logs.Find("sync retry").has_value());
}

TEST_F(SyncServiceTest, ChangesDuringASyncCostOneMoreSyncNotOneEach) {
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false, held = false;
  // Runs in the fake cloud and blocks the list call while hold is set, which keeps the computer's
  // sync open for as long as the test needs. hold starts false, so the session's first sync passes
  // straight through.
  feed_.before_list = [&] {
    std::unique_lock lock(mu);
    if (!hold) return;
    held = true;
    cv.notify_all();
    cv.wait(lock, [&] { return !hold; });
  };
  Computer a(cloud_, "a");
  a.Start();
  ASSERT_TRUE(feed_.WaitFor(kWithin, [&] { return feed_.OpenStreams() == 1; }));
  {
    std::lock_guard lock(mu);
    hold = true;
  }
  // This change wakes the session, whose next list call then stops in the hook.
  auto c = CreateConversation(a.ctx_, *a.store_, a.owner_, "first");
  ASSERT_TRUE(c.has_value());
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kWithin, [&] { return held; }));  // that sync is under way
  }
  const size_t before = v2_.records.list_changes.requests().size();
  // All ten renames fall into the held sync, when the session is not waiting on its signals.
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(SetTitle(a.ctx_, *a.store_, a.owner_, *c, "title " + std::to_string(i)));
  }
  {
    std::lock_guard lock(mu);
    hold = false;
  }
  cv.notify_all();
  ASSERT_TRUE(Eventually([&] {
    return a.Query("SELECT title, dirty FROM conversations") ==
           std::vector<std::string>{"title 9|0"};
  }));
  // Ten renames of one conversation are still one record in the cloud.
  EXPECT_EQ(feed_.Records(kOrgA).size(), 1u);
  // Give a stray sync the time to show itself; then count. The ten changes waited in their one
  // slot: one more sync. Each push is announced back on the change stream, whose hint waits in
  // its own slot: at most one sync after the held one's push and one after that sync's push.
  std::this_thread::sleep_for(200ms);
  // An upper bound, not an exact count, because hints that arrive during one sync fold together. A
  // sync for each change would show about ten more requests.
  EXPECT_LE(v2_.records.list_changes.requests().size(), before + 3);
}

// If a session left its watcher behind, the open streams would pile up with every retry.
TEST_F(SyncServiceTest, EachFailedSessionTakesItsWatcherAlong) {
  // Every sync fails: each session opens a stream and ends at once.
  v2_.records.list_changes.Fail(base::Error::Rpc(base::Code::kUnavailable, "down"));
  Computer a(cloud_, "a");
  base::LogCapture logs;
  a.Start();
  // Counts streams rather than sessions, since a session may fail before its watcher has opened
  // one.
  ASSERT_TRUE(feed_.WaitFor(kWithin, [&] { return feed_.StreamsOpened() >= 5; }));
  // Streams of ended sessions close; at most the current session's is open.
  EXPECT_TRUE(feed_.WaitFor(kWithin, [&] { return feed_.OpenStreams() <= 1; }));
  a.Stop();
  // Stop has joined the loop, and with it the last session's watcher, so now not even one stream
  // may stay open.
  EXPECT_TRUE(feed_.WaitFor(kWithin, [&] { return feed_.OpenStreams() == 0; }));
  auto retry = logs.Find("sync retry");
  ASSERT_TRUE(retry.has_value());
  EXPECT_EQ(*retry->Field("error"), "unavailable: down");
}

TEST_F(SyncServiceTest, FailedSessionsBackOffLongerAndAKickStartsAgain) {
  std::mutex mu;
  std::vector<int> attempts;
  v2_.records.list_changes.Fail(base::Error::Rpc(base::Code::kUnavailable, "down"));
  // The backoff doubles as a probe that records each attempt number it is asked for. It runs on
  // other threads than the test, so the list is written and copied under mu.
  Computer a(cloud_, "a", {.backoff = [&](int attempt) {
               std::lock_guard lock(mu);
               attempts.push_back(attempt);
               return 5ms;
             }});
  auto seen = [&] {
    std::lock_guard lock(mu);
    return attempts;
  };
  a.Start();
  ASSERT_TRUE(Eventually([&] { return seen().size() >= 6; }));
  // Only the pass waits: each failed session's watcher ends with it, without a wait of its own.
  auto got = seen();
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], static_cast<int>(i));
  const size_t before = got.size();
  a.sync_->Kick();
  // More than four new entries leave room for one late wait of the old pass and still show the
  // start of the new one.
  ASSERT_TRUE(Eventually([&] { return seen().size() > before + 4; }));
  got = seen();
  // The kicked pass ended; the new one started again from the first wait (the old one may have
  // waited once more before the kick reached it).
  std::vector<int> after(got.begin() + before, got.end());
  auto zero = std::find(after.begin(), after.end(), 0);
  ASSERT_NE(zero, after.end());
  // With six waits before the kick, the entries after it may read 0, 1, 2 or, with one late wait,
  // 6, 0, 1; zero then stands at index 0 or 1.
  EXPECT_LE(zero - after.begin(), 1);
  ASSERT_LT(zero + 1, after.end());
  EXPECT_EQ(*(zero + 1), 1);
}

TEST_F(SyncServiceTest, SignOutWaitsForThePassAndPausesUntilAKick) {
  Computer a(cloud_, "a");
  a.Start();
  ASSERT_TRUE(feed_.WaitFor(kWithin, [&] { return feed_.OpenStreams() == 1; }));
  // A session reads the members before its first sync, so a known name shows that it got this far,
  // but not yet that it has synced.
  ASSERT_TRUE(Eventually([&] { return !a.sync_->MemberName(kOrgA, "u-2").empty(); }));
  EXPECT_EQ(a.sync_->MemberName(kOrgA, "u-2"), "Bob");
  // The session's first sync has reached the cloud's feed.
  ASSERT_TRUE(Eventually([&] { return !v2_.records.list_changes.requests().empty(); }));
  a.sync_->SignOut(a.ctx_);
  // The pass has ended with its session and its watcher; the members are forgotten.
  EXPECT_EQ(a.sync_->MemberName(kOrgA, "u-2"), "");
  EXPECT_TRUE(feed_.WaitFor(kWithin, [&] { return feed_.OpenStreams() == 0; }));
  // SignOut has waited for the pass, so no request can still be on its way and the count must stay
  // exactly the same below.
  const size_t lists = v2_.records.list_changes.requests().size();
  // A local change while paused is not pushed.
  ASSERT_TRUE(CreateConversation(a.ctx_, *a.store_, a.owner_, "while paused"));
  std::this_thread::sleep_for(100ms);  // nothing may happen: no condition to wait for
  EXPECT_EQ(v2_.records.list_changes.requests().size(), lists);
  // The kick clears the pause, and the new session pushes the waiting row with the sync at its
  // start; no further change is needed.
  a.sync_->Kick();
  EXPECT_TRUE(Eventually([&] { return a.Query("SELECT dirty FROM conversations")[0] == "0"; }));
}

// The loop was never started, so SignOut calls a cancel_ that no pass has set and finds passing_
// free.
TEST_F(SyncServiceTest, SignOutWithNoPassReturnsAtOnce) {
  Computer a(cloud_, "a");
  a.sync_->SignOut(a.ctx_);
  EXPECT_EQ(a.sync_->MemberName(kOrgA, "u-1"), "");
}

// Calls ListMembers directly with no loop running, so nothing else fills the cache between the
// checks.
TEST_F(SyncServiceTest, MembersAreCachedAndAFailedReadKeepsTheOldList) {
  Computer a(cloud_, "a");
  EXPECT_EQ(a.sync_->MemberName(kOrgA, "u-2"), "");  // never read
  auto members = a.sync_->ListMembers(a.ctx_, kOrgA);
  ASSERT_TRUE(members.has_value()) << members.error().Message();
  EXPECT_EQ(members->size(), 2u);  // both pages
  EXPECT_EQ(a.sync_->MemberName(kOrgA, "u-2"), "Bob");
  EXPECT_EQ(a.sync_->MemberName(kOrgA, "u-9"), "");
  // The cloud's list is emptied along with the error, so Bob's name can only come from the list
  // read before.
  account_.SetMembers({}, base::Error::Rpc(base::Code::kUnavailable, "down"));
  EXPECT_FALSE(a.sync_->ListMembers(a.ctx_, kOrgA).has_value());
  EXPECT_EQ(a.sync_->MemberName(kOrgA, "u-2"), "Bob");
}

// Each case that must stay unmarked differs from c-gone in one respect that matters: the message,
// the error code, the answer, the owner or the record version.
TEST_F(SyncServiceTest, OnlyANotAMemberRefusalMarksASharedConversationRemoved) {
  Computer a(cloud_, "a");
  struct Case {
    std::string id;
    std::string owner;
    int64_t version;
    std::optional<base::Error> refusal;
    bool removed;
  };
  // c-not-found carries the right text under the wrong code, and c-other-denial the right code
  // with another text. c-own and c-never-pushed would be refused with the very tag that marks, but
  // the query leaves them out, so they are never asked about.
  const Case cases[] = {
      {"c-gone", "u-2", 3,
       base::Error::Rpc(base::Code::kPermissionDenied, "not_conversation_member: removed"), true},
      {"c-other-denial", "u-2", 3, base::Error::Rpc(base::Code::kPermissionDenied, "not_allowed"),
       false},
      {"c-not-found", "u-2", 3, base::Error::Rpc(base::Code::kNotFound, "not_conversation_member"),
       false},
      {"c-unavailable", "u-2", 3, base::Error::Rpc(base::Code::kUnavailable, "down"), false},
      {"c-listed", "u-2", 3, std::nullopt, false},
      {"c-own", "u-1", 3,
       base::Error::Rpc(base::Code::kPermissionDenied, "not_conversation_member"), false},
      {"c-never-pushed", "u-2", 0,
       base::Error::Rpc(base::Code::kPermissionDenied, "not_conversation_member"), false},
  };
  for (const auto& k : cases) {
    // SQL sets owner_id and record_version directly, which gives the rows of a shared, already
    // synced conversation without running a sync.
    ASSERT_TRUE(a.store_->db().Exec(
        a.ctx_,
        "INSERT INTO conversations (id, organization_id, user_id, title, updated_at, "
        "record_version, owner_id) VALUES ('" +
            k.id + "', '" + kOrgA + "', 'u-1', '', 0, " + std::to_string(k.version) + ", '" +
            k.owner + "')"));
    if (k.refusal) feed_.RefuseParticipants(k.id, *k.refusal);
  }
  // Succeeds although several lists were refused: a refusal that doesn't mark is passed over, and
  // only a database error is returned.
  ASSERT_TRUE(a.sync_->MarkRemoved(a.ctx_, a.owner_));
  for (const auto& k : cases) {
    EXPECT_EQ(a.Query("SELECT removed FROM conversations WHERE id = '" + k.id + "'")[0],
              k.removed ? "1" : "0")
        << k.id;
  }
  // A marked conversation is not asked about again.
  const size_t asked = v2_.records.list_participants.requests().size();
  ASSERT_TRUE(a.sync_->MarkRemoved(a.ctx_, a.owner_));
  // The first call asked about five conversations. c-gone is now left out by removed = 0, so four
  // remain: c-other-denial, c-not-found, c-unavailable and c-listed.
  EXPECT_EQ(v2_.records.list_participants.requests().size(), asked + 4);
}

TEST(NotAParticipant, NeedsPermissionDeniedAndTheTag) {
  // Wrapping adds text in front of the error, but the check reads the message of the RPC error
  // inside, which still starts with the tag.
  EXPECT_TRUE(NotAParticipant(
      base::Error::Rpc(base::Code::kPermissionDenied, "not_conversation_member").Wrap("list")));
  // The right text alone is not enough: this error never came from an RPC, so it has no code to
  // compare.
  EXPECT_FALSE(NotAParticipant(base::Error("not_conversation_member")));
  // Here the code fits, but the tag stands in the middle of the message instead of at its start.
  EXPECT_FALSE(NotAParticipant(
      base::Error::Rpc(base::Code::kPermissionDenied, "you are not_conversation_member")));
}

}  // namespace
}  // namespace ostrel::engine::syncing

// A pull that merges a record while this computer writes the same one: the local write lands
// right after the syncer has read the local copy, before the pulled record is stored.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cloud/records.h"
#include "engine/conversations.h"
#include "engine/local_records.h"
#include "engine/state_rows_test.h"
#include "engine/synced_settings.h"
#include "fakecloud/record_feed.h"

namespace ostrel::engine {
namespace {

namespace ev1 = ostrel::engine::v1;
using ::testing::ElementsAre;
using namespace std::chrono_literals;

// The feed's record service, called in process.
class FeedCloud : public sync::Cloud {
 public:
  // Install ties the feed to records_, and the overrides below pass their requests straight to
  // records_, so a sync runs the real request and response messages without a network.
  explicit FeedCloud(fakecloud::RecordFeed& feed) { feed.Install(records_); }
  base::Result<v2::PutRecordsResponse> PutRecords(const base::Context& ctx,
                                                  const v2::PutRecordsRequest& r) override {
    return records_.PutRecords(ctx, r);
  }
  base::Result<v2::DeleteRecordsResponse> DeleteRecords(
      const base::Context& ctx, const v2::DeleteRecordsRequest& r) override {
    return records_.DeleteRecords(ctx, r);
  }
  base::Result<v2::ListChangesResponse> ListChanges(const base::Context& ctx,
                                                    const v2::ListChangesRequest& r) override {
    return records_.ListChanges(ctx, r);
  }

 private:
  fakecloud::RecordService records_;
};

// The store's records, with a write of this computer run once, right after the first read of
// the local copy of one record.
class GatedLocal : public LocalRecords {
 public:
  // The hooks stay empty, so nothing is converted, announced or saved as a schedule in these
  // tests; only the store's own merge is at work.
  GatedLocal(Store& store, Owner of, std::string id, std::function<void()> write)
      : LocalRecords(store, std::move(of), {}), id_(std::move(id)), write_(std::move(write)) {}

  base::Result<std::optional<sync::Record>> Get(const base::Context& ctx,
                                                const std::string& id) override {
    // The read must come before the write. The caller is then handed a copy that is already out of
    // date, which is the case ApplyIfUnchanged has to notice; with the two swapped, the syncer
    // would simply see the local change and no race would be tested.
    auto read = LocalRecords::Get(ctx, id);
    // std::exchange empties write_ before the call, so the write runs once even though a refused
    // store makes a second read of the same id likely. An empty write_ is skipped, which is what a
    // plain Sync() relies on.
    if (id == id_ && write_) std::exchange(write_, nullptr)();
    return read;
  }

 private:
  const std::string id_;
  std::function<void()> write_;
};

// Keeps one store, one feed and one fake clock for the whole test while each Sync makes its own
// local side. What carries over from one sync to the next is therefore what the store and the feed
// hold, including the owner's cursor.
class PullDuringALocalWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(temp_.store, nullptr);
    store_ = temp_.store;
    ctx_ = base::WithClock(base::Context::Background(), clock_);
    feed_.SetOwner(owner_.user);
  }

  // One sync; write runs right after the first read of the local copy of id.
  void Sync(const std::string& id = "", std::function<void()> write = nullptr) {
    // A new GatedLocal for every sync, as LocalRecords is meant to be used; the write is armed for
    // this one sync only.
    GatedLocal local(*store_, owner_, id, std::move(write));
    sync::Syncer syncer{.cloud = cloud_, .local = local, .organization_id = owner_.organization};
    auto s = syncer.Sync(ctx_, counts_);
    // A failed assertion here ends only this helper, not the test that called it; the test is
    // still marked as failed.
    ASSERT_TRUE(s) << s.error().Message();
  }
  // A change made by another computer of the person: the record at its next version.
  void Elsewhere(const std::string& id, v2::RecordType type, const std::string& conversation_id,
                 const google::protobuf::Message& content) {
    // No version is set on the message. The owner is this test's own user, so the record comes
    // down as the same person's change and not as one of another participant.
    v2::Record m;
    m.set_id(id);
    m.set_type(type);
    m.set_conversation_id(conversation_id);
    m.set_owner_id(owner_.user);
    m.set_data(content.SerializeAsString());
    feed_.WriteElsewhere(owner_.organization, m);
  }
  // The cloud's latest entry of id.
  v2::Record InCloud(const std::string& id) { return feed_.Records(owner_.organization)[id]; }
  std::vector<std::string> Rows(const std::string& sql) { return temp_.Rows(sql); }

  testing::TestStore temp_{"pull-during-write"};
  std::shared_ptr<Store> store_;
  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>();
  base::Context ctx_ = base::Context::Background();
  const Owner owner_{.user = "u-1", .organization = "o-1"};
  fakecloud::RecordFeed feed_;
  // Built from feed_, so it has to be declared after it: members are initialized in the order of
  // their declaration.
  FeedCloud cloud_{feed_};
  sync::Counts counts_;
};

// A record whose one value this computer and another both change: a conversation's title or a
// setting's value.
struct Valued {
  v2::RecordType type;
  // Makes the record here with the value (nothing when empty), returning its id.
  std::function<std::string(const std::string& value)> make;
  // The record's content of another computer, changed at ms.
  std::function<std::unique_ptr<google::protobuf::Message>(const std::string& value, int64_t ms)>
      content;
  // Called from inside the gate, in the middle of a sync. It has to finish its write before it
  // returns, or the stored row would still match the copy that was read.
  std::function<void(const std::string& id, const std::string& value)> change;
  // The value as it is stored here, and the value of a content.
  std::string sql;
  std::function<std::string(const google::protobuf::Message&)> value;
  // A plain word as a value of this kind.
  std::function<std::string(const std::string&)> word;
};

// The flags pick both the steps and the expected result. For example, pushed_first without
// newer_elsewhere means that version 1 comes from here, version 2 from the other computer, and the
// local change then wins and goes up as version 3.
struct ChangeCase {
  const char* name;
  bool conversation;     // else a setting
  bool pushed_first;     // the record reached the cloud before; else both computers make it
  bool newer_elsewhere;  // the other computer's change is the later one
};
// GoogleTest finds this by argument lookup and prints the case's name in failure messages instead
// of the bytes of the struct.
void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

class LocalChangeDuringAPull : public PullDuringALocalWriteTest,
                               public ::testing::WithParamInterface<ChangeCase> {};

// Runs the same steps for both kinds of record, through the functions of a Valued. The winner is
// the later change, and the local row and the cloud must both end on it, whichever side it came
// from.
TEST_P(LocalChangeDuringAPull, MeetsTheConflictRuleAndNeitherSideKeepsAnOlderValue) {
  const ChangeCase& p = GetParam();
  const int64_t now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_->Now().time_since_epoch())
          .count();
  const Valued conversation{
      .type = v2::RECORD_TYPE_CONVERSATION,
      .make =
          [this](const std::string& title) {
            auto id = CreateConversation(ctx_, *store_, owner_, title);
            // EXPECT and not ASSERT, because an ASSERT returns without a value and this lambda
            // must return an id.
            EXPECT_TRUE(id.has_value());
            return id ? *id : "";
          },
      .content =
          [](const std::string& title, int64_t ms) {
            auto c = std::make_unique<v2::ConversationContent>();
            c->set_title(title);
            *c->mutable_updated_at() = cloud::Timestamp(ms);
            return std::unique_ptr<google::protobuf::Message>(std::move(c));
          },
      .change =
          [this](const std::string& id, const std::string& title) {
            ASSERT_TRUE(SetTitle(ctx_, *store_, owner_, id, title));
          },
      .sql = "SELECT title, record_version, dirty FROM conversations",
      .value =
          [](const google::protobuf::Message& m) {
            // A cast to a reference throws if the content is of another type, so a record decoded
            // as the wrong kind fails the test and is not read as an empty title.
            return dynamic_cast<const v2::ConversationContent&>(m).title();
          },
      .word = [](const std::string& w) { return w; },
  };
  const Valued setting{
      .type = v2::RECORD_TYPE_SETTING,
      .make =
          [this](const std::string& value) {
            // With an empty value nothing is saved, yet the id is still returned: it is derived
            // from the owner and the key, so two computers that set the same key for the first
            // time arrive at the same record.
            if (!value.empty()) {
              EXPECT_TRUE(SaveSettingJson(ctx_, *store_, owner_, "theme", value, clock_->Now()));
            }
            return SettingId(owner_, "theme");
          },
      .content =
          [](const std::string& value, int64_t ms) {
            auto c = std::make_unique<v2::SettingContent>();
            c->set_key("theme");
            c->set_value(value);
            *c->mutable_updated_at() = cloud::Timestamp(ms);
            return std::unique_ptr<google::protobuf::Message>(std::move(c));
          },
      .change =
          [this](const std::string&, const std::string& value) {
            // Moves the clock so that this save is one second later than the first one. One second
            // is far less than the hour used for the other computer's change, so it does not alter
            // which side is newer.
            clock_->Advance(1s);
            ASSERT_TRUE(SaveSettingJson(ctx_, *store_, owner_, "theme", value, clock_->Now()));
          },
      .sql = "SELECT value, record_version, dirty FROM synced_settings",
      .value =
          [](const google::protobuf::Message& m) {
            return dynamic_cast<const v2::SettingContent&>(m).value();
          },
      .word = [](const std::string& w) { return "\"" + w + "\""; },  // as JSON
  };
  const Valued& kind = p.conversation ? conversation : setting;

  // When the record was not pushed first, only its id is made here. That works for a setting,
  // whose id follows from its key; a conversation gets its id by being created, so the cases pair
  // this only with a setting.
  const std::string id = kind.make(p.pushed_first ? kind.word("first") : "");
  if (p.pushed_first) {
    Sync();
    ASSERT_EQ(feed_.Version(id), 1);
  }
  // The other computer's change lies 3,600,000 ms, one hour, after or before the present time of
  // the test's clock, so the order of the two changes is clear in either case.
  Elsewhere(
      id, kind.type, "",
      *kind.content(kind.word("theirs"), now_ms + (p.newer_elsewhere ? 3'600'000 : -3'600'000)));
  // The lambda captures by reference, which holds because the write runs before Sync returns. The
  // id makes the gate open at the read of this record and no other.
  Sync(id, [&] { kind.change(id, kind.word("mine")); });

  const std::string winner = kind.word(p.newer_elsewhere ? "theirs" : "mine");
  const int64_t version = feed_.Version(id);
  // The base is 2 when the record was pushed and then changed elsewhere, and 1 when it was first
  // made elsewhere. A local win adds one for the push of the merged value: 2 + 1 = 3 or 1 + 1 = 2.
  // If the other side wins, nothing is pushed and the version stays.
  EXPECT_EQ(version, (p.pushed_first ? 2 : 1) + (p.newer_elsewhere ? 0 : 1));
  // The stored version must equal the cloud's and dirty must be 0, so nothing is left to push. A
  // renamed conversation that wins here reads mine|3|0; a setting that loses reads "theirs"|2|0,
  // with the quotes of its JSON.
  EXPECT_THAT(Rows(kind.sql), ElementsAre(winner + "|" + std::to_string(version) + "|0"));
  auto cloud = sync::Decode(InCloud(id));
  ASSERT_TRUE(cloud) << cloud.error().Message();
  EXPECT_EQ(kind.value(*cloud->content), winner);
  // One conflict, although the copy read first held no unpushed change: the conflict arises only
  // through the write in between, and it must be counted once however often the record was read.
  EXPECT_EQ(counts_.conflicts, 1);
}

// The flags are, in order, conversation, pushed_first and newer_elsewhere. The last argument names
// each test after its case, so the names have to be unique and hold only characters that are valid
// in a test name.
INSTANTIATE_TEST_SUITE_P(
    Cases, LocalChangeDuringAPull,
    ::testing::Values(ChangeCase{"ConversationRenamedHere", true, true, false},
                      ChangeCase{"ConversationRenamedHereOlderThanElsewhere", true, true, true},
                      ChangeCase{"SettingChangedHere", false, true, false},
                      ChangeCase{"SettingChangedHereOlderThanElsewhere", false, true, true},
                      ChangeCase{"SettingFirstSetHereAndElsewhere", false, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

struct DeletionCase {
  const char* name;
  bool turn_changed;  // else the conversation
};
void PrintTo(const DeletionCase& c, std::ostream* os) { *os << c.name; }

// A separate fixture class is needed because the parameter type differs from that of the changes
// above.
class DeletionDuringAPull : public PullDuringALocalWriteTest,
                            public ::testing::WithParamInterface<DeletionCase> {};

// A deletion here must win over a change from elsewhere, also when that change is to a turn of the
// deleted conversation and not to the conversation itself.
TEST_P(DeletionDuringAPull, ReachesTheCloudInTheSameSync) {
  const std::string c = *CreateConversation(ctx_, *store_, owner_, "Invoices");
  auto t = AddTurn(ctx_, *store_, owner_, c, {.question = "Which are unpaid?"});
  ASSERT_TRUE(t);
  ev1::Finished f;
  f.set_answer("Two.");
  // Only answered turns are pending, so without this step the turn would not reach the cloud and
  // the version check on it below would fail.
  ASSERT_TRUE(FinishTurn(ctx_, *store_, owner_, *t, f, {}));
  Sync();
  ASSERT_EQ(feed_.Version(c), 1);
  ASSERT_EQ(feed_.Version(*t), 1);

  // The id whose first read opens the gate; it has to be the record changed elsewhere, since that
  // is the one the pull reads locally.
  std::string changed = c;
  if (GetParam().turn_changed) {
    changed = *t;
    v2::TurnContent turn;
    turn.set_question("Which are unpaid?");
    turn.set_answer("Two, one of them late.");
    Elsewhere(*t, v2::RECORD_TYPE_TURN, c, turn);
  } else {
    v2::ConversationContent conversation;
    conversation.set_title("Late invoices");
    Elsewhere(c, v2::RECORD_TYPE_CONVERSATION, c, conversation);
  }
  // The deletion lands between the read and the store. The pulled record must then not bring the
  // conversation or the turn back, and the queued deletions must go up before this sync ends.
  Sync(changed, [&] { ASSERT_TRUE(DeleteConversation(ctx_, *store_, owner_, c)); });

  EXPECT_TRUE(InCloud(c).deleted());
  EXPECT_TRUE(InCloud(*t).deleted());
  // An empty queue shows that the deletions were acknowledged and not just sent; the two checks
  // after it show that no row was brought back by the pull.
  EXPECT_TRUE(Rows("SELECT id FROM record_deletions").empty());
  EXPECT_TRUE(Rows("SELECT id FROM conversations").empty());
  EXPECT_TRUE(Rows("SELECT id FROM turns").empty());
  // Nothing is left to settle.
  Sync();
  // Equal to a default Counts, so this sync did nothing that is counted. The comparison rests on
  // counts_ describing the latest sync alone, since the earlier ones did have work to do.
  EXPECT_EQ(counts_, (sync::Counts{}));
}

INSTANTIATE_TEST_SUITE_P(Cases, DeletionDuringAPull,
                         ::testing::Values(DeletionCase{"OfTheConversationChangedElsewhere", false},
                                           DeletionCase{
                                               "OfTheConversationWhoseTurnChangedElsewhere", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ostrel::engine

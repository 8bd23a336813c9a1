// Sharing conversations through the scripted cloud's record service: who may share, list and
// remove, the sync before a share, the people shown with the organization's members, and the
// refusal of a removed participant's question.
#include "engine/chat/sharing.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "engine/chat/chat_fixture_test.h"
#include "ostrel/v2/record_service.connect.h"

namespace ostrel::engine::chat {
namespace {

namespace cv1 = ostrel::v1;
using engine::testing::kOrgA;
using testing::AppStream;
using testing::ChatTest;
using testing::Question;

// Full RPC paths, as the scripted cloud files the calls it receives: CountOn and ReceivedOn look
// them up, so a path that differs from the service's would count zero and let the "no cloud call"
// checks pass for nothing.
constexpr char kShare[] = "/ostrel.v2.RecordService/ShareConversation";
constexpr char kRemove[] = "/ostrel.v2.RecordService/RemoveParticipants";
constexpr char kList[] = "/ostrel.v2.RecordService/ListParticipants";

// The cloud's participants of each conversation; the caller is the signed-in person "u-1".
class Records : public v2::RecordServiceHandler {
 public:
  // The first share makes the caller the owner, then each id not yet present joins at the end.
  // Sharing an unknown conversation with u-2 and u-9 answers u-1 (owner), u-2, u-9; sharing it
  // again with u-2 changes nothing.
  base::Result<v2::ShareConversationResponse> ShareConversation(
      const base::Context&, const v2::ShareConversationRequest& req) override {
    std::lock_guard lock(mu_);
    auto& people = conversations_[req.conversation_id()];
    if (people.empty()) people.push_back(Person("u-1", true));
    for (const auto& id : req.user_ids()) {
      if (!Has(people, id)) people.push_back(Person(id, false));
    }
    v2::ShareConversationResponse r;
    for (const auto& p : people) *r.add_participants() = p;
    return r;
  }
  base::Result<v2::RemoveParticipantsResponse> RemoveParticipants(
      const base::Context&, const v2::RemoveParticipantsRequest& req) override {
    std::lock_guard lock(mu_);
    auto& people = conversations_[req.conversation_id()];
    // Ids that take no part are ignored, and the people left keep their order. The answer is the
    // whole remaining list, not the people removed.
    std::erase_if(people, [&](const v2::Participant& p) {
      return std::find(req.user_ids().begin(), req.user_ids().end(), p.user_id()) !=
             req.user_ids().end();
    });
    v2::RemoveParticipantsResponse r;
    for (const auto& p : people) *r.add_participants() = p;
    return r;
  }
  base::Result<v2::ListParticipantsResponse> ListParticipants(
      const base::Context&, const v2::ListParticipantsRequest& req) override {
    std::lock_guard lock(mu_);
    // Looked up with find, since operator[] would add an empty entry: a conversation never shared
    // must keep answering NotFound, which chat shows as the owner alone.
    auto it = conversations_.find(req.conversation_id());
    if (it == conversations_.end()) {
      return base::Fail(base::Error::Rpc(base::Code::kNotFound, "no such conversation"));
    }
    // A known conversation without the caller is a different refusal from an unknown one:
    // PermissionDenied reaches the app, where NotFound does not.
    if (!Has(it->second, "u-1")) {
      return base::Fail(base::Error::Rpc(base::Code::kPermissionDenied,
                                         "not_conversation_member: you were removed"));
    }
    v2::ListParticipantsResponse r;
    for (const auto& p : it->second) *r.add_participants() = p;
    return r;
  }
  // Replaces the whole list, so a test can take the caller out of a conversation by leaving u-1
  // out of the new one.
  void Set(const std::string& conversation, std::vector<v2::Participant> people) {
    std::lock_guard lock(mu_);
    conversations_[conversation] = std::move(people);
  }
  static v2::Participant Person(const std::string& id, bool owner) {
    v2::Participant p;
    p.set_user_id(id);
    p.set_owner(owner);
    return p;
  }

 private:
  // Takes no lock: the handlers call it holding mu_, which is not recursive, so locking here again
  // would hang them.
  static bool Has(const std::vector<v2::Participant>& people, const std::string& id) {
    return std::any_of(people.begin(), people.end(),
                       [&](const auto& p) { return p.user_id() == id; });
  }
  std::mutex mu_;  // guards conversations_
  // By conversation id. The order within a list is the order the answers give, and the tests
  // compare it.
  std::map<std::string, std::vector<v2::Participant>> conversations_;
};

// The sync service's part in sharing, as the sync service will do it: the test sets the
// members and the sync's outcome, and reads which syncs ran and what the cloud had then.
class Syncs : public SyncService {
 public:
  explicit Syncs(fakecloud::FakeCloud& cloud) : cloud_(cloud) {}
  // Records the call before it may fail, so a failed sync is counted too. Entry i of synced and
  // entry i of shares_before_sync tell of the same sync.
  base::Status SyncOnce(const base::Context&, const Owner& owner) override {
    std::lock_guard lock(mu_);
    synced.push_back(owner);
    // The number of shares the cloud has received up to now; 0 at the first sync proves that the
    // sync came before the share.
    shares_before_sync.push_back(cloud_.CountOn(kShare));
    if (sync_error) return base::Fail(*sync_error);
    return {};
  }
  // Answers the same members for whatever organization is asked, so only the listed record shows
  // whether the right one was passed.
  base::Result<std::vector<cv1::Membership>> ListMembers(const base::Context&,
                                                         const std::string& org) override {
    std::lock_guard lock(mu_);
    listed.push_back(org);
    return members;
  }
  std::string MemberName(const std::string&, const std::string& user_id) override {
    std::lock_guard lock(mu_);
    for (const auto& m : members) {
      if (m.user_id() == user_id) return m.name();
    }
    return "";
  }

  std::mutex mu_;  // guards everything below
  std::vector<cv1::Membership> members;
  // While set, SyncOnce fails with a copy of it; when empty, syncs succeed.
  std::optional<base::Error> sync_error;
  std::vector<Owner> synced;
  std::vector<size_t> shares_before_sync;
  std::vector<std::string> listed;

 private:
  // Not owned: the fixture's cloud, read only to count shares during a sync.
  fakecloud::FakeCloud& cloud_;
};

// Drops the value and keeps the error, so calls with different response types fit the one Status
// signature of the table of refusals.
template <typename T>
base::Status Done(base::Result<T> r) {
  if (!r) return base::Fail(std::move(r.error()));
  return {};
}

cv1::Membership Member(std::string id, std::string name) {
  cv1::Membership m;
  m.set_user_id(id);
  m.set_name(name);
  m.set_email(id + "@example.com");
  return m;
}

class SharingTest : public ChatTest {
 protected:
  // gtest runs the constructor before SetUp, so the record service and the sync service are in
  // place by the time the base fixture's SetUp runs.
  SharingTest() {
    v2::Register(cloud_.rpc(), records_);
    syncs_ = std::make_shared<Syncs>(cloud_);
    syncs_->members = {Member("u-1", "Ada"), Member("u-2", "Bo"), Member("u-3", "Cy")};
    // Both pointers share one object: what a test later sets through syncs_ is what chat gets
    // through sync_.
    sync_ = syncs_;
  }
  // Started by the signed-in person and written to the local store only; Records has no entry for
  // it until it is shared.
  std::string Mine() { return *CreateConversation(ctx_, *store_, owner_, "Mine"); }
  // A copy of a conversation that u-2 started and shared with this person.
  std::string Theirs() {
    std::string id = "d0000000-0000-4000-8000-000000000009";
    EXPECT_TRUE(store_->db().Write(ctx_, [&](db::Conn& c) -> base::Status {
      // The row is this person's (user_id) but names u-2 as the one who started it (owner_id); the
      // not_conversation_owner refusals turn on that difference.
      auto r = c.Run(
          "INSERT INTO conversations (id, organization_id, user_id, title, updated_at, owner_id, "
          "dirty, record_version) VALUES (?, ?, ?, 'Theirs', 1, 'u-2', 0, 3)",
          id, kOrgA, owner_.user);
      if (!r) return base::Fail(r.error());
      return {};
    }));
    return id;
  }
  static v1::ShareConversationRequest Share(const std::string& id,
                                            std::vector<std::string> people) {
    v1::ShareConversationRequest r;
    r.set_conversation_id(id);
    for (auto& p : people) r.add_user_ids(p);
    return r;
  }
  // Reads the mark through ListConversations, as the app would. A conversation missing from the
  // list fails the test, as a plain false would satisfy EXPECT_FALSE unnoticed.
  bool Shared(const std::string& id) {
    auto listed = chat_->ListConversations(ctx_, {});
    for (const auto& c : listed->conversations()) {
      if (c.id() == id) return c.shared();
    }
    ADD_FAILURE() << "not listed " << id;
    return false;
  }
  // One text for the whole list, so a single comparison checks order, names, addresses and flags.
  // Each person ends with a space, the last one too, and "owner" comes before "you".
  static std::string People(const google::protobuf::RepeatedPtrField<v1::Participant>& ps) {
    std::string out;
    for (const auto& p : ps) {
      out += p.user_id() + "(" + p.name() + "," + p.email() + (p.owner() ? ",owner" : "") +
             (p.you() ? ",you" : "") + ") ";
    }
    return out;
  }

  Records records_;
  std::shared_ptr<Syncs> syncs_;
};

TEST_F(SharingTest, SharingSyncsFirstSendsTheOthersAndMarksTheConversation) {
  std::string id = Mine();
  EXPECT_FALSE(Shared(id));
  // The list holds the caller (u-1), a member (u-2) and someone who is no member (u-9), to show
  // which of them are sent on.
  auto shared = chat_->ShareConversation(ctx_, Share(id, {"u-1", "u-2", "u-9"}));
  ASSERT_TRUE(shared.has_value()) << shared.error().Message();
  // One sync of the current owner, before the cloud heard of the share.
  ASSERT_EQ(syncs_->synced.size(), 1u);
  EXPECT_EQ(syncs_->synced[0], owner_);
  EXPECT_EQ(syncs_->shares_before_sync[0], 0u);
  auto sent = cloud_.ReceivedOn(kShare);
  ASSERT_EQ(sent.size(), 1u);
  auto req = sent[0].Message<v2::ShareConversationRequest>();
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(req->organization_id(), kOrgA);
  EXPECT_EQ(req->conversation_id(), id);
  // The caller is left out of what is sent, while u-9 goes through: not being a member does not
  // stop a share here.
  EXPECT_EQ(std::vector<std::string>(req->user_ids().begin(), req->user_ids().end()),
            (std::vector<std::string>{"u-2", "u-9"}));
  // A participant who is no member has no name or address.
  EXPECT_EQ(People(shared->participants()),
            "u-1(Ada,u-1@example.com,owner,you) u-2(Bo,u-2@example.com) u-9(,) ");
  EXPECT_TRUE(Shared(id));

  // Removing everyone else leaves the conversation shared on this computer.
  v1::RemoveParticipantsRequest remove;
  remove.set_conversation_id(id);
  remove.add_user_ids("u-2");
  remove.add_user_ids("u-9");
  auto removed = chat_->RemoveParticipants(ctx_, remove);
  ASSERT_TRUE(removed.has_value()) << removed.error().Message();
  EXPECT_EQ(People(removed->participants()), "u-1(Ada,u-1@example.com,owner,you) ");
  EXPECT_TRUE(Shared(id));
  EXPECT_EQ(syncs_->synced.size(), 1u);  // no sync before a removal
}

TEST_F(SharingTest, RefusalsComeBeforeAnySyncOrCloudCall) {
  std::string mine = Mine();
  std::string theirs = Theirs();
  v1::RemoveParticipantsRequest remove_theirs;
  remove_theirs.set_conversation_id(theirs);
  remove_theirs.add_user_ids("u-3");
  struct Case {
    std::string name;
    // Run only in the loop below. The lambdas capture by reference, so the ids and remove_theirs
    // must be filled before the loop and outlive it.
    std::function<base::Status()> call;
    base::Code code;
    std::string message;
  } cases[] = {
      {"only oneself", [&] { return Done(chat_->ShareConversation(ctx_, Share(mine, {"u-1"}))); },
       base::Code::kInvalidArgument,
       "no_people_chosen: choose people to share the conversation with"},
      {"nobody", [&] { return Done(chat_->ShareConversation(ctx_, Share(mine, {}))); },
       base::Code::kInvalidArgument,
       "no_people_chosen: choose people to share the conversation with"},
      {"share another's",
       [&] { return Done(chat_->ShareConversation(ctx_, Share(theirs, {"u-3"}))); },
       base::Code::kPermissionDenied,
       "not_conversation_owner: only the person who started a conversation shares it"},
      {"remove from another's",
       [&] { return Done(chat_->RemoveParticipants(ctx_, remove_theirs)); },
       base::Code::kPermissionDenied,
       "not_conversation_owner: only the person who started a conversation shares it"},
      {"unknown",
       [&] {
         // Has the form of an id but no row, so the local lookup ends the call.
         return Done(chat_->ShareConversation(
             ctx_, Share("e0000000-0000-4000-8000-000000000000", {"u-2"})));
       },
       base::Code::kNotFound, "conversation not found"},
  };
  for (const auto& c : cases) {
    auto s = c.call();
    ASSERT_FALSE(s.has_value()) << c.name;
    // Must stop the test on failure, as the next lines dereference the pointer.
    ASSERT_NE(s.error().FindRpc(), nullptr) << c.name;
    EXPECT_EQ(s.error().FindRpc()->code(), c.code) << c.name;
    EXPECT_EQ(s.error().rpc_message(), c.message) << c.name;
  }
  // Checked once after the loop: the records only grow, so an empty one clears all five cases
  // together.
  EXPECT_TRUE(syncs_->synced.empty());
  EXPECT_EQ(cloud_.CountOn(kShare) + cloud_.CountOn(kRemove), 0u);

  // A failed sync ends the share unchanged, before the cloud call.
  syncs_->sync_error = base::Error::Rpc(base::Code::kAborted, "sync broke");
  auto s = chat_->ShareConversation(ctx_, Share(mine, {"u-2"}));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().rpc_message(), "sync broke");
  EXPECT_EQ(cloud_.CountOn(kShare), 0u);
  // The mark must wait for the sync; set earlier, it would show as shared a conversation the cloud
  // never heard of.
  EXPECT_FALSE(Shared(mine));

  // Signed out, every sharing call stops at once.
  ASSERT_TRUE(hub_->cloud().SignOut(ctx_));
  v1::ListParticipantsRequest list;
  list.set_conversation_id(mine);
  auto signed_out = chat_->ListParticipants(ctx_, list);
  ASSERT_FALSE(signed_out.has_value());
  EXPECT_EQ(signed_out.error().FindRpc()->code(), base::Code::kFailedPrecondition);
  EXPECT_EQ(signed_out.error().rpc_message(), "sign in to share conversations");
  EXPECT_EQ(cloud_.CountOn(kList), 0u);
}

TEST_F(SharingTest, ListingShowsTheOwnerAloneForAnUnknownConversationAndTheOthersAsCandidates) {
  std::string mine = Mine();
  v1::ListParticipantsRequest list;
  list.set_conversation_id(mine);
  auto alone = chat_->ListParticipants(ctx_, list);
  ASSERT_TRUE(alone.has_value()) << alone.error().Message();
  EXPECT_EQ(People(alone->participants()), "u-1(Ada,u-1@example.com,owner,you) ");
  // Candidates are the members who take no part yet: u-1, u-2 and u-3 less u-1.
  EXPECT_EQ(People(alone->candidates()), "u-2(Bo,u-2@example.com) u-3(Cy,u-3@example.com) ");
  // Compared before the next listing, which could add to the record.
  EXPECT_EQ(syncs_->listed, std::vector<std::string>{kOrgA});

  // A participant who did not start it lists it; once removed, the cloud's refusal comes back.
  std::string theirs = Theirs();
  // The owner comes first here and the caller second; the answer below keeps the cloud's order
  // rather than putting the caller first.
  records_.Set(theirs, {Records::Person("u-2", true), Records::Person("u-1", false)});
  list.set_conversation_id(theirs);
  auto listed = chat_->ListParticipants(ctx_, list);
  ASSERT_TRUE(listed.has_value()) << listed.error().Message();
  EXPECT_EQ(People(listed->participants()),
            "u-2(Bo,u-2@example.com,owner) u-1(Ada,u-1@example.com,you) ");
  EXPECT_EQ(People(listed->candidates()), "u-3(Cy,u-3@example.com) ");
  records_.Set(theirs, {Records::Person("u-2", true)});
  auto refused = chat_->ListParticipants(ctx_, list);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().FindRpc()->code(), base::Code::kPermissionDenied);

  // The conversation list names the owner from the members.
  auto conversations = chat_->ListConversations(ctx_, {});
  ASSERT_TRUE(conversations.has_value());
  for (const auto& c : conversations->conversations()) {
    // Only the conversation someone else started carries an owner's name; the person's own has it
    // empty, though Ada is among the members.
    EXPECT_EQ(c.owner_name(), c.id() == theirs ? "Bo" : "") << c.id();
  }

  // When the sync finds the person removed, their next question is refused.
  ASSERT_TRUE(store_->db().Write(ctx_, [&](db::Conn& c) -> base::Status {
    auto r = c.Run("UPDATE conversations SET removed = 1 WHERE id = ?", theirs);
    if (!r) return base::Fail(r.error());
    return {};
  }));
  AppStream app;
  auto asked = Send(Question("Still there?", theirs), app);
  ASSERT_FALSE(asked.has_value());
  EXPECT_EQ(asked.error().FindRpc()->code(), base::Code::kFailedPrecondition);
  EXPECT_EQ(asked.error().rpc_message(),
            "conversation_removed: you no longer take part in this conversation");
  // The refusal comes back as the call's error alone, with no event sent to the app first.
  EXPECT_TRUE(app.events().empty());
}

// Built on ChatTest rather than SharingTest, so neither Syncs nor Records is set up. The person
// owns the conversation and chose somebody, which leaves the missing service as the reason for the
// refusal.
TEST_F(ChatTest, WithoutTheSyncServiceSharingIsUnavailable) {
  auto id = CreateConversation(ctx_, *store_, owner_, "Mine");
  v1::ShareConversationRequest share;
  share.set_conversation_id(*id);
  share.add_user_ids("u-2");
  auto s = chat_->ShareConversation(ctx_, share);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().FindRpc()->code(), base::Code::kUnimplemented);
  EXPECT_EQ(cloud_.CountOn(kShare), 0u);
}

}  // namespace
}  // namespace ostrel::engine::chat

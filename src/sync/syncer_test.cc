/*
 * Drives whole syncs against an in-memory local side and an in-memory cloud, then checks the
 * counts, the rows left behind and the calls both sides logged. The two fakes follow the version
 * rule the syncer depends on: a write or deletion is taken when its expected version equals the
 * cloud's, and a taken write goes into the feed, so the pull of the same round meets it again.
 * Error hooks and flags, set before a sync, bring on refusals, conflicts, short answers and stuck
 * cursors. State in the fakes carries over between syncs of one test, while the counts start
 * afresh.
 */
#include "sync/syncer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/uuid.h"
#include "cloud/records.h"

namespace ostrel::sync {
namespace {

using ::testing::ElementsAre;
using Time = std::chrono::system_clock::time_point;

// The UUID is derived from the decimal text of n, so the same n names the same record on both
// sides and in the expectations. It also has to be a real UUID, because a record whose id is not
// one fails to encode and is held.
std::string Id(int n) {
  return base::Uuid::NewSha1(base::kNamespaceOid, std::to_string(n)).String();
}

// ms becomes updated_at, which is the clock the conflict rule compares.
std::shared_ptr<v2::ConversationContent> Conversation(const std::string& title, int64_t ms) {
  auto c = std::make_shared<v2::ConversationContent>();
  c->set_title(title);
  *c->mutable_updated_at() = cloud::Timestamp(ms);
  return c;
}

// A turn has no clock in the conflict rule, so a dirty turn loses to a newer pulled one.
// answer_bytes pads the record to a wanted size for the tests of request limits.
std::shared_ptr<v2::TurnContent> Turn(const std::string& question, size_t answer_bytes = 0) {
  auto c = std::make_shared<v2::TurnContent>();
  c->set_question(question);
  c->set_answer(std::string(answer_bytes, 'a'));
  return c;
}

// The local side in memory: records in the order they were made, with the calls it saw.
class MemoryLocal : public Local {
 public:
  // The id is logged before anything else, so an empty applied list proves that no pulled record
  // was written here. A deletion leaves no row behind; a write is stored clean, with revision 0.
  // The inherited ApplyIfUnchanged ends up here too.
  base::Status Apply(const base::Context&, const Record& r) override {
    applied.push_back(r.id);
    if (r.deleted) {
      Erase(r.id);
      return {};
    }
    Record stored = r;
    stored.dirty = false;
    stored.revision = 0;
    Put(stored);
    return {};
  }
  base::Result<std::string> Cursor(const base::Context&) override { return cursor; }
  base::Result<std::optional<Record>> Get(const base::Context&, const std::string& id) override {
    for (const auto& r : records) {
      if (r.id == id) return std::optional<Record>(r);
    }
    return std::optional<Record>();
  }
  // Returns the first dirty rows in insertion order. Rows that stay dirty after a push keep their
  // place at the front, so a fixed limit could return nothing but those; this is why the syncer
  // adds the number of ids already seen to its limit.
  base::Result<std::vector<Record>> Pending(const base::Context&, int limit) override {
    pending_limits.push_back(limit);
    std::vector<Record> out;
    for (const auto& r : records) {
      if (r.dirty && static_cast<int>(out.size()) < limit) out.push_back(r);
    }
    return out;
  }
  // r is the row as it was read for the push. The version moves in any case, but the dirty mark
  // goes only if the revision is still the one that was sent: sent at 1 and now at 2 means a newer
  // change, which has to be pushed on top of the new version.
  base::Status Pushed(const base::Context&, const Record& r, int64_t version) override {
    pushed.push_back(r.id);
    if (r.deleted) {
      Erase(r.id);
      return {};
    }
    for (auto& row : records) {
      if (row.id != r.id) continue;
      row.version = version;
      if (row.revision == r.revision) {
        row.dirty = false;
        row.revision = 0;
      }
    }
    return {};
  }
  // Content, revision and dirty mark stay as they are. Moving just the version is enough for the
  // next push to expect what the cloud now holds, and so to replace it.
  base::Status Rebase(const base::Context&, const std::string& id, int64_t version) override {
    rebased.push_back(id);
    for (auto& row : records) {
      if (row.id == id) row.version = version;
    }
    return {};
  }
  base::Status SaveCursor(const base::Context&, const std::string& c) override {
    saved_cursors.push_back(c);
    cursor = c;
    return {};
  }
  // The id is logged before the optional failure, so the list also shows records whose report was
  // refused.
  base::Status Unreadable(const base::Context&, const v2::Record& m, const base::Error&) override {
    unreadable.push_back(m.id());
    if (refuse_unreadable) return base::Fail("disk full");
    return {};
  }

  // A dirty local record (a change not yet pushed).
  void AddDirty(Record r) {
    // Revision 0 is what clean rows carry, so a dirty row gets at least 1. A revision already set
    // is kept, which lets a caller raise it to mark a further change.
    r.dirty = true;
    r.revision = r.revision ? r.revision : 1;
    Put(r);
  }
  // Replaces a row in place, so a changed record keeps its turn in the order of Pending, and ids
  // stay unique.
  void Put(const Record& r) {
    for (auto& row : records) {
      if (row.id == r.id) {
        row = r;
        return;
      }
    }
    records.push_back(r);
  }
  void Erase(const std::string& id) {
    std::erase_if(records, [&](const Record& r) { return r.id == id; });
  }
  // The pointer leads into the records vector and holds only until rows are added or erased; tests
  // look a row up after the sync has ended.
  const Record* Find(const std::string& id) const {
    for (const auto& r : records) {
      if (r.id == id) return &r;
    }
    return nullptr;
  }

  // The order here is the order in which Pending hands records out, and so the order in which they
  // are sent.
  std::vector<Record> records;
  // Empty reads the feed from its start, as "0" does with the fake cloud.
  std::string cursor;
  bool refuse_unreadable = false;
  std::vector<int> pending_limits;
  std::vector<std::string> applied, pushed, rebased, saved_cursors, unreadable;
};

// The cloud's record service in memory: versions by id, a feed whose cursor is a position, and
// hooks that refuse what a test names.
class MemoryCloud : public Cloud {
 public:
  // The ids are logged before the error hook runs, so refused requests show up in put_requests as
  // well. An error from the hook fails the whole request with nothing stored; nullopt lets it
  // through.
  base::Result<v2::PutRecordsResponse> PutRecords(const base::Context&,
                                                  const v2::PutRecordsRequest& req) override {
    std::vector<std::string> ids;
    for (const auto& w : req.records()) ids.push_back(w.id());
    put_requests.push_back(ids);
    if (put_error) {
      if (auto e = put_error(req)) return base::Fail(*e);
    }
    v2::PutRecordsResponse resp;
    for (const auto& w : req.records()) {
      auto* result = resp.add_results();
      result->set_id(w.id());
      // An id seen for the first time starts at version 0, so a record the cloud never had is
      // taken with expected version 0 and becomes version 1.
      int64_t& v = versions[w.id()];
      if (w.expected_version() != v || always_conflict) {
        result->set_conflict(true);
        continue;
      }
      result->set_version(++v);
      data_sizes.push_back(w.data().size());
      v2::Record m;
      m.set_id(w.id());
      m.set_type(w.type());
      m.set_conversation_id(w.conversation_id());
      m.set_version(v);
      m.set_data(w.data());
      // A taken write joins the feed like a change from anywhere else, so the syncer has to
      // recognise its own writes by their version.
      feed.push_back(m);
    }
    // The writes above are already stored at this point; just the answer is one result short.
    if (drop_a_result && resp.results_size() > 0) resp.mutable_results()->RemoveLast();
    return resp;
  }
  // Uses the same version check as PutRecords, but a deletion taken here adds nothing to the feed,
  // so a test never pulls back a deletion it pushed. deleted_versions keeps the version each taken
  // deletion expected.
  base::Result<v2::DeleteRecordsResponse> DeleteRecords(
      const base::Context&, const v2::DeleteRecordsRequest& req) override {
    std::vector<std::string> ids;
    for (const auto& d : req.records()) ids.push_back(d.id());
    delete_requests.push_back(ids);
    if (delete_error) {
      if (auto e = delete_error(req)) return base::Fail(*e);
    }
    v2::DeleteRecordsResponse resp;
    for (const auto& d : req.records()) {
      auto* result = resp.add_results();
      result->set_id(d.id());
      int64_t& v = versions[d.id()];
      if (d.expected_version() != v) {
        result->set_conflict(true);
        continue;
      }
      result->set_version(++v);
      deleted_versions.push_back(d.expected_version());
    }
    return resp;
  }
  // A cursor is the decimal index of the next feed entry. With 1200 entries and a limit of 500,
  // the requests "", "500" and "1000" are answered with "500", "1000" and "1200", the last without
  // more.
  base::Result<v2::ListChangesResponse> ListChanges(const base::Context&,
                                                    const v2::ListChangesRequest& req) override {
    list_cursors.push_back(req.cursor());
    if (list_error) return base::Fail(*list_error);
    EXPECT_EQ(req.limit(), kPullLimit);
    size_t at = req.cursor().empty() ? 0 : std::stoul(req.cursor());
    v2::ListChangesResponse resp;
    size_t end = std::min(feed.size(), at + static_cast<size_t>(req.limit()));
    for (size_t i = at; i < end; ++i) *resp.add_records() = feed[i];
    resp.set_next_cursor(std::to_string(end));
    resp.set_has_more(end < feed.size());
    // Hands back the request's own cursor and claims there is more, while the page's records are
    // still delivered.
    if (stuck_cursor) {
      resp.set_next_cursor(req.cursor());
      resp.set_has_more(true);
    }
    return resp;
  }

  // A change made elsewhere: the record at its next version, in the feed.
  void ChangeElsewhere(v2::Record m, const google::protobuf::Message* content) {
    // The version is raised here, so the first change to an unknown id is version 1. No request is
    // logged and no hook runs. A null content leaves the data empty, as for a deletion.
    m.set_version(++versions[m.id()]);
    if (content) m.set_data(content->SerializeAsString());
    feed.push_back(m);
  }

  std::map<std::string, int64_t> versions;
  std::vector<v2::Record> feed;
  std::function<std::optional<base::Error>(const v2::PutRecordsRequest&)> put_error;
  std::function<std::optional<base::Error>(const v2::DeleteRecordsRequest&)> delete_error;
  std::optional<base::Error> list_error;
  // Reports a conflict even where the versions match, so no round can settle it.
  bool always_conflict = false;
  bool drop_a_result = false;
  bool stuck_cursor = false;
  std::vector<std::vector<std::string>> put_requests, delete_requests;
  std::vector<std::string> list_cursors;
  // Byte sizes of the writes that were taken; refused and conflicting ones are missing.
  std::vector<size_t> data_sizes;
  std::vector<int64_t> deleted_versions;
};

class SyncerTest : public ::testing::Test {
 protected:
  // The syncer is built anew for each call, so whatever a second sync remembers comes from local_
  // and cloud_.
  base::Status Sync() { return Syncer{cloud_, local_, "org"}.Sync(ctx_, counts_); }
  // Records per PutRecords request, refused ones included, over all syncs of the test so far.
  std::vector<size_t> PutSizes() const {
    std::vector<size_t> sizes;
    for (const auto& r : cloud_.put_requests) sizes.push_back(r.size());
    return sizes;
  }

  base::Context ctx_ = base::Context::Background();
  MemoryCloud cloud_;
  MemoryLocal local_;
  Counts counts_;
};

// An empty batch ends the push without a request. The pull still asks for one page and saves its
// cursor, although it is unchanged, and with no conflict and nothing rebased there is no second
// round.
TEST_F(SyncerTest, NothingToDoAsksOnceForEach) {
  local_.cursor = "0";
  ASSERT_TRUE(Sync());
  EXPECT_THAT(local_.pending_limits, ElementsAre(100));
  EXPECT_THAT(cloud_.list_cursors, ElementsAre("0"));
  EXPECT_THAT(local_.saved_cursors, ElementsAre("0"));
  EXPECT_EQ(counts_, Counts{});
}

// The second Pending call may return 150 rows, but a batch stops at 100. The fourth, with limit
// 250 + 100, returns nothing and ends the push.
TEST_F(SyncerTest, PushesInRequestsOfAHundredAndAsksForSeenPlusAHundred) {
  for (int i = 0; i < 250; ++i) {
    local_.AddDirty({.id = Id(i), .type = v2::RECORD_TYPE_TURN, .content = Turn("q")});
  }
  ASSERT_TRUE(Sync());
  EXPECT_THAT(PutSizes(), ElementsAre(100, 100, 50));
  // The first three calls already return only unpushed records, but the limits stay seen + 100.
  EXPECT_THAT(local_.pending_limits, ElementsAre(100, 200, 300, 350));
  EXPECT_EQ(counts_.pushed, 250);
  EXPECT_EQ(counts_.pulled, 0);  // our own writes come back at the versions we hold
}

// The chunk of three is refused, then each record alone, which makes four requests. The next
// Pending call, with limit 3 + 100, returns the same three rows; all are in the seen set, so the
// batch is empty and the push ends instead of sending them forever. Held records start no new
// round.
TEST_F(SyncerTest, AStillPendingRecordIsSentOncePerPush) {
  cloud_.put_error = [](const v2::PutRecordsRequest&) {
    return std::optional(base::Error::Rpc(base::Code::kPermissionDenied, "no"));
  };
  for (int i = 0; i < 3; ++i) {
    local_.AddDirty({.id = Id(i), .type = v2::RECORD_TYPE_TURN, .content = Turn("q")});
  }
  ASSERT_TRUE(Sync());
  EXPECT_THAT(PutSizes(), ElementsAre(3, 1, 1, 1));
  EXPECT_THAT(local_.pending_limits, ElementsAre(100, 103));
  EXPECT_EQ(counts_.held, 3);
  EXPECT_EQ(local_.records.size(), 3u);
  EXPECT_TRUE(local_.records[0].dirty);
}

TEST_F(SyncerTest, ChunksHoldAtMostSixMebibytesOfData) {
  // Turn contents of exactly 1,048,576 bytes: the question "q" (3 bytes) and an answer field
  // whose tag and length take 4.
  for (int i = 0; i < 7; ++i) {
    // Six of these add up to 6,291,456 bytes, exactly kMaxBatchData. A chunk closes when the next
    // record would exceed the limit, not when it reaches it, so the sixth still fits and the
    // seventh opens a second request.
    local_.AddDirty(
        {.id = Id(i), .type = v2::RECORD_TYPE_TURN, .content = Turn("q", kMaxDataSize - 3 - 4)});
  }
  ASSERT_TRUE(Sync());
  EXPECT_THAT(PutSizes(), ElementsAre(6, 1));
  ASSERT_EQ(cloud_.data_sizes.size(), 7u);
  EXPECT_EQ(cloud_.data_sizes[0], kMaxDataSize);
}

TEST_F(SyncerTest, ARefusedChunkIsResentOneByOneAndTheRefusedOnesAreHeld) {
  const std::string bad = Id(1);
  // Any request with more than one record is refused, so the first answer does not tell which
  // record is at fault; the single resends do.
  cloud_.put_error = [&](const v2::PutRecordsRequest& req) -> std::optional<base::Error> {
    if (req.records_size() > 1 || req.records(0).id() == bad) {
      return base::Error::Rpc(base::Code::kInvalidArgument, "bad record");
    }
    return std::nullopt;
  };
  for (int i = 0; i < 3; ++i) {
    local_.AddDirty({.id = Id(i), .type = v2::RECORD_TYPE_TURN, .content = Turn("q")});
  }
  ASSERT_TRUE(Sync());
  EXPECT_THAT(PutSizes(), ElementsAre(3, 1, 1, 1));
  EXPECT_EQ(counts_.pushed, 2);
  EXPECT_EQ(counts_.held, 1);
  EXPECT_TRUE(local_.Find(bad)->dirty);
  EXPECT_FALSE(local_.Find(Id(0))->dirty);
}

// For a write, NotFound is a refusal like the others, so the row stays. For a deletion sent alone
// it means the goal is already reached, so the row goes and counts as pushed. The deletion has
// version 3 because one at version 0 would be dropped without asking the cloud.
TEST_F(SyncerTest, NotFoundHoldsAWriteButCompletesADeletion) {
  cloud_.put_error = [](const v2::PutRecordsRequest&) {
    return std::optional(base::Error::Rpc(base::Code::kNotFound, "gone"));
  };
  cloud_.delete_error = [](const v2::DeleteRecordsRequest&) {
    return std::optional(base::Error::Rpc(base::Code::kNotFound, "gone"));
  };
  local_.AddDirty({.id = Id(1), .type = v2::RECORD_TYPE_TURN, .content = Turn("q")});
  local_.AddDirty({.id = Id(2), .type = v2::RECORD_TYPE_TURN, .version = 3, .deleted = true});
  ASSERT_TRUE(Sync());
  EXPECT_EQ(counts_.held, 1);
  EXPECT_EQ(counts_.pushed, 1);
  EXPECT_NE(local_.Find(Id(1)), nullptr);
  EXPECT_EQ(local_.Find(Id(2)), nullptr);
}

// The rows are added as 2, 3, 1 but finish as 3, 1, 2: the version 0 deletion is settled while the
// batch is sorted, before any request, then writes go out, then deletions. The dropped one is not
// counted, which leaves pushed at 2.
TEST_F(SyncerTest, WritesGoBeforeDeletionsAndANeverPushedDeletionIsDroppedSilently) {
  cloud_.versions[Id(2)] = 5;
  local_.AddDirty({.id = Id(2), .type = v2::RECORD_TYPE_TURN, .version = 5, .deleted = true});
  local_.AddDirty({.id = Id(3), .type = v2::RECORD_TYPE_TURN, .deleted = true});
  local_.AddDirty({.id = Id(1), .type = v2::RECORD_TYPE_TURN, .content = Turn("q")});
  ASSERT_TRUE(Sync());
  EXPECT_THAT(local_.pushed, ElementsAre(Id(3), Id(1), Id(2)));
  EXPECT_THAT(cloud_.delete_requests, ElementsAre(ElementsAre(Id(2))));
  EXPECT_THAT(cloud_.deleted_versions, ElementsAre(5));
  EXPECT_EQ(counts_.pushed, 2);
  ASSERT_EQ(local_.records.size(), 1u);
  EXPECT_FALSE(local_.Find(Id(1))->dirty);
}

// The record is held before any request is built, so the cloud sees a single request with just the
// good one.
TEST_F(SyncerTest, ARecordThatDoesNotEncodeIsHeldAndTheRestGoes) {
  local_.AddDirty({.id = "not-a-uuid", .type = v2::RECORD_TYPE_TURN, .content = Turn("q")});
  local_.AddDirty({.id = Id(1), .type = v2::RECORD_TYPE_TURN, .content = Turn("q")});
  ASSERT_TRUE(Sync());
  EXPECT_EQ(counts_.held, 1);
  EXPECT_EQ(counts_.pushed, 1);
  EXPECT_THAT(PutSizes(), ElementsAre(1));
}

// The local turn expects version 0 while the cloud holds 1, so the push leaves it dirty. The pull
// then finds version 1 above 0 on a dirty row, counts the conflict there and, as turns have no
// clock, applies the cloud's copy.
TEST_F(SyncerTest, APushConflictOnATurnTakesTheCloudsTurn) {
  const std::string id = Id(1);
  v2::Record m;
  m.set_id(id);
  m.set_type(v2::RECORD_TYPE_TURN);
  auto theirs = Turn("theirs");
  cloud_.ChangeElsewhere(m, theirs.get());
  local_.AddDirty({.id = id, .type = v2::RECORD_TYPE_TURN, .content = Turn("mine")});
  ASSERT_TRUE(Sync());
  EXPECT_EQ(counts_.conflicts, 1);
  EXPECT_EQ(counts_.pulled, 1);
  EXPECT_EQ(counts_.pushed, 0);
  // The conflicted record comes back once more in the first round; the second finds nothing.
  EXPECT_THAT(local_.pending_limits, ElementsAre(100, 101, 100));
  const Record* r = local_.Find(id);
  EXPECT_FALSE(r->dirty);
  EXPECT_EQ(dynamic_cast<v2::TurnContent*>(r->content.get())->question(), "theirs");
}

// One row of the conflict table. kept means the local side wins: it is rebased and then pushed in
// the next round.
struct ConflictCase {
  const char* name;
  int64_t local_ms;   // the dirty local conversation's clock; -1: a queued local deletion
  int64_t remote_ms;  // the cloud's; -1: the cloud deleted it
  bool kept;
};

class ConversationConflicts : public SyncerTest,
                              public ::testing::WithParamInterface<ConflictCase> {};

// The push expects version 1 against the cloud's 2 and conflicts, and the pull then decides. If
// the local side is kept, it is rebased to 2 and the second round brings the cloud to 3; otherwise
// the cloud's record is applied and nothing is left to push. Either way the conflict is counted
// once.
TEST_P(ConversationConflicts, FollowTheRule) {
  const auto& c = GetParam();
  const std::string id = Id(1);
  // Both sides start from version 1; the cloud moves to 2.
  cloud_.versions[id] = 1;
  v2::Record m;
  m.set_id(id);
  m.set_type(v2::RECORD_TYPE_CONVERSATION);
  m.set_conversation_id(id);
  if (c.remote_ms < 0) {
    // A deletion travels as a record with the deleted mark and no content.
    m.set_deleted(true);
    cloud_.ChangeElsewhere(m, nullptr);
  } else {
    auto theirs = Conversation("theirs", c.remote_ms);
    cloud_.ChangeElsewhere(m, theirs.get());
  }
  if (c.local_ms < 0) {
    local_.AddDirty({.id = id,
                     .type = v2::RECORD_TYPE_CONVERSATION,
                     .conversation_id = id,
                     .version = 1,
                     .deleted = true});
  } else {
    local_.AddDirty({.id = id,
                     .type = v2::RECORD_TYPE_CONVERSATION,
                     .conversation_id = id,
                     .version = 1,
                     .content = Conversation("mine", c.local_ms)});
  }
  cloud_.put_requests.clear();
  ASSERT_TRUE(Sync());
  EXPECT_EQ(counts_.conflicts, 1);
  if (c.kept) {
    EXPECT_THAT(local_.rebased, ElementsAre(id));
    EXPECT_EQ(counts_.pulled, 0);
    // The next round sent the local side over the cloud's version 2.
    EXPECT_EQ(cloud_.versions[id], 3);
    EXPECT_EQ(counts_.pushed, 1);
    // The queued deletion expects the rebased version 2, not the 1 it was made with; with 1 it
    // would conflict again.
    if (c.local_ms < 0) {
      EXPECT_THAT(cloud_.deleted_versions, ElementsAre(2));
    }
  } else {
    EXPECT_TRUE(local_.rebased.empty());
    EXPECT_EQ(counts_.pulled, 1);
    const Record* r = local_.Find(id);
    if (c.remote_ms < 0) {
      EXPECT_EQ(r, nullptr);
    } else {
      ASSERT_NE(r, nullptr);
      EXPECT_FALSE(r->dirty);
      EXPECT_EQ(dynamic_cast<v2::ConversationContent*>(r->content.get())->title(), "theirs");
    }
  }
}

// The tie goes to the cloud because the rule asks for a strictly later local clock. The year 9999
// case needs times compared as seconds: a 64-bit count of nanoseconds since 1970 ends in 2262.
INSTANTIATE_TEST_SUITE_P(Cases, ConversationConflicts,
                         ::testing::Values(ConflictCase{"local later", 2000, 1000, true},
                                           ConflictCase{"tie goes to the cloud", 1000, 1000, false},
                                           ConflictCase{"cloud later", 1000, 2000, false},
                                           ConflictCase{"cloud in year 9999", 2000,
                                                        253'402'300'799'000, false},
                                           ConflictCase{"cloud deletion wins", 2000, -1, false},
                                           ConflictCase{"local deletion is kept", -1, 2000, true}),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           // GoogleTest allows only letters, digits and underscores in parameter
                           // names, so the spaces of the readable names are replaced.
                           std::replace(n.begin(), n.end(), ' ', '_');
                           return n;
                         });

// The local side where this computer changes a record right after each read of it, `changes`
// times, to a copy older than the cloud's: the write of the pulled record then finds it changed.
class ChangedWhileMerging : public MemoryLocal {
 public:
  // Plays the losing side of the race: while changes remain, the row is altered and false is
  // returned with the pulled record unwritten. After that the inherited version applies it.
  base::Result<bool> ApplyIfUnchanged(const base::Context& ctx, const Record& r,
                                      const std::optional<Record>& seen) override {
    if (changes == 0) return MemoryLocal::ApplyIfUnchanged(ctx, r, seen);
    --changes;
    // The row must already exist, since the result of Find is used unchecked.
    Record here = *Find(r.id);
    // 1500 lies after the first copy's 1000 and before the cloud's 2000, so the new local change
    // still loses by the rule and the merge tries to apply again.
    here.content = Conversation("here", 1500);
    ++here.revision;
    AddDirty(here);
    return false;
  }
  // How many of the coming writes of a pulled record still find the row changed.
  int changes = 0;
};

// changes is how many merges are disturbed; synced tells whether one is left over to apply the
// record.
struct MergeCase {
  const char* name;
  int changes;
  bool synced;
};

class MergeAgain : public SyncerTest, public ::testing::WithParamInterface<MergeCase> {};

// With one change, the first merge sees a clean row and fails to write; the second sees the dirty
// "here" copy, counts the conflict and applies the cloud's. With three changes the fourth merge
// succeeds. With four, the last allowed merge fails too and the sync ends with an error.
TEST_P(MergeAgain, AfterALocalChangeByTheRuleUntilTheLastMerge) {
  const auto& c = GetParam();
  const std::string id = Id(1);
  ChangedWhileMerging local;
  local.changes = c.changes;
  // Put rather than AddDirty: the row starts clean, so the push sends nothing and the conflict
  // comes solely from the change made during the merge.
  local.Put({.id = id,
             .type = v2::RECORD_TYPE_CONVERSATION,
             .conversation_id = id,
             .version = 1,
             .content = Conversation("first", 1000)});
  cloud_.versions[id] = 1;
  v2::Record m;
  m.set_id(id);
  m.set_type(v2::RECORD_TYPE_CONVERSATION);
  m.set_conversation_id(id);
  auto theirs = Conversation("theirs", 2000);
  cloud_.ChangeElsewhere(m, theirs.get());

  // The fixture's Sync() is bound to local_, so the syncer is built here with the racing local
  // side.
  base::Status s = Syncer{cloud_, local, "org"}.Sync(ctx_, counts_);
  EXPECT_EQ(counts_.conflicts, 1);  // once, however often it was merged
  const Record* r = local.Find(id);
  ASSERT_NE(r, nullptr);
  const std::string title = dynamic_cast<v2::ConversationContent*>(r->content.get())->title();
  if (c.synced) {
    ASSERT_TRUE(s) << s.error().Message();
    EXPECT_EQ(counts_.pulled, 1);
    EXPECT_EQ(title, "theirs");
    EXPECT_FALSE(r->dirty);
    EXPECT_THAT(local.saved_cursors, ElementsAre("1"));
  } else {
    EXPECT_FALSE(s);
    EXPECT_TRUE(local.applied.empty());
    EXPECT_EQ(title, "here");
    EXPECT_TRUE(r->dirty);
    // The page is pulled again by the next sync.
    EXPECT_TRUE(local.saved_cursors.empty());
  }
}

// With kMaxMerges at 4 these are 1, 3 and 4 changes, which puts the limit between the last two.
INSTANTIATE_TEST_SUITE_P(Cases, MergeAgain,
                         ::testing::Values(MergeCase{"Once", 1, true},
                                           MergeCase{"AtAllButTheLastMerge", kMaxMerges - 1, true},
                                           MergeCase{"AtEveryMerge", kMaxMerges, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Pushed has set the row to version 1 by the time the pull meets the same version, and a record
// that is not newer is skipped before the dirty mark or the conflict rule matters. The empty
// applied list covers both syncs.
TEST_F(SyncerTest, OurOwnWriteComingBackChangesNothing) {
  local_.AddDirty({.id = Id(1), .type = v2::RECORD_TYPE_TURN, .content = Turn("q")});
  ASSERT_TRUE(Sync());
  ASSERT_TRUE(Sync());  // the feed now holds the echo at the version we have
  EXPECT_EQ(counts_, Counts{});
  EXPECT_TRUE(local_.applied.empty());
}

// 1200 records make pages of 500, 500 and 200. Saving after each page lets a sync that breaks off
// later resume from the last complete one.
TEST_F(SyncerTest, PullsInPagesAndSavesTheCursorAfterEach) {
  for (int i = 0; i < 1200; ++i) {
    v2::Record m;
    m.set_id(Id(i));
    m.set_type(v2::RECORD_TYPE_TURN);
    auto t = Turn("q");
    cloud_.ChangeElsewhere(m, t.get());
  }
  ASSERT_TRUE(Sync());
  EXPECT_THAT(cloud_.list_cursors, ElementsAre("", "500", "1000"));
  EXPECT_THAT(local_.saved_cursors, ElementsAre("500", "1000", "1200"));
  EXPECT_EQ(counts_.pulled, 1200);
}

// The page is merged and its cursor saved before the check, hence the one pulled record and the
// saved "0". Without the check the pull would ask for the same page endlessly.
TEST_F(SyncerTest, MoreWithoutANewCursorFailsAfterApplyingThePage) {
  v2::Record m;
  m.set_id(Id(1));
  m.set_type(v2::RECORD_TYPE_TURN);
  auto t = Turn("q");
  cloud_.ChangeElsewhere(m, t.get());
  cloud_.stuck_cursor = true;
  local_.cursor = "0";
  auto s = Sync();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), "sync: more changes without a new cursor");
  EXPECT_EQ(counts_.pulled, 1);
  EXPECT_THAT(local_.saved_cursors, ElementsAre("0"));
}

// Type 9 does not decode. Once the local side has been told, the record counts as dealt with: the
// good one after it is applied and the cursor moves past both.
TEST_F(SyncerTest, UnreadableRecordsAreToldAndSkipped) {
  v2::Record bad;
  bad.set_id(Id(1));
  bad.set_type(static_cast<v2::RecordType>(9));
  cloud_.ChangeElsewhere(bad, nullptr);
  v2::Record good;
  good.set_id(Id(2));
  good.set_type(v2::RECORD_TYPE_TURN);
  auto t = Turn("q");
  cloud_.ChangeElsewhere(good, t.get());
  ASSERT_TRUE(Sync());
  EXPECT_EQ(counts_.unreadable, 1);
  EXPECT_EQ(counts_.pulled, 1);
  EXPECT_THAT(local_.unreadable, ElementsAre(Id(1)));
  EXPECT_THAT(local_.saved_cursors, ElementsAre("2"));

  local_.refuse_unreadable = true;
  // Rewinding the cursor brings the bad record back. This time the local side cannot keep it, so
  // the sync fails rather than pass over it; the count is raised before that and, after the reset,
  // stands at 1.
  local_.cursor = "";
  auto s = Sync();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), "keep unreadable record " + Id(1) + ": disk full");
  EXPECT_EQ(counts_.unreadable, 1);
}

// Unavailable is not a refusal, so the error comes back with its code and message untouched, and
// the push made before it stays counted. In the second sync the failed chunk of two is not split
// either; the leading 1 in the sizes is the request of the first sync.
TEST_F(SyncerTest, OtherCloudFailuresEndTheSyncUnchangedWithTheCountsSoFar) {
  local_.AddDirty({.id = Id(1), .type = v2::RECORD_TYPE_TURN, .content = Turn("q")});
  cloud_.list_error = base::Error::Rpc(base::Code::kUnavailable, "down");
  auto s = Sync();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().code(), base::Code::kUnavailable);
  EXPECT_EQ(s.error().Message(), cloud_.list_error->Message());
  EXPECT_EQ(counts_.pushed, 1);

  cloud_.list_error.reset();
  cloud_.put_error = [](const v2::PutRecordsRequest&) {
    return std::optional(base::Error("connection reset"));  // no code: Unknown, not refused
  };
  local_.AddDirty({.id = Id(2), .type = v2::RECORD_TYPE_TURN, .content = Turn("q")});
  local_.AddDirty({.id = Id(3), .type = v2::RECORD_TYPE_TURN, .content = Turn("q")});
  s = Sync();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), "connection reset");
  EXPECT_THAT(PutSizes(), ElementsAre(1, 2));  // not resent one by one
}

// Results are matched to records by position, so a short answer cannot be assigned. The count is
// checked before any row is marked, and both rows stay dirty although the cloud stored them.
TEST_F(SyncerTest, AResultCountThatDiffersEndsTheSync) {
  cloud_.drop_a_result = true;
  local_.AddDirty({.id = Id(1), .type = v2::RECORD_TYPE_TURN, .content = Turn("q")});
  local_.AddDirty({.id = Id(2), .type = v2::RECORD_TYPE_TURN, .content = Turn("q")});
  auto s = Sync();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), "sync: 1 results for 2 records");
}

// Running out of rounds is not an error: the sync succeeds and the record stays pending. The feed
// is empty here, so no pull can resolve the conflict, and each of the four rounds makes one put
// and one list request.
TEST_F(SyncerTest, StopsAfterFourRoundsOfConflicts) {
  cloud_.always_conflict = true;
  local_.AddDirty({.id = Id(1), .type = v2::RECORD_TYPE_TURN, .content = Turn("q")});
  ASSERT_TRUE(Sync());
  EXPECT_EQ(cloud_.put_requests.size(), 4u);
  EXPECT_EQ(cloud_.list_cursors.size(), 4u);
}

// The write left with revision 1 and the row is at 2 when the answer arrives, so Pushed moves the
// version and leaves the row dirty. The id is already in the seen set and is not sent again in
// this push, and the echo at version 1 is not newer, so the change survives the pull and waits for
// the next sync.
TEST_F(SyncerTest, AChangeDuringThePushStaysPendingOnTheNewVersion) {
  local_.AddDirty({.id = Id(1), .type = v2::RECORD_TYPE_TURN, .content = Turn("q")});
  cloud_.put_error = [&](const v2::PutRecordsRequest&) -> std::optional<base::Error> {
    local_.records[0].revision = 2;  // the row changed while the write was on its way
    cloud_.put_error = nullptr;
    return std::nullopt;
  };
  ASSERT_TRUE(Sync());
  const Record* r = local_.Find(Id(1));
  EXPECT_TRUE(r->dirty);
  EXPECT_EQ(r->version, 1);
}

}  // namespace
}  // namespace ostrel::sync

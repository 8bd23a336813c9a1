// The joined retrieval over scripted locations: fusion, reranking, time limits on an injected
// clock, failures, card queries and routing by id.
#include "retrieval/multi.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "index/errors.h"

namespace ostrel::retrieval {
namespace {

using index::SearchHit;

// Raised once by the thread that reaches a point; waited for by the test.
class Latch {
 public:
  // The flag stays up, so a Wait that comes after Raise returns at once and the two threads may
  // reach the latch in either order.
  void Raise() {
    std::lock_guard l(mu_);
    up_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return up_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool up_ = false;
};

// Blocks until the context ends; reports that it started.
base::Error WaitForEnd(const base::Context& ctx, Latch& started) {
  started.Raise();
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock l(mu);
  // The predicate is never true and nothing notifies this local cv, so the context's end alone
  // lets the wait go. That is also why Err() can be dereferenced on the next line.
  ctx.Wait(l, cv, [] { return false; });
  return *ctx.Err();
}

// Answers from public fields that a test fills in before it searches. They have no lock, so they
// must be set before a search thread starts. The prefix goes in front of most answers, which shows
// the location that gave them.
class Scripted : public index::Retrieval {
 public:
  // With the prefix "cloud:" and 2 hits, the ids are "cloud:d0" and "cloud:d1" and the names
  // "cloud:n0" and "cloud:n1". The default of 0 leaves the results empty.
  explicit Scripted(std::string prefix, int hits = 0) : prefix_(std::move(prefix)) {
    for (int i = 0; i < hits; ++i) {
      results.hits.push_back({.document_id = prefix_ + "d" + std::to_string(i),
                              .name = prefix_ + "n" + std::to_string(i)});
    }
  }
  base::Result<std::string> Document(const base::Context&, std::string_view id) override {
    return prefix_ + "doc " + std::string(id);
  }
  base::Result<std::vector<index::Figure>> Figures(const base::Context&, std::string_view,
                                                   int32_t) override {
    return std::vector<index::Figure>{{prefix_ + "fig", {}}};
  }
  base::Result<std::string> Index(const base::Context&, const index::IndexArguments& a) override {
    return prefix_ + "index " + a.source_id;
  }
  base::Result<std::vector<agent::SourcePage>> ReadPages(const base::Context&, std::string_view id,
                                                         const std::vector<int32_t>&) override {
    return std::vector<agent::SourcePage>{{.citation = {std::string(id), 0}}};
  }
  base::Result<index::SearchResults> Search(const base::Context& ctx,
                                            const index::SearchArguments&) override {
    // slow is looked at before failure, so a location with both set waits for its context and
    // never gives the scripted error.
    if (slow) return base::Fail(WaitForEnd(ctx, started));
    if (failure) {
      // Told before the failure is returned, so a test can wait until it is in hand.
      failed.Raise();
      return base::Fail(*failure);
    }
    return results;
  }
  base::Result<index::FoundDocuments> FindDocuments(const base::Context& ctx,
                                                    const index::FindArguments&) override {
    if (slow) return base::Fail(WaitForEnd(ctx, started));
    // Unlike Search, this does not raise failed, so a test must not wait on that latch around a
    // card query.
    if (failure) return base::Fail(*failure);
    return found;
  }

  base::Result<index::FoundDocuments> Entity(const base::Context&,
                                             const index::EntityArguments&) override {
    // Entity looks at failure but not at slow: it answers at once even in a location scripted to
    // hang.
    if (failure) return base::Fail(*failure);
    return entity;
  }

  index::SearchResults results;
  index::FoundDocuments found;
  index::FoundDocuments entity;
  std::optional<base::Error> failure;
  bool slow = false;
  // Raised by a slow Search or FindDocuments and never lowered. A second slow call on the same
  // object would find it already up, so each timed test starts from a new Fixture.
  Latch started;
  Latch failed;  // raised when Search returns its failure

 private:
  std::string prefix_;
};

// Scores each document by a fixed table, or waits for its context, or gives too few scores.
class ScriptedReranker : public llm::Reranker {
 public:
  base::Result<std::vector<double>> Rerank(const base::Context& ctx, std::string_view query,
                                           std::span<const std::string> documents) override {
    // The parameters hide the fields of the same names, hence this->. The documents are copied
    // because the span is only a view of the caller's strings, and the test reads them after the
    // call is over.
    this->query = query;
    this->documents.assign(documents.begin(), documents.end());
    if (slow) return base::Fail(WaitForEnd(ctx, started));
    std::vector<double> scores;
    // The score of a document is its position: 20 documents get 0 to 19, so sorting by score turns
    // the fused order around.
    for (size_t i = 0; i < documents.size(); ++i) scores.push_back(static_cast<double>(i));
    // Needs at least one document, since pop_back on an empty vector is undefined.
    if (short_by_one) scores.pop_back();
    return scores;
  }
  std::string query;
  std::vector<std::string> documents;
  bool slow = false;
  bool short_by_one = false;
  Latch started;
};

// clock has to be declared before ctx, whose initializer uses it; members are initialized in the
// order of declaration. The locations and the reranker are shared with what Both returns, so a
// test can still script and inspect them after joining.
struct Fixture {
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
  base::Context ctx = base::WithClock(base::Context::Background(), clock);
  std::shared_ptr<Scripted> local = std::make_shared<Scripted>("", 10);
  std::shared_ptr<Scripted> cloud = std::make_shared<Scripted>("cloud:", 10);
  std::shared_ptr<ScriptedReranker> reranker = std::make_shared<ScriptedReranker>();
  std::unique_ptr<index::Retrieval> Both(bool rerank = true) {
    return Multi({{std::string(kThisComputer), "", local, kLocalTimeout},
                  {std::string(kCloudStorage), "cloud:", cloud, kCloudTimeout}},
                 rerank ? reranker : nullptr);
  }
};

std::vector<std::string> Ids(const std::vector<SearchHit>& hits) {
  std::vector<std::string> ids;
  for (const auto& h : hits) ids.push_back(h.document_id);
  return ids;
}

TEST(MultiSearch, FusionInterleavesAndTheRerankerOrdersAll) {
  Fixture f;
  auto found = f.Both()->Search(f.ctx, {.query = "q"});
  ASSERT_TRUE(found) << found.error().Message();
  // 10 hits from each location make 20, which is under kRerankCount, so none is cut before the
  // reranker.
  ASSERT_EQ(f.reranker->documents.size(), 20u);
  EXPECT_EQ(f.reranker->query, "q");
  // These hits carry only an id and a name, so the text to rank is the name and a newline. Hits of
  // equal rank come in the order of the locations: this computer's first, then the cloud's.
  EXPECT_EQ(f.reranker->documents[0], "n0\n");
  EXPECT_EQ(f.reranker->documents[1], "cloud:n0\n");
  // Scores rise with the fused position, so the last fused hits come first.
  EXPECT_EQ(Ids(found->hits),
            (std::vector<std::string>{"cloud:d9", "d9", "cloud:d8", "d8", "cloud:d7", "d7",
                                      "cloud:d6", "d6", "cloud:d5", "d5"}));
  EXPECT_EQ(found->hits[0].location, "Cloud storage");
  EXPECT_EQ(found->hits[1].location, "This computer");
}

TEST(MultiSearch, WrongScoreCountOrSlowRerankerKeepsFusedOrder) {
  const std::vector<std::string> fused = {"d0", "cloud:d0", "d1", "cloud:d1", "d2", "cloud:d2",
                                          "d3", "cloud:d3", "d4", "cloud:d4"};
  {
    Fixture f;
    // The reranker gives 19 scores for 20 documents. They cannot be matched to the hits, so the
    // expected result is the first ten of the fused order, five from each location.
    f.reranker->short_by_one = true;
    auto found = f.Both()->Search(f.ctx, {.query = "q"});
    ASSERT_TRUE(found);
    EXPECT_EQ(Ids(found->hits), fused);
  }
  {
    Fixture f;
    f.reranker->slow = true;
    auto joined = f.Both();
    base::Result<index::SearchResults> found;
    std::thread t([&] { found = joined->Search(f.ctx, {.query = "q"}); });
    // The reranker's limit counts from its own start, after both locations have answered. Moving
    // the clock before this point would use up time that is not yet being measured.
    f.reranker->started.Wait();
    f.clock->Advance(kRerankTimeout - std::chrono::milliseconds(1));
    f.clock->Advance(std::chrono::milliseconds(1));
    // The thread writes found, so it is read only after the join. The same holds in the other
    // threaded tests.
    t.join();
    ASSERT_TRUE(found) << found.error().Message();
    EXPECT_EQ(Ids(found->hits), fused);
  }
}

TEST(MultiSearch, SlowCloudIsSkippedAtItsLimit) {
  Fixture f;
  f.cloud->slow = true;
  auto joined = f.Both(/*rerank=*/false);
  base::Result<index::SearchResults> found;
  std::thread t([&] { found = joined->Search(f.ctx, {.query = "q"}); });
  f.cloud->started.Wait();
  // Past this computer's 4 seconds, short of the cloud's 8: the cloud still waits.
  f.clock->Advance(kCloudTimeout - std::chrono::milliseconds(1));
  // Brings the clock to exactly 8 seconds. No further step follows, so a limit longer than that
  // would leave the join below waiting.
  f.clock->Advance(std::chrono::milliseconds(1));
  t.join();
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(found->hits.size(), 10u);
  EXPECT_EQ(found->hits[0].location, "This computer");
  ASSERT_EQ(found->skipped.size(), 1u);
  EXPECT_EQ(found->skipped[0], (index::Skipped{"Cloud storage", "timeout"}));
}

TEST(MultiSearch, OutcomesOfTwoLocations) {
  enum Outcome { kAnswers, kTimesOut, kFails };
  struct Case {
    Outcome local, cloud;
    bool ok;
    std::string error;  // when not ok
    std::vector<index::Skipped> skipped;
  };
  // A timeout counts as an answer without hits, a failure does not. Two timeouts therefore still
  // succeed with nothing found, while a failure beside a timeout returns the failure's message.
  // When both fail, the first location's error is the one returned.
  const Case cases[] = {
      {kAnswers, kFails, true, "", {{"Cloud storage", "failed"}}},
      {kFails, kAnswers, true, "", {{"This computer", "failed"}}},
      {kTimesOut, kAnswers, true, "", {{"This computer", "timeout"}}},
      {kTimesOut,
       kTimesOut,
       true,
       "",
       {{"This computer", "timeout"}, {"Cloud storage", "timeout"}}},
      {kFails, kTimesOut, false, "local broke", {}},
      {kTimesOut, kFails, false, "cloud broke", {}},
      {kFails, kFails, false, "local broke", {}},
  };
  for (const Case& c : cases) {
    Fixture f;
    auto script = [](Scripted& s, Outcome o, const char* message) {
      if (o == kFails) s.failure = base::Error(message);
      // A location whose own limit passed answers with the deadline's end.
      if (o == kTimesOut) s.slow = true;
    };
    script(*f.local, c.local, "local broke");
    script(*f.cloud, c.cloud, "cloud broke");
    auto joined = f.Both(false);
    base::Result<index::SearchResults> found;
    std::thread t([&] { found = joined->Search(f.ctx, {.query = "q"}); });
    // The clock moves only once every location is waiting or has failed, so a failure is never
    // taken for a location whose limit had already passed.
    for (Scripted* s : {f.local.get(), f.cloud.get()}) {
      // A location that answers raises neither latch, so only the slow and the failing ones are
      // waited for.
      if (s->slow) s->started.Wait();
      if (s->failure) s->failed.Wait();
    }
    // One step of 8 seconds passes both limits, the 4 of this computer and the 8 of the cloud.
    f.clock->Advance(kCloudTimeout);
    t.join();
    // The outcomes print as their numbers, local first: "12" means this computer timed out and the
    // cloud failed. The check stands after the join because a fatal assertion returns from the
    // test, and destroying a thread that is still joinable ends the program.
    ASSERT_EQ(found.has_value(), c.ok) << c.local << c.cloud;
    if (!c.ok) {
      EXPECT_EQ(found.error().Message(), c.error);
      continue;
    }
    EXPECT_EQ(found->skipped, c.skipped) << c.local << c.cloud;
    EXPECT_EQ(found->hits.size(), c.local == kAnswers || c.cloud == kAnswers ? 10u : 0u);
  }
}

TEST(MultiSearch, OneLocationHasNoLimitAndNoLocationNames) {
  Fixture f;
  f.local->results.hits.resize(0);
  // 15 hits are more than the 10 returned. Id "14" coming first shows that the reranker saw the
  // whole list and not just its first ten.
  for (int i = 0; i < 15; ++i) f.local->results.hits.push_back({.document_id = std::to_string(i)});
  auto single =
      Multi({{std::string(kThisComputer), "", f.local, std::chrono::milliseconds(0)}}, f.reranker);
  auto found = single->Search(f.ctx, {.query = "q"});
  ASSERT_TRUE(found);
  ASSERT_EQ(found->hits.size(), 10u);
  EXPECT_EQ(found->hits[0].document_id, "14");
  EXPECT_EQ(found->hits[0].location, "");
  EXPECT_EQ(f.clock->Pending(), 0u);
}

TEST(MultiFind, MergesNewestFirstAndNeverFails) {
  Fixture f;
  auto match = [](std::string id, std::string date) {
    index::Match m;
    m.row.citation = {id, 0};
    m.row.values["date"] = date;
    m.file = id;
    m.path = id;
    return m;
  };
  // An empty date stands for a card without one. Such rows are expected after the dated ones, in
  // location order: l2, then cloud:c2.
  f.local->found.matches = {match("l1", "2024-03-02"), match("l2", "")};
  // "gone" belongs to no match, so the merged evidence must leave it out.
  f.local->found.evidence = {{"l1", 0}, {"l2", 0}, {"gone", 0}};
  f.local->found.undated = 2;
  f.cloud->found.matches = {match("cloud:c1", "2024-05-01"), match("cloud:c2", "")};
  // One truncated location is enough to mark the merged answer as truncated.
  f.cloud->found.truncated = true;
  auto found = f.Both()->FindDocuments(f.ctx, {});
  ASSERT_TRUE(found) << found.error().Message();
  std::vector<std::string> order;
  for (const auto& row : found->scan.rows) order.push_back(row.citation.document_id);
  EXPECT_EQ(order, (std::vector<std::string>{"cloud:c1", "l1", "l2", "cloud:c2"}));
  EXPECT_EQ(found->evidence, (std::vector<agent::Citation>{{"l1", 0}, {"l2", 0}}));
  EXPECT_EQ(found->undated, 2);
  EXPECT_TRUE(found->truncated);

  // Where Search would return the first error, a card query with every location failed still
  // succeeds, with no rows and both locations listed as skipped.
  Fixture broken;
  broken.local->failure = base::Error("a");
  broken.cloud->failure = base::Error("b");
  auto none = broken.Both()->FindDocuments(broken.ctx, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->scan.rows.empty());
  EXPECT_EQ(none->skipped, (std::vector<index::Skipped>{{"This computer", "failed"},
                                                        {"Cloud storage", "failed"}}));
}

TEST(MultiEntity, KeepsTwoHundredRowsInLocationOrder) {
  Fixture f;
  // 150 rows from each location make 300, over the cap of 200. All 150 local rows are kept and
  // then the first 50 of the cloud, so row 199 is cloud:c49.
  for (int i = 0; i < 150; ++i) {
    agent::ScanRow local_row, cloud_row;
    local_row.citation = {"l" + std::to_string(i), 0};
    cloud_row.citation = {"cloud:c" + std::to_string(i), 1};
    f.local->entity.scan.rows.push_back(local_row);
    f.local->entity.evidence.push_back(local_row.citation);
    f.cloud->entity.scan.rows.push_back(cloud_row);
    f.cloud->entity.evidence.push_back(cloud_row.citation);
  }
  auto found = f.Both()->Entity(f.ctx, {.name = "Rossi \"R\""});
  ASSERT_TRUE(found) << found.error().Message();
  ASSERT_EQ(found->scan.rows.size(), 200u);
  EXPECT_EQ(found->scan.rows[149].citation.document_id, "l149");
  EXPECT_EQ(found->scan.rows[150].citation.document_id, "cloud:c0");
  EXPECT_EQ(found->scan.rows[199].citation.document_id, "cloud:c49");
  EXPECT_EQ(found->evidence.size(), 200u);
  // The quotes inside the name are escaped, so the instruction still reads as one quoted argument.
  EXPECT_EQ(found->scan.instruction, "get_entity \"Rossi \\\"R\\\"\"");
  // Counts the documents of the rows that were kept, not of the 300 that were found.
  EXPECT_EQ(found->scan.documents, 200);
}

TEST(MultiRouting, IdsGoToTheirOwner) {
  Fixture f;
  auto joined = f.Both();
  // The id reaches its owner whole, with the prefix still on it: the scripted location adds its
  // own "cloud:" in front of "doc" and repeats the id as received.
  EXPECT_EQ(joined->Document(f.ctx, "cloud:x").value(), "cloud:doc cloud:x");
  EXPECT_EQ(joined->Document(f.ctx, "x").value(), "doc x");
  EXPECT_EQ(joined->Index(f.ctx, {.source_id = "cloud:s"}).value(), "cloud:index cloud:s");
  EXPECT_EQ(joined->Figures(f.ctx, "y", 0).value()[0].id, "fig");
  auto local_only = Multi({{std::string(kThisComputer), "", f.local, {}}}, nullptr);
  // No location here owns "cloud:" ids. The id is refused as not found and not handed to the
  // location with the empty prefix, which would have answered it.
  auto refused = local_only->ReadPages(f.ctx, "cloud:x", {0});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(index::kErrNotFound));
  EXPECT_EQ(KindOf("cloud:a"), "cloud");
  EXPECT_EQ(KindOf("a"), "local");
}

}  // namespace
}  // namespace ostrel::retrieval

// The record sync of one owner against the scripted cloud over loopback: 10,000 pending turns
// pushed, and 10,000 turns written elsewhere pulled, each beside the same row writes run bare
// through the sqlite3 library on a store file of its own in the same process (one statement per
// record, each in its own transaction as the sync's are); and the fitting of a 1.2 MB turn.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "cloud/client.h"
#include "cloud/records.h"
#include "engine/local_records.h"
#include "engine/turn_encoding.h"
#include "engine/turn_records.h"
#include "fakecloud/fake_cloud.h"
#include "fakecloud/record_feed.h"
#include "sync/record_service_cloud.h"

namespace ostrel::engine {
namespace {

namespace fs = std::filesystem;

// Measures a full sync in each direction and compares it with the same number of plain SQLite row
// writes. Each pass of a sync benchmark resets the shared scripted cloud, opens a fresh TempStore
// and puts the records on one side, all with the timer paused; then a Syncer joins
// RecordServiceCloud to LocalRecords and moves them across. The bare baselines let the store
// create the file, close it and reopen it through sqlite3. The last two benchmarks need neither
// cloud nor store and work on one oversized turn in memory.
constexpr int kRecords = 10'000;
// The bare pull baseline writes u-1 literally in its SQL, so the two must change together.
const Owner kOwner{"u-1", "0a000000-0000-4000-8000-00000000000a"};
constexpr char kConversation[] = "c0000000-0000-4000-8000-000000000000";

// Gives the same id for the same number everywhere: 42 becomes
// 70000000-0000-4000-8000-000000000042. The push baseline relies on this to find the rows
// FillPending wrote.
std::string TurnId(int i) {
  char id[40];
  std::snprintf(id, sizeof id, "70000000-0000-4000-8000-%012d", i);
  return id;
}

class FixedToken : public cloud::Credentials {
 public:
  base::Result<std::string> Token(const base::Context&) override { return std::string("tok"); }
};

// The scripted cloud with a fresh record feed per run.
struct Cloud {
  fakecloud::FakeCloud cloud;
  fakecloud::RecordService records;
  std::unique_ptr<fakecloud::RecordFeed> feed;
  std::optional<cloud::Client> client;

  // The handlers are registered and a feed installed before the cloud starts. The client comes
  // last because it needs the started cloud's url, which is why it is an optional.
  Cloud() {
    v2::Register(cloud.rpc(), records);
    Reset();
    (void)cloud.Start();
    client.emplace(*cloud::New(
        cloud::Options{.api = cloud.url(), .credentials = std::make_shared<FixedToken>()}));
  }
  // Forgets all records of earlier passes. The new feed is installed before the assignment
  // destroys the old one.
  void Reset() {
    auto next = std::make_unique<fakecloud::RecordFeed>();
    next->Install(records);
    next->SetOwner(kOwner.user);
    feed = std::move(next);
  }
};

// Shared by the push and pull benchmarks and deliberately kept out of exit-time destruction: the
// object is never deleted. Callers must Reset it before use, or they see the previous pass's
// records.
Cloud& TheCloud() {
  static Cloud* c = new Cloud();
  return *c;
}

// A fresh store file, removed with its folder.
struct TempStore {
  fs::path dir;
  std::string path;
  std::shared_ptr<Store> store;
  explicit TempStore(const std::string& name) {
    dir = fs::temp_directory_path() / ("sync-bench-" + name + "-" + std::to_string(::getpid()));
    // Clears what an earlier store of the same name and process id may have left, so the store
    // starts empty.
    fs::remove_all(dir);
    fs::create_directories(dir);
    path = (dir / "state.sqlite").string();
    store = *OpenStore(path);
  }
  ~TempStore() {
    (void)store->Close();
    fs::remove_all(dir);
  }
};

// The position and the question vary with i while the answer is a fixed 800 bytes, so the records
// are almost equal in size.
v2::TurnContent Content(int i) {
  v2::TurnContent t;
  t.set_position(i);
  t.set_question("What does invoice " + std::to_string(i) + " say about the delivery dates?");
  t.set_answer(std::string(800, 'a'));
  t.set_sources_json("{}");
  t.set_steps_json("[]");
  t.set_mode("MODE_UNSPECIFIED");
  return t;
}

// The conversation and kRecords answered, never pushed turns.
void FillPending(Store& store) {
  auto ctx = base::Context::Background();
  (void)store.db().Write(ctx, [&](db::Conn& c) -> base::Status {
    (void)c.Run(
        "INSERT INTO conversations (id, organization_id, user_id, owner_id, title, updated_at) "
        "VALUES (?, ?, ?, ?, 'bench', 1)",
        kConversation, kOwner.organization, kOwner.user, kOwner.user);
    for (int i = 0; i < kRecords; ++i) {
      auto t = Content(i);
      (void)c.Run(
          "INSERT INTO turns (id, user_id, conversation_id, position, question, answer) "
          "VALUES (?, ?, ?, ?, ?, ?)",
          TurnId(i), kOwner.user, kConversation, i, t.question(), t.answer());
    }
    return {};
  });
}

// Hooks SQLite's statement trace on the store's connection, which adds one each time a statement
// starts to run. The hook keeps the pointer, so the counter must outlive the store's connection;
// the benchmarks declare it before their TempStore for that reason.
int64_t CountStatements(Store& store, int64_t* counter) {
  auto ctx = base::Context::Background();
  (void)store.db().WithConnection(ctx, [&](db::Conn& c) -> base::Status {
    sqlite3_trace_v2(
        c.raw(), SQLITE_TRACE_STMT,
        [](unsigned, void* n, void*, void*) {
          ++*static_cast<int64_t*>(n);
          return 0;
        },
        counter);
    return {};
  });
  return *counter;
}

void BM_SyncPush10000(benchmark::State& state) {
  Cloud& cloud = TheCloud();
  int64_t statements = 0;
  std::unique_ptr<TempStore> temp;
  for (auto _ : state) {
    state.PauseTiming();
    cloud.Reset();
    // The old store must go first. Both use the same folder name, so assigning over it would run
    // the old destructor after the new store was made and delete the new folder.
    temp.reset();
    temp = std::make_unique<TempStore>("push");
    FillPending(*temp->store);
    CountStatements(*temp->store, &statements);
    // Drops whatever was counted during setup, so the figure covers only this pass's sync.
    statements = 0;
    state.ResumeTiming();
    sync::RecordServiceCloud records(cloud.client->Records());
    LocalRecords local(*temp->store, kOwner, {});
    sync::Counts n;
    auto s = sync::Syncer{records, local, kOwner.organization}.Sync(base::Context::Background(), n);
    // The conversation is a record too, so a full push is 10,001.
    if (!s || n.pushed != kRecords + 1) {
      state.SkipWithError((s ? "pushed " + std::to_string(n.pushed) : s.error().Message()).c_str());
      break;
    }
  }
  // Statements of the last pass over the turns alone, so 20,000 statements read as 2.0. The
  // conversation's share and any fixed cost are spread over the turns.
  state.counters["statements_per_record"] = static_cast<double>(statements) / kRecords;
}
// A fixed count keeps the untimed setup of 10,000 rows to three runs, where the library would
// otherwise choose the number from the timed part.
BENCHMARK(BM_SyncPush10000)->Unit(benchmark::kMillisecond)->Iterations(3);

// Baseline: the rows' push marks written bare, one statement per record.
void BM_BarePushMarks10000(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    TempStore temp("bare-push");
    FillPending(*temp.store);
    (void)temp.store->Close();
    sqlite3* db = nullptr;
    sqlite3_open(temp.path.c_str(), &db);
    sqlite3_exec(db, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db,
                       "UPDATE turns SET record_version = ?, dirty = CASE WHEN dirty = ? THEN 0 "
                       "ELSE dirty END WHERE id = ? AND user_id = ?",
                       -1, &stmt, nullptr);
    state.ResumeTiming();
    // No transaction is opened, so SQLite commits each UPDATE by itself.
    for (int i = 0; i < kRecords; ++i) {
      const std::string id = TurnId(i);
      sqlite3_bind_int64(stmt, 1, 1);
      sqlite3_bind_int64(stmt, 2, 1);
      // SQLITE_TRANSIENT makes SQLite copy the text, as `id` lives only for this turn of the loop.
      sqlite3_bind_text(stmt, 3, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(stmt, 4, kOwner.user.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(stmt) != SQLITE_DONE) state.SkipWithError("update failed");
      // A stepped statement must be reset before it can be bound again.
      sqlite3_reset(stmt);
    }
    state.PauseTiming();
    // The statement is finalized first, since sqlite3_close refuses with SQLITE_BUSY while one is
    // open. Closing the last connection also checkpoints the WAL, which stays out of the time
    // here.
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_BarePushMarks10000)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SyncPull10000(benchmark::State& state) {
  Cloud& cloud = TheCloud();
  int64_t statements = 0;
  std::unique_ptr<TempStore> temp;
  for (auto _ : state) {
    state.PauseTiming();
    cloud.Reset();
    v2::ConversationContent conversation;
    conversation.set_title("bench");
    v2::Record c;
    c.set_id(kConversation);
    // A conversation record carries its own id as its conversation id, and the turns below carry
    // the same one.
    c.set_type(v2::RECORD_TYPE_CONVERSATION);
    c.set_conversation_id(kConversation);
    c.set_owner_id(kOwner.user);
    c.set_data(conversation.SerializeAsString());
    cloud.feed->WriteElsewhere(kOwner.organization, c);
    for (int i = 0; i < kRecords; ++i) {
      v2::Record t;
      t.set_id(TurnId(i));
      t.set_type(v2::RECORD_TYPE_TURN);
      t.set_conversation_id(kConversation);
      t.set_owner_id(kOwner.user);
      t.set_data(Content(i).SerializeAsString());
      cloud.feed->WriteElsewhere(kOwner.organization, t);
    }
    temp.reset();
    // Nothing is filled in locally, so there is nothing to push and every row must come from the
    // feed.
    temp = std::make_unique<TempStore>("pull");
    CountStatements(*temp->store, &statements);
    statements = 0;
    state.ResumeTiming();
    sync::RecordServiceCloud records(cloud.client->Records());
    LocalRecords local(*temp->store, kOwner, {});
    sync::Counts n;
    auto s = sync::Syncer{records, local, kOwner.organization}.Sync(base::Context::Background(), n);
    // As in the push, the conversation makes it 10,001.
    if (!s || n.pulled != kRecords + 1) {
      state.SkipWithError((s ? "pulled " + std::to_string(n.pulled) : s.error().Message()).c_str());
      break;
    }
  }
  state.counters["statements_per_record"] = static_cast<double>(statements) / kRecords;
}
BENCHMARK(BM_SyncPull10000)->Unit(benchmark::kMillisecond)->Iterations(3);

// Baseline: the same turn rows upserted bare, one statement per record.
void BM_BarePullUpserts10000(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    TempStore temp("bare-pull");
    (void)temp.store->db().Exec(base::Context::Background(),
                                "INSERT INTO conversations (id, organization_id, user_id, "
                                "owner_id, title, updated_at) VALUES ('" +
                                    std::string(kConversation) + "', '" + kOwner.organization +
                                    "', 'u-1', 'u-1', 'bench', 1)");
    (void)temp.store->Close();
    sqlite3* db = nullptr;
    sqlite3_open(temp.path.c_str(), &db);
    // Foreign key enforcement belongs to the connection, not to the file, so it has to be switched
    // on for this handle. The conversation inserted above gives the turns a row to refer to.
    sqlite3_exec(db, "PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON", nullptr, nullptr,
                 nullptr);
    sqlite3_stmt* stmt = nullptr;
    // The ids are all distinct and the store is new, so each statement takes the insert path; the
    // conflict clause still costs the lookup of an upsert.
    sqlite3_prepare_v2(
        db,
        "INSERT INTO turns (id, user_id, conversation_id, position, question, answer, steps, "
        "failed, finished, model_id, mode, skill_names, suggestions, answered_at, "
        "record_version, dirty) VALUES (?, ?, ?, ?, ?, ?, '[]', 0, '{}', '', 0, '[]', '[]', 1, "
        "1, 0) ON CONFLICT (id, user_id) DO UPDATE SET answer = excluded.answer, dirty = 0",
        -1, &stmt, nullptr);
    state.ResumeTiming();
    for (int i = 0; i < kRecords; ++i) {
      auto t = Content(i);
      const std::string id = TurnId(i);
      sqlite3_bind_text(stmt, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(stmt, 2, kOwner.user.c_str(), -1, SQLITE_TRANSIENT);
      // kConversation lives as long as the program, so SQLite may use it without a copy, unlike
      // the strings around it.
      sqlite3_bind_text(stmt, 3, kConversation, -1, SQLITE_STATIC);
      sqlite3_bind_int64(stmt, 4, i);
      sqlite3_bind_text(stmt, 5, t.question().c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(stmt, 6, t.answer().c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(stmt) != SQLITE_DONE) state.SkipWithError("upsert failed");
      sqlite3_reset(stmt);
    }
    state.PauseTiming();
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_BarePullUpserts10000)->Unit(benchmark::kMillisecond)->Iterations(3);

// A turn of 1.2 MB of three-byte characters with steps, citations and a document: everything
// is dropped in turn and the answer cut.
void BM_FitTurn1200KB(benchmark::State& state) {
  // Each character is three bytes, so the loop ends at exactly 1,200,000 bytes, or 400,000
  // characters. Two of every three byte positions fall inside a character, which exercises the
  // cutting of the answer.
  std::string answer;
  while (answer.size() < 1'200'000) answer += "\xe2\x82\xac";
  v1::Finished f;
  for (int i = 0; i < 50; ++i) {
    auto* c = f.add_citations();
    c->set_name("file.pdf");
    c->set_quote(std::string(200, 'q'));
    f.add_blocks()->set_markdown(std::string(300, 'b'));
  }
  f.add_documents()->set_markdown(std::string(20'000, 'm'));
  v2::TurnContent content;
  content.set_question("q");
  content.set_answer(answer);
  // Leading spaces are legal JSON, so this is 10,002 bytes that still parse as an empty array.
  content.set_steps_json(std::string(10'000, ' ') + "[]");
  content.set_sources_json(*StoredFinished(f));
  for (auto _ : state) {
    state.PauseTiming();
    // FitTurn changes the turn it is given, so each pass needs an untouched copy, made with the
    // timer paused.
    v2::TurnContent c = content;
    state.ResumeTiming();
    // The size is measured again on the result, and that check is part of the timed work.
    if (!FitTurn(c) || c.ByteSizeLong() > kMaxTurnSize) state.SkipWithError("not fitted");
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_FitTurn1200KB)->Unit(benchmark::kMillisecond);

// Baseline: measuring and encoding the same content once.
void BM_EncodeTurn1200KB(benchmark::State& state) {
  std::string answer;
  while (answer.size() < 1'200'000) answer += "\xe2\x82\xac";
  v2::TurnContent content;
  content.set_answer(answer);
  for (auto _ : state) {
    // Every pass allocates a new output string, so the allocation is timed along with the
    // encoding.
    std::string out = content.SerializeAsString();
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_EncodeTurn1200KB)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ostrel::engine

BENCHMARK_MAIN();

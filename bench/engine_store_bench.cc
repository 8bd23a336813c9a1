// The conversation reads of the state store: the list of 10,000 conversations and one
// conversation of 200 turns, each beside the same SQL run bare through the sqlite3 library on
// the same file in the same process.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "engine/conversations.h"
#include "engine/store.h"

namespace ostrel::engine {
namespace {

namespace fs = std::filesystem;
namespace ev1 = ostrel::engine::v1;

const Owner kOwner{"u-1", "0a000000-0000-4000-8000-00000000000a"};
constexpr int kConversations = 10'000;
constexpr int kTurns = 200;

// The same statements the store runs.
constexpr char kListSql[] =
    "SELECT c.id, c.title, c.updated_at, c.shared, c.removed, c.owner_id, "
    "COALESCE((SELECT t.finished FROM turns t WHERE t.user_id = c.user_id "
    "AND t.conversation_id = c.id ORDER BY t.position DESC LIMIT 1), '{}') "
    "FROM conversations c WHERE c.organization_id = ? AND c.user_id = ? "
    "ORDER BY c.updated_at DESC";
constexpr char kTurnsSql[] =
    "SELECT id, question, answer, failed, model_id, mode, answered_at, skill_names, "
    "suggestions, steps, finished FROM turns WHERE conversation_id = ? AND user_id = ? "
    "ORDER BY position";

struct Fixture {
  fs::path dir;
  std::string path;
  std::shared_ptr<Store> store;
  std::string long_conversation;

  Fixture() {
    dir = fs::temp_directory_path() / ("engine-store-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    path = (dir / "state.sqlite").string();
    store = *OpenStore(path);
    auto ctx = base::Context::Background();
    (void)store->db().Write(ctx, [&](db::Conn& c) -> base::Status {
      for (int i = 0; i < kConversations; ++i) {
        std::string id = "conv-" + std::to_string(i);
        (void)c.Run(
            "INSERT INTO conversations (id, organization_id, user_id, title, updated_at, "
            "owner_id) VALUES (?, ?, ?, ?, ?, ?)",
            id, kOwner.organization, kOwner.user, "Conversation about invoices " + id, i,
            kOwner.user);
        (void)c.Run(
            "INSERT INTO turns (id, user_id, conversation_id, position, question, answer, "
            "finished) "
            "VALUES (?, ?, ?, 0, 'q', 'a', ?)",
            "turn-" + std::to_string(i), kOwner.user, id,
            i % 7 == 0 ? R"({"pending":{"tool":"delete_file"}})" : "{}");
      }
      return {};
    });
    long_conversation = *CreateConversation(ctx, *store, kOwner, "Long");
    for (int i = 0; i < kTurns; ++i) {
      auto turn =
          *AddTurn(ctx, *store, kOwner, long_conversation,
                   {.question = "Which invoices of supplier " + std::to_string(i) + " are unpaid?",
                    .skill_names = {"books"}});
      ev1::Finished f;
      f.set_answer(std::string(800, 'x'));
      auto* b = f.add_blocks();
      b->set_markdown(std::string(800, 'x'));
      b->add_citations(0);
      auto* cite = f.add_citations();
      cite->set_file_id("file-1");
      cite->set_name("invoice.pdf");
      cite->set_page(2);
      ev1::Step step;
      step.set_number(1);
      step.set_stage("search");
      step.set_detail("unpaid invoices");
      *step.add_sources() = *cite;
      (void)FinishTurn(ctx, *store, kOwner, turn, f, {step, step});
    }
  }
  ~Fixture() {
    (void)store->Close();
    fs::remove_all(dir);
  }
};

Fixture& TheFixture() {
  static Fixture* f = new Fixture();
  return *f;
}

void BM_ListConversations(benchmark::State& state) {
  Fixture& f = TheFixture();
  auto ctx = base::Context::Background();
  for (auto _ : state) {
    auto listed = ListConversations(ctx, *f.store, kOwner);
    if (!listed || listed->size() != kConversations + 1) state.SkipWithError("list failed");
    benchmark::DoNotOptimize(listed);
  }
}
BENCHMARK(BM_ListConversations)->Unit(benchmark::kMillisecond);

// Baseline: the same query stepped bare, every column read as text.
void BM_BareListConversations(benchmark::State& state) {
  Fixture& f = TheFixture();
  sqlite3* db = nullptr;
  sqlite3_open(f.path.c_str(), &db);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, kListSql, -1, &stmt, nullptr);
  for (auto _ : state) {
    sqlite3_bind_text(stmt, 1, kOwner.organization.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(stmt, 2, kOwner.user.c_str(), -1, SQLITE_STATIC);
    size_t bytes = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      for (int i = 0; i < 7; ++i) bytes += sqlite3_column_bytes(stmt, i);
      benchmark::DoNotOptimize(sqlite3_column_text(stmt, 6));
    }
    sqlite3_reset(stmt);
    benchmark::DoNotOptimize(bytes);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}
BENCHMARK(BM_BareListConversations)->Unit(benchmark::kMillisecond);

void BM_GetConversation200(benchmark::State& state) {
  Fixture& f = TheFixture();
  auto ctx = base::Context::Background();
  for (auto _ : state) {
    auto got = GetConversation(ctx, *f.store, kOwner, f.long_conversation);
    if (!got || got->turns.size() != kTurns) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_GetConversation200)->Unit(benchmark::kMillisecond);

void BM_BareGetConversation200(benchmark::State& state) {
  Fixture& f = TheFixture();
  sqlite3* db = nullptr;
  sqlite3_open(f.path.c_str(), &db);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, kTurnsSql, -1, &stmt, nullptr);
  for (auto _ : state) {
    sqlite3_bind_text(stmt, 1, f.long_conversation.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(stmt, 2, kOwner.user.c_str(), -1, SQLITE_STATIC);
    size_t bytes = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      for (int i = 0; i < 11; ++i) bytes += sqlite3_column_bytes(stmt, i);
      benchmark::DoNotOptimize(sqlite3_column_text(stmt, 10));
    }
    sqlite3_reset(stmt);
    benchmark::DoNotOptimize(bytes);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}
BENCHMARK(BM_BareGetConversation200)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ostrel::engine

BENCHMARK_MAIN();

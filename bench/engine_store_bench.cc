// The conversation reads of the state store: the list of 10,000 conversations and one
// conversation of 200 turns, each beside the same SQL run bare through the sqlite3 library on
// the same file in the same process.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "engine_store_fill.h"

namespace ostrel::engine {
namespace {

namespace fs = std::filesystem;

using bench::kConversations;
using bench::kListSql;
using bench::kOwner;
using bench::kTurns;
using bench::kTurnsSql;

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
    long_conversation = bench::Fill(*store);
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

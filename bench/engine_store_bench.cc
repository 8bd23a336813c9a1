// The conversation reads of the state store: the list of 10,000 conversations and one
// conversation of 200 turns, each beside the same SQL run bare through the sqlite3 library on
// the same file in the same process (the same statements, in one read transaction).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "engine_store_fill.h"

namespace ostrel::engine {
namespace {

namespace fs = std::filesystem;

using bench::kConversations;
using bench::kOwner;
using bench::kTurns;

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

// The first list after a write, which reads the rows again; the write (a summary, which the
// list does not show) is not timed.
void BM_ListConversationsAfterAWrite(benchmark::State& state) {
  Fixture& f = TheFixture();
  auto ctx = base::Context::Background();
  for (auto _ : state) {
    state.PauseTiming();
    bool written = SaveHistorySummary(ctx, *f.store, kOwner, f.long_conversation, {}).has_value();
    state.ResumeTiming();
    auto listed = ListConversations(ctx, *f.store, kOwner);
    if (!written || !listed || listed->size() != kConversations + 1) {
      state.SkipWithError("list failed");
    }
    benchmark::DoNotOptimize(listed);
  }
}
BENCHMARK(BM_ListConversationsAfterAWrite)->Unit(benchmark::kMillisecond);

// Baseline: the same statements stepped bare.
void BM_BareListConversations(benchmark::State& state) {
  bench::Bare bare(TheFixture().path, bench::BareList());
  for (auto _ : state) {
    if (bare.Run() != kConversations + 1) state.SkipWithError("list failed");
  }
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
  bench::Bare bare(f.path, bench::BareTurns(f.long_conversation));
  for (auto _ : state) {
    if (bare.Run() != kTurns) state.SkipWithError("read failed");
  }
}
BENCHMARK(BM_BareGetConversation200)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ostrel::engine

BENCHMARK_MAIN();

// The sources screen's calls in the engine's process, against a real index file and the fake
// cloud: ListSources while a scan of 3,000 files runs, beside the index's own Sources in the
// same loop; EstimateFolder over 10,000 files, beside `cat` of the same files. Fixtures under
// /tmp/issue-16a/, removed at the end.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "cloud/cloud_fixture_test.h"
#include "engine/local_index.h"
#include "engine/scripted_cloud_test.h"
#include "engine/sources/sources_service.h"
#include "fakecloud/v2_cloud.h"

namespace {

using namespace ostrel;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace ev1 = ::ostrel::engine::v1;
using Clock = std::chrono::steady_clock;

constexpr int kEstimateFiles = 10'000;
constexpr int kScanFiles = 3'000;

// count text files of about 2 KB in folders of 100.
void MakeFiles(const fs::path& root, int count) {
  // The sentence is 52 bytes, so 40 of them give a body of 2,080 bytes. The number written before
  // it makes each file's text different.
  std::string body;
  for (int i = 0; i < 40; ++i) body += "The supplier invoices the goods delivered in March. ";
  for (int i = 0; i < count; ++i) {
    // Integer division picks the folder: file 250 goes to d2/f250.txt. The folder is made when i
    // is a multiple of 100, before the first file that lands in it.
    fs::path dir = root / ("d" + std::to_string(i / 100));
    if (i % 100 == 0) fs::create_directories(dir);
    std::ofstream(dir / ("f" + std::to_string(i) + ".txt")) << "File " << i << ". " << body;
  }
}

// The one engine and cloud that the benchmarks here share. Sources added by one benchmark are not
// removed, so later lists hold them too. Members are destroyed in reverse order: the service goes
// before the indexes and the store, and the fake cloud goes last.
struct World {
  base::Context ctx = base::Context::Background();
  fakecloud::FakeCloud cloud;
  engine::testing::ScriptedCloud account;
  fakecloud::V2Cloud v2;
  // The process id keeps two runs at the same time out of each other's files.
  fs::path dir = "/tmp/issue-16a/sources-bench-" + std::to_string(::getpid());
  std::shared_ptr<engine::Store> store;
  std::shared_ptr<engine::Indexes> indexes;
  std::shared_ptr<engine::sources::SourcesService> service;

  World() {
    // The account and the v2 calls are put on the cloud before it starts, and the client below
    // needs the running cloud's URL and issuer.
    account.Mount(cloud);
    v2.Register(cloud.rpc());
    account.SetOrganizations(
        {engine::testing::Org(engine::testing::kOrgA, "Bench", ostrel::v1::MEMBERSHIP_ROLE_OWNER)});
    if (!cloud.Start()) std::abort();
    // Clears what an earlier run with the same process id may have left. The data folder must
    // exist before the store opens its file in it.
    fs::remove_all(dir);
    fs::create_directories(dir / "data");
    MakeFiles(dir / "estimate", kEstimateFiles);
    store = *engine::OpenStore((dir / "data" / "state.sqlite").string());
    auto client =
        *cloud::New({.api = cloud.url(),
                     .issuer = cloud.issuer(),
                     .client_id = "ostrel-desktop",
                     .store = std::make_shared<cloud::testing::MemoryStore>("refresh-0")});
    auto hub = *engine::account::AccountService::New(ctx, store, client, "");
    // The callback holds its own copy of hub, so it can still ask for the current organization
    // after this constructor has returned.
    indexes = std::make_shared<engine::Indexes>(
        ctx, (dir / "data").string(), client, engine::OpenLocalIndex,
        [hub](const base::Context& c) { return hub->CurrentOrganization(c); });
    auto cloud_sources = std::make_shared<engine::sources::CloudSources>(
        engine::sources::CloudSourcesOptions{.cloud = client, .accounts = hub});
    service = std::make_shared<engine::sources::SourcesService>(engine::sources::SourcesOptions{
        .run = ctx, .indexes = indexes, .accounts = hub, .cloud = cloud_sources});
  }
  ~World() {
    // The indexes and the store are closed before their folder is deleted beneath them.
    indexes->Close();
    (void)store->Close();
    fs::remove_all(dir);
  }
  // Unwraps the current index to the one beneath the service, so the bare timings go to the same
  // data without the service's work.
  std::shared_ptr<index::Index> Local() {
    return std::dynamic_pointer_cast<engine::LocalIndex>(*indexes->Current(ctx))->local();
  }
};

World& TheWorld() {
  // Built on first use and held by pointer, so nothing destroys it until main does.
  static World* w = new World();
  return *w;
}

// Sorts its own copy, leaving the caller's samples in order. For 1,000 samples p 0.99 picks index
// 990 and p 0.50 index 500; the min keeps p = 1 inside the vector. No samples give 0.
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Each iteration lists the sources through the service and then bare through the index, while
// a first scan of a new folder of 3,000 files runs.
void BM_ListSourcesDuringScan(benchmark::State& state) {
  World& w = TheWorld();
  // Numbers the folders across calls, so a repeated run gets a new folder and not one already
  // scanned.
  static int round = 0;
  fs::path folder = w.dir / ("scan-" + std::to_string(round++));
  MakeFiles(folder, kScanFiles);
  ev1::AddSourceRequest add;
  add.set_path(folder.string());
  auto added = w.service->AddSource(w.ctx, add);
  if (!added) std::abort();
  ev1::AcceptSourceRequest accept;
  // AcceptSource takes the id that AddSource answered, so the two calls must come in this order.
  accept.set_id(added->source().id());
  if (!w.service->AcceptSource(w.ctx, accept)) std::abort();
  auto local = w.Local();
  std::vector<double> listed, bare;
  int64_t scanning = 0;
  bool service_first = true;
  for (auto _ : state) {
    // Taken in turns first, so neither is the one that always meets the scan's last write.
    auto service_call = [&] {
      auto t0 = Clock::now();
      auto resp = w.service->ListSources(w.ctx, {});
      // The sample is taken before the answer is checked and counted, so that work stays out of
      // it.
      listed.push_back(Millis(Clock::now() - t0));
      if (!resp) std::abort();
      for (const auto& s : resp->sources()) scanning += s.scanning() ? 1 : 0;
    };
    auto bare_call = [&] {
      auto t0 = Clock::now();
      auto sources = local->Sources(w.ctx);
      bare.push_back(Millis(Clock::now() - t0));
      if (!sources) std::abort();
    };
    if (service_first) {
      service_call();
      bare_call();
    } else {
      bare_call();
      service_call();
    }
    service_first = !service_first;
    // Spreads the samples: 1,000 iterations last at least 2 s. The pause is part of the
    // benchmark's own time per iteration, so compare the two calls by the counters.
    std::this_thread::sleep_for(2ms);
  }
  state.counters["list_p50_ms"] = Percentile(listed, 0.50);
  state.counters["list_p99_ms"] = Percentile(listed, 0.99);
  state.counters["bare_p50_ms"] = Percentile(bare, 0.50);
  state.counters["bare_p99_ms"] = Percentile(bare, 0.99);
  // Sums scanning sources over the lists, with one new folder per round: 400 sightings in 1,000
  // lists give 0.4. A low share means that many samples were taken after the scan had ended.
  state.counters["scanning_share"] =
      static_cast<double>(scanning) / static_cast<double>(listed.size());
  // The next round starts beside no scan.
  while (true) {
    auto resp = w.service->ListSources(w.ctx, {});
    bool any = false;
    for (const auto& s : resp->sources()) any = any || s.scanning();
    if (!any) break;
    std::this_thread::sleep_for(10ms);
  }
}
// A fixed count makes the library run the body once per repetition, without trial runs that would
// each add a folder and a scan.
BENCHMARK(BM_ListSourcesDuringScan)->Iterations(1000)->Unit(benchmark::kMillisecond);

// The same lists once every scan has ended.
void BM_ListSourcesIdle(benchmark::State& state) {
  World& w = TheWorld();
  auto local = w.Local();
  std::vector<double> listed, bare;
  for (auto _ : state) {
    // Three clock readings bound the two calls, with t1 ending one and starting the other. Results
    // are checked after t2, outside both samples.
    auto t0 = Clock::now();
    auto resp = w.service->ListSources(w.ctx, {});
    auto t1 = Clock::now();
    auto sources = local->Sources(w.ctx);
    auto t2 = Clock::now();
    if (!resp || !sources) std::abort();
    listed.push_back(Millis(t1 - t0));
    bare.push_back(Millis(t2 - t1));
  }
  state.counters["list_p99_ms"] = Percentile(listed, 0.99);
  state.counters["bare_p99_ms"] = Percentile(bare, 0.99);
}
BENCHMARK(BM_ListSourcesIdle)->Iterations(300)->Unit(benchmark::kMillisecond);

void BM_EstimateFolder(benchmark::State& state) {
  World& w = TheWorld();
  std::string folder = (w.dir / "estimate").string();
  for (auto _ : state) {
    auto estimate =
        w.service->EstimateFolderOf(w.ctx, folder, [](int, int) -> base::Status { return {}; });
    // An estimate that stopped early would look fast, so a count other than 10,000 ends the run.
    if (!estimate || estimate->counted_files() != kEstimateFiles) std::abort();
  }
}
// Wall time, to match the cat baseline, whose work is done in child processes that this process's
// CPU time would miss.
BENCHMARK(BM_EstimateFolder)->Unit(benchmark::kMillisecond)->UseRealTime();

// The baseline: every file read once by cat.
void BM_CatFolder(benchmark::State& state) {
  World& w = TheWorld();
  // The shell returns the status of xargs, which is nonzero when a cat fails. The time includes
  // starting the shell, find and cat.
  std::string cmd =
      "find '" + (w.dir / "estimate").string() + "' -type f -print0 | xargs -0 cat > /dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) std::abort();
  }
}
BENCHMARK(BM_CatFolder)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The world is deleted by hand because a static pointer's target is not destroyed at exit; its
  // destructor removes the fixtures.
  delete &TheWorld();
  return 0;
}

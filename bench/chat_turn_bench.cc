// Chat turns through the engine's socket: the engine binary in a process of its own, the fake
// cloud with its scripted model (answering at once) in this one, and our Connect client as the
// app. The fake cloud answers every read a turn makes (the skills, the model catalog and the
// cloud sources with empty listings), as the cloud does, so the engine keeps them as it would.
// Run beside a private keyring (the engine keeps its sign-in there):
//   src/keychain/with_keyring.sh build/release/bench/chat_turn_bench
//   OSTREL_BENCH_ENGINE=<another build's ostrel-engine> runs that engine instead of this build's.
//   Turn: one question in a new conversation, request to Finished; counters ms_to_finished and
//     engine_cpu_ms (the engine process's own CPU per turn, from /proc).
//   BaselineHealth: GetHealth over the same socket (the floor of one engine call).
//   BaselineModelCalls: the three model calls of a turn (title, answer, suggestions) made
//     straight to the fake cloud (what a turn waits for).
//   BaselineTurn: the floor of a turn: those model calls and the turn's four synced store
//     commits, in a WAL database beside the engine's own.
//   TextEvents/<KB>: a turn whose answer of that size streams in 500-byte pieces; counters
//     ms_to_finished, engine_cpu_ms, text_mb (bytes of Text events the app received).
//   BaselineStreamAnswer/<KB>: the same answer streamed by the fake cloud straight to us.
//   Concurrent/50: 50 turns at once in 50 conversations; counters finished, p50_ms, p99_ms,
//     kb_per_running_turn (engine RSS with 50 turns held at the model, less its idle RSS, / 50),
//     engine_cpu_ms per turn and engine_cores (its CPU time over the rounds' time), bench_cores
//     (the same of this process, the fake cloud's and the clients'), engine_cpu_floor_ms (50 x
//     engine_cpu_ms over the machine's online CPUs: the p99 no engine of that CPU cost could
//     beat here).
//   BaselineConcurrent/50: the floor of 50 turns at once: 50 BaselineTurns started together,
//     their commits through one database with the group commit of the engine's store; counters
//     p50_ms, p99_ms, floor_turn_ms (BaselineTurn of this run) and p99_over_floor_turn.
//   ConcurrentOnCpus/turns:50/cpus:N: Concurrent/50 with the engine held to N CPUs and this
//     process to the others (both on all of them when N is all); counters as Concurrent's, and
//     cpu_bound_ms (50 x engine_cpu_ms over N).
#include <benchmark/benchmark.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <span>
#include <sstream>
#include <thread>

#include "db/db.h"
#include "engine/engine_process_test.h"
#include "engine/scripted_cloud_test.h"
#include "engine_sign_in.h"
#include "fakecloud/model_catalog.h"
#include "fakecloud/scripted_model.h"
#include "fakecloud/skills.h"
#include "fakecloud/v2_cloud.h"
#include "http/client.h"
#include "ostrel/engine/v1/account_service.connect.h"
#include "ostrel/engine/v1/chat_service.connect.h"
#include "ostrel/engine/v1/engine_service.connect.h"
#include "ostrel/v1/model_catalog_service.connect.h"
#include "rpc/client.h"

namespace {

using namespace ostrel;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace ev1 = ::ostrel::engine::v1;
using Clock = std::chrono::steady_clock;

// A process's CPU time so far (user + system), in ms.
double CpuMs(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(f, line);
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return 1000.0 * static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long EngineRssKb(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

// The cloud, the signed-in engine and a connection to it, made once for every benchmark.
struct World {
  fakecloud::FakeCloud cloud;
  engine::testing::ScriptedCloud account;
  fakecloud::ScriptedModel model;
  // The cloud's other reads of a turn answer (empty lists), as the real cloud's do: the engine
  // keeps a read a few seconds, but never a failed one, so without them every turn of a burst
  // would make each read again, and log its failure.
  fakecloud::SkillService skills;
  fakecloud::ModelCatalogService catalog;
  fakecloud::CloudSearchService cloud_search;
  fs::path dir;
  std::string socket;
  std::unique_ptr<engine::testing::EngineProcess> engine;
  std::shared_ptr<rpc::ClientConnection> conn;
  std::shared_ptr<rpc::ClientConnection> cloud_conn;

  World() {
    account.Mount(cloud);
    account.SetOrganizations(
        {engine::testing::Org(engine::testing::kOrgA, "Bench", ostrel::v1::MEMBERSHIP_ROLE_OWNER)});
    v2::Register(cloud.rpc(), model);
    v1::Register(cloud.rpc(), skills);
    v1::Register(cloud.rpc(), catalog);
    v2::Register(cloud.rpc(), cloud_search);
    model.SetScript({.expressions = {}});
    if (!cloud.Start()) std::abort();
    // OSTREL_BENCH_DIR puts the engine's folders elsewhere (such as a tmpfs, to see the disk's
    // share of a turn).
    const char* base = std::getenv("OSTREL_BENCH_DIR");
    dir = fs::path(base ? base : fs::temp_directory_path().string()) /
          ("chat-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "data");
    fs::create_directories(dir / "temp");
    std::ofstream(dir / "config.yaml")
        << "cloud:\n  issuer: " << cloud.issuer() << "\n  api: " << cloud.url() << "\n";
    socket = (dir / "engine.sock").string();
    const char* binary = std::getenv("OSTREL_BENCH_ENGINE");
    engine = std::make_unique<engine::testing::EngineProcess>(
        std::vector<std::string>{"-socket", socket, "-data", (dir / "data").string(), "-temp",
                                 (dir / "temp").string(), "-config",
                                 (dir / "config.yaml").string()},
        binary ? binary : engine::testing::kEngine);
    if (!engine->WaitForLog("engine serving", 30s)) std::abort();
    conn = std::make_shared<rpc::ClientConnection>(
        rpc::ClientOptions{.base_url = "http://engine", .http_options = {.unix_socket = socket}});
    cloud_conn =
        std::make_shared<rpc::ClientConnection>(rpc::ClientOptions{.base_url = cloud.url()});
    engine::bench::SignIn(conn);
  }
  ~World() {
    engine->CloseStdin();
    engine->Wait(20s);
    fs::remove_all(dir);
  }

  // One turn; the time to Finished and the bytes of Text events.
  size_t last_answer = 0;
  std::pair<double, size_t> Turn(const std::string& text) {
    auto ctx = base::Context::Background();
    ev1::SendMessageRequest req;
    req.set_text(text);
    auto start = Clock::now();
    auto stream = ev1::ChatServiceClient(conn).SendMessage(ctx, req);
    if (!stream) std::abort();
    double ms = -1;
    size_t text_bytes = 0;
    while (stream->Next()) {
      const auto& e = stream->message();
      if (e.event_case() == ev1::SendMessageResponse::kText) text_bytes += e.text().size();
      if (e.has_finished()) {
        ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (e.finished().failed()) std::abort();
        last_answer = e.finished().answer().size();
      }
    }
    if (!stream->status() || ms < 0) std::abort();
    return {ms, text_bytes};
  }

  // One Complete call straight to the fake cloud, read to its end.
  void CloudCall(const std::string& system, bool with_tools) {
    v2::CompleteRequest req;
    req.set_organization_id(engine::testing::kOrgA);
    auto* m = req.add_messages();
    m->set_role(v2::ROLE_SYSTEM);
    m->set_content(system);
    auto* u = req.add_messages();
    u->set_role(v2::ROLE_USER);
    u->set_content("What do the invoices total?");
    if (with_tools) req.add_tools()->set_name("calculate");
    auto stream = v2::InferenceServiceClient(cloud_conn).Complete(base::Context::Background(), req);
    if (!stream) std::abort();
    while (stream->Next()) {
    }
  }
};

// Made by the first benchmark that runs; ended after the last, which stops the engine and
// removes its folders.
World* the_world = nullptr;
World& TheWorld() {
  if (the_world == nullptr) the_world = new World();
  return *the_world;
}

// An answer of about `bytes` bytes in paragraphs of 1,203 bytes (the agent keeps 40 blocks), of
// characters of three bytes each (the agent takes at most 16,000 characters, so 48 KB is its
// largest answer).
std::string AnswerOf(size_t bytes) {
  const std::string paragraph = [] {
    std::string p;
    while (p.size() < 1200) p += "\u8acb\u6c42\u66f8\u306e\u5408\u8a08\u3002";
    return p.substr(0, 1200) + "\u3002";
  }();
  std::string a;
  while (a.size() + paragraph.size() <= bytes) a += (a.empty() ? "" : "\n\n") + paragraph;
  return a;
}

void BM_Turn(benchmark::State& state) {
  World& w = TheWorld();
  w.model.SetScript({.expressions = {}});
  double ms = 0, cpu = 0;
  for (auto _ : state) {
    double before = CpuMs(w.engine->pid());
    ms += w.Turn("What do the invoices total?").first;
    cpu += CpuMs(w.engine->pid()) - before;
  }
  state.counters["ms_to_finished"] = ms / static_cast<double>(state.iterations());
  state.counters["engine_cpu_ms"] = cpu / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Turn)->Unit(benchmark::kMillisecond)->Iterations(100);

void BM_BaselineHealth(benchmark::State& state) {
  World& w = TheWorld();
  ev1::EngineServiceClient client(w.conn);
  double cpu = 0;
  for (auto _ : state) {
    double before = CpuMs(w.engine->pid());
    if (!client.GetHealth(base::Context::Background(), {})) std::abort();
    cpu += CpuMs(w.engine->pid()) - before;
  }
  state.counters["engine_cpu_ms"] = cpu / static_cast<double>(state.iterations());
}
BENCHMARK(BM_BaselineHealth)->Unit(benchmark::kMillisecond)->Iterations(1000);

void BM_BaselineModelCalls(benchmark::State& state) {
  World& w = TheWorld();
  w.model.SetScript({.expressions = {}});
  for (auto _ : state) {
    w.CloudCall("Write a short title", false);
    w.CloudCall("You are Ostrel", true);
    w.CloudCall("Suggest up to three", false);
  }
}
BENCHMARK(BM_BaselineModelCalls)->Unit(benchmark::kMillisecond)->Iterations(100);

// The floor's store: a WAL database beside the engine's, SQLite's default `synchronous`, each
// commit a one-row write transaction.
std::shared_ptr<db::Database> OpenFloor(const fs::path& path, const db::Options& options = {}) {
  auto db = db::Database::Open(path.string(), options).value();
  auto made = db->Write(base::Context::Background(), [](db::Conn& c) -> base::Status {
    return c.Exec("CREATE TABLE IF NOT EXISTS rows (id INTEGER PRIMARY KEY, body TEXT)");
  });
  if (!made) std::abort();
  return db;
}

// The floor of one turn, in ms: it commits four times (question, title, answer, suggestions),
// each synced to the disk, around its three model calls.
double FloorTurn(World& w, db::Database& db) {
  static const std::string body(1000, 'x');
  auto commit = [&] {
    auto s = db.Write(base::Context::Background(), [&](db::Conn& c) -> base::Status {
      auto r = c.Run("INSERT INTO rows (body) VALUES (?)", body);
      if (!r) return base::Fail(r.error());
      return {};
    });
    if (!s) std::abort();
  };
  auto start = Clock::now();
  commit();
  w.CloudCall("Write a short title", false);
  commit();
  w.CloudCall("You are Ostrel", true);
  commit();
  w.CloudCall("Suggest up to three", false);
  commit();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// BaselineTurn's time per turn in this run, for the burst's floor to be read against; 0 until it
// ran.
double floor_turn_ms = 0;

void BM_BaselineTurn(benchmark::State& state) {
  World& w = TheWorld();
  w.model.SetScript({.expressions = {}});
  auto db = OpenFloor(w.dir / "floor.sqlite");
  double ms = 0;
  for (auto _ : state) ms += FloorTurn(w, *db);
  floor_turn_ms = ms / static_cast<double>(state.iterations());
  (void)db->Close();
}
BENCHMARK(BM_BaselineTurn)->Unit(benchmark::kMillisecond)->Iterations(100);

void BM_TextEvents(benchmark::State& state) {
  World& w = TheWorld();
  size_t bytes = static_cast<size_t>(state.range(0)) * 1024;
  w.model.SetScript({.expressions = {}, .answer = AnswerOf(bytes), .pieces = bytes / 500});
  double ms = 0, cpu = 0;
  size_t text = 0;
  for (auto _ : state) {
    double before = CpuMs(w.engine->pid());
    auto [t, b] = w.Turn("Describe the invoices");
    cpu += CpuMs(w.engine->pid()) - before;
    ms += t;
    text += b;
  }
  double n = static_cast<double>(state.iterations());
  state.counters["ms_to_finished"] = ms / n;
  state.counters["engine_cpu_ms"] = cpu / n;
  state.counters["text_mb"] = static_cast<double>(text) / n / 1e6;
  state.counters["answer_kb"] = static_cast<double>(w.last_answer) / 1024;
}
BENCHMARK(BM_TextEvents)->Arg(12)->Arg(24)->Arg(46)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_BaselineStreamAnswer(benchmark::State& state) {
  World& w = TheWorld();
  size_t bytes = static_cast<size_t>(state.range(0)) * 1024;
  w.model.SetScript({.expressions = {}, .answer = AnswerOf(bytes), .pieces = bytes / 500});
  for (auto _ : state) w.CloudCall("You are Ostrel", false);
}
BENCHMARK(BM_BaselineStreamAnswer)
    ->Arg(12)
    ->Arg(24)
    ->Arg(46)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

// n turns held at the model at once: the engine's RSS with all of them running, less its idle
// RSS, per turn.
long HeldBurstKbPerTurn(World& w, int n) {
  long idle = EngineRssKb(w.engine->pid());
  w.model.Hold();
  std::vector<std::thread> held;
  for (int i = 0; i < n; ++i) {
    held.emplace_back([&, i] { (void)w.Turn("Held question " + std::to_string(i)); });
  }
  while (w.model.waiting() < n) std::this_thread::sleep_for(1ms);
  long kb = (EngineRssKb(w.engine->pid()) - idle) / n;
  w.model.Release();
  for (auto& t : held) t.join();
  return kb;
}

// Rounds of turns started together: each one's time, and the CPU the engine and this process
// spent over the rounds' time.
struct Burst {
  std::vector<double> times;
  double engine_cpu = 0, own_cpu = 0, ms = 0;

  // Runs one round of n: turn(i) is the ith, returning its time in ms.
  template <typename F>
  void Round(pid_t engine, int n, F&& turn) {
    double cpu_before = CpuMs(engine);
    double own_before = CpuMs(::getpid());
    auto round_start = Clock::now();
    std::vector<double> round(static_cast<size_t>(n));
    std::vector<std::thread> turns;
    for (int i = 0; i < n; ++i) {
      turns.emplace_back([&, i] { round[static_cast<size_t>(i)] = turn(i); });
    }
    for (auto& t : turns) t.join();
    engine_cpu += CpuMs(engine) - cpu_before;
    own_cpu += CpuMs(::getpid()) - own_before;
    ms += std::chrono::duration<double, std::milli>(Clock::now() - round_start).count();
    times.insert(times.end(), round.begin(), round.end());
  }
  // The counters every burst reports.
  void Report(benchmark::State& state) {
    std::sort(times.begin(), times.end());
    state.counters["finished"] = static_cast<double>(times.size());
    state.counters["p50_ms"] = times[times.size() / 2];
    state.counters["p99_ms"] = times[std::min(times.size() - 1, times.size() * 99 / 100)];
    // The same of this process: the fake cloud and the clients.
    state.counters["bench_cores"] = own_cpu / ms;
  }
  // The engine's: how many cores it kept busy while the turns ran, and its CPU per turn.
  double EngineCpuPerTurn() const { return engine_cpu / static_cast<double>(times.size()); }
  void ReportEngine(benchmark::State& state) {
    state.counters["engine_cores"] = engine_cpu / ms;
    state.counters["engine_cpu_ms"] = EngineCpuPerTurn();
  }
};

void BM_Concurrent(benchmark::State& state) {
  World& w = TheWorld();
  w.model.SetScript({.expressions = {}});
  int n = static_cast<int>(state.range(0));
  long per_turn_kb = 0;
  Burst burst;
  for (auto _ : state) {
    per_turn_kb = HeldBurstKbPerTurn(w, n);
    burst.Round(w.engine->pid(), n,
                [&](int i) { return w.Turn("Question " + std::to_string(i)).first; });
  }
  burst.Report(state);
  burst.ReportEngine(state);
  state.counters["kb_per_running_turn"] = static_cast<double>(per_turn_kb);
  // Were the turns' CPU spread over every core with nothing else to wait for, the last would
  // finish after this much.
  state.counters["engine_cpu_floor_ms"] =
      n * burst.EngineCpuPerTurn() / static_cast<double>(sysconf(_SC_NPROCESSORS_ONLN));
}
BENCHMARK(BM_Concurrent)->Arg(50)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The floor of n turns at once: n floor turns started together, their commits through one
// database with the group commit the engine's store uses, so the writes that wait at one moment
// share a transaction and its sync.
void BM_BaselineConcurrent(benchmark::State& state) {
  World& w = TheWorld();
  w.model.SetScript({.expressions = {}});
  int n = static_cast<int>(state.range(0));
  if (floor_turn_ms == 0) {
    // BaselineTurn was not among this run's benchmarks: time the floor turn alone the same way.
    auto alone = OpenFloor(w.dir / "floor.sqlite");
    double ms = 0;
    for (int i = 0; i < 100; ++i) ms += FloorTurn(w, *alone);
    floor_turn_ms = ms / 100;
    (void)alone->Close();
  }
  db::Options options;
  options.group_commit = true;
  options.background_checkpoint = db::Database::kCheckpointPages;
  auto db = OpenFloor(w.dir / "floor-burst.sqlite", options);
  Burst burst;
  for (auto _ : state) {
    burst.Round(w.engine->pid(), n, [&](int) { return FloorTurn(w, *db); });
  }
  burst.Report(state);
  state.counters["floor_turn_ms"] = floor_turn_ms;
  state.counters["p99_over_floor_turn"] = state.counters["p99_ms"] / floor_turn_ms;
  (void)db->Close();
}
BENCHMARK(BM_BaselineConcurrent)
    ->Arg(50)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

// The CPUs this process may run on when it starts, in order.
std::vector<int> AllowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) std::abort();
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &set)) cpus.push_back(c);
  }
  return cpus;
}

cpu_set_t SetOf(std::span<const int> cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cpus) CPU_SET(c, &set);
  return set;
}

// Holds every thread of process `pid` to `set`; a thread started later takes its starter's. The
// threads are listed again until a pass finds none left to move, so one started during a pass is
// held too.
void HoldToCpus(pid_t pid, const cpu_set_t& set) {
  for (int pass = 0; pass < 20; ++pass) {
    bool moved = false;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
      pid_t tid = std::stoi(task.path().filename().string());
      cpu_set_t now;
      CPU_ZERO(&now);
      if (sched_getaffinity(tid, sizeof now, &now) != 0) continue;  // the thread ended
      if (CPU_EQUAL(&now, &set)) continue;
      if (sched_setaffinity(tid, sizeof set, &set) == 0) moved = true;
    }
    if (!moved) return;
  }
  std::abort();
}

// Concurrent with the engine held to `cpus` of the CPUs this process may use, and this process
// (the fake cloud and the clients) to the rest, so the two do not share a CPU; with all of them,
// both run on all. Each is given back all of them at the end.
void BM_ConcurrentOnCpus(benchmark::State& state) {
  World& w = TheWorld();
  w.model.SetScript({.expressions = {}});
  int n = static_cast<int>(state.range(0));
  const std::vector<int> all = AllowedCpus();
  const size_t held = std::min(all.size(), static_cast<size_t>(state.range(1)));
  const std::span<const int> engine_cpus(all.data(), held);
  HoldToCpus(w.engine->pid(), SetOf(engine_cpus));
  if (held < all.size()) {
    HoldToCpus(::getpid(), SetOf(std::span<const int>(all).subspan(held)));
  }
  Burst burst;
  for (auto _ : state) {
    // As in Concurrent, each timed round follows one held at the model.
    (void)HeldBurstKbPerTurn(w, n);
    burst.Round(w.engine->pid(), n,
                [&](int i) { return w.Turn("Question " + std::to_string(i)).first; });
  }
  HoldToCpus(::getpid(), SetOf(all));
  HoldToCpus(w.engine->pid(), SetOf(all));
  burst.Report(state);
  burst.ReportEngine(state);
  state.counters["engine_cpus"] = static_cast<double>(held);
  // The last turn could finish no sooner than this with the engine's CPU on its CPUs alone.
  state.counters["cpu_bound_ms"] = n * burst.EngineCpuPerTurn() / static_cast<double>(held);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // The engine on all the CPUs this process may use, then held to 8, 4 and 2 of them: all first,
  // right after Concurrent, which it repeats.
  const auto cpus = static_cast<int64_t>(AllowedCpus().size());
  std::vector<int64_t> held_to{cpus};
  for (int64_t held : {8, 4, 2}) {
    if (held < cpus) held_to.push_back(held);
  }
  for (int64_t held : held_to) {
    benchmark::RegisterBenchmark("BM_ConcurrentOnCpus", BM_ConcurrentOnCpus)
        ->Args({50, held})
        ->ArgNames({"turns", "cpus"})
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3)
        ->UseRealTime();
  }
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  delete the_world;
  return 0;
}

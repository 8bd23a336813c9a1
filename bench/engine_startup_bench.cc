// Start-up to "engine serving": the engine binary started as the app starts it, signed in (the
// refresh token in the keychain), over a state store of 0 MB, then 1 GB; beside the floor of
// starting a process that does nothing. Run through src/keychain/with_keyring.sh.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/conversations.h"
#include "engine/store.h"
#include "keychain/keychain.h"

extern char** environ;

namespace ostrel::engine {
namespace {

namespace fs = std::filesystem;
const char* kEngine = OSTREL_BINARY_DIR "/src/engine/ostrel-engine";
constexpr char kIssuer[] = "https://auth.test";

fs::path Dir(int64_t mb) {
  return fs::temp_directory_path() / ("engine-startup-bench-" + std::to_string(mb));
}

// A data folder whose store holds about `mb` megabytes of answered turns.
void Prepare(int64_t mb) {
  fs::path dir = Dir(mb);
  // Opened once beforehand, so that what a first opening adds to a file is not measured.
  if (fs::exists(dir / "data" / "state.sqlite")) {
    (void)(*OpenStore((dir / "data" / "state.sqlite").string()))->Close();
    return;
  }
  fs::create_directories(dir / "data");
  fs::create_directories(dir / "temp");
  std::ofstream(dir / "config.yaml")
      << "cloud:\n  issuer: " << kIssuer << "\n  api: https://api.test\n";
  auto store = *OpenStore((dir / "data" / "state.sqlite").string());
  const Owner owner{"u-1", "0a000000-0000-4000-8000-00000000000a"};
  auto ctx = base::Context::Background();
  const std::string answer(10'000, 'a');
  const int64_t turns = mb * 100;  // 10 KB each
  (void)store->db().Write(ctx, [&](db::Conn& c) -> base::Status {
    for (int64_t i = 0; i < turns; ++i) {
      std::string conversation = "c-" + std::to_string(i / 50);
      if (i % 50 == 0) {
        (void)c.Run(
            "INSERT INTO conversations (id, organization_id, user_id, title, updated_at, owner_id) "
            "VALUES (?, ?, ?, 'T', ?, ?)",
            conversation, owner.organization, owner.user, i, owner.user);
      }
      (void)c.Run(
          "INSERT INTO turns (id, user_id, conversation_id, position, question, answer, "
          "answered_at) VALUES (?, ?, ?, ?, 'q', ?, 1)",
          "t-" + std::to_string(i), owner.user, conversation, i % 50, answer);
    }
    return {};
  });
  (void)store->Close();
  (void)(*OpenStore((dir / "data" / "state.sqlite").string()))->Close();
}

// Spawns `program` with `args`; returns the time until its standard error shows `needle`
// (or until it exits when `needle` is empty), then ends it by closing standard input.
double TimeToLine(const char* program, std::vector<std::string> args, const std::string& needle) {
  int in[2], err[2];
  (void)::pipe2(in, O_CLOEXEC);
  (void)::pipe2(err, O_CLOEXEC);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::vector<char*> argv{const_cast<char*>(program)};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto start = std::chrono::steady_clock::now();
  pid_t pid;
  posix_spawn(&pid, program, &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(err[1]);
  std::string log;
  char buf[4096];
  ssize_t n;
  double seconds = -1;
  while ((n = ::read(err[0], buf, sizeof buf)) > 0) {
    log.append(buf, n);
    if (!needle.empty() && log.find(needle) != std::string::npos) {
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      break;
    }
  }
  ::close(in[1]);
  int st;
  ::waitpid(pid, &st, 0);
  if (needle.empty()) {
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  ::close(err[0]);
  return seconds;
}

void BM_StartUpToServing(benchmark::State& state) {
  const int64_t mb = state.range(0);
  Prepare(mb);
  if (!keychain::Write(base::Context::Background(), "Ostrel", kIssuer, "refresh-saved")) {
    state.SkipWithError("no Secret Service: run through with_keyring.sh");
    return;
  }
  fs::path dir = Dir(mb);
  std::string socket = (dir / "engine.sock").string();
  for (auto _ : state) {
    double s = TimeToLine(kEngine,
                          {"-socket", socket, "-data", (dir / "data").string(), "-temp",
                           (dir / "temp").string(), "-config", (dir / "config.yaml").string()},
                          "engine serving");
    if (s < 0) {
      state.SkipWithError("the engine did not start");
      return;
    }
    state.SetIterationTime(s);
  }
  state.counters["store_MB"] =
      static_cast<double>(fs::file_size(dir / "data" / "state.sqlite")) / 1e6;
}
BENCHMARK(BM_StartUpToServing)->Arg(0)->Arg(1024)->UseManualTime()->Unit(benchmark::kMillisecond);

// The floor: starting and ending a process that does nothing.
void BM_BaselineProcessStart(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(TimeToLine("/bin/true", {}, ""));
}
BENCHMARK(BM_BaselineProcessStart)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ostrel::engine

BENCHMARK_MAIN();

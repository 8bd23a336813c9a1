// The thumbnails of one page of a dataset's files: 50 pictures read from a file gateway that
// answers each request after 20 ms (python3's threading http.server with a delay), the way the
// file list reads them, eight at a time. Baseline: curl fetching the same 50 addresses with
// --parallel-max 8. Counters: the pictures' bytes and the resident high-water mark's growth
// over one page.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "cloud/client.h"
#include "engine/studio/pictures.h"
#include "resident.h"

// POSIX leaves this declaration to the program. It is passed to posix_spawn, so the server gets
// this process's environment.
extern char** environ;

namespace {

using namespace ostrel;
namespace fs = std::filesystem;

constexpr int kFiles = 50;

// Gives the client a constant token, so no sign-in takes part in the timing.
class FixedToken : public cloud::Credentials {
 public:
  base::Result<std::string> Token(const base::Context&) override { return std::string("tok"); }
};

using bench::ResetResidentPeak;
using bench::StatusBytes;

// A folder of 50 pictures served over loopback, each answer 20 ms late.
class SlowGateway {
 public:
  SlowGateway() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/thumbs-bench-XXXXXX";
    dir_ = mkdtemp(tmpl);
    std::string first = dir_ + "/t0.jpg";
    std::string draw = "convert -size 256x256 plasma:fractal -quality 85 " + first;
    // Leaving here keeps port_ and bytes_ at 0, so ok() is false and the benchmarks report an
    // error instead of timing.
    if (std::system(draw.c_str()) != 0) return;
    for (int i = 1; i < kFiles; ++i) fs::copy_file(first, dir_ + "/t" + std::to_string(i) + ".jpg");
    // The files are copies of one picture, so the total is its size times 50: 20,000 bytes would
    // give 1,000,000.
    bytes_ = static_cast<int64_t>(fs::file_size(first)) * kFiles;
    // Port 0 lets the kernel choose a free port, which the script prints as its first line. The
    // flush matters because Python buffers output to a pipe, and the constructor waits for that
    // line. Each request sleeps in its own thread, so delays overlap: 50 requests, eight at a
    // time, take at least 7 rounds or 140 ms.
    std::ofstream(dir_ + "/serve.py")
        << "import functools, http.server, sys, time\n"
           "class Slow(http.server.SimpleHTTPRequestHandler):\n"
           "    def do_GET(self):\n"
           "        time.sleep(0.02)\n"
           "        super().do_GET()\n"
           "    def log_message(self, *args):\n"
           "        pass\n"
           "Slow.protocol_version = 'HTTP/1.1'\n"
           "Slow.disable_nagle_algorithm = True\n"
           "# A backlog of 5 drops some of eight connections made at once, which then wait a\n"
           "# second for the retry.\n"
           "http.server.ThreadingHTTPServer.request_queue_size = 64\n"
           "server = http.server.ThreadingHTTPServer(('127.0.0.1', 0),\n"
           "    functools.partial(Slow, directory=sys.argv[1]))\n"
           "print(server.server_address[1], flush=True)\n"
           "server.serve_forever()\n";
    int out[2];
    (void)pipe2(out, O_CLOEXEC);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The copy on descriptor 1 loses the close-on-exec flag, so the server keeps its standard
    // output while both original pipe ends close at exec.
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::string script = dir_ + "/serve.py";
    std::vector<std::string> args = {PYTHON, script, dir_};
    std::vector<char*> argv;
    // These pointers lead into the strings of args, which must not change until the spawn has
    // returned.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn(&pid_, PYTHON, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // With the parent's write end closed, a server that dies before printing gives end of file
    // here instead of an endless wait.
    close(out[1]);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    // An empty line gives port 0, which ok() rejects.
    port_ = std::atoi(line.c_str());
  }
  ~SlowGateway() {
    kill(pid_, SIGTERM);
    int status;
    waitpid(pid_, &status, 0);
    fs::remove_all(dir_);
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string url(int i) const { return origin() + "/t" + std::to_string(i) + ".jpg"; }
  int64_t bytes() const { return bytes_; }
  bool ok() const { return port_ > 0 && bytes_ > 0; }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  int64_t bytes_ = 0;
};

// Ended with the program, so the server goes with it.
SlowGateway& Gateway() {
  // Built on first use and shared by both benchmarks; each calls it before its loop, so drawing
  // the pictures and starting Python are not timed.
  static SlowGateway gateway;
  return gateway;
}

void BM_Thumbnails(benchmark::State& state) {
  SlowGateway& gateway = Gateway();
  if (!gateway.ok()) return state.SkipWithError("the gateway did not start");
  auto client = cloud::New(
      cloud::Options{.api = gateway.origin(), .credentials = std::make_shared<FixedToken>()});
  std::vector<engine::studio::ThumbnailSource> sources;
  for (int i = 0; i < kFiles; ++i) sources.push_back({std::to_string(i), gateway.url(i)});
  int64_t growth = 0;
  for (auto _ : state) {
    // The current size is read first, then the peak is reset, so earlier peaks do not count. From
    // 40 MiB before to a peak of 46 MiB is a growth of 6, and the largest growth over the
    // iterations is kept.
    int64_t before = StatusBytes("VmRSS:");
    ResetResidentPeak();
    auto thumbs = engine::studio::ReadThumbnails(base::Context::Background(), *client, sources);
    growth = std::max(growth, StatusBytes("VmHWM:") - before);
    for (const auto& t : thumbs) {
      if (!t) return state.SkipWithError("a thumbnail was not read");
    }
  }
  state.counters["bytes_MiB"] = static_cast<double>(gateway.bytes()) / (1 << 20);
  state.counters["peak_growth_MiB"] = static_cast<double>(growth) / (1 << 20);
}
// Wall time, since much of a page is spent waiting for the gateway, which uses little CPU here.
BENCHMARK(BM_Thumbnails)->Name("Thumbnails/50x20ms")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ThumbnailsCurlBaseline(benchmark::State& state) {
  SlowGateway& gateway = Gateway();
  if (!gateway.ok()) return state.SkipWithError("the gateway did not start");
  // With --fail an HTTP error status is a failed transfer and not a fetched page.
  std::string command =
      std::string(CURL) + " -s --no-progress-meter --fail --parallel --parallel-max 8";
  // curl pairs each -o with one address, so the option is repeated for every file.
  for (int i = 0; i < kFiles; ++i) command += " -o /dev/null " + gateway.url(i);
  for (auto _ : state) {
    // Each iteration also pays for starting a shell and curl, and makes new connections.
    if (std::system(command.c_str()) != 0) return state.SkipWithError("curl failed");
  }
}
BENCHMARK(BM_ThumbnailsCurlBaseline)
    ->Name("Thumbnails/50x20ms/baseline_curl_parallel_max_8")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

// The Connect layer under load, beside connect-node answering the same procedures in the same
// run. Both servers run in processes of their own on Unix sockets and are called by the same
// client (ours), so the ratio compares the servers.
//   GetHealth/<server>/<clients>: unary calls; counters calls_per_s, p50_us, p99_us, and the
//     CPU a call costs the client threads and the server process (client_cpu_us, server_cpu_us).
//   RawGetHealth/<server>/1: the same call from a bare socket client (the servers' own cost),
//     with the same CPU counters.
//   Stream/<server>: one server stream of 100,000 small messages; counter msgs_per_s.
//   IdleStreams/<server>: 1,000 open idle streams; counter server_bytes_per_stream (RSS).
//   IdleAfterBurst/<server>: 2,000 unary calls on a kept connection, then 10 s with the
//     connection open and no call; counter idle_cpu_ms (the server process's CPU over them).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <numeric>
#include <sstream>
#include <thread>

#include "connecttest/v1/test_service.connect.h"
#include "ostrel/engine/v1/engine_service.connect.h"
#include "rpc/client.h"
#include "rpc/server.h"

// Starts two servers as child processes, one forked from this program and one run by Node, and
// registers each benchmark for both. The socket paths, process ids and the pipe to Node sit in the
// global g, which main fills before any benchmark runs, because SocketOf and PidOf read it. A
// benchmark gets a server number, 0 for ours and 1 for connect-node, and calls that server through
// its socket; CPU and memory figures of the servers come from /proc by process id. At the end main
// stops both children, waits for them and removes the directory they shared.
extern char** environ;

namespace {

using namespace ostrel;
namespace ev1 = ::ostrel::engine::v1;
namespace tv1 = ::connecttest::v1;

// The clients compare the version with "bench" and count any other answer as a failure, so this
// text and their checks must change together.
class Health : public ev1::EngineServiceHandler {
 public:
  base::Result<ev1::GetHealthResponse> GetHealth(const base::Context&,
                                                 const ev1::GetHealthRequest&) override {
    ev1::GetHealthResponse r;
    r.set_version("bench");
    return r;
  }
};

class Counter : public tv1::TestServiceHandler {
 public:
  // One message object serves the whole stream: the text is set once and only the index changes. A
  // failed send ends the stream with that status, and a count of 0 sends nothing.
  base::Status Count(const base::Context& ctx, const tv1::CountRequest& req,
                     rpc::ServerStream<tv1::CountResponse>& stream) override {
    tv1::CountResponse m;
    m.set_text(req.text());
    for (int i = 0; i < req.count(); ++i) {
      m.set_index(i);
      if (auto s = stream.Send(m); !s) return s;
    }
    // Keeps the stream open after its messages. The predicate is never true and no other code can
    // reach cv, so the end of the wait is left to ctx.
    if (req.hold()) {
      std::mutex mu;
      std::condition_variable cv;
      std::unique_lock lock(mu);
      ctx.Wait(lock, cv, [] { return false; });
    }
    return {};
  }
};

struct Servers {
  std::string dir;
  std::string ours;  // socket paths
  std::string node;
  pid_t ours_pid = -1;
  pid_t node_pid = -1;
  // Write end of the pipe that is Node's standard input. It stays open while the benchmarks run;
  // closing it gives Node end of file.
  int node_stdin = -1;
};
Servers g;

// /proc gives the value in kB, so "VmRSS: 2048 kB" returns 2,097,152. Returns 0 when the line is
// not found, as for a process that is gone.
long RssBytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6)) * 1024;
  }
  return 0;
}

// The CPU time a process has used so far (user and system, all its threads), in microseconds.
double ProcessCpuUs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name stands in parentheses and may itself contain spaces or ')', so the fields are
  // counted from the last ')'.
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  // Skips ") ", which makes the state the first field read.
  std::istringstream fields(text.substr(close + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
  double utime = 0, stime = 0;
  fields >> utime >> stime;
  // Converts clock ticks: at 100 ticks a second, one tick is 10,000 microseconds.
  return (utime + stime) * 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The CPU time each thread of a process has used so far, in nanoseconds, from the scheduler's
// own account (finer than the clock ticks of /proc/<pid>/stat), by thread id.
std::map<std::string, double> ThreadsCpuNs(pid_t pid) {
  std::map<std::string, double> out;
  std::error_code ec;
  // With the error code, a directory that cannot be opened gives an empty map, not an exception.
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "schedstat");
    double on_cpu = 0;
    // The first number of schedstat is the time spent on a CPU. A thread that ended after being
    // listed fails to read and gets no entry.
    if (in >> on_cpu) out[task.path().filename().string()] = on_cpu;
  }
  return out;
}

// The CPU time the threads of a process alive at its end used between `before` and now, in
// microseconds (threads that ended meanwhile are left out).
double ThreadsCpuUsSince(pid_t pid, const std::map<std::string, double>& before) {
  double ns = 0;
  for (const auto& [tid, now] : ThreadsCpuNs(pid)) {
    auto it = before.find(tid);
    // A thread missing from `before` started in the meantime, so all its time counts.
    ns += now - (it == before.end() ? 0 : it->second);
  }
  return ns / 1e3;
}

// The CPU time the calling thread has used so far, in microseconds.
double ThreadCpuUs() {
  // Must be called on the thread being measured, which is why GetHealth reads it inside each
  // client thread.
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// Polls for up to about 15 seconds (3000 times 5 ms) until the path exists.
bool WaitForSocket(const std::string& path) {
  for (int i = 0; i < 3000; ++i) {
    if (std::filesystem::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Our server in a child process made before any thread exists.
pid_t StartOurs(const std::string& path) {
  // The parent returns here with the child's id, or -1 if fork failed. Only the child goes on, and
  // it never returns to main: it leaves through _exit, which skips the exit handlers and
  // destructors of static objects copied from the parent.
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  Health health;
  Counter counter;
  rpc::Server server;
  ev1::Register(server, health);
  server.NeverBlocks(ev1::EngineServiceProcedures::GetHealth());  // as the engine declares it
  tv1::Register(server, counter);
  auto l = http::Listener::Unix(path);
  // Exit code 3 means the socket could not be opened, 4 that Serve ended with an error.
  if (!l) _exit(3);
  auto s = server.Serve(std::move(*l));
  _exit(s ? 0 : 4);
}

bool Run(std::vector<std::string> args) {
  // The pointers refer to the strings in args, which is a by-value parameter and so lives until
  // the child has been waited for. The list must end with a null pointer.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  // posix_spawn does not search PATH, so the first argument must be a path to the program.
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  // True only for a normal exit with code 0; a child killed by a signal counts as failed.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Lays out a small Node package in the temporary directory, generates the message code into it,
// and then starts the server there. Returns true only once the server's socket has appeared.
bool StartNode() {
  std::string src = OSTREL_SOURCE_DIR;
  std::filesystem::create_directories(g.dir + "/gen");
  // Node looks for packages in a node_modules directory beside or above the importing file, so the
  // link serves both server.mjs and the code under gen.
  std::filesystem::create_directory_symlink(src + "/test/peers/node_modules",
                                            g.dir + "/node_modules");
  // "type": "module" makes Node load the generated .js files as ES modules.
  std::ofstream(g.dir + "/package.json") << "{\"type\":\"module\",\"private\":true}\n";
  std::filesystem::copy_file(src + "/bench/rpc_node_server.mjs", g.dir + "/server.mjs");
  std::string plugin =
      "--plugin=protoc-gen-es=" + src + "/test/peers/node_modules/.bin/protoc-gen-es";
  // The two schemas have different import roots, hence two runs of protoc; the second is not
  // started if the first fails.
  if (!Run({PROTOC, plugin, "--es_out=" + g.dir + "/gen", "--es_opt=target=js",
            "-I" + src + "/proto", "ostrel/engine/v1/engine_service.proto"}) ||
      !Run({PROTOC, plugin, "--es_out=" + g.dir + "/gen", "--es_opt=target=js",
            "-I" + src + "/test/peers/connect/proto", "connecttest/v1/test_service.proto"})) {
    return false;
  }
  int in[2];
  // Close-on-exec keeps the original pipe descriptors out of Node. If Node inherited the write
  // end, it would not see end of file when this process closes its own. The copy that adddup2 puts
  // on descriptor 0 does not carry the flag and stays open.
  if (::pipe2(in, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  // The child changes directory first, so the relative name server.mjs is found.
  posix_spawn_file_actions_addchdir_np(&fa, g.dir.c_str());
  std::vector<std::string> args = {NODE, "server.mjs", g.node};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = posix_spawn(&g.node_pid, NODE, &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  g.node_stdin = in[1];
  // A zero rc says only that the process was started; the socket shows that the server got as far
  // as listening.
  return rc == 0 && WaitForSocket(g.node);
}

// The connection goes through the Unix socket, with base_url supplying the HTTP host. Every call
// makes a new connection object, so the client threads of GetHealth do not share one.
std::shared_ptr<rpc::ClientConnection> Conn(const std::string& socket) {
  return std::make_shared<rpc::ClientConnection>(
      rpc::ClientOptions{.base_url = "http://localhost", .http_options = {.unix_socket = socket}});
}

const std::string& SocketOf(int server) { return server == 0 ? g.ours : g.node; }
pid_t PidOf(int server) { return server == 0 ? g.ours_pid : g.node_pid; }

void GetHealth(benchmark::State& state, int server, int clients) {
  // One client makes 20,000 calls; 16 clients make 64,000 together.
  const int calls_per_client = clients == 1 ? 20'000 : 4'000;
  for (auto _ : state) {
    // Both vectors get their full size before the threads start and each thread writes only its
    // own slot, so they need no lock. The failure count is shared and therefore atomic.
    std::vector<std::vector<double>> latencies(clients);
    std::vector<double> client_cpu(clients);
    std::atomic<int> failures{0};
    double server_cpu = ProcessCpuUs(PidOf(server));
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&, c] {
        ev1::EngineServiceClient client(Conn(SocketOf(server)));
        auto ctx = base::Context::Background();
        for (int i = 0; i < 100; ++i) (void)client.GetHealth(ctx, {});  // warm up
        auto& lat = latencies[c];
        // Reserved ahead so that storing a latency does not reallocate between calls.
        lat.reserve(calls_per_client);
        double cpu = ThreadCpuUs();
        for (int i = 0; i < calls_per_client; ++i) {
          auto t0 = std::chrono::steady_clock::now();
          auto r = client.GetHealth(ctx, {});
          auto t1 = std::chrono::steady_clock::now();
          if (!r || r->version() != "bench") ++failures;
          lat.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        }
        client_cpu[c] = ThreadCpuUs() - cpu;
      });
    }
    // Joining comes before any reading of the slots, so all the threads' writes are finished and
    // visible.
    for (auto& t : threads) t.join();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    server_cpu = ProcessCpuUs(PidOf(server)) - server_cpu;
    std::vector<double> all;
    for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    state.counters["calls_per_s"] = static_cast<double>(all.size()) / secs;
    // Taken by index in the sorted list: of 20,000 latencies, p50 is at index 10,000 and p99 at
    // 19,800.
    state.counters["p50_us"] = all[all.size() / 2];
    state.counters["p99_us"] = all[all.size() * 99 / 100];
    double calls = static_cast<double>(all.size());
    state.counters["client_cpu_us"] =
        std::accumulate(client_cpu.begin(), client_cpu.end(), 0.0) / calls;
    // With the warm-up calls, which are few; in clock ticks, so coarse.
    state.counters["server_cpu_us"] = server_cpu / calls;
    state.counters["failures"] = failures.load();
  }
}

// A client of nothing but a socket: one request written, the answer read to its end (by
// Content-Length or the last chunk). It leaves out our client's cost and shows the servers'.
void RawGetHealth(benchmark::State& state, int server) {
  constexpr int kCalls = 20'000;
  for (auto _ : state) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", SocketOf(server).c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      state.SkipWithError("connect");
      return;
    }
    // An empty protobuf message encodes to zero bytes, so this call needs no body.
    const std::string request =
        "POST /ostrel.engine.v1.EngineService/GetHealth HTTP/1.1\r\nHost: localhost\r\n"
        "Content-Type: application/proto\r\nConnect-Protocol-Version: 1\r\n"
        "Content-Length: 0\r\n\r\n";
    std::vector<double> lat;
    lat.reserve(kCalls);
    std::string buf;
    char chunk[8192];
    int failures = 0;
    double server_cpu = ProcessCpuUs(PidOf(server));
    double client_cpu = ThreadCpuUs();
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kCalls; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) {
        ++failures;
        break;
      }
      // The next request goes out only after the whole answer has arrived, so no bytes of a later
      // answer can be lost here.
      buf.clear();
      while (true) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
          ++failures;
          break;
        }
        buf.append(chunk, n);
        size_t head = buf.find("\r\n\r\n");
        if (head == std::string::npos) continue;
        // Leaving out the first letter makes one search match both "Content-Length" and
        // "content-Length"; the second search covers the all-lowercase form. The text searched for
        // is 15 characters long, which is the offset to the number.
        size_t cl = buf.find("ontent-Length: ");
        if (cl == std::string::npos) cl = buf.find("ontent-length: ");
        // A match beyond the header end would be body text and is ignored. With the headers ending
        // at 120 and a length of 7, the answer is complete at 131 bytes, 4 of them the blank line.
        // Without a length, the zero-size last chunk marks the end.
        if (cl != std::string::npos && cl < head) {
          size_t len = std::stoul(buf.substr(cl + 15));
          if (buf.size() >= head + 4 + len) break;
        } else if (buf.ends_with("\r\n0\r\n\r\n")) {
          break;
        }
      }
      auto t1 = std::chrono::steady_clock::now();
      if (!buf.starts_with("HTTP/1.1 200")) ++failures;
      lat.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    client_cpu = ThreadCpuUs() - client_cpu;
    server_cpu = ProcessCpuUs(PidOf(server)) - server_cpu;
    ::close(fd);
    std::sort(lat.begin(), lat.end());
    state.counters["calls_per_s"] = static_cast<double>(lat.size()) / secs;
    state.counters["p50_us"] = lat[lat.size() / 2];
    state.counters["p99_us"] = lat[lat.size() * 99 / 100];
    state.counters["client_cpu_us"] = client_cpu / static_cast<double>(lat.size());
    state.counters["server_cpu_us"] = server_cpu / static_cast<double>(lat.size());
    state.counters["failures"] = failures;
  }
}

void Stream(benchmark::State& state, int server) {
  for (auto _ : state) {
    tv1::TestServiceClient client(Conn(SocketOf(server)));
    tv1::CountRequest req;
    req.set_count(100'000);
    req.set_text("small message");
    // The clock starts before Count, so opening the stream is part of the time.
    auto start = std::chrono::steady_clock::now();
    auto reader = client.Count(base::Context::Background(), req);
    int64_t n = 0;
    // If the call fails to open, n stays 0 and the check below reports it.
    if (reader) {
      while (reader->Next()) ++n;
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (n != 100'000) state.SkipWithError("stream ended early");
    state.counters["msgs_per_s"] = static_cast<double>(n) / secs;
  }
}

void IdleAfterBurst(benchmark::State& state, int server) {
  for (auto _ : state) {
    ev1::EngineServiceClient client(Conn(SocketOf(server)));
    auto ctx = base::Context::Background();
    int failures = 0;
    for (int i = 0; i < 2'000; ++i) {
      auto r = client.GetHealth(ctx, {});
      if (!r || r->version() != "bench") ++failures;
    }
    // Read after the burst, so only the ten seconds of sleep are counted. The per-thread figures
    // are used because a small idle cost could vanish between the clock ticks of ProcessCpuUs. The
    // client lives until the end of the pass, which keeps its connection for the whole wait.
    auto before = ThreadsCpuNs(PidOf(server));
    std::this_thread::sleep_for(std::chrono::seconds(10));
    state.counters["idle_cpu_ms"] = ThreadsCpuUsSince(PidOf(server), before) / 1e3;
    state.counters["failures"] = failures;
  }
}

void IdleStreams(benchmark::State& state, int server) {
  constexpr int kStreams = 1000;
  for (auto _ : state) {
    // Gives the server a moment to finish earlier work before the starting memory is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    long before = RssBytes(PidOf(server));
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    auto http =
        std::make_shared<http::Client>(http::ClientOptions{.unix_socket = SocketOf(server)});
    tv1::TestServiceClient client(std::make_shared<rpc::ClientConnection>(
        rpc::ClientOptions{.base_url = "http://localhost", .http = http}));
    std::vector<rpc::StreamReader<tv1::CountResponse>> readers;
    tv1::CountRequest req;
    // One message and then hold: when Next returns it, the handler has run and the stream is known
    // to be open.
    req.set_count(1);
    req.set_hold(true);
    for (int i = 0; i < kStreams; ++i) {
      auto r = client.Count(ctx, req);
      if (!r || !r->Next()) {
        state.SkipWithError("could not open the streams");
        break;
      }
      // The readers are kept so that all the streams are still open when memory is read again.
      readers.push_back(std::move(*r));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    long after = RssBytes(PidOf(server));
    state.counters["server_bytes_per_stream"] = static_cast<double>(after - before) / kStreams;
    // All the streams were started with this context, so one cancel ends them before the readers
    // are dropped.
    cancel();
    readers.clear();
  }
}

}  // namespace

int main(int argc, char** argv) {
  rlimit rl;
  // Raises the soft limit on open files to the hard one for the thousand streams. Children inherit
  // limits, so this must come before the servers are started.
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
  ::signal(SIGPIPE, SIG_IGN);
  // mkdtemp replaces the X's in place, so templ must be writable and afterwards holds the real
  // name.
  std::string templ = (std::filesystem::temp_directory_path() / "rpc-bench-XXXXXX").string();
  if (!::mkdtemp(templ.data())) return 1;
  g.dir = templ;
  g.ours = g.dir + "/ours.sock";
  g.node = g.dir + "/node.sock";
  g.ours_pid = StartOurs(g.ours);
  if (!WaitForSocket(g.ours)) return 1;
  if (!StartNode()) {
    std::fprintf(stderr, "rpc_bench: cannot start the connect-node server\n");
    return 1;
  }
  for (int server : {0, 1}) {
    std::string name = server == 0 ? "ours" : "connect-node";
    for (int clients : {1, 16}) {
      // The lambdas copy server and clients, because the loop variables are gone when the
      // benchmarks run. One iteration is enough, as each body makes its own thousands of calls,
      // and real time is used because much of the work happens in other threads and processes.
      benchmark::RegisterBenchmark(("GetHealth/" + name + "/" + std::to_string(clients)).c_str(),
                                   [=](benchmark::State& s) { GetHealth(s, server, clients); })
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }
  }
  for (int server : {0, 1}) {
    std::string name = server == 0 ? "ours" : "connect-node";
    benchmark::RegisterBenchmark(("RawGetHealth/" + name + "/1").c_str(),
                                 [=](benchmark::State& s) { RawGetHealth(s, server); })
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("IdleAfterBurst/" + name).c_str(),
                                 [=](benchmark::State& s) { IdleAfterBurst(s, server); })
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  for (int server : {0, 1}) {
    std::string name = server == 0 ? "ours" : "connect-node";
    benchmark::RegisterBenchmark(("Stream100k/" + name).c_str(),
                                 [=](benchmark::State& s) { Stream(s, server); })
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("IdleStreams1000/" + name).c_str(),
                                 [=](benchmark::State& s) { IdleStreams(s, server); })
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ::kill(g.ours_pid, SIGKILL);
  ::close(g.node_stdin);
  ::kill(g.node_pid, SIGTERM);
  ::waitpid(g.ours_pid, nullptr, 0);
  ::waitpid(g.node_pid, nullptr, 0);
  // Done after both children have been waited for, so neither still uses the directory. remove_all
  // deletes the node_modules link itself and does not follow it into the source tree.
  std::filesystem::remove_all(g.dir);
  return 0;
}

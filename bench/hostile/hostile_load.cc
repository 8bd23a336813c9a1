// A hostile local client of the engine: phase after phase of bad or abusive traffic on its Unix
// socket, while a separate client asks GetHealth every 20 ms. Per phase it prints whether the
// answers were the expected ones, GetHealth's answered share and p50/p99 latency, and the
// engine's RSS, threads and descriptors (before, at their peak, and once the phase's
// connections are gone). Every phase is bounded in count and time; run by
// bench/hostile/run.sh, never by ctest.
//
//   hostile_load SOCKET ENGINE_PID [--stalled N] [--bombs N] [--only PHASE-WORD]
//
// With HOSTILE_SLOW set, each GetHealth slower than 50 ms is printed with its time. More than
// 9,000 stalled connections are opened from several child processes, each within its own
// descriptor limit. The last phase ("quiet (after)") measures GetHealth once all is over.
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::string g_socket;
int g_pid = 0;
const Clock::time_point g_start = Clock::now();

// Seconds since the client started, for the HOSTILE_SLOW lines.
double Since() { return std::chrono::duration<double>(Clock::now() - g_start).count(); }

int Dial(int timeout_s = 15) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, g_socket.c_str(), sizeof a.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{timeout_s, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

bool SendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads until the peer closes, `until` appears, or the receive time-out.
std::string ReadAnswer(int fd, std::string_view until = "") {
  std::string out;
  char buf[8192];
  while (until.empty() || out.find(until) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

int StatusOf(const std::string& answer) {
  if (answer.size() < 12 || answer.compare(0, 5, "HTTP/") != 0) return 0;
  return std::atoi(answer.c_str() + 9);
}

std::string Post(std::string_view path, std::string_view type, std::string_view body,
                 std::string_view extra = "") {
  std::string r = "POST " + std::string(path) +
                  " HTTP/1.1\r\nHost: engine\r\nContent-Type: " + std::string(type) + "\r\n" +
                  std::string(extra) +
                  "Connection: close\r\nContent-Length: " + std::to_string(body.size()) +
                  "\r\n\r\n";
  r += body;
  return r;
}

constexpr std::string_view kHealth = "/ostrel.engine.v1.EngineService/GetHealth";

// One request on a fresh connection; the answer's status (0: none).
int Exchange(const std::string& request, std::string* answer = nullptr,
             double* connect_ms = nullptr) {
  auto t0 = Clock::now();
  int fd = Dial();
  if (connect_ms)
    *connect_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  if (fd < 0) return 0;
  SendAll(fd, request);
  std::string a = ReadAnswer(fd);
  ::close(fd);
  if (answer) *answer = a;
  return StatusOf(a);
}

// ---- the engine's figures ----

struct Figures {
  long rss_kb = 0;
  long threads = 0;
  long fds = 0;
};

Figures Read() {
  Figures f;
  std::ifstream in("/proc/" + std::to_string(g_pid) + "/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") in >> f.rss_kb;
    if (key == "Threads:") in >> f.threads;
    std::string rest;
    std::getline(in, rest);
  }
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(g_pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++f.fds;
  }
  return f;
}

// ---- GetHealth from a separate client ----

class Prober {
 public:
  Prober() : thread_([this] { Loop(); }) {}
  ~Prober() {
    stop_ = true;
    thread_.join();
  }
  // Starts a new window of samples; returns nothing.
  void Reset() {
    std::lock_guard lock(mu_);
    latencies_.clear();
    failed_ = 0;
    peak_ = Figures{};
  }
  struct Window {
    size_t asked = 0, answered = 0;
    double p50_ms = 0, p99_ms = 0, max_ms = 0;
    Figures peak;
  };
  Window Take() {
    std::lock_guard lock(mu_);
    Window w;
    w.asked = latencies_.size() + failed_;
    w.answered = latencies_.size();
    std::vector<double> l = latencies_;
    std::sort(l.begin(), l.end());
    if (!l.empty()) {
      w.p50_ms = l[l.size() / 2];
      w.p99_ms = l[std::min(l.size() - 1, l.size() * 99 / 100)];
      w.max_ms = l.back();
    }
    w.peak = peak_;
    return w;
  }

 private:
  void Loop() {
    std::string req = Post(kHealth, "application/json", "{}");
    while (!stop_) {
      auto t0 = Clock::now();
      std::string answer;
      double connect_ms = 0;
      int status = Exchange(req, &answer, &connect_ms);
      double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      Figures f = Read();
      {
        std::lock_guard lock(mu_);
        if (status == 200) {
          latencies_.push_back(ms);
          if (ms > 50 && std::getenv("HOSTILE_SLOW")) {
            std::fprintf(stderr, "slow GetHealth: %.0f ms (%.0f ms to connect) at %.2f s; began %.1f\n", ms,
                         connect_ms, std::chrono::duration<double>(t0 - g_start).count(), std::chrono::duration<double, std::milli>(t0.time_since_epoch()).count());
          }
        } else {
          ++failed_;
        }
        peak_.rss_kb = std::max(peak_.rss_kb, f.rss_kb);
        peak_.threads = std::max(peak_.threads, f.threads);
        peak_.fds = std::max(peak_.fds, f.fds);
      }
      std::this_thread::sleep_for(milliseconds(20));
    }
  }

  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<double> latencies_;
  size_t failed_ = 0;
  Figures peak_;
  std::thread thread_;
};

// ---- phases ----

struct Outcome {
  size_t expected = 0, total = 0;  // answers (or closes) as they should be
  std::string note;
};

// Runs `work` over `n` items on `threads` threads.
void Parallel(size_t n, size_t threads, const std::function<void(size_t)>& work) {
  std::atomic<size_t> next{0};
  std::vector<std::thread> pool;
  for (size_t t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (size_t i; (i = next.fetch_add(1)) < n;) work(i);
    });
  }
  for (auto& t : pool) t.join();
}

// Requests on fresh connections, each answered with `want`.
Outcome Flood(size_t n, size_t threads, const std::function<std::string(size_t)>& request,
              int want) {
  std::atomic<size_t> ok{0};
  Parallel(n, threads, [&](size_t i) {
    if (Exchange(request(i)) == want) ++ok;
  });
  return {ok.load(), n, "answered " + std::to_string(want)};
}

struct Stalled {
  size_t opened = 0, ok = 0;
  long last_ms = 0;
};

// Opens `n` connections that each send `first` and then nothing; waits up to `limit` for the
// engine to close them; counts those closed (with `want` as answer when non-zero).
Stalled StallPart(size_t n, const std::string& first, int want, milliseconds hold,
                  milliseconds limit) {
  std::vector<int> fds;
  fds.reserve(n);
  double began = Since();
  for (size_t i = 0; i < n; ++i) {
    int fd = Dial(1);
    if (fd < 0) break;
    if (!first.empty()) SendAll(fd, first);
    fds.push_back(fd);
  }
  if (std::getenv("HOSTILE_SLOW")) {
    std::fprintf(stderr, "opened %zu connections from %.2f s to %.2f s\n", fds.size(), began,
                 Since());
  }
  std::this_thread::sleep_for(hold);
  auto start = Clock::now();
  std::atomic<size_t> ok{0};
  std::atomic<long> last_ms{0};
  Parallel(fds.size(), 16, [&](size_t i) {
    // Each waits (bounded) for the engine to close its connection.
    int fd = fds[i];
    timeval tv{static_cast<long>(limit.count() / 1000) + 1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string answer;
    char buf[4096];
    while (true) {
      ssize_t got = ::recv(fd, buf, sizeof buf, 0);
      if (got <= 0) {
        if (got == 0 && (want == 0 || StatusOf(answer) == want)) ++ok;
        break;
      }
      answer.append(buf, static_cast<size_t>(got));
    }
    long ms = std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
    long prev = last_ms.load();
    while (ms > prev && !last_ms.compare_exchange_weak(prev, ms)) {
    }
    ::close(fd);
  });
  return {fds.size(), ok.load(), last_ms.load() + hold.count()};
}

// StallPart, split over child processes when one process's descriptors would not hold them
// all (the engine may hold more connections than one client process can open).
Outcome Stall(size_t n, const std::string& first, int want, milliseconds hold, milliseconds limit) {
  constexpr size_t kPerProcess = 9000;
  Stalled all;
  if (n <= kPerProcess) {
    all = StallPart(n, first, want, hold, limit);
  } else {
    std::vector<std::pair<pid_t, int>> children;
    for (size_t from = 0; from < n; from += kPerProcess) {
      int p[2];
      if (::pipe(p) != 0) break;
      pid_t pid = ::fork();
      if (pid == 0) {
        ::close(p[0]);
        Stalled part = StallPart(std::min(kPerProcess, n - from), first, want, hold, limit);
        [[maybe_unused]] auto w = ::write(p[1], &part, sizeof part);
        ::_exit(0);
      }
      ::close(p[1]);
      if (pid < 0) {
        ::close(p[0]);
        break;
      }
      children.emplace_back(pid, p[0]);
    }
    for (auto [pid, fd] : children) {
      Stalled part;
      if (::read(fd, &part, sizeof part) == static_cast<ssize_t>(sizeof part)) {
        all.opened += part.opened;
        all.ok += part.ok;
        all.last_ms = std::max(all.last_ms, part.last_ms);
      }
      ::close(fd);
      ::waitpid(pid, nullptr, 0);
    }
  }
  return {all.ok, n,
          "opened " + std::to_string(all.opened) + ", closed by the engine within " +
              std::to_string(all.last_ms) + " ms of their last byte" +
              (want ? " (answered " + std::to_string(want) + ")" : "")};
}

std::string GzipBomb(size_t compressed_target) {
  // Zeros compress about 1000:1: this many zeros give a body of about the target size.
  std::string zeros(compressed_target * 1000, '\0');
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, zeros.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(zeros.data());
  z.avail_in = static_cast<uInt>(zeros.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

void Print(const char* phase, const Outcome& o, const Prober::Window& w, const Figures& before,
           const Figures& after) {
  std::printf(
      "| %s | %zu/%zu %s | %zu/%zu | %.1f / %.1f ms | %ld → %ld → %ld MB | %ld → %ld → %ld | "
      "%ld → %ld → %ld |\n",
      phase, o.expected, o.total, o.note.c_str(), w.answered, w.asked, w.p50_ms, w.p99_ms,
      before.rss_kb / 1024, std::max(w.peak.rss_kb, after.rss_kb) / 1024, after.rss_kb / 1024,
      before.threads, std::max(w.peak.threads, after.threads), after.threads, before.fds,
      std::max(w.peak.fds, after.fds), after.fds);
  std::fflush(stdout);
}

// Waits (bounded) until the engine's threads and descriptors are back to `base`.
Figures Settle(const Figures& base) {
  Figures f = Read();
  for (int i = 0; i < 150 && (f.threads > base.threads + 1 || f.fds > base.fds + 1); ++i) {
    std::this_thread::sleep_for(milliseconds(100));
    f = Read();
  }
  std::this_thread::sleep_for(milliseconds(300));
  return Read();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: hostile_load SOCKET ENGINE_PID [--stalled N] [--bombs N]\n");
    return 2;
  }
  g_socket = argv[1];
  g_pid = std::atoi(argv[2]);
  size_t stalled = 2000, bombs = 96;
  std::string only;  // runs only the phases whose name holds this
  for (int i = 3; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--only") only = argv[i + 1];
    if (std::string(argv[i]) == "--stalled") stalled = std::stoul(argv[i + 1]);
    if (std::string(argv[i]) == "--bombs") bombs = std::stoul(argv[i + 1]);
  }
  if (Exchange(Post(kHealth, "application/json", "{}")) != 200) {
    std::fprintf(stderr, "hostile_load: the engine does not answer GetHealth\n");
    return 1;
  }
  Prober prober;
  std::printf(
      "| phase | answers as expected | GetHealth answered | GetHealth p50 / p99 | engine RSS "
      "before → peak → after | threads | descriptors |\n|---|---|---|---|---|---|---|\n");
  std::string bomb = GzipBomb(1 << 20);
  std::string health_json = Post(kHealth, "application/json", "{}");
  struct Phase {
    std::string name;
    std::function<Outcome()> run;
  };
  const std::vector<Phase> phases = {
      {"quiet (baseline)",
       [] {
         std::this_thread::sleep_for(milliseconds(1000));
         return Outcome{0, 0, "-"};
       }},
      {"500 slow heads (1 byte, then silence)",
       [] { return Stall(500, "P", 0, milliseconds(500), milliseconds(11'000)); }},
      {"2,000 idle connections (nothing sent)",
       [] { return Stall(2000, "", 0, milliseconds(500), milliseconds(11'000)); }},
      {std::to_string(stalled) + " stalled bodies (head, 1 of 100 bytes, silence)",
       [&] {
         return Stall(stalled,
                      "POST /ostrel.engine.v1.EngineService/GetHealth HTTP/1.1\r\nContent-Type: "
                      "application/json\r\nContent-Length: 100\r\n\r\n{",
                      408, milliseconds(2000), milliseconds(11'000));
       }},
      {"200 huge heads (100 KB)",
       [] {
         return Flood(
             200, 8,
             [](size_t) {
               return "GET / HTTP/1.1\r\nX-Big: " + std::string(100'000, 'h') + "\r\n\r\n";
             },
             431);
       }},
      {"200 huge trailers (65,534-byte field)",
       [] {
         return Flood(
             200, 8,
             [](size_t) {
               return "POST " + std::string(kHealth) +
                      " HTTP/1.1\r\nContent-Type: application/json\r\nTransfer-Encoding: "
                      "chunked\r\n\r\n2\r\n{}\r\n0\r\nX-T: " +
                      std::string(65'534, 't') + "\r\n\r\n";
             },
             431);
       }},
      {"50 huge bodies (declared 100 MiB)",
       [] {
         return Flood(
             50, 8,
             [](size_t) {
               return "POST " + std::string(kHealth) +
                      " HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: "
                      "104857600\r\n\r\n";
             },
             413);
       }},
      {"500 bad chunkings",
       [] {
         return Flood(
             500, 8,
             [](size_t i) {
               const char* bad[] = {"zz\r\n", "ffffffffffffffffffff\r\nx\r\n", "3\r\nabcdef\r\n",
                                    "3;\x01\r\nabc\r\n0\r\n\r\n"};
               return "POST " + std::string(kHealth) +
                      " HTTP/1.1\r\nContent-Type: application/json\r\nTransfer-Encoding: "
                      "chunked\r\n\r\n" +
                      bad[i % 4];
             },
             400);
       }},
      {std::to_string(bombs) + " concurrent 1 MB gzip bombs",
       [&] {
         return Flood(
             bombs, bombs,
             [&](size_t) {
               return Post(kHealth, "application/json", bomb, "Content-Encoding: gzip\r\n");
             },
             429);
       }},
      {"200 deep JSON (100,000 nested arrays in a field the request lacks: skipped)",
       [] {
         std::string deep = "{\"x\":" + std::string(100'000, '[') + std::string(100'000, ']') + "}";
         return Flood(
             200, 8, [&](size_t) { return Post(kHealth, "application/json", deep); }, 200);
       }},
      {"1,000 invalid UTF-8 bodies",
       [] {
         return Flood(
             1000, 8,
             [](size_t) { return Post(kHealth, "application/json", "{\"x\":\"\xff\xfe\"}"); }, 400);
       }},
      {"20,000 unknown paths",
       [] {
         return Flood(
             20'000, 8,
             [](size_t i) {
               return "GET /nowhere/" + std::to_string(i) +
                      " HTTP/1.1\r\nConnection: close\r\n\r\n";
             },
             404);
       }},
      {"quiet (after)",
       [] {
         std::this_thread::sleep_for(milliseconds(2000));
         return Outcome{0, 0, "-"};
       }},
  };
  for (const Phase& p : phases) {
    const std::string& name = p.name;
    if (!only.empty() && name.find(only) == std::string::npos &&
        name.find("quiet") == std::string::npos) {
      continue;
    }
    Figures before = Settle(Read());
    prober.Reset();
    Outcome o = p.run();
    Prober::Window w = prober.Take();
    Figures after = Settle(before);
    Print(name.c_str(), o, w, before, after);
  }
  return Exchange(health_json) == 200 ? 0 : 1;
}

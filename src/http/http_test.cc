#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.h"
#include "http/client.h"
#include "http/server.h"

namespace ostrel::http {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

base::Context Bg() { return base::Context::Background(); }

std::string TempDir() {
  std::string templ = (std::filesystem::temp_directory_path() / "http-test-XXXXXX").string();
  EXPECT_NE(::mkdtemp(templ.data()), nullptr);
  return templ;
}

// A server on a Unix socket (and loopback TCP) in a temporary folder.
class Running {
 public:
  explicit Running(Handler h, ServerOptions o = {}) : server_(std::move(h), o), dir_(TempDir()) {
    path_ = dir_ + "/h.sock";
    auto l = Listener::Unix(path_);
    EXPECT_TRUE(l.has_value());
    auto t = Listener::Tcp("127.0.0.1", 0);
    EXPECT_TRUE(t.has_value());
    port_ = t->port();
    threads_.emplace_back(
        [this, l = std::move(*l)]() mutable { (void)server_.Serve(std::move(l)); });
    threads_.emplace_back(
        [this, t = std::move(*t)]() mutable { (void)server_.Serve(std::move(t)); });
  }
  ~Running() {
    server_.Close();
    for (auto& t : threads_) t.join();
    std::filesystem::remove_all(dir_);
  }
  Server& server() { return server_; }
  const std::string& path() const { return path_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // A raw connection to the Unix socket.
  int Dial() const {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path_.c_str());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
  }

  // A raw connection to the loopback TCP listener.
  int DialTcp() const {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
  }

 private:
  Server server_;
  std::string dir_;
  std::string path_;
  uint16_t port_ = 0;
  std::vector<std::thread> threads_;
};

void SendText(int fd, std::string_view s) {
  ASSERT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
}

// Reads until `until` appears or the peer closes; returns what arrived.
std::string ReadUntil(int fd, std::string_view until) {
  std::string out;
  char buf[4096];
  while (until.empty() || out.find(until) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, n);
  }
  return out;
}

// Polls `cond` until it holds or a bound that a loaded machine under the sanitizers stays well
// within passes; whether it held.
template <typename F>
bool Eventually(F cond) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void Echo(const base::Context&, Request& req, ResponseWriter& w) {
  w.headers().Set("X-Method", req.method);
  w.headers().Set("X-Target", req.target);
  (void)w.Send(req.body);
}

TEST(ServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  Running r(Echo);
  int fd = r.Dial();
  SendText(fd, "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc");
  std::string first = ReadUntil(fd, "abc");
  EXPECT_THAT(first, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(first, HasSubstr("Content-Length: 3\r\n"));
  EXPECT_THAT(first, HasSubstr("X-Target: /a\r\n"));
  // Two pipelined requests, the last asking to close.
  SendText(fd,
           "GET /b?q=1 HTTP/1.1\r\nHost: x\r\n\r\n"
           "POST /c HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 2\r\n\r\nzz");
  std::string rest = ReadUntil(fd, "");
  EXPECT_THAT(rest, HasSubstr("X-Target: /b?q=1\r\n"));
  EXPECT_THAT(rest, HasSubstr("X-Target: /c\r\n"));
  EXPECT_THAT(rest, HasSubstr("Connection: close\r\n"));
  ::close(fd);
}

TEST(ServerTest, BadRequestsGetTheirStatus) {
  Running r(Echo, {.max_header_bytes = 1024, .max_body_bytes = 10});
  struct Case {
    std::string request;
    std::string status;
  };
  const Case cases[] = {
      {"NOT HTTP\r\n\r\n", "HTTP/1.1 400"},
      {"GET / HTTP/1.1\r\nX: " + std::string(2000, 'a') + "\r\n\r\n", "HTTP/1.1 431"},
      {"POST / HTTP/1.1\r\nContent-Length: 11\r\n\r\nhello world", "HTTP/1.1 413"},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n", "HTTP/1.1 400"},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(20, 'f') + "\r\n",
       "HTTP/1.1 400"},
  };
  for (const auto& c : cases) {
    int fd = r.Dial();
    SendText(fd, c.request);
    EXPECT_THAT(ReadUntil(fd, ""), StartsWith(c.status)) << c.request.substr(0, 20);
    ::close(fd);
  }
  Client client({.unix_socket = r.path()});
  auto ok = client.Do(Bg(), {.method = "POST", .url = "http://x/", .body = "fine"});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->body, "fine");
}

TEST(ServerTest, AHeadThatIsTooSlowClosesTheConnection) {
  Running r(Echo, {.read_header_timeout = std::chrono::milliseconds(100)});
  int silent = r.Dial();
  EXPECT_EQ(ReadUntil(silent, ""), "");  // a first request that never comes
  ::close(silent);
  int fd = r.Dial();
  SendText(fd, "GET / HTTP/1.1\r\nHost");
  EXPECT_EQ(ReadUntil(fd, ""), "");  // closed without an answer
  ::close(fd);
  // A kept-alive connection may idle longer; its next head has the time from its first byte.
  int kept = r.Dial();
  SendText(kept, "GET /1 HTTP/1.1\r\n\r\n");
  EXPECT_THAT(ReadUntil(kept, "\r\n\r\n"), StartsWith("HTTP/1.1 200"));
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  SendText(kept, "GET /2 HTTP/1.1\r\n");
  EXPECT_EQ(ReadUntil(kept, ""), "");
  ::close(kept);
}

TEST(ServerTest, ExpectContinueIsAnswered) {
  Running r(Echo);
  int fd = r.Dial();
  SendText(fd, "POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n");
  EXPECT_THAT(ReadUntil(fd, "\r\n\r\n"), StartsWith("HTTP/1.1 100 Continue\r\n"));
  SendText(fd, "ok");
  EXPECT_THAT(ReadUntil(fd, "ok"), HasSubstr("200 OK"));
  ::close(fd);
  // An HTTP/1.0 peer knows no interim answers: its expectation is ignored.
  int old = r.Dial();
  SendText(old, "POST / HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nok");
  EXPECT_THAT(ReadUntil(old, ""), StartsWith("HTTP/1.1 200 OK\r\n"));
  ::close(old);
}

TEST(ServerTest, ChunksAreFlushedAsWrittenAndAClosingPeerEndsTheContext) {
  std::atomic<bool> release{false};
  std::atomic<bool> ended{false};
  Running r([&](const base::Context& ctx, Request&, ResponseWriter& w) {
    w.headers().Set("Content-Type", "text/plain");
    (void)w.Write("first");
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    (void)w.Write("second");
    std::mutex mu;
    std::condition_variable cv;
    std::unique_lock lock(mu);
    ctx.Wait(lock, cv, [] { return false; });
    ended = true;
  });
  int fd = r.Dial();
  SendText(fd, "GET / HTTP/1.1\r\n\r\n");
  std::string got = ReadUntil(fd, "first\r\n");
  EXPECT_THAT(got, HasSubstr("Transfer-Encoding: chunked\r\n"));
  EXPECT_THAT(got, HasSubstr("\r\n\r\n5\r\nfirst\r\n"));
  release = true;
  EXPECT_THAT(ReadUntil(fd, "second\r\n"), HasSubstr("6\r\nsecond\r\n"));
  ::close(fd);
  EXPECT_TRUE(Eventually([&] { return ended.load(); }));
}

// The last chunk and the end of the body leave together, before the handler returns, and
// nothing of the response follows them.
TEST(ServerTest, TheLastChunkEndsTheBodyAtOnce) {
  std::atomic<bool> release{false};
  std::atomic<int> calls{0};
  std::atomic<bool> refused{false};
  std::atomic<bool> tried{false};  // set once the write after the last has returned
  Running r([&](const base::Context&, Request&, ResponseWriter& w) {
    if (calls++ > 0) {
      (void)w.Send("next");
      return;
    }
    (void)w.Write("first");
    (void)w.WriteLast("last");
    refused = !w.Write("more").has_value();
    tried = true;
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  int fd = r.Dial();
  SendText(fd, "GET / HTTP/1.1\r\n\r\n");
  std::string got = ReadUntil(fd, "0\r\n\r\n");
  EXPECT_THAT(got, HasSubstr("\r\n\r\n5\r\nfirst\r\n4\r\nlast\r\n0\r\n\r\n"));
  EXPECT_FALSE(release.load());
  EXPECT_TRUE(Eventually([&] { return tried.load(); }));
  EXPECT_TRUE(refused.load());
  release = true;
  // The connection goes on, and the next answer is all that comes on it.
  SendText(fd, "GET / HTTP/1.1\r\nConnection: close\r\n\r\n");
  std::string next = ReadUntil(fd, "");
  ::close(fd);
  EXPECT_THAT(next, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(next, EndsWith("\r\n\r\nnext"));
}

TEST(ServerTest, ShutdownClosesIdleConnectionsAndWaitsForBusyOnes) {
  std::atomic<bool> release{false};
  std::atomic<bool> started{false};
  Running r([&](const base::Context&, Request& req, ResponseWriter& w) {
    if (req.target == "/slow") {
      started = true;
      while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    (void)w.Send("done");
  });
  int idle = r.Dial();
  SendText(idle, "GET / HTTP/1.1\r\n\r\n");
  EXPECT_THAT(ReadUntil(idle, "done"), HasSubstr("done"));
  int busy = r.Dial();
  SendText(busy, "GET /slow HTTP/1.1\r\n\r\n");
  while (!started.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  {
    auto [ctx, cancel] = base::WithTimeout(Bg(), std::chrono::milliseconds(50));
    auto s = r.server().Shutdown(ctx);
    cancel();
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(s.error().Is(base::kDeadlineExceeded));
  }
  EXPECT_EQ(ReadUntil(idle, ""), "");  // the idle one was closed
  release = true;
  std::string answer = ReadUntil(busy, "");
  EXPECT_THAT(answer, HasSubstr("Connection: close\r\n"));
  EXPECT_THAT(answer, HasSubstr("done"));
  auto [ctx, cancel] = base::WithTimeout(Bg(), std::chrono::seconds(30));
  EXPECT_TRUE(r.server().Shutdown(ctx).has_value());
  cancel();
  ::close(idle);
  ::close(busy);
}

size_t OpenFds() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// The descriptors of the kinds a server holds per connection: sockets and the eventfds that
// wake its waits. Others (the reserve on /dev/null, files of the test's own threads) come and
// go apart from the connections.
size_t ServerFds() {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    if (target.starts_with("socket:") || target == "anon_inode:[eventfd]") ++n;
  }
  return n;
}

// Every open descriptor with what it refers to, for a failure message that shows the holder.
std::string FdListing() {
  std::string out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    out += e.path().filename().string() + " -> " +
           std::filesystem::read_symlink(e.path(), ec).string() + "\n";
  }
  return out;
}

// The server's descriptors once those that are closing have closed (bounded generously, for a
// loaded machine): a connection's last owner may be a handler's thread that is still ending.
size_t FdsAfterSettling(size_t at_most) {
  for (int i = 0; i < 3000 && ServerFds() > at_most; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ServerFds();
}

// Polls (bounded) until the server has no connection left.
size_t ConnectionsAfterSettling(Server& server) {
  for (int i = 0; i < 3000 && server.connections() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return server.connections();
}

TEST(ServerTest, AbandonedConnectionsLeaveNoThreadOrDescriptorBehind) {
  Running r([](const base::Context&, Request& req, ResponseWriter& w) {
    if (req.target == "/stream") {
      std::string chunk(16 * 1024, 'x');
      while (w.Write(chunk).has_value()) {
      }
      return;
    }
    (void)w.Send("ok");
  });
  // The server's own descriptors are all open once each listener has answered: each listener's
  // Serve, on a thread of its own, opens its descriptors when it begins, which on a loaded
  // machine may be well after the other one serves.
  for (int warm : {r.Dial(), r.DialTcp()}) {
    SendText(warm, "GET / HTTP/1.1\r\nConnection: close\r\n\r\n");
    EXPECT_THAT(ReadUntil(warm, ""), HasSubstr("ok"));
    ::close(warm);
  }
  ASSERT_EQ(ConnectionsAfterSettling(r.server()), 0u);
  size_t before = ServerFds();
  std::string before_fds = FdListing();
  ASSERT_GT(before, 0u);  // the listener at least
  for (int i = 0; i < 500; ++i) {
    int fd = r.Dial();
    switch (i % 5) {
      case 0:  // nothing sent
        break;
      case 1:  // half a head
        SendText(fd, "GET / HTTP/1.1\r\nHo");
        break;
      case 2:  // half a body
        SendText(fd, "POST / HTTP/1.1\r\nContent-Length: 100\r\n\r\nabc");
        break;
      case 3:  // gone in the middle of a stream
        SendText(fd, "GET /stream HTTP/1.1\r\n\r\n");
        ReadUntil(fd, "xxxx");
        break;
      case 4:  // gone while kept alive
        SendText(fd, "GET / HTTP/1.1\r\n\r\n");
        ReadUntil(fd, "ok");
        break;
    }
    ::close(fd);
  }
  EXPECT_EQ(ConnectionsAfterSettling(r.server()), 0u);
  EXPECT_LE(FdsAfterSettling(before), before) << "before:\n"
                                              << before_fds << "after:\n"
                                              << FdListing();
}

// A burst of requests that all block at once runs on threads of their own; the next burst of
// that size runs on the same threads again instead of starting new ones.
TEST(ServerTest, ABurstOfBlockingRequestsFindsTheThreadsOfTheBurstBefore) {
  constexpr int kBurst = 40;
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  std::set<pid_t> threads;
  Running r([&](const base::Context&, Request&, ResponseWriter& w) {
    std::unique_lock lock(mu);
    threads.insert(::gettid());
    ++arrived;
    cv.notify_all();
    // Each holds its thread until the whole burst is in (bounded, so a failure cannot hang).
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return arrived % kBurst == 0; });
    lock.unlock();
    (void)w.Send("ok");
  });
  auto burst = [&] {
    std::vector<int> fds;
    for (int i = 0; i < kBurst; ++i) {
      fds.push_back(r.Dial());
      SendText(fds.back(), "GET / HTTP/1.1\r\nConnection: close\r\n\r\n");
    }
    for (int fd : fds) {
      EXPECT_THAT(ReadUntil(fd, ""), HasSubstr("ok"));
      ::close(fd);
    }
    EXPECT_EQ(ConnectionsAfterSettling(r.server()), 0u);
    std::lock_guard lock(mu);
    return std::exchange(threads, {});
  };
  std::set<pid_t> first = burst();
  EXPECT_EQ(first.size(), static_cast<size_t>(kBurst));
  std::set<pid_t> second = burst();
  EXPECT_EQ(second.size(), static_cast<size_t>(kBurst));
  std::vector<pid_t> started;
  std::set_difference(second.begin(), second.end(), first.begin(), first.end(),
                      std::back_inserter(started));
  // A thread of the first burst may still be on its way back to the idle ones when the second
  // comes in; nearly all must have been there.
  EXPECT_LE(started.size(), 8u);
}

TEST(ServerTest, AStreamToAnHttp10ClientIsNotChunked) {
  Running r([](const base::Context&, Request&, ResponseWriter& w) {
    (void)w.Write("first,");
    (void)w.Write("second");
  });
  int fd = r.Dial();
  SendText(fd, "GET / HTTP/1.0\r\n\r\n");
  std::string got = ReadUntil(fd, "");  // the end of the body is the end of the connection
  ::close(fd);
  EXPECT_THAT(got, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(got, Not(HasSubstr("Transfer-Encoding")));
  EXPECT_THAT(got, HasSubstr("Connection: close\r\n"));
  auto body = got.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  EXPECT_EQ(got.substr(body + 4), "first,second");
}

// Answers the server writes on its own (refusals, the interim 100) to a peer that reads no
// more fail quietly: no SIGPIPE ends the process, and the server serves on.
TEST(ServerTest, AnswersToAPeerThatReadsNoMoreDoNotEndTheProcess) {
  Running r(Echo, {.max_header_bytes = 1024, .max_body_bytes = 10});
  const std::string requests[] = {
      "NOT HTTP\r\n\r\n",
      "GET / HTTP/1.1\r\nX: " + std::string(2000, 'a') + "\r\n\r\n",
      "POST / HTTP/1.1\r\nContent-Length: 11\r\n\r\nhello world",
      "POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n",
  };
  for (const auto& request : requests) {
    int fd = r.Dial();
    ASSERT_EQ(::shutdown(fd, SHUT_RD), 0);  // the server's next write fails with EPIPE
    SendText(fd, request);
    ::close(fd);
  }
  EXPECT_EQ(ConnectionsAfterSettling(r.server()), 0u);
  Client client({.unix_socket = r.path()});
  auto ok = client.Do(Bg(), {.method = "POST", .url = "http://x/", .body = "fine"});
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(ok->body, "fine");
}

// A trailer is held to the head's limit: one too large for the parser to keep (which it
// would throw for) or past the limit is refused, and the server goes on serving.
TEST(ServerTest, ATrailerPastTheHeadLimitIsRefused) {
  struct Case {
    size_t max_header_bytes;
    size_t field_bytes;
    std::string status;
  };
  const Case cases[] = {
      {64 * 1024, 65'534, "HTTP/1.1 431"},    // the default limit
      {1024 * 1024, 70'000, "HTTP/1.1 431"},  // within the limit, too large for one field
      {1024, 2000, "HTTP/1.1 431"},           // past a small limit
      {64 * 1024, 1000, "HTTP/1.1 200"},      // a fair trailer
  };
  for (const auto& c : cases) {
    Running r(Echo, {.max_header_bytes = c.max_header_bytes});
    int fd = r.Dial();
    SendText(fd, "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-T: " +
                     std::string(c.field_bytes, 't') + "\r\n\r\n");
    std::string answer = ReadUntil(fd, c.status == "HTTP/1.1 200" ? "abc" : "");
    EXPECT_THAT(answer, StartsWith(c.status)) << c.max_header_bytes << " " << c.field_bytes;
    ::close(fd);
    Client client({.unix_socket = r.path()});
    auto ok = client.Do(Bg(), {.method = "POST", .url = "http://x/", .body = "fine"});
    ASSERT_TRUE(ok.has_value()) << ok.error().Message();
    EXPECT_EQ(ok->body, "fine");
  }
}

// A body that stops moving is answered 408 and closed after the idle limit; one that keeps
// moving has no bound, however long it takes in all.
TEST(ServerTest, AStalledBodyIsClosedAfterTheIdleLimit) {
  Running r(Echo, {.body_idle_timeout = std::chrono::milliseconds(200)});
  int stalled = r.Dial();
  SendText(stalled, "POST / HTTP/1.1\r\nContent-Length: 100\r\n\r\nabc");
  EXPECT_THAT(ReadUntil(stalled, ""), StartsWith("HTTP/1.1 408"));
  ::close(stalled);
  int chunked = r.Dial();
  SendText(chunked, "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n");
  EXPECT_THAT(ReadUntil(chunked, ""), StartsWith("HTTP/1.1 408"));
  ::close(chunked);
  EXPECT_EQ(ConnectionsAfterSettling(r.server()), 0u);
  // The gaps between the bytes stay far below this limit on a loaded machine too; their sum
  // passes it.
  Running patient(Echo, {.body_idle_timeout = std::chrono::milliseconds(1000)});
  int slow = patient.Dial();
  const std::string body = "trickled slowly";
  SendText(slow, "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
  for (char c : body) {  // 15 x 100 ms: longer than the limit in all
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    SendText(slow, std::string(1, c));
  }
  std::string answer = ReadUntil(slow, body);
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(answer, HasSubstr(body));
  ::close(slow);
  EXPECT_EQ(ConnectionsAfterSettling(patient.server()), 0u);
}

// Bodies share the server's byte budget: one that does not fit is refused with 429, and every
// byte goes back when the requests end.
TEST(ServerTest, BodiesThatDoNotFitTheBudgetAreRefused) {
  ByteBudget budget(64 * 1024);
  std::atomic<size_t> seen_used{0};
  Running r(
      [&](const base::Context&, Request& req, ResponseWriter& w) {
        seen_used = budget.used();
        (void)w.Send(std::to_string(req.body.size()));
      },
      {.budget = &budget});
  struct Case {
    std::string request;
    std::string status;
  };
  std::string chunk = std::string(4000, 'c');
  std::string chunks;
  for (int i = 0; i < 20; ++i) chunks += "fa0\r\n" + chunk + "\r\n";
  const Case cases[] = {
      {"POST / HTTP/1.1\r\nContent-Length: 70000\r\n\r\n", "HTTP/1.1 429"},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks + "0\r\n\r\n",
       "HTTP/1.1 429"},
      {"POST / HTTP/1.1\r\nConnection: close\r\nContent-Length: 30000\r\n\r\n" +
           std::string(30'000, 'b'),
       "HTTP/1.1 200"},
  };
  for (const auto& c : cases) {
    int fd = r.Dial();
    SendText(fd, c.request);
    bool refused = c.status == "HTTP/1.1 429";
    std::string answer = ReadUntil(fd, refused ? "try again\"}" : "");
    EXPECT_THAT(answer, StartsWith(c.status)) << c.request.substr(0, 40);
    // A peer told to try again may do so at once: the refused bytes are back already.
    if (refused) {
      EXPECT_EQ(budget.used(), 0u) << c.request.substr(0, 40);
    }
    ::close(fd);
  }
  EXPECT_GE(seen_used.load(), 30'000u);  // the body held its bytes while it was handled
  EXPECT_EQ(ConnectionsAfterSettling(r.server()), 0u);
  EXPECT_EQ(budget.used(), 0u);
}

// A budget that large bodies hold whole still lets small requests through, and the large one
// it turns away hears why in a Connect error body.
TEST(ServerTest, SmallRequestsPassABudgetThatLargeBodiesHold) {
  ByteBudget budget(64 * 1024);
  Running r([&](const base::Context&, Request& req,
                ResponseWriter& w) { (void)w.Send(std::to_string(req.body.size())); },
            {.budget = &budget});
  int held = r.Dial();
  SendText(held, "POST / HTTP/1.1\r\nContent-Length: 60000\r\n\r\nabc");
  Eventually([&] { return budget.used() >= 60000; });
  ASSERT_GE(budget.used(), 60000u);

  int large = r.Dial();
  SendText(large, "POST / HTTP/1.1\r\nContent-Length: 20000\r\n\r\n");
  std::string refused = ReadUntil(large, "");
  ::close(large);
  EXPECT_THAT(refused, StartsWith("HTTP/1.1 429"));
  EXPECT_THAT(refused, HasSubstr("Content-Type: application/json\r\n"));
  EXPECT_THAT(refused, HasSubstr(R"({"code":"resource_exhausted","message":")"));

  for (size_t size : {size_t{0}, size_t{2}, size_t{4000}, ByteBudget::kAlwaysBytes}) {
    SCOPED_TRACE(size);
    int small = r.Dial();
    SendText(small, "POST / HTTP/1.1\r\nConnection: close\r\nContent-Length: " +
                        std::to_string(size) + "\r\n\r\n" + std::string(size, 's'));
    std::string answer = ReadUntil(small, "");
    ::close(small);
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 200"));
    EXPECT_THAT(answer, HasSubstr("\r\n\r\n" + std::to_string(size)));
  }
  ::close(held);
  EXPECT_EQ(ConnectionsAfterSettling(r.server()), 0u);
  EXPECT_EQ(budget.used(), 0u);
}

// Puts a log sink in place while it lives, so that a test that stops early leaves none behind
// that refers to its ended frame.
class ScopedLogSink {
 public:
  explicit ScopedLogSink(base::LogSink sink) : old_(base::SetLogSink(std::move(sink))) {}
  ~ScopedLogSink() { base::SetLogSink(std::move(old_)); }
  ScopedLogSink(const ScopedLogSink&) = delete;
  ScopedLogSink& operator=(const ScopedLogSink&) = delete;

 private:
  base::LogSink old_;
};

// Out of descriptors, the accept loop refuses waiting connections with 503 (logged once)
// instead of leaving them unanswered, and serves again once descriptors are free.
TEST(ServerTest, OutOfDescriptorsNewConnectionsAreRefusedCleanly) {
  Running r(Echo);
  // The sanitizers need descriptors of their own for some checks: a first request and log
  // record fill their caches while descriptors are still there.
  {
    Client client({.unix_socket = r.path()});
    ASSERT_TRUE(client.Do(Bg(), {.method = "POST", .url = "http://x/", .body = "warm"}));
    base::LogInfo("out of descriptors test begins");
  }
  ASSERT_EQ(ConnectionsAfterSettling(r.server()), 0u);  // no descriptor freed while filling
  // The sink goes with the test on every way out: a later test's records must not reach it.
  std::vector<std::string> warnings;
  std::mutex warnings_mu;
  ScopedLogSink sink([&](const base::LogRecord& rec) {
    std::lock_guard lock(warnings_mu);
    if (rec.level == base::LogLevel::kWarn) warnings.push_back(rec.msg);
  });
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = OpenFds() + 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // The clients' sockets are made before the process runs out, so that no descriptor has to be
  // freed for them: another thread of this process could take it first.
  int clients[2] = {::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0),
                    ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  ASSERT_GE(clients[0], 0);
  ASSERT_GE(clients[1], 0);
  std::vector<int> filler;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
  std::vector<std::string> answers;  // checked once descriptors are back, for the sanitizers
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, r.path().c_str());
  for (int fd : clients) {
    // The server has no descriptor for this connection.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      answers.push_back(std::string("connect: ") + std::strerror(errno));
      continue;
    }
    // The refusal may come (and the socket close) before the request is sent: it is read all
    // the same.
    std::string_view get = "GET / HTTP/1.1\r\n\r\n";
    (void)::send(fd, get.data(), get.size(), MSG_NOSIGNAL);
    answers.push_back(ReadUntil(fd, ""));
  }
  for (int fd : filler) ::close(fd);
  for (int fd : clients) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  for (const std::string& answer : answers) EXPECT_THAT(answer, StartsWith("HTTP/1.1 503"));
  Client client({.unix_socket = r.path()});
  auto ok = client.Do(Bg(), {.method = "POST", .url = "http://x/", .body = "again"});
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "again");
  std::lock_guard lock(warnings_mu);
  EXPECT_EQ(std::count(warnings.begin(), warnings.end(),
                       "http: out of file descriptors, refusing new connections"),
            1);
}

// Descriptors may come back between the accept that failed for want of one and the refusal
// (here: while the server logs that it ran out): the connection it then takes is served.
TEST(ServerTest, AConnectionTakenOnceDescriptorsAreBackIsServed) {
  Running r(Echo);
  {
    Client client({.unix_socket = r.path()});
    ASSERT_TRUE(client.Do(Bg(), {.method = "POST", .url = "http://x/", .body = "warm"}));
    base::LogInfo("descriptors coming back test begins");
  }
  ASSERT_EQ(ConnectionsAfterSettling(r.server()), 0u);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  std::mutex mu;
  std::vector<int> filler;
  bool freed_by_warning = false;
  auto free_descriptors = [&] {
    for (int fd : filler) ::close(fd);
    filler.clear();
    (void)::setrlimit(RLIMIT_NOFILE, &saved);
  };
  ScopedLogSink sink([&](const base::LogRecord& rec) {
    if (rec.msg != "http: out of file descriptors, refusing new connections") return;
    std::lock_guard lock(mu);
    freed_by_warning = !filler.empty();
    free_descriptors();
  });
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, r.path().c_str());
  // Another thread of the process may free a descriptor of its own after the filling, and the
  // server then never runs out: such a round is served too, and another one is tried.
  bool ran_out = false;
  for (int round = 0; round < 20 && !ran_out; ++round) {
    SCOPED_TRACE(round);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    {
      std::lock_guard lock(mu);
      rlimit low = saved;
      low.rlim_cur = OpenFds() + 64;
      ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
      for (int f; (f = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(f);
    }
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      std::string_view post =
          "POST / HTTP/1.1\r\nConnection: close\r\nContent-Length: 4\r\n\r\nback";
      (void)::send(fd, post.data(), post.size(), MSG_NOSIGNAL);
      answer = ReadUntil(fd, "");
    } else {
      answer = std::string("connect: ") + std::strerror(errno);
    }
    ::close(fd);
    {
      std::lock_guard lock(mu);
      free_descriptors();  // when the server did not run out
      ran_out = std::exchange(freed_by_warning, false);
    }
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 200")) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\nback")) << answer;
    EXPECT_EQ(ConnectionsAfterSettling(r.server()), 0u);
  }
  EXPECT_TRUE(ran_out) << "the server never ran out of descriptors";
}

size_t Threads() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The threads once those that are ending have ended (a thread whose work returned takes a
// moment to go, longer under the sanitizers).
size_t SettledThreads() {
  size_t n = Threads();
  for (int same = 0, i = 0; same < 20 && i < 3000; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    size_t now = Threads();
    same = now == n ? same + 1 : 0;
    n = now;
  }
  return n;
}

// A request on a fresh connection; its answer, or "" when none came.
std::string Ask(const Running& r, std::string_view request) {
  int fd = r.Dial();
  SendText(fd, request);
  std::string answer = ReadUntil(fd, "");
  ::close(fd);
  return answer;
}

constexpr std::string_view kGet = "GET /ok HTTP/1.1\r\nConnection: close\r\n\r\n";

// Connections that wait for bytes (of a first head, of a head begun, of a body, or of the next
// request after one answered) hold no thread each: a thousand of them leave the process with
// about the threads it had, and requests are served beside them.
TEST(ServerTest, WaitingConnectionsHoldNoThread) {
  Running r(Echo);
  ASSERT_THAT(Ask(r, kGet), StartsWith("HTTP/1.1 200"));  // a handler thread made once
  size_t before = SettledThreads();
  constexpr int kWaiting = 1000;
  std::vector<int> fds;
  for (int i = 0; i < kWaiting; ++i) {
    int fd = r.Dial();
    switch (i % 4) {
      case 0:
        break;
      case 1:
        SendText(fd, "GET / HTTP/1.1\r\nHo");
        break;
      case 2:
        SendText(fd, "POST / HTTP/1.1\r\nContent-Length: 100\r\n\r\nabc");
        break;
      case 3:
        SendText(fd, "GET /kept HTTP/1.1\r\n\r\n");
        ASSERT_THAT(ReadUntil(fd, "\r\n\r\n"), StartsWith("HTTP/1.1 200"));
        break;
    }
    fds.push_back(fd);
  }
  Eventually([&] { return r.server().connections() >= kWaiting; });
  EXPECT_EQ(r.server().connections(), static_cast<size_t>(kWaiting));
  EXPECT_LE(Threads(), before + 4);
  for (int i = 0; i < 20; ++i) EXPECT_THAT(Ask(r, kGet), StartsWith("HTTP/1.1 200"));
  EXPECT_LE(Threads(), before + 4);
  for (int fd : fds) ::close(fd);
  EXPECT_EQ(ConnectionsAfterSettling(r.server()), 0u);
}

// Stalled bodies are answered 408 at their idle limit, not before; while they wait, other
// requests get their answers.
TEST(ServerTest, StalledBodiesTimeOutWhileOthersAreServed) {
  // Long enough that the first other request starts within half of it on a loaded machine.
  constexpr auto kIdle = std::chrono::seconds(2);
  Running r(Echo, {.body_idle_timeout = kIdle});
  constexpr int kStalled = 200;
  std::vector<int> fds;
  for (int i = 0; i < kStalled; ++i) {
    int fd = r.Dial();
    SendText(fd, "POST / HTTP/1.1\r\nContent-Length: 100\r\n\r\nabc");
    fds.push_back(fd);
  }
  auto sent = std::chrono::steady_clock::now();
  int served = 0;
  while (std::chrono::steady_clock::now() - sent < kIdle / 2) {
    std::string answer = Ask(r,
                             "POST /other HTTP/1.1\r\nConnection: close\r\n"
                             "Content-Length: 2\r\n\r\nhi");
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 200"));
    EXPECT_THAT(answer, HasSubstr("X-Target: /other"));
    ++served;
  }
  EXPECT_GT(served, 0);
  for (int fd : fds) {
    EXPECT_THAT(ReadUntil(fd, ""), StartsWith("HTTP/1.1 408"));
    ::close(fd);
  }
  EXPECT_GE(std::chrono::steady_clock::now() - sent, kIdle);
  EXPECT_EQ(ConnectionsAfterSettling(r.server()), 0u);
}

// Response streams that run on (more of them than there are I/O threads) neither stop new
// requests nor each other, and end whole.
TEST(ServerTest, LongStreamsRunBesideNewRequests) {
  std::atomic<bool> release{false};
  Running r([&](const base::Context& ctx, Request& req, ResponseWriter& w) {
    if (req.target != "/stream") return Echo(ctx, req, w);
    (void)w.Write("begun;");
    while (!release.load() && !ctx.Done()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    (void)w.Write("ended");
  });
  constexpr int kStreams = 12;
  std::vector<int> streams;
  for (int i = 0; i < kStreams; ++i) {
    int fd = r.Dial();
    SendText(fd, "GET /stream HTTP/1.1\r\n\r\n");
    ASSERT_THAT(ReadUntil(fd, "begun;"), HasSubstr("6\r\nbegun;\r\n"));
    streams.push_back(fd);
  }
  // A kept-alive connection goes on with its next requests too.
  int kept = r.Dial();
  for (int i = 0; i < 5; ++i) {
    std::string target = "/n" + std::to_string(i);
    SendText(kept, "GET " + target + " HTTP/1.1\r\n\r\n");
    EXPECT_THAT(ReadUntil(kept, "X-Target: " + target), StartsWith("HTTP/1.1 200"));
  }
  ::close(kept);
  for (int i = 0; i < 10; ++i) EXPECT_THAT(Ask(r, kGet), StartsWith("HTTP/1.1 200"));
  release = true;
  for (int fd : streams) {
    EXPECT_THAT(ReadUntil(fd, "0\r\n\r\n"), HasSubstr("5\r\nended\r\n0\r\n\r\n"));
    ::close(fd);
  }
  EXPECT_EQ(ConnectionsAfterSettling(r.server()), 0u);
}

// Closing the server with connections in every state ends them all at once: their peers see
// the end, handlers see their context end, and no thread of the server is left.
TEST(ServerTest, ClosingEndsConnectionsInEveryState) {
  std::atomic<int> handling{0};
  std::atomic<int> ended{0};
  Handler hold = [&](const base::Context& ctx, Request& req, ResponseWriter& w) {
    if (req.target != "/hold") return Echo(ctx, req, w);
    ++handling;
    std::mutex mu;
    std::condition_variable cv;
    std::unique_lock lock(mu);
    ctx.Wait(lock, cv, [] { return false; });
    ++ended;
  };
  {
    Running warm(hold);  // whatever the process starts once for a server is started now
    int fd = warm.Dial();
    SendText(fd, "GET /hold HTTP/1.1\r\n\r\n");
    while (handling.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ::close(fd);
  }
  handling = 0;
  ended = 0;
  size_t threads_before = SettledThreads();
  std::vector<int> fds;
  {
    Running r(hold);
    const std::string_view starts[] = {
        "",                                                  // nothing yet
        "GET / HTTP/1.1\r\nHo",                              // half a head
        "POST / HTTP/1.1\r\nContent-Length: 100\r\n\r\nab",  // half a body
        "GET /hold HTTP/1.1\r\n\r\n",                        // in its handler
    };
    for (int i = 0; i < 40; ++i) {
      int fd = r.Dial();
      SendText(fd, starts[i % 4]);
      fds.push_back(fd);
    }
    Eventually([&] { return handling.load() >= 10; });
    ASSERT_EQ(handling.load(), 10);
    // Several loops take connections at once: one taken before the last handler began may
    // still be on its way to being counted.
    Eventually([&] { return r.server().connections() >= 40; });
    EXPECT_EQ(r.server().connections(), 40u);
  }  // closes the server and waits for it
  EXPECT_EQ(ended.load(), 10);
  for (size_t i = 0; i < fds.size(); ++i) {
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fds[i], buf, sizeof buf, 0)) > 0) got.append(buf, n);
    EXPECT_EQ(n, 0) << i;  // closed by the server, not our receive time-out
    // A handler that ends with its context may still answer before its socket is shut.
    if (i % 4 != 3) {
      EXPECT_EQ(got, "") << i;
    }
    ::close(fds[i]);
  }
  // A thread whose work has returned may wait long for a processor to end on a loaded
  // machine, longer than the steady spell SettledThreads looks for.
  Eventually([&] { return Threads() <= threads_before; });
  EXPECT_EQ(SettledThreads(), threads_before);
}

// Handlers of the paths under /inline run where their request is read; the rest on workers.
// /inline/big answers 8 MiB (more than a socket takes at once), /inline/throw throws.
constexpr size_t kBigAnswer = 8 << 20;

std::string BigAnswer() {
  std::string body(kBigAnswer, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  return body;
}

class InlineServer : public Running {
 public:
  InlineServer()
      : Running(
            [big = std::make_shared<std::string>(BigAnswer())](const base::Context& ctx,
                                                               Request& req, ResponseWriter& w) {
              if (req.path() == "/inline/throw") throw std::runtime_error("boom");
              if (req.path() == "/inline/big") {
                (void)w.Send(*big);
                return;
              }
              Echo(ctx, req, w);
            },
            {.runs_inline = [](const Request& req) { return req.path().starts_with("/inline"); }}) {
  }
};

// The answer to one request of `request`s whose body is `length` bytes long, read to its end.
std::string ReadAnswer(int fd, size_t length) {
  std::string head = ReadUntil(fd, "\r\n\r\n");
  size_t end = head.find("\r\n\r\n");
  if (end == std::string::npos) return head;
  std::string out = head;
  char buf[65536];
  while (out.size() < end + 4 + length) {
    ssize_t n = ::recv(fd, buf, std::min(sizeof buf, end + 4 + length - out.size()), 0);
    if (n <= 0) break;
    out.append(buf, n);
  }
  return out;
}

TEST(ServerTest, InlineRequestsAreAnsweredInOrderBesideWorkerOnes) {
  InlineServer r;
  int fd = r.Dial();
  SendText(fd,
           "POST /inline/a HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc"
           "GET /worker/b HTTP/1.1\r\n\r\n"
           "GET /inline/c HTTP/1.1\r\n\r\n"
           "POST /inline/d HTTP/1.1\r\nConnection: close\r\nContent-Length: 2\r\n\r\nzz");
  std::string all = ReadUntil(fd, "");  // to the server's close
  ::close(fd);
  size_t a = all.find("X-Target: /inline/a\r\n"), b = all.find("X-Target: /worker/b\r\n");
  size_t c = all.find("X-Target: /inline/c\r\n"), d = all.find("X-Target: /inline/d\r\n");
  ASSERT_NE(d, std::string::npos) << all;
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_LT(c, d);
  EXPECT_THAT(all.substr(d), HasSubstr("Connection: close\r\n"));
  EXPECT_TRUE(all.ends_with("\r\n\r\nzz")) << all.substr(all.size() - 40);

  std::string failed = Ask(r, "GET /inline/throw HTTP/1.1\r\n\r\n");
  EXPECT_THAT(failed, StartsWith("HTTP/1.1 500"));
  EXPECT_THAT(failed, HasSubstr("Connection: close\r\n"));
  EXPECT_EQ(ConnectionsAfterSettling(r.server()), 0u);
}

// An inline answer larger than the socket takes at once arrives whole, and the connection
// goes on with the next request.
TEST(ServerTest, ALargeInlineAnswerArrivesWholeAndTheConnectionGoesOn) {
  InlineServer r;
  int fd = r.Dial();
  SendText(fd, "GET /inline/big HTTP/1.1\r\n\r\nGET /inline/next HTTP/1.1\r\n\r\n");
  std::string big = ReadAnswer(fd, kBigAnswer);
  ASSERT_THAT(big, StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(big, HasSubstr("Content-Length: " + std::to_string(kBigAnswer) + "\r\n"));
  EXPECT_TRUE(big.ends_with(BigAnswer())) << big.size();
  EXPECT_THAT(ReadUntil(fd, "X-Target: /inline/next\r\n"), StartsWith("HTTP/1.1 200"));
  ::close(fd);
  EXPECT_EQ(ConnectionsAfterSettling(r.server()), 0u);
}

// Peers that read none of their large inline answers hold no I/O thread: other connections
// are answered meanwhile, and the stuck ones end when their peers leave.
TEST(ServerTest, PeersThatReadNoInlineAnswerHoldUpNoOtherConnection) {
  InlineServer r;
  std::vector<int> stuck;
  for (int i = 0; i < 16; ++i) {  // more than there are I/O threads
    stuck.push_back(r.Dial());
    SendText(stuck.back(), "GET /inline/big HTTP/1.1\r\n\r\n");
  }
  for (int i = 0; i < 40; ++i) {
    std::string path = i % 2 ? "/inline/x" : "/worker/x";
    std::string answer = Ask(r, "GET " + path + " HTTP/1.1\r\nConnection: close\r\n\r\n");
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 200")) << i;
    EXPECT_THAT(answer, HasSubstr("X-Target: " + path + "\r\n")) << i;
  }
  for (int fd : stuck) ::close(fd);
  EXPECT_EQ(ConnectionsAfterSettling(r.server()), 0u);
}

double ProcessCpuMs() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

// Calls made one right after the other's answer keep the server's loop awake for the next one
// only briefly: once they stop, the server with the connection still open spends next to no
// CPU, and a call after the pause is answered as any other.
TEST(ServerTest, AfterABurstOfQuickCallsTheServerIdles) {
  InlineServer r;
  int fd = r.Dial();
  auto call = [&](std::string_view path) {
    SendText(fd, "GET " + std::string(path) + " HTTP/1.1\r\n\r\n");
    return ReadUntil(fd, "\r\n\r\n");
  };
  for (int i = 0; i < 2000; ++i) {
    std::string answer = call("/inline/quick");
    ASSERT_THAT(answer, StartsWith("HTTP/1.1 200")) << i;
    ASSERT_THAT(answer, HasSubstr("X-Target: /inline/quick\r\n")) << i;
  }
  double before = ProcessCpuMs();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // A loop left spinning would take about the whole pause.
  EXPECT_LT(ProcessCpuMs() - before, 50.0);
  EXPECT_THAT(call("/inline/late"), HasSubstr("X-Target: /inline/late\r\n"));
  EXPECT_THAT(call("/worker/late"), HasSubstr("X-Target: /worker/late\r\n"));
  ::close(fd);
  EXPECT_EQ(ConnectionsAfterSettling(r.server()), 0u);
}

TEST(ListenerTest, FromFdTakesAListeningSocketAndRefusesOthers) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_FALSE(Listener::FromFd(fd).has_value());  // not listening yet
  ASSERT_EQ(::listen(fd, 8), 0);
  auto l = Listener::FromFd(fd);
  ASSERT_TRUE(l.has_value());
  EXPECT_GT(l->port(), 0);
  Server server(Echo);
  std::thread t([&] { (void)server.Serve(std::move(*l)); });
  Client client;
  auto resp = client.Do(Bg(), {.url = "http://127.0.0.1:" + std::to_string(l->port()) + "/p"});
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(resp->headers.Value("x-target"), "/p");
  server.Close();
  t.join();
  EXPECT_FALSE(Listener::Unix(std::string(200, 'x')).has_value());
  EXPECT_FALSE(Listener::Tcp("localhost", 0).has_value());  // literals only
  std::string dir = TempDir();
  auto first = Listener::Unix(dir + "/s");
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(Listener::Unix(dir + "/s").has_value());  // the file exists
  std::filesystem::remove_all(dir);
}

TEST(ClientTest, UnixTcpGzipAndNoRedirects) {
  Running r([](const base::Context&, Request& req, ResponseWriter& w) {
    if (req.target == "/redirect") {
      w.SetStatus(302);
      w.headers().Set("Location", "/elsewhere");
      (void)w.Send("");
      return;
    }
    if (req.target == "/gzip") {
      // "hello" gzipped.
      static const unsigned char kHello[] = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                             0x03, 0xcb, 0x48, 0xcd, 0xc9, 0xc9, 0x07, 0x00, 0x86,
                                             0xa6, 0x10, 0x36, 0x05, 0x00, 0x00, 0x00};
      w.headers().Set("Content-Encoding", "gzip");
      (void)w.Send(std::string_view(reinterpret_cast<const char*>(kHello), sizeof kHello));
      return;
    }
    w.headers().Set("X-Accept-Encoding", std::string(req.headers.Value("Accept-Encoding")));
    (void)w.Send(req.method + " " + req.body);
  });
  Client unix({.unix_socket = r.path()});
  auto post = unix.Do(Bg(), {.method = "POST", .url = "http://any/x", .body = "b"});
  ASSERT_TRUE(post.has_value());
  EXPECT_EQ(post->status, 200);
  EXPECT_EQ(post->reason, "OK");
  EXPECT_EQ(post->body, "POST b");
  Client tcp;
  auto put = tcp.Do(Bg(), {.method = "PUT", .url = r.url() + "/x", .body = "c"});
  ASSERT_TRUE(put.has_value());
  EXPECT_EQ(put->body, "PUT c");
  auto redirect = unix.Do(Bg(), {.url = "http://any/redirect"});
  ASSERT_TRUE(redirect.has_value());
  EXPECT_EQ(redirect->status, 302);
  auto gz = unix.Do(Bg(), {.url = "http://any/gzip", .accept_gzip = true});
  ASSERT_TRUE(gz.has_value());
  EXPECT_EQ(gz->body, "hello");
  auto asked = unix.Do(Bg(), {.url = "http://any/x", .accept_gzip = true});
  EXPECT_EQ(asked->headers.Value("X-Accept-Encoding"), "gzip");
}

TEST(ClientTest, ALongStreamArrivesWholeAndInOrder) {
  constexpr int kChunks = 80;
  Running r([](const base::Context&, Request&, ResponseWriter& w) {
    for (int i = 0; i < kChunks; ++i) {
      std::string chunk(64 * 1024, static_cast<char>('a' + i % 26));
      if (!w.Write(chunk)) return;
    }
  });
  // The request's bound overrides the client's.
  Client client({.unix_socket = r.path(), .max_response_bytes = 1024});
  auto stream = client.Stream(Bg(), {.url = "http://any/", .max_response_bytes = SIZE_MAX});
  ASSERT_TRUE(stream.has_value()) << stream.error().Message();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the server runs ahead
  std::string all;
  while (true) {
    auto n = (*stream)->ReadSome(all);
    ASSERT_TRUE(n.has_value()) << n.error().Message();
    if (*n == 0) break;
  }
  ASSERT_EQ(all.size(), kChunks * 64u * 1024u);
  for (int i = 0; i < kChunks; ++i) {
    ASSERT_EQ(all[i * 64 * 1024], 'a' + i % 26) << i;
    ASSERT_EQ(all[(i + 1) * 64 * 1024 - 1], 'a' + i % 26) << i;
  }
}

TEST(ClientTest, LimitsDialCheckProxyAndCancellation) {
  std::atomic<bool> hold_started{false};
  Running r([&](const base::Context& ctx, Request& req, ResponseWriter& w) {
    if (req.target == "/big") {
      (void)w.Send(std::string(1000, 'x'));
    } else if (req.target == "/stream") {
      for (int i = 0; i < 5; ++i) (void)w.Write("chunk" + std::to_string(i));
    } else if (req.target == "/hold") {
      hold_started = true;
      std::mutex mu;
      std::condition_variable cv;
      std::unique_lock lock(mu);
      ctx.Wait(lock, cv, [] { return false; });
    } else {
      // Acting as a proxy: the absolute target arrives.
      (void)w.Send("proxied " + req.target);
    }
  });
  Client unix({.unix_socket = r.path(), .max_response_bytes = 999});
  auto big = unix.Do(Bg(), {.url = "http://any/big"});
  ASSERT_FALSE(big.has_value());
  EXPECT_TRUE(big.error().Is(kBodyTooLarge));
  auto allowed = unix.Do(Bg(), {.url = "http://any/big", .max_response_bytes = 1000});
  EXPECT_TRUE(allowed.has_value());

  auto stream = unix.Stream(Bg(), {.url = "http://any/stream"});
  ASSERT_TRUE(stream.has_value());
  std::string all;
  while (true) {
    auto n = (*stream)->ReadSome(all);
    ASSERT_TRUE(n.has_value());
    if (*n == 0) break;
  }
  EXPECT_EQ(all, "chunk0chunk1chunk2chunk3chunk4");

  int dials = 0;
  Client checked({.dial_check = [&](const sockaddr* a, socklen_t) -> base::Status {
    ++dials;
    if (a->sa_family == AF_INET) return base::Fail("no tcp here");
    return {};
  }});
  auto refused = checked.Do(Bg(), {.url = r.url() + "/x"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().Message(), HasSubstr("no tcp here"));
  EXPECT_EQ(dials, 1);

  Client proxied({.proxy = r.url()});
  auto via = proxied.Do(Bg(), {.url = "http://example.invalid/thing"});
  ASSERT_TRUE(via.has_value()) << via.error().Message();
  EXPECT_EQ(via->body, "proxied http://example.invalid/thing");
  Client direct({.proxy = ""});
  EXPECT_FALSE(direct.Do(Bg(), {.url = "http://example.invalid/thing"}).has_value());

  auto [ctx, cancel] = base::WithCancel(Bg());
  std::thread stopper([&] {
    while (!hold_started.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    cancel();
  });
  auto held = unix.Do(ctx, {.url = "http://any/hold"});
  stopper.join();
  ASSERT_FALSE(held.has_value());
  EXPECT_TRUE(held.error().Is(base::kCanceled));
  // The connection refused: a transport failure.
  Client nowhere({.unix_socket = r.path() + ".missing"});
  auto missing = nowhere.Do(Bg(), {.url = "http://any/"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(kTransportFailed));
}

}  // namespace
}  // namespace ostrel::http

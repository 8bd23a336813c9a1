#include "engine/system_proxy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "base/log.h"
#include "http/refusing_port_test.h"
#include "http/server.h"

namespace ostrel::engine {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A server on a Unix socket or loopback TCP, on a thread of its own.
class Serving {
 public:
  Serving(http::Handler handler, http::Listener listener) : server_(std::move(handler)) {
    thread_ = std::thread(
        [this, l = std::move(listener)]() mutable { (void)server_.Serve(std::move(l)); });
  }
  ~Serving() {
    server_.Close();
    thread_.join();
  }

 private:
  http::Server server_;
  std::thread thread_;
};

// What a server saw, one "METHOD target" line per request.
class Seen {
 public:
  void Add(const http::Request& req) {
    std::lock_guard lock(mu_);
    lines_.push_back(req.method + " " + req.target);
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

base::Status LoopbackOnly(const sockaddr* a, socklen_t) {
  if (a->sa_family == AF_INET &&
      (ntohl(reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr) >> 24) == 127) {
    return {};
  }
  return base::Fail("not loopback");
}

class TempDir {
 public:
  TempDir() {
    std::string templ = (fs::temp_directory_path() / "proxy-test-XXXXXX").string();
    EXPECT_NE(::mkdtemp(templ.data()), nullptr);
    path_ = templ;
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string File(const std::string& name) const { return (fs::path(path_) / name).string(); }

 private:
  std::string path_;
};

TEST(ParseProxyRulesTest, KnownRulesInOrderOthersSkipped) {
  struct Case {
    std::string answer;
    std::vector<std::string> entries;
  };
  const Case cases[] = {
      {"PROXY p1:8080; DIRECT", {"http://p1:8080", ""}},
      {"HTTPS h:443;SOCKS5 s:1080", {"https://h:443", "socks5://s:1080"}},
      {"  DIRECT  ", {""}},
      {";;PROXY\tp:1;", {"http://p:1"}},
      {"proxy p1:8080", {}},
      {"PROXY", {}},
      {"Direct", {}},
      {"DIRECT now", {}},
      {"PROXY a:1 b:2", {}},
      {"SOCKS s:1080", {}},
      {"", {}},
      {"PROXY [::1]:3128; proxy x:1; DIRECT", {"http://[::1]:3128", ""}},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseProxyRules(c.answer), c.entries) << c.answer;
}

TEST(IsLoopbackHostTest, NamesAndAddresses) {
  struct Case {
    std::string host;
    bool loopback;
  };
  const Case cases[] = {
      {"localhost", true},
      {"a.localhost", true},
      {"127.0.0.1", true},
      {"127.200.3.4", true},
      {"::1", true},
      {"::ffff:127.0.0.1", true},
      {"LOCALHOST", false},
      {"a.LOCALHOST", false},
      {"localhost.example", false},
      {"notlocalhost", false},
      {"128.0.0.1", false},
      {"::2", false},
      {"cloud.example.com", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsLoopbackHost(c.host), c.loopback) << c.host;
}

// A chooser over a scripted app and scripted proxies, on a fake clock.
class ForRequestTest : public ::testing::Test {
 protected:
  ForRequestTest()
      : clock_(std::make_shared<base::FakeClock>()),
        ctx_(base::WithClock(base::Context::Background(), clock_)),
        proxy_([this](const base::Context& ctx,
                      const std::string& address) { return Lookup(ctx, address); },
               [this](const base::Context& ctx, const std::string& host_port) {
                 return Dial(ctx, host_port);
               },
               clock_) {}

  base::Result<std::string> Lookup(const base::Context& ctx, const std::string& address) {
    asked_.push_back(address);
    if (auto s = ctx.Check(); !s) return base::Fail(s.error());
    if (!answer_) return base::Fail(answer_.error());
    return *answer_;
  }
  base::Status Dial(const base::Context& ctx, const std::string& host_port) {
    dialed_.push_back(host_port);
    dial_deadline_ = ctx.Deadline();
    if (on_dial_) on_dial_();
    if (dead_.contains(host_port)) return base::Fail("connect: connection refused");
    return {};
  }

  std::shared_ptr<base::FakeClock> clock_;
  base::Context ctx_;
  base::Result<std::string> answer_ = std::string("DIRECT");
  std::set<std::string> dead_;
  std::function<void()> on_dial_;
  std::vector<std::string> asked_;
  std::vector<std::string> dialed_;
  std::optional<base::Clock::time_point> dial_deadline_;
  SystemProxy proxy_;
};

TEST(ForRequestTableTest, WalksTheAnswerInOrder) {
  struct Case {
    std::string answer;
    std::set<std::string> dead;
    std::string chosen;
    std::vector<std::string> dialed;
  };
  const Case cases[] = {
      {"PROXY p1:8080; DIRECT", {"p1:8080"}, "", {"p1:8080"}},
      {"PROXY p1:8080; PROXY p2:8080",
       {"p1:8080", "p2:8080"},
       "http://p1:8080",
       {"p1:8080", "p2:8080"}},
      {"PROXY p1:8080; PROXY p2:8080", {"p1:8080"}, "http://p2:8080", {"p1:8080", "p2:8080"}},
      {"PROXY p1:8080; PROXY p2:8080", {}, "http://p1:8080", {"p1:8080"}},
      {"proxy p1:8080", {}, "", {}},
      {"PROXY", {}, "", {}},
      {"", {}, "", {}},
      {"DIRECT; PROXY p1:8080", {}, "", {}},
      {"HTTPS p1:443", {}, "https://p1:443", {"p1:443"}},
      {"SOCKS5 s:1080; DIRECT", {}, "socks5://s:1080", {"s:1080"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> dialed;
    SystemProxy proxy([&](const base::Context&,
                          const std::string&) -> base::Result<std::string> { return c.answer; },
                      [&](const base::Context&, const std::string& hp) -> base::Status {
                        dialed.push_back(hp);
                        if (c.dead.contains(hp)) return base::Fail("refused");
                        return {};
                      },
                      std::make_shared<base::FakeClock>());
    base::LogCapture logs;
    EXPECT_EQ(proxy.ForRequest(base::Context::Background(), "https://cloud.example/v1"), c.chosen)
        << c.answer;
    EXPECT_EQ(dialed, c.dialed) << c.answer;
  }
}

TEST_F(ForRequestTest, AsksAboutSchemeHostAndPortWithASlash) {
  struct Case {
    std::string url;
    std::string asked;
  };
  const Case cases[] = {
      {"https://cloud.example/v1/x?y=1", "https://cloud.example/"},
      {"https://cloud.example:8443/v1", "https://cloud.example:8443/"},
      {"HTTP://user:secret@Cloud.Example?q", "http://Cloud.Example/"},
      {"https://[2001:db8::1]:443/", "https://[2001:db8::1]:443/"},
  };
  for (const Case& c : cases) {
    asked_.clear();
    EXPECT_EQ(proxy_.ForRequest(ctx_, c.url), "");
    EXPECT_THAT(asked_, ElementsAre(c.asked)) << c.url;
  }
}

TEST_F(ForRequestTest, LoopbackNeverAsksTheApp) {
  answer_ = std::string("PROXY p1:8080");
  for (const char* url : {"http://127.0.0.1:9/", "http://[::1]:9/x", "http://localhost/",
                          "https://a.localhost:8443/", "http://127.1.2.3/"}) {
    EXPECT_EQ(proxy_.ForRequest(ctx_, url), "") << url;
  }
  EXPECT_TRUE(asked_.empty());
  EXPECT_TRUE(dialed_.empty());
}

TEST_F(ForRequestTest, AFailedQuestionIsDirectWithAWarningAndAskedAgain) {
  answer_ = base::Fail("main answered 500");
  base::LogCapture logs;
  EXPECT_EQ(proxy_.ForRequest(ctx_, "https://cloud.example/a"), "");
  auto warning = logs.Find("connecting without the system's proxy");
  ASSERT_TRUE(warning.has_value());
  EXPECT_EQ(warning->level, base::LogLevel::kWarn);
  EXPECT_EQ(*warning->Field("address"), "https://cloud.example");
  EXPECT_EQ(*warning->Field("error"), "main answered 500");

  answer_ = std::string("PROXY p1:8080");
  EXPECT_EQ(proxy_.ForRequest(ctx_, "https://cloud.example/b"), "http://p1:8080");
  EXPECT_EQ(asked_.size(), 2u);
}

TEST_F(ForRequestTest, AnEndedRequestIsDirectWithoutAWarning) {
  auto [ctx, cancel] = base::WithCancel(ctx_);
  cancel();
  base::LogCapture logs;
  EXPECT_EQ(proxy_.ForRequest(ctx, "https://cloud.example/"), "");
  EXPECT_TRUE(logs.records().empty());
}

TEST_F(ForRequestTest, AnswersAreKeptThirtySeconds) {
  answer_ = std::string("DIRECT");
  EXPECT_EQ(proxy_.ForRequest(ctx_, "https://cloud.example/a"), "");
  clock_->Advance(std::chrono::milliseconds(29'999));
  answer_ = std::string("PROXY p1:8080");
  EXPECT_EQ(proxy_.ForRequest(ctx_, "https://cloud.example/b"), "");
  // Another host, or another scheme, is another question.
  EXPECT_EQ(proxy_.ForRequest(ctx_, "http://cloud.example/"), "http://p1:8080");
  clock_->Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(proxy_.ForRequest(ctx_, "https://cloud.example/c"), "http://p1:8080");
  EXPECT_THAT(asked_, ElementsAre("https://cloud.example/", "http://cloud.example/",
                                  "https://cloud.example/"));
}

TEST_F(ForRequestTest, AProxyThatAnsweredIsTrustedThirtySeconds) {
  answer_ = std::string("PROXY p1:8080; DIRECT");
  EXPECT_EQ(proxy_.ForRequest(ctx_, "https://a.example/"), "http://p1:8080");
  EXPECT_EQ(dial_deadline_, clock_->Now() + kProxyDialTimeout);
  clock_->Advance(std::chrono::seconds(29));
  dead_.insert("p1:8080");
  EXPECT_EQ(proxy_.ForRequest(ctx_, "https://b.example/"), "http://p1:8080");
  EXPECT_EQ(dialed_.size(), 1u);
  clock_->Advance(std::chrono::seconds(1));
  base::LogCapture logs;
  EXPECT_EQ(proxy_.ForRequest(ctx_, "https://c.example/"), "");
  EXPECT_EQ(dialed_.size(), 2u);
  auto warning = logs.Find("the system's proxy does not answer");
  ASSERT_TRUE(warning.has_value());
  EXPECT_EQ(warning->level, base::LogLevel::kWarn);
  EXPECT_EQ(*warning->Field("proxy"), "p1:8080");
  EXPECT_EQ(*warning->Field("error"), "connect: connection refused");
}

TEST_F(ForRequestTest, AProxyThatFailedIsPassedOverFiveMinutes) {
  answer_ = std::string("PROXY p1:8080; DIRECT");
  dead_.insert("p1:8080");
  EXPECT_EQ(proxy_.ForRequest(ctx_, "https://a.example/"), "");
  dead_.clear();
  clock_->Advance(std::chrono::seconds(299));
  EXPECT_EQ(proxy_.ForRequest(ctx_, "https://b.example/"), "");
  EXPECT_EQ(dialed_.size(), 1u);
  clock_->Advance(std::chrono::seconds(1));
  EXPECT_EQ(proxy_.ForRequest(ctx_, "https://c.example/"), "http://p1:8080");
  EXPECT_EQ(dialed_.size(), 2u);
}

TEST_F(ForRequestTest, ARequestThatEndsWhileDialingRecordsNothing) {
  answer_ = std::string("PROXY p1:8080; DIRECT");
  dead_.insert("p1:8080");
  auto [ctx, cancel] = base::WithCancel(ctx_);
  on_dial_ = [cancel = cancel] { cancel(); };
  base::LogCapture logs;
  EXPECT_EQ(proxy_.ForRequest(ctx, "https://a.example/"), "");
  EXPECT_FALSE(logs.Find("the system's proxy does not answer").has_value());
  on_dial_ = nullptr;
  dead_.clear();
  EXPECT_EQ(proxy_.ForRequest(ctx_, "https://a.example/"), "http://p1:8080");
  EXPECT_EQ(dialed_.size(), 2u);
}

// The app's side of the socket, scripted per test.
class AskProxyTest : public ::testing::Test {
 protected:
  void Serve(http::Handler handler) {
    auto l = http::Listener::Unix(dir_.File("app.sock"));
    ASSERT_TRUE(l.has_value()) << l.error().Message();
    app_ = std::make_unique<Serving>(std::move(handler), std::move(*l));
  }
  TempDir dir_;
  std::unique_ptr<Serving> app_;
  http::Client client_{{.unix_socket = dir_.File("app.sock"), .proxy = ""}};
};

TEST_F(AskProxyTest, SendsTheEscapedAddressAndReadsTheAnswer) {
  Seen seen;
  std::string host;
  Serve([&](const base::Context&, http::Request& req, http::ResponseWriter& w) {
    seen.Add(req);
    host = std::string(req.headers.Value("Host"));
    (void)w.Send("PROXY p1:8080; DIRECT");
  });
  auto answer = AskProxy(base::Context::Background(), client_, "https://a b.example/+&=é");
  ASSERT_TRUE(answer.has_value()) << answer.error().Message();
  EXPECT_EQ(*answer, "PROXY p1:8080; DIRECT");
  EXPECT_THAT(seen.lines(), ElementsAre("GET /?url=https%3A%2F%2Fa+b.example%2F%2B%26%3D%C3%A9"));
  EXPECT_EQ(host, "main");
}

TEST_F(AskProxyTest, ReadsAtMostTheLimit) {
  Serve([](const base::Context&, http::Request&, http::ResponseWriter& w) {
    (void)w.Write(std::string(3000, 'a'));
    (void)w.Write(std::string(3000, 'b'));
  });
  auto answer = AskProxy(base::Context::Background(), client_, "https://x/");
  ASSERT_TRUE(answer.has_value()) << answer.error().Message();
  EXPECT_EQ(*answer, std::string(3000, 'a') + std::string(1096, 'b'));
}

TEST_F(AskProxyTest, AnotherStatusIsAnError) {
  Serve([](const base::Context&, http::Request&, http::ResponseWriter& w) {
    w.SetStatus(500);
    (void)w.Send("PROXY p1:8080");
  });
  auto answer = AskProxy(base::Context::Background(), client_, "https://x/");
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().Message(), "main answered 500");
}

TEST_F(AskProxyTest, EndsWithItsContextOrAfterSixSeconds) {
  std::atomic<int> held{0};
  Serve([&](const base::Context& ctx, http::Request&, http::ResponseWriter&) {
    ++held;
    std::mutex mu;
    std::condition_variable cv;
    std::unique_lock lock(mu);
    ctx.Wait(lock, cv, [] { return false; });
  });
  auto wait_held = [&](int n) {
    for (int i = 0; i < 2000 && held.load() < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return held.load() >= n;
  };

  auto [ended, end] = base::WithCancel(base::Context::Background());
  end();
  auto at_once = AskProxy(ended, client_, "https://x/");
  ASSERT_FALSE(at_once.has_value());
  EXPECT_TRUE(at_once.error().Is(base::kCanceled));

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread canceller([&, cancel = cancel] {
    if (wait_held(1)) cancel();
  });
  auto cancelled = AskProxy(ctx, client_, "https://x/");
  canceller.join();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(cancelled.error().Is(base::kCanceled));

  auto clock = std::make_shared<base::FakeClock>();
  auto timed = base::WithClock(base::Context::Background(), clock);
  std::thread advancer([&] {
    if (!wait_held(2)) return;
    clock->Advance(kProxyLookupTimeout);
  });
  auto late = AskProxy(timed, client_, "https://x/");
  advancer.join();
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(late.error().Is(base::kDeadlineExceeded)) << late.error().Message();
}

TEST(DialProxyTest, ALoopbackListenerAnswersAClosedPortDoesNot) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::string open = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  EXPECT_TRUE(DialProxy(base::Context::Background(), open).has_value());
  // A name is resolved first.
  std::string named = "localhost:" + std::to_string(ntohs(a.sin_port));
  auto by_name = DialProxy(base::Context::Background(), named);
  EXPECT_TRUE(by_name.has_value()) << by_name.error().Message();
  auto [ended, end] = base::WithCancel(base::Context::Background());
  end();
  auto cancelled = DialProxy(ended, named);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(cancelled.error().Is(base::kCanceled));
  ::close(fd);
  // A port held without a listener: closing one would free its port for other programs.
  http::testing::RefusingPort closed_port;
  ASSERT_NE(closed_port.port(), 0);
  std::string closed = "127.0.0.1:" + std::to_string(closed_port.port());
  auto refused = DialProxy(base::Context::Background(), closed);
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().Message(), HasSubstr("dial tcp " + closed));
  EXPECT_THAT(refused.error().Message(), HasSubstr("connection refused"));
  auto no_port = DialProxy(base::Context::Background(), "p1");
  ASSERT_FALSE(no_port.has_value());
  EXPECT_THAT(no_port.error().Message(), HasSubstr("missing port"));
}

// The whole path: an app on a Unix socket names a loopback proxy, and a request of a client
// without a proxy of its own goes through it.
class UseSystemProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The machine's own proxy settings must not decide these tests.
    for (const char* name : kProxyVariables) {
      if (const char* v = std::getenv(name)) saved_[name] = v;
      ::unsetenv(name);
    }
    auto app = http::Listener::Unix(dir_.File("app.sock"));
    ASSERT_TRUE(app.has_value()) << app.error().Message();
    auto proxy = http::Listener::Tcp("127.0.0.1", 0);
    ASSERT_TRUE(proxy.has_value()) << proxy.error().Message();
    proxy_address_ = "127.0.0.1:" + std::to_string(proxy->port());
    app_ = std::make_unique<Serving>(
        [this](const base::Context&, http::Request& req, http::ResponseWriter& w) {
          app_seen_.Add(req);
          (void)w.Send("PROXY " + proxy_address_ + "; DIRECT");
        },
        std::move(*app));
    proxy_ = std::make_unique<Serving>(
        [this](const base::Context&, http::Request& req, http::ResponseWriter& w) {
          proxy_seen_.Add(req);
          if (req.method == "CONNECT") {
            w.SetStatus(403);
            return;
          }
          (void)w.Send("via the proxy");
        },
        std::move(*proxy));
  }
  void TearDown() override {
    http::SetDefaultProxyChooser(nullptr);
    for (const char* name : kProxyVariables) ::unsetenv(name);
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }

  static constexpr const char* kProxyVariables[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY",
                                                    "http_proxy"};
  std::map<std::string, std::string> saved_;

  TempDir dir_;
  std::string proxy_address_;
  Seen app_seen_;
  Seen proxy_seen_;
  std::unique_ptr<Serving> app_;
  std::unique_ptr<Serving> proxy_;
};

TEST_F(UseSystemProxyTest, RequestsGoThroughTheProxyTheAppNames) {
  ::setenv("HTTPS_PROXY", "", 1);  // set but empty counts as not set
  UseSystemProxy(dir_.File("app.sock"));
  http::Client client({.dial_check = LoopbackOnly});
  for (const char* path : {"/v1/a", "/v1/b"}) {
    auto r =
        client.Do(base::Context::Background(), {.url = std::string("http://192.0.2.10") + path});
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->body, "via the proxy");
  }
  EXPECT_THAT(proxy_seen_.lines(),
              ElementsAre("GET http://192.0.2.10/v1/a", "GET http://192.0.2.10/v1/b"));
  // Asked once: the answer is kept.
  EXPECT_THAT(app_seen_.lines(), ElementsAre("GET /?url=http%3A%2F%2F192.0.2.10%2F"));
}

TEST_F(UseSystemProxyTest, WithHttpsProxySetTheAppIsNeverAsked) {
  ::setenv("HTTPS_PROXY", ("http://" + proxy_address_).c_str(), 1);
  UseSystemProxy(dir_.File("app.sock"));
  http::Client client({.dial_check = LoopbackOnly});
  auto r = client.Do(base::Context::Background(), {.url = "https://192.0.2.10/v1"});
  EXPECT_FALSE(r.has_value());  // the stand-in refuses to tunnel
  EXPECT_THAT(proxy_seen_.lines(), ElementsAre("CONNECT 192.0.2.10:443"));
  EXPECT_TRUE(app_seen_.lines().empty());
}

TEST_F(UseSystemProxyTest, NoSocketLeavesTheTransportAlone) {
  UseSystemProxy("");
  http::Client client({.dial_check = LoopbackOnly});
  auto r = client.Do(base::Context::Background(), {.url = "http://192.0.2.10/v1"});
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Message(), HasSubstr("not loopback"));
  EXPECT_TRUE(app_seen_.lines().empty());
  EXPECT_TRUE(proxy_seen_.lines().empty());
}

// A SOCKS5 stand-in: reads the greeting and the connect request, records where the client
// asked to go, and refuses it. Connections that close before a greeting (the check whether
// the proxy answers) are skipped.
class SocksStandIn {
 public:
  SocksStandIn() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    address_ = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    thread_ = std::thread([this] { Run(); });
  }
  ~SocksStandIn() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  const std::string& address() const { return address_; }
  // The address type and the destination of the connect request, once it arrived.
  std::string destination() {
    std::lock_guard lock(mu_);
    return destination_;
  }

 private:
  static bool ReadFull(int fd, unsigned char* buf, size_t n) {
    while (n > 0) {
      ssize_t got = ::recv(fd, buf, n, 0);
      if (got <= 0) return false;
      buf += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }
  void Run() {
    for (int accepted = 0; accepted < 4; ++accepted) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      timeval tv{10, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      unsigned char buf[512];
      bool done = false;
      if (ReadFull(c, buf, 2) && buf[0] == 5 && ReadFull(c, buf + 2, buf[1])) {
        const unsigned char choose[] = {5, 0};
        (void)::send(c, choose, sizeof choose, MSG_NOSIGNAL);
        if (ReadFull(c, buf, 4)) {
          std::string where = "type " + std::to_string(buf[3]) + " ";
          if (buf[3] == 3 && ReadFull(c, buf + 4, 1) && ReadFull(c, buf + 5, buf[4] + 2)) {
            where += std::string(reinterpret_cast<char*>(buf + 5), buf[4]) + ":" +
                     std::to_string(buf[5 + buf[4]] * 256 + buf[6 + buf[4]]);
          }
          std::lock_guard lock(mu_);
          destination_ = where;
          done = true;
        }
        const unsigned char refused[] = {5, 5, 0, 1, 0, 0, 0, 0, 0, 0};
        (void)::send(c, refused, sizeof refused, MSG_NOSIGNAL);
      }
      ::close(c);
      if (done) return;
    }
  }

  int fd_ = -1;
  std::string address_;
  std::thread thread_;
  std::mutex mu_;
  std::string destination_;
};

TEST_F(UseSystemProxyTest, ASocksProxyIsGivenTheNameToResolve) {
  SocksStandIn socks;
  auto app = http::Listener::Unix(dir_.File("socks-app.sock"));
  ASSERT_TRUE(app.has_value()) << app.error().Message();
  Serving app_side([&](const base::Context&, http::Request&,
                       http::ResponseWriter& w) { (void)w.Send("SOCKS5 " + socks.address()); },
                   std::move(*app));
  UseSystemProxy(dir_.File("socks-app.sock"));
  // The name must reach the proxy as it is: this computer never resolves it.
  http::Client client({.dial_check = LoopbackOnly});
  auto r = client.Do(base::Context::Background(), {.url = "http://cloud.invalid/v1"});
  EXPECT_FALSE(r.has_value());  // the stand-in refuses to connect
  EXPECT_EQ(socks.destination(), "type 3 cloud.invalid:80");
}

}  // namespace
}  // namespace ostrel::engine

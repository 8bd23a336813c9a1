// What a guarded client asks of libcurl: a pinned address per request, a check of each socket
// per request, the schemes allowed, and bounds on the wait for the connection and for the
// response head.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "http/client.h"
#include "http/server.h"

namespace ostrel::http {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

class Site {
 public:
  Site()
      : server_([this](const base::Context& ctx, Request& req, ResponseWriter& w) {
          // Holds the request without answering until the site is torn down, the context ends or
          // 30 s pass, far beyond the 300 ms that the head timeout test allows.
          if (req.target == "/silent") {
            std::unique_lock lock(mu_);
            cv_.wait_for(lock, 30s, [&] { return released_ || ctx.Done(); });
            return;
          }
          (void)w.Send(std::string(req.headers.Value("Host")));
        }) {
    auto l = Listener::Tcp("127.0.0.1", 0);
    EXPECT_TRUE(l.has_value());
    port_ = l->port();
    thread_ =
        std::thread([this, l = std::move(*l)]() mutable { (void)server_.Serve(std::move(l)); });
  }
  ~Site() {
    {
      // Set under mu_ so that a handler between checking released_ and going to sleep cannot miss
      // the wake-up. Waking it before Close means that shutdown need not count on the 30 s running
      // out.
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
    server_.Close();
    thread_.join();
  }
  std::string port() const { return std::to_string(port_); }

 private:
  std::mutex mu_;  // guards released_
  std::condition_variable cv_;
  bool released_ = false;
  // Declared after mu_, cv_ and released_, which its handler uses, so it is destroyed before them.
  Server server_;
  uint16_t port_ = 0;
  std::thread thread_;
};

base::Context Ctx() { return base::Context::Background(); }

TEST(ClientGuardTest, APinnedNameIsDialledAtItsAddressAndEachSocketIsChecked) {
  Site site;
  Client client(ClientOptions{.proxy = std::string()});
  std::atomic<int> checked{0};
  ClientRequest req;
  // Names under .invalid do not exist in DNS, so an answer proves that the pinned address was
  // used. The Host header still carries the name.
  req.url = "http://pinned.invalid:" + site.port() + "/";
  req.resolve = {"pinned.invalid:" + site.port() + ":127.0.0.1"};
  req.dial_check = [&](const sockaddr* addr, socklen_t) -> base::Status {
    ++checked;
    const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    EXPECT_EQ(addr->sa_family, AF_INET);
    EXPECT_EQ(ntohl(in->sin_addr.s_addr), INADDR_LOOPBACK);
    return {};
  };
  auto got = client.Do(Ctx(), req);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->body, "pinned.invalid:" + site.port());
  EXPECT_EQ(checked.load(), 1);

  static constexpr base::ErrorKind kNo{"refused by the test"};
  req.dial_check = [](const sockaddr*, socklen_t) -> base::Status { return base::Fail(kNo); };
  // A second name keeps the connection left from the first request from serving this one: the
  // check runs before a connection is made, so a reused one would not reach it.
  req.url = "http://other.invalid:" + site.port() + "/";
  req.resolve = {"other.invalid:" + site.port() + ":127.0.0.1"};
  auto refused = client.Do(Ctx(), req);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(kNo));
  // The error carries both the check's own kind and the mark that no byte left.
  EXPECT_TRUE(refused.error().Is(kNothingSent));
}

TEST(ClientGuardTest, OnlyTheAllowedSchemesAreAsked) {
  Site site;
  // The site would answer plain http, so the failure has to come from the scheme list.
  Client client(ClientOptions{.proxy = std::string(), .protocols = "https"});
  auto got = client.Do(Ctx(), {.url = "http://127.0.0.1:" + site.port() + "/"});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(kTransportFailed));
}

TEST(ClientGuardTest, AResponseHeadThatDoesNotComeEndsTheRequest) {
  Site site;
  // The connection is made and the request taken, so a connect timeout would not end this wait;
  // the head timeout has to.
  Client client(ClientOptions{.proxy = std::string(), .head_timeout = 300ms});
  auto got = client.Do(Ctx(), {.url = "http://127.0.0.1:" + site.port() + "/silent"});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(kTransportFailed));
  EXPECT_THAT(got.error().Message(), HasSubstr("no response head within 300 ms"));
}

// A listener whose queue is full: the kernel drops the SYNs of further connections, which so
// never complete.
class FullListener {
 public:
  FullListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0);
    // On Linux a backlog of 0 still holds one finished connection, which the filler below takes.
    EXPECT_EQ(::listen(fd_, 0), 0);
    // The port was left 0 for bind, so the kernel's choice is read back into the address that the
    // filler then connects to.
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
    filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // This completes without an accept, and nothing here accepts it, so it keeps its place in the
    // queue while both sockets stay open.
    EXPECT_EQ(::connect(filler_, reinterpret_cast<sockaddr*>(&a), len), 0);
    // The filler is in the queue once the listener reads as ready.
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    EXPECT_EQ(::poll(&p, 1, 10'000), 1);
  }
  ~FullListener() {
    ::close(filler_);
    ::close(fd_);
  }
  std::string port() const { return std::to_string(port_); }

 private:
  int fd_ = -1;
  int filler_ = -1;
  uint16_t port_ = 0;
};

TEST(ClientGuardTest, AConnectionThatDoesNotCompleteEndsAtTheConnectTimeout) {
  FullListener full;
  Client client(ClientOptions{.proxy = std::string(), .connect_timeout = 200ms});
  for (int i = 0; i < 2; ++i) {  // the handle goes on to serve the next request alike
    auto got = client.Do(Ctx(), {.url = "http://127.0.0.1:" + full.port() + "/"});
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(kTransportFailed));
    // No connection was completed, so no byte of the request can have left.
    EXPECT_TRUE(got.error().Is(kNothingSent));
    EXPECT_THAT(got.error().Message(), HasSubstr("Timeout was reached")) << i;
  }
}

}  // namespace
}  // namespace ostrel::http

// The process-wide proxy chooser of the client. Targets outside loopback are documentation
// addresses (192.0.2.0/24) that only a proxy ever sees: every client here refuses to connect
// anywhere but loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "http/client.h"
#include "http/server.h"

namespace ostrel::http {
namespace {

using ::testing::HasSubstr;

// InstallRecorder compares the chooser's argument with this exact text, so the URL has to reach it
// unchanged.
constexpr const char* kFar = "http://192.0.2.10:8080/thing";

base::Status LoopbackOnly(const sockaddr* a, socklen_t) {
  if (a->sa_family == AF_INET &&
      (ntohl(reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr) >> 24) == 127) {
    return {};
  }
  return base::Fail("not loopback");
}

// A loopback server answering "direct <target>" to origin-form requests and
// "proxied <target>" to the absolute form a proxy receives.
class Peer {
 public:
  Peer()
      : server_([](const base::Context&, Request& req, ResponseWriter& w) {
          bool absolute = req.target.starts_with("http://");
          (void)w.Send((absolute ? "proxied " : "direct ") + req.target);
        }) {
    // Port 0 lets the kernel pick a free port. It has to be read into url_ before the listener is
    // moved into the serving thread.
    auto l = Listener::Tcp("127.0.0.1", 0);
    EXPECT_TRUE(l.has_value());
    url_ = "http://127.0.0.1:" + std::to_string(l->port());
    thread_ =
        std::thread([this, l = std::move(*l)]() mutable { (void)server_.Serve(std::move(l)); });
  }
  ~Peer() {
    // Serve keeps the thread busy until the server is closed, so joining first would hang; without
    // the join, destroying a running std::thread would terminate the process.
    server_.Close();
    thread_.join();
  }
  const std::string& url() const { return url_; }

 private:
  Server server_;
  std::string url_;
  std::thread thread_;
};

class ProxyChooserTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The chooser is process-wide and the recorder captures this, so it is removed while the
    // fixture's members still exist and before the next test starts.
    SetDefaultProxyChooser(nullptr);
    ::unsetenv("http_proxy");
    ::unsetenv("no_proxy");
  }

  // Records every URL asked about; proxies kFar through the peer, the rest goes direct.
  void InstallRecorder() {
    SetDefaultProxyChooser([this](const base::Context&, const std::string& url) {
      std::lock_guard lock(mu_);
      asked_.push_back(url);
      // An empty answer means a direct connection.
      return url == kFar ? peer_.url() : std::string();
    });
  }
  // Returns a copy made under mu_, so callers can compare it without holding the lock.
  std::vector<std::string> asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }

  Peer peer_;
  std::mutex mu_;
  std::vector<std::string> asked_;
};

TEST_F(ProxyChooserTest, DecidesForEveryRequestOfAClientWithoutAProxy) {
  // The chooser's answer is final: the environment's exceptions do not apply to it.
  ::setenv("no_proxy", "*", 1);
  InstallRecorder();
  Client client({.dial_check = LoopbackOnly});
  auto via = client.Do(base::Context::Background(), {.url = kFar});
  ASSERT_TRUE(via.has_value()) << via.error().Message();
  EXPECT_EQ(via->body, std::string("proxied ") + kFar);
  auto direct = client.Do(base::Context::Background(), {.url = peer_.url() + "/here"});
  ASSERT_TRUE(direct.has_value()) << direct.error().Message();
  EXPECT_EQ(direct->body, "direct /here");
  // Comparing the whole vector also proves that each request asked exactly once, in order.
  EXPECT_EQ(asked(), (std::vector<std::string>{kFar, peer_.url() + "/here"}));
}

TEST_F(ProxyChooserTest, GetsTheRequestsContext) {
  static const base::ContextKey<std::string> kKey;
  std::string seen;
  // The value is visible only if Do passes its own context on; a fresh background context would
  // leave seen empty.
  SetDefaultProxyChooser([&](const base::Context& ctx, const std::string&) {
    if (const std::string* v = ctx.Value(kKey)) seen = *v;
    return std::string();
  });
  Client client({.dial_check = LoopbackOnly});
  auto ctx = base::WithValue(base::Context::Background(), kKey, std::string("mine"));
  ASSERT_TRUE(client.Do(ctx, {.url = peer_.url() + "/"}).has_value());
  EXPECT_EQ(seen, "mine");
}

TEST_F(ProxyChooserTest, AClientsOwnProxyAUnixSocketOrARequestsProxyIsNotAsked) {
  InstallRecorder();
  // A proxy set to the empty string is an opt-out, unlike leaving the field unset as plain does
  // below.
  Client no_proxy({.proxy = "", .dial_check = LoopbackOnly});
  auto direct = no_proxy.Do(base::Context::Background(), {.url = peer_.url() + "/a"});
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ(direct->body, "direct /a");
  // Opting out means direct even for an address the chooser would proxy.
  EXPECT_FALSE(no_proxy.Do(base::Context::Background(), {.url = kFar}).has_value());

  Client fixed({.proxy = peer_.url(), .dial_check = LoopbackOnly});
  EXPECT_TRUE(fixed.Do(base::Context::Background(), {.url = kFar}).has_value());

  Client plain({.dial_check = LoopbackOnly});
  auto per_request =
      plain.Do(base::Context::Background(), {.url = "http://192.0.2.11/x", .proxy = peer_.url()});
  ASSERT_TRUE(per_request.has_value());
  EXPECT_EQ(per_request->body, "proxied http://192.0.2.11/x");

  // No socket exists at this path, so the request has to fail; falling back to the chooser would
  // have succeeded through the peer.
  Client unix({.unix_socket = "/nonexistent/ostrel-proxy-test.sock"});
  EXPECT_FALSE(unix.Do(base::Context::Background(), {.url = kFar}).has_value());
  // One check at the end covers all the requests above, including those that failed.
  EXPECT_TRUE(asked().empty());
}

TEST_F(ProxyChooserTest, AUnixSocketIsReachedWhateverTheProxyEnvironmentSays) {
  ::setenv("http_proxy", peer_.url().c_str(), 1);
  // The process id keeps test processes running at the same time from sharing a socket path.
  std::string path =
      ::testing::TempDir() + "ostrel-proxy-env-" + std::to_string(::getpid()) + ".sock";
  Server local([](const base::Context&, Request& req, ResponseWriter& w) {
    (void)w.Send("local " + req.target);
  });
  auto l = Listener::Unix(path);
  ASSERT_TRUE(l.has_value());
  std::thread serving([&local, l = std::move(*l)]() mutable { (void)local.Serve(std::move(l)); });
  Client unix({.unix_socket = path});
  // The host "any" is never dialled: the connection goes to the socket, and the server sees the
  // origin form "/x".
  auto first = unix.Do(base::Context::Background(), {.url = "http://any/x"});
  auto again = unix.Do(base::Context::Background(), {.url = kFar});
  // Stopped before the ASSERTs below, since an early return with serving still joinable would
  // terminate the process.
  local.Close();
  serving.join();
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(first->body, "local /x");
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ(again->body, "local /thing");
}

// One client makes all three requests, so the chooser must be looked up for each request and not
// fixed at construction.
TEST_F(ProxyChooserTest, DirectOverridesTheEnvironmentAndClearingRestoresIt) {
  ::setenv("http_proxy", peer_.url().c_str(), 1);
  Client client({.dial_check = LoopbackOnly});
  auto from_env = client.Do(base::Context::Background(), {.url = kFar});
  ASSERT_TRUE(from_env.has_value()) << from_env.error().Message();
  EXPECT_EQ(from_env->body, std::string("proxied ") + kFar);

  SetDefaultProxyChooser([](const base::Context&, const std::string&) { return std::string(); });
  auto refused = client.Do(base::Context::Background(), {.url = kFar});
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().Message(), HasSubstr("not loopback"));

  SetDefaultProxyChooser(nullptr);
  auto again = client.Do(base::Context::Background(), {.url = kFar});
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ(again->body, std::string("proxied ") + kFar);
}

TEST_F(ProxyChooserTest, AContextThatEndsWhileChoosingEndsTheRequest) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The chooser holds its own copy of cancel because it stays installed until TearDown, after this
  // test's locals are gone.
  SetDefaultProxyChooser([cancel = cancel](const base::Context&, const std::string&) {
    cancel();
    return std::string();
  });
  std::atomic<int> dials{0};
  // This check allows every address and only counts, so zero dials means the request ended before
  // connecting, not that a dial was refused.
  Client client({.dial_check = [&](const sockaddr*, socklen_t) -> base::Status {
    ++dials;
    return {};
  }});
  auto r = client.Do(ctx, {.url = peer_.url() + "/"});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(base::kCanceled));
  EXPECT_EQ(dials, 0);
}

}  // namespace
}  // namespace ostrel::http

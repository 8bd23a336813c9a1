// Cloud calls leave through the proxy that the app's proxy socket names: tinyproxy for "PROXY",
// microsocks for "SOCKS5", each shown by the proxy's own log; an answer in bad grammar leaves
// the call direct, and a proxy that is gone fails the call with a clear error, never a hang.
// The cloud is addressed as 0.0.0.0 (this computer, yet not a loopback name that the proxy
// choice always sends direct).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cloud/client.h"
#include "engine/system_proxy.h"
#include "fakecloud/fake_cloud.h"
#include "http/refusing_port_test.h"
#include "http/server.h"
#include "ostrel/v1/account_service.connect.h"

extern char** environ;

namespace ostrel {
namespace {

class FixedToken : public cloud::Credentials {
 public:
  base::Result<std::string> Token(const base::Context&) override { return std::string("tok"); }
};

class Me : public v1::AccountServiceHandler {
 public:
  base::Result<v1::GetMeResponse> GetMe(const base::Context&, const v1::GetMeRequest&) override {
    v1::GetMeResponse r;
    r.mutable_user()->set_name("Ada");
    return r;
  }
};

uint16_t FreePort() {
  auto l = http::Listener::Tcp("127.0.0.1", 0);
  return l ? l->port() : 0;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A program of the test, its output to a file; killed by its id at the end.
class Child {
 public:
  Child(std::vector<std::string> args, const std::string& log) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() { Stop(); }
  pid_t pid() const { return pid_; }
  // Whether it has ended (or never started).
  bool Ended() {
    int status;
    if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) pid_ = -1;
    return pid_ <= 0;
  }
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// Whether process `pid` holds the socket listening on 127.0.0.1:`port`.
bool ListensOn(pid_t pid, uint16_t port) {
  char local[16];
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  std::ifstream table("/proc/net/tcp");
  std::string line, inode;
  std::getline(table, line);  // the heading
  while (inode.empty() && std::getline(table, line)) {
    // sl local remote state queues timer retransmits uid timeout inode
    std::istringstream fields(line);
    std::string f[10];
    for (auto& v : f) fields >> v;
    if (f[1] == local && f[3] == "0A") inode = f[9];
  }
  if (inode.empty()) return false;
  std::error_code ec;
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    if (std::filesystem::read_symlink(e.path(), ec).string() == "socket:[" + inode + "]") {
      return true;
    }
  }
  return false;
}

// Starts the program `args(port)` names once it listens on a loopback port of its own. A port
// found free may be taken by a program run beside this one before the child binds it: the
// child then ends (and the other program answers there), and another port is tried.
Child* StartListening(const std::function<std::vector<std::string>(uint16_t)>& args,
                      const std::string& log, uint16_t& port) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    port = FreePort();
    auto child = std::make_unique<Child>(args(port), log);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!child->Ended() && std::chrono::steady_clock::now() < give_up) {
      if (ListensOn(child->pid(), port)) return child.release();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return nullptr;
}

class ProxyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = ::testing::TempDir() + "/proxy_test_" + std::to_string(getpid());
    std::filesystem::create_directories(dir_);
    tiny_ = StartListening(
        [](uint16_t port) {
          std::ofstream(dir_ + "/tinyproxy.conf")
              << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\nLogFile \"" << dir_
              << "/tinyproxy.log\"\nLogLevel Connect\nMaxClients 20\nAllow 127.0.0.1\n";
          return std::vector<std::string>{TINYPROXY, "-d", "-c", dir_ + "/tinyproxy.conf"};
        },
        dir_ + "/tiny.out", tiny_port_);
    ASSERT_NE(tiny_, nullptr) << ReadFile(dir_ + "/tiny.out");
    socks_ = StartListening(
        [](uint16_t port) {
          return std::vector<std::string>{MICROSOCKS, "-i", "127.0.0.1", "-p",
                                          std::to_string(port)};
        },
        dir_ + "/microsocks.log", socks_port_);
    ASSERT_NE(socks_, nullptr) << ReadFile(dir_ + "/microsocks.log");

    // The app's proxy socket: each cloud, by its port, gets its answer.
    auto listener = http::Listener::Unix(dir_ + "/proxy.sock");
    ASSERT_TRUE(listener) << listener.error().Message();
    socket_ =
        new http::Server([](const base::Context&, http::Request& req, http::ResponseWriter& w) {
          std::string target = req.target;
          std::string answer = "DIRECT";
          std::lock_guard lock(mu_);
          for (const auto& [port, rule] : rules_) {
            if (target.find("%3A" + std::to_string(port)) != std::string::npos) answer = rule;
          }
          asked_.push_back(target);
          w.SetStatus(200);
          (void)w.Send(answer);
        });
    serving_ = new std::thread(
        [l = std::move(*listener)]() mutable { (void)socket_->Serve(std::move(l)); });
    engine::UseSystemProxy(dir_ + "/proxy.sock");
  }

  static void TearDownTestSuite() {
    http::SetDefaultProxyChooser(nullptr);
    socket_->Close();
    serving_->join();
    delete serving_;
    delete socket_;
    delete tiny_;
    delete socks_;
    serving_ = nullptr;
    socket_ = nullptr;
    tiny_ = socks_ = nullptr;
    std::filesystem::remove_all(dir_);  // a repeated run makes its socket and logs anew
  }

  void SetUp() override {
    v1::Register(cloud_.rpc(), me_);
    ASSERT_TRUE(cloud_.Start());
    port_ = static_cast<uint16_t>(std::stoi(cloud_.url().substr(cloud_.url().rfind(':') + 1)));
  }

  void Rule(std::string rule) {
    std::lock_guard lock(mu_);
    rules_[port_] = std::move(rule);
  }

  base::Result<v1::GetMeResponse> GetMe(base::Context ctx = base::Context::Background()) {
    auto client = cloud::New({.api = "http://0.0.0.0:" + std::to_string(port_),
                              .credentials = std::make_shared<FixedToken>()});
    return client->Accounts().GetMe(ctx, v1::GetMeRequest());
  }

  std::string Target() const { return "0.0.0.0:" + std::to_string(port_); }

  static inline std::string dir_;
  static inline uint16_t tiny_port_ = 0, socks_port_ = 0;
  static inline Child* tiny_ = nullptr;
  static inline Child* socks_ = nullptr;
  static inline http::Server* socket_ = nullptr;
  static inline std::thread* serving_ = nullptr;
  static inline std::mutex mu_;
  static inline std::map<uint16_t, std::string> rules_;
  static inline std::vector<std::string> asked_;

  Me me_;
  fakecloud::FakeCloud cloud_;
  uint16_t port_ = 0;
};

TEST_F(ProxyTest, AnHttpProxyCarriesTheCall) {
  Rule("PROXY 127.0.0.1:" + std::to_string(tiny_port_));
  auto me = GetMe();
  ASSERT_TRUE(me) << me.error().Message();
  EXPECT_EQ(me->user().name(), "Ada");
  std::string log = ReadFile(dir_ + "/tinyproxy.log");
  EXPECT_NE(log.find(Target() + "/ostrel.v1.AccountService/GetMe"), std::string::npos) << log;
  EXPECT_EQ(ReadFile(dir_ + "/microsocks.log").find(Target()), std::string::npos);
}

TEST_F(ProxyTest, ASocksProxyCarriesTheCall) {
  Rule("SOCKS5 127.0.0.1:" + std::to_string(socks_port_));
  auto me = GetMe();
  ASSERT_TRUE(me) << me.error().Message();
  std::string log = ReadFile(dir_ + "/microsocks.log");
  EXPECT_NE(log.find("connected to 0.0.0.0:" + std::to_string(port_)), std::string::npos) << log;
  EXPECT_EQ(ReadFile(dir_ + "/tinyproxy.log").find(Target()), std::string::npos);
}

TEST_F(ProxyTest, AnAnswerInBadGrammarLeavesTheCallDirect) {
  for (std::string rule : {"PROXY", "GARBAGE 127.0.0.1:1;;", "PROXY ; SOCKS5", "\x01\x02"}) {
    SCOPED_TRACE(rule);
    Rule(rule);
    auto me = GetMe();
    ASSERT_TRUE(me) << me.error().Message();
  }
  EXPECT_EQ(ReadFile(dir_ + "/tinyproxy.log").find(Target()), std::string::npos);
  EXPECT_EQ(ReadFile(dir_ + "/microsocks.log").find(Target()), std::string::npos);
}

TEST_F(ProxyTest, AProxyThatIsGoneFailsTheCallClearly) {
  http::testing::RefusingPort refusing;  // no proxy there, and nobody else takes the port
  const uint16_t gone = refusing.port();
  ASSERT_NE(gone, 0);
  Rule("PROXY 127.0.0.1:" + std::to_string(gone));
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(20));
  auto me = GetMe(ctx);
  cancel();
  ASSERT_FALSE(me);
  EXPECT_EQ(me.error().code(), base::Code::kUnavailable);
  EXPECT_FALSE(me.error().remote());
  EXPECT_NE(me.error().Message().find("port " + std::to_string(gone)), std::string::npos)
      << me.error().Message();
  EXPECT_EQ(cloud_.CountOn("/ostrel.v1.AccountService/GetMe"), 0u);
}

}  // namespace
}  // namespace ostrel

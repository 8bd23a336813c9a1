// The engine binary started as the app starts it, for tests: its flags, standard input held open
// (closing it stops the engine), standard error collected, and its exit status.
//
//   testing::EngineProcess engine({"-socket", socket, "-data", data, "-temp", temp});
//   ASSERT_TRUE(engine.WaitForLog("engine serving", 10s));
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace ostrel::engine::testing {

using namespace std::chrono_literals;

inline const char* kEngine = OSTREL_BINARY_DIR "/src/engine/ostrel-engine";

class EngineProcess {
 public:
  explicit EngineProcess(std::vector<std::string> args) {
    int in[2], err[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<char*> argv;
    args.insert(args.begin(), kEngine);
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, kEngine, &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(err[1]);
    stdin_ = in[1];
    stderr_ = err[0];
    reader_ = std::thread([this] {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(stderr_, buf, sizeof buf)) > 0) {
        std::lock_guard lock(mu_);
        log_.append(buf, n);
      }
    });
  }
  ~EngineProcess() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      Wait(10s);
    }
    CloseStdin();
    if (reader_.joinable()) reader_.join();
    ::close(stderr_);
  }
  void CloseStdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  void Signal(int sig) { ::kill(pid_, sig); }
  pid_t pid() const { return pid_; }
  // The exit status, or nullopt when it has not ended within `limit`.
  std::optional<int> Wait(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!status_) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      if (std::chrono::steady_clock::now() > end) return std::nullopt;
      std::this_thread::sleep_for(5ms);
    }
    if (reader_.joinable()) reader_.join();
    return status_;
  }
  std::string Log() {
    std::lock_guard lock(mu_);
    return log_;
  }
  bool WaitForLog(const std::string& needle, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (Log().find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stderr_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::string log_;
  std::optional<int> status_;
};

}  // namespace ostrel::engine::testing

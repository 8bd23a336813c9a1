// The engine binary started as the app starts it, for the tests that drive it: flags, folders,
// a socket, standard input held open, its log, and a stop by closing standard input or by a
// signal.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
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
  // `binary`: another build of the engine, such as an earlier one to measure against.
  explicit EngineProcess(std::vector<std::string> args, std::string binary = kEngine) {
    int in[2], err[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<char*> argv;
    args.insert(args.begin(), binary);
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, binary.c_str(), &fa, nullptr, argv.data(), environ), 0);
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

// Makes the folders of an engine under `dir` (data, temp) and its configuration for the cloud
// at `issuer` and `api` (config.yaml); the arguments the app starts it with, on the socket
// dir/engine.sock.
inline std::vector<std::string> EngineUnder(const std::filesystem::path& dir,
                                            const std::string& issuer, const std::string& api) {
  std::filesystem::create_directories(dir / "data");
  std::filesystem::create_directories(dir / "temp");
  std::ofstream(dir / "config.yaml")
      << "cloud:\n  issuer: " << issuer << "\n  api: " << api << "\n";
  return {"-socket", (dir / "engine.sock").string(), "-data",   (dir / "data").string(),
          "-temp",   (dir / "temp").string(),        "-config", (dir / "config.yaml").string()};
}

inline int Dial(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One HTTP/1.1 exchange on a fresh connection; the whole reply as text.
inline std::string Exchange(const std::string& socket, const std::string& request) {
  int fd = Dial(socket);
  if (fd < 0) return "";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string reply;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    reply.append(buf, n);
  }
  ::close(fd);
  return reply;
}

// A unary call in JSON, as one request on a fresh connection.
inline std::string JsonCall(const std::string& procedure, const std::string& json) {
  return "POST " + procedure +
         " HTTP/1.1\r\nHost: engine\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(json.size()) + "\r\nConnection: close\r\n\r\n" + json;
}

// A server-streaming call in JSON: its one request message enveloped.
inline std::string StreamCall(const std::string& procedure, const std::string& json) {
  uint32_t size = htonl(static_cast<uint32_t>(json.size()));
  std::string body(1, '\0');
  body.append(reinterpret_cast<const char*>(&size), 4);
  body += json;
  return "POST " + procedure +
         " HTTP/1.1\r\nHost: engine\r\nContent-Type: application/connect+json\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// What a shell command printed, standard error included, and its exit status (-1 when it did
// not run or exit).
struct Ran {
  int status = -1;
  std::string output;
};

inline Ran Shell(const std::string& command) {
  Ran ran;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return ran;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) ran.output.append(buf, n);
  int st = ::pclose(p);
  ran.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return ran;
}

// `s` as one shell word (the tests' paths and bodies hold no single quote).
inline std::string Quote(const std::string& s) { return "'" + s + "'"; }

}  // namespace ostrel::engine::testing

// The stand-in cloud (standin.mjs) as a child process: its port, and the JSON line it writes for
// each request it answered.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// Runs a Node script as a child process and talks to it over two pipes. The constructor spawns it
// and blocks until its first output line gives the port; after that, each NextRequest takes one
// more JSON line from the same buffered output, in the order written. Closing the child's standard
// input is the signal to end, which the destructor sends before it waits.
extern char** environ;

namespace ostrel::peers {

class StandIn {
 public:
  // `script`: the stand-in's program in this folder.
  explicit StandIn(std::string_view script_name = "standin.mjs") {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The pipes are close-on-exec, but dup2 clears that flag on the copies at 0 and 1, so the
    // child keeps just those two. If it also inherited the write end of its own input, it would
    // never see end of file there.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string script = OSTREL_SOURCE_DIR "/test/peers/cloud/" + std::string(script_name);
    std::string descriptors = "OSTREL_DESCRIPTORS=" OSTREL_BINARY_DIR "/gen/ostrel_proto.binpb";
    std::vector<std::string> env_text = {descriptors};
    // Drops an inherited value so that the one set above is the only one the child sees.
    for (char** e = environ; *e; ++e) {
      if (!std::string_view(*e).starts_with("OSTREL_DESCRIPTORS=")) env_text.push_back(*e);
    }
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    std::string node = NODE_EXECUTABLE;
    char* argv[] = {node.data(), script.data(), nullptr};
    int rc = posix_spawn(&pid_, node.c_str(), &actions, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    // With the parent's copy closed, a read returns 0 once the child has exited.
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    if (rc != 0) throw std::runtime_error("spawn node");
    auto first = NextLine(std::chrono::seconds(30));
    if (!first) throw std::runtime_error("the stand-in cloud did not start");
    port_ = nlohmann::json::parse(*first).at("port").get<int>();
  }

  ~StandIn() {
    close(stdin_);  // the stand-in ends with its standard input
    int status = 0;
    for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; ++i) usleep(50'000);
    // If the loop, which waits up to about 5 s, already reaped the child, this returns -1 rather
    // than 0, and no signal goes to a stale pid.
    if (waitpid(pid_, &status, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    close(stdout_);
  }

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The record of the next request the stand-in answered.
  nlohmann::json NextRequest() {
    auto line = NextLine(std::chrono::seconds(10));
    if (!line) throw std::runtime_error("the stand-in cloud logged no request");
    return nlohmann::json::parse(*line);
  }

 private:
  bool Readable(std::chrono::milliseconds d) {
    pollfd p{stdout_, POLLIN, 0};
    return poll(&p, 1, static_cast<int>(d.count())) > 0;
  }

  // The limit covers the whole line, not each read. Bytes after the newline stay in buffer_ for
  // the next call: "a\nb" returns "a" and keeps "b".
  std::optional<std::string> NextLine(std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (true) {
      if (size_t nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !Readable(left)) return std::nullopt;
      char chunk[4096];
      ssize_t n = read(stdout_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  int port_ = 0;
  std::string buffer_;
};

}  // namespace ostrel::peers

// Test helper: a folder of pictures drawn by ImageMagick, served over loopback by python3's
// http.server, with `file --mime-type` as the judge of each file's type.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace ostrel::engine::studio::testing {

inline std::string Output(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    EXPECT_EQ(pclose(p), 0) << cmd;
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class FileServer {
 public:
  FileServer() {
    char tmpl[] = "/tmp/studio-files-XXXXXX";
    dir_ = mkdtemp(tmpl);
    int out[2];
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // Its request log would bury the test's own output.
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {"/usr/bin/python3", "-u",          "-m",
                                     "http.server",      "0",           "--bind",
                                     "127.0.0.1",        "--directory", dir_};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    // "Serving HTTP on 127.0.0.1 port 41234 (http://127.0.0.1:41234/) ..."
    std::string line;
    char c;
    while (line.find('\n') == std::string::npos && read(out[0], &c, 1) == 1) line += c;
    close(out[0]);
    size_t at = line.find(" port ");
    EXPECT_NE(at, std::string::npos) << line;
    if (at != std::string::npos) port_ = std::stoi(line.substr(at + 6));
  }
  ~FileServer() {
    kill(pid_, SIGTERM);
    int status;
    waitpid(pid_, &status, 0);
    std::filesystem::remove_all(dir_);
  }

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string url(const std::string& name) const { return origin() + "/" + name; }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // A picture drawn by ImageMagick, named with the extension of its format ("a.png").
  std::string Draw(const std::string& name) {
    Output("convert -size 40x30 gradient:red-blue " + path(name));
    return path(name);
  }
  // A file of exactly `size` bytes that starts as a PNG.
  void Padded(const std::string& name, size_t size) {
    std::string bytes = ReadAll(Draw("pad-" + name + ".png"));
    bytes.resize(size, '\0');
    std::ofstream(path(name), std::ios::binary) << bytes;
  }
  void Folder(const std::string& name) { std::filesystem::create_directory(path(name)); }
  // The media type that `file` sees.
  std::string FileType(const std::string& name) const {
    return Output("file -b --mime-type " + path(name));
  }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace ostrel::engine::studio::testing

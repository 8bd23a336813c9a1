// The scripted cloud in a child process, so that the heap a benchmark counts is the client's
// alone. Call it before any thread exists; the child ends when `*keep_alive` is closed.
//
//   int keep_alive = -1;
//   std::string url = bench::StartCloudChild([](fakecloud::FakeCloud& cloud) {
//     static MyHandler handler;  // lives as long as the child
//     v1::Register(cloud.rpc(), handler);
//   }, &keep_alive);
#pragma once

#include <unistd.h>

#include <functional>
#include <string>

#include "fakecloud/fake_cloud.h"

namespace ostrel::bench {

// Scripts the cloud in the child (before it starts) and returns its address, or "" when the
// child could not be made.
inline std::string StartCloudChild(const std::function<void(fakecloud::FakeCloud&)>& script,
                                   int* keep_alive) {
  int port_pipe[2], life[2];
  if (pipe(port_pipe) != 0 || pipe(life) != 0) return "";
  pid_t pid = fork();
  if (pid < 0) return "";
  if (pid == 0) {
    close(port_pipe[0]);
    close(life[1]);
    fakecloud::FakeCloud cloud;
    script(cloud);
    if (!cloud.Start()) _exit(3);
    std::string url = cloud.url() + "\n";
    if (write(port_pipe[1], url.data(), url.size()) < 0) _exit(4);
    char c;
    while (read(life[0], &c, 1) > 0) {
    }
    _exit(0);
  }
  close(port_pipe[1]);
  close(life[0]);
  *keep_alive = life[1];
  std::string url;
  char c;
  while (read(port_pipe[0], &c, 1) == 1 && c != '\n') url += c;
  close(port_pipe[0]);
  return url;
}

}  // namespace ostrel::bench

// The peak resident size of work run in a child process of its own, for the tests that show a
// reader's memory follows what a file holds.
//
//   long kb = fixtures::ChildPeakKb([&] { return WorkbookTables(xlsx).has_value(); });
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ostrel::ingest::fixtures {

// The child's peak RSS in KB, or -1 when it failed or `work` returned false.
template <typename F>
long ChildPeakKb(F work) {
  pid_t pid = fork();
  if (pid == 0) _exit(work() ? 0 : 1);
  int status = 0;
  struct rusage usage {};
  if (pid < 0 || wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    return -1;
  }
  return usage.ru_maxrss;
}

}  // namespace ostrel::ingest::fixtures

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/log.h"
#include "engine/flags.h"
#include "engine/run.h"
#include "engine/run_context.h"
#include "engine/system_proxy.h"

int main(int argc, char** argv) {
  using namespace ostrel::engine;
  // Before any thread exists, so that only the run context's watcher receives them.
  BlockStopSignals();
  FlagsOutcome parsed = ParseFlags(std::vector<std::string>(argv + 1, argv + argc));
  if (parsed.action == FlagsOutcome::Action::kExit) {
    std::fputs(parsed.output.c_str(), stderr);
    return parsed.exit_status;
  }
  // Whatever the app's mask, what the engine writes (conversations, indexed text) is the
  // person's alone.
  ::umask(077);
  UseSystemProxy(parsed.flags.proxy);
  int status = 0;
  {
    RunContext run;
    ostrel::base::Status result = Run(parsed.flags, run);
    if (!result) {
      ostrel::base::LogError("engine stopped", {{"error", result.error().Message()}});
      status = 1;
    }
  }
  std::fflush(stderr);
  // Detached work (connections, watchers) may still use what the stop left behind: end the
  // process without running destructors.
  std::_Exit(status);
}

/*
 * Turns a stop signal or the end of standard input into the cancellation of one shared context.
 * The signals have to be blocked before other threads start: a thread that left them unblocked
 * could take one with its default action, ending the process before sigwait sees it.
 */
#include "engine/run_context.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace ostrel::engine {

namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void BlockStopSignals() {
  sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

RunContext::RunContext(bool watch_stdin)
    : RunContext(base::WithCancel(base::Context::Background()), watch_stdin) {}

RunContext::RunContext(std::pair<base::Context, base::CancelFunc> ctx, bool watch_stdin)
    : ctx_(std::move(ctx.first)), cancel_(std::move(ctx.second)) {
  // Both watchers hold only the cancel function; they outlive this object harmlessly.
  std::thread([cancel = cancel_] {
    sigset_t set = StopSignals();
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    cancel();
  }).detach();
  if (watch_stdin) {
    std::thread([cancel = cancel_] {
      // The bytes are dropped; reading serves only to notice the end of input.
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(STDIN_FILENO, buf, sizeof(buf));
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        break;  // end of input or a read error
      }
      cancel();
    }).detach();
  }
}

RunContext::~RunContext() {
  cancel_();
  sigset_t set = StopSignals();
  // A signal mask belongs to one thread, so this unblocks the destroying thread alone.
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace ostrel::engine

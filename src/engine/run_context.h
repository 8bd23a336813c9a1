// The run context: it ends on SIGINT, on SIGTERM, or when standard input reaches its end.
#pragma once

#include "base/context.h"

namespace ostrel::engine {

// Blocks SIGINT and SIGTERM in the calling thread (and so in every thread it starts later).
// Call first in main, before any thread exists.
void BlockStopSignals();

class RunContext {
 public:
  // Starts the signal watcher and, when `watch_stdin`, the standard-input watcher. Both run on
  // threads of their own for the life of the process.
  explicit RunContext(bool watch_stdin = true);
  RunContext(const RunContext&) = delete;
  RunContext& operator=(const RunContext&) = delete;
  // Releases the signal capture: a later SIGINT or SIGTERM acts as the default does.
  ~RunContext();

  const base::Context& context() const { return ctx_; }
  void Cancel() const { cancel_(); }

 private:
  RunContext(std::pair<base::Context, base::CancelFunc> ctx, bool watch_stdin);
  base::Context ctx_;
  base::CancelFunc cancel_;
};

}  // namespace ostrel::engine

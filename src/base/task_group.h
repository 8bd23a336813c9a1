// Fan-out: run tasks on threads of their own, at most `limit` at once, and wait for them all.
// The tasks get the group's context, a child of the caller's; the first task to fail cancels it,
// so the others can stop early, and tasks that had not started by then are skipped.
//
//   base::TaskGroup group(ctx, 4);
//   for (auto& item : items) group.Go([&](const base::Context& c) { return Fetch(c, item); });
//   if (auto s = group.Wait(); !s) return s;
//
// A group serves one fan-out: once Wait has returned, its context has ended and tasks given to
// it later are skipped.
#pragma once

#include <functional>
#include <memory>

#include "base/context.h"
#include "base/error.h"

namespace ostrel::base {

class TaskGroup {
 public:
  using Task = std::function<Status(const Context&)>;

  // limit 0: no limit.
  explicit TaskGroup(const Context& ctx, size_t limit = 0);
  // Waits for the tasks still running.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // The context the tasks receive.
  const Context& context() const { return ctx_; }

  // Queues fn; it starts as soon as fewer than `limit` tasks run. Never blocks. A task may call
  // Go on its own group.
  void Go(Task fn);

  // Waits until every queued task has run or been skipped, then ends the group's context.
  // Returns the first task's error; else, when tasks were skipped because the context ended,
  // that context's error; else success.
  Status Wait();

 private:
  struct State;
  Context ctx_;
  CancelFunc cancel_;
  std::shared_ptr<State> state_;
};

}  // namespace ostrel::base

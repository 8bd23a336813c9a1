/*
 * Runs queued tasks on worker threads that are started on demand and exit when the queue is empty.
 * Go and the workers share State under one mutex, so a new task is either seen by a live worker or
 * gets a new one. The first error cancels the shared context, after which workers drain the queue
 * without running it; Wait joins the threads and picks the result.
 */
#include "base/task_group.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace ostrel::base {

struct TaskGroup::State {
  std::mutex mu;  // guards everything below
  std::condition_variable idle;
  std::deque<Task> queue;
  size_t limit = 0;
  size_t workers = 0;  // live worker threads
  std::vector<std::thread> threads;
  std::vector<std::thread::id> exited;  // workers that returned, to be joined
  std::optional<Error> first_error;
  bool skipped = false;
};

TaskGroup::TaskGroup(const Context& ctx, size_t limit)
    : ctx_(Context::Background()), state_(std::make_shared<State>()) {
  auto [c, cancel] = WithCancel(ctx);
  ctx_ = std::move(c);
  cancel_ = std::move(cancel);
  state_->limit = limit;
}

TaskGroup::~TaskGroup() { (void)Wait(); }

void TaskGroup::Go(Task fn) {
  std::vector<std::thread> reap;
  {
    std::lock_guard lock(state_->mu);
    state_->queue.push_back(std::move(fn));
    // Join the workers that have returned, so a long-lived group keeps no dead threads.
    for (auto id : state_->exited) {
      auto it = std::find_if(state_->threads.begin(), state_->threads.end(),
                             [&](const std::thread& t) { return t.get_id() == id; });
      if (it != state_->threads.end()) {
        reap.push_back(std::move(*it));
        state_->threads.erase(it);
      }
    }
    state_->exited.clear();
    // With limit 2 and two live workers, a third task just stays queued. `reap` is empty on this
    // return: an exited worker has brought the count below the limit, and only Go raises it, after
    // clearing `exited`.
    if (state_->limit != 0 && state_->workers >= state_->limit) return;
    ++state_->workers;
    // The worker holds its own reference to State and copies of the context and cancel function,
    // so it does not reach through the TaskGroup.
    state_->threads.emplace_back([state = state_, ctx = ctx_, cancel = cancel_] {
      std::unique_lock lock(state->mu);
      while (!state->queue.empty()) {
        Task task = std::move(state->queue.front());
        state->queue.pop_front();
        lock.unlock();
        Status s;
        bool ran = !ctx.Done();
        if (ran) s = task(ctx);
        // Done while unlocked, so destructors of captured objects do not run under the mutex.
        task = nullptr;  // release what it holds before reporting
        lock.lock();
        if (!ran) state->skipped = true;
        if (!s && !state->first_error) {
          state->first_error = s.error();
          lock.unlock();
          cancel();
          lock.lock();
        }
      }
      --state->workers;
      // The thread cannot join itself; it leaves its id for a later Go, or for Wait, which joins
      // all threads.
      state->exited.push_back(std::this_thread::get_id());
      state->idle.notify_all();
    });
  }
  for (auto& t : reap) t.join();
}

Status TaskGroup::Wait() {
  std::vector<std::thread> threads;
  std::optional<Error> err;
  bool skipped;
  {
    std::unique_lock lock(state_->mu);
    state_->idle.wait(lock, [&] { return state_->workers == 0 && state_->queue.empty(); });
    threads.swap(state_->threads);
    state_->exited.clear();
    err = state_->first_error;
    skipped = state_->skipped;
  }
  for (auto& t : threads) t.join();
  std::optional<Error> ended = ctx_.Err();
  cancel_();
  if (err) return Fail(*err);
  // An ended context alone is no failure: if every task got to run without error, the result is
  // success.
  if (skipped && ended) return Fail(*ended);
  return {};
}

}  // namespace ostrel::base

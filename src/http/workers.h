// Threads that run request handlers: every job gets a thread of its own for as long as it runs
// (a handler may block, or stream a response for minutes, without holding up any other), and a
// thread that finished waits a while for the next job instead of ending, so that a steady flow
// of requests does not make and end a thread each.
//
//   http::Workers workers(8, std::chrono::seconds(5));
//   if (!workers.Run([conn] { conn->Handle(); })) refuse();  // no thread to be had
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace ostrel::http {

class Workers {
 public:
  // At most `keep_idle` finished threads wait for work, each at most `idle_for`.
  Workers(size_t keep_idle, std::chrono::milliseconds idle_for)
      : keep_idle_(keep_idle), idle_for_(idle_for) {}
  // Ends the idle threads and waits for the running jobs.
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Runs `job` on an idle thread or a new one; false when no thread can be had. The job must
  // not throw.
  bool Run(std::function<void()> job);

  // Threads alive, running a job or idle.
  size_t threads() const;

 private:
  struct Idle {
    std::function<void()> job;
    std::condition_variable cv;
  };
  void Loop(std::function<void()> job);

  const size_t keep_idle_;
  const std::chrono::milliseconds idle_for_;
  mutable std::mutex mu_;  // guards all below
  std::condition_variable ended_;
  std::vector<std::shared_ptr<Idle>> idle_;
  size_t live_ = 0;
  bool stopping_ = false;
};

}  // namespace ostrel::http

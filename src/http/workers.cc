#include "http/workers.h"

#include <algorithm>
#include <system_error>
#include <thread>

namespace ostrel::http {

Workers::~Workers() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  for (const auto& w : idle_) w->cv.notify_one();
  ended_.wait(lock, [&] { return live_ == 0; });
}

bool Workers::Run(std::function<void()> job) {
  std::shared_ptr<Idle> w;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    if (!idle_.empty()) {
      w = std::move(idle_.back());
      idle_.pop_back();
      w->job = std::move(job);
    } else {
      ++live_;
    }
  }
  if (w) {
    // Past the lock, so that the woken thread does not wait for it at once (in a burst of
    // requests that is a sleep and a wake-up more per request).
    w->cv.notify_one();
    return true;
  }
  try {
    std::thread([this, job = std::move(job)]() mutable { Loop(std::move(job)); }).detach();
    return true;
  } catch (const std::system_error&) {  // out of threads (or memory for one)
    std::lock_guard lock(mu_);
    --live_;
    ended_.notify_all();
    return false;
  }
}

size_t Workers::threads() const {
  std::lock_guard lock(mu_);
  return live_;
}

void Workers::Loop(std::function<void()> job) {
  // Shared with a Run that hands it a job: its wake-up may come after this thread has gone.
  auto me = std::make_shared<Idle>();
  std::unique_lock lock(mu_);
  while (true) {
    lock.unlock();
    job();
    job = nullptr;  // what the job held goes before the thread waits
    lock.lock();
    if (stopping_ || idle_.size() >= keep_idle_) break;
    idle_.push_back(me);
    me->cv.wait_for(lock, idle_for_, [&] { return me->job != nullptr || stopping_; });
    if (me->job) {  // Run took it off the idle list
      job = std::move(me->job);
      continue;
    }
    idle_.erase(std::find(idle_.begin(), idle_.end(), me));
    break;
  }
  --live_;
  ended_.notify_all();
}

}  // namespace ostrel::http

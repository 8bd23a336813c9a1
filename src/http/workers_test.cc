#include "http/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace ostrel::http {
namespace {

using namespace std::chrono_literals;

// Counts finished jobs and lets a test wait for a number of them, bounded.
struct Done {
  std::mutex mu;
  std::condition_variable cv;
  int n = 0;
  void Add() {
    std::lock_guard lock(mu);
    ++n;
    cv.notify_all();
  }
  bool WaitFor(int want) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 30s, [&] { return n >= want; });
  }
};

TEST(WorkersTest, JobsHandedToThreadsThatAreTimingOutAllRun) {
  // Idle threads give up after a millisecond while jobs keep coming from several threads: a
  // job is handed to a thread at the moment it may be ending, and each must run exactly once.
  Done done;
  constexpr int kSenders = 4, kJobs = 500;
  std::atomic<int> refused{0};
  {
    Workers workers(2, 1ms);
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
      senders.emplace_back([&, s] {
        for (int i = 0; i < kJobs; ++i) {
          if (!workers.Run([&] { done.Add(); })) refused.fetch_add(1);
          if ((i + s) % 50 == 0) std::this_thread::sleep_for(2ms);  // let the idle ones end
        }
      });
    }
    for (auto& t : senders) t.join();
    ASSERT_TRUE(done.WaitFor(kSenders * kJobs - refused.load()));
  }  // waits for every thread
  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(done.n, kSenders * kJobs);
}

}  // namespace
}  // namespace ostrel::http

#include "base/clock.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

namespace ostrel::base {
namespace {

using namespace std::chrono_literals;

// The real clock's timers fire in the order of their times, whatever the order they were set in:
// one set after a far later one does not wait for it, and those behind it still fire.
TEST(RealClock, TimersFireByTheirTimesNotTheOrderTheyWereSetIn) {
  const auto& clock = Clock::Real();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> fired;
  auto fire = [&](int id) {
    return [&, id] {
      std::lock_guard lock(mu);
      fired.push_back(id);
      cv.notify_all();
    };
  };
  auto far = clock->AfterFunc(1h, fire(0));
  auto later = clock->AfterFunc(60ms, fire(2));
  auto sooner = clock->AfterFunc(20ms, fire(1));
  auto same_as_later = clock->AfterFunc(60ms, fire(3));
  {
    std::unique_lock lock(mu);
    // Far beyond the timers' own times, so only a timer left waiting misses it.
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return fired.size() >= 3; }));
    EXPECT_EQ(fired, (std::vector<int>{1, 2, 3}));
  }
  EXPECT_TRUE(far->Stop());
  EXPECT_FALSE(sooner->Stop());
}

}  // namespace
}  // namespace ostrel::base

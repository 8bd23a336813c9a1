// A one-slot signal: Notify leaves one pending notification (more before a Wait collapse into
// it) and never blocks; Wait takes it, or gives up when its context ends. Used for kicks such as
// "sync now".
#pragma once

#include <condition_variable>
#include <mutex>

#include "base/context.h"

namespace ostrel::base {

class Signal {
 public:
  void Notify();
  // Takes the pending notification, waiting for one; false when ctx has ended (an ended context
  // wins over a pending notification, which stays pending).
  bool Wait(const Context& ctx);
  // Takes the pending notification if there is one.
  bool TryTake();

 private:
  std::mutex mu_;  // guards pending_
  std::condition_variable cv_;
  bool pending_ = false;
};

}  // namespace ostrel::base

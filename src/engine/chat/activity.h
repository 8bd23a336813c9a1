// The activity broadcaster: every turn that starts or finishes anywhere in the engine is offered
// to every watcher's queue without waiting, so a watcher that stops reading only misses events
// and never slows a turn.
//
//   auto sub = activity.Subscribe();
//   while (auto event = sub->Next(ctx)) stream.Send(*event);
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "base/context.h"
#include "ostrel/engine/v1/chat_service.pb.h"

namespace ostrel::engine::chat {

// Events a watcher's queue holds before it misses new ones.
inline constexpr size_t kActivityQueue = 16;

class Activity {
 public:
  // One watcher's queue.
  class Queue {
   public:
    // The oldest queued event, waiting for one; nullopt once ctx ends.
    std::optional<v1::WatchActivityResponse> Next(const base::Context& ctx);

   private:
    friend class Activity;
    // False when the queue is full (the event is missed).
    bool Offer(const v1::WatchActivityResponse& event);

    std::mutex mu_;  // guards events_
    std::condition_variable cv_;
    std::deque<v1::WatchActivityResponse> events_;
  };

  // Removes its queue from the broadcaster when dropped.
  class Subscription {
   public:
    Subscription(Activity& activity, std::shared_ptr<Queue> queue)
        : activity_(activity), queue_(std::move(queue)) {}
    ~Subscription();
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    Queue& queue() { return *queue_; }

   private:
    Activity& activity_;
    std::shared_ptr<Queue> queue_;
  };

  std::unique_ptr<Subscription> Subscribe();
  // Offers the event to every queue without waiting; a full queue misses it.
  void Publish(const v1::WatchActivityResponse& event);

 private:
  std::mutex mu_;  // guards subscribers_
  std::set<std::shared_ptr<Queue>> subscribers_;
};

}  // namespace ostrel::engine::chat

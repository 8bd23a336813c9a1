/*
 * Fans published events out to one bounded queue per subscription; Publish takes the broadcaster's
 * lock and then each queue's, while Next takes its queue's alone.
 */
#include "engine/chat/activity.h"

namespace ostrel::engine::chat {

std::optional<v1::WatchActivityResponse> Activity::Queue::Next(const base::Context& ctx) {
  std::unique_lock lock(mu_);
  if (!ctx.Wait(lock, cv_, [&] { return !events_.empty(); })) return std::nullopt;
  v1::WatchActivityResponse event = std::move(events_.front());
  events_.pop_front();
  return event;
}

bool Activity::Queue::Offer(const v1::WatchActivityResponse& event) {
  {
    std::lock_guard lock(mu_);
    // A full queue refuses the newcomer and keeps its 16 oldest events.
    if (events_.size() >= kActivityQueue) return false;
    events_.push_back(event);
  }
  cv_.notify_one();
  return true;
}

Activity::Subscription::~Subscription() {
  // Unsubscribing locks the broadcaster, so the Activity must outlive its subscriptions.
  std::lock_guard lock(activity_.mu_);
  activity_.subscribers_.erase(queue_);
}

std::unique_ptr<Activity::Subscription> Activity::Subscribe() {
  auto queue = std::make_shared<Queue>();
  {
    std::lock_guard lock(mu_);
    subscribers_.insert(queue);
  }
  return std::make_unique<Subscription>(*this, std::move(queue));
}

void Activity::Publish(const v1::WatchActivityResponse& event) {
  std::lock_guard lock(mu_);
  for (const auto& queue : subscribers_) (void)queue->Offer(event);
}

}  // namespace ostrel::engine::chat

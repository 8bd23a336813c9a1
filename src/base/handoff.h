// A queue that holds nothing: each Give waits until a taker has the item in hand, so a giver
// never runs ahead of its takers, and a taker gets the next item only when it asks.
//
//   base::Handoff<std::string> queue;
//   std::thread worker([&] { while (auto file = queue.Take()) Upload(*file); });
//   for (const auto& f : files) if (!queue.Give(ctx, f)) break;  // ctx ended
//   queue.Close();
//   worker.join();
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include "base/context.h"

namespace ostrel::base {

template <typename T>
class Handoff {
 public:
  Handoff() = default;
  Handoff(const Handoff&) = delete;
  Handoff& operator=(const Handoff&) = delete;

  // Offers item and waits until a taker has it (true), or until ctx ends or the queue is
  // closed first (false: nobody has it).
  bool Give(const Context& ctx, T item) {
    std::unique_lock lock(mu_);
    if (!ctx.Wait(lock, cv_, [&] { return closed_ || !offer_; })) return false;
    if (closed_) return false;
    uint64_t mine = ++offered_;
    offer_ = std::move(item);
    offer_ctx_ = &ctx;
    cv_.notify_all();
    ctx.Wait(lock, cv_, [&] { return taken_ >= mine || closed_; });
    if (taken_ >= mine) return true;
    // Withdrawn: the slot still holds this offer, unless Close emptied it.
    offer_.reset();
    cv_.notify_all();
    return false;
  }

  // Waits for the next offer and takes it; nullopt once the queue is closed. An offer whose
  // giver's context has ended is never taken, even before the giver has withdrawn it.
  std::optional<T> Take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || (offer_.has_value() && !offer_ctx_->Done()); });
    if (!offer_) return std::nullopt;
    std::optional<T> item = std::move(offer_);
    offer_.reset();
    taken_ = offered_;
    cv_.notify_all();
    return item;
  }

  // Ends the queue: waiting takers get nullopt, givers false.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    offer_.reset();
    cv_.notify_all();
  }

 private:
  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::optional<T> offer_;
  const Context* offer_ctx_ = nullptr;  // the waiting giver's, while offer_ holds a value
  uint64_t offered_ = 0;                // offers made
  uint64_t taken_ = 0;                  // the last offer taken
  bool closed_ = false;
};

}  // namespace ostrel::base

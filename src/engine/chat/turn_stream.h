// The app's end of one turn: the SendMessage stream, written by the turn and its title task
// under one lock. A failed send closes it, so the turn goes on and its later events are dropped;
// a scheduled turn has no stream at all.
#pragma once

#include <mutex>

#include "ostrel/engine/v1/chat_service.connect.h"

namespace ostrel::engine::chat {

class TurnStream {
 public:
  using Stream = rpc::ServerStream<v1::SendMessageResponse>;

  // `stream` may be null (nothing is sent); it must outlive the turn.
  explicit TurnStream(Stream* stream) : stream_(stream) {}

  void Send(const v1::SendMessageResponse& event) {
    std::lock_guard lock(mu_);
    if (closed_ || stream_ == nullptr) return;
    if (!stream_->Send(event)) closed_ = true;
  }

 private:
  std::mutex mu_;  // guards stream_ writes and closed_
  Stream* stream_;
  bool closed_ = false;
};

}  // namespace ostrel::engine::chat

// The typed end of a server stream that a handler writes to.
#pragma once

#include "base/error.h"
#include "rpc/interceptor.h"

namespace ostrel::rpc {

template <typename Resp>
class ServerStream {
 public:
  explicit ServerStream(MessageSink& sink) : sink_(sink) {}
  ServerStream(const ServerStream&) = delete;
  ServerStream& operator=(const ServerStream&) = delete;

  // Sends one message, flushed at once. Fails when the peer is gone; a handler should then
  // return (its request context ends as well).
  base::Status Send(const Resp& message) { return sink_.Send(message); }
  // Sends the headers at once, for a stream whose first message may be long in coming.
  base::Status SendHeaders() { return sink_.SendHeaders(); }

 private:
  MessageSink& sink_;
};

}  // namespace ostrel::rpc

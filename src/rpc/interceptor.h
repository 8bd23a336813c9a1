// Interceptors wrap every call of a server (Interceptor) or a client (ClientInterceptor). A
// chain is given as a list whose first element is outermost: it sees the call first and the
// result last. An interceptor can refuse a request before the handler runs, look at or replace
// the handler's result or error, and read or set metadata.
//
// A server call runs as: each interceptor's Unary (or ServerStream), outermost first; then each
// interceptor's CheckRequest, in the same order, on the decoded request (the point where the
// handler reads its request); then the handler. A CheckRequest refusal is therefore the call's
// error exactly like a handler error: it passes back out through every interceptor's
// Unary/ServerStream, which may replace it. This holds for unary calls and for the request of
// server streams alike, and a refused server stream sends no message.
#pragma once

#include <google/protobuf/message.h>

#include <functional>
#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "http/headers.h"
#include "rpc/procedure.h"

namespace ostrel::rpc {

using Message = google::protobuf::Message;
using MessagePtr = std::unique_ptr<Message>;

// One call as the server's chain sees it.
struct Call {
  const Procedure& procedure;
  const http::Headers& request_headers;
  // Sent with the answer: headers, and trailers (as "Trailer-" headers for unary calls, in the
  // end-of-stream message for streams).
  http::Headers& response_headers;
  http::Headers& response_trailers;
};

// The server call that `ctx` runs in, for handlers that read request headers or set response
// metadata; nullptr outside a server call.
const Call* CurrentCall(const base::Context& ctx);

// Where a server stream's messages go.
class MessageSink {
 public:
  virtual ~MessageSink() = default;
  // Sends one message to the peer (flushed at once). Fails when the peer is gone.
  virtual base::Status Send(const Message& message) = 0;
  // Sends the response headers now, before any message, so the peer sees the stream open.
  virtual base::Status SendHeaders() { return {}; }
};

using UnaryFunc = std::function<base::Result<MessagePtr>(const base::Context&, const Message&)>;
using StreamFunc = std::function<base::Status(const base::Context&, const Message&, MessageSink&)>;

// A server interceptor. Unary and ServerStream must call `next` to go on (or return without it
// to refuse); the defaults pass the call through and accept every request.
class Interceptor {
 public:
  virtual ~Interceptor() = default;
  // Refuses a request (an error) before the handler sees it; see the order above.
  virtual base::Status CheckRequest(const base::Context& ctx, const Call& call,
                                    const Message& request);
  // A unary call: `request` is the decoded request message; the result is the response.
  virtual base::Result<MessagePtr> Unary(const base::Context& ctx, const Call& call,
                                         const Message& request, const UnaryFunc& next);
  // A server-stream call: `request` is the one request message, read before the handler runs;
  // `sink` takes the response messages (wrap it to see them).
  virtual base::Status ServerStream(const base::Context& ctx, const Call& call,
                                    const Message& request, MessageSink& sink,
                                    const StreamFunc& next);
};

// The common shapes of an interceptor, applied alike to unary calls and server streams:
// `check` is its CheckRequest; `map_error` sees every error of the inner chain (the handler's,
// any CheckRequest refusal, inner interceptors') and returns the one to pass outwards. Either
// may be empty.
struct InterceptorFuncs {
  std::function<base::Status(const base::Context&, const Call&, const Message& request)> check;
  std::function<base::Error(const base::Context&, const Call&, base::Error error)> map_error;
};
std::shared_ptr<Interceptor> MakeInterceptor(InterceptorFuncs funcs);

// ---- client side ----

// One call as the client's chain sees it. Interceptors may add request headers before calling
// `next`, and read the response's metadata after.
struct ClientCall {
  const Procedure& procedure;
  http::Headers& request_headers;
  http::Headers response_headers;
  http::Headers response_trailers;
};

class StreamReaderBase;
using ClientUnaryFunc =
    std::function<base::Result<MessagePtr>(const base::Context&, const Message&)>;
using ClientStreamFunc = std::function<base::Result<std::unique_ptr<StreamReaderBase>>(
    const base::Context&, const Message&)>;

class ClientInterceptor {
 public:
  virtual ~ClientInterceptor() = default;
  virtual base::Result<MessagePtr> Unary(const base::Context& ctx, ClientCall& call,
                                         const Message& request, const ClientUnaryFunc& next);
  // Opening a server stream (until its response head arrived); the reader's later messages and
  // end do not pass here.
  virtual base::Result<std::unique_ptr<StreamReaderBase>> ServerStream(
      const base::Context& ctx, ClientCall& call, const Message& request,
      const ClientStreamFunc& next);
};

}  // namespace ostrel::rpc

// A Connect server over src/http: unary calls and server streams, binary and JSON codecs, gzip,
// timeouts, errors with details, and a chain of interceptors. Generated code registers the
// handlers of a service (`Register(server, handler)`); unknown paths are answered with 404.
//
//   rpc::Server server;
//   server.Use(validator);                 // outermost first
//   server.Use(rpc::MakeInterceptor({.map_error = ...}));
//   engine::v1::Register(server, engine_handler);
//   std::thread t([&] { auto s = server.Serve(std::move(listener)); });
//   ...
//   auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
//   auto stopped = server.Shutdown(ctx);   // the deadline error when requests stay in flight
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "http/server.h"
#include "rpc/interceptor.h"
#include "rpc/procedure.h"
#include "rpc/stream.h"

namespace ostrel::rpc {

struct ServerOptions {
  // The largest request message accepted, in bytes (after decompression).
  size_t max_message_bytes = 32 * 1024 * 1024;
  // JSON requests may carry fields the schema lacks.
  bool json_ignore_unknown_fields = true;
  // Responses at least this large are gzipped when the client accepts it.
  size_t compress_min_bytes = 1024;
  // The HTTP server's options (its body bound is raised to fit max_message_bytes; which calls
  // run inline is the server's own choice, see NeverBlocks).
  http::ServerOptions http;
};

class Server {
 public:
  explicit Server(ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Appends an interceptor; the first added is outermost. Call before serving.
  void Use(std::shared_ptr<Interceptor> interceptor);

  // Registers a procedure. Call before serving; a second registration of a path replaces it.
  template <typename Req, typename Resp>
  void HandleUnary(const Procedure& procedure,
                   std::function<base::Result<Resp>(const base::Context&, const Req&)> fn);
  template <typename Req, typename Resp>
  void HandleServerStream(
      const Procedure& procedure,
      std::function<base::Status(const base::Context&, const Req&, ServerStream<Resp>&)> fn);
  // Client and bidirectional streams are not served: such procedures answer unimplemented.
  void HandleUnimplemented(const Procedure& procedure);

  // Declares that a registered unary procedure's handler never blocks and answers at once (its
  // interceptors too): its short calls then run where they are read, without the hand-off to a
  // worker thread. Call after registering it, before serving.
  void NeverBlocks(const Procedure& procedure);

  // Answers paths that are no procedure (instead of 404), e.g. plain HTTP endpoints of a test.
  void SetFallback(http::Handler handler);

  // The HTTP handler of this server, for mounting it on an http::Server of one's own.
  void ServeHttp(const base::Context& ctx, http::Request& req, http::ResponseWriter& w);

  // Serves on a listener until Shutdown or Close; see http::Server::Serve.
  base::Status Serve(http::Listener listener);
  // Stops accepting and waits for the calls in flight until ctx ends (then ctx's error).
  base::Status Shutdown(const base::Context& ctx);
  // Ends every connection and call context now.
  void Close();

  const ServerOptions& options() const { return options_; }

 private:
  struct Entry {
    Procedure procedure;
    std::function<MessagePtr()> new_request;
    UnaryFunc unary;    // unary procedures
    StreamFunc stream;  // server-stream procedures
    bool never_blocks = false;
  };
  void Add(Entry entry);
  const Entry* Find(std::string_view path) const;
  bool RunsInline(const http::Request& req) const;
  http::ByteBudget& Budget() const;
  void Dispatch(const base::Context& ctx, http::Request& req, http::ResponseWriter& w);
  void ServeUnary(const base::Context& ctx, const Entry& e, http::Request& req,
                  http::ResponseWriter& w);
  void ServeStream(const base::Context& ctx, const Entry& e, http::Request& req,
                   http::ResponseWriter& w);

  ServerOptions options_;
  std::vector<std::shared_ptr<Interceptor>> interceptors_;
  std::unordered_map<std::string, Entry> entries_;
  http::Handler fallback_;
  std::unique_ptr<http::Server> http_;
};

// ---- implementation ----

template <typename Req, typename Resp>
void Server::HandleUnary(const Procedure& procedure,
                         std::function<base::Result<Resp>(const base::Context&, const Req&)> fn) {
  Entry e;
  e.procedure = procedure;
  e.new_request = [] { return std::make_unique<Req>(); };
  e.unary = [fn = std::move(fn)](const base::Context& ctx,
                                 const Message& req) -> base::Result<MessagePtr> {
    base::Result<Resp> r = fn(ctx, static_cast<const Req&>(req));
    if (!r) return base::Fail(std::move(r.error()));
    return std::make_unique<Resp>(std::move(*r));
  };
  Add(std::move(e));
}

template <typename Req, typename Resp>
void Server::HandleServerStream(
    const Procedure& procedure,
    std::function<base::Status(const base::Context&, const Req&, ServerStream<Resp>&)> fn) {
  Entry e;
  e.procedure = procedure;
  e.new_request = [] { return std::make_unique<Req>(); };
  e.stream = [fn = std::move(fn)](const base::Context& ctx, const Message& req,
                                  MessageSink& sink) -> base::Status {
    ServerStream<Resp> stream(sink);
    return fn(ctx, static_cast<const Req&>(req), stream);
  };
  Add(std::move(e));
}

}  // namespace ostrel::rpc

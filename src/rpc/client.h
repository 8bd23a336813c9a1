// A Connect client over http::Client: unary calls and server streams, binary (default) or JSON
// codec, gzip, the context's deadline sent as Connect-Timeout-Ms, a headers hook and a chain of
// interceptors. Generated `SClient` classes call through a ClientConnection:
//
//   auto conn = std::make_shared<rpc::ClientConnection>(rpc::ClientOptions{
//       .base_url = "http://localhost", .http_options = {.unix_socket = path}});
//   engine::v1::EngineServiceClient client(conn);
//   base::Result<GetHealthResponse> r = client.GetHealth(ctx, {});
//
// Errors are RPC errors (base::Error::Rpc): those the peer sent (a Connect error body, an
// end-of-stream error, or an HTTP status without a Connect body) are marked remote; local ones
// are unavailable (no connection, reset), canceled / deadline_exceeded (the context ended),
// resource_exhausted (a message past the bound) or internal (a malformed answer).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "http/client.h"
#include "rpc/interceptor.h"
#include "rpc/procedure.h"
#include "rpc/protocol.h"

namespace ostrel::rpc {

// Adds headers to every request (e.g. a bearer token); an error fails the call unsent.
using HeadersHook =
    std::function<base::Status(const base::Context&, const Procedure&, http::Headers&)>;

struct ClientOptions {
  // Scheme, host and optional path prefix, without a trailing slash: "http://localhost",
  // "https://api.example.com".
  std::string base_url;
  // null: ProtoCodec(). JsonCodec() for JSON.
  std::shared_ptr<const Codec> codec;
  // Compress requests of at least compress_min_bytes.
  bool gzip_requests = false;
  bool accept_gzip = true;
  size_t compress_min_bytes = 1024;
  size_t max_message_bytes = 32 * 1024 * 1024;
  // Outermost first.
  std::vector<std::shared_ptr<ClientInterceptor>> interceptors;
  HeadersHook headers;
  // The HTTP client to use (shared by several connections); null: one made of http_options.
  std::shared_ptr<http::Client> http;
  http::ClientOptions http_options;
};

// The untyped reader of a server stream.
class StreamReaderBase {
 public:
  virtual ~StreamReaderBase() = default;
  // Reads the next message into `out`; false at the end, when status() tells how it ended.
  virtual bool Next(Message* out) = 0;
  virtual const base::Status& status() const = 0;
  virtual const http::Headers& headers() const = 0;
  // The end-of-stream metadata, once the stream ended.
  virtual const http::Headers& trailers() const = 0;
};

// Reads a server stream's messages in order:
//   while (reader.Next()) Use(reader.message());
//   if (!reader.status()) ... reader.status().error() ...
template <typename Resp>
class StreamReader {
 public:
  explicit StreamReader(std::unique_ptr<StreamReaderBase> base) : base_(std::move(base)) {}
  // Waits for the next message; false at the end (a clean end or an error, see status()).
  bool Next() { return base_->Next(&message_); }
  const Resp& message() const { return message_; }
  Resp& mutable_message() { return message_; }
  // Success after a clean end; the stream's error otherwise.
  const base::Status& status() const { return base_->status(); }
  const http::Headers& headers() const { return base_->headers(); }
  const http::Headers& trailers() const { return base_->trailers(); }

 private:
  std::unique_ptr<StreamReaderBase> base_;
  Resp message_;
};

class ClientConnection {
 public:
  explicit ClientConnection(ClientOptions options);

  template <typename Resp, typename Req>
  base::Result<Resp> CallUnary(const base::Context& ctx, const Procedure& procedure,
                               const Req& request) const;
  template <typename Resp, typename Req>
  base::Result<StreamReader<Resp>> CallServerStream(const base::Context& ctx,
                                                    const Procedure& procedure,
                                                    const Req& request) const;

  // Untyped forms: `response` receives the answer (its type is the procedure's).
  base::Status Unary(const base::Context& ctx, const Procedure& procedure, const Message& request,
                     Message* response) const;
  base::Result<std::unique_ptr<StreamReaderBase>> ServerStream(const base::Context& ctx,
                                                               const Procedure& procedure,
                                                               const Message& request,
                                                               const Message& prototype) const;

  const ClientOptions& options() const { return options_; }

 private:
  base::Result<MessagePtr> DoUnary(const base::Context& ctx, ClientCall& call,
                                   const Message& request, const Message& prototype) const;
  base::Result<std::unique_ptr<StreamReaderBase>> DoStream(const base::Context& ctx,
                                                           ClientCall& call, const Message& request,
                                                           const Message& prototype) const;
  base::Result<http::ClientRequest> BaseRequest(const base::Context& ctx, ClientCall& call) const;

  ClientOptions options_;
};

template <typename Resp, typename Req>
base::Result<Resp> ClientConnection::CallUnary(const base::Context& ctx, const Procedure& procedure,
                                               const Req& request) const {
  Resp response;
  if (auto s = Unary(ctx, procedure, request, &response); !s) return base::Fail(s.error());
  return response;
}

template <typename Resp, typename Req>
base::Result<StreamReader<Resp>> ClientConnection::CallServerStream(const base::Context& ctx,
                                                                    const Procedure& procedure,
                                                                    const Req& request) const {
  auto r = ServerStream(ctx, procedure, request, Resp::default_instance());
  if (!r) return base::Fail(r.error());
  return StreamReader<Resp>(std::move(*r));
}

}  // namespace ostrel::rpc

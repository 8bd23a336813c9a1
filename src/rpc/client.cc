/*
 * Makes unary and server-streaming calls in the Connect protocol over HTTP. A call first gets its
 * headers from the options, then passes through the interceptors in order, and the end of that
 * chain encodes the request and sends it. The answer's status, media type and encoding are checked
 * before any message is decoded, and its headers and trailers are stored in the call's state on
 * the way. A unary answer is decoded whole, while a stream is handed back as a reader that owns
 * the open response and decodes one message per step.
 */
#include "rpc/client.h"

namespace ostrel::rpc {

using base::Code;
using base::Error;

namespace {

// A failure of the HTTP layer as the RPC error callers see.
Error TransportError(const base::Context& ctx, const Error& e) {
  // The context is asked as well as the error, because an ended context can surface as some other
  // transport failure: a broken read after the deadline is reported as kDeadlineExceeded. Err() is
  // dereferenced only once Done() holds.
  if (e.Is(base::kDeadlineExceeded) || (ctx.Done() && ctx.Err()->Is(base::kDeadlineExceeded))) {
    return Error::Rpc(Code::kDeadlineExceeded, e.Message());
  }
  // The deadline was ruled out above, so a context that is done at this point was canceled.
  if (e.Is(base::kCanceled) || ctx.Done()) return Error::Rpc(Code::kCanceled, e.Message());
  if (e.Is(http::kBodyTooLarge)) return Error::Rpc(Code::kResourceExhausted, e.Message());
  // The transport's error stays the cause, for callers that ask whether anything was sent.
  return Error::Rpc(Code::kUnavailable, e.Message()).CausedBy(e);
}

// The error of a non-200 answer: its Connect error body, else the code of its status.
Error StatusError(int status, const std::string& reason, const http::Headers& headers,
                  std::string_view body) {
  Code fallback = CodeForHttpStatus(status);
  // A JSON body that does not parse as an error falls through to the plain text below. Both paths
  // mark the error as remote, which sets it apart from the failures made in TransportError.
  if (MediaType(headers.Value("Content-Type")) == "application/json") {
    if (auto e = ErrorFromJson(body, fallback)) return e->MarkRemote();
  }
  // A 503 without a reason phrase reads "HTTP status 503".
  std::string text = reason.empty() ? "HTTP status " + std::to_string(status) : reason;
  return Error::Rpc(fallback, text).MarkRemote();
}

void SplitTrailers(const http::Headers& all, http::Headers& headers, http::Headers& trailers) {
  for (const auto& [name, value] : all) {
    // A unary answer carries its trailers as headers with this prefix: "Trailer-Foo" becomes the
    // trailer "Foo". The name must be longer than the 8 characters of the prefix, so a bare
    // "Trailer-" stays a header and no trailer gets an empty name.
    if (name.size() > 8 && http::NameEquals(std::string_view(name).substr(0, 8), "Trailer-")) {
      trailers.Add(name.substr(8), value);
    } else {
      headers.Add(name, value);
    }
  }
}

// Turns the response body into messages. Next returns false both at a proper end and on an error,
// and status() tells the two apart: it stays OK unless End was called. The context is kept to
// classify read failures.
class ConnectStreamReader : public StreamReaderBase {
 public:
  ConnectStreamReader(std::unique_ptr<http::ResponseStream> body, base::Context ctx,
                      std::shared_ptr<const Codec> codec, bool gzip, size_t max_bytes,
                      http::Headers headers)
      : body_(std::move(body)),
        ctx_(std::move(ctx)),
        codec_(std::move(codec)),
        gzip_(gzip),
        max_bytes_(max_bytes),
        reader_(max_bytes, Code::kInternal),
        headers_(std::move(headers)) {}

  bool Next(Message* out) override {
    if (ended_) return false;
    while (true) {
      // Three outcomes: an error, a whole envelope, or nothing yet. The buffer is tried before the
      // body is read, so several envelopes that arrived in one read are handed out one by one
      // without touching the network.
      auto env = reader_.Next();
      if (!env) return End(env.error());
      if (*env) {
        Envelope& e = **env;
        if (e.flags & kFlagCompressed) {
          if (!gzip_) {
            return End(Error::Rpc(Code::kInternal,
                                  "protocol error: compressed message without an encoding"));
          }
          // max_bytes_ limits the unpacked size here, so a small compressed payload cannot grow
          // past it. Going over gives kResourceExhausted, and data that does not unpack gives
          // kInternal.
          auto plain = Gunzip(e.payload, max_bytes_);
          if (!plain) {
            return End(Error::Rpc(
                plain.error().Is(kMessageTooLarge) ? Code::kResourceExhausted : Code::kInternal,
                plain.error().Message()));
          }
          e.payload = std::move(*plain);
        }
        // Tested after unpacking, since the closing envelope may be compressed too.
        if (e.flags & kFlagEndStream) {
          auto end = ParseEndStream(e.payload);
          if (!end) return End(Error::Rpc(Code::kInternal, end.error().Message()));
          // Stored before the error is looked at, so the trailers can be read even when the server
          // ended the stream with a failure.
          trailers_ = std::move(end->trailers);
          if (end->error) return End(end->error->MarkRemote());
          ended_ = true;
          return false;
        }
        if (auto s = codec_->Unmarshal(e.payload, out); !s) {
          return End(Error::Rpc(Code::kInternal, s.error().Message()));
        }
        return true;
      }
      auto n = body_->ReadSome(reader_.buffer());
      if (!n) return End(TransportError(ctx_, n.error()));
      if (*n == 0) {
        // The body is over. Finish reports its own error first; if it has none, the stream still
        // lacks its closing envelope and is an error, so a connection cut between two messages is
        // not taken for a complete answer.
        if (auto s = reader_.Finish(); !s) return End(s.error());
        return End(Error::Rpc(Code::kInternal, "protocol error: missing end-of-stream message"));
      }
    }
  }

  const base::Status& status() const override { return status_; }
  const http::Headers& headers() const override { return headers_; }
  // Empty until the closing envelope has been parsed.
  const http::Headers& trailers() const override { return trailers_; }

 private:
  // Records the error and returns false, so that Next can end with a single return. After that,
  // Next keeps returning false and the status no longer changes.
  bool End(Error e) {
    ended_ = true;
    status_ = base::Fail(std::move(e));
    return false;
  }

  std::unique_ptr<http::ResponseStream> body_;
  base::Context ctx_;
  std::shared_ptr<const Codec> codec_;
  bool gzip_;
  size_t max_bytes_;
  EnvelopeReader reader_;
  http::Headers headers_;
  http::Headers trailers_;
  bool ended_ = false;
  base::Status status_;
};

}  // namespace

ClientConnection::ClientConnection(ClientOptions options) : options_(std::move(options)) {
  if (!options_.codec) options_.codec = ProtoCodec();
  if (!options_.http) options_.http = std::make_shared<http::Client>(options_.http_options);
  // The procedure's path is appended to the base as it stands, so all slashes at its end are
  // removed; a base ending in "//" loses both.
  while (!options_.base_url.empty() && options_.base_url.back() == '/') {
    options_.base_url.pop_back();
  }
}

base::Result<http::ClientRequest> ClientConnection::BaseRequest(const base::Context& ctx,
                                                                ClientCall& call) const {
  if (auto s = ctx.Check(); !s) return base::Fail(TransportError(ctx, s.error()));
  http::ClientRequest req;
  req.method = "POST";
  req.url = options_.base_url + call.procedure.path;
  req.headers = call.request_headers;
  // Set after the call's headers are copied in, so this value is the one sent.
  req.headers.Set("Connect-Protocol-Version", "1");
  if (auto deadline = ctx.Deadline()) {
    auto left = *deadline - ctx.clock().Now();
    // The deadline can pass between the check above and this line; a zero or negative timeout is
    // never sent. The time left is measured on the context's own clock, so an injected clock
    // governs it too.
    if (left <= std::chrono::nanoseconds(0)) {
      return base::Fail(Error::Rpc(Code::kDeadlineExceeded, "context deadline exceeded"));
    }
    req.headers.Set("Connect-Timeout-Ms",
                    FormatTimeout(std::chrono::duration_cast<std::chrono::nanoseconds>(left)));
  }
  // Messages are bounded after decoding; the envelope framing adds a little.
  req.max_response_bytes = options_.max_message_bytes + 4096;
  return req;
}

base::Result<MessagePtr> ClientConnection::DoUnary(const base::Context& ctx, ClientCall& call,
                                                   const Message& request,
                                                   const Message& prototype) const {
  auto req = BaseRequest(ctx, call);
  if (!req) return base::Fail(req.error());
  std::string body;
  if (auto s = options_.codec->Marshal(request, &body); !s) {
    return base::Fail(Error::Rpc(Code::kInternal, s.error().Message()));
  }
  std::string type = "application/" + std::string(options_.codec->name());
  req->headers.Set("Content-Type", type);
  // The size before compression decides, so small messages go out as they are.
  if (options_.gzip_requests && body.size() >= options_.compress_min_bytes) {
    body = Gzip(body);
    req->headers.Set("Content-Encoding", "gzip");
  }
  req->body = std::move(body);
  // Unpacking the answer is left to the HTTP client: the body is unmarshaled below as it comes
  // back from Do.
  req->accept_gzip = options_.accept_gzip;
  auto resp = options_.http->Do(ctx, *req);
  if (!resp) return base::Fail(TransportError(ctx, resp.error()));
  // Done before the status is checked, so the call has the response headers and trailers of a
  // failed answer too.
  SplitTrailers(resp->headers, call.response_headers, call.response_trailers);
  if (resp->status != 200) {
    return base::Fail(StatusError(resp->status, resp->reason, resp->headers, resp->body));
  }
  std::string encoding(resp->headers.Value("Content-Encoding"));
  if (!encoding.empty() && encoding != "identity" &&
      !(encoding == "gzip" && options_.accept_gzip)) {
    return base::Fail(Error::Rpc(Code::kInternal, "unknown compression \"" + encoding + "\""));
  }
  // The answer must use the codec of the request: with a codec named "x", only "application/x" is
  // accepted.
  if (MediaType(resp->headers.Value("Content-Type")) != type) {
    return base::Fail(
        Error::Rpc(Code::kInternal, "invalid content-type \"" +
                                        std::string(resp->headers.Value("Content-Type")) +
                                        "\"; expecting \"" + type + "\""));
  }
  // A body of exactly the limit passes. BaseRequest lets 4096 bytes more through, so a body
  // slightly over the limit arrives whole and is refused here with both sizes in the message.
  if (resp->body.size() > options_.max_message_bytes) {
    return base::Fail(
        Error::Rpc(Code::kResourceExhausted, "message size " + std::to_string(resp->body.size()) +
                                                 " is larger than configured max " +
                                                 std::to_string(options_.max_message_bytes)));
  }
  // Decoded into a new message of the prototype's type, which leaves the caller's response
  // untouched if decoding fails.
  MessagePtr out(prototype.New());
  if (auto s = options_.codec->Unmarshal(resp->body, out.get()); !s) {
    return base::Fail(Error::Rpc(Code::kInternal, s.error().Message()));
  }
  return out;
}

base::Result<std::unique_ptr<StreamReaderBase>> ClientConnection::DoStream(
    const base::Context& ctx, ClientCall& call, const Message& request,
    const Message& /*prototype*/) const {
  auto req = BaseRequest(ctx, call);
  if (!req) return base::Fail(req.error());
  // The message is encoded in its envelope, and the body handed to the transport: a model
  // request of tens of KB is not copied on its way out.
  std::string body;
  if (auto s = AppendMessageEnvelope(body, *options_.codec, request); !s) {
    return base::Fail(Error::Rpc(Code::kInternal, s.error().Message()));
  }
  std::string type = "application/connect+" + std::string(options_.codec->name());
  req->headers.Set("Content-Type", type);
  // Compression in a stream applies to each envelope and not to the HTTP body, hence these headers
  // in place of the plain encoding ones.
  if (options_.accept_gzip) req->headers.Set("Connect-Accept-Encoding", "gzip");
  // body already starts with the envelope header, which is taken off so that the message alone is
  // compared with the minimum.
  if (options_.gzip_requests && body.size() - kEnvelopeHeaderBytes >= options_.compress_min_bytes) {
    req->headers.Set("Connect-Content-Encoding", "gzip");
    // Compressed into a string of its own before body is cleared, because the view points into
    // body. The envelope is then written anew, as its flag and length have both changed.
    std::string compressed = Gzip(std::string_view(body).substr(kEnvelopeHeaderBytes));
    body.clear();
    AppendEnvelope(body, kFlagCompressed, compressed);
  }
  req->body = std::move(body);
  req->max_response_bytes = std::numeric_limits<size_t>::max();  // bounded per message
  auto resp = options_.http->Stream(ctx, std::move(*req));
  if (!resp) return base::Fail(TransportError(ctx, resp.error()));
  http::ResponseStream& s = **resp;
  SplitTrailers(s.headers(), call.response_headers, call.response_trailers);
  if (s.status() != 200) {
    std::string body_text;
    // Collects the error body for StatusError. The size is tested before each read, so the last
    // read may go beyond 64 KB. A failed read just ends the loop, and the error is built from what
    // has arrived.
    while (body_text.size() < 64 * 1024) {
      auto n = s.ReadSome(body_text);
      if (!n || *n == 0) break;
    }
    return base::Fail(StatusError(s.status(), s.reason(), s.headers(), body_text));
  }
  if (MediaType(s.headers().Value("Content-Type")) != type) {
    return base::Fail(
        Error::Rpc(Code::kInternal, "invalid content-type \"" +
                                        std::string(s.headers().Value("Content-Type")) +
                                        "\"; expecting \"" + type + "\""));
  }
  // With an empty or "identity" encoding the reader gets gzip as false and refuses any envelope
  // flagged as compressed.
  std::string encoding(s.headers().Value("Connect-Content-Encoding"));
  if (!encoding.empty() && encoding != "identity" && encoding != "gzip") {
    return base::Fail(Error::Rpc(Code::kInternal, "unknown compression \"" + encoding + "\""));
  }
  // The reader takes over the open response and keeps its own context, share of the codec and copy
  // of the headers. It needs nothing from the call, which is a local of ServerStream and is gone
  // by the time the messages are read.
  return std::unique_ptr<StreamReaderBase>(std::make_unique<ConnectStreamReader>(
      std::move(*resp), ctx, options_.codec, encoding == "gzip", options_.max_message_bytes,
      call.response_headers));
}

base::Status ClientConnection::Unary(const base::Context& ctx, const Procedure& procedure,
                                     const Message& request, Message* response) const {
  http::Headers request_headers;
  ClientCall call{procedure, request_headers, {}, {}};
  if (options_.headers) {
    // Runs once per call, before any interceptor. Its error is returned unchanged and nothing is
    // sent.
    if (auto s = options_.headers(ctx, procedure, request_headers); !s) return s;
  }
  // Each link captures the walk and its place only, small enough for std::function to hold
  // without a block of its own.
  struct Walk {
    const ClientConnection* conn;
    ClientCall* call;
    Message* response;
    base::Result<MessagePtr> From(size_t i, const base::Context& c, const Message& m) const {
      const auto& chain = conn->options_.interceptors;
      // With two interceptors the walk goes through places 0 and 1 and sends at 2; with none it
      // sends at once. An interceptor that returns without calling next stops the request there.
      if (i == chain.size()) return conn->DoUnary(c, *call, m, *response);
      // Points to the walk on the caller's stack, so next may be called only until Unary returns.
      ClientUnaryFunc next = [this, i](const base::Context& c2, const Message& m2) {
        return From(i + 1, c2, m2);
      };
      return chain[i]->Unary(c, *call, m, next);
    }
  };
  const Walk walk{this, &call, response};
  auto r = walk.From(0, ctx, request);
  if (!r) return base::Fail(std::move(r.error()));
  // An interceptor may return a message of its own making. Reflection's Swap requires both
  // messages to be of the same type, so this has to be checked first.
  if ((*r)->GetDescriptor() != response->GetDescriptor()) {
    return base::Fail(Error::Rpc(Code::kInternal, "interceptor returned a " + (*r)->GetTypeName() +
                                                      " for a " + response->GetTypeName()));
  }
  // The only place that changes the caller's response, reached when everything has succeeded. Its
  // old content goes to r and is freed with it.
  response->GetReflection()->Swap(response, r->get());
  return {};
}

base::Result<std::unique_ptr<StreamReaderBase>> ClientConnection::ServerStream(
    const base::Context& ctx, const Procedure& procedure, const Message& request,
    const Message& prototype) const {
  http::Headers request_headers;
  ClientCall call{procedure, request_headers, {}, {}};
  if (options_.headers) {
    if (auto s = options_.headers(ctx, procedure, request_headers); !s) {
      return base::Fail(s.error());
    }
  }
  struct Walk {  // as in Unary
    const ClientConnection* conn;
    ClientCall* call;
    const Message* prototype;
    base::Result<std::unique_ptr<StreamReaderBase>> From(size_t i, const base::Context& c,
                                                         const Message& m) const {
      const auto& chain = conn->options_.interceptors;
      if (i == chain.size()) return conn->DoStream(c, *call, m, *prototype);
      // The same lifetime rule as in Unary: the walk and the call end when ServerStream returns,
      // so an interceptor must not keep next for use while the stream is being read.
      ClientStreamFunc next = [this, i](const base::Context& c2, const Message& m2) {
        return From(i + 1, c2, m2);
      };
      return chain[i]->ServerStream(c, *call, m, next);
    }
  };
  const Walk walk{this, &call, &prototype};
  // Needs no type check like the one in Unary, because the messages are decoded later, straight
  // into the object given to the reader's Next.
  return walk.From(0, ctx, request);
}

}  // namespace ostrel::rpc

/*
 * Turns each HTTP request into one Connect call and writes its reply. ServeHttp wraps Dispatch in
 * a catch, Dispatch picks an entry by path and passes it to ServeUnary or ServeStream, and both go
 * through the same steps: check the headers, bound the context, inflate and decode the message,
 * run the interceptors around the handler, encode what comes back. A unary failure becomes an HTTP
 * status with a JSON body, while a stream failure travels in the closing envelope under status
 * 200. Registration fills entries_ and interceptors_ with no lock and calls read them, so it has
 * to be finished before serving starts.
 */
#include "rpc/server.h"

#include <algorithm>

#include "base/log.h"
#include "rpc/protocol.h"

namespace ostrel::rpc {

namespace internal {
extern const base::ContextKey<const Call*> kCallKey;
}  // namespace internal

using base::Code;
using base::Error;

namespace {

constexpr std::string_view kUnaryProto = "application/proto";
constexpr std::string_view kUnaryJson = "application/json";
constexpr std::string_view kStreamProto = "application/connect+proto";
constexpr std::string_view kStreamJson = "application/connect+json";

// The error as it goes on the wire: RPC errors as they are, a context's end as its code, any
// other failure as unknown with its text.
Error WireError(const Error& e) {
  // Each return yields an error that has an RPC code; WriteUnaryError relies on this when it
  // dereferences code().
  if (e.FindRpc()) return e;
  if (e.Is(base::kDeadlineExceeded)) return Error::Rpc(Code::kDeadlineExceeded, e.Message());
  if (e.Is(base::kCanceled)) return Error::Rpc(Code::kCanceled, e.Message());
  return Error::Rpc(Code::kUnknown, e.Message());
}

// Reads a comma-separated list such as "br, gzip;q=0.5": the first item is "br", the second is cut
// at the semicolon and trimmed to "gzip", which matches. An empty header gives false, and the
// comparison is case-sensitive.
bool AcceptsGzip(std::string_view accept) {
  while (!accept.empty()) {
    auto comma = accept.find(',');
    std::string_view item = accept.substr(0, comma);
    // For the last item comma is npos, and comma + 1 would wrap to 0 and read the same item for
    // ever; hence the empty view.
    accept = comma == std::string_view::npos ? std::string_view() : accept.substr(comma + 1);
    item = item.substr(0, item.find(';'));
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (item == "gzip") return true;
  }
  return false;
}

// Whether `encoding` names a compression this server reads; sets `gzip`.
base::Status CheckEncoding(std::string_view encoding, bool& gzip) {
  gzip = false;
  if (encoding.empty() || encoding == "identity") return {};
  if (encoding == "gzip") {
    gzip = true;
    return {};
  }
  return base::Fail(Error::Rpc(
      Code::kUnimplemented,
      "unknown compression \"" + std::string(encoding) + "\": supported encodings are gzip"));
}

// A request without the header passes; only a value that is present and differs from "1" is
// refused.
base::Status CheckProtocolVersion(const http::Headers& h) {
  auto v = h.Get("Connect-Protocol-Version");
  if (v && *v != "1") {
    return base::Fail(
        Error::Rpc(Code::kInvalidArgument,
                   "connect-protocol-version must be \"1\": got \"" + std::string(*v) + "\""));
  }
  return {};
}

// The call's context: the request's, bounded by Connect-Timeout-Ms.
base::Result<std::pair<base::Context, base::CancelFunc>> CallContext(const base::Context& ctx,
                                                                     const http::Headers& h) {
  auto t = h.Get("Connect-Timeout-Ms");
  // Even without a timeout the caller gets a cancel function, so both serving methods can end the
  // call's context in the same way when they return.
  if (!t) return base::WithCancel(ctx);
  auto ms = ParseTimeout(*t);
  if (!ms) return base::Fail(Error::Rpc(Code::kInvalidArgument, ms.error().Message()));
  return base::WithTimeout(ctx, *ms);
}

// A body that could not be decompressed: too large (or no memory for it now) is
// resource_exhausted, anything else the peer's bad bytes.
Error GunzipError(const Error& e) {
  // Both causes are limits on this side, so the peer learns that its bytes were not at fault.
  bool exhausted = e.Is(kMessageTooLarge) || e.Is(kBudgetSpent);
  return Error::Rpc(exhausted ? Code::kResourceExhausted : Code::kInvalidArgument, e.Message());
}

// The refusal is plain HTTP, with an empty body and the accepted types in Accept-Post, because no
// codec has been agreed in which to phrase an RPC error.
void Refuse415(http::ResponseWriter& w, std::string_view accept) {
  w.SetStatus(415);
  w.headers().Set("Accept-Post", std::string(accept));
  (void)w.Send("");
}

// Applies the interceptor chain around `inner` for a unary call.
base::Result<MessagePtr> RunUnary(const std::vector<std::shared_ptr<Interceptor>>& chain,
                                  const base::Context& ctx, const Call& call,
                                  const Message& request, const UnaryFunc& handler) {
  // Innermost: every CheckRequest in order, then the handler.
  UnaryFunc innermost = [&](const base::Context& c, const Message& m) -> base::Result<MessagePtr> {
    // The first refusal skips the remaining checks and the handler. Its error then returns through
    // every interceptor's Unary, so even an inner one can replace what an outer one's check
    // refused.
    for (const auto& ic : chain) {
      if (auto s = ic->CheckRequest(c, call, m); !s) return base::Fail(std::move(s.error()));
    }
    return handler(c, m);
  };
  // Sized once, with one slot more than the chain for the innermost function. The links refer to
  // each other's slots by reference, so the vector must not grow after this.
  std::vector<UnaryFunc> links(chain.size() + 1);
  links[chain.size()] = std::move(innermost);
  // Counts down, so for two interceptors links[1] is built and then links[0]. With an empty chain
  // the loop is skipped and links[0] is the innermost function itself.
  for (size_t i = chain.size(); i-- > 0;) {
    // The index is captured by value because it changes with each turn. The rest is by reference
    // into this frame, so an interceptor must not keep its next function after returning.
    links[i] = [&, i](const base::Context& c, const Message& m) {
      return chain[i]->Unary(c, call, m, links[i + 1]);
    };
  }
  return links[0](ctx, request);
}

base::Status RunStream(const std::vector<std::shared_ptr<Interceptor>>& chain,
                       const base::Context& ctx, const Call& call, const Message& request,
                       MessageSink& sink, const StreamFunc& handler) {
  // Built like RunUnary, except that the sink is handed from link to link: an interceptor may pass
  // a wrapper onward and so see, change or stop each message the handler sends.
  StreamFunc innermost = [&](const base::Context& c, const Message& m,
                             MessageSink& s) -> base::Status {
    for (const auto& ic : chain) {
      if (auto st = ic->CheckRequest(c, call, m); !st) return base::Fail(std::move(st.error()));
    }
    return handler(c, m, s);
  };
  std::vector<StreamFunc> links(chain.size() + 1);
  links[chain.size()] = std::move(innermost);
  for (size_t i = chain.size(); i-- > 0;) {
    links[i] = [&, i](const base::Context& c, const Message& m, MessageSink& s) {
      return chain[i]->ServerStream(c, call, m, s, links[i + 1]);
    };
  }
  return links[0](ctx, request, sink);
}

void WriteUnaryError(http::ResponseWriter& w, const Error& error, const http::Headers& headers,
                     const http::Headers& trailers) {
  Error wire = WireError(error);
  w.SetStatus(HttpStatusForCode(*wire.code()));
  for (const auto& [name, value] : headers) w.headers().Add(name, value);
  // A unary reply carries its trailers as headers with this prefix, on failures as well as on
  // success.
  for (const auto& [name, value] : trailers) w.headers().Add("Trailer-" + name, value);
  // Set after the call's own headers are added, since the body is JSON whatever codec the request
  // used.
  w.headers().Set("Content-Type", "application/json");
  (void)w.Send(ErrorJson(wire));
}

// The response side of a server stream: messages as envelopes, one write (and flush) each.
class EnvelopeSink : public MessageSink {
 public:
  // Keeps references to the codec, the writer and the headers, so all three have to outlive the
  // sink.
  EnvelopeSink(http::ResponseWriter& w, const Codec& codec, bool gzip, size_t compress_min,
               const http::Headers& headers)
      : w_(w), codec_(codec), gzip_(gzip), compress_min_(compress_min), headers_(headers) {}

  base::Status Send(const Message& message) override {
    // Encoding comes before Commit, so a message that cannot be marshalled puts neither headers
    // nor bytes on the reply.
    if (!codec_.Marshal(message, &payload_)) {
      return base::Fail(Error::Rpc(Code::kInternal, "marshal " + message.GetTypeName()));
    }
    frame_.clear();
    // The plain size decides: with the default minimum of 1024, a payload of 1023 bytes goes out
    // with flags 0 and one of 1024 is compressed and flagged.
    if (gzip_ && payload_.size() >= compress_min_) {
      AppendEnvelope(frame_, kFlagCompressed, Gzip(payload_));
    } else {
      AppendEnvelope(frame_, 0, payload_);
    }
    Commit();
    return w_.Write(frame_);
  }

  // Writes zero bytes and no envelope. Headers that a handler adds after this call no longer reach
  // the reply.
  base::Status SendHeaders() override {
    Commit();
    return w_.Write("");
  }

  // Puts the call's response headers on the reply before its first byte.
  void Commit() {
    // Runs before each write but copies once; without the flag, every message would add the same
    // headers again.
    if (committed_) return;
    committed_ = true;
    for (const auto& [name, value] : headers_) w_.headers().Add(name, value);
  }

 private:
  http::ResponseWriter& w_;
  const Codec& codec_;
  bool gzip_;
  size_t compress_min_;
  // A reference and not a copy, because the sink is built before the handler and the interceptors
  // have filled these headers.
  const http::Headers& headers_;
  bool committed_ = false;
  std::string payload_;
  std::string frame_;
};

}  // namespace

Server::Server(ServerOptions options) : options_(std::move(options)) {
  http::ServerOptions ho = options_.http;
  // A stream's body is longer than its message by the envelope's framing, so a bound equal to
  // max_message_bytes would refuse the largest message allowed. With the default of 33,554,432 the
  // bound is at least 33,554,496; a larger configured bound stays.
  ho.max_body_bytes = std::max(ho.max_body_bytes, options_.max_message_bytes + 64);
  // This callback and the handler below capture the server's address, which holds because a Server
  // can be neither copied nor moved.
  ho.runs_inline = [this](const http::Request& req) { return RunsInline(req); };
  http_ =
      std::make_unique<http::Server>([this](const base::Context& ctx, http::Request& req,
                                            http::ResponseWriter& w) { ServeHttp(ctx, req, w); },
                                     ho);
}

// The HTTP server goes first, since its callbacks read the entries, the interceptors and the
// fallback through this object.
Server::~Server() { http_.reset(); }

void Server::Use(std::shared_ptr<Interceptor> interceptor) {
  interceptors_.push_back(std::move(interceptor));
}

// The entry has no handler and no new_request. The serving methods test for a handler before they
// create a request message, so the empty factory is not called.
void Server::HandleUnimplemented(const Procedure& procedure) {
  Entry e;
  e.procedure = procedure;
  Add(std::move(e));
}

void Server::SetFallback(http::Handler handler) { fallback_ = std::move(handler); }

// Marks an entry that exists already: for an unknown path or a stream nothing happens, and
// registering the path again replaces the entry and drops the mark.
void Server::NeverBlocks(const Procedure& procedure) {
  auto it = entries_.find(procedure.path);
  if (it != entries_.end() && it->second.unary) it->second.never_blocks = true;
}

bool Server::RunsInline(const http::Request& req) const {
  // A compressed body may take long to inflate, and a large one to decode.
  if (req.body.size() > http::ByteBudget::kAlwaysBytes || req.headers.Has("Content-Encoding")) {
    return false;
  }
  // Paths without an entry, those for the fallback included, answer false.
  const Entry* e = Find(req.path());
  return e != nullptr && e->never_blocks;
}

void Server::Add(Entry entry) {
  // Taken out first, because the entry holding the path is moved into the map in the same call.
  std::string path = entry.procedure.path;
  entries_.insert_or_assign(std::move(path), std::move(entry));
}

// Returns a pointer into the map, or nullptr for an unknown path. The serving methods use it until
// the call ends, which is why no entry may be replaced meanwhile.
const Server::Entry* Server::Find(std::string_view path) const {
  auto it = entries_.find(std::string(path));
  return it == entries_.end() ? nullptr : &it->second;
}

http::ByteBudget& Server::Budget() const {
  return options_.http.budget ? *options_.http.budget : http::ByteBudget::Process();
}

base::Status Server::Serve(http::Listener listener) { return http_->Serve(std::move(listener)); }

base::Status Server::Shutdown(const base::Context& ctx) { return http_->Shutdown(ctx); }

void Server::Close() { http_->Close(); }

void Server::ServeHttp(const base::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  // A throw from a handler, a codec or a library would otherwise reach the HTTP server, whose
  // last resort is an empty 500: the app gets a Connect error instead, and the fault is logged.
  std::string failure;
  try {
    Dispatch(ctx, req, w);
    return;
  } catch (const std::exception& ex) {
    failure = ex.what();
  } catch (...) {
    failure = "unknown exception";
  }
  base::LogError("engine request failed",
                 {{"procedure", std::string(req.path())}, {"error", failure}});
  // The client gets this fixed text and the log gets the exception's. What a library throws may
  // hold bytes that are not valid UTF-8, which have no place in a JSON error.
  Error internal = Error::Rpc(Code::kInternal, "the engine could not complete the request");
  bool streaming = MediaType(req.headers.Value("Content-Type")).starts_with("application/connect+");
  if (!streaming) {
    // Once the reply is committed its status can no longer change, so nothing is added. The call's
    // own headers and trailers were locals of ServeUnary and are gone with the unwinding, hence
    // the empty sets.
    if (!w.committed()) WriteUnaryError(w, internal, {}, {});
    return;
  }
  // If messages were already sent, status and type stand and only the closing envelope follows
  // them.
  if (!w.committed()) {
    w.SetStatus(200);
    w.headers().Set("Content-Type", MediaType(req.headers.Value("Content-Type")));
  }
  std::string end;
  AppendEnvelope(end, kFlagEndStream, EndStreamJson(&internal, {}));
  (void)w.WriteLast(end);
}

void Server::Dispatch(const base::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  const Entry* e = Find(req.path());
  if (e == nullptr) {
    // The fallback sees only paths that have no entry; a known path with a wrong method or type is
    // refused below and does not reach it.
    if (fallback_) {
      fallback_(ctx, req, w);
      return;
    }
    w.SetStatus(404);
    w.headers().Set("Content-Type", "text/plain; charset=utf-8");
    (void)w.Send("404 page not found\n");
    return;
  }
  if (req.method != "POST") {
    w.SetStatus(405);
    w.headers().Set("Allow", "POST");
    (void)w.Send("");
    return;
  }
  std::string media = MediaType(req.headers.Value("Content-Type"));
  bool streaming = media.starts_with("application/connect+");
  // The procedure's kind and the content type's prefix must agree. Client streams count as streams
  // here, so they reach ServeStream and are answered there as unimplemented.
  if (e->procedure.stream_type == StreamType::kUnary && !streaming) {
    ServeUnary(ctx, *e, req, w);
  } else if (e->procedure.stream_type != StreamType::kUnary && streaming) {
    ServeStream(ctx, *e, req, w);
  } else if (e->procedure.stream_type == StreamType::kUnary) {
    Refuse415(w, "application/json, application/proto");
  } else {
    Refuse415(w, "application/connect+json, application/connect+proto");
  }
}

void Server::ServeUnary(const base::Context& ctx, const Entry& e, http::Request& req,
                        http::ResponseWriter& w) {
  std::string media = MediaType(req.headers.Value("Content-Type"));
  std::shared_ptr<const Codec> codec;
  if (media == kUnaryProto) {
    codec = ProtoCodec();
  } else if (media == kUnaryJson) {
    codec = JsonRequestCodec(options_.json_ignore_unknown_fields);
  } else {
    // Dispatch looked only at the streaming prefix, so a type such as text/plain gets this far.
    Refuse415(w, "application/json, application/proto");
    return;
  }
  // Declared ahead of the fail lambda, which captures them by reference: whatever interceptors and
  // handler have added by the time of a failure goes out with the error.
  http::Headers response_headers;
  http::Headers response_trailers;
  auto fail = [&](const Error& err) {
    WriteUnaryError(w, err, response_headers, response_trailers);
  };
  if (auto s = CheckProtocolVersion(req.headers); !s) return fail(s.error());
  auto call_ctx = CallContext(ctx, req.headers);
  if (!call_ctx) return fail(call_ctx.error());
  // Ends the call's context on every way out, so work still tied to it learns that the call is
  // over.
  base::ScopedCancel end_call(call_ctx->second);
  // Ties writing the reply to the call's deadline, so a client that stops reading cannot hold the
  // call beyond it.
  w.BoundWrites(call_ctx->first);
  bool gzip_in = false;
  if (auto s = CheckEncoding(req.headers.Value("Content-Encoding"), gzip_in); !s) {
    return fail(s.error());
  }
  std::string body = std::move(req.body);
  // Lives as long as the function and not just the gzip branch, so the inflated bytes stay counted
  // against the budget while the body and its message are in use.
  http::ByteBudget::Lease plain_lease = Budget().Empty();
  if (gzip_in) {
    auto plain = Gunzip(body, options_.max_message_bytes, &plain_lease);
    if (!plain) return fail(GunzipError(plain.error()));
    body = std::move(*plain);
  }
  // Catches plain bodies that the HTTP bound lets through: by default 33,554,433 bytes pass there
  // and fail here.
  if (body.size() > options_.max_message_bytes) {
    return fail(
        Error::Rpc(Code::kResourceExhausted, "message size " + std::to_string(body.size()) +
                                                 " is larger than configured max " +
                                                 std::to_string(options_.max_message_bytes)));
  }
  // Has to precede new_request, which is empty for an entry without a handler.
  if (!e.unary) {
    return fail(Error::Rpc(Code::kUnimplemented, e.procedure.path + " is not implemented"));
  }
  MessagePtr request = e.new_request();
  if (auto s = codec->Unmarshal(body, request.get()); !s) {
    return fail(Error::Rpc(Code::kInvalidArgument, s.error().Message()));
  }
  // The call refers to the two local header sets, so what interceptors add through a const Call
  // lands in the reply.
  Call call{e.procedure, req.headers, response_headers, response_trailers};
  // The context carries a pointer to a local, so nothing may look the call up through it after
  // this method returns.
  base::Context in_call =
      base::WithValue(call_ctx->first, internal::kCallKey, static_cast<const Call*>(&call));
  auto result = RunUnary(interceptors_, in_call, call, *request, e.unary);
  if (!result) return fail(result.error());
  std::string out;
  // Marshalled before the status is set, so a failure here can still be answered with an error
  // status.
  if (auto s = codec->Marshal(**result, &out); !s) {
    return fail(Error::Rpc(Code::kInternal, s.error().Message()));
  }
  w.SetStatus(200);
  for (const auto& [name, value] : response_headers) w.headers().Add(name, value);
  for (const auto& [name, value] : response_trailers) w.headers().Add("Trailer-" + name, value);
  w.headers().Set("Content-Type", std::string(codec->name() == "json" ? kUnaryJson : kUnaryProto));
  w.headers().Set("Accept-Encoding", "gzip");
  // Compares the size before compression, and the client must have offered gzip as well.
  if (out.size() >= options_.compress_min_bytes &&
      AcceptsGzip(req.headers.Value("Accept-Encoding"))) {
    out = Gzip(out);
    w.headers().Set("Content-Encoding", "gzip");
  }
  (void)w.Send(out);
}

void Server::ServeStream(const base::Context& ctx, const Entry& e, http::Request& req,
                         http::ResponseWriter& w) {
  std::string media = MediaType(req.headers.Value("Content-Type"));
  std::shared_ptr<const Codec> codec;
  if (media == kStreamProto) {
    codec = ProtoCodec();
  } else if (media == kStreamJson) {
    codec = JsonRequestCodec(options_.json_ignore_unknown_fields);
  } else {
    Refuse415(w, "application/connect+json, application/connect+proto");
    return;
  }
  // Set before any check: from here on each failure is reported in the closing envelope and the
  // HTTP status stays 200.
  w.SetStatus(200);
  w.headers().Set("Content-Type", media);
  w.headers().Set("Connect-Accept-Encoding", "gzip");
  bool gzip_out = AcceptsGzip(req.headers.Value("Connect-Accept-Encoding"));
  if (gzip_out) w.headers().Set("Connect-Content-Encoding", "gzip");
  http::Headers response_headers;
  http::Headers response_trailers;
  EnvelopeSink sink(w, *codec, gzip_out, options_.compress_min_bytes, response_headers);
  auto finish = [&](const Error* err) {
    // A stream that ends without a message still has to put its headers on the reply; after a
    // message this does nothing.
    sink.Commit();
    std::string end;
    if (err) {
      Error wire = WireError(*err);
      AppendEnvelope(end, kFlagEndStream, EndStreamJson(&wire, response_trailers));
    } else {
      AppendEnvelope(end, kFlagEndStream, EndStreamJson(nullptr, response_trailers));
    }
    (void)w.WriteLast(end);
  };
  auto fail = [&](const Error& err) { finish(&err); };

  if (auto s = CheckProtocolVersion(req.headers); !s) return fail(s.error());
  auto call_ctx = CallContext(ctx, req.headers);
  if (!call_ctx) return fail(call_ctx.error());
  base::ScopedCancel end_call(call_ctx->second);
  w.BoundWrites(call_ctx->first);
  bool gzip_in = false;
  if (auto s = CheckEncoding(req.headers.Value("Connect-Content-Encoding"), gzip_in); !s) {
    return fail(s.error());
  }
  if (!e.stream) {
    return fail(Error::Rpc(Code::kUnimplemented, e.procedure.path + " is not implemented"));
  }
  EnvelopeReader reader(options_.max_message_bytes, Code::kInvalidArgument);
  // The request body is already complete, so an empty result from Next means that no whole
  // envelope is left, not that more may arrive.
  reader.buffer() = std::move(req.body);
  auto first = reader.Next();
  if (!first) return fail(first.error());
  if (!*first) {
    // Tells a cut-off envelope from an absent one: two stray bytes fail in Finish, while an empty
    // body passes it and is reported as a missing message.
    if (auto s = reader.Finish(); !s) return fail(s.error());
    return fail(Error::Rpc(Code::kInvalidArgument, "protocol error: missing request message"));
  }
  Envelope env = std::move(**first);
  if (env.flags & kFlagEndStream) {
    return fail(Error::Rpc(Code::kInvalidArgument,
                           "protocol error: end-of-stream envelope in the request"));
  }
  auto second = reader.Next();
  if (!second) return fail(second.error());
  // Leftover bytes count as a second message even when they form no whole envelope.
  if (*second || !reader.Finish()) {
    return fail(Error::Rpc(Code::kInvalidArgument,
                           "protocol error: more than one request message for a server stream"));
  }
  http::ByteBudget::Lease plain_lease = Budget().Empty();
  if (env.flags & kFlagCompressed) {
    // Only the flagged case needs the header. An unflagged envelope is read as it is, even if gzip
    // was announced.
    if (!gzip_in) {
      return fail(
          Error::Rpc(Code::kInvalidArgument,
                     "protocol error: compressed message without Connect-Content-Encoding"));
    }
    auto plain = Gunzip(env.payload, options_.max_message_bytes, &plain_lease);
    if (!plain) return fail(GunzipError(plain.error()));
    env.payload = std::move(*plain);
  }
  MessagePtr request = e.new_request();
  if (auto s = codec->Unmarshal(env.payload, request.get()); !s) {
    return fail(Error::Rpc(Code::kInvalidArgument, s.error().Message()));
  }
  Call call{e.procedure, req.headers, response_headers, response_trailers};
  base::Context in_call =
      base::WithValue(call_ctx->first, internal::kCallKey, static_cast<const Call*>(&call));
  auto result = RunStream(interceptors_, in_call, call, *request, sink, e.stream);
  // Messages sent before the failure stay sent; the error follows them in the closing envelope.
  if (!result) return fail(result.error());
  finish(nullptr);
}

}  // namespace ostrel::rpc

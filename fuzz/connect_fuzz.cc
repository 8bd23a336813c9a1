// The Connect request path behind the HTTP server: procedure lookup, headers (content type,
// compression, time-out, protocol version), envelopes, gzip, the JSON and binary codecs and the
// validation of requests by their schema's rules, for unary calls and server streams.
//
// An input is a request: the path on its first line, then header lines up to an empty line,
// then the body.
#include <cstdlib>

#include "connecttest/v1/test_service.connect.h"
#include "fuzz/fuzz.h"
#include "rpc/server.h"
#include "validate/validator.h"
#include "validatetest/cases.pb.h"

namespace {

using namespace ostrel;
namespace tv1 = ::connecttest::v1;
namespace vt = ::ostrel::validatetest;

// Keeps the response in memory, up to a bound (a long stream stops there, as at a peer that
// went away).
class Recorder : public http::ResponseWriter {
 public:
  http::Headers& headers() override { return headers_; }
  void SetStatus(int status) override { status_ = status; }
  base::Status Send(std::string_view body) override {
    if (committed_) std::abort();  // a second answer to one request
    committed_ = true;
    body_ = body;
    return {};
  }
  base::Status Write(std::string_view data) override {
    committed_ = true;
    if (body_.size() > (1 << 20)) return base::Fail("fuzz: the peer went away");
    body_ += data;
    return {};
  }
  bool committed() const override { return committed_; }
  int status() const { return status_; }

 private:
  http::Headers headers_;
  int status_ = 200;
  bool committed_ = false;
  std::string body_;
};

class Handler : public tv1::TestServiceHandler {
 public:
  base::Result<tv1::EchoResponse> Echo(const base::Context&, const tv1::EchoRequest& req) override {
    tv1::EchoResponse resp;
    resp.set_text(req.text());
    return resp;
  }
  base::Status Count(const base::Context& ctx, const tv1::CountRequest& req,
                     rpc::ServerStream<tv1::CountResponse>& stream) override {
    for (int i = 0; i < req.count() && i < 100 && !ctx.Done(); ++i) {
      tv1::CountResponse m;
      m.set_index(i);
      m.set_text(req.text());
      if (auto s = stream.Send(m); !s) return s;
    }
    return {};
  }
};

rpc::Server& TheServer() {
  static rpc::Server* server = [] {
    auto* s = new rpc::Server;
    static validate::Validator validator;
    s->Use(rpc::MakeInterceptor(
        {.check = [](const base::Context&, const rpc::Call&, const google::protobuf::Message& m) {
          return validator.Validate(m);
        }}));
    static Handler handler;
    tv1::Register(*s, handler);
    // Messages with many rules, echoed back once valid.
    auto rules = [s](const char* method, auto prototype) {
      using M = decltype(prototype);
      s->HandleUnary<M, M>(rpc::Procedure{std::string("/fuzz.Rules/") + method},
                           [](const base::Context&, const M& m) -> base::Result<M> { return m; });
    };
    rules("Lists", vt::Lists());
    rules("Computed", vt::Computed());
    rules("PutObject", vt::PutObject());
    rules("Patterns", vt::Patterns());
    return s;
  }();
  return *server;
}

}  // namespace

OSTREL_FUZZ_TARGET(connect, data, size) {
  std::string_view in = fuzz::Text(data, size);
  http::Request req;
  req.method = "POST";
  auto line = [&in]() {
    size_t nl = in.find('\n');
    std::string_view l = in.substr(0, nl);
    in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
    return l;
  };
  req.target = std::string(line());
  for (std::string_view l = line(); !l.empty(); l = line()) {
    size_t colon = l.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = l.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    req.headers.Add(std::string(l.substr(0, colon)), std::string(value));
  }
  req.body = std::string(in);
  req.body_lease = http::ByteBudget::Process().Empty();
  // A short call: a handler that waits for its context ends soon.
  auto [ctx, cancel] =
      base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(20));
  Recorder w;
  TheServer().ServeHttp(ctx, req, w);
  cancel();
  if (w.status() >= 500 && w.status() != 501 && w.status() != 503 && w.status() != 504) {
    std::abort();  // the engine failed on a request: bad input must get a 4xx
  }
}

/*
 * Sends requests through the whole interceptor chain, with a real client and server joined by a
 * Unix socket, so the errors checked are those a caller receives. The fixture serves a Guarded
 * handler on its own thread. A request's outcome field selects how the handler ends, the handler's
 * counter shows whether a request got that far, and refused_ turns the version refusal on while
 * the server runs.
 */
#include "engine/interceptors.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "buf/validate/validate.pb.h"
#include "enginetest/v1/guarded.connect.h"
#include "rpc/client.h"
#include "rpc/server.h"
#include "validate/validator.h"

namespace ostrel::engine {
namespace {

namespace fs = std::filesystem;
using base::Code;
using enginetest::v1::GuardedRequest;
using enginetest::v1::GuardedResponse;
using ::testing::HasSubstr;

constexpr char kId[] = "7b6f0e1c-3c2a-4d55-9a8e-0c1f2e3d4a5b";

class Guarded : public enginetest::v1::GuardedServiceHandler {
 public:
  // Counts the call before anything else, so a failing call counts too. Outcomes other than
  // "cloud" and "local" succeed and echo the id.
  base::Result<GuardedResponse> Call(const base::Context&, const GuardedRequest& req) override {
    ++calls;
    if (req.outcome() == "cloud") {
      // As the cloud client hands back a refusal: remote, with details of its own.
      return base::Fail(
          base::Error::Rpc(Code::kNotFound, "no such dataset", {{"ostrel.v1.Detail", "x"}})
              .MarkRemote()
              .Wrap("get dataset"));
    }
    // Carries no RPC code, unlike the cloud's error above.
    if (req.outcome() == "local") return base::Fail(base::Error("disk full"));
    GuardedResponse resp;
    resp.set_id(req.id());
    return resp;
  }
  base::Status Watch(const base::Context&, const GuardedRequest& req,
                     rpc::ServerStream<GuardedResponse>& stream) override {
    ++calls;
    GuardedResponse resp;
    resp.set_id(req.id());
    return stream.Send(resp);
  }
  // Atomic because the server's side raises it while the test's thread reads it.
  std::atomic<int> calls{0};
};

class InterceptorsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The path has to stay short: a Unix socket address holds only about a hundred bytes.
    dir_ = fs::temp_directory_path() / ("interceptors-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    socket_ = (dir_ / "s.sock").string();
    // Reads refused_ at each call, so a test can switch the refusal on after the chain is built.
    auto refusal = [this]() -> std::optional<base::Error> {
      if (!refused_) return std::nullopt;
      return base::Error::Rpc(Code::kFailedPrecondition,
                              "unsupported_version: update Ostrel to go on");
    };
    // Registered in the order of the returned vector, outermost first.
    for (auto& i : EngineInterceptors(std::make_shared<validate::Validator>(), refusal))
      server_.Use(i);
    enginetest::v1::Register(server_, handler_);
    // Made on the test's thread and then moved to the serving one, so a failure here stops the
    // test in SetUp.
    auto listener = http::Listener::Unix(socket_);
    ASSERT_TRUE(listener.has_value());
    serving_ = std::thread(
        [this, l = std::move(*listener)]() mutable { (void)server_.Serve(std::move(l)); });
    rpc::ClientOptions options;
    // The connection goes through the socket set below; the host only completes the URL.
    options.base_url = "http://engine";
    options.http_options.unix_socket = socket_;
    client_ = std::make_unique<enginetest::v1::GuardedServiceClient>(
        std::make_shared<rpc::ClientConnection>(options));
  }
  void TearDown() override {
    // Close has to come before join, since the thread ends only when Serve returns. The thread
    // must be joined before the fixture goes, because destroying a joinable std::thread ends the
    // process.
    server_.Close();
    serving_.join();
    fs::remove_all(dir_);
  }

  GuardedRequest Request(std::string id, std::string outcome = "ok") {
    GuardedRequest r;
    r.set_id(std::move(id));
    r.set_outcome(std::move(outcome));
    return r;
  }

  fs::path dir_;
  std::string socket_;
  rpc::Server server_;
  Guarded handler_;
  std::thread serving_;
  std::unique_ptr<enginetest::v1::GuardedServiceClient> client_;
  std::atomic<bool> refused_{false};
};

TEST_F(InterceptorsTest, BrokenRuleRefusedWithViolationsBeforeTheHandler) {
  base::Context ctx = base::Context::Background();
  // An empty id and a malformed one break the same field's rule but are reported under different
  // rule ids.
  for (std::string id : {"", "not-a-uuid"}) {
    auto r = client_->Call(ctx, Request(id));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), Code::kInvalidArgument);
    EXPECT_THAT(r.error().rpc_message(), HasSubstr("id"));
    ASSERT_EQ(r.error().details().size(), 1u);
    EXPECT_EQ(r.error().details()[0].type, "buf.validate.Violations");
    buf::validate::Violations v;
    // The detail's value holds a serialized message of the type named beside it.
    ASSERT_TRUE(v.ParseFromString(r.error().details()[0].value));
    ASSERT_EQ(v.violations_size(), 1);
    EXPECT_EQ(v.violations(0).rule_id(), id.empty() ? "string.uuid_empty" : "string.uuid");
  }
  // Checked before the valid request below, which does reach the handler.
  EXPECT_EQ(handler_.calls, 0);
  auto ok = client_->Call(ctx, Request(kId));
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(ok->id(), kId);
}

TEST_F(InterceptorsTest, ServerStreamRefusedBeforeAnythingIsStreamed) {
  base::Context ctx = base::Context::Background();
  // The refusal may show when the stream is opened or only when it is first read, so both are
  // accepted; what counts is that no message arrives and the handler is not called.
  auto reader = client_->Watch(ctx, Request("x"));
  int got = 0;
  if (reader.has_value()) {
    while (reader->Next()) ++got;
    ASSERT_FALSE(reader->status().has_value());
    EXPECT_EQ(reader->status().error().code(), Code::kInvalidArgument);
  } else {
    EXPECT_EQ(reader.error().code(), Code::kInvalidArgument);
  }
  EXPECT_EQ(got, 0);
  EXPECT_EQ(handler_.calls, 0);
}

TEST_F(InterceptorsTest, CloudRefusalReissuedWithoutItsDetails) {
  auto r = client_->Call(base::Context::Background(), Request(kId, "cloud"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), Code::kNotFound);
  EXPECT_EQ(r.error().rpc_message(), "no such dataset");
  // The handler attached a detail and wrapped the error with "get dataset"; neither reaches the
  // client, only the code and the bare message.
  EXPECT_TRUE(r.error().details().empty());
}

TEST_F(InterceptorsTest, EngineFailureThatIsNoRpcErrorIsUnknown) {
  auto r = client_->Call(base::Context::Background(), Request(kId, "local"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), Code::kUnknown);
}

TEST_F(InterceptorsTest, VersionRefusalReplacesEveryFailureButNotSuccess) {
  refused_ = true;
  base::Context ctx = base::Context::Background();
  // One failure from each source: the validation, the cloud and the handler itself. The first
  // shows that a request refused before the handler still passes the version refusal on its way
  // back.
  for (const auto& req : {Request("bad"), Request(kId, "cloud"), Request(kId, "local")}) {
    auto r = client_->Call(ctx, req);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), Code::kFailedPrecondition);
    EXPECT_THAT(r.error().rpc_message(), ::testing::StartsWith("unsupported_version:"));
  }
  // The refusal is still on, yet a call that succeeds is answered normally.
  auto ok = client_->Call(ctx, Request(kId));
  EXPECT_TRUE(ok.has_value());
}

}  // namespace
}  // namespace ostrel::engine

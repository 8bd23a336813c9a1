// A TestService handler and a server on real sockets, shared by the tests of this package.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "connecttest/v1/test_service.connect.h"
#include "rpc/client.h"
#include "rpc/server.h"

namespace ostrel::rpc::testing {

namespace tv1 = ::connecttest::v1;

// Request fields choose what a call does: a delay, a failure part way, a held stream or an error
// with details. The atomic members tell a test, across threads, how far the calls have come.
class TestHandler : public tv1::TestServiceHandler {
 public:
  base::Result<tv1::EchoResponse> Echo(const base::Context& ctx,
                                       const tv1::EchoRequest& req) override {
    if (req.delay_ms() > 0) {
      // Counted before the sleep, so a test that sees the count rise knows the call has been
      // entered and can then end it.
      echo_delaying.fetch_add(1);
      if (!ctx.SleepFor(std::chrono::milliseconds(req.delay_ms()))) {
        echo_ended_early.fetch_add(1);
        return base::Fail(*ctx.Err());
      }
    }
    // A null call skips the metadata; the body is echoed either way.
    if (const rpc::Call* call = rpc::CurrentCall(ctx)) {
      if (auto v = call->request_headers.Get("X-Echo")) {
        call->response_headers.Add("X-Echoed", std::string(*v));
        call->response_trailers.Add("X-Echoed-Trailer", std::string(*v));
      }
    }
    tv1::EchoResponse resp;
    resp.set_text(req.text());
    resp.set_number(req.number());
    resp.set_payload(req.payload());
    return resp;
  }

  base::Status Count(const base::Context& ctx, const tv1::CountRequest& req,
                     rpc::ServerStream<tv1::CountResponse>& stream) override {
    for (int i = 0; i < req.count(); ++i) {
      // With count 5 and fail_after 2, messages 0 and 1 are sent, then the stream ends with
      // "stopped after 2". Zero turns this off, and a value at or above count is never reached.
      if (req.fail_after() > 0 && i == req.fail_after()) {
        return base::Fail(
            base::Error::Rpc(base::Code::kAborted, "stopped after " + std::to_string(i)));
      }
      tv1::CountResponse m;
      m.set_index(i);
      m.set_text(req.text());
      if (auto s = stream.Send(m); !s) {
        send_failed.store(true);
        return s;
      }
    }
    if (req.hold()) {
      holding.fetch_add(1);
      std::mutex mu;
      std::condition_variable cv;
      std::unique_lock lock(mu);
      // The predicate is never true and nothing notifies the local cv, so the wait lasts until the
      // context ends; Err() has a value by then.
      ctx.Wait(lock, cv, [] { return false; });
      // holding falls before held_ended rises, so a test that sees the second count knows the
      // first no longer includes this call.
      holding.fetch_sub(1);
      held_ended.fetch_add(1);
      return base::Fail(*ctx.Err());
    }
    return {};
  }

  base::Result<tv1::FailResponse> Fail(const base::Context&, const tv1::FailRequest& req) override {
    if (req.code().empty()) return base::Fail(base::Error(req.message()));  // no RPC error
    tv1::FailDetail detail;
    detail.set_reason(req.reason());
    detail.set_attempt(3);
    // An unknown code name becomes kUnknown, so the reply is still an RPC error with its detail
    // attached.
    auto code = base::CodeFromName(req.code()).value_or(base::Code::kUnknown);
    return base::Fail(base::Error::Rpc(
        code, req.message(), {{"connecttest.v1.FailDetail", detail.SerializeAsString()}}));
  }

  std::atomic<int> echo_delaying{0};  // delayed Echo calls begun
  std::atomic<int> echo_ended_early{0};
  std::atomic<int> holding{0};
  std::atomic<int> held_ended{0};
  std::atomic<bool> send_failed{false};
};

// A temporary directory for socket files, removed at the end.
inline std::string TempDir() {
  std::string templ = (std::filesystem::temp_directory_path() / "rpc-test-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so templ holds the real name afterwards. The
  // caller removes the directory, as ~Served does.
  char* dir = ::mkdtemp(templ.data());
  EXPECT_NE(dir, nullptr);
  return templ;
}

// A server on a Unix socket and on loopback TCP, serving until destroyed.
class Served {
 public:
  // The server is borrowed and must outlive this object. The threads capture this and start in the
  // body, when the results they write to are already built.
  explicit Served(rpc::Server& server) : server_(server), dir_(TempDir()) {
    socket_ = dir_ + "/s.sock";
    auto unix = http::Listener::Unix(socket_);
    EXPECT_TRUE(unix.has_value());
    // Port 0 lets the system pick a free port, which is read before the listener moves into its
    // thread.
    auto tcp = http::Listener::Tcp("127.0.0.1", 0);
    EXPECT_TRUE(tcp.has_value());
    port_ = tcp->port();
    threads_.emplace_back(
        [this, l = std::move(*unix)]() mutable { unix_result_ = server_.Serve(std::move(l)); });
    threads_.emplace_back(
        [this, l = std::move(*tcp)]() mutable { tcp_result_ = server_.Serve(std::move(l)); });
  }
  // Close comes first so that both Serve calls return and the joins can finish; the socket's
  // directory goes last.
  ~Served() {
    server_.Close();
    for (auto& t : threads_) t.join();
    std::filesystem::remove_all(dir_);
  }

  const std::string& socket() const { return socket_; }
  std::string tcp_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::shared_ptr<rpc::ClientConnection> UnixClient(ClientOptions o = {}) const {
    // The URL and the socket path replace the caller's values; the other options pass through.
    o.base_url = "http://localhost";
    o.http_options.unix_socket = socket_;
    return std::make_shared<rpc::ClientConnection>(std::move(o));
  }
  std::shared_ptr<rpc::ClientConnection> TcpClient(ClientOptions o = {}) const {
    o.base_url = tcp_url();
    return std::make_shared<rpc::ClientConnection>(std::move(o));
  }

 private:
  rpc::Server& server_;
  std::string dir_;
  std::string socket_;
  uint16_t port_ = 0;
  std::vector<std::thread> threads_;
  base::Status unix_result_;
  base::Status tcp_result_;
};

}  // namespace ostrel::rpc::testing

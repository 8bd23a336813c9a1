// The client's interceptors around unary calls and streams, over loopback TCP (libcurl) and a
// Unix socket, with requests large enough to be framed and handed on in place.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rpc/test_service_test.h"

namespace ostrel::rpc {
namespace {

using testing::Served;
using testing::TestHandler;
using testing::tv1::CountRequest;
using testing::tv1::EchoRequest;
using testing::tv1::TestServiceClient;

base::Context Bg() { return base::Context::Background(); }

// Writes "<name>>" before it passes the call on and "<name><" after.
class Recorder : public ClientInterceptor {
 public:
  // Holds the log by reference, so the vector must outlive the recorder. The test declares it
  // ahead of the options and the client in each pass, so it is destroyed after them.
  Recorder(std::string name, std::vector<std::string>& log) : name_(std::move(name)), log_(log) {}

  base::Result<MessagePtr> Unary(const base::Context& ctx, ClientCall& call, const Message& req,
                                 const ClientUnaryFunc& next) override {
    (void)call;
    log_.push_back(name_ + ">");
    auto r = next(ctx, req);
    // Written whether r is a message or an error, and r is passed on untouched.
    log_.push_back(name_ + "<");
    return r;
  }
  base::Result<std::unique_ptr<StreamReaderBase>> ServerStream(
      const base::Context& ctx, ClientCall& call, const Message& req,
      const ClientStreamFunc& next) override {
    (void)call;
    log_.push_back(name_ + ">");
    auto r = next(ctx, req);
    // Marks the return of the opened reader, not the end of the stream: messages are read later
    // through that reader and add nothing to the log.
    log_.push_back(name_ + "<");
    return r;
  }

 private:
  std::string name_;
  std::vector<std::string>& log_;
};

// Runs the same two calls over each transport, with a fresh log, client and pair of recorders per
// pass, while both passes share one server.
TEST(ClientChainTest, InterceptorsRunOutermostFirstAroundEveryCallAndItsWholeRequest) {
  Server server;
  TestHandler handler;
  testing::tv1::Register(server, handler);
  Served served(server);
  const std::string large(300 * 1024, 'q');
  for (bool tcp : {true, false}) {
    SCOPED_TRACE(tcp ? "tcp" : "unix");
    std::vector<std::string> log;
    ClientOptions o{.interceptors = {std::make_shared<Recorder>("a", log),
                                     std::make_shared<Recorder>("b", log)}};
    TestServiceClient client(tcp ? served.TcpClient(std::move(o))
                                 : served.UnixClient(std::move(o)));

    EchoRequest echo;
    echo.set_text(large);
    auto echoed = client.Echo(Bg(), echo);
    ASSERT_TRUE(echoed.has_value()) << echoed.error().Message();
    EXPECT_EQ(echoed->text(), large);
    // "a" is first in the list, so it logs "a>" and its next enters "b"; "b" finishes and logs
    // "b<" before control returns to "a".
    EXPECT_EQ(log, (std::vector<std::string>{"a>", "b>", "b<", "a<"}));

    // Without this the four entries of the unary call would still stand before those of the
    // stream.
    log.clear();
    CountRequest count;
    count.set_count(2);
    count.set_text(large);
    auto stream = client.Count(Bg(), count);
    ASSERT_TRUE(stream.has_value()) << stream.error().Message();
    // Checked before the first Next: opening the stream has already run both recorders in and out.
    EXPECT_EQ(log, (std::vector<std::string>{"a>", "b>", "b<", "a<"}));
    int seen = 0;
    while (stream->Next()) {
      EXPECT_EQ(stream->message().index(), seen);
      EXPECT_EQ(stream->message().text(), large);
      ++seen;
    }
    // Next returns false after an error as well as after a clean end, so only the status tells
    // them apart.
    EXPECT_TRUE(stream->status().has_value()) << stream->status().error().Message();
    EXPECT_EQ(seen, 2);
  }
}

}  // namespace
}  // namespace ostrel::rpc

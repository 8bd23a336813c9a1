// Request bodies read from a source while they are sent.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/client.h"
#include "http/refusing_port_test.h"
#include "http/server.h"

namespace ostrel::http {
namespace {

using ::testing::HasSubstr;

// A loopback server that answers "/moved" with a 307 to "/echo" and echoes the rest.
class EchoServer {
 public:
  EchoServer()
      : server_([](const base::Context&, Request& req, ResponseWriter& w) {
          // A 307 makes the client repeat the same method and body at the new address, so a
          // followed POST has to be sent a second time in full.
          if (req.target == "/moved") {
            w.SetStatus(307);
            w.headers().Set("Location", "/echo");
            (void)w.Send("");
            return;
          }
          // The length the request declared goes back in a header, apart from the body, so a test
          // can check both what was announced and what came.
          w.headers().Set("X-Length", std::string(req.headers.Value("Content-Length")));
          (void)w.Send(req.method + " " + req.body);
        }) {
    auto l = Listener::Tcp("127.0.0.1", 0);
    EXPECT_TRUE(l.has_value());
    url_ = "http://127.0.0.1:" + std::to_string(l->port());
    thread_ =
        std::thread([this, l = std::move(*l)]() mutable { (void)server_.Serve(std::move(l)); });
  }
  ~EchoServer() {
    // Close comes before join: the thread sits in Serve, and join waits until that returns.
    server_.Close();
    thread_.join();
  }
  const std::string& url() const { return url_; }

 private:
  Server server_;
  std::string url_;
  std::thread thread_;
};

// A source over `data` that keeps the offset of every read.
struct Recorded {
  std::string data;
  std::mutex mu;
  std::vector<uint64_t> offsets;  // guarded by mu

  // The reader captures this, so the Recorded must stay in place and outlive each request that
  // uses its source, with data unchanged meanwhile.
  BodySource Source() {
    return BodySource{.size = data.size(),
                      .read = [this](char* out, size_t n, uint64_t at) -> base::Result<size_t> {
                        std::lock_guard lock(mu);
                        offsets.push_back(at);
                        // The last read is cut to what is left: with 200000 bytes and n = 65536, a
                        // read at 196608 gives 3392. An offset past the size would wrap this
                        // unsigned subtraction.
                        size_t k = std::min<size_t>(n, data.size() - at);
                        std::copy_n(data.data() + at, k, out);
                        return k;
                      }};
  }
};

TEST(ClientBodyTest, ASourceIsSentWholeWithItsLength) {
  EchoServer server;
  Client client;
  struct Case {
    std::string method;
    size_t size;
  } cases[] = {{"POST", 0}, {"POST", 1}, {"PUT", (3 << 20) + 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + std::to_string(c.size));
    Recorded body;
    // The pattern repeats every 23 bytes, which shares no factor with a power of two, so a lost or
    // misplaced block shows: dropping 4096 bytes shifts the letters by 2.
    for (size_t i = 0; i < c.size; ++i) body.data += static_cast<char>('a' + i % 23);
    // A plain body is given as well, to show that the source takes its place in both the length
    // and the bytes.
    auto resp = client.Do(base::Context::Background(), {.method = c.method,
                                                        .url = server.url() + "/echo",
                                                        .body = "ignored",
                                                        .body_source = body.Source()});
    ASSERT_TRUE(resp.has_value()) << resp.error().Message();
    EXPECT_EQ(resp->headers.Value("X-Length"), std::to_string(c.size));
    EXPECT_TRUE(resp->body == c.method + " " + body.data);  // not printed whole when it differs
  }
}

TEST(ClientBodyTest, AFollowedRedirectReadsTheSourceAgainFromItsStart) {
  EchoServer server;
  Client client({.follow_redirects = true});
  Recorded body{.data = std::string(200'000, 'r')};
  auto resp =
      client.Do(base::Context::Background(),
                {.method = "POST", .url = server.url() + "/moved", .body_source = body.Source()});
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_TRUE(resp->body == "POST " + body.data);
  std::lock_guard lock(body.mu);
  // Offset 0 is read once for /moved and once for /echo; a count of 1 would mean the second POST
  // did not start over.
  EXPECT_EQ(std::count(body.offsets.begin(), body.offsets.end(), 0u), 2);
}

TEST(ClientBodyTest, AFailingSourceEndsTheRequestWithItsError) {
  EchoServer server;
  Client client;
  BodySource failing{.size = 100, .read = [](char*, size_t, uint64_t) -> base::Result<size_t> {
                       return base::Fail("disk gone");
                     }};
  // Gives 0 bytes at offset 0 of 100, which breaks the rule that a read yields something before
  // the size is reached; the request must fail rather than send less than it declared.
  BodySource short_one{.size = 100, .read = [](char*, size_t, uint64_t) -> base::Result<size_t> {
                         return size_t{0};
                       }};
  struct Case {
    BodySource source;
    std::string text;
  } cases[] = {{failing, "http: read the request body: disk gone"},
               {short_one, "http: read the request body: the body ended before its size"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto resp =
        client.Do(base::Context::Background(),
                  {.method = "POST", .url = server.url() + "/echo", .body_source = c.source});
    ASSERT_FALSE(resp.has_value());
    EXPECT_THAT(resp.error().Message(), HasSubstr(c.text));
    // A source's failure must stay distinguishable from connection trouble.
    EXPECT_FALSE(resp.error().Is(kTransportFailed));
  }
}

// Both cases end before a connection exists: in one the kernel refuses it, in the other the check
// does, so each error must carry kNothingSent.
TEST(ClientBodyTest, ARefusedConnectionSentNothing) {
  testing::RefusingPort refusing;
  ASSERT_NE(refusing.port(), 0);
  std::string url = "http://127.0.0.1:" + std::to_string(refusing.port()) + "/echo";
  struct Case {
    const char* name;
    ClientOptions options;
  } cases[] = {{"refused", {}},
               {"dial check", {.dial_check = [](const sockaddr*, socklen_t) -> base::Status {
                  return base::Fail("not this address");
                }}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(c.options);
    auto resp = client.Do(base::Context::Background(), {.method = "POST", .url = url, .body = "x"});
    ASSERT_FALSE(resp.has_value());
    EXPECT_TRUE(resp.error().Is(kNothingSent)) << resp.error().Message();
  }
}

}  // namespace
}  // namespace ostrel::http

/*
 * Runs a real Server over Unix sockets and TCP and checks it from both ends: through the generated
 * client, and through raw HTTP where the exact status, headers or envelopes matter. Most tests
 * register a TestHandler, let a Served helper serve the server, and steer the handler by request
 * fields such as a delay, a hold or a failure. Where a test needs the handler to have reached some
 * point, it polls the handler's atomic counters with a bound, so a broken server fails the test
 * and does not hang it. The closing tests cover interceptors, shutdown and a client that meets
 * replies which are not Connect.
 */
#include "rpc/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>

#include "base/log.h"
#include "rpc/client.h"
#include "rpc/protocol.h"
#include "rpc/test_service_test.h"

namespace ostrel::rpc {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::Served;
using testing::TestHandler;
namespace tv1 = ::connecttest::v1;

base::Context Bg() { return base::Context::Background(); }

// A raw connection to a Unix socket.
int DialUnix(const std::string& path) {
  // The caller owns the descriptor and closes it.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, path.c_str());
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

// Sends a Count stream request of many large messages over `fd` and reads nothing.
void StartUnreadCount(int fd, std::string_view extra_headers = "") {
  // A million messages of 4096 characters come to about 4 GB, far more than socket buffers hold,
  // so a server whose client does not read has to stall.
  tv1::CountRequest req;
  req.set_count(1'000'000);
  req.set_text(std::string(4096, 't'));
  std::string body;
  AppendEnvelope(body, 0, req.SerializeAsString());
  // Written by hand so that the test holds the bare descriptor and decides that nothing is read.
  // Extra headers must bring their own line ending, as Content-Length follows them directly.
  std::string request =
      "POST /connecttest.v1.TestService/Count HTTP/1.1\r\nHost: x\r\n"
      "Content-Type: application/connect+proto\r\n" +
      std::string(extra_headers) + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
      body;
  // A failed ASSERT leaves only this helper; the calling test goes on.
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
}

// Polls (bounded) until the flag is set.
bool Eventually(const std::atomic<bool>& flag) {
  // 2000 turns of 10 ms give up after about 20 seconds.
  for (int i = 0; i < 2000 && !flag.load(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Read once more, so a flag set during the last sleep still counts.
  return flag.load();
}

// Gives each test its own handler, server and sockets, so counters such as echo_delaying start
// afresh.
class ServerTest : public ::testing::Test {
 protected:
  ServerTest() { tv1::Register(server_, handler_); }

  // A raw POST to the server over its Unix socket.
  http::ClientResponse Post(const std::string& path, const std::string& content_type,
                            std::string body, http::Headers extra = {}) {
    // A client for each call, so one case's connection is not carried into the next.
    http::Client client({.unix_socket = served_.socket()});
    http::ClientRequest req;
    req.method = "POST";
    req.url = "http://localhost" + path;
    req.headers = std::move(extra);
    // Set after the extra headers are taken over, so the type given as an argument is the one that
    // is sent.
    req.headers.Set("Content-Type", content_type);
    req.body = std::move(body);
    auto resp = client.Do(Bg(), req);
    // The text after << is evaluated only when the check fails, so error() is not asked of a good
    // result.
    EXPECT_TRUE(resp.has_value()) << resp.error().Message();
    // A failed request yields a default response, so the caller's own checks fail and nothing
    // dereferences a missing value.
    return resp.value_or(http::ClientResponse{});
  }

  // The end-of-stream of a raw stream response (its last envelope).
  EndStream LastEnvelope(const std::string& body, int* messages = nullptr) {
    // Accepts messages up to 1,048,576 bytes; a test with larger ones would need a higher bound.
    EnvelopeReader reader(1 << 20, base::Code::kInternal);
    reader.buffer() = body;
    std::optional<EndStream> end;
    int count = 0;
    while (true) {
      auto env = reader.Next();
      EXPECT_TRUE(env.has_value());
      // Leaves on a malformed envelope, already reported above, and at the end of the buffer.
      if (!env || !*env) break;
      if ((*env)->flags & kFlagEndStream) {
        auto parsed = ParseEndStream((*env)->payload);
        EXPECT_TRUE(parsed.has_value());
        if (parsed) end = std::move(*parsed);
      } else {
        // Counts data envelopes only, so a test can tell whether the handler sent anything before
        // the stream ended.
        ++count;
      }
    }
    if (messages) *messages = count;
    EXPECT_TRUE(end.has_value()) << "no end-of-stream envelope";
    // Without a closing envelope the test has failed already; the default value only lets it run
    // on.
    return end.value_or(EndStream{});
  }

  // The flags are free to choose, so tests can claim compression for plain bytes or set a bit the
  // protocol does not know.
  static std::string Enveloped(const google::protobuf::Message& m, uint8_t flags = 0) {
    std::string out;
    AppendEnvelope(out, flags, m.SerializeAsString());
    return out;
  }

  // Members are destroyed in reverse, so serving stops first, then the server goes, and the
  // handler it calls goes last.
  TestHandler handler_;
  Server server_;
  Served served_{server_};
};

TEST_F(ServerTest, UnaryOverUnixAndTcpWithBothCodecs) {
  struct Case {
    std::string name;
    std::shared_ptr<ClientConnection> conn;
  };
  std::vector<Case> cases = {
      {"unix proto", served_.UnixClient()},
      {"unix json", served_.UnixClient({.codec = JsonCodec()})},
      {"tcp proto", served_.TcpClient()},
      {"tcp json", served_.TcpClient({.codec = JsonCodec()})},
  };
  for (const auto& c : cases) {
    tv1::TestServiceClient client(c.conn);
    tv1::EchoRequest req;
    req.set_text("héllo");
    // Does not fit in 32 bits, so a truncated number would show. JSON carries 64-bit integers as
    // strings, which makes this a separate path for each codec.
    req.set_number(1LL << 40);
    // The length is given because the zero byte would end a C string. The bytes are not valid
    // UTF-8 either, so JSON has to encode them.
    req.set_payload(std::string("\0\xff", 2));
    for (int i = 0; i < 3; ++i) {  // kept-alive connections serve again
      auto resp = client.Echo(Bg(), req);
      ASSERT_TRUE(resp.has_value()) << c.name << ": " << resp.error().Message();
      EXPECT_EQ(resp->text(), "héllo") << c.name;
      EXPECT_EQ(resp->number(), 1LL << 40) << c.name;
      EXPECT_EQ(resp->payload(), std::string("\0\xff", 2)) << c.name;
    }
  }
}

TEST_F(ServerTest, JsonIsCanonicalAndUnknownFieldsAreIgnored) {
  auto resp = Post("/connecttest.v1.TestService/Echo", "application/json",
                   R"({"text":"a","number":"7","extra":1})");
  // The unknown field "extra" is dropped under the default options, and the number comes back as a
  // string, as the protobuf JSON mapping writes 64-bit integers.
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.headers.Value("Content-Type"), "application/json");
  EXPECT_EQ(resp.body, R"({"text":"a","number":"7"})");
  // Empty bodies read as empty messages (curl -d '' style clients).
  auto empty = Post("/connecttest.v1.TestService/Echo", "application/json; charset=utf-8", "");
  // The charset parameter does not matter: the codec is chosen by the media type alone.
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "{}");
}

TEST_F(ServerTest, HandlersSeeRequestHeadersAndSetMetadata) {
  // Zero bytes are a valid binary message with every field at its default, so the test is only
  // about headers.
  auto resp = Post("/connecttest.v1.TestService/Echo", "application/proto", "", {{"X-Echo", "v1"}});
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.headers.Value("X-Echoed"), "v1");
  // The handler sets a trailer; a unary reply shows it as a header with the "Trailer-" prefix.
  EXPECT_EQ(resp.headers.Value("Trailer-X-Echoed-Trailer"), "v1");
  // Only the contexts that the server builds for a call carry one, so a bare context has none.
  EXPECT_EQ(CurrentCall(Bg()), nullptr);
}

TEST_F(ServerTest, StrictJsonRefusesUnknownFields) {
  Server strict({.json_ignore_unknown_fields = false});
  TestHandler h;
  tv1::Register(strict, h);
  Served s(strict);
  tv1::TestServiceClient ok(s.UnixClient({.codec = JsonCodec()}));
  // A request without unknown fields passes first, so the 400 below can only come from the extra
  // one.
  EXPECT_TRUE(ok.Echo(Bg(), {}).has_value());
  // The raw client is needed because the generated one cannot send a field that its schema lacks.
  http::Client client({.unix_socket = s.socket()});
  auto resp = client.Do(Bg(), {.method = "POST",
                               .url = "http://localhost/connecttest.v1.TestService/Echo",
                               .headers = {{"Content-Type", "application/json"}},
                               .body = R"({"extra":1})"});
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->status, 400);
  auto err = ErrorFromJson(resp->body, base::Code::kUnknown);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->code(), base::Code::kInvalidArgument);
}

TEST_F(ServerTest, ServerStreamDeliversEveryMessageThenEnds) {
  for (auto conn : {served_.UnixClient(), served_.TcpClient({.codec = JsonCodec()})}) {
    tv1::TestServiceClient client(conn);
    tv1::CountRequest req;
    req.set_count(50);
    req.set_text("x");
    auto reader = client.Count(Bg(), req);
    ASSERT_TRUE(reader.has_value()) << reader.error().Message();
    int n = 0;
    // Next returns false both at a good end and at a failure, so the status is checked after the
    // loop.
    while (reader->Next()) {
      // Each index must equal the count so far, which catches lost, repeated and reordered
      // messages.
      EXPECT_EQ(reader->message().index(), n);
      EXPECT_EQ(reader->message().text(), "x");
      ++n;
    }
    EXPECT_TRUE(reader->status().has_value()) << reader->status().error().Message();
    EXPECT_EQ(n, 50);
  }
}

TEST_F(ServerTest, ServerStreamEndingInErrorKeepsTheSentMessages) {
  tv1::TestServiceClient client(served_.UnixClient());
  tv1::CountRequest req;
  req.set_count(10);
  // The handler stops with an error after four of ten messages, so the failure happens once status
  // 200 is already on the wire.
  req.set_fail_after(4);
  auto reader = client.Count(Bg(), req);
  ASSERT_TRUE(reader.has_value());
  int n = 0;
  while (reader->Next()) ++n;
  EXPECT_EQ(n, 4);
  ASSERT_FALSE(reader->status().has_value());
  EXPECT_EQ(reader->status().error().code(), base::Code::kAborted);
  EXPECT_EQ(reader->status().error().rpc_message(), "stopped after 4");
  // remote() tells an error that the server sent from one that the client made up itself, such as
  // a broken connection.
  EXPECT_TRUE(reader->status().error().remote());
}

TEST_F(ServerTest, ErrorsCarryCodeMessageAndDetails) {
  for (auto conn : {served_.UnixClient(), served_.UnixClient({.codec = JsonCodec()})}) {
    tv1::TestServiceClient client(conn);
    tv1::FailRequest req;
    req.set_code("not_found");
    req.set_message("no such thing");
    req.set_reason("gone");
    auto resp = client.Fail(Bg(), req);
    ASSERT_FALSE(resp.has_value());
    const base::Error& e = resp.error();
    EXPECT_EQ(e.code(), base::Code::kNotFound);
    EXPECT_EQ(e.rpc_message(), "no such thing");
    EXPECT_TRUE(e.remote());
    ASSERT_EQ(e.details().size(), 1u);
    EXPECT_EQ(e.details()[0].type, "connecttest.v1.FailDetail");
    tv1::FailDetail detail;
    // The detail travels as a type name and serialized bytes, so it has to parse back into the
    // original message.
    ASSERT_TRUE(detail.ParseFromString(e.details()[0].value));
    EXPECT_EQ(detail.reason(), "gone");
    EXPECT_EQ(detail.attempt(), 3);
  }
  // On the wire: the status of the code, JSON, base64 without padding.
  tv1::FailRequest req;
  req.set_code("permission_denied");
  req.set_message("m");
  req.set_reason("r");
  auto raw = Post("/connecttest.v1.TestService/Fail", "application/proto", req.SerializeAsString());
  EXPECT_EQ(raw.status, 403);
  EXPECT_EQ(raw.headers.Value("Content-Type"), "application/json");
  EXPECT_THAT(raw.body, HasSubstr(R"("code":"permission_denied")"));
  // No text in this error contains an equals sign, so one in the body would have to be base64
  // padding.
  EXPECT_THAT(raw.body, ::testing::Not(HasSubstr("=")));
}

TEST_F(ServerTest, AHandlerErrorThatIsNoRpcErrorIsUnknownWithItsText) {
  tv1::TestServiceClient client(served_.UnixClient());
  tv1::FailRequest req;
  // With no code in the request the handler returns a plain error. WireError makes it unknown and
  // keeps its text, and unknown maps to status 500.
  req.set_message("disk on fire");
  auto resp = client.Fail(Bg(), req);
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().code(), base::Code::kUnknown);
  EXPECT_EQ(resp.error().rpc_message(), "disk on fire");
  auto raw = Post("/connecttest.v1.TestService/Fail", "application/proto", req.SerializeAsString());
  EXPECT_EQ(raw.status, 500);
}

TEST_F(ServerTest, UnknownProcedureIs404AndUnimplementedForClients) {
  auto raw = Post("/connecttest.v1.TestService/Nope", "application/proto", "");
  EXPECT_EQ(raw.status, 404);
  // Built by hand, since the generated service has no such method. The server answers 404 in plain
  // text, which the client has to translate into an RPC code.
  Procedure nope{"/connecttest.v1.TestService/Nope", StreamType::kUnary, nullptr};
  tv1::EchoResponse out;
  auto s = served_.UnixClient()->Unary(Bg(), nope, tv1::EchoRequest(), &out);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().code(), base::Code::kUnimplemented);
  EXPECT_TRUE(s.error().remote());
  // Client streams are not served.
  auto collect = Post("/connecttest.v1.TestService/Collect", "application/connect+proto",
                      Enveloped(tv1::EchoRequest()));
  // The procedure is registered without a handler, so the path is known and the refusal comes as a
  // stream: status 200 and an error in the closing envelope.
  EXPECT_EQ(collect.status, 200);
  auto end = LastEnvelope(collect.body);
  ASSERT_TRUE(end.error.has_value());
  EXPECT_EQ(end.error->code(), base::Code::kUnimplemented);
}

TEST_F(ServerTest, WrongMethodOrContentTypeIsRefusedByHttpStatus) {
  http::Client client({.unix_socket = served_.socket()});
  auto get =
      client.Do(Bg(), {.method = "GET", .url = "http://localhost/connecttest.v1.TestService/Echo"});
  ASSERT_TRUE(get.has_value());
  // The path exists, so the method is at fault and not the address: 405 and not 404.
  EXPECT_EQ(get->status, 405);
  EXPECT_EQ(Post("/connecttest.v1.TestService/Echo", "text/plain", "x").status, 415);
  // Count is a stream and this is a unary type. Each is valid alone, but together they are
  // refused.
  EXPECT_EQ(Post("/connecttest.v1.TestService/Count", "application/proto", "").status, 415);
}

TEST_F(ServerTest, BadInputGetsTheProtocolsErrorAndTheServerKeepsServing) {
  tv1::EchoRequest echo;
  echo.set_text("t");
  // One row is a raw request and the error it must cause. A status of 200 also tells the loop
  // below to read the reply as a stream.
  struct Case {
    std::string name;
    std::string path;
    std::string type;
    std::string body;
    http::Headers headers;
    base::Code code;
    int status;  // unary: the HTTP status; streams: 200
  };
  // One MiB above the default message bound of 32 MiB.
  std::string big(33 * 1024 * 1024, 'a');
  // Flags 0 and a declared length of 0x7fffffff, about 2 GiB, with no payload behind it. The
  // declared length has to be refused at once, neither waited for nor allocated.
  std::string huge_envelope("\x00\x7f\xff\xff\xff", 5);
  std::string short_envelope;
  AppendEnvelope(short_envelope, 0, echo.SerializeAsString());
  // The prefix still promises the full length, so the payload is one byte short.
  short_envelope.pop_back();
  std::string two = Enveloped(echo) + Enveloped(echo);
  // A flag bit that is neither compression nor end-of-stream.
  std::string bad_flags = Enveloped(echo, 0x80);
  std::vector<Case> cases = {
      {"bad json",
       "/connecttest.v1.TestService/Echo",
       "application/json",
       "{\"text\":",
       {},
       base::Code::kInvalidArgument,
       400},
      {"json with invalid utf-8",
       "/connecttest.v1.TestService/Echo",
       "application/json",
       "{\"text\":\"\xff\"}",
       {},
       base::Code::kInvalidArgument,
       400},
      {"gzip sent as plain json",
       "/connecttest.v1.TestService/Echo",
       "application/json",
       Gzip("{\"text\":\"t\"}"),
       {},
       base::Code::kInvalidArgument,
       400},
      {"json of the wrong type",
       "/connecttest.v1.TestService/Echo",
       "application/json",
       R"({"number":"x"})",
       {},
       base::Code::kInvalidArgument,
       400},
      {"bad binary",
       "/connecttest.v1.TestService/Echo",
       "application/proto",
       "\xff\xff\xff",
       {},
       base::Code::kInvalidArgument,
       400},
      {"oversized unary",
       "/connecttest.v1.TestService/Echo",
       "application/proto",
       big,
       {},
       base::Code::kResourceExhausted,
       429},
      {"timeout letters",
       "/connecttest.v1.TestService/Echo",
       "application/proto",
       "",
       {{"Connect-Timeout-Ms", "soon"}},
       base::Code::kInvalidArgument,
       400},
      {"timeout eleven digits",
       "/connecttest.v1.TestService/Echo",
       "application/proto",
       "",
       {{"Connect-Timeout-Ms", "12345678901"}},
       base::Code::kInvalidArgument,
       400},
      {"timeout zero",
       "/connecttest.v1.TestService/Echo",
       "application/proto",
       "",
       {{"Connect-Timeout-Ms", "0"}},
       base::Code::kInvalidArgument,
       400},
      {"unknown compression",
       "/connecttest.v1.TestService/Echo",
       "application/proto",
       "x",
       {{"Content-Encoding", "br"}},
       base::Code::kUnimplemented,
       501},
      {"bad gzip",
       "/connecttest.v1.TestService/Echo",
       "application/proto",
       "not gzip",
       {{"Content-Encoding", "gzip"}},
       base::Code::kInvalidArgument,
       400},
      {"protocol version 2",
       "/connecttest.v1.TestService/Echo",
       "application/proto",
       "",
       {{"Connect-Protocol-Version", "2"}},
       base::Code::kInvalidArgument,
       400},
      {"stream short envelope",
       "/connecttest.v1.TestService/Count",
       "application/connect+proto",
       short_envelope,
       {},
       base::Code::kInvalidArgument,
       200},
      {"stream short header",
       "/connecttest.v1.TestService/Count",
       "application/connect+proto",
       std::string("\x00\x00", 2),
       {},
       base::Code::kInvalidArgument,
       200},
      {"stream no message",
       "/connecttest.v1.TestService/Count",
       "application/connect+proto",
       "",
       {},
       base::Code::kInvalidArgument,
       200},
      {"stream two messages",
       "/connecttest.v1.TestService/Count",
       "application/connect+proto",
       two,
       {},
       base::Code::kInvalidArgument,
       200},
      {"stream unknown flags",
       "/connecttest.v1.TestService/Count",
       "application/connect+proto",
       bad_flags,
       {},
       base::Code::kInvalidArgument,
       200},
      {"stream oversized envelope",
       "/connecttest.v1.TestService/Count",
       "application/connect+proto",
       huge_envelope,
       {},
       base::Code::kResourceExhausted,
       200},
      {"stream compressed without encoding",
       "/connecttest.v1.TestService/Count",
       "application/connect+proto",
       Enveloped(echo, kFlagCompressed),
       {},
       base::Code::kInvalidArgument,
       200},
      {"stream bad json",
       "/connecttest.v1.TestService/Count",
       "application/connect+json",
       [] {
         std::string s;
         // The envelope itself is well formed and only its payload is broken, so the failure must
         // come from the codec and not from the reader.
         AppendEnvelope(s, 0, "{nope");
         return s;
       }(),
       {},
       base::Code::kInvalidArgument,
       200},
      {"stream json with invalid utf-8",
       "/connecttest.v1.TestService/Count",
       "application/connect+json",
       [] {
         std::string s;
         // 0xc3 opens a two-byte UTF-8 sequence and 0x28 cannot continue it. Strict decoding must
         // refuse the text and not repair it.
         AppendEnvelope(s, 0, "{\"text\":\"\xc3\x28\"}");
         return s;
       }(),
       {},
       base::Code::kInvalidArgument,
       200},
      {"stream bad timeout",
       "/connecttest.v1.TestService/Count",
       "application/connect+proto",
       Enveloped(tv1::CountRequest()),
       {{"Connect-Timeout-Ms", "-5"}},
       base::Code::kInvalidArgument,
       200},
  };
  for (const auto& c : cases) {
    auto resp = Post(c.path, c.type, c.body, c.headers);
    EXPECT_EQ(resp.status, c.status) << c.name;
    std::optional<base::Error> err;
    // Streams hide their failure from the HTTP status, so the error is taken from the closing
    // envelope.
    if (c.status == 200) {
      int messages = 0;
      err = LastEnvelope(resp.body, &messages).error;
      // Every bad stream must be refused before the handler sends a message.
      EXPECT_EQ(messages, 0) << c.name;
    } else {
      // Errors are JSON even when the request was binary.
      EXPECT_EQ(resp.headers.Value("Content-Type"), "application/json") << c.name;
      err = ErrorFromJson(resp.body, base::Code::kUnknown);
    }
    ASSERT_TRUE(err.has_value()) << c.name << ": " << resp.body;
    EXPECT_EQ(err->code(), c.code) << c.name << ": " << err->Message();
  }
  tv1::TestServiceClient client(served_.UnixClient());
  // After all the bad input an ordinary call must still succeed on the same server.
  auto ok = client.Echo(Bg(), echo);
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(ok->text(), "t");
}

TEST_F(ServerTest, TimeoutBecomesTheHandlersDeadline) {
  tv1::TestServiceClient client(served_.UnixClient());
  tv1::EchoRequest req;
  // The handler would wait a minute, so an answer within the test's patience can only come from
  // the deadline.
  req.set_delay_ms(60'000);
  auto raw = Post("/connecttest.v1.TestService/Echo", "application/proto", req.SerializeAsString(),
                  {{"Connect-Timeout-Ms", "50"}});
  // Deadline exceeded maps to 504; the raw request shows that it is the server that gives up,
  // without any deadline on the client.
  EXPECT_EQ(raw.status, 504);
  auto err = ErrorFromJson(raw.body, base::Code::kUnknown);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->code(), base::Code::kDeadlineExceeded);
  // The client sends its context's deadline as the timeout.
  auto [ctx, cancel] = base::WithTimeout(Bg(), std::chrono::milliseconds(50));
  base::ScopedCancel end(cancel);
  // Client and server may both notice the deadline. Either way the code is the same, so the test
  // does not ask which of them was first.
  auto resp = client.Echo(ctx, req);
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().code(), base::Code::kDeadlineExceeded);
}

TEST_F(ServerTest, ClientCancellationEndsTheCallAtOnce) {
  tv1::TestServiceClient client(served_.UnixClient());
  tv1::EchoRequest req;
  req.set_delay_ms(60'000);
  auto [ctx, cancel] = base::WithCancel(Bg());
  // Cancelled once the handler is under way: a cancel before the request reached it would
  // leave no handler whose end the server could show.
  std::thread canceller([&, cancel = cancel] {
    // Waits up to about 20 seconds for the handler to start its delay, then cancels in any case so
    // the call below cannot block for long.
    for (int i = 0; i < 2000 && handler_.echo_delaying.load() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    cancel();
  });
  auto resp = client.Echo(ctx, req);
  // Joined before the first ASSERT: returning past a joinable std::thread would terminate the
  // process.
  canceller.join();
  ASSERT_EQ(handler_.echo_delaying.load(), 1);
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().code(), base::Code::kCanceled);
  // The client reports the cancellation itself and does not wait for the server to confirm it.
  EXPECT_FALSE(resp.error().remote());
  // The server notices the closed connection: the handler's context ends too.
  for (int i = 0; i < 10000 && handler_.echo_ended_early.load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(handler_.echo_ended_early.load(), 1);
}

TEST_F(ServerTest, ADisconnectingStreamClientEndsTheHandlersContext) {
  tv1::CountRequest req;
  req.set_count(3);
  // After its three messages the handler stays in the call until its context ends, so the
  // disconnect meets a handler that is not writing and cannot notice it by a failed send.
  req.set_hold(true);
  {
    auto [ctx, cancel] = base::WithCancel(Bg());
    tv1::TestServiceClient client(served_.UnixClient());
    auto reader = client.Count(ctx, req);
    ASSERT_TRUE(reader.has_value());
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(reader->Next());
    // The third message may arrive before the handler begins to hold, so the test waits for the
    // counter before it cancels.
    for (int i = 0; i < 10000 && handler_.holding.load() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(handler_.holding.load(), 1);
    cancel();
    EXPECT_FALSE(reader->Next());
    EXPECT_EQ(reader->status().error().code(), base::Code::kCanceled);
  }  // the reader goes, and with it the connection
  for (int i = 0; i < 10000 && handler_.held_ended.load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(handler_.held_ended.load(), 1);
  // The abandoned stream must not have harmed the server: a new connection is served as before.
  tv1::TestServiceClient client(served_.UnixClient());
  EXPECT_TRUE(client.Echo(Bg(), {}).has_value());
}

TEST_F(ServerTest, AStreamToAClientThatNeverReadsEndsAtItsTimeout) {
  int fd = DialUnix(served_.socket());
  // Nothing is read: the handler's writes stall once the socket's buffers are full, and must
  // give up when the call's deadline passes.
  StartUnreadCount(fd, "Connect-Timeout-Ms: 200\r\n");
  // The handler sets send_failed when a send returns an error. Since the socket stays open, only
  // the 200 ms timeout can make that happen.
  EXPECT_TRUE(Eventually(handler_.send_failed));
  ::close(fd);
}

TEST_F(ServerTest, OneClientConnectionServesManyThreadsAtOnce) {
  tv1::TestServiceClient client(served_.UnixClient());
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        // Each call has a text of its own, such as "3/17", so a reply delivered to the wrong
        // thread is noticed.
        std::string text = std::to_string(t) + "/" + std::to_string(i);
        // Even turns make unary calls and odd ones streams, so both kinds share the client at the
        // same time.
        if (i % 2 == 0) {
          tv1::EchoRequest req;
          req.set_text(text);
          auto resp = client.Echo(Bg(), req);
          if (resp && resp->text() == text) good.fetch_add(1);
          continue;
        }
        tv1::CountRequest req;
        req.set_count(3);
        req.set_text(text);
        auto reader = client.Count(Bg(), req);
        if (!reader) continue;
        int seen = 0;
        while (reader->Next()) seen += reader->message().text() == text ? 1 : 0;
        // A stream counts only if all three messages carried its own text and it ended without an
        // error.
        if (seen == 3 && reader->status().has_value()) good.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  // All 320 calls must be good; the threads only count, and the check is made once they have been
  // joined.
  EXPECT_EQ(good.load(), 8 * 40);
}

TEST_F(ServerTest, GzipBothWays) {
  tv1::EchoRequest req;
  // Well above the 1024-byte minimum, so the reply is large enough to be compressed.
  req.set_text(std::string(100'000, 'z'));
  // Unary: a gzipped request; the answer is gzipped because the client accepts it.
  auto raw =
      Post("/connecttest.v1.TestService/Echo", "application/proto", Gzip(req.SerializeAsString()),
           {{"Content-Encoding", "gzip"}, {"Accept-Encoding", "gzip"}});
  EXPECT_EQ(raw.status, 200);
  EXPECT_EQ(raw.headers.Value("Content-Encoding"), "gzip");
  // The raw client leaves the body compressed, so the test inflates it, with a bound above the
  // 100,000 characters expected.
  auto plain = Gunzip(raw.body, 1 << 20);
  ASSERT_TRUE(plain.has_value());
  tv1::EchoResponse out;
  ASSERT_TRUE(out.ParseFromString(*plain));
  EXPECT_EQ(out.text().size(), 100'000u);
  for (bool json : {false, true}) {
    // Here compression is the client library's work in both directions, and the test sees only
    // messages that must come back unchanged.
    ClientOptions o{.gzip_requests = true};
    if (json) o.codec = JsonCodec();
    tv1::TestServiceClient client(served_.UnixClient(o));
    auto resp = client.Echo(Bg(), req);
    ASSERT_TRUE(resp.has_value()) << resp.error().Message();
    EXPECT_EQ(resp->text(), req.text());
    tv1::CountRequest count;
    count.set_count(3);
    // Also above the minimum, so each message of the stream is large enough for its own envelope
    // to be compressed.
    count.set_text(std::string(5000, 'q'));
    auto reader = client.Count(Bg(), count);
    ASSERT_TRUE(reader.has_value());
    int n = 0;
    while (reader->Next()) {
      EXPECT_EQ(reader->message().text(), count.text());
      ++n;
    }
    EXPECT_TRUE(reader->status().has_value());
    EXPECT_EQ(n, 3);
  }
  // Streams compress per envelope.
  tv1::CountRequest count;
  count.set_count(2);
  count.set_text(std::string(5000, 'q'));
  auto stream = Post("/connecttest.v1.TestService/Count", "application/connect+proto",
                     Enveloped(count), {{"Connect-Accept-Encoding", "gzip"}});
  EXPECT_EQ(stream.headers.Value("Connect-Content-Encoding"), "gzip");
  // Guards the index below, which would be out of range for an empty body.
  ASSERT_GE(stream.body.size(), 1u);
  // The first byte of an envelope holds its flags, so this looks at the first message and not at
  // the closing envelope.
  EXPECT_EQ(stream.body[0] & kFlagCompressed, kFlagCompressed);
}

// Procedures declared never to block answer byte for byte what they answer on workers: both
// codecs, errors, and the calls that still go to a worker (compressed, or large).
TEST(NeverBlocksTest, AnswersAreTheSameAsOnWorkers) {
  TestHandler handler;
  // Both servers share one handler and differ only in the declarations, so any difference in the
  // answers comes from where the call runs.
  Server plain, declared;
  tv1::Register(plain, handler);
  tv1::Register(declared, handler);
  for (const Procedure* p :
       {&tv1::TestServiceProcedures::Echo(), &tv1::TestServiceProcedures::Fail(),
        &tv1::TestServiceProcedures::Count()}) {
    declared.NeverBlocks(*p);  // a stream's declaration is ignored
  }
  Served served_plain(plain), served_declared(declared);

  tv1::EchoRequest small;
  small.set_text("héllo");
  tv1::EchoRequest large;
  // Large enough to be meant for a worker even on the declared server. The case accepts gzip, so
  // its compressed bytes have to match as well.
  large.set_text(std::string(100'000, 'z'));
  tv1::FailRequest fail;
  fail.set_code("not_found");
  fail.set_message("no such thing");
  fail.set_reason("gone");
  tv1::CountRequest count;
  count.set_count(3);
  count.set_text("c");
  struct Case {
    std::string name, path, content_type, body;
    http::Headers headers;
  };
  std::vector<Case> cases = {
      {"proto", "Echo", "application/proto", small.SerializeAsString()},
      {"json", "Echo", "application/json", R"({"text":"héllo","number":"7"})"},
      {"large",
       "Echo",
       "application/proto",
       large.SerializeAsString(),
       {{"Accept-Encoding", "gzip"}}},
      {"gzipped",
       "Echo",
       "application/proto",
       Gzip(small.SerializeAsString()),
       {{"Content-Encoding", "gzip"}}},
      {"error", "Fail", "application/proto", fail.SerializeAsString()},
      {"bad message", "Echo", "application/proto", "\xff\xff"},
      {"stream", "Count", "application/connect+proto",
       [&] {
         std::string out;
         AppendEnvelope(out, 0, count.SerializeAsString());
         return out;
       }()},
  };
  for (const Case& c : cases) {
    std::vector<http::ClientResponse> answers;
    // Two servers with two requests each give four answers. The first one, from the plain server,
    // is the reference for the other three.
    for (const Served* served : {&served_plain, &served_declared}) {
      http::Client client({.unix_socket = served->socket()});
      http::ClientRequest req{.method = "POST",
                              .url = "http://localhost/connecttest.v1.TestService/" + c.path,
                              .headers = c.headers,
                              .body = c.body};
      req.headers.Set("Content-Type", c.content_type);
      for (int i = 0; i < 2; ++i) {  // the second on the kept-alive connection
        auto resp = client.Do(Bg(), req);
        ASSERT_TRUE(resp.has_value()) << c.name << ": " << resp.error().Message();
        answers.push_back(std::move(*resp));
      }
    }
    ASSERT_EQ(answers.size(), 4u);
    for (size_t i = 1; i < answers.size(); ++i) {
      EXPECT_EQ(answers[i].status, answers[0].status) << c.name << " " << i;
      EXPECT_EQ(answers[i].headers.Value("Content-Type"), answers[0].headers.Value("Content-Type"))
          << c.name << " " << i;
      EXPECT_EQ(answers[i].body, answers[0].body) << c.name << " " << i;
    }
    // Four empty bodies would also be equal, so this makes sure that there was something to
    // compare.
    EXPECT_NE(answers[0].body, "") << c.name;
  }
}

// Throws from inside the chain: on a unary call at once, on a stream after its first message.
class Thrower : public Interceptor {
 public:
  base::Result<MessagePtr> Unary(const base::Context&, const Call&, const Message&,
                                 const UnaryFunc&) override {
    // The byte 0xff is not valid UTF-8, so the exception's text cannot simply be copied into a
    // JSON reply.
    throw std::runtime_error("broken \xff invariant");
  }
  base::Status ServerStream(const base::Context& ctx, const Call& call, const Message& req,
                            MessageSink& sink, const StreamFunc& next) override {
    // Wraps the real sink so that the throw happens inside the handler's own call to Send, after
    // bytes have gone out.
    struct OneThenThrow : MessageSink {
      MessageSink& inner;
      int sent = 0;
      explicit OneThenThrow(MessageSink& s) : inner(s) {}
      base::Status Send(const Message& m) override {
        // The counter is compared before it grows: the first call sees 0 and passes, the second
        // sees 1 and throws. Exactly one message reaches the client.
        if (sent++ == 1) throw std::out_of_range("index \xfe past the end");
        return inner.Send(m);
      }
    } wrapped(sink);
    (void)call;
    // The wrapper is a local, which is enough because next has returned before it goes out of
    // scope.
    return next(ctx, req, wrapped);
  }
};

// A throw that leaves a handler is answered as a Connect internal error (valid JSON, valid
// UTF-8), never an empty 500, and it is logged; the server goes on serving.
TEST(ThrowTest, AThrowIsAnsweredAsInternalAndLogged) {
  std::vector<base::LogRecord> records;
  // The sink is called on the server's threads while the test runs on its own.
  std::mutex mu;
  // Replaces the sink for the whole process, so the old one is kept and put back once the calls
  // are done.
  base::LogSink old = base::SetLogSink([&](const base::LogRecord& r) {
    std::lock_guard lock(mu);
    records.push_back(r);
  });
  TestHandler handler;
  Server server;
  server.Use(std::make_shared<Thrower>());
  tv1::Register(server, handler);
  Served served(server);
  tv1::TestServiceClient client(served.UnixClient());
  tv1::EchoRequest echo;
  echo.set_text("t");
  // The second round shows that the first throw did not stop the server.
  for (int i = 0; i < 2; ++i) {
    auto unary = client.Echo(Bg(), echo);
    ASSERT_FALSE(unary.has_value());
    EXPECT_EQ(unary.error().code(), base::Code::kInternal) << unary.error().Message();
    EXPECT_THAT(unary.error().Message(), HasSubstr("the engine could not complete the request"));
  }
  http::Client raw({.unix_socket = served.socket()});
  auto resp = raw.Do(Bg(), {.method = "POST",
                            .url = "http://localhost/connecttest.v1.TestService/Echo",
                            .headers = {{"Content-Type", "application/json"}},
                            .body = "{}"});
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->status, 500);
  EXPECT_EQ(resp->headers.Value("Content-Type"), "application/json");
  // The body has to parse as an error, which an empty 500 or broken UTF-8 would not.
  ASSERT_TRUE(ErrorFromJson(resp->body, base::Code::kUnknown).has_value()) << resp->body;
  tv1::CountRequest count;
  count.set_count(3);
  auto stream = client.Count(Bg(), count);
  ASSERT_TRUE(stream.has_value());
  int n = 0;
  while (stream->Next()) ++n;
  // The message sent before the throw is kept, and the error arrives behind it in the closing
  // envelope.
  EXPECT_EQ(n, 1);
  ASSERT_FALSE(stream->status().has_value());
  EXPECT_EQ(stream->status().error().code(), base::Code::kInternal);
  base::SetLogSink(std::move(old));
  std::lock_guard lock(mu);
  int logged = 0;
  for (const auto& r : records) {
    // Other records may be logged at the same time, so only the server's own failure entry is
    // counted.
    if (r.level != base::LogLevel::kError || r.msg != "engine request failed") continue;
    ++logged;
    ASSERT_NE(r.Field("error"), nullptr);
    // Unary throws mention "invariant" and the stream's mentions "past": the log keeps the real
    // cause that the client is not shown.
    EXPECT_THAT(*r.Field("error"), ::testing::AnyOf(HasSubstr("invariant"), HasSubstr("past")));
  }
  EXPECT_EQ(logged, 4);  // three unary calls and the stream
}

// Decompressed messages share the byte budget: a bomb that needs more than is left is
// resource_exhausted (before the message bound), smaller ones pass, and every byte is returned.
TEST(BudgetTest, DecompressionPastTheBudgetIsResourceExhausted) {
  http::ByteBudget budget(4 * 1024 * 1024);
  TestHandler handler;
  // The server holds a pointer to the budget, which is declared first and so outlives it.
  Server server({.http = {.budget = &budget}});
  tv1::Register(server, handler);
  Served served(server);
  http::Client raw({.unix_socket = served.socket()});
  struct Case {
    size_t plain_bytes;
    int status;
  };
  // 8 MiB stay below the 32 MiB message bound but exceed the 4 MiB budget, so only the budget can
  // refuse them; 1 MiB fits both. A run of one letter compresses to very little, so the body as
  // sent is not what runs out.
  for (const Case& c : {Case{8 * 1024 * 1024, 429}, Case{1024 * 1024, 200}}) {
    tv1::EchoRequest req;
    req.set_text(std::string(c.plain_bytes, 'z'));
    auto resp = raw.Do(
        Bg(), {.method = "POST",
               .url = "http://localhost/connecttest.v1.TestService/Echo",
               .headers = {{"Content-Type", "application/proto"}, {"Content-Encoding", "gzip"}},
               .body = Gzip(req.SerializeAsString())});
    ASSERT_TRUE(resp.has_value());
    EXPECT_EQ(resp->status, c.status) << c.plain_bytes;
    if (c.status != 200) {
      auto err = ErrorFromJson(resp->body, base::Code::kUnknown);
      ASSERT_TRUE(err.has_value()) << resp->body;
      EXPECT_EQ(err->code(), base::Code::kResourceExhausted);
      // The wording tells a spent budget, which may pass on a second try, from a message that is
      // too large.
      EXPECT_THAT(err->Message(), HasSubstr("try again later"));
    }
  }
  tv1::CountRequest count;
  count.set_count(1);
  count.set_text(std::string(8 * 1024 * 1024, 'q'));
  std::string stream_body;
  AppendEnvelope(stream_body, kFlagCompressed, Gzip(count.SerializeAsString()));
  auto resp = raw.Do(Bg(), {.method = "POST",
                            .url = "http://localhost/connecttest.v1.TestService/Count",
                            .headers = {{"Content-Type", "application/connect+proto"},
                                        {"Connect-Content-Encoding", "gzip"}},
                            .body = stream_body});
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->status, 200);
  // The closing envelope holds JSON text, so the code can be found in the raw body without taking
  // the envelopes apart.
  EXPECT_THAT(resp->body, HasSubstr("resource_exhausted"));
  for (int i = 0; i < 2000 && budget.used() > 0; ++i) {  // the last connection may still be closing
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Refused and accepted calls alike must have returned their bytes; a lease that leaked would
  // leave the count above zero.
  EXPECT_EQ(budget.used(), 0u);
}

// Writes the order of events into a log shared by several recorders. The server finishes the reply
// after the chain has returned, so a call's entries are complete when the client sees its end.
class Recorder : public Interceptor {
 public:
  Recorder(std::string name, std::vector<std::string>& log) : name_(std::move(name)), log_(log) {}
  base::Status CheckRequest(const base::Context&, const Call& call, const Message&) override {
    log_.push_back(name_ + " check " + std::string(call.procedure.method_name()));
    return {};
  }
  base::Result<MessagePtr> Unary(const base::Context& ctx, const Call& call, const Message& req,
                                 const UnaryFunc& next) override {
    log_.push_back(name_ + " in");
    // Added on the way in, before the handler runs, and through a const Call: the header sets
    // behind it can still be changed.
    call.response_headers.Add("X-Seen", name_);
    auto r = next(ctx, req);
    log_.push_back(name_ + " out");
    return r;
  }
  base::Status ServerStream(const base::Context& ctx, const Call& call, const Message& req,
                            MessageSink& sink, const StreamFunc& next) override {
    log_.push_back(name_ + " stream in");
    // Trailers are sent last, yet they are added on the way in here, so their order follows the
    // chain from the outside inwards.
    call.response_trailers.Add("X-Trailer", name_);
    auto r = next(ctx, req, sink);
    log_.push_back(name_ + " stream out");
    return r;
  }

 private:
  std::string name_;
  std::vector<std::string>& log_;
};

TEST(InterceptorTest, RunOutermostFirstAndChecksRunInnermost) {
  std::vector<std::string> log;
  Server server;
  TestHandler handler;
  server.Use(std::make_shared<Recorder>("a", log));
  server.Use(std::make_shared<Recorder>("b", log));
  tv1::Register(server, handler);
  Served served(server);
  tv1::TestServiceClient client(served.UnixClient());
  ASSERT_TRUE(client.Echo(Bg(), {}).has_value());
  // Both wrappers are entered before any check runs. The checks then go in the order of
  // registration, and the wrappers are left in reverse.
  EXPECT_THAT(log, ElementsAre("a in", "b in", "a check Echo", "b check Echo", "b out", "a out"));
  log.clear();
  tv1::CountRequest req;
  req.set_count(1);
  auto reader = client.Count(Bg(), req);
  ASSERT_TRUE(reader.has_value());
  // Reads to the end: the trailers come with the closing envelope, and the last log entries are
  // written just before it.
  while (reader->Next()) {
  }
  EXPECT_TRUE(reader->status().has_value());
  EXPECT_THAT(reader->trailers().GetAll("X-Trailer"), ElementsAre("a", "b"));
  EXPECT_THAT(log, ElementsAre("a stream in", "b stream in", "a check Count", "b check Count",
                               "b stream out", "a stream out"));
}

TEST(InterceptorTest, ACheckRefusesBeforeTheHandlerAndLaterInterceptorsReplaceErrors) {
  Server server;
  TestHandler handler;
  std::atomic<int> mapped{0};
  // Outermost: refuses requests whose text is "bad" (as the validator does).
  server.Use(MakeInterceptor(
      {.check = [](const base::Context&, const Call&, const Message& m) -> base::Status {
        // The check sees every kind of request, so it looks the field up by name and lets messages
        // without a "text" pass.
        const auto* d = m.GetDescriptor()->FindFieldByName("text");
        if (d && m.GetReflection()->GetString(m, d) == "bad") {
          return base::Fail(base::Error::Rpc(base::Code::kInvalidArgument, "text is bad"));
        }
        return {};
      }}));
  // Inner: while "refusing", every error becomes failed_precondition.
  std::atomic<bool> refusing{false};
  // Registered second and therefore inner, but the checks run further in still, so the outer
  // interceptor's refusals pass through this mapping too.
  server.Use(MakeInterceptor(
      {.map_error = [&](const base::Context&, const Call&, base::Error e) -> base::Error {
        ++mapped;
        if (refusing.load()) return base::Error::Rpc(base::Code::kFailedPrecondition, "old");
        return e;
      }}));
  tv1::Register(server, handler);
  Served served(server);
  tv1::TestServiceClient client(served.UnixClient());

  tv1::EchoRequest bad;
  bad.set_text("bad");
  auto r = client.Echo(Bg(), bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), base::Code::kInvalidArgument);
  EXPECT_EQ(r.error().rpc_message(), "text is bad");

  tv1::CountRequest bad_count;
  bad_count.set_count(5);
  bad_count.set_text("bad");
  auto reader = client.Count(Bg(), bad_count);
  // Opening the stream succeeds even though the call is refused, because the refusal comes in the
  // closing envelope and shows up on the first Next.
  ASSERT_TRUE(reader.has_value());
  EXPECT_FALSE(reader->Next());  // refused before anything is streamed
  EXPECT_EQ(reader->status().error().code(), base::Code::kInvalidArgument);

  // From here on the same refusals come back with the replaced code, which proves that the inner
  // interceptor sees them.
  refusing = true;
  r = client.Echo(Bg(), bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), base::Code::kFailedPrecondition);
  reader = client.Count(Bg(), bad_count);
  ASSERT_TRUE(reader.has_value());
  EXPECT_FALSE(reader->Next());
  EXPECT_EQ(reader->status().error().code(), base::Code::kFailedPrecondition);
  tv1::FailRequest fail;
  fail.set_code("not_found");
  EXPECT_EQ(client.Fail(Bg(), fail).error().code(), base::Code::kFailedPrecondition);
  // Successes pass untouched.
  EXPECT_TRUE(client.Echo(Bg(), {}).has_value());
  // Two refused Echo calls, two refused Count calls and one Fail make five; the successful Echo
  // does not run the mapping.
  EXPECT_EQ(mapped.load(), 5);
}

TEST(InterceptorTest, ClientInterceptorsAndHeadersHook) {
  Server server;
  TestHandler handler;
  std::string seen_auth;
  server.Use(MakeInterceptor(
      {.check = [&](const base::Context&, const Call& call, const Message&) -> base::Status {
        // Stored by the server's check and compared after the reply has come, so the value was
        // written before it is read.
        seen_auth = std::string(call.request_headers.Value("Authorization"));
        call.response_trailers.Add("X-Done", "yes");
        return {};
      }}));
  tv1::Register(server, handler);
  Served served(server);

  class Tagger : public ClientInterceptor {
   public:
    base::Result<MessagePtr> Unary(const base::Context& ctx, ClientCall& call, const Message& req,
                                   const ClientUnaryFunc& next) override {
      call.request_headers.Add("X-Tag", "t");
      auto r = next(ctx, req);
      // The server's trailers exist only once next has returned; before that the value would be
      // empty.
      trailer = std::string(call.response_trailers.Value("X-Done"));
      // Replaces whatever error comes from further in, so a later test for the original text shows
      // whether an error passed through here.
      if (!r) return base::Fail(base::Error::Rpc(base::Code::kAborted, "replaced"));
      return r;
    }
    std::string trailer;
  };
  auto tagger = std::make_shared<Tagger>();
  int hook_calls = 0;
  auto conn = served.UnixClient(
      {.interceptors = {tagger},
       .headers = [&](const base::Context&, const Procedure& p, http::Headers& h) -> base::Status {
         ++hook_calls;
         // Fails for a single method, so one connection shows both a hook that adds a header and
         // one that stops the call.
         if (p.method_name() == "Fail") return base::Fail(base::Error("no token"));
         h.Set("Authorization", "Bearer abc");
         return {};
       }});
  tv1::TestServiceClient client(conn);
  ASSERT_TRUE(client.Echo(Bg(), {}).has_value());
  EXPECT_EQ(seen_auth, "Bearer abc");
  EXPECT_EQ(tagger->trailer, "yes");
  auto f = client.Fail(Bg(), {});
  ASSERT_FALSE(f.has_value());
  // The hook's own text arrives and not "replaced", so its failure did not come back through the
  // interceptor's next.
  EXPECT_EQ(f.error().Message(), "no token");
  // One call for Echo and one for Fail: the hook runs once per call.
  EXPECT_EQ(hook_calls, 2);
}

TEST(ShutdownTest, WaitsForCallsInFlightAndReportsTheDeadline) {
  Server server;
  TestHandler handler;
  tv1::Register(server, handler);
  // Held by pointer so that the test can end serving at a chosen moment while the server object
  // stays.
  auto served = std::make_unique<Served>(server);
  tv1::TestServiceClient client(served->UnixClient());
  ASSERT_TRUE(client.Echo(Bg(), {}).has_value());  // an idle kept-alive connection
  tv1::CountRequest hold;
  hold.set_count(1);
  hold.set_hold(true);
  auto reader = client.Count(Bg(), hold);
  ASSERT_TRUE(reader.has_value());
  // Having the first message proves that the handler is running, so Shutdown meets a call that is
  // really in flight.
  ASSERT_TRUE(reader->Next());
  auto [ctx, cancel] = base::WithTimeout(Bg(), std::chrono::milliseconds(100));
  base::ScopedCancel end(cancel);
  auto s = server.Shutdown(ctx);
  ASSERT_FALSE(s.has_value());
  // The held call does not end by itself, so the 100 ms run out and Shutdown returns its context's
  // error.
  EXPECT_TRUE(s.error().Is(base::kDeadlineExceeded));
  served.reset();  // closes the held stream
  // The stream was cut off without its closing envelope, so reading ends here and does not wait.
  EXPECT_FALSE(reader->Next());
}

TEST(ShutdownTest, AStreamThatNobodyReadsKeepsShutdownToItsDeadlineAndEndsOnClose) {
  Server server;
  TestHandler handler;
  tv1::Register(server, handler);
  auto served = std::make_unique<Served>(server);
  int fd = DialUnix(served->socket());
  StartUnreadCount(fd);
  char head[64];
  // Up to 64 bytes are taken only to know that the reply has started; the rest stays unread so
  // that the server's writes fill the buffers.
  ASSERT_GT(::recv(fd, head, sizeof head, 0), 0);  // the stream has begun; nothing more is read
  auto [ctx, cancel] = base::WithTimeout(Bg(), std::chrono::milliseconds(100));
  base::ScopedCancel end(cancel);
  auto s = server.Shutdown(ctx);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().Is(base::kDeadlineExceeded));
  EXPECT_FALSE(handler.send_failed.load());  // no deadline of its own: still writing
  served.reset();                            // closes every connection
  // Closing the connections has to wake a write that is stalled, or the handler would stay in it
  // for good.
  EXPECT_TRUE(Eventually(handler.send_failed));
  ::close(fd);
}

TEST(ShutdownTest, ReturnsOnceIdle) {
  Server server;
  TestHandler handler;
  tv1::Register(server, handler);
  Served served(server);
  tv1::TestServiceClient client(served.UnixClient());
  ASSERT_TRUE(client.Echo(Bg(), {}).has_value());
  // Thirty seconds are far more than an idle server needs, so success means that Shutdown returned
  // because nothing was in flight, although the Echo call may have left a connection open.
  auto [ctx, cancel] = base::WithTimeout(Bg(), std::chrono::seconds(30));
  base::ScopedCancel end(cancel);
  EXPECT_TRUE(server.Shutdown(ctx).has_value());
  auto after = client.Echo(Bg(), {});
  ASSERT_FALSE(after.has_value());
  // No server answers any more, so the client makes this error itself and it is not remote.
  EXPECT_EQ(after.error().code(), base::Code::kUnavailable);
  EXPECT_FALSE(after.error().remote());
}

TEST(ClientTest, PlainHttpStatusesAndBrokenStreams) {
  Server server;
  // With no procedure registered every path goes to the fallback, which here plays a proxy or a
  // faulty server that does not speak Connect properly.
  server.SetFallback([](const base::Context&, http::Request& req, http::ResponseWriter& w) {
    std::string_view p = req.path();
    if (p == "/connecttest.v1.TestService/Echo") {
      w.SetStatus(503);
      w.headers().Set("Content-Type", "text/html");
      (void)w.Send("<html>down</html>");
    } else if (p == "/connecttest.v1.TestService/Count") {
      w.headers().Set("Content-Type", "application/connect+proto");
      tv1::CountResponse m;
      m.set_index(0);
      std::string env;
      // A complete and valid data envelope, so the only fault in the stream is its missing end.
      AppendEnvelope(env, 0, m.SerializeAsString());
      (void)w.Write(env);  // and no end-of-stream
    } else {
      // Reached by the Fail call: an error status with an empty body, from which the client has to
      // derive a code by itself.
      w.SetStatus(400);
      (void)w.Send("");
    }
  });
  Served served(server);
  tv1::TestServiceClient client(served.UnixClient());
  auto r = client.Echo(Bg(), {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), base::Code::kUnavailable);
  // The HTML body is no Connect error, so the client takes the code from status 503 and the text
  // from its reason phrase.
  EXPECT_EQ(r.error().rpc_message(), "Service Unavailable");
  EXPECT_TRUE(r.error().remote());
  EXPECT_EQ(client.Fail(Bg(), {}).error().code(), base::Code::kInternal);
  auto reader = client.Count(Bg(), {});
  ASSERT_TRUE(reader.has_value());
  EXPECT_TRUE(reader->Next());
  // The message that arrived is delivered, and only the next read reports that the stream broke
  // off. A missing end must not pass for a normal one.
  EXPECT_FALSE(reader->Next());
  ASSERT_FALSE(reader->status().has_value());
  EXPECT_EQ(reader->status().error().code(), base::Code::kInternal);
  EXPECT_THAT(reader->status().error().rpc_message(), HasSubstr("end-of-stream"));
}

}  // namespace
}  // namespace ostrel::rpc

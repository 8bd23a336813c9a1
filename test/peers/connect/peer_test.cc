// Our Connect server and client against connect-node (see client.mjs and server.mjs).
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "rpc/client.h"
#include "rpc/server.h"
#include "rpc/test_service_test.h"

// The tests run both directions over a Unix socket: a node script calls our server and reports
// through its exit status and output, and our client calls a node server. Node owns such a process
// and gathers what it prints, which serves both to wait for readiness and to explain a failure. In
// the ConnectNodeServer fixture each test first checks that the peer said it was ready, then
// builds connections with the options it needs. The calls are repeated in the binary and the JSON
// codec where the encoding matters.
extern char** environ;

namespace ostrel::rpc {
namespace {

using ::testing::HasSubstr;
using testing::Served;
using testing::TestHandler;
namespace tv1 = ::connecttest::v1;

base::Context Bg() { return base::Context::Background(); }

// A node process with its standard input and output on pipes (stderr joins stdout).
class Node {
 public:
  explicit Node(std::vector<std::string> args) {
    int in[2], out[2];
    // Close-on-exec keeps the pipes' own descriptors out of the child; dup2 clears the flag on the
    // copies at 0, 1 and 2. If the child inherited the write end of its own input, it would never
    // see that input end.
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    // The script names, such as client.mjs, are relative, so the child has to start in the peer's
    // directory.
    posix_spawn_file_actions_addchdir_np(&fa, PEER_DIR);
    args.insert(args.begin(), NODE);
    std::vector<char*> argv;
    // The pointers lead into the strings of args, which must not change from here until the spawn.
    // The list ends with a null pointer, as exec requires.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, NODE, &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    // The parent's copies of the child's ends are closed by now. Holding on to the output's write
    // end would keep read from ever reporting the end.
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~Node() {
    // After Wait both stdin_ and pid_ are -1, so nothing is closed twice and no process that is
    // already reaped is signalled.
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(stdout_);
  }

  // Reads output until `line` appears or the output ends.
  bool WaitFor(std::string_view line) {
    char buf[4096];
    // The search covers everything gathered so far, so a line split over two reads is found, as is
    // one that arrived during an earlier call.
    while (output_.find(line) == std::string::npos) {
      ssize_t n = ::read(stdout_, buf, sizeof buf);
      if (n <= 0) return false;
      output_.append(buf, n);
    }
    return true;
  }
  // Waits for the exit; returns the status and keeps the whole output.
  int Wait() {
    ::close(stdin_);
    // Closing the input tells a child that reads it to finish; the -1 keeps the destructor from
    // closing a number that may belong to another file by then.
    stdin_ = -1;
    // A NUL byte is not expected in the text output, so this reads until the pipe ends. Draining
    // comes before waitpid because a child blocked on a full pipe would never exit. The string is
    // built with a length, as an empty one would be found at once.
    WaitFor(std::string(1, '\0'));  // to the end
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    // An exit code is passed on as it is; a child ended by a signal gives -1, which no exit code
    // equals.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  const std::string& output() const { return output_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string output_;
};

TEST(ConnectNodeClient, CallsOurServer) {
  Server server;
  TestHandler handler;
  // Refuses streams whose text is "bad", as the request validator does.
  server.Use(MakeInterceptor(
      {.check = [](const base::Context&, const Call&, const Message& m) -> base::Status {
        // Messages of other types cast to null and pass, so only a CountRequest with this text is
        // refused.
        if (auto* c = dynamic_cast<const tv1::CountRequest*>(&m); c && c->text() == "bad") {
          return base::Fail(base::Error::Rpc(base::Code::kInvalidArgument, "text: bad"));
        }
        return {};
      }}));
  tv1::Register(server, handler);
  // Declared after the server and the handler and therefore destroyed before them.
  Served served(server);
  Node node({"client.mjs", served.socket()});
  int status = node.Wait();
  EXPECT_EQ(status, 0) << node.output();
  // The word shows that the script got to its end; a status of 0 alone would also come from one
  // that did nothing.
  EXPECT_THAT(node.output(), HasSubstr("ok"));
}

class ConnectNodeServer : public ::testing::Test {
 protected:
  // Members are initialized in the order of their declaration, so dir_, socket_ and node_ must
  // stay in that order: each is built from the one before.
  ConnectNodeServer()
      : dir_(testing::TempDir()), socket_(dir_ + "/node.sock"), node_({"server.mjs", socket_}) {
    // A constructor cannot use ASSERT, so the result is kept and each test checks it first,
    // printing the peer's output if it did not start.
    ready_ = node_.WaitFor("ready");
  }
  ~ConnectNodeServer() override { std::filesystem::remove_all(dir_); }

  std::shared_ptr<ClientConnection> Conn(ClientOptions o = {}) {
    o.base_url = "http://localhost";
    // The connection goes through this socket; the localhost URL supplies the scheme and host of
    // the request.
    o.http_options.unix_socket = socket_;
    return std::make_shared<ClientConnection>(std::move(o));
  }

  std::string dir_;
  std::string socket_;
  Node node_;
  bool ready_ = false;
};

TEST_F(ConnectNodeServer, UnaryAndServerStreamInBothCodecs) {
  ASSERT_TRUE(ready_) << node_.output();
  for (auto codec : {ProtoCodec(), JsonCodec()}) {
    tv1::TestServiceClient client(Conn({.codec = codec}));
    tv1::EchoRequest req;
    req.set_text("héllo");
    // This is -1152921504606846976, beyond the 2^53 up to which JavaScript numbers hold every
    // integer.
    req.set_number(-(1LL << 60));
    // The length keeps the leading NUL byte, and 0xff is not valid UTF-8, so the payload survives
    // only if it is handled as bytes and not as text.
    req.set_payload(std::string("\0\xff", 2));
    auto resp = client.Echo(Bg(), req);
    ASSERT_TRUE(resp.has_value()) << codec->name() << ": " << resp.error().Message();
    EXPECT_EQ(resp->text(), "héllo");
    EXPECT_EQ(resp->number(), -(1LL << 60));
    EXPECT_EQ(resp->payload(), std::string("\0\xff", 2));

    tv1::CountRequest count;
    count.set_count(25);
    count.set_text("n");
    auto reader = client.Count(Bg(), count);
    ASSERT_TRUE(reader.has_value()) << reader.error().Message();
    int n = 0;
    while (reader->Next()) EXPECT_EQ(reader->message().index(), n++);
    // The status tells a complete stream from a broken one once Next has returned false; the
    // trailers are read after that as well.
    EXPECT_TRUE(reader->status().has_value()) << reader->status().error().Message();
    EXPECT_EQ(n, 25);
    EXPECT_EQ(reader->trailers().Value("x-count"), "25");

    // The request still asks for 25 messages, but the peer stops after 5. Those 5 must be
    // delivered before the error shows in the status.
    count.set_fail_after(5);
    reader = client.Count(Bg(), count);
    ASSERT_TRUE(reader.has_value());
    n = 0;
    while (reader->Next()) ++n;
    EXPECT_EQ(n, 5);
    ASSERT_FALSE(reader->status().has_value());
    EXPECT_EQ(reader->status().error().code(), base::Code::kAborted);
    EXPECT_EQ(reader->status().error().rpc_message(), "stopped");
    EXPECT_TRUE(reader->status().error().remote());
  }
}

TEST_F(ConnectNodeServer, HeadersAndTrailersOfUnaryCalls) {
  ASSERT_TRUE(ready_) << node_.output();
  class Look : public ClientInterceptor {
   public:
    base::Result<MessagePtr> Unary(const base::Context& ctx, ClientCall& call, const Message& req,
                                   const ClientUnaryFunc& next) override {
      // The response's headers and trailers are copied after next returns, since they exist only
      // once the call is done. The test keeps its own pointer to the interceptor to read them
      // afterwards.
      auto r = next(ctx, req);
      header = std::string(call.response_headers.Value("x-peer"));
      trailer = std::string(call.response_trailers.Value("x-trailer"));
      return r;
    }
    std::string header, trailer;
  };
  auto look = std::make_shared<Look>();
  tv1::TestServiceClient client(Conn({.interceptors = {look}}));
  ASSERT_TRUE(client.Echo(Bg(), {}).has_value());
  EXPECT_EQ(look->header, "node");
  EXPECT_EQ(look->trailer, "t");
}

TEST_F(ConnectNodeServer, ErrorsWithDetailsAndPlainStatuses) {
  ASSERT_TRUE(ready_) << node_.output();
  for (auto codec : {ProtoCodec(), JsonCodec()}) {
    tv1::TestServiceClient client(Conn({.codec = codec}));
    tv1::FailRequest req;
    req.set_code("permission_denied");
    req.set_message("not yours");
    req.set_reason("owner");
    auto resp = client.Fail(Bg(), req);
    ASSERT_FALSE(resp.has_value());
    const base::Error& e = resp.error();
    EXPECT_EQ(e.code(), base::Code::kPermissionDenied);
    EXPECT_EQ(e.rpc_message(), "not yours");
    EXPECT_TRUE(e.remote());
    ASSERT_EQ(e.details().size(), 1u);
    EXPECT_EQ(e.details()[0].type, "connecttest.v1.FailDetail");
    tv1::FailDetail d;
    // A detail travels as a type name and serialized bytes, so the bytes are parsed here whichever
    // codec carried the error.
    ASSERT_TRUE(d.ParseFromString(e.details()[0].value));
    EXPECT_EQ(d.reason(), "owner");
    // The request sets no attempt, so the 3 comes from the peer.
    EXPECT_EQ(d.attempt(), 3);
  }
  // An HTTP status without a Connect body: the code of the status, its text as the message.
  Procedure plain{"/connecttest.v1.TestService/Plain", StreamType::kUnary, nullptr};
  tv1::EchoResponse out;
  // The call is made on the connection with a procedure written by hand, which allows paths chosen
  // freely for the test.
  auto s = Conn()->Unary(Bg(), plain, tv1::EchoRequest(), &out);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().code(), base::Code::kUnavailable);
  EXPECT_EQ(s.error().rpc_message(), "Bad Gateway");
  EXPECT_TRUE(s.error().remote());
  // A procedure the peer does not have.
  Procedure missing{"/connecttest.v1.TestService/Missing", StreamType::kUnary, nullptr};
  auto m = Conn()->Unary(Bg(), missing, tv1::EchoRequest(), &out);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().code(), base::Code::kUnimplemented);
}

TEST_F(ConnectNodeServer, GzipBothWays) {
  ASSERT_TRUE(ready_) << node_.output();
  class Look : public ClientInterceptor {
   public:
    base::Result<MessagePtr> Unary(const base::Context& ctx, ClientCall& call, const Message& req,
                                   const ClientUnaryFunc& next) override {
      auto r = next(ctx, req);
      encoding = std::string(call.response_headers.Value("Content-Encoding"));
      return r;
    }
    std::string encoding;
  };
  auto look = std::make_shared<Look>();
  tv1::TestServiceClient client(Conn({.gzip_requests = true, .interceptors = {look}}));
  tv1::EchoRequest req;
  // One letter repeated 50,000 times shrinks greatly under gzip, and the echo must still return it
  // whole.
  req.set_text(std::string(50'000, 'g'));
  auto resp = client.Echo(Bg(), req);
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(resp->text(), req.text());
  EXPECT_EQ(look->encoding, "gzip");

  tv1::CountRequest count;
  count.set_count(3);
  count.set_text(std::string(20'000, 'h'));
  auto reader = client.Count(Bg(), count);
  ASSERT_TRUE(reader.has_value()) << reader.error().Message();
  // In a Connect stream the messages are compressed one by one, and this header names the method;
  // Content-Encoding, checked above, belongs to the unary body.
  EXPECT_EQ(reader->headers().Value("Connect-Content-Encoding"), "gzip");
  int n = 0;
  while (reader->Next()) {
    EXPECT_EQ(reader->message().text(), count.text());
    ++n;
  }
  EXPECT_TRUE(reader->status().has_value()) << reader->status().error().Message();
  EXPECT_EQ(n, 3);
}

}  // namespace
}  // namespace ostrel::rpc

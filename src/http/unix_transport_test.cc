// The plain requests of a Unix-socket client on its own kept connections: what goes out, the
// answers' framings, a kept connection the peer closed, and the waits the context ends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/client.h"
#include "http/server.h"

namespace ostrel::http {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

base::Context Bg() { return base::Context::Background(); }

// One send may take just part of the bytes, so the loop goes on from what is left. MSG_NOSIGNAL
// makes a write to a client that has gone fail with an error, where SIGPIPE would end the whole
// test process. An empty `s` is true without a send.
bool WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Writes `s` in pieces of `piece` bytes, each once the reader has taken the one before, so that
// each piece comes to it in a read of its own.
bool WriteInPieces(int fd, std::string_view s, size_t piece) {
  while (!s.empty()) {
    // The last piece may be shorter: 10 bytes in pieces of 4 go out as 4, 4 and 2.
    size_t n = std::min(piece, s.size());
    if (!WriteAll(fd, s.substr(0, n))) return false;
    s.remove_prefix(n);
    // The limit starts anew for each piece. Without it a client that stops reading, but stays
    // connected, would hold the peer's thread here and the destructor's join with it.
    auto give_up = std::chrono::steady_clock::now() + 10s;
    int queued = 0;
    // On a Unix socket SIOCOUTQ tells how much of what was sent is still unread, so zero means
    // that the reader has taken the piece. A failing ioctl also ends the wait and lets the next
    // piece go out.
    while (::ioctl(fd, SIOCOUTQ, &queued) == 0 && queued > 0) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::sleep_for(20us);
    }
  }
  return true;
}

// A peer on a Unix socket that takes one connection at a time and hands each request read
// from it (head and Content-Length body) to a script, which answers on the socket and says
// whether the connection goes on. It records every request and counts the connections.
class ScriptedPeer {
 public:
  // `answer(fd, request, n)`: n counts the requests from 0 over all connections.
  using Script = std::function<bool(int fd, const std::string& request, int n)>;

  // The socket listens before the constructor returns, so a client may connect at once: its
  // connection waits in the backlog until the thread accepts it.
  explicit ScriptedPeer(Script answer) : answer_(std::move(answer)) {
    // The process id keeps test processes that run side by side apart, and the counter keeps apart
    // the peers of one process.
    dir_ = testing::TempDir() + "/unix-transport-" + std::to_string(::getpid()) + "-" +
           std::to_string(next_id_++);
    std::filesystem::create_directories(dir_);
    path_ = dir_ + "/peer.sock";
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The copy stops one byte short of the array, and `a` starts zeroed, so the path ends with a
    // NUL.
    std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
    EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listen_fd_, 16), 0);
    EXPECT_EQ(::pipe(stop_), 0);
    // The thread starts last, since Run uses the listening socket and the stop pipe from its first
    // step.
    thread_ = std::thread([this] { Run(); });
  }
  // The byte in the pipe wakes a thread that sits in Wait. A script blocked in a recv of its own
  // doesn't see it and returns when its client closes, which is why the tests declare the Client
  // after the peer: it is destroyed first. The descriptors are closed after the join, because the
  // thread polls them until then.
  ~ScriptedPeer() {
    char one = 1;
    EXPECT_EQ(::write(stop_[1], &one, 1), 1);
    thread_.join();
    ::close(listen_fd_);
    ::close(stop_[0]);
    ::close(stop_[1]);
    std::filesystem::remove_all(dir_);
  }

  const std::string& path() const { return path_; }
  int connections() const { return connections_.load(); }
  // Hands out a copy made under the lock, so a test can look through it while the peer's thread
  // goes on recording.
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  // Waits until `fd` is readable; false once the peer is stopped.
  bool Wait(int fd) {
    // The stop pipe is polled along with `fd`. Nothing reads its byte, so once written it stays
    // readable, and both the Wait in Serve and the next one in Run return false.
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    // A poll that fails, as when a signal interrupts it, is made again.
    while (::poll(p, 2, -1) < 0) {
    }
    // The stop wins even if `fd` is readable too. A hangup of `fd` counts as readable here, and
    // the recv that follows then finds the end.
    return !(p[1].revents & POLLIN);
  }

  // Serves a connection to its end before it accepts another. A second connection can be made
  // meanwhile, but its requests get no answer until the first is closed, so a client that leaked a
  // connection would make a later call on a new one hang.
  void Run() {
    while (Wait(listen_fd_)) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // Counted before any request is read, so that a test holding an answer finds its connection
      // in the count.
      ++connections_;
      Serve(fd);
      ::close(fd);
    }
  }

  void Serve(int fd) {
    // Lives as long as the connection: what a recv brought beyond one request stays here as the
    // start of the next.
    std::string buf;
    char chunk[4096];
    while (true) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        if (!Wait(fd)) return;
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return;
        buf.append(chunk, static_cast<size_t>(n));
      }
      size_t length = 0;
      // The value starts 16 characters on, the length of "Content-Length: ", and stoul stops at
      // the CR. The test against `end` keeps the same words in a body from being taken for a
      // field. Without the field the length is 0 and the request ends with its head.
      if (size_t at = buf.find("Content-Length: "); at != std::string::npos && at < end) {
        length = std::stoul(buf.substr(at + 16));
      }
      // `end` is where the blank line's four bytes begin, so the request is whole at end + 4 +
      // length. For a body "abc" that is 7 bytes past `end`.
      while (buf.size() < end + 4 + length) {
        if (!Wait(fd)) return;
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return;
        buf.append(chunk, static_cast<size_t>(n));
      }
      std::string request = buf.substr(0, end + 4 + length);
      buf.erase(0, request.size());
      int n;
      {
        // The request is recorded before the script answers, so a test that has its answer finds
        // the request in requests(). The number is taken under the same lock and is the request's
        // index there. The lock is gone before the script runs, so a script that blocks doesn't
        // block requests().
        std::lock_guard lock(mu_);
        requests_.push_back(request);
        n = static_cast<int>(requests_.size()) - 1;
      }
      if (!answer_(fd, request, n)) return;
    }
  }

  static inline std::atomic<int> next_id_{0};
  Script answer_;
  std::string dir_;
  std::string path_;
  int listen_fd_ = -1;
  int stop_[2] = {-1, -1};
  std::atomic<int> connections_{0};
  std::mutex mu_;  // guards requests_
  std::vector<std::string> requests_;
  std::thread thread_;
};

TEST(UnixTransportTest, TheRequestGoesOutWholeAndTheConnectionIsKept) {
  ScriptedPeer peer([](int fd, const std::string&, int) {
    // The same field comes twice, in different case and with spaces around the second value. The
    // test expects both under "X-A", in order and trimmed.
    return WriteAll(fd,
                    "HTTP/1.1 201 Made Here\r\nContent-Length: 2\r\nX-A: 1\r\nx-a:  2 \r\n\r\nok");
  });
  Client client({.unix_socket = peer.path()});
  // The URL has a port, a query and a fragment, and one header has an empty value. The expected
  // bytes below keep the port in Host and the query in the target, and have neither the fragment
  // nor X-Unset.
  ClientRequest req{.method = "POST",
                    .url = "http://any.name:81/p/q?x=1#frag",
                    .headers = {{"X-One", "1"}, {"X-Unset", ""}},
                    .body = "abc",
                    .accept_gzip = true};
  for (int i = 0; i < 3; ++i) {
    auto r = client.Do(Bg(), req);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->status, 201);
    EXPECT_EQ(r->reason, "Made Here");
    EXPECT_EQ(r->body, "ok");
    EXPECT_EQ(r->headers.GetAll("X-A"), (std::vector<std::string_view>{"1", "2"}));
  }
  // A URL without a path: the target must become "/" followed by the query.
  auto get = client.Do(Bg(), {.url = "http://any?only=query"});
  ASSERT_TRUE(get.has_value()) << get.error().Message();
  // Three POSTs and a GET on one connection: each answer was read exactly to its end, or the next
  // would have begun in the middle of it.
  EXPECT_EQ(peer.connections(), 1);
  auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 4u);
  // Compares the whole request, so the order of the headers counts too. Content-Length is 3 for
  // "abc"; the GET further down has no body and no such field.
  EXPECT_EQ(requests[0],
            "POST /p/q?x=1 HTTP/1.1\r\nHost: any.name:81\r\nAccept: */*\r\n"
            "Accept-Encoding: gzip\r\nX-One: 1\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_EQ(requests[3], "GET /?only=query HTTP/1.1\r\nHost: any\r\nAccept: */*\r\n\r\n");
}

TEST(UnixTransportTest, AnswersOfEveryFraming) {
  ScriptedPeer peer([](int fd, const std::string& request, int) {
    if (request.starts_with("GET /chunked ")) {
      // An interim 100 comes first and must be skipped. Chunk sizes are hexadecimal: 5 for
      // "hello", then A, which is 10, for ", chunked!". The trailer after the last chunk must be
      // read as well, or it would be taken for the start of the next answer.
      return WriteAll(fd,
                      "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nTransfer-Encoding: "
                      "chunked\r\n\r\n5;ext=1\r\nhello\r\nA\r\n, chunked!\r\n0\r\nX-T: v\r\n\r\n");
    }
    if (request.starts_with("HEAD ")) {
      // The length tells what a GET would have got. No body follows, and a client that waited for
      // 10 bytes would hang, as the context has no deadline.
      return WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n");
    }
    if (request.starts_with("GET /empty ")) {
      return WriteAll(fd, "HTTP/1.1 204 No Content\r\n\r\n");
    }
    // No length: the body ends with the connection.
    WriteAll(fd, "HTTP/1.0 200 OK\r\n\r\nuntil the end");
    // Returning false makes Run close the socket, and that close is what ends the body.
    return false;
  });
  Client client({.unix_socket = peer.path()});
  auto chunked = client.Do(Bg(), {.url = "http://any/chunked"});
  ASSERT_TRUE(chunked.has_value()) << chunked.error().Message();
  EXPECT_EQ(chunked->status, 200);
  EXPECT_EQ(chunked->body, "hello, chunked!");
  auto head = client.Do(Bg(), {.method = "HEAD", .url = "http://any/"});
  ASSERT_TRUE(head.has_value()) << head.error().Message();
  EXPECT_EQ(head->body, "");
  EXPECT_EQ(head->headers.Value("Content-Length"), "10");
  auto empty = client.Do(Bg(), {.url = "http://any/empty"});
  ASSERT_TRUE(empty.has_value()) << empty.error().Message();
  EXPECT_EQ(empty->status, 204);
  EXPECT_EQ(peer.connections(), 1);  // all kept so far
  auto closing = client.Do(Bg(), {.url = "http://any/close"});
  ASSERT_TRUE(closing.has_value()) << closing.error().Message();
  EXPECT_EQ(closing->body, "until the end");
  auto again = client.Do(Bg(), {.url = "http://any/chunked"});
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ(again->body, "hello, chunked!");
  // The body that ran until the close used up the first connection, so the last request needed a
  // second.
  EXPECT_EQ(peer.connections(), 2);
}

// A status line may end right after its code, without the space before an empty reason.
TEST(UnixTransportTest, AStatusLineWithoutAReasonIsRead) {
  ScriptedPeer peer([](int fd, const std::string& request, int) {
    if (request.starts_with("GET /empty ")) return WriteAll(fd, "HTTP/1.1 204\r\n\r\n");
    // Here the interim answer has no reason either, so the short form must be read both where the
    // head is dropped and where it is kept.
    return WriteAll(fd, "HTTP/1.1 100\r\n\r\nHTTP/1.1 299\r\nContent-Length: 2\r\n\r\nok");
  });
  Client client({.unix_socket = peer.path()});
  auto empty = client.Do(Bg(), {.url = "http://any/empty"});
  ASSERT_TRUE(empty.has_value()) << empty.error().Message();
  EXPECT_EQ(empty->status, 204);
  EXPECT_EQ(empty->reason, "");
  auto ok = client.Do(Bg(), {.url = "http://any/ok"});
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(ok->status, 299);
  EXPECT_EQ(ok->body, "ok");
  EXPECT_EQ(peer.connections(), 1);
}

TEST(UnixTransportTest, AKeptConnectionThePeerClosedIsDialledAgainOnce) {
  // Answers, then closes without saying so: the kept connection is found closed by the next
  // request, which is sent once more on a new connection.
  ScriptedPeer peer([](int fd, const std::string&, int n) {
    WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n" + std::to_string(n));
    return false;
  });
  Client client({.unix_socket = peer.path()});
  for (int i = 0; i < 3; ++i) {
    // A POST, which HTTP doesn't count as idempotent, so the number of requests the peer saw
    // matters as much as the answers.
    auto r = client.Do(Bg(), {.method = "POST", .url = "http://any/", .body = "x"});
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->body, std::to_string(i));
  }
  EXPECT_EQ(peer.requests().size(), 3u);  // none answered twice
  EXPECT_EQ(peer.connections(), 3);
}

TEST(UnixTransportTest, BrokenAnswersAreTransportFailures) {
  ScriptedPeer peer([](int fd, const std::string& request, int) {
    // Each path breaks at another step: a body that ends after 3 of 10 bytes, a first line that
    // isn't HTTP, a chunk size that isn't hexadecimal, and a body that isn't gzip although its
    // framing is right.
    if (request.starts_with("GET /short ")) {
      WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
    } else if (request.starts_with("GET /garbage ")) {
      WriteAll(fd, "SMTP ready\r\n\r\n");
    } else if (request.starts_with("GET /chunk ")) {
      WriteAll(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n");
    } else if (request.starts_with("GET /gzip ")) {
      WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 4\r\n\r\nnope");
    }
    return false;  // and for the rest, no answer at all
  });
  Client client({.unix_socket = peer.path()});
  for (std::string path : {"/short", "/garbage", "/chunk", "/gzip", "/none"}) {
    // accept_gzip matters for "/gzip" alone: without it the four bytes would be handed over
    // undecoded and the call would succeed.
    auto r = client.Do(Bg(), {.url = "http://any" + path, .accept_gzip = true});
    ASSERT_FALSE(r.has_value()) << path;
    EXPECT_TRUE(r.error().Is(kTransportFailed)) << path << ": " << r.error().Message();
    // The peer had read the request before it failed, so the error must not tell the caller that
    // nothing was sent.
    EXPECT_FALSE(r.error().Is(kNothingSent)) << path;
  }
  // A failed connection is never kept: each request had one of its own.
  EXPECT_EQ(peer.connections(), 5);
}

std::string GzipOf(const std::string& data) {
  z_stream z{};
  // Adding 16 to the window bits of 15 makes zlib write a gzip header and trailer in place of its
  // own.
  EXPECT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // Room for the worst case and some more, so that one deflate call with Z_FINISH can finish the
  // stream. With too little room it would not return Z_STREAM_END.
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  // zlib's input pointer isn't const by default, but deflate only reads through it.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  // Cuts off the unused room, so that the size can serve as the Content-Length.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

TEST(UnixTransportTest, AGzipBodyIsDecodedOnlyWhenAskedAndWithinTheBound) {
  // Exactly the client's bound of 5000, so the first call shows that a body of just that size
  // passes. The coded form is far shorter.
  const std::string plain(5000, 'z');
  const std::string coded = GzipOf(plain);
  ScriptedPeer peer([&](int fd, const std::string&, int) {
    return WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                            std::to_string(coded.size()) + "\r\n\r\n" + coded);
  });
  Client client({.unix_socket = peer.path(), .max_response_bytes = 5000});
  auto decoded = client.Do(Bg(), {.url = "http://any/", .accept_gzip = true});
  ASSERT_TRUE(decoded.has_value()) << decoded.error().Message();
  EXPECT_EQ(decoded->body, plain);
  // The field stays in the headers although the body has been decoded, so it doesn't tell whether
  // the body is still coded.
  EXPECT_EQ(decoded->headers.Value("Content-Encoding"), "gzip");
  auto raw = client.Do(Bg(), {.url = "http://any/"});
  ASSERT_TRUE(raw.has_value()) << raw.error().Message();
  EXPECT_EQ(raw->body, coded);
  // The request's own bound replaces the client's 5000. The coded bytes fit well within 4999 and
  // the decoded ones are one too many, so it is the decoded size that counts.
  auto bounded =
      client.Do(Bg(), {.url = "http://any/", .accept_gzip = true, .max_response_bytes = 4999});
  ASSERT_FALSE(bounded.has_value());
  EXPECT_TRUE(bounded.error().Is(kBodyTooLarge)) << bounded.error().Message();
  auto again = client.Do(Bg(), {.url = "http://any/", .accept_gzip = true});
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ(peer.connections(), 2);  // the refused body's connection was not kept
}

TEST(UnixTransportTest, TheContextsEndAndTheHeadTimeoutEndTheWait) {
  std::atomic<int> waiting{0};
  ScriptedPeer peer([&](int fd, const std::string& request, int) {
    if (request.starts_with("GET /quick ")) {
      return WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nquick");
    }
    // Counts the silent requests that have arrived, which tells the canceling thread below when to
    // act.
    ++waiting;
    // Silent until the client goes.
    char c;
    // recv returns 0 once the client closes its end. The peer can accept the next connection only
    // then, so each later step of this test also needs the client to have closed the connection it
    // gave up.
    while (::recv(fd, &c, 1, 0) > 0) {
    }
    return false;
  });
  Client client({.unix_socket = peer.path()});
  auto [ctx, cancel] = base::WithTimeout(Bg(), 100ms);
  auto start = std::chrono::steady_clock::now();
  auto late = client.Do(ctx, {.url = "http://any/silent"});
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(late.error().Is(base::kDeadlineExceeded)) << late.error().Message();
  // Far more than the 100 ms, to allow for a slow machine, yet it still tells an ended wait from
  // an endless one.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);

  auto [cctx, cancel_now] = base::WithCancel(Bg());
  // The first silent call has brought the count to 1, so 2 means that the second request has
  // reached the peer. The cancel thus falls while the client waits for an answer, not before it
  // sends.
  std::thread stopper([&, cancel_now = cancel_now] {
    while (waiting.load() < 2) std::this_thread::sleep_for(1ms);
    cancel_now();
  });
  auto canceled = client.Do(cctx, {.url = "http://any/silent"});
  stopper.join();
  ASSERT_FALSE(canceled.has_value());
  EXPECT_TRUE(canceled.error().Is(base::kCanceled)) << canceled.error().Message();
  // Already ended: nothing is sent.
  auto after = client.Do(cctx, {.url = "http://any/quick"});
  ASSERT_FALSE(after.has_value());
  EXPECT_TRUE(after.error().Is(base::kCanceled));

  // No deadline in the context this time: the wait is ended by the client's own head timeout,
  // which is a transport failure and not a context error.
  Client bounded({.unix_socket = peer.path(), .head_timeout = 100ms});
  auto slow = bounded.Do(Bg(), {.url = "http://any/silent"});
  ASSERT_FALSE(slow.has_value());
  EXPECT_TRUE(slow.error().Is(kTransportFailed));
  EXPECT_THAT(slow.error().Message(), HasSubstr("no response head within 100 ms"));
  auto quick = bounded.Do(Bg(), {.url = "http://any/quick"});
  ASSERT_TRUE(quick.has_value()) << quick.error().Message();
  EXPECT_EQ(quick->body, "quick");
  // Three silent requests and one quick one. The call on the context that had already ended is
  // missing, since it sent nothing.
  EXPECT_EQ(peer.requests().size(), 4u);
}

// After answers that came at once (which the client then polls for), a later answer, one in
// parts and a silent peer are read or timed out as ever.
TEST(UnixTransportTest, AfterQuickAnswersSlowOnesAreReadAndTheHeadTimeoutHolds) {
  ScriptedPeer peer([](int fd, const std::string& request, int n) {
    if (request.starts_with("GET /quick ")) {
      // Only the last digit is sent, so that the body fits the length of 1: request 57 answers
      // "7".
      return WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n" + std::to_string(n % 10));
    }
    if (request.starts_with("GET /late ")) {
      // Well within the client's head timeout of 100 ms, so this answer must still be read.
      std::this_thread::sleep_for(20ms);
      return WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nlate");
    }
    if (request.starts_with("GET /parts ")) {
      // The breaks fall inside a field's name and inside the body: "Content-Len" and "gth: 5",
      // then "pa" and "rts".
      if (!WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Len")) return false;
      std::this_thread::sleep_for(5ms);
      if (!WriteAll(fd, "gth: 5\r\n\r\npa")) return false;
      std::this_thread::sleep_for(5ms);
      return WriteAll(fd, "rts");
    }
    char c;  // silent until the client goes
    while (::recv(fd, &c, 1, 0) > 0) {
    }
    return false;
  });
  Client client({.unix_socket = peer.path(), .head_timeout = 100ms});
  auto quick_calls = [&] {
    for (int i = 0; i < 50; ++i) {
      // The number of requests so far is the index that the next one gets, so the expected digit
      // is known before the call. An answer left over from an earlier request would show up as a
      // wrong digit.
      size_t n = peer.requests().size();
      auto r = client.Do(Bg(), {.url = "http://any/quick"});
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      EXPECT_EQ(r->body, std::to_string(n % 10));
    }
  };
  quick_calls();
  auto late = client.Do(Bg(), {.url = "http://any/late"});
  ASSERT_TRUE(late.has_value()) << late.error().Message();
  EXPECT_EQ(late->body, "late");
  quick_calls();
  auto parts = client.Do(Bg(), {.url = "http://any/parts"});
  ASSERT_TRUE(parts.has_value()) << parts.error().Message();
  EXPECT_EQ(parts->body, "parts");
  quick_calls();
  auto silent = client.Do(Bg(), {.url = "http://any/silent"});
  ASSERT_FALSE(silent.has_value());
  EXPECT_THAT(silent.error().Message(), HasSubstr("no response head within 100 ms"));
  quick_calls();
  EXPECT_EQ(peer.connections(), 2);  // the timed-out one was not kept
  // Four rounds of 50 quick calls, and the late, the parts and the silent request.
  EXPECT_EQ(peer.requests().size(), 203u);
}

TEST(UnixTransportTest, EachNewConnectionIsCheckedAndARefusalSendsNothing) {
  ScriptedPeer peer([](int fd, const std::string&, int) {
    return WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  });
  std::vector<std::string> dialled;
  // The check is given the address that is dialled. It runs once per connection and not per
  // request, so three calls leave one entry.
  Client client({.unix_socket = peer.path(), .dial_check = [&](const sockaddr* a, socklen_t) {
                   EXPECT_EQ(a->sa_family, AF_UNIX);
                   dialled.emplace_back(reinterpret_cast<const sockaddr_un*>(a)->sun_path);
                   return base::Status();
                 }});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.Do(Bg(), {.url = "http://any/"}).has_value());
  EXPECT_EQ(dialled, std::vector<std::string>{peer.path()});  // one connection, kept

  // A client of its own has no kept connection, so its first request has to dial and meets the
  // check, which here comes with the request and not with the client.
  Client refusing({.unix_socket = peer.path()});
  auto refused = refusing.Do(
      Bg(), {.url = "http://any/", .dial_check = [](const sockaddr*, socklen_t) -> base::Status {
               return base::Fail("not this socket");
             }});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(kNothingSent));
  EXPECT_THAT(refused.error().Message(), HasSubstr("not this socket"));
  Client nowhere({.unix_socket = peer.path() + ".missing"});
  auto missing = nowhere.Do(Bg(), {.url = "http://any/"});
  ASSERT_FALSE(missing.has_value());
  // The error answers to both kinds: a caller that knows only kTransportFailed still recognises
  // it, and one that wants to try again can see that nothing went out.
  EXPECT_TRUE(missing.error().Is(kTransportFailed));
  EXPECT_TRUE(missing.error().Is(kNothingSent));
  // The three requests of the first client; the refused and the missing one added none.
  EXPECT_EQ(peer.requests().size(), 3u);
}

// Answers that come in pieces, each piece one read of the client's.
struct PiecesCase {
  std::string name;
  std::string method;
  std::string answer;
  // The most bytes the peer sends before it waits for the client to take them.
  size_t piece;
  int status;
  std::string body;
  std::vector<std::pair<std::string, std::string>> kept;  // fields the answer's head has
  std::vector<std::string> dropped;                       // fields it has not
};

TEST(UnixTransportTest, AnswersReadInPiecesKeepTheirFramingAndTheConnection) {
  // Under the 100 KiB that a head may have, as the test of the bounds shows, but far more than one
  // piece of 4096 bytes.
  const std::string big(90 * 1024, 'v');
  // The peer picks the answer by the request's number, so the order here is the order of the
  // calls, and a request sent twice would shift the later cases.
  const std::vector<PiecesCase> cases = {
      {"a head a byte a read",
       "GET",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-A:  a \r\n\r\nhello",
       1,
       200,
       "hello",
       {{"X-A", "a"}},
       {}},
      {"chunk sizes with extensions",
       "GET",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;a=1;b=\"two words\"\r\nhello"
       "\r\n1;c\r\n!\r\n0;last=yes\r\n\r\n",
       3,
       200,
       "hello!",
       {{"Transfer-Encoding", "chunked"}},
       {}},
      {"a trailer is read and not kept",
       "GET",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nX-Trailer: t\r\n"
       "X-More: u\r\n\r\n",
       2,
       200,
       "ok",
       {},
       {"X-Trailer", "X-More"}},
      {"interim answers with fields are dropped",
       "GET",
       "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 100 Continue\r\n\r\n"
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Final: 1\r\n\r\nok",
       7,
       200,
       "ok",
       {{"X-Final", "1"}},
       {"Link"}},
      {"a 304 with a length has no body",
       "GET",
       "HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n",
       1,
       304,
       "",
       {},
       {}},
      {"an answer to HEAD with a chunked head has no body",
       "HEAD",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
       4,
       200,
       "",
       {},
       {}},
      {"a head of 90 KiB in one field",
       "GET",
       "HTTP/1.1 200 OK\r\nX-Big: " + big + "\r\nContent-Length: 1\r\n\r\n!",
       4096,
       200,
       "!",
       {{"X-Big", big}},
       {}},
  };
  ScriptedPeer peer([&](int fd, const std::string&, int n) {
    const PiecesCase& c = cases[static_cast<size_t>(n)];
    // Returns after the client has taken the last piece, and true keeps the connection. The 304
    // and the HEAD answer have no body, so a client that waited for one would run into the
    // deadline.
    return WriteInPieces(fd, c.answer, c.piece);
  });
  Client client({.unix_socket = peer.path()});
  for (const PiecesCase& c : cases) {
    auto [ctx, cancel] = base::WithTimeout(Bg(), 20s);  // a wrong framing fails, not hangs
    auto r = client.Do(ctx, {.method = c.method, .url = "http://any/"});
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Message();
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->body, c.body) << c.name;
    for (const auto& [name, value] : c.kept) EXPECT_EQ(r->headers.Value(name), value) << c.name;
    for (const std::string& name : c.dropped) EXPECT_FALSE(r->headers.Has(name)) << c.name;
  }
  EXPECT_EQ(peer.connections(), 1);  // each answer left the connection clean for the next
}

// Answers past a bound; the peer closes after each.
struct BoundCase {
  std::string name;
  std::string answer;
  // Given with the request, since the cases need different bounds on one client.
  size_t max_response_bytes;
  const base::ErrorKind* kind;
  std::string message;
};

TEST(UnixTransportTest, AnswersPastTheirBoundsAreRefused) {
  // Past 100 KiB by itself, whatever the rest of the head or trailer adds.
  const std::string huge(101 * 1024, 'h');
  // The first two break the bound on heads and trailers: the trailer case has a body of one byte,
  // far below its 1000. The other three have 11 bytes against a bound of 10. The chunks are of 6
  // and 5, each within the bound, so the sum over the chunks has to be checked.
  const std::vector<BoundCase> cases = {
      {"a head past 100 KiB", "HTTP/1.1 200 OK\r\nX-Big: " + huge + "\r\n\r\n", 1000,
       &kTransportFailed, "head too large"},
      {"a trailer past 100 KiB",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\n.\r\n0\r\nX-T: " + huge, 1000,
       &kTransportFailed, "too large"},
      {"a length past the bound", "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n0123456789a", 10,
       &kBodyTooLarge, "exceeds 10 bytes"},
      {"chunks past the bound",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\n012345\r\n5\r\n6789a\r\n"
       "0\r\n\r\n",
       10, &kBodyTooLarge, "exceeds 10 bytes"},
      {"a body until the close past the bound", "HTTP/1.0 200 OK\r\n\r\n0123456789a", 10,
       &kBodyTooLarge, "exceeds 10 bytes"},
  };
  ScriptedPeer peer([&](int fd, const std::string&, int n) {
    // The result is ignored, because the client may give up and close before the whole answer is
    // written.
    WriteInPieces(fd, cases[static_cast<size_t>(n)].answer, 4096);
    return false;
  });
  Client client({.unix_socket = peer.path()});
  for (const BoundCase& c : cases) {
    auto [ctx, cancel] = base::WithTimeout(Bg(), 20s);
    auto r = client.Do(ctx, {.url = "http://any/", .max_response_bytes = c.max_response_bytes});
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(r.error().Is(*c.kind)) << c.name << ": " << r.error().Message();
    EXPECT_THAT(r.error().Message(), HasSubstr(c.message)) << c.name;
  }
  EXPECT_EQ(peer.requests().size(), cases.size());  // none sent twice
}

TEST(UnixTransportTest, ManyThreadsShareOneClientOnOurServer) {
  std::string dir = testing::TempDir() + "/unix-transport-server-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  // Sends a request's body back, or for "/chunks" writes the body in two parts that the client
  // must join to "ab".
  Server server([](const base::Context&, Request& req, ResponseWriter& w) {
    if (req.target == "/chunks") {
      (void)w.Write("a");
      (void)w.Write("b");
      return;
    }
    (void)w.Send(req.body);
  });
  auto l = Listener::Unix(dir + "/s.sock");
  ASSERT_TRUE(l.has_value());
  // The listener is moved into the thread and on into Serve, which is why the lambda is mutable.
  std::thread serving([&, l = std::move(*l)]() mutable { (void)server.Serve(std::move(l)); });
  Client client({.unix_socket = dir + "/s.sock"});
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // `t` is copied, as the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // Different for each thread and round, such as "3:17", so an answer that reached the wrong
        // caller counts as a failure.
        std::string body = std::to_string(t) + ":" + std::to_string(i);
        auto r = client.Do(Bg(), {.method = "POST", .url = "http://any/", .body = body});
        if (!r || r->body != body) ++failures;
        auto c = client.Do(Bg(), {.url = "http://any/chunks"});
        if (!c || c->body != "ab") ++failures;
      }
    });
  }
  // The callers end before the server is closed, so that no request is cut off and counted as a
  // failure. Close then lets Serve return, without which the join of its thread would wait
  // forever.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  server.Close();
  serving.join();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ostrel::http

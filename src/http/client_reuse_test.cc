// What a client's requests look like on the connection, and when a connection is used again:
// a peer of raw sockets reads every byte the client sends and decides every byte it answers.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/client.h"

namespace ostrel::http {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// Every call of these tests ends within 20 s, whatever the peer does.
base::Context Bounded() { return base::WithTimeout(base::Context::Background(), 20s).first; }

// A loopback listener whose connections the test serves by hand.
class WirePeer {
 public:
  WirePeer() : listen_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listen_, 8), 0);
    EXPECT_EQ(::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  }
  ~WirePeer() {
    for (int fd : conns_) {
      if (fd >= 0) ::close(fd);
    }
    ::close(listen_);
  }

  const std::string& url() const { return url_; }

  // The next request's head and body, from whichever connection (kept or new) sends one first;
  // nullopt when none comes within 10 s. `conn` receives its connection's number (in the order
  // they were accepted).
  std::optional<std::string> NextRequest(size_t* conn) {
    auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      std::vector<pollfd> fds{{listen_, POLLIN, 0}};
      for (int fd : conns_) fds.push_back({fd, POLLIN, 0});  // a closed one (-1) is skipped
      if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        conns_.push_back(::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC));
        continue;
      }
      for (size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
        if (auto request = ReadRequest(conns_[i - 1])) {
          *conn = i - 1;
          return request;
        }
        ::close(conns_[i - 1]);
        conns_[i - 1] = -1;
      }
    }
    return std::nullopt;
  }

  void Send(size_t conn, std::string_view bytes) {
    ASSERT_EQ(::send(conns_[conn], bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }

  // Waits (10 s at most) until the client's side acknowledged every byte sent on `conn`:
  // they are in its socket then, whether or not it read them.
  bool Delivered(size_t conn) {
    auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      int unacked = -1;
      if (::ioctl(conns_[conn], SIOCOUTQ, &unacked) == 0 && unacked == 0) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  size_t accepted() const { return conns_.size(); }

  // Waits (10 s at most) until the client closed `conn`.
  bool Closed(size_t conn) {
    if (conns_[conn] < 0) return true;
    pollfd p{conns_[conn], POLLIN, 0};
    char c;
    return ::poll(&p, 1, 10'000) == 1 && ::recv(conns_[conn], &c, 1, MSG_PEEK) == 0;
  }

 private:
  // A request's head and its Content-Length body; nullopt when the connection ends first.
  static std::optional<std::string> ReadRequest(int fd) {
    std::string in;
    char buf[4096];
    size_t need = std::string::npos;
    while (need == std::string::npos || in.size() < need) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return std::nullopt;
      in.append(buf, static_cast<size_t>(n));
      size_t end = in.find("\r\n\r\n");
      if (need == std::string::npos && end != std::string::npos) {
        size_t length = 0;
        if (size_t at = in.find("Content-Length: "); at != std::string::npos && at < end) {
          length = std::stoul(in.substr(at + 16));
        }
        need = end + 4 + length;
      }
    }
    return in;
  }

  int listen_;
  std::string url_;
  std::vector<int> conns_;  // -1 once closed by the client
};

constexpr std::string_view kChunkedHead =
    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n";
constexpr std::string_view kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// A stream read up to what it wanted, then dropped, with the end of its body sent by the peer
// (`end_sent`) or not.
struct Left {
  bool end_sent;
  size_t accepted;    // connections the peer saw for both requests
  size_t second_on;   // the connection of the request after the stream
  bool first_closed;  // the client closed the stream's connection (waited for when asked)
};

Left LeaveAStream(bool send_end, bool wait_close) {
  WirePeer peer;
  Client client;
  std::promise<void> read_hello, end_in, dropped;
  Left left{.end_sent = send_end, .accepted = 0, .second_on = 99, .first_closed = false};
  std::thread served([&] {
    size_t conn = 0;
    ASSERT_TRUE(peer.NextRequest(&conn).has_value());
    peer.Send(conn, kChunkedHead);
    ASSERT_EQ(read_hello.get_future().wait_for(10s), std::future_status::ready);
    if (send_end) {
      peer.Send(conn, "0\r\n\r\n");
      EXPECT_TRUE(peer.Delivered(conn));
    }
    end_in.set_value();
    auto next = peer.NextRequest(&left.second_on);
    ASSERT_TRUE(next.has_value());
    EXPECT_THAT(*next, HasSubstr("GET /second HTTP/1.1\r\n"));
    peer.Send(left.second_on, kOk);
    left.accepted = peer.accepted();
    if (wait_close) left.first_closed = peer.Closed(0);
  });
  {
    auto stream = client.Stream(Bounded(), {.url = peer.url() + "/first"});
    EXPECT_TRUE(stream.has_value());
    if (stream) {
      std::string body;
      while (body.size() < 5) {
        auto n = (*stream)->ReadSome(body);
        if (!n || *n == 0) break;
      }
      EXPECT_EQ(body, "hello");
    }
    read_hello.set_value();
    EXPECT_EQ(end_in.get_future().wait_for(10s), std::future_status::ready);
  }  // the stream is dropped here, before its body was read to the end
  auto second = client.Do(Bounded(), {.url = peer.url() + "/second"});
  EXPECT_TRUE(second.has_value());
  if (second) {
    EXPECT_EQ(second->body, "ok");
  }
  served.join();
  return left;
}

TEST(ClientReuseTest, AStreamDroppedOnceItsBodyArrivedLeavesItsConnectionToTheNextRequest) {
  Left left = LeaveAStream(/*send_end=*/true, /*wait_close=*/false);
  EXPECT_EQ(left.accepted, 1u);
  EXPECT_EQ(left.second_on, 0u);
}

TEST(ClientReuseTest, AStreamDroppedInsideItsBodyClosesItsConnection) {
  // The rest of the body never comes: nothing waits for it, and the connection, in the middle
  // of an answer, is not used again.
  Left left = LeaveAStream(/*send_end=*/false, /*wait_close=*/true);
  EXPECT_EQ(left.accepted, 2u);
  EXPECT_EQ(left.second_on, 1u);
  EXPECT_TRUE(left.first_closed);
}

TEST(ClientReuseTest, EachRequestSendsItsOwnHeadersAndBodyOnAKeptConnection) {
  WirePeer peer;
  Client client;
  std::vector<std::string> seen;
  std::vector<size_t> on;
  std::thread served([&] {
    for (int i = 0; i < 3; ++i) {
      size_t conn = 0;
      auto request = peer.NextRequest(&conn);
      ASSERT_TRUE(request.has_value());
      seen.push_back(*request);
      on.push_back(conn);
      peer.Send(conn, kOk);
    }
  });
  const std::string large(100 * 1024, 'z');
  auto first =
      client.Do(Bounded(), {.method = "POST",
                            .url = peer.url() + "/a",
                            .headers = Headers{{"X-One", "1"}, {"Content-Type", "text/plain"}},
                            .body = "abc"});
  auto second = client.Do(Bounded(), {.method = "POST",
                                      .url = peer.url() + "/b",
                                      .headers = Headers{{"X-Two", "2"}},
                                      .body = "de"});
  // A stream handed its request keeps the body it was given.
  ClientRequest moved{.method = "PUT", .url = peer.url() + "/c", .body = large};
  moved.headers.Set("X-Three", "3");
  auto third = client.Stream(Bounded(), std::move(moved));
  ASSERT_TRUE(third.has_value());
  std::string third_body;
  while (true) {
    auto n = (*third)->ReadSome(third_body);
    ASSERT_TRUE(n.has_value());
    if (*n == 0) break;
  }
  served.join();
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(first->body, "ok");
  EXPECT_EQ(third_body, "ok");
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(on, (std::vector<size_t>{0, 0, 0}));

  EXPECT_THAT(seen[0], HasSubstr("POST /a HTTP/1.1\r\n"));
  EXPECT_THAT(seen[0], HasSubstr("\r\nX-One: 1\r\n"));
  EXPECT_THAT(seen[0], HasSubstr("\r\nContent-Type: text/plain\r\n"));
  EXPECT_THAT(seen[0], HasSubstr("\r\nContent-Length: 3\r\n\r\nabc"));
  EXPECT_THAT(seen[0], Not(HasSubstr("Expect")));

  // No header of the request before, and no content type of libcurl's own.
  EXPECT_THAT(seen[1], HasSubstr("POST /b HTTP/1.1\r\n"));
  EXPECT_THAT(seen[1], HasSubstr("\r\nX-Two: 2\r\n"));
  EXPECT_THAT(seen[1], Not(HasSubstr("X-One")));
  EXPECT_THAT(seen[1], Not(HasSubstr("Content-Type")));
  EXPECT_THAT(seen[1], HasSubstr("\r\nContent-Length: 2\r\n\r\nde"));

  EXPECT_THAT(seen[2], HasSubstr("PUT /c HTTP/1.1\r\n"));
  EXPECT_THAT(seen[2], HasSubstr("\r\nX-Three: 3\r\n"));
  EXPECT_THAT(seen[2], Not(HasSubstr("X-Two")));
  EXPECT_THAT(seen[2], HasSubstr("\r\nContent-Length: 102400\r\n\r\n"));
  EXPECT_TRUE(seen[2].ends_with("\r\n\r\n" + large));
}

}  // namespace
}  // namespace ostrel::http

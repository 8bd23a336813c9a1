// The HTTP server's request parsing, through a real server on a Unix socket: an input is the
// bytes a peer sends on one connection before closing its side. Whatever it sends, the server
// answers or closes, and goes on serving.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "fuzz/fuzz.h"
#include "http/server.h"

namespace {

using namespace ostrel;

void Echo(const base::Context&, http::Request& req, http::ResponseWriter& w) {
  w.headers().Set("X-Target", req.target);
  if (req.target == "/stream") {
    (void)w.Write(req.body);
    (void)w.Write("end");
    return;
  }
  (void)w.Send(req.body);
}

struct Served {
  http::Server server{Echo,
                      {.read_header_timeout = std::chrono::milliseconds(500),
                       .max_header_bytes = 8 * 1024,
                       .max_body_bytes = 256 * 1024,
                       .body_idle_timeout = std::chrono::milliseconds(500)}};
  std::string path;

  Served() {
    char dir[] = "/tmp/ostrel-fuzz-http-XXXXXX";
    if (::mkdtemp(dir) == nullptr) std::abort();
    path = std::string(dir) + "/s.sock";
    auto listener = http::Listener::Unix(path);
    if (!listener) std::abort();
    std::thread([this, l = std::move(*listener)]() mutable {
      if (!server.Serve(std::move(l))) std::abort();
    }).detach();
  }
};

int Dial(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, path.c_str());
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

}  // namespace

OSTREL_FUZZ_TARGET(http, data, size) {
  static Served* served = new Served;
  int fd = Dial(served->path);
  size_t sent = 0;
  while (sent < size) {
    ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server closed early (e.g. a refused head)
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  char buf[16384];
  while (true) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) std::abort();  // neither answered nor closed
      break;
    }
  }
  ::close(fd);
  // The connection's thread is done before the next input (and the leak check after this
  // one): memory it still holds while ending is no leak.
  for (int i = 0; i < 5000 && served->server.connections() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

// An HTTP/1.1 server over Unix-domain and loopback TCP sockets: keep-alive, chunked responses
// flushed per write, and a request context that ends when the peer goes away. Requests are read
// and parsed (Boost.Beast) by a few I/O threads, so a connection that waits for bytes holds no
// thread; each complete request runs its handler on a thread of its own (reused from a pool of
// idle ones), which may block or stream for as long as it needs. A request that the options
// mark as inline skips that hand-off: its handler runs on the I/O thread that read it.
//
//   http::Server server(handler);
//   std::thread t([&] { (void)server.Serve(std::move(listener)); });
//   ...
//   server.Close();  // or Shutdown(ctx) to let requests in flight finish
//   t.join();
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "http/budget.h"
#include "http/headers.h"

namespace ostrel::http {

// A listening socket. Movable; closes its socket when destroyed.
class Listener {
 public:
  // Listens on the Unix socket `path`. The file must not exist; file mode and stale files are
  // the caller's business (it may set the process's umask around this call).
  static base::Result<Listener> Unix(const std::string& path);
  // Listens on TCP `host` (an IPv4 or IPv6 literal such as "127.0.0.1") and `port` (0: any).
  static base::Result<Listener> Tcp(const std::string& host, uint16_t port);
  // Takes a socket that already listens (e.g. `asio_acceptor.release()`), Unix or TCP.
  static base::Result<Listener> FromFd(int fd);

  Listener(Listener&& o) noexcept;
  Listener& operator=(Listener&& o) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  int fd() const { return fd_; }
  // For TCP: the bound port (useful after port 0).
  uint16_t port() const { return port_; }
  // "unix:/path" or "127.0.0.1:8080", for logs.
  const std::string& address() const { return address_; }

 private:
  Listener(int fd, uint16_t port, std::string address)
      : fd_(fd), port_(port), address_(std::move(address)) {}
  int fd_ = -1;
  uint16_t port_ = 0;
  std::string address_;
};

struct Request {
  std::string method;
  std::string target;  // as sent: path and query
  Headers headers;
  std::string body;
  bool keep_alive = true;
  // The share of the server's byte budget that `body` holds; a handler that makes large copies
  // of it (e.g. decompresses it) may grow it.
  ByteBudget::Lease body_lease;

  // The target without its query.
  std::string_view path() const;
};

// How a handler answers. Either Send once, or Write any number of times (a chunked body, each
// write flushed to the peer). Headers and status must be set before the first Send/Write.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& headers() = 0;
  virtual void SetStatus(int status) = 0;
  // The whole response, with Content-Length. Fails when the peer is gone.
  virtual base::Status Send(std::string_view body) = 0;
  // One chunk of a chunked response; the first call writes the head. An empty chunk is skipped.
  virtual base::Status Write(std::string_view data) = 0;
  // The last chunk, sent with the end of the response in one write where the writer can; no
  // Write or Send may follow.
  virtual base::Status WriteLast(std::string_view data) { return Write(data); }
  // Whether the head has gone out.
  virtual bool committed() const = 0;
  // From now on a Send or Write that waits for a peer which reads nothing gives up (fails) when
  // `ctx` ends, e.g. at the call's deadline. Without it such a write waits until the peer goes
  // or the server closes.
  virtual void BoundWrites(const base::Context& ctx) { (void)ctx; }
};

// Serves one request. `ctx` ends when the peer closes the connection or the server closes.
// A handler that returns without Send/Write sends the status it set with an empty body.
using Handler = std::function<void(const base::Context& ctx, Request& req, ResponseWriter& w)>;

struct ServerOptions {
  // Time to read a request's head: from the connection's start for its first request, from
  // the first byte of each later one (a kept-alive connection may idle until shut-down).
  std::chrono::milliseconds read_header_timeout{10'000};
  // Also bounds a chunked body's trailer.
  size_t max_header_bytes = 64 * 1024;
  size_t max_body_bytes = 64 * 1024 * 1024;
  // The longest wait for the next bytes of a request's body; a body that keeps moving has no
  // bound in time, nor has a response.
  std::chrono::milliseconds body_idle_timeout{10'000};
  // Bytes of request bodies held at once, with every server sharing it (null: the process's).
  // A body that does not fit is refused with 429.
  ByteBudget* budget = nullptr;
  // Whether a complete request runs its handler on the I/O thread that read it instead of a
  // worker thread, which saves waking one. Only for handlers that never block and answer at
  // once (a short call): while one runs, no other connection of its thread moves. What the
  // socket cannot take at once is kept and sent by the I/O thread. Null: none do.
  std::function<bool(const Request&)> runs_inline;
};

class Server {
 public:
  explicit Server(Handler handler, ServerOptions options = {});
  // Closes every connection (Close) and waits until each has ended. Handlers must end when
  // their context ends.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts connections until Shutdown or Close, then returns success; returns an error when
  // accepting fails. May run for several listeners at once, each on its own thread.
  base::Status Serve(Listener listener);

  // Stops accepting, closes idle connections, and waits for requests in flight. Returns
  // success when all connections ended, or ctx's error (e.g. the deadline) when ctx ends
  // first; connections still open then are left running.
  base::Status Shutdown(const base::Context& ctx);

  // Stops accepting and ends every connection and request context now.
  void Close();

  // Connections currently open.
  size_t connections() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace ostrel::http

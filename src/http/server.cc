#include "http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "base/log.h"

namespace ostrel::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

base::Error SysError(std::string_view what, int err) {
  return base::Error(std::string(what) + ": " + std::strerror(err));
}

// A blocking socket as Beast's SyncReadStream: reads wait with poll so that a deadline and the
// server's shut-down signal can end them.
class FdStream {
 public:
  FdStream(int fd, int wake_fd) : fd_(fd), wake_fd_(wake_fd) {}

  // Reads wait at most until `deadline`; while `idle`, the shut-down signal ends them too.
  void Arm(std::chrono::steady_clock::time_point deadline, bool idle) {
    deadline_ = deadline;
    has_deadline_ = true;
    idle_ = idle;
    timeout_after_first_byte_.reset();
  }
  // Waits for a kept-alive connection's next request as long as it takes (until the shut-down
  // signal); its head then has `timeout` from its first byte.
  void ArmIdle(std::chrono::milliseconds timeout) {
    has_deadline_ = false;
    idle_ = true;
    timeout_after_first_byte_ = timeout;
  }
  void Disarm() {
    has_deadline_ = false;
    idle_ = false;
    timeout_after_first_byte_.reset();
    idle_limit_.reset();
  }
  // Each read waits at most `limit` for its bytes (a body's idle limit).
  void ArmEachRead(std::chrono::milliseconds limit) {
    Disarm();
    idle_limit_ = limit;
  }

  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
    ec = {};
    auto it = boost::asio::buffer_sequence_begin(buffers);
    auto end = boost::asio::buffer_sequence_end(buffers);
    boost::asio::mutable_buffer b;
    for (; it != end; ++it) {
      b = boost::asio::mutable_buffer(*it);
      if (b.size() > 0) break;
    }
    if (b.size() == 0) return 0;
    if (idle_limit_) {
      deadline_ = std::chrono::steady_clock::now() + *idle_limit_;
      has_deadline_ = true;
    }
    while (true) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      int timeout = -1;
      if (has_deadline_) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline_ - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
          ec = boost::asio::error::timed_out;
          return 0;
        }
        timeout = static_cast<int>(std::min<int64_t>(left.count() + 1, 1 << 30));
      }
      int n = ::poll(fds, idle_ ? 2 : 1, timeout);
      if (n < 0) {
        if (errno == EINTR) continue;
        ec = boost::system::error_code(errno, boost::system::system_category());
        return 0;
      }
      if (n == 0) continue;  // the deadline check above ends it
      if (idle_ && (fds[1].revents & POLLIN) && !(fds[0].revents & POLLIN)) {
        ec = boost::asio::error::operation_aborted;
        return 0;
      }
      ssize_t got = ::recv(fd_, b.data(), b.size(), 0);
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        ec = boost::system::error_code(errno, boost::system::system_category());
        return 0;
      }
      if (got == 0) {
        ec = boost::asio::error::eof;
        return 0;
      }
      if (idle_ && timeout_after_first_byte_) {
        deadline_ = std::chrono::steady_clock::now() + *timeout_after_first_byte_;
        has_deadline_ = true;
        timeout_after_first_byte_.reset();
      }
      idle_ = false;
      return static_cast<size_t>(got);
    }
  }

  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers) {
    boost::system::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  int fd_;
  int wake_fd_;
  bool has_deadline_ = false;
  bool idle_ = false;
  std::chrono::steady_clock::time_point deadline_;
  std::optional<std::chrono::milliseconds> timeout_after_first_byte_;
  std::optional<std::chrono::milliseconds> idle_limit_;
};

// An eventfd, closed by its last owner.
struct WakeFd {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ~WakeFd() {
    if (fd >= 0) ::close(fd);
  }
};

// Waits until `fd` can take more bytes or fails (true), or until `ctx` ends (false).
bool WaitWritable(int fd, const base::Context& ctx) {
  auto wake = std::make_shared<WakeFd>();
  if (wake->fd < 0) return false;
  base::Subscription sub = ctx.OnDone([wake] {
    uint64_t one = 1;
    [[maybe_unused]] auto r = ::write(wake->fd, &one, sizeof one);
  });
  while (!ctx.Done()) {
    pollfd fds[2] = {{fd, POLLOUT, 0}, {wake->fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (fds[1].revents & POLLIN) return false;
    return true;  // writable, or an error that the next send reports
  }
  return false;
}

// Writes every byte of the pieces; false when the peer is gone or, while the socket takes no
// more, `ctx` (when given) ends.
bool SendAll(int fd, std::initializer_list<std::string_view> pieces,
             const base::Context* ctx = nullptr) {
  iovec iov[8];
  size_t n = 0;
  for (std::string_view p : pieces) {
    if (p.empty()) continue;
    iov[n].iov_base = const_cast<char*>(p.data());
    iov[n].iov_len = p.size();
    ++n;
  }
  size_t first = 0;
  while (first < n) {
    msghdr msg{};
    msg.msg_iov = iov + first;
    msg.msg_iovlen = n - first;
    ssize_t sent = ::sendmsg(fd, &msg, MSG_NOSIGNAL | (ctx ? MSG_DONTWAIT : 0));
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (ctx && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!WaitWritable(fd, *ctx)) return false;
        continue;
      }
      return false;
    }
    auto left = static_cast<size_t>(sent);
    while (first < n && left >= iov[first].iov_len) {
      left -= iov[first].iov_len;
      ++first;
    }
    if (first < n) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return true;
}

std::string_view Reason(int status) {
  auto r = bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(status)));
  return std::string_view(r.data(), r.size());
}

std::string StatusLine(int status) {
  std::string out = "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  out += Reason(status);
  out += "\r\n";
  return out;
}

// A parse error of the peer's bytes, not the connection ending early.
bool IsBadRequest(const beast::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

// The status that answers a failed read, -1 when the connection just ends (the peer left, or
// its head did not come in time).
int StatusOfReadError(const beast::error_code& ec) {
  if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) return 431;
  if (ec == bhttp::error::body_limit) return 413;
  if (IsBadRequest(ec)) return 400;
  return -1;
}

void SendSimple(int fd, int status) {
  std::string head = StatusLine(status);
  head += "Content-Length: 0\r\nConnection: close\r\n\r\n";
  SendAll(fd, {head});
}

class ConnWriter : public ResponseWriter {
 public:
  // `http10`: the peer reads no chunked body; a written body ends with the connection.
  ConnWriter(int fd, const std::atomic<bool>& closing, bool keep_alive, bool http10)
      : fd_(fd), closing_(closing), keep_alive_(keep_alive), http10_(http10) {}

  Headers& headers() override { return headers_; }
  void SetStatus(int status) override { status_ = status; }
  bool committed() const override { return committed_; }
  void BoundWrites(const base::Context& ctx) override { write_ctx_ = ctx; }

  base::Status Send(std::string_view body) override {
    if (committed_) return base::Fail("http: response already written");
    std::string head = Head(false, body.size());
    committed_ = true;
    if (!SendAll(fd_, {head, body}, Bound())) return Broken();
    return {};
  }

  base::Status Write(std::string_view data) override {
    if (broken_) return Broken();
    std::string head;
    if (!committed_) {
      if (http10_) keep_alive_ = false;
      head = Head(!http10_, 0, /*length_known=*/false);
      committed_ = true;
      chunked_ = true;
    } else if (!chunked_) {
      return base::Fail("http: response already written");
    }
    if (data.empty()) {
      if (!head.empty() && !SendAll(fd_, {head}, Bound())) return Broken();
      return {};
    }
    if (http10_) {
      if (!SendAll(fd_, {head, data}, Bound())) return Broken();
      return {};
    }
    char size[24];
    auto [end, ec] = std::to_chars(size, size + sizeof size - 2, data.size(), 16);
    *end++ = '\r';
    *end++ = '\n';
    if (!SendAll(fd_, {head, std::string_view(size, end - size), data, "\r\n"}, Bound())) {
      return Broken();
    }
    return {};
  }

  // Completes the response after the handler returned (its bound on writes no longer applies);
  // false when the connection cannot go on.
  bool Finish() {
    write_ctx_.reset();
    if (!committed_) return Send("").has_value() && keep_alive_;
    if (chunked_ && !http10_ && !broken_ && !SendAll(fd_, {"0\r\n\r\n"})) broken_ = true;
    return !broken_ && keep_alive_;
  }

 private:
  const base::Context* Bound() const { return write_ctx_ ? &*write_ctx_ : nullptr; }

  base::Status Broken() {
    broken_ = true;
    return base::Fail(base::Error("http: the peer closed the connection"));
  }

  std::string Head(bool chunked, size_t length, bool length_known = true) {
    if (closing_.load()) keep_alive_ = false;
    std::string head = StatusLine(status_);
    for (const auto& [name, value] : headers_) {
      if (NameEquals(name, "Content-Length") || NameEquals(name, "Transfer-Encoding") ||
          NameEquals(name, "Connection")) {
        continue;
      }
      head += name;
      head += ": ";
      head += value;
      head += "\r\n";
    }
    if (chunked) {
      head += "Transfer-Encoding: chunked\r\n";
    } else if (length_known) {
      head += "Content-Length: ";
      head += std::to_string(length);
      head += "\r\n";
    }
    if (!keep_alive_) head += "Connection: close\r\n";
    head += "\r\n";
    return head;
  }

  int fd_;
  const std::atomic<bool>& closing_;
  bool keep_alive_;
  bool http10_;
  int status_ = 200;
  Headers headers_;
  bool committed_ = false;
  bool chunked_ = false;
  bool broken_ = false;
  std::optional<base::Context> write_ctx_;
};

}  // namespace

std::string_view Request::path() const {
  std::string_view t(target);
  return t.substr(0, t.find('?'));
}

// ---- Listener ----

Listener::Listener(Listener&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), port_(o.port_), address_(std::move(o.address_)) {}

Listener& Listener::operator=(Listener&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    port_ = o.port_;
    address_ = std::move(o.address_);
  }
  return *this;
}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<Listener> Listener::Unix(const std::string& path) {
  sockaddr_un addr{};
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    return base::Fail("listen on unix socket: path is empty or too long");
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(SysError("socket", errno));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 || ::listen(fd, 512) < 0) {
    int err = errno;
    ::close(fd);
    return base::Fail(SysError("listen on " + path, err));
  }
  return Listener(fd, 0, "unix:" + path);
}

base::Result<Listener> Listener::Tcp(const std::string& host, uint16_t port) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof *v4;
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof *v6;
  } else {
    return base::Fail("listen on tcp: not an IP address: " + host);
  }
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(SysError("socket", errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) < 0 || ::listen(fd, 512) < 0) {
    int err = errno;
    ::close(fd);
    return base::Fail(SysError("listen on " + host + ":" + std::to_string(port), err));
  }
  return FromFd(fd);
}

base::Result<Listener> Listener::FromFd(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) < 0) {
    return base::Fail(SysError("listener", errno));
  }
  int accepting = 0;
  socklen_t alen = sizeof accepting;
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &alen) < 0 || !accepting) {
    return base::Fail("listener: the socket does not listen");
  }
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  char text[INET6_ADDRSTRLEN] = {};
  switch (ss.ss_family) {
    case AF_UNIX: {
      auto* un = reinterpret_cast<sockaddr_un*>(&ss);
      return Listener(fd, 0, std::string("unix:") + un->sun_path);
    }
    case AF_INET: {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
      ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
      uint16_t port = ntohs(v4->sin_port);
      return Listener(fd, port, std::string(text) + ":" + std::to_string(port));
    }
    case AF_INET6: {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
      ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
      uint16_t port = ntohs(v6->sin6_port);
      return Listener(fd, port, "[" + std::string(text) + "]:" + std::to_string(port));
    }
    default:
      return base::Fail("listener: unsupported address family");
  }
}

// ---- Server ----

struct Server::Impl : std::enable_shared_from_this<Impl> {
  Handler handler;
  ServerOptions options;
  int wake_fd = -1;  // readable once shut-down began; never drained
  std::atomic<bool> closing{false};
  base::Context root = base::Context::Background();
  base::CancelFunc cancel_root;

  mutable std::mutex conns_mu;  // guards conns, in_flight
  std::condition_variable conns_cv;
  std::unordered_set<int> conns;  // open connection sockets
  size_t threads = 0;             // connection threads still running (guarded by conns_mu)

  // Peer-close watcher: one epoll set of the connections whose request is being handled.
  int epoll_fd = -1;
  int watcher_wake_fd = -1;
  std::thread watcher;
  std::mutex watch_mu;  // guards watched, next_watch
  std::unordered_map<uint64_t, base::CancelFunc> watched;
  uint64_t next_watch = 1;

  Impl(Handler h, ServerOptions o) : handler(std::move(h)), options(o) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    root = ctx;
    cancel_root = cancel;
    wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    watcher_wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;
    ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, watcher_wake_fd, &ev);
    watcher = std::thread([this] { WatchLoop(); });
  }

  ~Impl() {
    uint64_t one = 1;
    [[maybe_unused]] auto r = ::write(watcher_wake_fd, &one, sizeof one);
    if (watcher.joinable()) watcher.join();
    ::close(epoll_fd);
    ::close(watcher_wake_fd);
    ::close(wake_fd);
    if (reserve_fd >= 0) ::close(reserve_fd);
  }

  void WatchLoop() {
    epoll_event events[64];
    while (true) {
      int n = ::epoll_wait(epoll_fd, events, 64, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      for (int i = 0; i < n; ++i) {
        uint64_t id = events[i].data.u64;
        if (id == 0) return;
        base::CancelFunc cancel;
        {
          std::lock_guard lock(watch_mu);
          auto it = watched.find(id);
          if (it == watched.end()) continue;
          cancel = std::move(it->second);
          watched.erase(it);
        }
        cancel();
      }
    }
  }

  uint64_t Watch(int fd, base::CancelFunc cancel) {
    uint64_t id;
    {
      std::lock_guard lock(watch_mu);
      id = next_watch++;
      watched.emplace(id, std::move(cancel));
    }
    epoll_event ev{};
    ev.events = EPOLLRDHUP | EPOLLONESHOT;
    ev.data.u64 = id;
    ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev);
    return id;
  }

  void Unwatch(int fd, uint64_t id) {
    ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
    std::lock_guard lock(watch_mu);
    watched.erase(id);
  }

  void BeginClosing() {
    if (closing.exchange(true)) return;
    uint64_t one = 1;
    [[maybe_unused]] auto r = ::write(wake_fd, &one, sizeof one);
  }

  void CloseAll() {
    BeginClosing();
    cancel_root();
    std::lock_guard lock(conns_mu);
    for (int fd : conns) ::shutdown(fd, SHUT_RDWR);
  }

  // A descriptor kept for the moment the process has no other: it lets the accept loop take
  // a connection and answer it 503 instead of leaving it waiting in the backlog.
  std::mutex reserve_mu;
  int reserve_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  std::atomic<bool> out_of_fds{false};

  // Accepts one connection on the reserve descriptor and refuses it; false when it could not.
  bool RefuseOne(int lfd) {
    if (!out_of_fds.exchange(true)) {
      base::LogWarn("http: out of file descriptors, refusing new connections");
    }
    std::lock_guard lock(reserve_mu);
    if (reserve_fd < 0) reserve_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (reserve_fd < 0) return false;
    ::close(reserve_fd);
    reserve_fd = -1;
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      SendSimple(fd, 503);
      ::close(fd);
    }
    reserve_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    return fd >= 0;
  }

  void ServeConn(int fd);
};

void Server::Impl::ServeConn(int fd) {
  // Beast keeps a trailer whole in this buffer, so its bound is the trailer's limit (the
  // parser applies its head limit to the head alone).
  beast::flat_buffer buffer(options.max_header_bytes);
  FdStream stream(fd, wake_fd);
  ByteBudget& budget = options.budget ? *options.budget : ByteBudget::Process();
  bool first = true;
  while (!closing.load()) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(options.max_header_bytes));
    parser.body_limit(options.max_body_bytes);
    if (first || buffer.size() > 0) {
      stream.Arm(std::chrono::steady_clock::now() + options.read_header_timeout,
                 buffer.size() == 0);
    } else {
      stream.ArmIdle(options.read_header_timeout);
    }
    first = false;
    beast::error_code ec;
    ByteBudget::Lease lease = budget.Empty();
    int refused = 0;  // the status that refuses the request, 0 when none
    bool in_body = false;
    try {
      bhttp::read_header(stream, buffer, parser, ec);
      if (!ec) {
        auto& head = parser.get();
        auto length = parser.content_length();
        if (length && *length <= options.max_body_bytes && !lease.Grow(*length)) {
          refused = 429;
        } else if (head.version() >= 11 &&
                   beast::iequals(head[bhttp::field::expect], "100-continue") &&
                   !SendAll(fd, {"HTTP/1.1 100 Continue\r\n\r\n"})) {
          break;
        }
        stream.ArmEachRead(options.body_idle_timeout);
        in_body = true;
        while (!ec && !refused && !parser.is_done()) {
          bhttp::read_some(stream, buffer, parser, ec);
          if (!lease.GrowTo(parser.get().body().capacity())) refused = 429;
        }
        stream.Disarm();
      }
    } catch (const std::length_error&) {
      refused = 431;
    } catch (const std::exception& ex) {
      base::LogError("http: reading a request failed", {{"error", std::string(ex.what())}});
      refused = 500;
    }
    if (!refused && ec) {
      refused = in_body && ec == boost::asio::error::timed_out ? 408 : StatusOfReadError(ec);
    }
    if (refused != 0 || ec) {
      if (refused > 0) SendSimple(fd, refused);
      break;
    }
    auto msg = parser.release();
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    for (const auto& f : msg) {
      req.headers.Add(std::string(f.name_string()), std::string(f.value()));
    }
    req.keep_alive = msg.keep_alive();
    req.body = std::move(msg.body());
    req.body_lease = std::move(lease);

    auto [ctx, cancel] = base::WithCancel(root);
    uint64_t watch = Watch(fd, cancel);
    ConnWriter writer(fd, closing, req.keep_alive, msg.version() < 11);
    bool go_on = false;
    try {
      handler(ctx, req, writer);
      Unwatch(fd, watch);
      go_on = writer.Finish();
    } catch (const std::exception& ex) {
      Unwatch(fd, watch);
      base::LogError("http: a handler failed", {{"error", std::string(ex.what())}});
      if (!writer.committed()) SendSimple(fd, 500);
    } catch (...) {
      Unwatch(fd, watch);
      base::LogError("http: a handler failed", {{"error", "unknown exception"}});
      if (!writer.committed()) SendSimple(fd, 500);
    }
    cancel();
    if (!go_on) break;
  }
}

Server::Server(Handler handler, ServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(handler), options)) {}

Server::~Server() {
  impl_->CloseAll();
  std::unique_lock lock(impl_->conns_mu);
  impl_->conns_cv.wait(lock, [&] { return impl_->threads == 0; });
}

base::Status Server::Serve(Listener listener) {
  int lfd = listener.fd();
  int flags = ::fcntl(lfd, F_GETFL);
  ::fcntl(lfd, F_SETFL, flags | O_NONBLOCK);
  sockaddr_storage ss{};
  socklen_t sl = sizeof ss;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&ss), &sl);
  bool tcp = ss.ss_family == AF_INET || ss.ss_family == AF_INET6;
  auto impl = impl_;
  while (true) {
    pollfd fds[2] = {{lfd, POLLIN, 0}, {impl->wake_fd, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(SysError("http: accept", errno));
    }
    if (fds[1].revents & POLLIN) return {};
    if (!(fds[0].revents & POLLIN)) {
      if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
        return base::Fail("http: the listening socket failed");
      }
      continue;
    }
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK || err == ECONNABORTED ||
          err == EPROTO) {
        continue;
      }
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // Out of descriptors: refuse the waiting connection cleanly rather than leave it (and
        // the accept loop) stuck until others end.
        if (!impl->RefuseOne(lfd)) ::poll(fds + 1, 1, 50);
        continue;
      }
      return base::Fail(SysError("http: accept", err));
    }
    impl->out_of_fds.store(false);
    if (tcp) {
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    {
      std::lock_guard lock(impl->conns_mu);
      if (impl->closing.load()) {
        ::close(fd);
        return {};
      }
      impl->conns.insert(fd);
      ++impl->threads;
    }
    try {
      std::thread([impl, fd] {
        try {
          impl->ServeConn(fd);
        } catch (const std::exception& ex) {  // e.g. out of memory: this connection ends
          base::LogError("http: a connection failed", {{"error", std::string(ex.what())}});
        }
        std::lock_guard lock(impl->conns_mu);
        impl->conns.erase(fd);
        ::close(fd);
        --impl->threads;
        impl->conns_cv.notify_all();
      }).detach();
    } catch (const std::system_error&) {  // no thread to be had: refused, not left waiting
      SendSimple(fd, 503);
      std::lock_guard lock(impl->conns_mu);
      impl->conns.erase(fd);
      ::close(fd);
      --impl->threads;
      impl->conns_cv.notify_all();
    }
  }
}

base::Status Server::Shutdown(const base::Context& ctx) {
  impl_->BeginClosing();
  std::unique_lock lock(impl_->conns_mu);
  if (!ctx.Wait(lock, impl_->conns_cv, [&] { return impl_->threads == 0; })) {
    return base::Fail(*ctx.Err());
  }
  return {};
}

void Server::Close() { impl_->CloseAll(); }

size_t Server::connections() const {
  std::lock_guard lock(impl_->conns_mu);
  return impl_->threads;
}

}  // namespace ostrel::http

#include "http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/log.h"
#include "http/workers.h"

namespace ostrel::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

base::Error SysError(std::string_view what, int err) {
  return base::Error(std::string(what) + ": " + std::strerror(err));
}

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

// Waits until `fd` can take more bytes or fails; false when poll itself fails.
bool WaitWritable(int fd) {
  while (true) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, -1) >= 0) return true;  // writable, or an error that the next send reports
    if (errno != EINTR) return false;
  }
}

// Writes every byte of the pieces, waiting while the socket (non-blocking under the I/O
// threads) takes no more; false when the peer is gone or, while it waits, `ctx` (when given)
// ends.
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
    ssize_t sent = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!(ctx ? WaitWritable(fd, *ctx) : WaitWritable(fd))) return false;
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

// The body of a 429: the engine's clients speak Connect, which reads the error from the body.
constexpr std::string_view kBusyBody =
    R"({"code":"resource_exhausted","message":"too many large requests at once; try again"})";

// An answer that ends the connection; bodiless but for a 429.
std::string SimpleResponse(int status) {
  if (status == 429) {
    return StatusLine(status) +
           "Content-Type: application/json\r\nContent-Length: " + std::to_string(kBusyBody.size()) +
           "\r\nConnection: close\r\n\r\n" + std::string(kBusyBody);
  }
  return StatusLine(status) + "Content-Length: 0\r\nConnection: close\r\n\r\n";
}

void SendSimple(int fd, int status) { SendAll(fd, {SimpleResponse(status)}); }

// Writes what the socket takes at once and appends the rest of the pieces to `rest`, after what
// it already holds (which goes first); false when the peer is gone.
bool SendNow(int fd, std::initializer_list<std::string_view> pieces, std::string& rest) {
  iovec iov[8];
  size_t n = 0, total = 0;
  for (std::string_view p : pieces) {
    if (p.empty()) continue;
    iov[n].iov_base = const_cast<char*>(p.data());
    iov[n].iov_len = p.size();
    total += p.size();
    ++n;
  }
  size_t sent = 0;
  if (rest.empty() && n > 0) {
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = n;
    ssize_t r;
    do {
      r = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (r < 0 && errno == EINTR);
    if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    sent = r < 0 ? 0 : static_cast<size_t>(r);
  }
  if (sent == total) return true;
  for (size_t i = 0; i < n; ++i) {
    size_t len = iov[i].iov_len;
    size_t skip = std::min(sent, len);
    rest.append(static_cast<const char*>(iov[i].iov_base) + skip, len - skip);
    sent -= skip;
  }
  return true;
}

class ConnWriter : public ResponseWriter {
 public:
  // `http10`: the peer reads no chunked body; a written body ends with the connection.
  // `rest`: the writer never waits for the peer, and keeps there what the socket cannot take
  // at once (for the caller to send); null: it waits.
  ConnWriter(int fd, const std::atomic<bool>& closing, bool keep_alive, bool http10,
             std::string* rest = nullptr)
      : fd_(fd), closing_(closing), keep_alive_(keep_alive), http10_(http10), rest_(rest) {}

  Headers& headers() override { return headers_; }
  void SetStatus(int status) override { status_ = status; }
  bool committed() const override { return committed_; }
  void BoundWrites(const base::Context& ctx) override { write_ctx_ = ctx; }

  base::Status Send(std::string_view body) override {
    if (committed_) return base::Fail("http: response already written");
    std::string head = Head(false, body.size());
    committed_ = true;
    if (!Put({head, body})) return Broken();
    return {};
  }

  base::Status Write(std::string_view data) override { return WriteChunk(data, false); }

  base::Status WriteLast(std::string_view data) override { return WriteChunk(data, true); }

  // Completes the response after the handler returned (its bound on writes no longer applies);
  // false when the connection cannot go on.
  bool Finish() {
    write_ctx_.reset();
    if (!committed_) return Send("").has_value() && keep_alive_;
    if (chunked_ && !http10_ && !broken_ && !ended_ && !Put({kLastChunk})) broken_ = true;
    return !broken_ && keep_alive_;
  }

 private:
  static constexpr std::string_view kLastChunk = "0\r\n\r\n";

  // `last`: the chunk is followed by the end of the body in the same write.
  base::Status WriteChunk(std::string_view data, bool last) {
    if (broken_) return Broken();
    if (ended_) return base::Fail("http: response already written");
    std::string head;
    if (!committed_) {
      if (http10_) keep_alive_ = false;
      head = Head(!http10_, 0, /*length_known=*/false);
      committed_ = true;
      chunked_ = true;
    } else if (!chunked_) {
      return base::Fail("http: response already written");
    }
    // An HTTP/1.0 body ends with the connection, after Finish.
    const bool ends = last && !http10_;
    std::string_view end_of_body = ends ? kLastChunk : std::string_view();
    if (data.empty()) {
      if ((!head.empty() || ends) && !Put({head, end_of_body})) return Broken();
      ended_ = last;
      return {};
    }
    if (http10_) {
      if (!Put({head, data})) return Broken();
      ended_ = last;
      return {};
    }
    char size[24];
    auto [end, ec] = std::to_chars(size, size + sizeof size - 2, data.size(), 16);
    *end++ = '\r';
    *end++ = '\n';
    if (!Put({head, std::string_view(size, end - size), data, "\r\n", end_of_body})) {
      return Broken();
    }
    ended_ = last;
    return {};
  }

  const base::Context* Bound() const { return write_ctx_ ? &*write_ctx_ : nullptr; }

  bool Put(std::initializer_list<std::string_view> pieces) {
    return rest_ ? SendNow(fd_, pieces, *rest_) : SendAll(fd_, pieces, Bound());
  }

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
  bool ended_ = false;  // the last chunk went out
  std::optional<base::Context> write_ctx_;
  std::string* rest_;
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

namespace {

using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;

// I/O threads, each running a loop of its own that serves its share of the connections (so that
// no two contend for one queue); their work is small: reads into buffers, parsing, short answers.
constexpr int kIoThreads = 4;
// Handler threads kept for reuse after their request, and how long each waits for the next.
// Enough for a burst of streamed calls (the app's dozens of chat turns at once) to find its
// threads again the next time instead of starting them anew.
constexpr size_t kIdleWorkers = 64;
constexpr std::chrono::seconds kWorkerIdle{5};
// How long a loop stays awake after an inline answer on a connection whose last request came
// that soon after its answer: a caller making call after call then finds the loop running
// instead of waking a sleeping thread (an idle core wakes late) for each one. A connection
// whose next request comes later costs nothing.
constexpr std::chrono::microseconds kAwakeAfterAnswer{50};
// Loops that may stay awake so at once: with more, many callers at once would find the cores
// their own threads need taken by loops that would soon have work anyway.
constexpr int kAwakeLoops = 1;

// Grows the process's descriptor table to its limit (at most 65,536) once. The kernel grows it
// by doubling as descriptors are taken, and in a process with threads each growth waits for an
// RCU grace period (tens of milliseconds) inside accept, while the backlog fills.
void PresizeDescriptorTable() {
  static std::once_flag once;
  std::call_once(once, [] {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    rlim_t top = std::min<rlim_t>(limit.rlim_cur, 1 << 16);
    if (top < 2) return;
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    // The lowest free descriptor from the top: never one in use.
    int high = ::fcntl(fd, F_DUPFD_CLOEXEC, static_cast<int>(top - 1));
    if (high >= 0) ::close(high);
    ::close(fd);
  });
}

}  // namespace

struct Server::Impl {
  class Conn;

  Handler handler;
  ServerOptions options;
  std::atomic<bool> closing{false};
  int wake_fd = -1;  // readable once shut-down began; never drained
  base::Context root = base::Context::Background();
  base::CancelFunc cancel_root;

  struct Entry {
    int fd;
    std::weak_ptr<Conn> conn;
  };
  struct IoLoop {
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    // Makes the loop's reactor (and its descriptors) now, not with its first connection.
    asio::steady_timer unused{io};
    std::thread thread;
    // The loop's open connection sockets: one registry a loop, so that loops ending many
    // connections at once do not wait for each other.
    std::mutex mu;
    std::unordered_map<Conn*, Entry> conns;
    // While awake (see StayAwake), until when; loop thread only.
    Clock::time_point awake_until;
    bool awake = false;
  };
  std::vector<std::unique_ptr<IoLoop>> loops;
  std::atomic<int> awake_loops{0};
  class Acceptor;
  Workers workers{kIdleWorkers, kWorkerIdle};

  // Connections not yet wholly destroyed. It reaches zero only under conns_mu, so that a waiter
  // woken by that may destroy the server at once.
  std::atomic<size_t> open{0};
  mutable std::mutex conns_mu;
  std::condition_variable conns_cv;

  void Ended() {
    for (size_t n = open.load(); n > 1;) {
      if (open.compare_exchange_weak(n, n - 1)) return;
    }
    std::lock_guard lock(conns_mu);
    if (--open == 0) conns_cv.notify_all();
  }

  // Peer-close watcher: one epoll set of the connections whose request is being handled.
  int epoll_fd = -1;
  int watcher_wake_fd = -1;
  std::thread watcher;
  std::mutex watch_mu;  // guards watched, next_watch
  std::unordered_map<uint64_t, base::CancelFunc> watched;
  uint64_t next_watch = 1;

  // A descriptor kept for the moment the process has no other: it lets the accept loop take
  // a connection and answer it 503 instead of leaving it waiting in the backlog.
  std::mutex reserve_mu;
  int reserve_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  std::atomic<bool> out_of_fds{false};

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
    for (int i = 0; i < kIoThreads; ++i) {
      auto& loop = loops.emplace_back(std::make_unique<IoLoop>());
      loop->thread = std::thread([io = &loop->io] { RunIo(*io); });
    }
  }

  // Runs after every connection has ended (the Server waits for that).
  ~Impl() {
    for (auto& loop : loops) {
      loop->work.reset();
      loop->io.stop();
      loop->thread.join();
    }
    uint64_t one = 1;
    [[maybe_unused]] auto r = ::write(watcher_wake_fd, &one, sizeof one);
    if (watcher.joinable()) watcher.join();
    ::close(epoll_fd);
    ::close(watcher_wake_fd);
    ::close(wake_fd);
    if (reserve_fd >= 0) ::close(reserve_fd);
  }

  static void RunIo(asio::io_context& io) {
    while (true) {
      try {
        io.run();
        return;
      } catch (const std::exception& ex) {  // the connection whose step threw has ended
        base::LogError("http: a connection failed", {{"error", std::string(ex.what())}});
      }
    }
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

  // Keeps `loop` from sleeping until `until`, unless kAwakeLoops others are: while a handler of
  // its own is queued, the loop's wait for events returns at once, so a request arriving
  // meanwhile is read without a wake-up. On the loop's thread.
  void StayAwake(IoLoop& loop, Clock::time_point until) {
    if (!loop.awake) {
      if (awake_loops.fetch_add(1) >= kAwakeLoops) {
        awake_loops.fetch_sub(1);
        return;
      }
      loop.awake = true;
      asio::post(loop.io, [this, &loop] { KeepAwake(loop); });
    }
    loop.awake_until = std::max(loop.awake_until, until);
  }
  void KeepAwake(IoLoop& loop) {
    if (Clock::now() >= loop.awake_until) {
      loop.awake = false;
      awake_loops.fetch_sub(1);
      return;
    }
    asio::post(loop.io, [this, &loop] { KeepAwake(loop); });
  }

  // Stops accepting and closes the connections that wait for a request.
  void BeginClosing();

  void CloseAll() {
    BeginClosing();
    cancel_root();
    for (auto& loop : loops) {
      std::lock_guard lock(loop->mu);
      for (const auto& [conn, entry] : loop->conns) ::shutdown(entry.fd, SHUT_RDWR);
    }
  }

  // What RefuseOne did when it returns no socket to serve.
  static constexpr int kRefused = -1;          // answered a connection 503
  static constexpr int kNoneTaken = -2;        // none waited, or no descriptor even for that
  static constexpr int kDescriptorsBack = -3;  // the loop accepts as usual

  // After an accept failed with `err` for want of a descriptor: refuses one waiting connection,
  // accepted on the reserve descriptor, while the process is still out of them. The failure
  // may be older than descriptors other threads freed since: then nothing is refused, and a
  // connection taken meanwhile is returned to be served as any other.
  int RefuseOne(int lfd, int err) {
    std::lock_guard lock(reserve_mu);
    if (err == EMFILE || err == ENFILE) {
      int spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (spare >= 0) {
        if (reserve_fd < 0) {
          reserve_fd = spare;
        } else {
          ::close(spare);
        }
        return kDescriptorsBack;
      }
    }
    if (!out_of_fds.exchange(true)) {
      base::LogWarn("http: out of file descriptors, refusing new connections");
    }
    if (reserve_fd < 0) reserve_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (reserve_fd < 0) return kNoneTaken;
    ::close(reserve_fd);
    reserve_fd = -1;
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    // A new reserve is there only if the process has a descriptor to spare.
    reserve_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return kNoneTaken;
    if (reserve_fd >= 0) return fd;
    SendSimple(fd, 503);
    ::close(fd);
    reserve_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    return kRefused;
  }

  // Takes a socket accepted on `loop`, which serves it; false (the socket closed) once
  // shut-down began.
  bool Adopt(int fd, int family, IoLoop& loop);
};

// One connection. Between requests, and while a request's head and body come in, it holds no
// thread: its reads, writes and time limits are operations on one I/O thread's loop, which
// runs them one at a time. A request that is complete runs its handler on a worker thread, which
// writes the response straight to the socket; the connection then goes back to reading.
class Server::Impl::Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(Impl& server, IoLoop& loop, int fd, int family)
      : server_(server),
        loop_(loop),
        ex_(loop.io.get_executor()),
        timer_(loop.io),
        buffer_(server.options.max_header_bytes),
        budget_(server.options.budget ? *server.options.budget : ByteBudget::Process()),
        lease_(budget_.Empty()),
        socket_(loop.io, asio::generic::stream_protocol(family, 0), fd) {}

  ~Conn() { CloseSocket(); }

  int fd() { return socket_.native_handle(); }

  void Start() {
    asio::dispatch(ex_, [self = shared_from_this()] { self->BeginRequest(/*first=*/true); });
  }

  // Ends the connection if it waits for a request (posted by BeginClosing).
  void CloseIfIdle() {
    asio::post(ex_, [self = shared_from_this()] {
      if (self->phase_ == Phase::kHead && self->idle_) self->Cancel();
    });
  }

 private:
  enum class Phase { kHead, kBody, kAnswering, kHandling, kDone };

  // A new request: its head has the head time-out, from now when it is the connection's first
  // or its bytes are already here, from its first byte otherwise.
  void BeginRequest(bool first) {
    if (server_.closing.load()) return End();
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(server_.options.max_header_bytes));
    parser_->body_limit(server_.options.max_body_bytes);
    lease_ = budget_.Empty();
    phase_ = Phase::kHead;
    idle_ = buffer_.size() == 0;
    head_from_first_byte_ = !first && idle_;
    SetDeadline(head_from_first_byte_ ? Clock::time_point::max()
                                      : Clock::now() + server_.options.read_header_timeout);
    Advance();
  }

  // Parses what the buffer holds, then reads more, until the head is in (and the body begins)
  // or the whole request is in (and goes to a worker).
  void Advance() {
    while (true) {
      if (phase_ == Phase::kBody && parser_->is_done()) return Dispatch();
      if (buffer_.size() == 0) return Read();
      beast::error_code ec;
      size_t used = 0;
      try {
        used = parser_->put(buffer_.data(), ec);
      } catch (const std::length_error&) {  // a field too large for the parser to keep
        return Refuse(431);
      } catch (const std::exception& ex) {
        base::LogError("http: reading a request failed", {{"error", std::string(ex.what())}});
        return Refuse(500);
      }
      buffer_.consume(used);
      if (ec == bhttp::error::need_more) return Read();
      if (ec) return Refuse(StatusOfReadError(ec));
      if (phase_ == Phase::kHead && parser_->is_header_done()) {
        if (!BeginBody()) return;
        continue;
      }
      if (phase_ == Phase::kBody && !lease_.GrowTo(parser_->get().body().capacity())) {
        return Refuse(429);
      }
      if (used == 0 && !parser_->is_done()) return Read();  // nothing more to take from here
    }
  }

  // The head is in: the declared body must fit the budget; an expectation is answered. False
  // when the connection is busy elsewhere (writing the interim answer, or refusing).
  bool BeginBody() {
    phase_ = Phase::kBody;
    SetDeadline(Clock::time_point::max());  // the body's reads have their idle limit each
    const auto& head = parser_->get();
    auto length = parser_->content_length();
    if (length && *length <= server_.options.max_body_bytes && !lease_.Grow(*length)) {
      Refuse(429);
      return false;
    }
    if (head.version() >= 11 && beast::iequals(head[bhttp::field::expect], "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      SetDeadline(Clock::now() + server_.options.body_idle_timeout);
      asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                        [self = shared_from_this()](beast::error_code ec, size_t) {
                          self->SetDeadline(Clock::time_point::max());
                          if (ec) return self->End();
                          self->Advance();
                        });
      return false;
    }
    return true;
  }

  void Read() {
    size_t size = beast::read_size(buffer_, 65536);
    if (size == 0) return Refuse(431);  // a trailer that fills the buffer
    if (phase_ == Phase::kBody) SetDeadline(Clock::now() + server_.options.body_idle_timeout);
    asio::mutable_buffer into;
    try {
      into = buffer_.prepare(size);
    } catch (const std::exception&) {
      return Refuse(431);
    }
    socket_.async_read_some(
        into, [self = shared_from_this()](beast::error_code ec, size_t n) { self->OnRead(ec, n); });
  }

  void OnRead(beast::error_code ec, size_t n) {
    if (phase_ == Phase::kDone) return;  // refused and closed meanwhile
    buffer_.commit(n);
    bool timed_out = std::exchange(timed_out_, false);
    if (ec == asio::error::eof) {
      if (!parser_->got_some()) return End();  // the peer left between requests
      parser_->put_eof(ec);
      if (ec) return Refuse(StatusOfReadError(ec));
      return Advance();
    }
    if (ec) {
      if (timed_out && phase_ == Phase::kBody) return Refuse(408);
      return End();  // gone, its head too slow, or shut down while idle
    }
    if (n > 0 && idle_) {
      idle_ = false;
      quick_ = answered_at_ && Clock::now() - *answered_at_ <= kAwakeAfterAnswer;
      answered_at_.reset();
      if (head_from_first_byte_) SetDeadline(Clock::now() + server_.options.read_header_timeout);
    }
    Advance();
  }

  // Answers `status` (-1: none) and ends the connection.
  void Refuse(int status) {
    if (status < 0) return End();
    // The refused body's bytes go back before its peer hears why: it may try again at once.
    lease_.Release();
    phase_ = Phase::kAnswering;
    answer_ = SimpleResponse(status);
    // A peer that reads nothing does not keep it open for long.
    SetDeadline(Clock::now() + server_.options.read_header_timeout);
    asio::async_write(socket_, asio::buffer(answer_),
                      [self = shared_from_this()](beast::error_code, size_t) { self->End(); });
  }

  // Ends the connection once the last operation that holds it has returned.
  void End() {
    phase_ = Phase::kDone;
    deadline_ = Clock::time_point::max();
    boost::system::error_code ignored;
    timer_.cancel(ignored);
  }

  void Cancel() {
    boost::system::error_code ignored;
    socket_.cancel(ignored);
  }

  // ---- time limits: one timer, moved later lazily ----

  void SetDeadline(Clock::time_point d) {
    deadline_ = d;
    if (d == Clock::time_point::max()) return;
    if (timer_waiting_ && timer_.expiry() <= d) return;  // it wakes first and waits on
    timer_.expires_at(d);
    timer_waiting_ = true;
    timer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
      if (ec) return;  // cancelled, or moved earlier
      if (auto self = weak.lock()) self->OnTimer();
    });
  }

  void OnTimer() {
    timer_waiting_ = false;
    if (deadline_ == Clock::time_point::max()) return;
    if (Clock::now() < deadline_) return SetDeadline(deadline_);
    if (phase_ == Phase::kBody) return RefuseNow(408);
    timed_out_ = true;
    Cancel();
  }

  // Refuse without a round through the loop when the answer fits the socket at once (it
  // nearly always does): a burst of stalled bodies timing out together costs the loop little.
  void RefuseNow(int status) {
    std::string answer = SimpleResponse(status);
    ssize_t sent = ::send(fd(), answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent != static_cast<ssize_t>(answer.size())) {
      timed_out_ = true;  // the pending read ends and answers through Refuse
      return Cancel();
    }
    End();
    CloseSocket();  // the pending read ends aborted, and the connection with it
  }

  // Forgotten and closed together, so that a shut-down never reaches a reused descriptor. The
  // bytes of a request still coming in go back first: its peer sees the close.
  void CloseSocket() {
    lease_.Release();
    std::lock_guard lock(loop_.mu);
    loop_.conns.erase(this);
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

  // ---- the handler ----

  void Dispatch() {
    phase_ = Phase::kHandling;
    SetDeadline(Clock::time_point::max());
    auto msg = parser_->release();
    parser_.reset();
    auto req = std::make_shared<Request>();
    req->method = std::string(msg.method_string());
    req->target = std::string(msg.target());
    for (const auto& f : msg) {
      req->headers.Add(std::string(f.name_string()), std::string(f.value()));
    }
    req->keep_alive = msg.keep_alive();
    req->body = std::move(msg.body());
    req->body_lease = std::move(lease_);
    bool http10 = msg.version() < 11;
    if (server_.options.runs_inline && server_.options.runs_inline(*req)) {
      return HandleInline(*req, http10);
    }
    if (!server_.workers.Run(
            [self = shared_from_this(), req, http10] { self->Handle(*req, http10); })) {
      Refuse(503);  // no thread to be had
    }
  }

  // Runs the handler and answers 500 when it throws; true when the connection goes on. With
  // `rest` the writer never waits for the peer and keeps there what the socket did not take;
  // without it the writer waits, and the peer leaving cancels the handler's context.
  bool RunHandler(Request& req, bool http10, std::string* rest) {
    int fd = socket_.native_handle();
    // An inline handler is watched for no peer and ends before its loop goes on: the server's
    // own context serves it, with no context of its own to make and end per request.
    auto [ctx, cancel] =
        rest ? std::pair(server_.root, base::CancelFunc()) : base::WithCancel(server_.root);
    std::optional<uint64_t> watch;
    if (!rest) watch = server_.Watch(fd, cancel);
    auto unwatch = [&] {
      if (watch) server_.Unwatch(fd, *watch);
    };
    ConnWriter writer(fd, server_.closing, req.keep_alive, http10, rest);
    auto fail = [&](const std::string& error) {
      unwatch();
      base::LogError("http: a handler failed", {{"error", error}});
      if (writer.committed()) return;
      if (rest) {
        SendNow(fd, {SimpleResponse(500)}, *rest);
      } else {
        SendSimple(fd, 500);
      }
    };
    bool go_on = false;
    try {
      server_.handler(ctx, req, writer);
      unwatch();
      go_on = writer.Finish();
    } catch (const std::exception& ex) {
      fail(ex.what());
    } catch (...) {
      fail("unknown exception");
    }
    cancel();
    req.body_lease.Release();
    return go_on;
  }

  // The loop takes the next request, or ends the connection. Posted, not called: a peer's
  // pipelined requests are taken one loop turn each.
  void GoOn(bool go_on) {
    if (go_on) {
      asio::post(ex_, [self = shared_from_this()] { self->BeginRequest(/*first=*/false); });
    } else {
      asio::post(ex_, [self = shared_from_this()] { self->End(); });
    }
  }

  // On a worker: the I/O loop starts nothing on this connection until it posts back.
  void Handle(Request& req, bool http10) { GoOn(RunHandler(req, http10, nullptr)); }

  // On the I/O thread, for a handler that never blocks: no watch for the peer leaving (the
  // handler ends first), and what the socket cannot take at once goes out through the loop.
  void HandleInline(Request& req, bool http10) {
    std::string rest;
    bool go_on = RunHandler(req, http10, &rest);
    // With nothing more of the peer's here, its next request is waited for at once: a post
    // would cost the loop a turn of its own (an extra wait for events) per call.
    if (rest.empty() && go_on && buffer_.size() == 0) {
      answered_at_ = Clock::now();
      if (quick_) server_.StayAwake(loop_, *answered_at_ + kAwakeAfterAnswer);
      return BeginRequest(/*first=*/false);
    }
    if (rest.empty()) return GoOn(go_on);
    phase_ = Phase::kAnswering;
    answer_ = std::move(rest);
    // A peer that reads nothing does not keep it open for long.
    SetDeadline(Clock::now() + server_.options.read_header_timeout);
    asio::async_write(socket_, asio::buffer(answer_),
                      [self = shared_from_this(), go_on](beast::error_code ec, size_t) {
                        if (ec || !go_on || self->phase_ == Phase::kDone) return self->End();
                        self->answer_ = std::string();  // its memory too
                        self->BeginRequest(/*first=*/false);
                      });
  }

  Impl& server_;
  IoLoop& loop_;  // its I/O thread's
  asio::io_context::executor_type ex_;
  asio::steady_timer timer_;
  // Beast keeps a trailer whole in this buffer, so its bound is the trailer's limit (the
  // parser applies its head limit to the head alone).
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  ByteBudget& budget_;
  ByteBudget::Lease lease_;
  std::string answer_;
  Phase phase_ = Phase::kHead;
  bool idle_ = true;  // no byte of the next request yet
  bool head_from_first_byte_ = false;
  // When the last inline answer went out, if the connection waits for the next request since.
  std::optional<Clock::time_point> answered_at_;
  bool quick_ = false;  // the current request came within kAwakeAfterAnswer of the last answer
  Clock::time_point deadline_ = Clock::time_point::max();
  bool timer_waiting_ = false;
  bool timed_out_ = false;
  // Last: it owns the descriptor only once nothing else can fail. A socket, not a plain
  // descriptor: its writes to a peer that has gone fail instead of raising SIGPIPE.
  asio::generic::stream_protocol::socket socket_;
};

void Server::Impl::BeginClosing() {
  if (closing.exchange(true)) return;
  uint64_t one = 1;
  [[maybe_unused]] auto r = ::write(wake_fd, &one, sizeof one);
  std::vector<std::shared_ptr<Conn>> open_conns;
  for (auto& loop : loops) {
    std::lock_guard lock(loop->mu);
    for (const auto& [conn, entry] : loop->conns) {
      if (auto c = entry.conn.lock()) open_conns.push_back(std::move(c));
    }
  }
  for (const auto& c : open_conns) c->CloseIfIdle();
}

bool Server::Impl::Adopt(int fd, int family, IoLoop& loop) {
  std::shared_ptr<Conn> conn;
  ++open;
  // Counted until wholly destroyed, so that the server outlives every part of it.
  auto ended = [this](Conn* c) {
    delete c;
    Ended();
  };
  try {
    conn = std::shared_ptr<Conn>(new Conn(*this, loop, fd, family), ended);
  } catch (const std::exception&) {  // out of memory or descriptors for its state
    SendSimple(fd, 503);
    ::close(fd);
    Ended();
    return true;
  }
  {
    // Registered and checked together: a shut-down either sees the connection or is seen.
    std::lock_guard lock(loop.mu);
    if (closing.load()) return false;  // `conn` goes, closing its socket
    loop.conns.emplace(conn.get(), Entry{fd, conn});
  }
  conn->Start();
  return true;
}

// What a Serve call waits for: its acceptors' end, or the failure of one.
struct ServeState {
  std::mutex mu;
  std::condition_variable cv;
  size_t running = 0;  // acceptors not yet destroyed
  std::optional<base::Error> error;
  int failed_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);  // readable once one failed
  ~ServeState() {
    if (failed_fd >= 0) ::close(failed_fd);
  }
  void Fail(base::Error e) {
    {
      std::lock_guard lock(mu);
      if (!error) error = std::move(e);
    }
    uint64_t one = 1;
    [[maybe_unused]] auto r = ::write(failed_fd, &one, sizeof one);
  }
};

// Accepts on one I/O loop: a duplicate of the listening descriptor waits in the loop's reactor,
// and the connections it takes are served on the same loop, so that a flood of connections
// makes no thread wait for another.
class Server::Impl::Acceptor : public std::enable_shared_from_this<Acceptor> {
 public:
  Acceptor(Impl& server, IoLoop& loop, int fd, int family, std::shared_ptr<ServeState> state)
      : server_(server),
        loop_(loop),
        family_(family),
        state_(std::move(state)),
        backoff_(loop.io),
        listener_(loop.io, fd) {}

  ~Acceptor() {
    boost::system::error_code ignored;
    listener_.close(ignored);
    std::lock_guard lock(state_->mu);
    --state_->running;
    state_->cv.notify_all();
  }

  void Start() {
    asio::post(loop_.io, [self = shared_from_this()] { self->Take(); });
  }

  void Stop() {
    asio::post(loop_.io, [self = shared_from_this()] {
      self->stopped_ = true;
      boost::system::error_code ignored;
      self->listener_.cancel(ignored);
      self->backoff_.cancel(ignored);
    });
  }

 private:
  // Takes what waits in the backlog, then waits for more.
  void Take() {
    if (stopped_) return;
    int lfd = listener_.native_handle();
    for (int taken = 0;; ++taken) {
      if (taken == 256) {  // lets the loop's other work in, then goes on
        asio::post(loop_.io, [self = shared_from_this()] { self->Take(); });
        return;
      }
      int fd, err;
      {
        // Under the reserve's lock: while one loop has freed the reserve to refuse a
        // connection, another must not take that descriptor for a connection of its own.
        std::lock_guard lock(server_.reserve_mu);
        fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        err = errno;
      }
      if (fd < 0) {
        if (err == EAGAIN || err == EWOULDBLOCK) break;
        if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
        if (err != EMFILE && err != ENFILE && err != ENOBUFS && err != ENOMEM) {
          return state_->Fail(SysError("http: accept", err));
        }
        // Out of descriptors: refuse the waiting connection cleanly rather than leave it
        // (and the loop) stuck until others end.
        fd = server_.RefuseOne(lfd, err);
        if (fd == Impl::kRefused || fd == Impl::kDescriptorsBack) continue;
        if (fd < 0) return Backoff();
      }
      server_.out_of_fds.store(false);
      if (family_ == AF_INET || family_ == AF_INET6) {
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      }
      if (!server_.Adopt(fd, family_, loop_)) return;  // shut down
    }
    listener_.async_wait(
        asio::posix::descriptor_base::wait_read, [self = shared_from_this()](beast::error_code ec) {
          if (ec == asio::error::operation_aborted) return;
          if (ec) return self->state_->Fail(base::Error("http: the listening socket failed"));
          self->Take();
        });
  }

  // No descriptor even for a refusal: tries again shortly.
  void Backoff() {
    backoff_.expires_after(std::chrono::milliseconds(50));
    backoff_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->Take();
    });
  }

  Impl& server_;
  IoLoop& loop_;
  int family_;
  std::shared_ptr<ServeState> state_;
  asio::steady_timer backoff_;
  bool stopped_ = false;
  asio::posix::stream_descriptor listener_;  // last: owns its descriptor once nothing can fail
};

Server::Server(Handler handler, ServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(handler), options)) {}

Server::~Server() {
  impl_->CloseAll();
  std::unique_lock lock(impl_->conns_mu);
  impl_->conns_cv.wait(lock, [&] { return impl_->open.load() == 0; });
}

base::Status Server::Serve(Listener listener) {
  int lfd = listener.fd();
  int flags = ::fcntl(lfd, F_GETFL);
  ::fcntl(lfd, F_SETFL, flags | O_NONBLOCK);
  sockaddr_storage ss{};
  socklen_t sl = sizeof ss;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&ss), &sl);
  PresizeDescriptorTable();
  auto impl = impl_;
  auto state = std::make_shared<ServeState>();
  if (state->failed_fd < 0) return base::Fail(SysError("http: serve", errno));
  std::vector<std::shared_ptr<Impl::Acceptor>> acceptors;
  base::Status result;
  for (auto& loop : impl->loops) {
    int fd = ::fcntl(lfd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
      result = base::Fail(SysError("http: serve", errno));
      break;
    }
    {
      std::lock_guard lock(state->mu);
      ++state->running;
    }
    try {
      acceptors.push_back(std::make_shared<Impl::Acceptor>(*impl, *loop, fd, ss.ss_family, state));
    } catch (const std::exception& ex) {
      ::close(fd);
      std::lock_guard lock(state->mu);
      --state->running;
      result = base::Fail(std::string("http: serve: ") + ex.what());
      break;
    }
  }
  if (result) {
    for (auto& a : acceptors) a->Start();
    while (true) {
      pollfd fds[2] = {{impl->wake_fd, POLLIN, 0}, {state->failed_fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
        result = base::Fail(SysError("http: serve", errno));
        break;
      }
      if (fds[0].revents & POLLIN) break;
      if (fds[1].revents & POLLIN) {
        std::lock_guard lock(state->mu);
        result = base::Fail(*state->error);
        break;
      }
    }
  }
  // The listener stops listening only once every duplicate of it is closed.
  for (auto& a : acceptors) a->Stop();
  acceptors.clear();
  std::unique_lock lock(state->mu);
  state->cv.wait(lock, [&] { return state->running == 0; });
  return result;
}

base::Status Server::Shutdown(const base::Context& ctx) {
  impl_->BeginClosing();
  std::unique_lock lock(impl_->conns_mu);
  if (!ctx.Wait(lock, impl_->conns_cv, [&] { return impl_->open.load() == 0; })) {
    return base::Fail(*ctx.Err());
  }
  return {};
}

void Server::Close() { impl_->CloseAll(); }

size_t Server::connections() const { return impl_->open.load(); }

}  // namespace ostrel::http

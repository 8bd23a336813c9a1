#include "http/unix_transport.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>

#include "http/gzip.h"

namespace ostrel::http::detail {

namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

using Clock = std::chrono::steady_clock;

// A response head larger than this is refused (libcurl's bound too).
constexpr size_t kMaxHeadBytes = 100 * 1024;
// How long a kept connection may idle before it is not reused, unless the client says.
constexpr std::chrono::seconds kDefaultMaxIdle{118};
// How long a connection may take, unless the client says.
constexpr std::chrono::seconds kDefaultConnectTimeout{300};
constexpr size_t kKeptConnections = 64;
// How long a request on a connection whose last answer came that soon after its request polls
// for its answer before it sleeps: a short call's answer then finds the thread running instead
// of waking it (an idle core wakes late).
constexpr std::chrono::microseconds kPollForAnswer{50};
// Threads of the process that poll for an answer at once, and how many may: more would take
// the cores of the threads that answer.
std::atomic<int> pollers{0};
constexpr int kMaxPollers = 2;

base::Error Transport(std::string message) {
  return base::Error(kTransportFailed, "http: " + std::move(message));
}

base::Error NothingSent(base::Error e) { return e.CausedBy(base::Error(kNothingSent)); }

bool IsTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), IsTokenChar);
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether the comma-separated `list` holds `token`, ignoring case.
bool HasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    if (NameEquals(Trim(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

struct Target {
  std::string_view host;  // with its port, as the URL has it
  std::string_view path;  // with the query; "" for "/"
};

// The host and path of an "http:" URL of plain printable bytes; nullopt for any other.
std::optional<Target> ParseUrl(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (url.size() < kScheme.size() || !NameEquals(url.substr(0, kScheme.size()), kScheme)) {
    return std::nullopt;
  }
  if (!std::all_of(url.begin(), url.end(), [](char c) { return c > 0x20 && c < 0x7f; })) {
    return std::nullopt;
  }
  std::string_view rest = url.substr(kScheme.size());
  rest = rest.substr(0, rest.find('#'));
  size_t end = rest.find_first_of("/?");
  Target t{rest.substr(0, end), end == std::string_view::npos ? "" : rest.substr(end)};
  if (t.host.empty() || t.host.find('@') != std::string_view::npos) return std::nullopt;
  return t;
}

bool SendsBody(std::string_view method) { return method != "GET" && method != "HEAD"; }

// The fields that frame the message are this transport's to write.
bool IsFramingField(std::string_view name) {
  for (std::string_view f : {"Content-Length", "Transfer-Encoding", "Connection", "Expect",
                             "Upgrade", "TE", "Trailer"}) {
    if (NameEquals(name, f)) return true;
  }
  return false;
}

// The request's head as libcurl would write it: Host, Accept and Accept-Encoding unless the
// caller gave them, the caller's fields but those without a value, the body's length.
std::string RequestHead(const ClientRequest& req, const Target& t) {
  std::string head;
  head.reserve(128 + req.url.size() + req.headers.size() * 48);
  head += req.method;
  head += ' ';
  if (t.path.empty() || t.path.front() == '?') head += '/';
  head += t.path;
  head += " HTTP/1.1\r\n";
  if (!req.headers.Has("Host")) {
    head += "Host: ";
    head += t.host;
    head += "\r\n";
  }
  if (!req.headers.Has("Accept")) head += "Accept: */*\r\n";
  if (req.accept_gzip && !req.headers.Has("Accept-Encoding")) head += "Accept-Encoding: gzip\r\n";
  for (const auto& [name, value] : req.headers) {
    std::string_view v = Trim(value);
    if (v.empty()) continue;
    head += name;
    head += ": ";
    head += v;
    head += "\r\n";
  }
  if (SendsBody(req.method)) {
    head += "Content-Length: ";
    head += std::to_string(req.body.size());
    head += "\r\n";
  }
  head += "\r\n";
  return head;
}

// Beast's parser of a response, writing the status, the head's fields and the body straight
// into `resp` (no second copy of the head); a trailer's fields are read and not kept.
class ResponseParser final : public bhttp::basic_parser<false> {
 public:
  explicit ResponseParser(ClientResponse& resp) : resp_(resp) {}

  int version() const { return version_; }

 private:
  static std::string_view View(beast::string_view s) { return {s.data(), s.size()}; }

  void on_request_impl(bhttp::verb, beast::string_view, beast::string_view, int,
                       beast::error_code&) override {}
  void on_response_impl(int code, beast::string_view reason, int version,
                        beast::error_code&) override {
    resp_.status = code;
    resp_.reason = Trim(View(reason));
    version_ = version;
  }
  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value,
                     beast::error_code&) override {
    if (!is_header_done()) resp_.headers.Add(std::string(View(name)), std::string(View(value)));
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  size_t on_body_impl(beast::string_view body, beast::error_code&) override {
    resp_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code&) override {
    resp_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(beast::error_code&) override {}

  ClientResponse& resp_;
  int version_ = 0;
};

// Reads one response from a connection that is blocking but for the head's time limit and,
// with `poll_first`, its first kPollForAnswer, with the parser the server reads requests with,
// fed from the reads of the socket.
class ResponseReader {
 public:
  ResponseReader(int fd, const ClientRequest& req, size_t limit,
                 std::chrono::milliseconds head_timeout, Clock::time_point sent_at, bool poll_first)
      : fd_(fd),
        head_only_(req.method == "HEAD"),
        decode_wanted_(req.accept_gzip),
        limit_(limit),
        head_timeout_(head_timeout),
        sent_at_(sent_at),
        poll_until_(poll_first ? sent_at + kPollForAnswer : Clock::time_point::min()) {}
  ResponseReader(const ResponseReader&) = delete;  // its parser writes into its response
  ResponseReader& operator=(const ResponseReader&) = delete;

  // The response, or the failure.
  base::Result<ClientResponse> Read() {
    do {  // an interim (1xx) head is dropped: the answer follows
      if (auto s = ReadHead(); !s) return base::Fail(s.error());
    } while (resp_.status < 200 && resp_.status != 101);
    if (auto s = Frame(); !s) return base::Fail(s.error());
    if (auto s = ReadBody(); !s) return base::Fail(s.error());
    if (decode_) {
      auto plain = Gunzip(resp_.body, limit_);
      if (!plain) {
        if (plain.error().Is(kInflatedTooLarge)) return base::Fail(TooLarge().error());
        return base::Fail(Transport("the body's " + plain.error().Message()));
      }
      resp_.body = std::move(*plain);
    }
    return std::move(resp_);
  }

  // Whether the connection ended before any byte of an answer.
  bool closed_unanswered() const { return eof_ && !received_any_; }
  // Whether the connection may carry another request.
  bool reusable() const {
    return keep_alive_ && parser_ && parser_->is_done() && buf_.size() == 0 && !eof_;
  }
  // Whether the answer's first bytes came within kPollForAnswer of the request.
  bool quick() const { return received_any_ && first_bytes_at_ - sent_at_ <= kPollForAnswer; }

 private:
  base::Status Fill() {
    auto into = buf_.prepare(kReadBytes);
    if (poll_until_ != Clock::time_point::min()) {
      std::optional<ssize_t> n;
      if (pollers.fetch_add(1) < kMaxPollers) n = Poll(into.data(), into.size());
      pollers.fetch_sub(1);
      poll_until_ = Clock::time_point::min();
      if (n) return Took(*n);
    }
    // Until the answer's head is whole (an interim head's parser gives way to a fresh one).
    if (!parser_->is_header_done() && head_timeout_.count() > 0) {
      auto left = head_timeout_ - (Clock::now() - sent_at_);
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      pollfd p{fd_, POLLIN, 0};
      int n;
      do {
        n = ms > 0 ? ::poll(&p, 1, static_cast<int>(ms)) : 0;
      } while (n < 0 && errno == EINTR);
      if (n == 0) {
        return base::Fail(
            Transport("no response head within " + std::to_string(head_timeout_.count()) + " ms"));
      }
    }
    while (true) {
      ssize_t n = ::recv(fd_, into.data(), into.size(), 0);
      if (n >= 0 || errno != EINTR) return Took(n);
    }
  }

  // What a read until poll_until_ returned; none when nothing came by then.
  std::optional<ssize_t> Poll(void* into, size_t size) {
    while (Clock::now() < poll_until_) {
      ssize_t n = ::recv(fd_, into, size, MSG_DONTWAIT);
      if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return n;
    }
    return std::nullopt;
  }

  // What a read into the buffer's prepared space that returned `n` brought.
  base::Status Took(ssize_t n) {
    if (n > 0) {
      if (!received_any_) first_bytes_at_ = Clock::now();
      received_any_ = true;
      buf_.commit(static_cast<size_t>(n));
      return {};
    }
    if (n == 0 || errno == ECONNRESET) {
      eof_ = true;
      return {};
    }
    return base::Fail(Transport(std::string("reading the response: ") + std::strerror(errno)));
  }

  // Hands the buffered bytes to the parser until `done()` holds or it wants more of them.
  template <class Done>
  base::Status Feed(Done done) {
    while (!done() && buf_.size() > 0) {
      beast::error_code ec;
      size_t used = parser_->put(buf_.data(), ec);
      buf_.consume(used);
      if (ec == bhttp::error::need_more) return {};
      if (ec == bhttp::error::header_limit) return base::Fail(Transport("response head too large"));
      if (ec == bhttp::error::body_limit) return TooLarge();
      if (ec) return base::Fail(Transport("invalid response: " + ec.message()));
      if (used == 0) return {};
    }
    return {};
  }

  // A status line that ends right after its code ("HTTP/1.1 204"), which the parser refuses
  // for want of the space before an empty reason, gets that space. Until the head is whole the
  // parser takes none of it, so the buffer still begins with the status line.
  void SpaceAfterBareStatus() {
    constexpr size_t kBare = 14;  // "HTTP/1.1 204\r\n"
    if (buf_.size() < kBare) return;
    std::string_view line(static_cast<const char*>(buf_.data().data()), kBare);
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (!line.starts_with("HTTP/1.") || line[8] != ' ' || !digit(line[9]) || !digit(line[10]) ||
        !digit(line[11]) || line.substr(12) != "\r\n") {
      return;
    }
    std::string mended(line.substr(0, 12));
    mended += ' ';
    mended.append(static_cast<const char*>(buf_.data().data()) + 12, buf_.size() - 12);
    buf_.clear();
    auto into = buf_.prepare(mended.size());
    std::memcpy(into.data(), mended.data(), mended.size());
    buf_.commit(mended.size());
  }

  // A new parser reads the next head; the body of an answer to HEAD is not awaited.
  base::Status ReadHead() {
    resp_ = ClientResponse();
    parser_.emplace(resp_);
    parser_->header_limit(static_cast<std::uint32_t>(kMaxHeadBytes));
    // The head's Content-Length is checked against this; Frame sets the body's own bound once
    // the head says whether the body is decoded.
    parser_->body_limit(decode_wanted_ ? RawLimit() : limit_);
    parser_->skip(head_only_);
    while (true) {
      SpaceAfterBareStatus();
      if (auto s = Feed([this] { return parser_->is_header_done(); }); !s) return s;
      if (parser_->is_header_done()) return {};
      if (auto s = Fill(); !s) return s;
      if (eof_) return base::Fail(Transport("the connection closed before the response"));
    }
  }

  base::Status ReadBody() {
    parser_->eager(true);
    while (true) {
      if (auto s = Feed([this] { return parser_->is_done(); }); !s) return s;
      if (parser_->is_done()) return {};
      // What the parser leaves is a chunk's size line or the trailer, bounded as a head is.
      if (buf_.size() > kMaxHeadBytes) {
        return base::Fail(Transport("chunk head or trailer too large"));
      }
      if (auto s = Fill(); !s) return s;
      if (eof_) {
        if (!parser_->need_eof()) {
          return base::Fail(Transport("the connection closed before the end of the response"));
        }
        beast::error_code ec;
        parser_->put_eof(ec);
        if (ec) return base::Fail(Transport("invalid response: " + ec.message()));
        return {};
      }
    }
  }

  // The coded bytes are bounded a little above the decoded ones.
  size_t RawLimit() const { return limit_ + std::min(limit_ / 16 + 1024, SIZE_MAX - limit_); }

  // The head is in: whether the connection goes on, and the body's bound.
  base::Status Frame() {
    // An upgraded connection speaks another protocol now.
    keep_alive_ = parser_->version() == 11 && parser_->keep_alive() && resp_.status != 101;
    std::string_view encoding = Trim(resp_.headers.Value("Content-Encoding"));
    decode_ = decode_wanted_ && (NameEquals(encoding, "gzip") || NameEquals(encoding, "x-gzip"));
    const size_t raw_limit = decode_ ? RawLimit() : limit_;
    if (parser_->is_done()) return {};
    if (auto length = parser_->content_length(); length && *length > raw_limit) return TooLarge();
    parser_->body_limit(raw_limit);
    return {};
  }

  base::Status TooLarge() const {
    return base::Fail(base::Error(
        kBodyTooLarge, "http: response body exceeds " + std::to_string(limit_) + " bytes"));
  }

  static constexpr size_t kReadBytes = 16384;

  int fd_;
  bool head_only_;
  bool decode_wanted_;
  size_t limit_;
  std::chrono::milliseconds head_timeout_;
  Clock::time_point sent_at_;
  Clock::time_point poll_until_;
  Clock::time_point first_bytes_at_;
  beast::flat_buffer buf_;
  std::optional<ResponseParser> parser_;
  bool received_any_ = false;
  bool eof_ = false;
  bool keep_alive_ = false;
  bool decode_ = false;
  ClientResponse resp_;
};

}  // namespace

base::Error DialRefused(const base::Error& check_error) {
  base::Error refused = check_error.Wrap("http: dial refused");
  return base::Error::Caused(kNothingSent, refused.Message(), refused);
}

struct UnixTransport::Conn {
  int fd = -1;
  Clock::time_point last_used;
  bool quick = false;             // its last answer came within kPollForAnswer
  std::atomic<bool> shut{false};  // by the end of a request's context
  ~Conn() {
    if (fd >= 0) ::close(fd);
  }
};

UnixTransport::UnixTransport(const ClientOptions& options) : options_(options) {}

UnixTransport::~UnixTransport() = default;

bool UnixTransport::Takes(const ClientOptions& options, const ClientRequest& req) {
  if (options.unix_socket.empty() || options.follow_redirects || req.body_source) return false;
  const std::optional<std::string>& proxy = req.proxy ? req.proxy : options.proxy;
  if (proxy && !proxy->empty()) return false;
  if (!options.protocols.empty() && !HasToken(options.protocols, "http")) return false;
  if (!IsToken(req.method) || !ParseUrl(req.url)) return false;
  for (const auto& [name, value] : req.headers) {
    if (!IsToken(name) || IsFramingField(name)) return false;
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) return false;
  }
  return true;
}

std::unique_ptr<UnixTransport::Conn> UnixTransport::TakeIdle() {
  auto max_idle = options_.max_idle.count() > 0
                      ? std::chrono::duration_cast<Clock::duration>(options_.max_idle)
                      : std::chrono::duration_cast<Clock::duration>(kDefaultMaxIdle);
  std::vector<std::unique_ptr<Conn>> stale;  // closed outside the lock
  std::unique_ptr<Conn> conn;
  {
    std::lock_guard lock(mu_);
    auto now = Clock::now();
    while (!idle_.empty()) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      if (now - c->last_used <= max_idle) {
        conn = std::move(c);
        break;
      }
      stale.push_back(std::move(c));
    }
  }
  return conn;
}

void UnixTransport::GiveBack(std::unique_ptr<Conn> conn) {
  conn->last_used = Clock::now();
  std::lock_guard lock(mu_);
  if (idle_.size() < kKeptConnections) idle_.push_back(std::move(conn));
}

base::Result<std::unique_ptr<UnixTransport::Conn>> UnixTransport::Dial(const base::Context& ctx,
                                                                       const ClientRequest& req) {
  const std::string& path = options_.unix_socket;
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) {
    return base::Fail(NothingSent(Transport("unix socket path too long: " + path)));
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  for (const DialCheck* check : {&options_.dial_check, &req.dial_check}) {
    if (!*check) continue;
    if (auto s = (*check)(reinterpret_cast<const sockaddr*>(&addr), len); !s) {
      return base::Fail(DialRefused(s.error()));
    }
  }
  auto conn = std::make_unique<Conn>();
  conn->fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (conn->fd < 0) {
    return base::Fail(NothingSent(Transport(std::string("socket: ") + std::strerror(errno))));
  }
  // A listener whose backlog is full answers EAGAIN at once; it is asked again until the
  // connect time-out.
  auto timeout = options_.connect_timeout.count() > 0
                     ? std::chrono::duration_cast<Clock::duration>(options_.connect_timeout)
                     : std::chrono::duration_cast<Clock::duration>(kDefaultConnectTimeout);
  auto give_up = Clock::now() + timeout;
  while (::connect(conn->fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN) {
      return base::Fail(NothingSent(
          Transport("cannot connect to " + path + ": " + std::string(std::strerror(err)))));
    }
    if (Clock::now() >= give_up) {
      return base::Fail(NothingSent(Transport("connection to " + path + " timed out")));
    }
    if (!ctx.SleepFor(std::chrono::milliseconds(1))) return base::Fail(*ctx.Err());
  }
  int flags = ::fcntl(conn->fd, F_GETFL);
  if (flags < 0 || ::fcntl(conn->fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
    return base::Fail(NothingSent(Transport(std::string("fcntl: ") + std::strerror(errno))));
  }
  return conn;
}

base::Result<ClientResponse> UnixTransport::Do(const base::Context& ctx, const ClientRequest& req) {
  if (auto s = ctx.Check(); !s) return base::Fail(s.error());
  auto target = ParseUrl(req.url);
  if (!target) return base::Fail(NothingSent(Transport("not an http URL: " + req.url)));
  const std::string head = RequestHead(req, *target);
  std::string_view body = SendsBody(req.method) ? std::string_view(req.body) : "";
  const size_t limit = req.max_response_bytes.value_or(options_.max_response_bytes);
  // A kept connection that the server closed meanwhile fails before any answer: the request
  // goes once more on a new one.
  for (bool first = true;; first = false) {
    std::unique_ptr<Conn> conn = first ? TakeIdle() : nullptr;
    const bool reused = conn != nullptr;
    if (!conn) {
      auto dialed = Dial(ctx, req);
      if (!dialed) return base::Fail(dialed.error());
      conn = std::move(*dialed);
    }
    Conn* c = conn.get();
    base::Subscription wake = ctx.OnDone([c] {
      c->shut = true;
      ::shutdown(c->fd, SHUT_RDWR);
    });

    // The request in one write (more only when the socket takes it in parts).
    iovec iov[2] = {{const_cast<char*>(head.data()), head.size()},
                    {const_cast<char*>(body.data()), body.size()}};
    size_t total = head.size() + body.size(), sent = 0;
    int send_error = 0;
    while (sent < total) {
      msghdr msg{};
      size_t skip = sent;
      iovec left[2];
      int n = 0;
      for (const iovec& v : iov) {
        if (skip >= v.iov_len) {
          skip -= v.iov_len;
          continue;
        }
        left[n++] = {static_cast<char*>(v.iov_base) + skip, v.iov_len - skip};
        skip = 0;
      }
      msg.msg_iov = left;
      msg.msg_iovlen = static_cast<size_t>(n);
      ssize_t r = ::sendmsg(c->fd, &msg, MSG_NOSIGNAL);
      if (r < 0) {
        if (errno == EINTR) continue;
        send_error = errno;
        break;
      }
      sent += static_cast<size_t>(r);
    }
    if (send_error != 0 && send_error != EPIPE && send_error != ECONNRESET) {
      wake.Reset();
      if (ctx.Done()) return base::Fail(*ctx.Err());
      base::Error e = Transport(std::string("sending the request: ") + std::strerror(send_error));
      return base::Fail(sent == 0 ? NothingSent(std::move(e)) : std::move(e));
    }
    // A peer that answered early and closed may have its answer waiting.
    ResponseReader reader(c->fd, req, limit, options_.head_timeout, Clock::now(), c->quick);
    auto resp = reader.Read();
    wake.Reset();
    c->quick = reader.quick();
    if (resp) {
      if (reader.reusable() && !c->shut) GiveBack(std::move(conn));
      return resp;
    }
    if (ctx.Done()) return base::Fail(*ctx.Err());
    if (reused && reader.closed_unanswered()) continue;
    if (send_error != 0 && reader.closed_unanswered()) {
      base::Error e = Transport(std::string("sending the request: ") + std::strerror(send_error));
      return base::Fail(sent == 0 ? NothingSent(std::move(e)) : std::move(e));
    }
    return base::Fail(resp.error());
  }
}

}  // namespace ostrel::http::detail

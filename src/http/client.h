// An HTTP client over libcurl: whole or streamed response bodies, Unix sockets, gzip, explicit
// proxies or the process-wide proxy choice, byte limits, no redirects unless asked, a dial
// check, and cancellation through the context. Connections are kept and reused between requests.
// A Unix-socket client sends its plain whole-response requests (no proxy, redirects or body
// source) on connections of its own without libcurl, two system calls for a short call.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "http/headers.h"

namespace ostrel::http {

namespace detail {
struct ClientImpl;
}

// The request could not be made or its answer not read: no connection, a reset, TLS, ...
inline constexpr base::ErrorKind kTransportFailed{"http transport failed"};
// The answer's body passed the byte limit.
inline constexpr base::ErrorKind kBodyTooLarge{"http response body too large"};
// Marks a failed request of which no byte reached the connection (the peer has seen nothing).
inline constexpr base::ErrorKind kNothingSent{"http request not sent"};

// Called with the address before every connection is made; an error refuses the connection.
using DialCheck = std::function<base::Status(const sockaddr* addr, socklen_t len)>;

// The process-wide proxy choice, asked on the request's own thread before each request of a
// client that has no proxy of its own: given the request's context and URL, a proxy URL
// ("http://h:p", "https://h:p", "socks5h://h:p") or "" for a direct connection. It must not
// fail and must end when the context ends.
using ProxyChooser = std::function<std::string(const base::Context& ctx, const std::string& url)>;

// Installs the chooser for every later request (nullptr: the proxy environment variables apply
// again, as libcurl reads them). Safe from any thread.
void SetDefaultProxyChooser(ProxyChooser chooser);

struct ClientOptions {
  // Connects every request to this Unix socket (the URL's host is only a name then).
  std::string unix_socket;
  // nullopt: the process-wide chooser's choice when one is installed, otherwise libcurl's own
  // from the proxy environment variables; "": no proxy (how a client opts out of both);
  // otherwise a proxy URL ("http://h:p", "https://h:p", "socks5h://h:p"). A Unix-socket
  // client never asks the chooser.
  std::optional<std::string> proxy;
  bool follow_redirects = false;
  // 0: libcurl's default. Covers the TLS handshake too.
  std::chrono::milliseconds connect_timeout{0};
  // Empty: every scheme libcurl has; else the only ones allowed (such as "https").
  std::string protocols;
  // Refuses TLS below 1.2.
  bool min_tls12 = false;
  // 0: no TCP keep-alive probes; else the idle time and the interval between probes.
  std::chrono::seconds keepalive{0};
  // 0: none; else how long the response head may take once the request went out.
  std::chrono::milliseconds head_timeout{0};
  // 0: libcurl's default; else how long an idle kept connection may be reused.
  std::chrono::seconds max_idle{0};
  // The default bound of a response body, in bytes (after decoding).
  size_t max_response_bytes = 64 * 1024 * 1024;
  DialCheck dial_check;
};

// A request body produced while it is sent, so that it need not be held whole: `size` bytes,
// read at offsets (a retried or rewound request reads them again from where it restarts).
// `read` fills up to `n` bytes at `offset` and returns how many; it runs on the request's
// thread and must give at least one byte while `offset` is below `size`.
struct BodySource {
  uint64_t size = 0;
  std::function<base::Result<size_t>(char* out, size_t n, uint64_t offset)> read;
};

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // Asks for gzip and decodes it (the body limit applies to the decoded bytes).
  bool accept_gzip = false;
  std::optional<size_t> max_response_bytes;  // overrides the client's
  std::optional<std::string> proxy;          // overrides the client's
  // Sent in place of `body` when set (with its size as Content-Length, never chunked).
  std::optional<BodySource> body_source;
  // "host:port:address" entries: the connection goes to that address, never resolved again
  // (an IPv6 address in brackets).
  std::vector<std::string> resolve;
  // Asked beside the client's own check before each connection of this request.
  DialCheck dial_check;
};

struct ClientResponse {
  int status = 0;
  std::string reason;  // the status line's text
  Headers headers;
  std::string body;
};

// A response whose body is read as it arrives.
class ResponseStream {
 public:
  virtual ~ResponseStream() = default;
  virtual int status() const = 0;
  virtual const std::string& reason() const = 0;
  virtual const Headers& headers() const = 0;
  // Appends the bytes that arrived next to `out` and returns how many; 0 at the end of the
  // body. Waits until bytes arrive, the body ends, or the request's context ends.
  virtual base::Result<size_t> ReadSome(std::string& out) = 0;
};

class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The whole response. Errors: ctx's error when it ended, kTransportFailed (also kNothingSent
  // when no byte of the request left), kBodyTooLarge, a body source's own error.
  base::Result<ClientResponse> Do(const base::Context& ctx, const ClientRequest& req);
  // The response once its head arrived; the body is read through the stream, which keeps
  // using `ctx` and must not outlive this client. A request handed over keeps its body where
  // it is (a model request can be large) instead of copying it for the transfer.
  base::Result<std::unique_ptr<ResponseStream>> Stream(const base::Context& ctx,
                                                       const ClientRequest& req);
  base::Result<std::unique_ptr<ResponseStream>> Stream(const base::Context& ctx,
                                                       ClientRequest&& req);

  const ClientOptions& options() const;

 private:
  base::Result<std::unique_ptr<ResponseStream>> StartStream(const base::Context& ctx,
                                                            const ClientRequest& req,
                                                            std::string body);

  std::shared_ptr<detail::ClientImpl> impl_;
};

}  // namespace ostrel::http

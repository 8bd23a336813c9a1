/*
 * Fetches a URL by GET in a loop that follows redirects itself and hands each single request to a
 * Transport. The guarded transport resolves the host, takes the first public address, pins the
 * request to it and has the socket address compared with it again at dial time. That order
 * matters: the pin and the dial check are both built from the one address chosen, so a later name
 * lookup cannot change the destination. The default resolver runs the blocking system lookup on a
 * detached thread and waits for it only as long as the context lives.
 */
#include "publichttp/client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

namespace ostrel::publichttp {

namespace {

// Held by shared_ptr from both the waiting caller and the lookup thread, so a caller that gives up
// leaves it alive for the thread to fill in.
struct Lookup {
  std::mutex mu;  // guards done and result
  std::condition_variable cv;
  bool done = false;
  base::Result<std::vector<std::vector<uint8_t>>> result;
};

base::Result<std::vector<std::vector<uint8_t>>> GetAddrInfo(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) return base::Fail("lookup " + host + ": " + gai_strerror(rc));
  std::vector<std::vector<uint8_t>> out;
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    std::vector<uint8_t> ip;
    if (a->ai_family == AF_INET) {
      auto* sin = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      auto* b = reinterpret_cast<const uint8_t*>(&sin->sin_addr);
      ip.assign(b, b + 4);
    } else if (a->ai_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      auto* b = reinterpret_cast<const uint8_t*>(&sin6->sin6_addr);
      ip.assign(b, b + 16);
    } else {
      continue;
    }
    // Drops repeats but keeps the resolver's order, which decides the address that gets dialled.
    if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(std::move(ip));
  }
  ::freeaddrinfo(list);
  if (out.empty()) return base::Fail("lookup " + host + ": no addresses");
  return out;
}

// Any length but 4 is read as IPv6, so `ip` must hold 4 or 16 bytes.
std::string IPText(const std::vector<uint8_t>& ip) {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(ip.size() == 4 ? AF_INET : AF_INET6, ip.data(), buf, sizeof buf);
  return buf;
}

// The socket address's IP, an IPv4-mapped IPv6 one as its IPv4 address.
std::vector<uint8_t> SocketIP(const sockaddr* addr) {
  if (addr->sa_family == AF_INET) {
    auto* b =
        reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(addr)->sin_addr);
    return {b, b + 4};
  }
  if (addr->sa_family == AF_INET6) {
    auto* b =
        reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr);
    return {b, b + 16};
  }
  return {};
}

// Gives 0 for other address families, which can never equal 443, so the dial check refuses them.
uint16_t SocketPort(const sockaddr* addr) {
  if (addr->sa_family == AF_INET)
    return ntohs(reinterpret_cast<const sockaddr_in*>(addr)->sin_port);
  if (addr->sa_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(addr)->sin6_port);
  }
  return 0;
}

std::vector<uint8_t> Unmapped(std::vector<uint8_t> ip) {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (ip.size() == 16 && std::memcmp(ip.data(), kMapped, 12) == 0) {
    return {ip.begin() + 12, ip.end()};
  }
  return ip;
}

class Guarded : public Transport {
 public:
  explicit Guarded(Resolver resolver)
      : resolver_(std::move(resolver)),
        client_(http::ClientOptions{
            .proxy = std::string(),  // none, and the environment's ignored
            .connect_timeout = kDialTimeout,
            .protocols = "https",
            .min_tls12 = true,
            .keepalive = kKeepAlive,
            .head_timeout = kHeadTimeout,
            .max_idle = kIdleTimeout,
        }) {}

  base::Result<std::unique_ptr<http::ResponseStream>> RoundTrip(
      const base::Context& ctx, const http::ClientRequest& req) override {
    auto parsed = boost::urls::parse_uri(req.url);
    if (!parsed) return base::Fail(kErrRejected);
    // The port is compared as text, and an empty one stands for the https default. This comes
    // before the lookup, so a refused port costs no resolution.
    if (!parsed->port().empty() && parsed->port() != "443") return base::Fail(kErrRejected);
    // host_address drops the brackets of an IPv6 literal, so "[2606:4700::1]" reaches the resolver
    // as "2606:4700::1".
    std::string host(parsed->host_address());
    if (host.empty()) return base::Fail(kErrRejected);
    auto ips = resolver_(ctx, host);
    if (!ips) {
      // If the context has ended, its own error is returned, so a cancelled call is not reported
      // as a failed resolution.
      if (auto s = ctx.Check(); !s) return base::Fail(s.error());
      return base::Fail(ips.error().Wrap("resolve host"));
    }
    // Points into `ips`, which must therefore stay alive and unchanged until the address has been
    // copied into the pin and the dial check.
    const std::vector<uint8_t>* chosen = nullptr;
    for (const auto& ip : *ips) {
      if (PublicAddress(ip)) {
        chosen = &ip;
        break;
      }
    }
    if (chosen == nullptr) return base::Fail(kErrRejected);
    http::ClientRequest pinned = req;
    std::string text = IPText(*chosen);
    if (parsed->host_type() == boost::urls::host_type::name) {
      pinned.resolve.push_back(host + ":443:" + (chosen->size() == 16 ? "[" + text + "]" : text));
    }
    // libcurl dials only what it was pinned to; this holds it to that on every socket.
    pinned.dial_check = [want = Unmapped(*chosen)](const sockaddr* addr, socklen_t) {
      std::vector<uint8_t> got = Unmapped(SocketIP(addr));
      if (got != want || SocketPort(addr) != 443 || !PublicAddress(got)) {
        return base::Status(base::Fail(kErrRejected));
      }
      return base::Status();
    };
    pinned.accept_gzip = false;
    // Overrides any proxy set on the request: the socket would lead to the proxy, not to the
    // pinned address.
    pinned.proxy = std::string();
    return client_.Stream(ctx, pinned);
  }

 private:
  Resolver resolver_;
  http::Client client_;
};

class Plain : public Transport {
 public:
  explicit Plain(std::shared_ptr<http::Client> client) : client_(std::move(client)) {}
  base::Result<std::unique_ptr<http::ResponseStream>> RoundTrip(
      const base::Context& ctx, const http::ClientRequest& req) override {
    return client_->Stream(ctx, req);
  }

 private:
  std::shared_ptr<http::Client> client_;
};

// Other 3xx codes, such as 300 and 304, are handed to the caller as answers even when they carry a
// Location.
bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

Resolver SystemResolver() {
  return [](const base::Context& ctx,
            const std::string& host) -> base::Result<std::vector<std::vector<uint8_t>>> {
    if (auto s = ctx.Check(); !s) return base::Fail(s.error());
    // The thread gets its own copies of the pointer and the host, because it may outlive this call
    // and its arguments.
    auto lookup = std::make_shared<Lookup>();
    // getaddrinfo cannot be stopped: the lookup runs on in its own thread when ctx ends.
    std::thread([lookup, host] {
      auto result = GetAddrInfo(host);
      std::lock_guard lock(lookup->mu);
      lookup->result = std::move(result);
      lookup->done = true;
      lookup->cv.notify_all();
    }).detach();
    std::unique_lock lock(lookup->mu);
    // The wait fails only when the context ends before `done` is set; the late result is then
    // dropped with the last reference to `lookup`.
    if (!ctx.Wait(lock, lookup->cv, [&] { return lookup->done; })) {
      return base::Fail(*ctx.Err());
    }
    return std::move(lookup->result);
  };
}

std::shared_ptr<Transport> GuardedTransport(Resolver resolver) {
  return std::make_shared<Guarded>(std::move(resolver));
}

std::shared_ptr<Transport> PlainTransport(std::shared_ptr<http::Client> client) {
  return std::make_shared<Plain>(std::move(client));
}

Client::Client(std::shared_ptr<Transport> transport)
    : transport_(transport ? std::move(transport) : GuardedTransport()) {}

base::Result<Response> Client::Get(const base::Context& ctx, boost::urls::url_view url,
                                   const http::Headers& headers) const {
  boost::urls::url current(url);
  // `made` numbers the request about to be sent. With a limit of 3, redirects from requests 1 and
  // 2 are followed and one from request 3 is an error.
  for (int made = 1;; ++made) {
    http::ClientRequest req;
    req.method = "GET";
    req.url = std::string(current.buffer());
    req.headers = headers;
    auto got = transport_->RoundTrip(ctx, req);
    if (!got) return base::Fail(got.error().Wrap("get \"" + req.url + "\""));
    std::unique_ptr<http::ResponseStream> resp = std::move(*got);
    auto location = resp->headers().Get("Location");
    if (!IsRedirect(resp->status()) || !location) return Response{req.url, std::move(resp)};
    // Copied out first, since the next step drops the response whose headers it came from.
    std::string to(*location);
    resp.reset();
    auto ref = boost::urls::parse_uri_reference(to);
    if (!ref) return base::Fail("get \"" + req.url + "\": bad redirect location");
    boost::urls::url next;
    if (auto r = boost::urls::resolve(current, *ref, next); !r) {
      return base::Fail("get \"" + req.url + "\": bad redirect location");
    }
    // Tested before ValidateURL, so a redirect past the limit reports the limit even if its target
    // would also be refused.
    if (made >= kMaxRedirects) {
      return base::Fail(base::Error(kErrTooManyRedirects).Wrap("get \"" + req.url + "\""));
    }
    if (auto s = ValidateURL(next); !s) {
      return base::Fail(s.error().Wrap("get \"" + std::string(next.buffer()) + "\""));
    }
    current = std::move(next);
  }
}

}  // namespace ostrel::publichttp

// The HTTP client of the web tools: GET on public HTTPS servers and nothing else. Each address
// passes the same rules when it is checked, when a redirect leads to it and when its
// connection is dialled: the host is resolved by us, the first public address is pinned for
// libcurl and checked again on the socket, so no second resolution can move the connection.
//
//   publichttp::Client client;  // the guarded transport
//   auto got = client.Get(ctx, url, {{"Accept", "text/html"}});
//   if (!got && got.error().Is(publichttp::kErrRejected)) ...
//   std::string body; (*got).body->ReadSome(body);
#pragma once

#include <boost/url/url_view.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "http/client.h"
#include "http/headers.h"
#include "publichttp/address.h"

namespace ostrel::publichttp {

// The number of requests a redirect chain may hold: the first and two redirects.
inline constexpr int kMaxRedirects = 3;
inline constexpr std::chrono::seconds kDialTimeout{10};
inline constexpr std::chrono::seconds kKeepAlive{30};
inline constexpr std::chrono::seconds kHeadTimeout{30};
inline constexpr std::chrono::seconds kIdleTimeout{30};

// A redirect chain went past kMaxRedirects requests.
inline constexpr base::ErrorKind kErrTooManyRedirects{"too many redirects"};

// A host's IP addresses (4 or 16 bytes each), IPv4 and IPv6 together in the resolver's order;
// an IP literal resolves to itself.
using Resolver = std::function<base::Result<std::vector<std::vector<uint8_t>>>(
    const base::Context& ctx, const std::string& host)>;

// The system's resolver, given up on (not stopped) when the context ends.
Resolver SystemResolver();

// Sends one request without following redirects; the response's body is read as it arrives.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual base::Result<std::unique_ptr<http::ResponseStream>> RoundTrip(
      const base::Context& ctx, const http::ClientRequest& req) = 0;
};

// The guarded transport: https only, port 443, TLS 1.2 and up, no proxy whatever the
// environment says, no compression, and every connection to the first public address that
// `resolver` gives for the host.
std::shared_ptr<Transport> GuardedTransport(Resolver resolver = SystemResolver());

// A transport over `client` as it is, with no guard (for callers that bring their own).
std::shared_ptr<Transport> PlainTransport(std::shared_ptr<http::Client> client);

struct Response {
  std::string url;  // the last request's address, after redirects
  std::unique_ptr<http::ResponseStream> body;
};

class Client {
 public:
  // Null: the guarded transport.
  explicit Client(std::shared_ptr<Transport> transport = nullptr);

  // GET `url` with `headers`, following at most two redirects, each of which must pass
  // ValidateURL. Errors: kErrRejected (the address, a redirect or every resolved address),
  // kErrTooManyRedirects, "resolve host: ..." and the transport's own.
  base::Result<Response> Get(const base::Context& ctx, boost::urls::url_view url,
                             const http::Headers& headers) const;

 private:
  std::shared_ptr<Transport> transport_;
};

}  // namespace ostrel::publichttp

// The computer's proxy, as the desktop app tells it. The engine cannot read the system's proxy
// settings itself; the app answers, on a Unix socket, which proxies reach an address, and the
// answer decides how every request of the process-wide HTTP transport leaves (clients with a
// proxy setting of their own, such as the public-web client, are not affected).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "http/client.h"

namespace ostrel::engine {

inline constexpr std::chrono::seconds kProxyRulesTtl{30};
inline constexpr std::chrono::seconds kProxyCheckedTtl{30};
inline constexpr std::chrono::seconds kProxyFailedTtl{300};
inline constexpr std::chrono::seconds kProxyDialTimeout{3};
inline constexpr std::chrono::seconds kProxyLookupTimeout{6};
// The most of an answer that is read; the rest is ignored.
inline constexpr size_t kProxyAnswerBytes = 4096;

// Installs the app's proxy choice on the process-wide HTTP transport. Does nothing when
// `socket` is empty or when HTTPS_PROXY, https_proxy, HTTP_PROXY or http_proxy is set to a
// non-empty value: the transport then keeps its choice from those variables.
void UseSystemProxy(const std::string& socket);

// The app's answer text for `address` ("https://host/"), asked over `client` (which connects to
// the app's socket): the first kProxyAnswerBytes of a 200 answer's body, or "main answered N".
// Fails at once with the context's error when it has ended; the question ends with the context
// and after kProxyLookupTimeout.
base::Result<std::string> AskProxy(const base::Context& ctx, http::Client& client,
                                   std::string_view address);

// The entries of an answer such as "PROXY p1:8080; DIRECT", in order: a proxy address
// ("http://p1:8080", "https://...", "socks5://...") or "" for a direct connection. Rules it
// does not know are skipped.
std::vector<std::string> ParseProxyRules(std::string_view answer);

// Whether a URL's host name is this computer: "localhost", a name ending in ".localhost", or
// a loopback IP address (IPv6 without its brackets).
bool IsLoopbackHost(std::string_view host);

// A TCP connection to `host_port`, closed at once: whether a proxy answers. Bounded by the
// context and kProxyDialTimeout.
base::Status DialProxy(const base::Context& ctx, const std::string& host_port);

// Chooses the proxy of each request from the app's answers, caching answers and whether each
// proxy answers. Safe for concurrent use; its lock is never held while asking or dialing.
class SystemProxy {
 public:
  // The app's answer text for an address.
  using Lookup = std::function<base::Result<std::string>(const base::Context& ctx,
                                                         const std::string& address)>;
  // Tries a connection to a proxy's host:port.
  using Dial = std::function<base::Status(const base::Context& ctx, const std::string& host_port)>;

  SystemProxy(Lookup lookup, Dial dial, std::shared_ptr<base::Clock> clock = base::Clock::Real());

  // The proxy address for a request to `url`, or "" for a direct connection. Never fails: a
  // failed question counts as a direct answer.
  std::string ForRequest(const base::Context& ctx, std::string_view url);

 private:
  struct CachedRules {
    std::vector<std::string> proxies;  // "" is a direct entry
    base::Clock::time_point at;
  };

  std::vector<std::string> Rules(const base::Context& ctx, const std::string& address);
  bool Answers(const base::Context& ctx, const std::string& host_port);

  Lookup lookup_;
  Dial dial_;
  std::shared_ptr<base::Clock> now_;
  std::mutex mu_;  // guards rules_, checked_, failed_
  std::map<std::string, CachedRules, std::less<>> rules_;
  std::map<std::string, base::Clock::time_point, std::less<>> checked_;
  std::map<std::string, base::Clock::time_point, std::less<>> failed_;
};

}  // namespace ostrel::engine

#include "engine/system_proxy.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <optional>
#include <thread>

#include "base/log.h"
#include "engine/listen.h"
#include "http/query.h"

namespace ostrel::engine {

namespace {

struct UrlParts {
  std::string scheme;    // lower case
  std::string host;      // as written, with its port when it has one
  std::string hostname;  // without port and brackets
};

std::optional<UrlParts> SplitUrl(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  UrlParts p;
  p.scheme = std::string(url.substr(0, sep));
  std::ranges::transform(p.scheme, p.scheme.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string_view authority = url.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  p.host = std::string(authority);
  std::string_view name = authority;
  if (name.starts_with('[')) {
    size_t close = name.find(']');
    name = close == std::string_view::npos ? name.substr(1) : name.substr(1, close - 1);
  } else if (size_t colon = name.rfind(':'); colon != std::string_view::npos) {
    name = name.substr(0, colon);
  }
  p.hostname = std::string(name);
  return p;
}

// Host and port of "host:port" or "[v6]:port".
base::Result<std::pair<std::string, std::string>> SplitHostPort(const std::string& host_port) {
  size_t colon = host_port.rfind(':');
  if (colon == std::string::npos) {
    return base::Fail("address " + host_port + ": missing port in address");
  }
  std::string host = host_port.substr(0, colon);
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  return std::pair{host, host_port.substr(colon + 1)};
}

// Resolves on a thread of its own, so that a slow resolver cannot outlast the context.
base::Result<std::shared_ptr<addrinfo>> Resolve(const base::Context& ctx, const std::string& host,
                                                const std::string& port) {
  auto result = [](int rc, addrinfo* list) -> base::Result<std::shared_ptr<addrinfo>> {
    if (rc != 0) return base::Fail(std::string("lookup: ") + ::gai_strerror(rc));
    return std::shared_ptr<addrinfo>(list, ::freeaddrinfo);
  };
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &list) == 0) return result(0, list);
  struct State {
    std::mutex mu;  // guards the rest
    std::condition_variable cv;
    bool done = false;
    bool abandoned = false;  // the asker left: the resolver frees what it found
    int rc = 0;
    addrinfo* list = nullptr;
  };
  auto state = std::make_shared<State>();
  std::thread([state, host, port] {
    addrinfo h{};
    h.ai_family = AF_UNSPEC;
    h.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int rc = ::getaddrinfo(host.c_str(), port.c_str(), &h, &found);
    std::lock_guard lock(state->mu);
    if (state->abandoned) {
      if (rc == 0) ::freeaddrinfo(found);
      return;
    }
    state->done = true;
    state->rc = rc;
    state->list = found;
    state->cv.notify_all();
  }).detach();
  std::unique_lock lock(state->mu);
  if (!ctx.Wait(lock, state->cv, [&] { return state->done; })) {
    state->abandoned = true;
    return base::Fail(*ctx.Err());
  }
  return result(state->rc, state->list);
}

base::Status Connect(const base::Context& ctx, const addrinfo& ai) {
  int fd = ::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai.ai_protocol);
  if (fd < 0) return base::Fail("socket: " + ErrnoText(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::connect(fd, ai.ai_addr, ai.ai_addrlen) == 0) return {};
  if (errno != EINPROGRESS) return base::Fail("connect: " + ErrnoText(errno));
  // Wait in slices so that the context's end is noticed.
  for (;;) {
    if (auto e = ctx.Err()) return base::Fail(*e);
    pollfd p{fd, POLLOUT, 0};
    int n = ::poll(&p, 1, 50);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail("poll: " + ErrnoText(errno));
    if (n == 0) continue;
    int soerr = 0;
    socklen_t len = sizeof(soerr);
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
    if (soerr != 0) return base::Fail("connect: " + ErrnoText(soerr));
    return {};
  }
}

// What libcurl is told: a SOCKS5 proxy of the system resolves the names itself, as the
// computer may not resolve them without it.
std::string CurlProxy(std::string proxy) {
  if (proxy.starts_with("socks5://")) proxy.insert(6, "h");
  return proxy;
}

}  // namespace

bool IsLoopbackHost(std::string_view host) {
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  std::string text(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

std::vector<std::string> ParseProxyRules(std::string_view answer) {
  std::vector<std::string> entries;
  while (true) {
    size_t semi = answer.find(';');
    std::string_view rule = answer.substr(0, semi);
    std::vector<std::string_view> fields;
    size_t i = 0;
    auto blank = [](char c) {
      return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    };
    while (i < rule.size()) {
      while (i < rule.size() && blank(rule[i])) ++i;
      size_t start = i;
      while (i < rule.size() && !blank(rule[i])) ++i;
      if (i > start) fields.push_back(rule.substr(start, i - start));
    }
    if (fields.size() == 1 && fields[0] == "DIRECT") {
      entries.emplace_back();
    } else if (fields.size() == 2) {
      std::string_view scheme = fields[0] == "PROXY"    ? "http"
                                : fields[0] == "HTTPS"  ? "https"
                                : fields[0] == "SOCKS5" ? "socks5"
                                                        : "";
      if (!scheme.empty()) entries.push_back(std::string(scheme) + "://" + std::string(fields[1]));
    }
    if (semi == std::string_view::npos) break;
    answer.remove_prefix(semi + 1);
  }
  return entries;
}

base::Result<std::string> AskProxy(const base::Context& ctx, http::Client& client,
                                   std::string_view address) {
  if (auto s = ctx.Check(); !s) return base::Fail(s.error());
  // Detached from the caller's context but ended with it, and bounded on its own.
  auto [ask, cancel] = base::WithTimeout(base::WithoutCancel(ctx), kProxyLookupTimeout);
  base::ScopedCancel stop(cancel);
  base::Subscription follow = ctx.OnDone([cancel] { cancel(); });
  auto stream = client.Stream(ask, {.url = "http://main/?url=" + http::QueryEscape(address)});
  if (!stream) return base::Fail(stream.error());
  if (int status = (*stream)->status(); status != 200) {
    return base::Fail("main answered " + std::to_string(status));
  }
  std::string answer;
  while (answer.size() < kProxyAnswerBytes) {
    auto n = (*stream)->ReadSome(answer);
    if (!n) return base::Fail(n.error());
    if (*n == 0) break;
  }
  if (answer.size() > kProxyAnswerBytes) answer.resize(kProxyAnswerBytes);
  return answer;
}

base::Status DialProxy(const base::Context& ctx, const std::string& host_port) {
  auto split = SplitHostPort(host_port);
  if (!split) return base::Fail(split.error());
  auto fail = [&](const base::Error& e) { return base::Fail(e.Wrap("dial tcp " + host_port)); };
  if (auto e = ctx.Err()) return fail(*e);
  auto list = Resolve(ctx, split->first, split->second);
  if (!list) return fail(list.error());
  base::Error last("no address");
  for (const addrinfo* ai = list->get(); ai; ai = ai->ai_next) {
    auto s = Connect(ctx, *ai);
    if (s) return {};
    last = s.error();
    if (ctx.Done()) break;
  }
  return fail(last);
}

SystemProxy::SystemProxy(Lookup lookup, Dial dial, std::shared_ptr<base::Clock> clock)
    : lookup_(std::move(lookup)), dial_(std::move(dial)), now_(std::move(clock)) {}

std::string SystemProxy::ForRequest(const base::Context& ctx, std::string_view url) {
  auto parts = SplitUrl(url);
  if (!parts || IsLoopbackHost(parts->hostname)) return "";
  std::vector<std::string> entries = Rules(ctx, parts->scheme + "://" + parts->host);
  for (const std::string& entry : entries) {
    if (entry.empty()) return "";
    if (Answers(ctx, entry.substr(entry.find("://") + 3))) return entry;
  }
  // Every entry is a proxy and none answers: the first is still the best guess.
  return entries.empty() ? "" : entries.front();
}

std::vector<std::string> SystemProxy::Rules(const base::Context& ctx, const std::string& address) {
  {
    std::lock_guard lock(mu_);
    auto it = rules_.find(address);
    if (it != rules_.end() && now_->Now() - it->second.at < kProxyRulesTtl) {
      return it->second.proxies;
    }
  }
  auto answer = lookup_(ctx, address + "/");
  if (!answer) {
    if (!ctx.Done()) {
      base::LogWarn("connecting without the system's proxy",
                    {{"address", address}, {"error", answer.error()}});
    }
    return {""};
  }
  std::vector<std::string> proxies = ParseProxyRules(*answer);
  std::lock_guard lock(mu_);
  rules_[address] = CachedRules{proxies, now_->Now()};
  return proxies;
}

bool SystemProxy::Answers(const base::Context& ctx, const std::string& host_port) {
  {
    std::lock_guard lock(mu_);
    base::Clock::time_point now = now_->Now();
    if (auto it = checked_.find(host_port);
        it != checked_.end() && now - it->second < kProxyCheckedTtl) {
      return true;
    }
    if (auto it = failed_.find(host_port);
        it != failed_.end() && now - it->second < kProxyFailedTtl) {
      return false;
    }
  }
  base::Status dialed;
  {
    auto [dial_ctx, cancel] = base::WithTimeout(ctx, kProxyDialTimeout);
    base::ScopedCancel stop(cancel);
    dialed = dial_(dial_ctx, host_port);
  }
  if (ctx.Done()) return false;
  if (!dialed) {
    base::LogWarn("the system's proxy does not answer",
                  {{"proxy", host_port}, {"error", dialed.error()}});
    std::lock_guard lock(mu_);
    failed_[host_port] = now_->Now();
    return false;
  }
  std::lock_guard lock(mu_);
  checked_[host_port] = now_->Now();
  return true;
}

void UseSystemProxy(const std::string& socket) {
  if (socket.empty()) return;
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
    const char* value = std::getenv(name);
    if (value && *value) return;
  }
  auto client =
      std::make_shared<http::Client>(http::ClientOptions{.unix_socket = socket, .proxy = ""});
  auto proxy = std::make_shared<SystemProxy>(
      [client](const base::Context& ctx, const std::string& address) {
        return AskProxy(ctx, *client, address);
      },
      DialProxy);
  http::SetDefaultProxyChooser([proxy](const base::Context& ctx, const std::string& url) {
    return CurlProxy(proxy->ForRequest(ctx, url));
  });
}

}  // namespace ostrel::engine

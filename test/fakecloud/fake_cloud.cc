/*
 * Answers a test's HTTP requests over loopback and keeps a copy of each. A request is logged
 * first, then goes to the endpoint stored under its exact path; where there is none, the rpc
 * server handles it. The OAuth issuer is just a few such endpoints, stored by the constructor and
 * replaceable while serving. Start picks the port that every address contains, so addresses are
 * usable only after it. One mutex guards endpoints, log and token counter, and it is not held
 * while an endpoint runs.
 */
#include "fakecloud/fake_cloud.h"

#include <nlohmann/json.hpp>
#include <utility>

namespace ostrel::fakecloud {
namespace {

using json = nlohmann::json;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      // Both hex digits must lie inside the text and be valid, or the percent sign is kept as it
      // stands. "%2B" gives 2 * 16 + 11 = 43, a plus sign, while a trailing "%2" stays "%2".
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 &&
               HexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::map<std::string, std::string> Received::Form() const {
  std::map<std::string, std::string> form;
  std::string_view rest = body;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    // Without "=", eq is npos, so the whole pair becomes the name and the value is empty.
    // "a=1&&b&a=2" yields a = "1" and b = "": the empty pair is skipped and emplace ignores the
    // second a.
    std::string name = Unescape(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? "" : Unescape(pair.substr(eq + 1));
    form.emplace(std::move(name), std::move(value));
  }
  return form;
}

Answer Answer::Tokens(const std::string& access, const std::string& refresh, int64_t expires_in) {
  json doc = {{"access_token", access}, {"refresh_token", refresh}, {"token_type", "Bearer"}};
  if (expires_in >= 0) doc["expires_in"] = expires_in;
  return Answer{.status = 200, .body = doc.dump()};
}

Answer Answer::OAuthError(int status, const std::string& code) {
  return Answer{.status = status, .body = json{{"error", code}}.dump()};
}

FakeCloud::FakeCloud() {
  Handle("/issuer/.well-known/openid-configuration", [this](const base::Context&, const Received&) {
    // The addresses are built for each request, not in the constructor, where port_ is still 0.
    json doc = {{"issuer", issuer()},
                {"authorization_endpoint", authorization_endpoint()},
                {"token_endpoint", token_endpoint()},
                {"revocation_endpoint", revocation_endpoint()}};
    return Answer{.status = 200, .body = doc.dump()};
  });
  Handle("/issuer/token",
         [this](const base::Context&, const Received&) { return DefaultTokens(); });
  Handle("/issuer/revoke",
         [](const base::Context&, const Received&) { return Answer{.status = 200, .body = ""}; });
}

FakeCloud::~FakeCloud() { Stop(); }

void FakeCloud::Stop() {
  // Close comes first so that Serve returns and the join can finish; http_ is reset last because
  // that thread uses it. The checks make a second Stop, or one without Start, do nothing.
  if (http_) http_->Close();
  if (serving_.joinable()) serving_.join();
  http_.reset();  // waits for the handlers still running
}

base::Status FakeCloud::Start() {
  auto listener = http::Listener::Tcp("127.0.0.1", 0);
  if (!listener) return base::Fail(std::move(listener.error()));
  // Set before the serving thread starts, so handlers can read port_ without the mutex.
  port_ = listener->port();
  http_ = std::make_unique<http::Server>([this](const base::Context& ctx, http::Request& req,
                                                http::ResponseWriter& w) { Serve(ctx, req, w); });
  serving_ =
      std::thread([this, l = std::move(*listener)]() mutable { (void)http_->Serve(std::move(l)); });
  return {};
}

std::string FakeCloud::url() const { return "http://127.0.0.1:" + std::to_string(port_); }
std::string FakeCloud::issuer() const { return url() + "/issuer"; }

void FakeCloud::Handle(const std::string& path, Endpoint endpoint) {
  std::lock_guard lock(mu_);
  endpoints_[path] = std::move(endpoint);
}

void FakeCloud::SetDiscovery(Answer answer) {
  Handle("/issuer/.well-known/openid-configuration",
         [answer = std::move(answer)](const base::Context&, const Received&) { return answer; });
}

void FakeCloud::SetTokens(Endpoint endpoint) { Handle("/issuer/token", std::move(endpoint)); }

Answer FakeCloud::DefaultTokens() {
  int n;
  {
    std::lock_guard lock(mu_);
    n = ++tokens_issued_;
  }
  return Answer::Tokens("access-" + std::to_string(n), "refresh-" + std::to_string(n));
}

std::vector<Received> FakeCloud::received() const {
  std::lock_guard lock(mu_);
  return received_;
}

std::vector<Received> FakeCloud::ReceivedOn(const std::string& path) const {
  std::lock_guard lock(mu_);
  std::vector<Received> on;
  for (const Received& r : received_) {
    if (r.path == path) on.push_back(r);
  }
  return on;
}

size_t FakeCloud::CountOn(const std::string& path) const { return ReceivedOn(path).size(); }

void FakeCloud::Serve(const base::Context& ctx, http::Request& req, http::ResponseWriter& w) {
  Received r{.method = req.method,
             .path = std::string(req.path()),
             .target = req.target,
             .headers = req.headers,
             .body = req.body};
  Endpoint endpoint;
  {
    std::lock_guard lock(mu_);
    // Logged before any answer, so a client that has its reply finds its request here, rpc calls
    // included. The endpoint is copied out to run unlocked: it may itself call Handle or
    // received(), which take mu_, and replacing it meanwhile does not disturb this request.
    received_.push_back(r);
    if (auto it = endpoints_.find(r.path); it != endpoints_.end()) endpoint = it->second;
  }
  if (!endpoint) {
    rpc_.ServeHttp(ctx, req, w);
    return;
  }
  Answer answer = endpoint(ctx, r);
  w.SetStatus(answer.status);
  if (!answer.content_type.empty()) w.headers().Set("Content-Type", answer.content_type);
  for (const auto& [name, value] : answer.headers.fields()) w.headers().Set(name, value);
  (void)w.Send(answer.body);
}

}  // namespace ostrel::fakecloud

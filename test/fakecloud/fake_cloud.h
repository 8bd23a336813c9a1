// A scripted cloud on loopback TCP for tests: an OpenID Connect issuer (discovery, token and
// revocation endpoints) and any Connect services mounted on its rpc::Server. Tests set its
// answers and read every request it received.
//
//   fakecloud::FakeCloud cloud;
//   MyAccounts accounts;                      // a v1::AccountServiceHandler of the test
//   v1::Register(cloud.rpc(), accounts);      // before Start
//   ASSERT_TRUE(cloud.Start());
//   ... calls to cloud.url(), sign-in against cloud.issuer() ...
//   cloud.ReceivedOn("/ostrel.v1.AccountService/GetMe")[0].headers.Value("Authorization");
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "http/headers.h"
#include "http/server.h"
#include "rpc/server.h"

namespace ostrel::fakecloud {

// One request as the fake cloud received it.
struct Received {
  std::string method;
  std::string path;    // without the query
  std::string target;  // as sent
  http::Headers headers;
  std::string body;

  // The body read as a URL-encoded form (a repeated name keeps its first value).
  std::map<std::string, std::string> Form() const;

  // The body read as the binary message of a unary Connect call (sent uncompressed).
  template <typename M>
  base::Result<M> Message() const {
    M m;
    if (headers.Has("Content-Encoding")) return base::Fail("the request body is compressed");
    if (!m.ParseFromString(body)) return base::Fail("the request body is no " + m.GetTypeName());
    return m;
  }
};

// A scripted answer of a plain HTTP endpoint.
struct Answer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  // More headers of the answer, such as "Retry-After" or "Location".
  http::Headers headers;

  // A token endpoint's answer; `expires_in` < 0 leaves the field out.
  static Answer Tokens(const std::string& access, const std::string& refresh,
                       int64_t expires_in = 3600);
  // An OAuth error answer {"error": code}.
  static Answer OAuthError(int status, const std::string& code);
};

// Answers one plain HTTP request; runs on the request's thread.
using Endpoint = std::function<Answer(const base::Context& ctx, const Received& request)>;

class FakeCloud {
 public:
  FakeCloud();
  ~FakeCloud();
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  // Connect handlers are registered here, before Start.
  rpc::Server& rpc() { return rpc_; }

  // Listens on 127.0.0.1 at a free port and serves on a thread of its own.
  base::Status Start();
  // Ends serving and waits for every request in flight, so that scripts and feeds declared
  // after the cloud may be destroyed. The destructor does the same.
  void Stop();

  // "http://127.0.0.1:<port>": the base address of the Connect services.
  std::string url() const;
  // The issuer's address, url() + "/issuer"; its endpoints lie beneath it.
  std::string issuer() const;
  std::string token_endpoint() const { return issuer() + "/token"; }
  std::string revocation_endpoint() const { return issuer() + "/revoke"; }
  std::string authorization_endpoint() const { return issuer() + "/authorize"; }

  // Scripts a plain HTTP path (exact, without the query), replacing any earlier script; may
  // be called while serving. The issuer's paths are scripted like this too.
  void Handle(const std::string& path, Endpoint endpoint);

  // The discovery document served (by default every endpoint above).
  void SetDiscovery(Answer answer);
  // The token endpoint's script. By default each request gets a fresh pair of tokens
  // ("access-1"/"refresh-1", "access-2"/"refresh-2", ...) valid for 3600 seconds.
  void SetTokens(Endpoint endpoint);

  // Every request received so far, in order of arrival.
  std::vector<Received> received() const;
  // The requests received on one path.
  std::vector<Received> ReceivedOn(const std::string& path) const;
  size_t CountOn(const std::string& path) const;

 private:
  void Serve(const base::Context& ctx, http::Request& req, http::ResponseWriter& w);
  Answer DefaultTokens();

  rpc::Server rpc_;
  std::unique_ptr<http::Server> http_;
  std::thread serving_;
  uint16_t port_ = 0;

  mutable std::mutex mu_;  // guards everything below
  std::map<std::string, Endpoint> endpoints_;
  std::vector<Received> received_;
  int tokens_issued_ = 0;
};

}  // namespace ostrel::fakecloud

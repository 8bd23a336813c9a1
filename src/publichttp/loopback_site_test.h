// A test stand-in for public HTTPS sites: a real HTTP server on loopback and a transport that
// carries "https://host/path" there with the host kept in the Host header, so the code above
// the transport runs as it does against the web.
#pragma once

#include <boost/url/parse.hpp>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/client.h"
#include "http/server.h"
#include "publichttp/client.h"

namespace ostrel::publichttp::testing {

struct SiteAnswer {
  int status = 200;
  http::Headers headers;
  std::string body;
};

class LoopbackSites {
 public:
  using Page = std::function<SiteAnswer(const http::Request& req)>;

  LoopbackSites()
      : server_([this](const base::Context&, http::Request& req, http::ResponseWriter& w) {
          std::string key = std::string(req.headers.Value("Host")) + std::string(req.path());
          Page page;
          {
            std::lock_guard lock(mu_);
            seen_.push_back(key);
            if (auto it = pages_.find(key); it != pages_.end()) page = it->second;
          }
          SiteAnswer a = page ? page(req) : SiteAnswer{.status = 404, .body = "not found"};
          for (const auto& [name, value] : a.headers) w.headers().Add(name, value);
          w.SetStatus(a.status);
          (void)w.Send(a.body);
        }) {
    auto listener = http::Listener::Tcp("127.0.0.1", 0);
    port_ = listener->port();
    thread_ = std::thread(
        [this, l = std::move(*listener)]() mutable { (void)server_.Serve(std::move(l)); });
  }
  ~LoopbackSites() {
    server_.Close();
    thread_.join();
  }

  // Serves `host` + `path` (path without its query).
  void Set(const std::string& host_path, Page page) {
    std::lock_guard lock(mu_);
    pages_[host_path] = std::move(page);
  }
  void Set(const std::string& host_path, SiteAnswer answer) {
    Set(host_path, [answer](const http::Request&) { return answer; });
  }
  // Every host + path asked for, in order.
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  std::shared_ptr<Transport> transport() {
    struct Carry : Transport {
      std::shared_ptr<http::Client> client =
          std::make_shared<http::Client>(http::ClientOptions{.proxy = std::string()});
      uint16_t port = 0;
      base::Result<std::unique_ptr<http::ResponseStream>> RoundTrip(
          const base::Context& ctx, const http::ClientRequest& req) override {
        auto u = boost::urls::parse_uri(req.url);
        if (!u) return base::Fail("bad url");
        http::ClientRequest local = req;
        std::string target(u->encoded_target());
        local.url = "http://127.0.0.1:" + std::to_string(port) + target;
        local.headers.Add("Host", std::string(u->encoded_host_and_port()));
        return client->Stream(ctx, local);
      }
    };
    auto t = std::make_shared<Carry>();
    t->port = port_;
    return t;
  }

 private:
  std::mutex mu_;  // guards pages_ and seen_
  std::map<std::string, Page> pages_;
  std::vector<std::string> seen_;
  http::Server server_;
  uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace ostrel::publichttp::testing

// The whole-response requests of a Unix-socket Client on kept-alive HTTP/1.1 connections of its
// own, without libcurl: the request goes out in one write and the answer comes in with blocking
// reads, so that a short call costs two system calls. The context's end shuts the socket down,
// which ends any wait on it. Client uses it for the requests that need nothing libcurl adds
// (TLS, proxies, redirects, body sources):
//
//   detail::UnixTransport transport(options);  // options outlive it
//   if (detail::UnixTransport::Takes(options, req)) return transport.Do(ctx, req);
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "http/client.h"

namespace ostrel::http::detail {

// The error of a connection that a dial check refused: kNothingSent, caused by the check's.
base::Error DialRefused(const base::Error& check_error);

class UnixTransport {
 public:
  explicit UnixTransport(const ClientOptions& options);
  ~UnixTransport();
  UnixTransport(const UnixTransport&) = delete;
  UnixTransport& operator=(const UnixTransport&) = delete;

  // Whether `req` of a client with `options` can go this way: a Unix-socket client, an
  // "http:" URL, no proxy, no redirects to follow, a body held whole, no framing headers of
  // the caller's own.
  static bool Takes(const ClientOptions& options, const ClientRequest& req);

  // As Client::Do.
  base::Result<ClientResponse> Do(const base::Context& ctx, const ClientRequest& req);

 private:
  struct Conn;

  base::Result<std::unique_ptr<Conn>> Dial(const base::Context& ctx, const ClientRequest& req);
  std::unique_ptr<Conn> TakeIdle();
  void GiveBack(std::unique_ptr<Conn> conn);

  const ClientOptions& options_;
  std::mutex mu_;                            // guards idle_
  std::vector<std::unique_ptr<Conn>> idle_;  // the last used last
};

}  // namespace ostrel::http::detail

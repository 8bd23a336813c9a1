// Signs the engine behind `conn` in to the scripted cloud, playing the browser: the engine's
// SignIn stream names the issuer's address, whose answer is the engine's loopback return.
// Benchmarks that drive the engine binary call it once before measuring.
//
//   ostrel::engine::bench::SignIn(conn);
#pragma once

#include <cstdlib>
#include <memory>

#include "base/context.h"
#include "http/client.h"
#include "ostrel/engine/v1/account_service.connect.h"
#include "rpc/client.h"

namespace ostrel::engine::bench {

// Aborts the benchmark when the sign-in does not finish.
inline void SignIn(const std::shared_ptr<rpc::ClientConnection>& conn) {
  auto ctx = base::Context::Background();
  auto stream = ::ostrel::engine::v1::AccountServiceClient(conn).SignIn(ctx, {});
  if (!stream) std::abort();
  http::Client browser;
  while (stream->Next()) {
    if (!stream->message().authorization_url().empty()) {
      auto back = browser.Do(ctx, {.url = stream->message().authorization_url()});
      if (!back) std::abort();
      (void)browser.Do(ctx, {.url = back->body});
    }
  }
  if (!stream->status()) std::abort();
}

}  // namespace ostrel::engine::bench

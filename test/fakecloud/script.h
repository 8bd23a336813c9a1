// Scripted answers of one cloud procedure for the fake cloud's services: each keeps the
// requests it received and answers as the test set it (by default an empty response).
//
//   fakecloud::Script<v2::GetObjectRequest, v2::GetObjectResponse> get;
//   get.Fail(base::Error::Rpc(base::Code::kNotFound, "no object"));
//   ... get.requests()[0].id() ...
#pragma once

#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "rpc/server.h"

namespace ostrel::fakecloud {

template <typename Req, typename Resp>
class Script {
 public:
  using Fn = std::function<base::Result<Resp>(const base::Context& ctx, const Req& request)>;

  void Set(Fn fn) {
    std::lock_guard lock(mu_);
    fn_ = std::move(fn);
  }
  void Answer(Resp response) {
    Set([response = std::move(response)](const base::Context&, const Req&) -> base::Result<Resp> {
      return response;
    });
  }
  void Fail(base::Error error) {
    Set([error = std::move(error)](const base::Context&, const Req&) -> base::Result<Resp> {
      return base::Fail(error);
    });
  }

  // Runs on the request's thread.
  base::Result<Resp> operator()(const base::Context& ctx, const Req& request) {
    Fn fn;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(request);
      fn = fn_;
    }
    if (!fn) return Resp();
    return fn(ctx, request);
  }

  std::vector<Req> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  mutable std::mutex mu_;
  Fn fn_;
  std::vector<Req> requests_;
};

// A scripted server stream: by default it ends at once with no events.
template <typename Req, typename Event>
class StreamScript {
 public:
  using Fn = std::function<base::Status(const base::Context& ctx, const Req& request,
                                        rpc::ServerStream<Event>& stream)>;

  void Set(Fn fn) {
    std::lock_guard lock(mu_);
    fn_ = std::move(fn);
  }
  // Sends `events` in order, then ends with `end` (success: a clean end).
  void Events(std::vector<Event> events, base::Status end = {}) {
    Set([events = std::move(events), end](const base::Context&, const Req&,
                                          rpc::ServerStream<Event>& stream) -> base::Status {
      for (const Event& e : events) {
        if (auto s = stream.Send(e); !s) return s;
      }
      return end;
    });
  }

  base::Status operator()(const base::Context& ctx, const Req& request,
                          rpc::ServerStream<Event>& stream) {
    Fn fn;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(request);
      fn = fn_;
    }
    if (!fn) return {};
    return fn(ctx, request, stream);
  }

  std::vector<Req> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  mutable std::mutex mu_;
  Fn fn_;
  std::vector<Req> requests_;
};

}  // namespace ostrel::fakecloud

/*
 * Supplies the pass-through defaults of both interceptor classes, the lookup of the current server
 * call, and an interceptor built from plain functions. Every default that takes next simply calls
 * it, so a subclass overrides just the steps it cares about. FuncInterceptor runs its check before
 * the handler and its error mapping once next has returned.
 */
#include "rpc/interceptor.h"

#include "rpc/client.h"

namespace ostrel::rpc {

namespace internal {
// A const at namespace scope is private to its source file by default; extern makes this one key
// visible to others that declare it.
extern const base::ContextKey<const Call*> kCallKey{};
}  // namespace internal

const Call* CurrentCall(const base::Context& ctx) {
  // The context stores a pointer, so the lookup yields a pointer to that pointer, or null when the
  // key is not set.
  const Call* const* call = ctx.Value(internal::kCallKey);
  return call ? *call : nullptr;
}

base::Status Interceptor::CheckRequest(const base::Context&, const Call&, const Message&) {
  return {};
}

base::Result<MessagePtr> Interceptor::Unary(const base::Context& ctx, const Call&,
                                            const Message& request, const UnaryFunc& next) {
  return next(ctx, request);
}

base::Status Interceptor::ServerStream(const base::Context& ctx, const Call&,
                                       const Message& request, MessageSink& sink,
                                       const StreamFunc& next) {
  return next(ctx, request, sink);
}

namespace {

class FuncInterceptor : public Interceptor {
 public:
  explicit FuncInterceptor(InterceptorFuncs f) : f_(std::move(f)) {}

  base::Status CheckRequest(const base::Context& ctx, const Call& call,
                            const Message& request) override {
    // Calling an empty std::function throws, so an absent check has to be tested for and means
    // acceptance.
    if (!f_.check) return {};
    return f_.check(ctx, call, request);
  }

  base::Result<MessagePtr> Unary(const base::Context& ctx, const Call& call, const Message& request,
                                 const UnaryFunc& next) override {
    auto r = next(ctx, request);
    // Only errors are mapped; a response goes out as it came. The error is moved into map_error,
    // so r must not be used after that.
    if (!r && f_.map_error) return base::Fail(f_.map_error(ctx, call, std::move(r.error())));
    return r;
  }

  base::Status ServerStream(const base::Context& ctx, const Call& call, const Message& request,
                            MessageSink& sink, const StreamFunc& next) override {
    auto r = next(ctx, request, sink);
    // The error may come after some messages were sent; mapping changes only how the stream ends.
    if (!r && f_.map_error) return base::Fail(f_.map_error(ctx, call, std::move(r.error())));
    return r;
  }

 private:
  InterceptorFuncs f_;
};

}  // namespace

std::shared_ptr<Interceptor> MakeInterceptor(InterceptorFuncs funcs) {
  return std::make_shared<FuncInterceptor>(std::move(funcs));
}

base::Result<MessagePtr> ClientInterceptor::Unary(const base::Context& ctx, ClientCall&,
                                                  const Message& request,
                                                  const ClientUnaryFunc& next) {
  return next(ctx, request);
}

base::Result<std::unique_ptr<StreamReaderBase>> ClientInterceptor::ServerStream(
    const base::Context& ctx, ClientCall&, const Message& request, const ClientStreamFunc& next) {
  return next(ctx, request);
}

}  // namespace ostrel::rpc

/*
 * Turns failures into the RPC errors the app sees. CloudFailure tests in a fixed order: an ended
 * request context first, then a signed-out error, then the error's code, with Internal for an
 * error that has none.
 */
#include "engine/errors.h"

#include "base/failure_tag.h"
#include "base/log.h"
#include "cloud/errors.h"

namespace ostrel::engine {

const base::Error& ErrSignedOut() {
  // Built on first use and never deleted, so the reference stays valid through static destruction.
  static const base::Error* err = new base::Error(
      base::Error::Rpc(base::Code::kUnauthenticated, "sign in with your Ostrel AI account"));
  return *err;
}

base::Error Failed(base::Code code, std::string_view tag, std::string_view message) {
  std::string text(tag);
  text += ": ";
  text += message;
  return base::Error::Rpc(code, std::move(text));
}

std::string ErrorCode(const base::Error& err) { return base::FailureTag(err); }

base::Error Internal(const base::Error& err) {
  base::LogError("engine request failed", {{"error", err.Message()}});
  return base::Error::Rpc(base::Code::kInternal, "the engine could not complete the request")
      .CausedBy(err);
}

base::Error CloudFailure(const base::Context& ctx, const base::Error& err) {
  // An ended context outranks the call's own error: a kUnavailable that arrives after the
  // request's deadline is reported as kDeadlineExceeded.
  if (auto ended = ctx.Err()) {
    if (ended->Is(base::kDeadlineExceeded)) {
      return base::Error::Rpc(base::Code::kDeadlineExceeded, "the request ran out of time");
    }
    return base::Error::Rpc(base::Code::kCanceled, "the request was canceled");
  }
  if (err.Is(cloud::kErrSignedOut)) return ErrSignedOut();
  auto code = err.code();
  if (!code) return Internal(err);
  // The context had not ended at the test above, so a kDeadlineExceeded here is the call's own and
  // counts as an unreachable cloud.
  if (*code == base::Code::kUnknown || *code == base::Code::kOk ||
      *code == base::Code::kDeadlineExceeded || *code == base::Code::kUnavailable) {
    base::LogWarn("ostrel cloud not reached", {{"error", err.Message()}});
    return base::Error::Rpc(base::Code::kUnavailable, "Ostrel Cloud cannot be reached");
  }
  return err;
}

}  // namespace ostrel::engine

/*
 * Turns the errors of tool bodies into results the model can read, and builds approval results,
 * their target text and request ids. Failed is the entry for errors: it passes on those that must
 * stay errors and gives the rest to Explain. Explain looks for a refusal in the chain of causes,
 * then for a signed-out error, then goes by the error's code. Nothing here is kept between calls.
 */
#include "studio/tool.h"

#include <array>

#include "agent/run.h"
#include "cloud/errors.h"
#include "llm/model.h"

namespace ostrel::studio {
namespace {

// The kinds are compared by address, which works because inline constexpr gives each one a single
// address in the whole program. A refusal kind left out of this array would lose its sentence and,
// having no code, be explained as studio_unavailable.
constexpr std::array<const base::ErrorKind*, 8> kRefusalCodes{
    &kInvalidArguments, &kOutsideScope,    &kNotFound,     &kNotReady,
    &kNotTrainable,     &kNotImageDataset, &kUnknownFiles, &kStudioUnavailable};

// The node of the chain made as a refusal, or nullptr.
const base::Error* FindRefusal(const base::Error& err) {
  // Walks from the outermost error inward, so a refusal is still found after callers wrapped it,
  // and the outermost of several wins.
  for (const base::Error* e = &err; e != nullptr; e = e->cause()) {
    for (const auto* code : kRefusalCodes) {
      if (e->kind() == code) return e;
    }
  }
  return nullptr;
}

constexpr std::string_view kSignedOut =
    "The user's session ended. Ask them to sign out in Settings, Account, and sign in again.";

}  // namespace

base::Error Refusal(const base::ErrorKind& code, std::string message) {
  return base::Error(code, std::move(message));
}

base::Error ErrOutside() {
  return Refusal(kOutsideScope,
                 "This item does not belong to the dataset or organization named. Look it up "
                 "again in the dataset.");
}

Explained Explain(const base::Error& err) {
  if (const base::Error* refusal = FindRefusal(err)) {
    return {std::string(refusal->kind()->name()), refusal->Message()};
  }
  if (err.Is(cloud::kErrSignedOut)) return {"signed_out", std::string(kSignedOut)};
  using base::Code;
  // An error without a code counts as kUnknown and so falls to the default case.
  switch (err.code().value_or(Code::kUnknown)) {
    case Code::kInvalidArgument:
    case Code::kAlreadyExists:
    case Code::kFailedPrecondition:
    case Code::kOutOfRange:
      return {"rejected", "Ostrel Cloud refused the call: " + ConnectMessage(err)};
    case Code::kNotFound:
      return {"not_found", "Not found in the organization's Studio, or the user may not see it."};
    case Code::kPermissionDenied:
      return {"forbidden", "The user may not do this in the organization's Studio."};
    case Code::kResourceExhausted:
      return {"limit_reached", "Ostrel Cloud refused the call, over a limit or the credits left: " +
                                   ConnectMessage(err)};
    case Code::kUnauthenticated:
      return {"signed_out", std::string(kSignedOut)};
    default:
      return {"studio_unavailable",
              "Ostrel Cloud did not complete the call. Try again later, or say Studio is "
              "unavailable."};
  }
}

std::string ConnectMessage(const base::Error& err) {
  // The message is taken from the RPC node itself, so text added by wrapping does not reach the
  // model.
  if (const base::Error* rpc = err.FindRpc()) return rpc->rpc_message();
  return err.Message();
}

base::Result<agent::ToolResult> Failed(const base::Context& ctx, const base::Error& err) {
  if (err.Is(llm::kErrInvalidToolArguments)) return base::Fail(err);
  // Checked before Explain: when the turn has ended, a failed cloud call is often just its effect,
  // and the context's own error is returned instead of a result.
  if (auto ended = ctx.Err()) return base::Fail(*ended);
  Explained e = Explain(err);
  return agent::Failure(e.code, e.message);
}

agent::ToolResult Pending(std::string_view tool, std::string_view title, std::string_view arguments,
                          std::string target, bool destructive, std::optional<agent::Cost> cost) {
  agent::ToolResult r;
  r.content = R"({"status":"waiting for the user's approval"})";
  r.pending = agent::PendingToolCall{.tool = std::string(tool),
                                     .title = std::string(title),
                                     .arguments = std::string(arguments),
                                     .destructive = destructive,
                                     .target = std::move(target),
                                     .cost = cost};
  return r;
}

std::string Target(std::string_view container, const std::vector<std::string>& names) {
  if (names.empty()) return std::string(container);
  std::string list;
  for (size_t i = 0; i < names.size() && i < 3; ++i) {
    if (i > 0) list += ", ";
    list += names[i];
  }
  // Five names give the first three and then ", +2".
  if (names.size() > 3) list += ", +" + std::to_string(names.size() - 3);
  if (container.empty()) return list;
  return std::string(container) + ": " + list;
}

std::string RequestID(const base::Uuid& seed, const std::vector<std::string_view>& parts) {
  std::string joined;
  for (size_t i = 0; i < parts.size(); ++i) {
    // The separator keeps the borders of the parts in the hash: without it {"ab", "c"} and {"a",
    // "bc"} would give the same id.
    if (i > 0) joined.push_back('\0');
    joined += parts[i];
  }
  return base::Uuid::NewSha1(seed, joined).String();
}

}  // namespace ostrel::studio

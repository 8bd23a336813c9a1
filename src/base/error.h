// Failures as values: an Error has a kind that callers test by identity (through wraps and
// joins), a message, a cause chain, an optional RPC code with details, and a mark for errors
// that came back from a remote peer.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::base {

// RPC codes, numbered as the Connect protocol numbers them.
enum class Code : int {
  kOk = 0,
  kCanceled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kNotFound = 5,
  kAlreadyExists = 6,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kFailedPrecondition = 9,
  kAborted = 10,
  kOutOfRange = 11,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
  kDataLoss = 15,
  kUnauthenticated = 16,
};

// "not_found" for kNotFound; "" for kOk or an unknown number.
std::string_view CodeName(Code code);
// The code of a wire name such as "not_found"; nullopt when the name is not a code.
std::optional<Code> CodeFromName(std::string_view name);

// A sentinel kind. Declare one per condition callers must recognise:
//   inline constexpr base::ErrorKind kNotSignedIn{"not signed in"};
// Kinds are compared by address, never by name.
class ErrorKind {
 public:
  explicit constexpr ErrorKind(std::string_view name) : name_(name) {}
  ErrorKind(const ErrorKind&) = delete;
  ErrorKind& operator=(const ErrorKind&) = delete;
  constexpr std::string_view name() const { return name_; }

 private:
  std::string_view name_;
};

// The kinds of a context's end.
inline constexpr ErrorKind kCanceled{"context canceled"};
inline constexpr ErrorKind kDeadlineExceeded{"context deadline exceeded"};

// One detail of an RPC error: the fully qualified message name and its binary form.
struct ErrorDetail {
  std::string type;
  std::string value;
  bool operator==(const ErrorDetail&) const = default;
};

class Error {
 public:
  // A plain error with a message.
  explicit Error(std::string message);
  // The sentinel error of a kind; its message is the kind's name.
  explicit Error(const ErrorKind& kind);
  // An error of a kind with its own message.
  Error(const ErrorKind& kind, std::string message);

  // An RPC error (as received from or sent to a peer).
  static Error Rpc(Code code, std::string message, std::vector<ErrorDetail> details = {});
  // All errors as one; Message() joins their messages with "\n". Is() looks into each.
  static Error Join(std::vector<Error> errors);

  // "phrase: <this message>"; the result Is() everything this error is.
  Error Wrap(std::string_view phrase) const;
  // An error with its own kind and message whose cause is `cause` (Is() sees both kinds).
  static Error Caused(const ErrorKind& kind, std::string message, Error cause);

  // The full text through the chain, e.g. "load config: cloud.api is required".
  std::string Message() const;

  // Whether this error, a cause, or any joined error has this kind.
  bool Is(const ErrorKind& kind) const;
  // The first RPC error through the chain, or nullptr.
  const Error* FindRpc() const;
  // The RPC code of FindRpc(), or nullopt.
  std::optional<Code> code() const;
  // For an RPC error: its own message, without the code.
  const std::string& rpc_message() const;
  const std::vector<ErrorDetail>& details() const;

  // This error with `cause` as its cause: Is() sees the cause's kinds, Message() stays this
  // error's own. For re-issuing or hiding a failure while keeping it for inspection.
  Error CausedBy(Error cause) const;

  // Marks an RPC error as received from a remote peer (the cloud).
  Error MarkRemote() const;
  // Whether FindRpc() is an error received from a remote peer.
  bool remote() const;

  // The direct cause of a wrap, or nullptr.
  const Error* cause() const;
  // The members of a join (empty for others).
  const std::vector<Error>& joined() const;
  // The kind this node was made with, or nullptr.
  const ErrorKind* kind() const;

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// A ready failure, for `return base::Fail("...")`.
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(const ErrorKind& kind) {
  return std::unexpected<Error>(Error(kind));
}
inline std::unexpected<Error> Fail(const ErrorKind& kind, std::string message) {
  return std::unexpected<Error>(Error(kind, std::move(message)));
}

}  // namespace ostrel::base

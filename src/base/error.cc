/*
 * Implements Error as a shared pointer to a node that is not changed once an Error holds it, so
 * copies of an Error are cheap and share the node. Nodes form a tree: a leaf carries a message, a
 * wrap points to one cause, and a join holds several errors. Message(), Is() and FindRpc() walk
 * that tree recursively, and the RPC accessors all read the node that FindRpc() picks. Methods
 * that seem to modify an error build a new node and leave the old one alone.
 */
#include "base/error.h"

#include <array>

namespace ostrel::base {

namespace {

// Indexed by the number of the Code, so the order must follow the enum; a new code needs its name
// at the same position and a larger array size.
constexpr std::array<std::string_view, 17> kCodeNames = {
    "",
    "canceled",
    "unknown",
    "invalid_argument",
    "deadline_exceeded",
    "not_found",
    "already_exists",
    "permission_denied",
    "resource_exhausted",
    "failed_precondition",
    "aborted",
    "out_of_range",
    "unimplemented",
    "internal",
    "unavailable",
    "data_loss",
    "unauthenticated",
};

// The accessors return references, so their empty answers need objects that outlive the call.
const std::string kEmpty;
const std::vector<ErrorDetail> kNoDetails;
const std::vector<Error> kNoErrors;

}  // namespace

std::string_view CodeName(Code code) {
  // A negative code becomes a huge index here and fails the bounds check, giving an empty name.
  auto i = static_cast<size_t>(code);
  return i < kCodeNames.size() ? kCodeNames[i] : std::string_view();
}

std::optional<Code> CodeFromName(std::string_view name) {
  // Starts at 1 so that an empty name is not taken for kOk.
  for (size_t i = 1; i < kCodeNames.size(); ++i) {
    if (kCodeNames[i] == name) return static_cast<Code>(i);
  }
  return std::nullopt;
}

// The shape decides how Message() reads the node; kind, code and cause are looked at by the
// searches whatever the shape.
struct Error::Node {
  enum class Shape { kLeaf, kWrap, kJoin };
  Shape shape = Shape::kLeaf;
  const ErrorKind* kind = nullptr;
  std::string text;  // leaf: the message; wrap: the phrase
  std::optional<Code> code;
  bool remote = false;
  std::vector<ErrorDetail> details;
  std::optional<Error> cause;  // wrap
  std::vector<Error> joined;   // join
};

Error::Error(std::string message) {
  auto n = std::make_shared<Node>();
  n->text = std::move(message);
  node_ = std::move(n);
}

Error::Error(const ErrorKind& kind) {
  auto n = std::make_shared<Node>();
  // Keeps the address, which is the kind's identity, so the ErrorKind must outlive the error.
  n->kind = &kind;
  n->text = std::string(kind.name());
  node_ = std::move(n);
}

Error::Error(const ErrorKind& kind, std::string message) {
  auto n = std::make_shared<Node>();
  n->kind = &kind;
  n->text = std::move(message);
  node_ = std::move(n);
}

Error Error::Rpc(Code code, std::string message, std::vector<ErrorDetail> details) {
  auto n = std::make_shared<Node>();
  n->code = code;
  n->text = std::move(message);
  n->details = std::move(details);
  return Error(std::shared_ptr<const Node>(std::move(n)));
}

Error Error::Join(std::vector<Error> errors) {
  // A single error comes back unchanged, so its joined() is not a list of one. An empty list still
  // makes a join, whose message is empty.
  if (errors.size() == 1) return std::move(errors.front());
  auto n = std::make_shared<Node>();
  n->shape = Node::Shape::kJoin;
  n->joined = std::move(errors);
  return Error(std::shared_ptr<const Node>(std::move(n)));
}

Error Error::Wrap(std::string_view phrase) const {
  auto n = std::make_shared<Node>();
  n->shape = Node::Shape::kWrap;
  n->text = std::string(phrase);
  // The kind is not copied to the new node; Is() finds it through the cause.
  n->cause = *this;
  return Error(std::shared_ptr<const Node>(std::move(n)));
}

Error Error::Caused(const ErrorKind& kind, std::string message, Error cause) {
  auto n = std::make_shared<Node>();
  n->shape = Node::Shape::kWrap;
  n->kind = &kind;
  n->text = std::move(message);
  n->cause = std::move(cause);
  return Error(std::shared_ptr<const Node>(std::move(n)));
}

std::string Error::Message() const {
  const Node& n = *node_;
  switch (n.shape) {
    case Node::Shape::kLeaf:
      if (n.code) {
        std::string out(CodeName(*n.code));
        if (!n.text.empty()) {
          out += ": ";
          out += n.text;
        }
        return out;
      }
      return n.text;
    case Node::Shape::kWrap:
      if (n.kind != nullptr) return n.text;  // Caused: its own message stands for it
      return n.text + ": " + n.cause->Message();
    case Node::Shape::kJoin: {
      std::string out;
      for (size_t i = 0; i < n.joined.size(); ++i) {
        if (i > 0) out += '\n';
        out += n.joined[i].Message();
      }
      return out;
    }
  }
  return n.text;
}

bool Error::Is(const ErrorKind& kind) const {
  const Node& n = *node_;
  if (n.kind == &kind) return true;
  if (n.cause && n.cause->Is(kind)) return true;
  for (const Error& e : n.joined) {
    if (e.Is(kind)) return true;
  }
  return false;
}

// Depth first, and the outermost RPC error wins. The pointer leads into this error's own tree, so
// it must not be used after the last Error holding that tree is gone.
const Error* Error::FindRpc() const {
  const Node& n = *node_;
  if (n.code) return this;
  if (n.cause) return n.cause->FindRpc();
  for (const Error& e : n.joined) {
    if (const Error* found = e.FindRpc()) return found;
  }
  return nullptr;
}

std::optional<Code> Error::code() const {
  const Error* rpc = FindRpc();
  return rpc ? rpc->node_->code : std::nullopt;
}

const std::string& Error::rpc_message() const {
  const Error* rpc = FindRpc();
  return rpc ? rpc->node_->text : kEmpty;
}

const std::vector<ErrorDetail>& Error::details() const {
  const Error* rpc = FindRpc();
  return rpc ? rpc->node_->details : kNoDetails;
}

Error Error::CausedBy(Error cause) const {
  auto n = std::make_shared<Node>(*node_);
  if (n->shape == Node::Shape::kWrap) {
    // A wrap's text already reads through its cause; keep it and add the new cause beside it.
    return Error::Join({*this, std::move(cause)});
  }
  // The shape stays as it was, so a leaf's Message() ignores the new cause while Is() follows it.
  n->cause = std::move(cause);
  return Error(std::shared_ptr<const Node>(std::move(n)));
}

Error Error::MarkRemote() const {
  // Works on a copy because other Errors may share the node. The mark goes on this node alone and
  // remote() reads it from the RPC node, so mark the RPC error first and wrap it afterwards.
  auto n = std::make_shared<Node>(*node_);
  n->remote = true;
  return Error(std::shared_ptr<const Node>(std::move(n)));
}

bool Error::remote() const {
  const Error* rpc = FindRpc();
  return rpc != nullptr && rpc->node_->remote;
}

// Also set for a leaf that went through CausedBy, not just for wraps.
const Error* Error::cause() const { return node_->cause ? &*node_->cause : nullptr; }

const std::vector<Error>& Error::joined() const {
  return node_->shape == Node::Shape::kJoin ? node_->joined : kNoErrors;
}

const ErrorKind* Error::kind() const { return node_->kind; }

}  // namespace ostrel::base

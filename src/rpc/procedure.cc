/*
 * Splits an RPC path such as "/pkg.Svc/Do" into "pkg.Svc" and "Do", and builds a Procedure from a
 * method descriptor. Both parts are views into path and must not outlive it.
 */
#include "rpc/procedure.h"

namespace ostrel::rpc {

std::string_view Procedure::service() const {
  std::string_view p(path);
  if (p.starts_with('/')) p.remove_prefix(1);
  return p.substr(0, p.find('/'));
}

std::string_view Procedure::method_name() const {
  std::string_view p(path);
  auto slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

Procedure Procedure::Of(const google::protobuf::MethodDescriptor* method) {
  Procedure p;
  p.path = "/" + method->service()->full_name() + "/" + method->name();
  p.method = method;
  // Tested first, since a bidi method would also match either of the single tests below.
  if (method->client_streaming() && method->server_streaming()) {
    p.stream_type = StreamType::kBidiStream;
  } else if (method->client_streaming()) {
    p.stream_type = StreamType::kClientStream;
  } else if (method->server_streaming()) {
    p.stream_type = StreamType::kServerStream;
  } else {
    p.stream_type = StreamType::kUnary;
  }
  return p;
}

}  // namespace ostrel::rpc

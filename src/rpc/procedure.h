// A procedure of a Connect service: its path, stream kind and schema descriptor. Generated code
// builds one per method, once, on first use.
#pragma once

#include <google/protobuf/descriptor.h>

#include <string>
#include <string_view>

namespace ostrel::rpc {

enum class StreamType { kUnary, kClientStream, kServerStream, kBidiStream };

struct Procedure {
  // "/" + package + "." + service + "/" + method, e.g. "/ostrel.engine.v1.EngineService/GetHealth".
  std::string path;
  StreamType stream_type = StreamType::kUnary;
  // The method's descriptor; null only for hand-made procedures in tests.
  const google::protobuf::MethodDescriptor* method = nullptr;

  // "ostrel.engine.v1.EngineService" and "GetHealth".
  std::string_view service() const;
  std::string_view method_name() const;

  // The procedure of a method descriptor (its stream kind from the descriptor).
  static Procedure Of(const google::protobuf::MethodDescriptor* method);
};

}  // namespace ostrel::rpc

// Reads a message from its canonical protobuf JSON without the protobuf library's converter,
// which costs tens of microseconds per message: field names in lower camel case or as declared,
// unknown fields and unknown enum names ignored, 64-bit integers as numbers or strings, bytes
// in base64, null as the default. For messages without well-known types (the stored turn
// results), read by reflection.
#pragma once

#include <google/protobuf/message.h>

#include "base/error.h"
#include "json/value.h"

namespace ostrel::engine {

inline constexpr base::ErrorKind kBadMessageJson{"message JSON"};

// Fills `m` (cleared first) from `j`, which must be an object; its strings move into `m`.
base::Status ReadMessageJson(json::Value&& j, google::protobuf::Message* m);

}  // namespace ostrel::engine

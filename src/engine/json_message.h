// Reads a message from its canonical protobuf JSON without the protobuf library's converter,
// which costs tens of microseconds per message: field names in lower camel case or as declared,
// unknown fields and unknown enum names ignored, 64-bit integers as numbers or strings, bytes
// in base64, null as the default. For messages without well-known types (the stored turn
// results), read by reflection straight from the text, building no JSON values.
//
//   ev1::Finished f;
//   base::Status s = ReadMessageJson(R"({"failureCode":"stopped"})", &f);
#pragma once

#include <google/protobuf/message.h>

#include <string_view>

#include "base/error.h"
#include "json/reader.h"

namespace ostrel::engine {

inline constexpr base::ErrorKind kBadMessageJson{"message JSON"};

// Fills `m` (cleared first) from the whole text, which must be one object.
base::Status ReadMessageJson(std::string_view text, google::protobuf::Message* m);
// Fills `m` (cleared first) from the reader's next value, which must be an object.
base::Status ReadMessageJson(json::Reader& r, google::protobuf::Message* m);

}  // namespace ostrel::engine

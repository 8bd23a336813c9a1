// Reads and writes a message's canonical protobuf JSON without the protobuf library's converter,
// which costs tens of microseconds per message: field names in lower camel case or as declared,
// unknown fields and unknown enum names ignored, 64-bit integers as numbers or strings, bytes
// in base64, null as the default. For messages without well-known types (the stored turn
// results), read by reflection straight from the text, building no JSON values.
//
//   ev1::Finished f;
//   base::Status s = ReadMessageJson(R"({"failureCode":"stopped"})", &f);
//   base::Result<std::string> text = WriteMessageJson(f);  // {"failureCode":"stopped"}
//
// The writer gives the converter's bytes: fields in number order under their JSON names, only
// those set, 64-bit integers as strings, enums by name, bytes in padded base64, floats as the
// library prints them, and every character but quotes, backslashes and controls as it is.
#pragma once

#include <google/protobuf/message.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "json/reader.h"

namespace ostrel::engine {

inline constexpr base::ErrorKind kBadMessageJson{"message JSON"};

// Fills `m` (cleared first) from the whole text, which must be one object.
base::Status ReadMessageJson(std::string_view text, google::protobuf::Message* m);
// Fills `m` (cleared first) from the reader's next value, which must be an object.
base::Status ReadMessageJson(json::Reader& r, google::protobuf::Message* m);
// A string field holds text that is not UTF-8, which the writer leaves to the converter.
inline constexpr base::ErrorKind kNotUtf8Text{"message text not UTF-8"};

// The canonical JSON of `m`.
base::Result<std::string> WriteMessageJson(const google::protobuf::Message& m);

}  // namespace ostrel::engine

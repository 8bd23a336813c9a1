// Finds, in the JSON of a request, an enum value written as a name its type does not declare.
// The protobuf library's reader, told to ignore unknown fields, drops unknown enum names with
// them, so a misspelt value would be served as if it were unset; unknown fields themselves must
// still be ignored, and numbers (also of undeclared values) are left to the library.
//
//   if (auto s = CheckEnumNames(body, *request->GetDescriptor()); !s) ...  // kUnknownEnumName
#pragma once

#include <google/protobuf/descriptor.h>

#include <string_view>

#include "base/error.h"

namespace ostrel::rpc {

// A string value of an enum field that names none of its values; the message names the field by
// its path in the JSON ("decision.kind").
inline constexpr base::ErrorKind kUnknownEnumName{"unknown enum name"};

// Checks json, already accepted by the library as a message of `type`. Text this check cannot
// read is left to the library's judgment. Well-known types are not looked into.
base::Status CheckEnumNames(std::string_view json, const google::protobuf::Descriptor& type);

}  // namespace ostrel::rpc

// The name of a cloud enum value for people and logs: the declared name, or the decimal number
// for a value that the schema does not declare (a newer cloud may send one), where the generated
// name functions give an empty text.
//
//   EnumName(v1::EXPORT_STATUS_RUNNING)                 // "EXPORT_STATUS_RUNNING"
//   EnumName(static_cast<v1::ExportStatus>(42))         // "42"
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/generated_enum_reflection.h>

#include <string>
#include <type_traits>

namespace ostrel::cloud {

// `number`'s name in `type`, or its decimal text when `type` declares no value with it.
std::string EnumName(const google::protobuf::EnumDescriptor* type, int number);

template <typename E>
requires std::is_enum_v<E> std::string EnumName(E value) {
  return EnumName(google::protobuf::GetEnumDescriptor<E>(), static_cast<int>(value));
}

}  // namespace ostrel::cloud

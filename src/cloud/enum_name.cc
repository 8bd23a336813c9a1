/*
 * Looks a number up in the enum's descriptor, with its decimal text as fallback.
 */
#include "cloud/enum_name.h"

namespace ostrel::cloud {

std::string EnumName(const google::protobuf::EnumDescriptor* type, int number) {
  if (const auto* value = type->FindValueByNumber(number)) return std::string(value->name());
  return std::to_string(number);
}

}  // namespace ostrel::cloud

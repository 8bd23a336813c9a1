#include "toolcatalog/schema.h"

namespace ostrel::toolcatalog {

Schema Schema::False() {
  Schema s;
  s.boolean = false;
  return s;
}

std::shared_ptr<const Schema> Schema::Share(Schema s) {
  return std::make_shared<const Schema>(std::move(s));
}

Schema Object(std::map<std::string, Schema> properties, std::vector<std::string> required) {
  Schema s;
  s.type = "object";
  s.properties = std::move(properties);
  s.required = std::move(required);
  s.additional_properties = Schema::Share(Schema::False());
  return s;
}

Schema Enum(std::string description, std::vector<std::string> values) {
  Schema s;
  s.type = "string";
  s.description = std::move(description);
  s.enum_values = std::move(values);
  return s;
}

}  // namespace ostrel::toolcatalog

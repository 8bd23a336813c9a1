// The JSON Schema documents that describe tool arguments to models.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "json/json.h"

namespace ostrel::toolcatalog {

// A JSON Schema document. Members are written in the order they are declared here; empty or
// absent members are left out. `properties`, when set (even empty), is written with its names in
// byte order.
struct Schema {
  // A boolean schema: written as `true` or `false` alone, every other member ignored.
  std::optional<bool> boolean;

  std::string type;
  std::string title;
  std::string description;
  std::vector<std::string> enum_values;  // "enum"
  std::string format;
  std::string pattern;
  std::optional<double> minimum;
  std::optional<double> maximum;
  std::optional<int64_t> min_length;
  std::optional<int64_t> max_length;
  std::shared_ptr<const Schema> items;
  std::optional<int64_t> min_items;
  std::optional<int64_t> max_items;
  bool unique_items = false;  // "uniqueItems": true
  std::optional<std::map<std::string, Schema>> properties;
  std::vector<std::string> required;
  std::shared_ptr<const Schema> additional_properties;  // "additionalProperties"
  std::shared_ptr<const Schema> not_schema;             // "not"

  // The boolean schema `false`.
  static Schema False();
  // Shares `s` as a sub-schema (for items, additionalProperties, not).
  static std::shared_ptr<const Schema> Share(Schema s);
};

void EncodeJson(json::Writer& w, const Schema& s);
// The JSON text of a schema.
base::Result<std::string> SchemaJSON(const Schema& s);

// {"type": "object", "properties": ..., "required": [...], "additionalProperties": false};
// "required" is left out when no name is given.
Schema Object(std::map<std::string, Schema> properties, std::vector<std::string> required = {});

// {"type": "string", "description": ..., "enum": [...]}; "description" is left out when empty.
Schema Enum(std::string description, std::vector<std::string> values);

}  // namespace ostrel::toolcatalog

// The arguments schema of a connector tool, read from the app's JSON Schema text.
#include <nlohmann/json.hpp>

#include "connector/connector.h"

namespace ostrel::connector {

namespace {

// A schema past these is not offered as the app wrote it: it would crowd the model's tools or
// nest past what the reader walks.
constexpr size_t kMaxSchemaBytes = 65536;
constexpr int kMaxSchemaDepth = 32;

using nlohmann::json;

// The deepest nesting of arrays and objects, outside strings.
int Depth(std::string_view text) {
  int depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      deepest = std::max(deepest, ++depth);
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return deepest;
}

bool String(const json& j, const char* key, std::string* out) {
  auto it = j.find(key);
  if (it == j.end()) return true;
  if (!it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

bool Number(const json& j, const char* key, std::optional<double>* out) {
  auto it = j.find(key);
  if (it == j.end()) return true;
  if (!it->is_number()) return false;
  *out = it->get<double>();
  return true;
}

bool Count(const json& j, const char* key, std::optional<int64_t>* out) {
  auto it = j.find(key);
  if (it == j.end()) return true;
  if (!it->is_number_integer() && !it->is_number_unsigned()) return false;
  *out = it->get<int64_t>();
  return true;
}

bool Strings(const json& j, const char* key, std::vector<std::string>* out) {
  auto it = j.find(key);
  if (it == j.end()) return true;
  if (!it->is_array()) return false;
  for (const auto& v : *it) {
    if (!v.is_string()) return false;
    out->push_back(v.get<std::string>());
  }
  return true;
}

// Keywords the catalog has no member for are left out (the app checks its own arguments);
// a known keyword of another shape makes the schema unreadable.
bool Read(const json& j, toolcatalog::Schema* s);

bool Sub(const json& j, const char* key, std::shared_ptr<const toolcatalog::Schema>* out) {
  auto it = j.find(key);
  if (it == j.end()) return true;
  toolcatalog::Schema sub;
  if (!Read(*it, &sub)) return false;
  *out = toolcatalog::Schema::Share(std::move(sub));
  return true;
}

bool Read(const json& j, toolcatalog::Schema* s) {
  if (j.is_boolean()) {
    s->boolean = j.get<bool>();
    return true;
  }
  if (!j.is_object()) return false;
  if (!String(j, "type", &s->type) || !String(j, "title", &s->title) ||
      !String(j, "description", &s->description) || !Strings(j, "enum", &s->enum_values) ||
      !String(j, "format", &s->format) || !String(j, "pattern", &s->pattern) ||
      !Number(j, "minimum", &s->minimum) || !Number(j, "maximum", &s->maximum) ||
      !Count(j, "minLength", &s->min_length) || !Count(j, "maxLength", &s->max_length) ||
      !Count(j, "minItems", &s->min_items) || !Count(j, "maxItems", &s->max_items) ||
      !Strings(j, "required", &s->required) || !Sub(j, "items", &s->items) ||
      !Sub(j, "additionalProperties", &s->additional_properties) ||
      !Sub(j, "not", &s->not_schema)) {
    return false;
  }
  if (auto it = j.find("properties"); it != j.end()) {
    if (!it->is_object()) return false;
    std::map<std::string, toolcatalog::Schema> properties;
    for (const auto& [name, value] : it->items()) {
      if (!Read(value, &properties[name])) return false;
    }
    s->properties = std::move(properties);
  }
  return true;
}

toolcatalog::Schema PlainObject() {
  toolcatalog::Schema s;
  s.type = "object";
  return s;
}

}  // namespace

toolcatalog::Schema ArgumentsSchema(std::string_view schema) {
  if (schema.empty() || schema.size() > kMaxSchemaBytes || Depth(schema) > kMaxSchemaDepth) {
    return PlainObject();
  }
  json parsed = json::parse(schema, nullptr, /*allow_exceptions=*/false);
  toolcatalog::Schema s;
  if (parsed.is_discarded() || !parsed.is_object() || !Read(parsed, &s)) return PlainObject();
  return s;
}

}  // namespace ostrel::connector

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

bool Text(const json& v, std::string* out) {
  if (!v.is_string()) return false;
  *out = v.get<std::string>();
  return true;
}

bool Number(const json& v, std::optional<double>* out) {
  if (!v.is_number()) return false;
  *out = v.get<double>();
  return true;
}

bool Count(const json& v, std::optional<int64_t>* out) {
  if (!v.is_number_integer() && !v.is_number_unsigned()) return false;
  *out = v.get<int64_t>();
  return true;
}

bool Texts(const json& v, std::vector<std::string>* out) {
  if (!v.is_array()) return false;
  for (const auto& e : v) {
    if (!e.is_string()) return false;
    out->push_back(e.get<std::string>());
  }
  return true;
}

bool Read(const json& j, toolcatalog::Schema* s);

bool Sub(const json& v, std::shared_ptr<const toolcatalog::Schema>* out) {
  toolcatalog::Schema sub;
  if (!Read(v, &sub)) return false;
  *out = toolcatalog::Schema::Share(std::move(sub));
  return true;
}

bool Properties(const json& v, std::optional<std::map<std::string, toolcatalog::Schema>>* out) {
  if (!v.is_object()) return false;
  std::map<std::string, toolcatalog::Schema> properties;
  for (const auto& [name, value] : v.items()) {
    if (!Read(value, &properties[name])) return false;
  }
  *out = std::move(properties);
  return true;
}

// Keywords the catalog has no member for are left out (the app checks its own arguments); a
// known keyword of another shape makes the schema unreadable. Each member is looked at once.
bool Member(const std::string& key, const json& v, toolcatalog::Schema* s) {
  switch (key.empty() ? '\0' : key[0]) {
    case 't':
      if (key == "type") return Text(v, &s->type);
      if (key == "title") return Text(v, &s->title);
      break;
    case 'd':
      if (key == "description") return Text(v, &s->description);
      break;
    case 'e':
      if (key == "enum") return Texts(v, &s->enum_values);
      break;
    case 'f':
      if (key == "format") return Text(v, &s->format);
      break;
    case 'p':
      if (key == "pattern") return Text(v, &s->pattern);
      if (key == "properties") return Properties(v, &s->properties);
      break;
    case 'm':
      if (key == "minimum") return Number(v, &s->minimum);
      if (key == "maximum") return Number(v, &s->maximum);
      if (key == "minLength") return Count(v, &s->min_length);
      if (key == "maxLength") return Count(v, &s->max_length);
      if (key == "minItems") return Count(v, &s->min_items);
      if (key == "maxItems") return Count(v, &s->max_items);
      break;
    case 'r':
      if (key == "required") return Texts(v, &s->required);
      break;
    case 'i':
      if (key == "items") return Sub(v, &s->items);
      break;
    case 'a':
      if (key == "additionalProperties") return Sub(v, &s->additional_properties);
      break;
    case 'n':
      if (key == "not") return Sub(v, &s->not_schema);
      break;
  }
  return true;
}

bool Read(const json& j, toolcatalog::Schema* s) {
  if (j.is_boolean()) {
    s->boolean = j.get<bool>();
    return true;
  }
  if (!j.is_object()) return false;
  for (const auto& [key, value] : j.items()) {
    if (!Member(key, value, s)) return false;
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

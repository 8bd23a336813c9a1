/*
 * Builds the schemas that describe tool arguments and writes them as JSON text. The builders fill
 * a plain Schema, sharing sub-schemas through const pointers so that copies stay cheap. EncodeJson
 * writes one schema and calls itself for nested ones, with small helpers that leave out members
 * that are not set. SchemaJSON returns the finished text or the encoder's error.
 */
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
  // The assignment sets the optional even when the map is empty, so a tool without arguments still
  // gets "properties":{}.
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

namespace ostrel::toolcatalog {

namespace {

void StringMember(json::Writer& w, std::string_view key, const std::string& v) {
  if (v.empty()) return;
  w.Key(key);
  w.String(v);
}

template <typename T>
void NumberMember(json::Writer& w, std::string_view key, const std::optional<T>& v) {
  // Presence is tested, not the value, so a bound of 0 is written: min_length = 0 gives
  // "minLength":0.
  if (!v) return;
  w.Key(key);
  if constexpr (std::is_floating_point_v<T>) {
    w.Double(*v);
  } else {
    w.Int(*v);
  }
}

void SchemaMember(json::Writer& w, std::string_view key, const std::shared_ptr<const Schema>& v) {
  if (!v) return;
  w.Key(key);
  EncodeJson(w, *v);
}

}  // namespace

void EncodeJson(json::Writer& w, const Schema& s) {
  // This asks whether `boolean` is set, not whether it is true. Schema::False() holds a set
  // `false` and must enter here; testing the value would write it as {}, which accepts anything.
  if (s.boolean) {
    w.Bool(*s.boolean);
    return;
  }
  w.BeginObject();
  StringMember(w, "type", s.type);
  StringMember(w, "title", s.title);
  StringMember(w, "description", s.description);
  if (!s.enum_values.empty()) {
    w.Key("enum");
    w.BeginArray();
    for (const std::string& v : s.enum_values) w.String(v);
    w.EndArray();
  }
  StringMember(w, "format", s.format);
  StringMember(w, "pattern", s.pattern);
  NumberMember(w, "minimum", s.minimum);
  NumberMember(w, "maximum", s.maximum);
  NumberMember(w, "minLength", s.min_length);
  NumberMember(w, "maxLength", s.max_length);
  SchemaMember(w, "items", s.items);
  NumberMember(w, "minItems", s.min_items);
  NumberMember(w, "maxItems", s.max_items);
  // Unset and false are the same here, so "uniqueItems":false is never written.
  if (s.unique_items) {
    w.Key("uniqueItems");
    w.Bool(true);
  }
  if (s.properties) {
    w.Key("properties");
    w.BeginObject();
    for (const auto& [name, property] : *s.properties) {
      w.Key(name);
      EncodeJson(w, property);
    }
    w.EndObject();
  }
  if (!s.required.empty()) {
    w.Key("required");
    w.BeginArray();
    for (const std::string& name : s.required) w.String(name);
    w.EndArray();
  }
  SchemaMember(w, "additionalProperties", s.additional_properties);
  SchemaMember(w, "not", s.not_schema);
  w.EndObject();
}

base::Result<std::string> SchemaJSON(const Schema& s) { return json::Marshal(s); }

}  // namespace ostrel::toolcatalog

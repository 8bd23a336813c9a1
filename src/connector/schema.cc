// The arguments schema of a connector tool, read from the app's JSON Schema text.
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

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

using toolcatalog::Schema;

// Reads a schema text straight into the catalog's schema, without a document in between.
// Keywords the catalog has no member for are skipped (the app checks its own arguments); a
// known keyword of another shape makes the schema unreadable.
class Reader : public nlohmann::json_sax<json> {
 public:
  explicit Reader(Schema* root) : root_(root) {}

  bool null() override { return Scalar(Kind::kNull); }
  bool boolean(bool v) override {
    if (Frame* f = Top(); f != nullptr && ExpectsSchema(*f)) return BooleanSchema(*f, v);
    return Scalar(Kind::kBoolean);
  }
  bool number_integer(number_integer_t v) override {
    return Number(static_cast<double>(v), true, v);
  }
  bool number_unsigned(number_unsigned_t v) override {
    return Number(static_cast<double>(v), true, static_cast<int64_t>(v));
  }
  bool number_float(number_float_t v, const string_t&) override { return Number(v, false, 0); }
  bool string(string_t& v) override {
    Frame* f = Top();
    if (f == nullptr) return false;
    if (f->kind == Frame::kSkip) return true;
    if (f->kind == Frame::kTexts) {
      f->texts->push_back(std::move(v));
      return true;
    }
    if (f->kind != Frame::kSchema) return false;
    std::string* target = TextMember(*f);
    if (target != nullptr) {
      *target = std::move(v);
      return true;
    }
    return !Known(f->key);
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    Frame* f = Top();
    if (f == nullptr) {
      if (started_) return false;
      started_ = true;
      stack_.push_back({.kind = Frame::kSchema, .schema = root_});
      return true;
    }
    switch (f->kind) {
      case Frame::kSkip:
        ++f->depth;
        return true;
      case Frame::kTexts:
        return false;
      case Frame::kProperties: {
        Schema* s = &(*f->properties)[f->key];
        stack_.push_back({.kind = Frame::kSchema, .schema = s});
        return true;
      }
      case Frame::kSchema:
        break;
    }
    const std::string& key = f->key;
    if (key == "properties") {
      Schema* s = f->schema;
      s->properties.emplace();
      stack_.push_back({.kind = Frame::kProperties, .properties = &*s->properties});
      return true;
    }
    if (std::shared_ptr<const Schema>* slot = SubMember(*f)) {
      auto owned = std::make_unique<Schema>();
      Schema* s = owned.get();
      stack_.push_back(
          {.kind = Frame::kSchema, .schema = s, .owned = std::move(owned), .slot = slot});
      return true;
    }
    if (Known(key)) return false;
    stack_.push_back({.kind = Frame::kSkip, .depth = 1});
    return true;
  }
  bool key(string_t& v) override {
    Frame* f = Top();
    if (f == nullptr) return false;
    if (f->kind != Frame::kSkip) f->key = std::move(v);
    return true;
  }
  bool end_object() override {
    Frame* f = Top();
    if (f == nullptr) return false;
    if (f->kind == Frame::kSkip) return Leave(*f);
    if (f->kind == Frame::kSchema && f->slot != nullptr) {
      *f->slot = Schema::Share(std::move(*f->owned));
    }
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    Frame* f = Top();
    if (f == nullptr) return false;
    if (f->kind == Frame::kSkip) {
      ++f->depth;
      return true;
    }
    if (f->kind != Frame::kSchema) return false;
    if (f->key == "enum" || f->key == "required") {
      auto* texts = f->key == "enum" ? &f->schema->enum_values : &f->schema->required;
      texts->clear();
      stack_.push_back({.kind = Frame::kTexts, .texts = texts});
      return true;
    }
    if (Known(f->key)) return false;
    stack_.push_back({.kind = Frame::kSkip, .depth = 1});
    return true;
  }
  bool end_array() override {
    Frame* f = Top();
    if (f == nullptr) return false;
    if (f->kind == Frame::kSkip) return Leave(*f);
    if (f->kind != Frame::kTexts) return false;
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  enum class Kind { kNull, kBoolean };
  struct Frame {
    enum { kSchema, kProperties, kTexts, kSkip } kind;
    Schema* schema = nullptr;
    std::map<std::string, Schema>* properties = nullptr;
    std::vector<std::string>* texts = nullptr;
    std::unique_ptr<Schema> owned;  // a sub-schema being read
    std::shared_ptr<const Schema>* slot = nullptr;
    std::string key;
    int depth = 0;
  };

  Frame* Top() { return stack_.empty() ? nullptr : &stack_.back(); }
  bool Leave(Frame& f) {
    if (--f.depth == 0) stack_.pop_back();
    return true;
  }
  static bool Known(const std::string& key) {
    static const std::set<std::string, std::less<>> kKnown = {
        "type",      "title",      "description", "enum",
        "format",    "pattern",    "minimum",     "maximum",
        "minLength", "maxLength",  "items",       "minItems",
        "maxItems",  "properties", "required",    "additionalProperties",
        "not"};
    return kKnown.contains(key);
  }
  static bool ExpectsSchema(const Frame& f) {
    return f.kind == Frame::kProperties ||
           (f.kind == Frame::kSchema &&
            (f.key == "items" || f.key == "additionalProperties" || f.key == "not"));
  }
  bool BooleanSchema(Frame& f, bool v) {
    Schema s;
    s.boolean = v;
    if (f.kind == Frame::kProperties) {
      (*f.properties)[f.key] = std::move(s);
    } else {
      *SubMember(f) = Schema::Share(std::move(s));
    }
    return true;
  }
  static std::string* TextMember(Frame& f) {
    Schema* s = f.schema;
    if (f.key == "type") return &s->type;
    if (f.key == "title") return &s->title;
    if (f.key == "description") return &s->description;
    if (f.key == "format") return &s->format;
    if (f.key == "pattern") return &s->pattern;
    return nullptr;
  }
  static std::shared_ptr<const Schema>* SubMember(Frame& f) {
    Schema* s = f.schema;
    if (f.key == "items") return &s->items;
    if (f.key == "additionalProperties") return &s->additional_properties;
    if (f.key == "not") return &s->not_schema;
    return nullptr;
  }
  bool Scalar(Kind) {
    Frame* f = Top();
    if (f == nullptr) return false;
    if (f->kind == Frame::kSkip) return true;
    if (f->kind != Frame::kSchema) return false;
    return !Known(f->key);
  }
  bool Number(double v, bool whole, int64_t count) {
    Frame* f = Top();
    if (f == nullptr) return false;
    if (f->kind == Frame::kSkip) return true;
    if (f->kind != Frame::kSchema) return false;
    Schema* s = f->schema;
    const std::string& key = f->key;
    if (key == "minimum") {
      s->minimum = v;
    } else if (key == "maximum") {
      s->maximum = v;
    } else if (key == "minLength" || key == "maxLength" || key == "minItems" || key == "maxItems") {
      if (!whole) return false;
      (key == "minLength"   ? s->min_length
       : key == "maxLength" ? s->max_length
       : key == "minItems"  ? s->min_items
                            : s->max_items) = count;
    } else {
      return !Known(key);
    }
    return true;
  }

  Schema* root_;
  bool started_ = false;
  std::vector<Frame> stack_;
};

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
  toolcatalog::Schema s;
  Reader reader(&s);
  bool read = false;
  try {
    read = json::sax_parse(schema, &reader);
  } catch (const json::exception&) {
    read = false;
  }
  if (!read) return PlainObject();
  return s;
}

}  // namespace ostrel::connector

// The arguments schema of a connector tool, read from the app's JSON Schema text.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "connector/connector.h"
#include "json/reader.h"

namespace ostrel::connector {

namespace {

// A schema past these is not offered as the app wrote it: it would crowd the model's tools or
// nest past what the reader walks.
constexpr size_t kMaxSchemaBytes = 65536;
constexpr int kMaxSchemaDepth = 32;

using toolcatalog::Schema;

int Hex4(std::string_view text, size_t at) {
  if (at + 4 > text.size()) return -1;
  int v = 0;
  for (size_t i = at; i < at + 4; ++i) {
    char c = text[i];
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// The deepest nesting of arrays and objects, outside strings; -1 when a string holds a
// surrogate escape without its pair (which the reader would turn into U+FFFD, where the app's
// text is plainly broken).
int Depth(std::string_view text) {
  int depth = 0, deepest = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '"') {
        in_string = false;
      } else if (c == '\\' && i + 1 < text.size()) {
        ++i;
        if (text[i] != 'u') continue;
        int u = Hex4(text, i + 1);
        if (u >= 0xDC00 && u < 0xE000) return -1;
        if (u >= 0xD800 && u < 0xDC00) {
          int low = text.substr(i + 5, 2) == "\\u" ? Hex4(text, i + 7) : -1;
          if (low < 0xDC00 || low >= 0xE000) return -1;
          i += 6;
        }
        if (u >= 0) i += 4;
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

// A number literal as the schema holds it: its value, and whether it is a whole number that
// fits 64 bits (an unsigned one past the signed range wraps, as it always has).
struct Number {
  double value = 0;
  bool whole = false;
  int64_t count = 0;
};

bool ReadNumber(json::Reader& r, Number* out) {
  auto literal = r.ReadNumber();
  if (!literal) return false;
  std::string text(*literal);
  if (text.find_first_of(".eE") == std::string::npos) {
    errno = 0;
    char* end = nullptr;
    if (text[0] == '-') {
      long long v = std::strtoll(text.c_str(), &end, 10);
      if (errno == 0) {
        *out = {static_cast<double>(v), true, static_cast<int64_t>(v)};
        return true;
      }
    } else {
      unsigned long long v = std::strtoull(text.c_str(), &end, 10);
      if (errno == 0) {
        *out = {static_cast<double>(v), true, static_cast<int64_t>(v)};
        return true;
      }
    }
  }
  double v = std::strtod(text.c_str(), nullptr);
  if (!std::isfinite(v)) return false;  // past what a double holds
  *out = {v, false, 0};
  return true;
}

bool Skip(json::Reader& r, std::string& scratch) {
  switch (r.Peek()) {
    case json::Reader::Kind::kNull:
      return static_cast<bool>(r.ReadNull());
    case json::Reader::Kind::kBool:
      return static_cast<bool>(r.ReadBool());
    case json::Reader::Kind::kNumber: {
      Number n;
      return ReadNumber(r, &n);
    }
    case json::Reader::Kind::kString:
      scratch.clear();
      return static_cast<bool>(r.ReadString(&scratch));
    case json::Reader::Kind::kArray: {
      if (!r.BeginArray()) return false;
      while (true) {
        auto more = r.NextElement();
        if (!more) return false;
        if (!*more) return true;
        if (!Skip(r, scratch)) return false;
      }
    }
    case json::Reader::Kind::kObject: {
      if (!r.BeginObject()) return false;
      while (true) {
        scratch.clear();
        auto more = r.NextMember(&scratch);
        if (!more) return false;
        if (!*more) return true;
        if (!Skip(r, scratch)) return false;
      }
    }
    case json::Reader::Kind::kInvalid:
      break;
  }
  return false;
}

// Reads a schema text straight into the catalog's schema. Keywords the catalog has no member
// for are skipped (the app checks its own arguments); a known keyword of another shape makes
// the schema unreadable.
class SchemaReader {
 public:
  explicit SchemaReader(std::string_view text) : r_(text) {}

  bool Read(Schema* root) {
    if (r_.Peek() != json::Reader::Kind::kObject) return false;
    return Object(root) && r_.ExpectEnd();
  }

 private:
  using Kind = json::Reader::Kind;

  // A schema that is an object: its members one by one.
  bool Object(Schema* s) {
    if (!r_.BeginObject()) return false;
    std::string key;
    while (true) {
      key.clear();
      auto more = r_.NextMember(&key);
      if (!more) return false;
      if (!*more) return true;
      if (!Member(s, key)) return false;
    }
  }

  // A schema in either form: an object, read on into *s, or a boolean, which replaces it.
  bool ObjectOrBoolean(Schema* s) {
    Kind kind = r_.Peek();
    if (kind == Kind::kBool) {
      auto v = r_.ReadBool();
      if (!v) return false;
      *s = Schema{};
      s->boolean = *v;
      return true;
    }
    return kind == Kind::kObject && Object(s);
  }

  // A sub-schema: an object or a boolean.
  bool Sub(std::shared_ptr<const Schema>* slot) {
    Schema s;
    if (!ObjectOrBoolean(&s)) return false;
    *slot = Schema::Share(std::move(s));
    return true;
  }

  bool Properties(std::map<std::string, Schema>* properties) {
    if (!r_.BeginObject()) return false;
    std::string name;
    while (true) {
      name.clear();
      auto more = r_.NextMember(&name);
      if (!more) return false;
      if (!*more) return true;
      // A name given twice reads on into the same schema.
      if (!ObjectOrBoolean(&(*properties)[name])) return false;
    }
  }

  bool Texts(std::vector<std::string>* texts) {
    texts->clear();
    if (!r_.BeginArray()) return false;
    while (true) {
      auto more = r_.NextElement();
      if (!more) return false;
      if (!*more) return true;
      if (r_.Peek() != Kind::kString) return false;
      if (!r_.ReadString(&texts->emplace_back())) return false;
    }
  }

  bool Text(std::string* target) {
    if (r_.Peek() != Kind::kString) return false;
    target->clear();
    return static_cast<bool>(r_.ReadString(target));
  }

  bool Member(Schema* s, std::string_view key) {
    switch (key.empty() ? '\0' : key[0]) {
      case 't':
        if (key == "type") return Text(&s->type);
        if (key == "title") return Text(&s->title);
        break;
      case 'd':
        if (key == "description") return Text(&s->description);
        break;
      case 'f':
        if (key == "format") return Text(&s->format);
        break;
      case 'p':
        if (key == "pattern") return Text(&s->pattern);
        if (key == "properties") {
          if (r_.Peek() != Kind::kObject) return false;
          s->properties.emplace();
          return Properties(&*s->properties);
        }
        break;
      case 'e':
        if (key == "enum") return r_.Peek() == Kind::kArray && Texts(&s->enum_values);
        break;
      case 'r':
        if (key == "required") return r_.Peek() == Kind::kArray && Texts(&s->required);
        break;
      case 'i':
        if (key == "items") return Sub(&s->items);
        break;
      case 'a':
        if (key == "additionalProperties") return Sub(&s->additional_properties);
        break;
      case 'n':
        if (key == "not") return Sub(&s->not_schema);
        break;
      case 'm':
        if (key == "minimum") return Value(&s->minimum);
        if (key == "maximum") return Value(&s->maximum);
        if (key == "minLength") return Count(&s->min_length);
        if (key == "maxLength") return Count(&s->max_length);
        if (key == "minItems") return Count(&s->min_items);
        if (key == "maxItems") return Count(&s->max_items);
        break;
      default:
        break;
    }
    return Skip(r_, scratch_);
  }

  bool Value(std::optional<double>* target) {
    Number n;
    if (r_.Peek() != Kind::kNumber || !ReadNumber(r_, &n)) return false;
    *target = n.value;
    return true;
  }

  bool Count(std::optional<int64_t>* target) {
    Number n;
    if (r_.Peek() != Kind::kNumber || !ReadNumber(r_, &n) || !n.whole) return false;
    *target = n.count;
    return true;
  }

  json::Reader r_;
  std::string scratch_;
};

toolcatalog::Schema PlainObject() {
  toolcatalog::Schema s;
  s.type = "object";
  return s;
}

}  // namespace

toolcatalog::Schema ArgumentsSchema(std::string_view schema) {
  if (schema.empty() || schema.size() > kMaxSchemaBytes) return PlainObject();
  int depth = Depth(schema);
  if (depth < 0 || depth > kMaxSchemaDepth || !base::ValidUtf8(schema)) return PlainObject();
  toolcatalog::Schema s;
  if (!SchemaReader(schema).Read(&s)) return PlainObject();
  return s;
}

}  // namespace ostrel::connector

#include "engine/json_message.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/stubs/strutil.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>

namespace ostrel::engine {

namespace {

namespace pb = google::protobuf;
using FD = pb::FieldDescriptor;

base::Status Bad(const FD* f, std::string_view what) {
  return base::Fail(kBadMessageJson, f->full_name() + ": " + std::string(what));
}

const FD* FindField(const pb::Descriptor* d, const std::string& key) {
  if (const FD* f = d->FindFieldByName(key)) return f;
  if (const FD* f = d->FindFieldByCamelcaseName(key); f != nullptr && f->json_name() == key) {
    return f;
  }
  for (int i = 0; i < d->field_count(); ++i) {
    if (d->field(i)->json_name() == key) return d->field(i);
  }
  return nullptr;
}

// An integer of T's range from the digits of a JSON number or string.
template <typename T>
base::Result<T> IntegerDigits(const FD* f, std::string_view text) {
  const char* end = text.data() + text.size();
  using Wide = std::conditional_t<std::is_unsigned_v<T>, uint64_t, int64_t>;
  if (std::is_unsigned_v<T> && !text.empty() && text[0] == '-') {
    return base::Fail(Bad(f, "out of range").error());
  }
  Wide n = 0;
  auto [at, ec] = std::from_chars(text.data(), end, n);
  if (ec == std::errc::result_out_of_range) return base::Fail(Bad(f, "out of range").error());
  if (ec != std::errc() || at != end) return base::Fail(Bad(f, "not an integer").error());
  if (n < std::numeric_limits<T>::min() || n > std::numeric_limits<T>::max()) {
    return base::Fail(Bad(f, "out of range").error());
  }
  return static_cast<T>(n);
}

using Kind = json::Reader::Kind;

// A checked number literal as a double; none when it is out of a double's range.
std::optional<double> LiteralDouble(std::string_view literal) {
  std::string text(literal);
  char* end = nullptr;
  double d = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || std::isinf(d)) return std::nullopt;
  return d;
}

// An integer of T's range from a number literal (integral, also with a fraction or exponent
// when the value is integral) or a string of digits.
template <typename T>
base::Result<T> Integer(const FD* f, json::Reader& r) {
  if (r.Peek() == Kind::kString) {
    std::string digits;
    if (auto s = r.ReadString(&digits); !s) return base::Fail(s.error());
    return IntegerDigits<T>(f, digits);
  }
  if (r.Peek() != Kind::kNumber) return base::Fail(Bad(f, "not an integer").error());
  auto literal = r.ReadNumber();
  if (!literal) return base::Fail(literal.error());
  if (literal->find_first_of(".eE") == std::string_view::npos) {
    return IntegerDigits<T>(f, *literal);
  }
  std::optional<double> d = LiteralDouble(*literal);
  if (!d || *d != std::floor(*d) || *d < static_cast<double>(std::numeric_limits<T>::min()) ||
      *d > static_cast<double>(std::numeric_limits<T>::max())) {
    return base::Fail(Bad(f, "not an integer").error());
  }
  return static_cast<T>(*d);
}

base::Result<double> Floating(const FD* f, json::Reader& r) {
  if (r.Peek() == Kind::kNumber) {
    auto literal = r.ReadNumber();
    if (!literal) return base::Fail(literal.error());
    if (auto d = LiteralDouble(*literal)) return *d;
    return base::Fail(Bad(f, "out of range").error());
  }
  if (r.Peek() == Kind::kString) {
    std::string s;
    if (auto read = r.ReadString(&s); !read) return base::Fail(read.error());
    if (s == "NaN") return std::numeric_limits<double>::quiet_NaN();
    if (s == "Infinity") return std::numeric_limits<double>::infinity();
    if (s == "-Infinity") return -std::numeric_limits<double>::infinity();
    try {
      size_t used = 0;
      double d = std::stod(s, &used);
      if (used == s.size()) return d;
    } catch (const std::exception&) {
    }
  }
  return base::Fail(Bad(f, "not a number").error());
}

base::Status ReadMessage(json::Reader& r, pb::Message* m);

// Reads one value of f (a single value, also of a repeated field) into m.
base::Status ReadValue(const FD* f, json::Reader& r, pb::Message* m) {
  const pb::Reflection* ref = m->GetReflection();
  const bool rep = f->is_repeated();
  switch (f->cpp_type()) {
    case FD::CPPTYPE_MESSAGE: {
      if (r.Peek() != Kind::kObject) return Bad(f, "not an object");
      return ReadMessage(r, rep ? ref->AddMessage(m, f) : ref->MutableMessage(m, f));
    }
    case FD::CPPTYPE_STRING: {
      if (r.Peek() != Kind::kString) return Bad(f, "not a string");
      std::string s;
      if (auto read = r.ReadString(&s); !read) return read;
      if (f->type() == FD::TYPE_BYTES) {
        std::string raw;
        bool url = s.find_first_of("-_") != std::string::npos;
        if (!(url ? pb::WebSafeBase64Unescape(s, &raw) : pb::Base64Unescape(s, &raw))) {
          return Bad(f, "not base64");
        }
        s = std::move(raw);
      }
      rep ? ref->AddString(m, f, std::move(s)) : ref->SetString(m, f, std::move(s));
      return {};
    }
    case FD::CPPTYPE_BOOL: {
      if (r.Peek() != Kind::kBool) return Bad(f, "not a boolean");
      auto b = r.ReadBool();
      if (!b) return base::Fail(b.error());
      rep ? ref->AddBool(m, f, *b) : ref->SetBool(m, f, *b);
      return {};
    }
    case FD::CPPTYPE_ENUM: {
      int number;
      if (r.Peek() == Kind::kString) {
        std::string name;
        if (auto read = r.ReadString(&name); !read) return read;
        const pb::EnumValueDescriptor* e = f->enum_type()->FindValueByName(name);
        if (e == nullptr) return {};  // a value of a later schema: ignored
        number = e->number();
      } else {
        auto n = Integer<int32_t>(f, r);
        if (!n) return base::Fail(n.error());
        number = *n;
      }
      rep ? ref->AddEnumValue(m, f, number) : ref->SetEnumValue(m, f, number);
      return {};
    }
#define OSTREL_INTEGER_CASE(CPP, T, ADD, SET)      \
  case FD::CPP: {                                  \
    auto n = Integer<T>(f, r);                     \
    if (!n) return base::Fail(n.error());          \
    rep ? ref->ADD(m, f, *n) : ref->SET(m, f, *n); \
    return {};                                     \
  }
      OSTREL_INTEGER_CASE(CPPTYPE_INT32, int32_t, AddInt32, SetInt32)
      OSTREL_INTEGER_CASE(CPPTYPE_INT64, int64_t, AddInt64, SetInt64)
      OSTREL_INTEGER_CASE(CPPTYPE_UINT32, uint32_t, AddUInt32, SetUInt32)
      OSTREL_INTEGER_CASE(CPPTYPE_UINT64, uint64_t, AddUInt64, SetUInt64)
#undef OSTREL_INTEGER_CASE
    case FD::CPPTYPE_DOUBLE: {
      auto d = Floating(f, r);
      if (!d) return base::Fail(d.error());
      rep ? ref->AddDouble(m, f, *d) : ref->SetDouble(m, f, *d);
      return {};
    }
    case FD::CPPTYPE_FLOAT: {
      auto d = Floating(f, r);
      if (!d) return base::Fail(d.error());
      float x = static_cast<float>(*d);
      rep ? ref->AddFloat(m, f, x) : ref->SetFloat(m, f, x);
      return {};
    }
  }
  return Bad(f, "unsupported type");
}

// A map key from its JSON object key (map keys are strings, booleans or integers).
base::Status SetMapKey(const FD* f, const FD* key_field, const std::string& key,
                       pb::Message* entry) {
  const pb::Reflection* ref = entry->GetReflection();
  switch (key_field->cpp_type()) {
    case FD::CPPTYPE_STRING:
      ref->SetString(entry, key_field, key);
      return {};
    case FD::CPPTYPE_BOOL:
      if (key != "true" && key != "false") return Bad(f, "bad map key");
      ref->SetBool(entry, key_field, key == "true");
      return {};
#define OSTREL_KEY_CASE(CPP, T, SET)           \
  case FD::CPP: {                              \
    auto n = IntegerDigits<T>(key_field, key); \
    if (!n) return base::Fail(n.error());      \
    ref->SET(entry, key_field, *n);            \
    return {};                                 \
  }
      OSTREL_KEY_CASE(CPPTYPE_INT32, int32_t, SetInt32)
      OSTREL_KEY_CASE(CPPTYPE_INT64, int64_t, SetInt64)
      OSTREL_KEY_CASE(CPPTYPE_UINT32, uint32_t, SetUInt32)
      OSTREL_KEY_CASE(CPPTYPE_UINT64, uint64_t, SetUInt64)
#undef OSTREL_KEY_CASE
    default:
      return Bad(f, "bad map key");
  }
}

base::Status ReadMap(const FD* f, json::Reader& r, pb::Message* m) {
  if (r.Peek() != Kind::kObject) return Bad(f, "not an object");
  if (auto s = r.BeginObject(); !s) return s;
  std::string key;
  for (;;) {
    auto more = r.NextMember(&key);
    if (!more) return base::Fail(more.error());
    if (!*more) return {};
    pb::Message* entry = m->GetReflection()->AddMessage(m, f);
    const pb::Descriptor* d = entry->GetDescriptor();
    if (auto s = SetMapKey(f, d->map_key(), key, entry); !s) return s;
    if (r.Peek() == Kind::kNull) {
      if (auto s = r.ReadNull(); !s) return s;
      continue;
    }
    if (auto s = ReadValue(d->map_value(), r, entry); !s) return s;
  }
}

base::Status ReadList(const FD* f, json::Reader& r, pb::Message* m) {
  if (r.Peek() != Kind::kArray) return Bad(f, "not an array");
  if (auto s = r.BeginArray(); !s) return s;
  for (;;) {
    auto more = r.NextElement();
    if (!more) return base::Fail(more.error());
    if (!*more) return {};
    if (r.Peek() == Kind::kNull) return Bad(f, "null in a list");
    if (auto s = ReadValue(f, r, m); !s) return s;
  }
}

base::Status ReadMessage(json::Reader& r, pb::Message* m) {
  if (r.Peek() != Kind::kObject) {
    return base::Fail(kBadMessageJson, m->GetTypeName() + ": not an object");
  }
  m->Clear();
  if (auto s = r.BeginObject(); !s) return s;
  const pb::Descriptor* d = m->GetDescriptor();
  std::string key;
  for (;;) {
    auto more = r.NextMember(&key);
    if (!more) return base::Fail(more.error());
    if (!*more) return {};
    const FD* f = FindField(d, key);
    if (f == nullptr) {
      if (auto s = r.Skip(); !s) return s;
      continue;
    }
    if (r.Peek() == Kind::kNull) {
      if (auto s = r.ReadNull(); !s) return s;
      continue;
    }
    base::Status s;
    if (f->is_map()) {
      s = ReadMap(f, r, m);
    } else if (f->is_repeated()) {
      s = ReadList(f, r, m);
    } else {
      s = ReadValue(f, r, m);
    }
    if (!s) return s;
  }
}

}  // namespace

base::Status ReadMessageJson(json::Reader& r, pb::Message* m) { return ReadMessage(r, m); }

base::Status ReadMessageJson(std::string_view text, pb::Message* m) {
  json::Reader r(text);
  if (auto s = ReadMessage(r, m); !s) return s;
  return r.ExpectEnd();
}

}  // namespace ostrel::engine

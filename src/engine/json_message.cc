#include "engine/json_message.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/stubs/strutil.h>

#include <charconv>
#include <cmath>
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

// An integer of T's range from a JSON number (integral) or a string of digits.
template <typename T>
base::Result<T> Integer(const FD* f, const json::Value& v) {
  if (v.is_string()) return IntegerDigits<T>(f, v.as_string());
  if (!v.is_number()) return base::Fail(Bad(f, "not an integer").error());
  std::string_view literal = v.number_literal();
  if (literal.find_first_of(".eE") == std::string_view::npos) return IntegerDigits<T>(f, literal);
  // A fraction or an exponent counts when the value is integral.
  std::optional<double> d = v.AsDouble();
  if (!d || *d != std::floor(*d) || *d < static_cast<double>(std::numeric_limits<T>::min()) ||
      *d > static_cast<double>(std::numeric_limits<T>::max())) {
    return base::Fail(Bad(f, "not an integer").error());
  }
  return static_cast<T>(*d);
}

base::Result<double> Floating(const FD* f, const json::Value& v) {
  if (v.is_number()) {
    if (auto d = v.AsDouble()) return *d;
    return base::Fail(Bad(f, "out of range").error());
  }
  if (v.is_string()) {
    const auto& s = v.as_string();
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

// Reads one value of f (a single value, also of a repeated field) into m.
base::Status ReadValue(const FD* f, json::Value& v, pb::Message* m) {
  const pb::Reflection* r = m->GetReflection();
  const bool rep = f->is_repeated();
  switch (f->cpp_type()) {
    case FD::CPPTYPE_MESSAGE: {
      if (!v.is_object()) return Bad(f, "not an object");
      pb::Message* sub = rep ? r->AddMessage(m, f) : r->MutableMessage(m, f);
      return ReadMessageJson(std::move(v), sub);
    }
    case FD::CPPTYPE_STRING: {
      if (!v.is_string()) return Bad(f, "not a string");
      std::string s = std::move(v.as_string());
      if (f->type() == FD::TYPE_BYTES) {
        std::string raw;
        bool url = s.find_first_of("-_") != std::string::npos;
        if (!(url ? pb::WebSafeBase64Unescape(s, &raw) : pb::Base64Unescape(s, &raw))) {
          return Bad(f, "not base64");
        }
        s = std::move(raw);
      }
      rep ? r->AddString(m, f, std::move(s)) : r->SetString(m, f, std::move(s));
      return {};
    }
    case FD::CPPTYPE_BOOL:
      if (!v.is_bool()) return Bad(f, "not a boolean");
      rep ? r->AddBool(m, f, v.as_bool()) : r->SetBool(m, f, v.as_bool());
      return {};
    case FD::CPPTYPE_ENUM: {
      int number;
      if (v.is_string()) {
        const pb::EnumValueDescriptor* e = f->enum_type()->FindValueByName(v.as_string());
        if (e == nullptr) return {};  // a value of a later schema: ignored
        number = e->number();
      } else {
        auto n = Integer<int32_t>(f, v);
        if (!n) return base::Fail(n.error());
        number = *n;
      }
      rep ? r->AddEnumValue(m, f, number) : r->SetEnumValue(m, f, number);
      return {};
    }
#define OSTREL_INTEGER_CASE(CPP, T, ADD, SET)  \
  case FD::CPP: {                              \
    auto n = Integer<T>(f, v);                 \
    if (!n) return base::Fail(n.error());      \
    rep ? r->ADD(m, f, *n) : r->SET(m, f, *n); \
    return {};                                 \
  }
      OSTREL_INTEGER_CASE(CPPTYPE_INT32, int32_t, AddInt32, SetInt32)
      OSTREL_INTEGER_CASE(CPPTYPE_INT64, int64_t, AddInt64, SetInt64)
      OSTREL_INTEGER_CASE(CPPTYPE_UINT32, uint32_t, AddUInt32, SetUInt32)
      OSTREL_INTEGER_CASE(CPPTYPE_UINT64, uint64_t, AddUInt64, SetUInt64)
#undef OSTREL_INTEGER_CASE
    case FD::CPPTYPE_DOUBLE: {
      auto d = Floating(f, v);
      if (!d) return base::Fail(d.error());
      rep ? r->AddDouble(m, f, *d) : r->SetDouble(m, f, *d);
      return {};
    }
    case FD::CPPTYPE_FLOAT: {
      auto d = Floating(f, v);
      if (!d) return base::Fail(d.error());
      float x = static_cast<float>(*d);
      rep ? r->AddFloat(m, f, x) : r->SetFloat(m, f, x);
      return {};
    }
  }
  return Bad(f, "unsupported type");
}

// A map entry's key from its JSON object key.
base::Status ReadMapEntry(const FD* f, const std::string& key, json::Value& v, pb::Message* m) {
  pb::Message* entry = m->GetReflection()->AddMessage(m, f);
  const FD* key_field = entry->GetDescriptor()->map_key();
  const FD* value_field = entry->GetDescriptor()->map_value();
  json::Value k;
  if (key_field->cpp_type() == FD::CPPTYPE_BOOL) {
    if (key != "true" && key != "false") return Bad(f, "bad map key");
    k = json::Value(key == "true");
  } else {
    k = json::Value(key);
  }
  if (auto s = ReadValue(key_field, k, entry); !s) return s;
  if (v.is_null()) return {};
  return ReadValue(value_field, v, entry);
}

}  // namespace

base::Status ReadMessageJson(json::Value&& j, pb::Message* m) {
  if (!j.is_object()) return base::Fail(kBadMessageJson, m->GetTypeName() + ": not an object");
  m->Clear();
  const pb::Descriptor* d = m->GetDescriptor();
  for (auto& [key, value] : j.as_object()) {
    const FD* f = FindField(d, key);
    if (f == nullptr || value.is_null()) continue;
    if (f->is_map()) {
      if (!value.is_object()) return Bad(f, "not an object");
      for (auto& [k, v] : value.as_object()) {
        if (auto s = ReadMapEntry(f, k, v, m); !s) return s;
      }
    } else if (f->is_repeated()) {
      if (!value.is_array()) return Bad(f, "not an array");
      for (auto& item : value.as_array()) {
        if (item.is_null()) return Bad(f, "null in a list");
        if (auto s = ReadValue(f, item, m); !s) return s;
      }
    } else {
      if (auto s = ReadValue(f, value, m); !s) return s;
    }
  }
  return {};
}

}  // namespace ostrel::engine

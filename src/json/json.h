// The JSON layer: encode C++ values to the exact bytes of the standard Go-style encoder, and
// decode JSON text strictly into C++ values. Include this header (it brings writer, reader and
// value).
//
// A record describes its JSON form once, in declared order, for both directions (json::Embed
// splices the fields of a record held in a member, as an embedded record):
//
//   struct Hit {
//     std::string text;
//     int64_t page = 0;
//     std::vector<std::string> tags;
//     static constexpr auto JsonFields() {
//       return json::Fields(json::Field("text", &Hit::text),
//                           json::Field("page", &Hit::page, json::kOmitEmpty),
//                           json::Field("tags", &Hit::tags));
//     }
//   };
//   auto text = json::Marshal(hit, {.escape = json::Escape::kNone});   // {"text":"…","tags":[]}
//   base::Status s = json::Decode(raw, &hit, {.max_bytes = 65536});
//
// A type with a form of its own declares, in its namespace (found by argument lookup),
//   void EncodeJson(json::Writer& w, const T& v);          // writes exactly one value
//   base::Status DecodeJson(json::Decoder& d, T* out);     // reads exactly one value
// and may be written by hand with Writer::BeginObject / Field / EndObject.
//
// Encoding: structs as objects in declared order; std::vector and other ranges as arrays (an
// empty one as [], never null; kNullIfEmpty writes null instead, for lists that are absent
// rather than empty); maps as objects with keys sorted by bytes; std::optional and pointers as
// null when empty; RawValue inserted as the JSON it holds; Value as it holds. kOmitEmpty leaves
// a member out when it is false, 0, "", empty, nullopt or a null pointer (a struct is never
// empty).
//
// Decoding follows the standard Go-style decoder: member names match exactly, else without
// regard to case (simple Unicode folding); a member the target does not declare fails with
// kUnknownField unless allow_unknown_fields; of duplicate members the last wins; null leaves a
// scalar or struct as it was and empties an optional, a pointer, a list or a map; integers must
// be written without fraction or exponent and fit the target; exactly one value, blanks around
// it allowed. Syntax errors are reported before type errors and unknown fields.
#pragma once

#include <algorithm>
#include <charconv>
#include <concepts>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"

namespace ostrel::json {

// Field flags.
inline constexpr uint8_t kOmitEmpty = 1;    // left out when empty
inline constexpr uint8_t kNullIfEmpty = 2;  // null when empty (a list that is absent, not [])

template <typename C, typename M>
struct FieldSpec {
  std::string_view name;
  M C::*member;
  uint8_t flags;
};

template <typename C, typename M>
constexpr FieldSpec<C, M> Field(std::string_view name, M C::*member, uint8_t flags = 0) {
  return {name, member, flags};
}

// The members of a record held in a member (`M` has JsonFields()), written and read as members
// of the outer object, as an embedded record is. The outer record's own fields are matched
// first; names must not repeat between them.
template <typename C, typename M>
struct EmbedSpec {
  M C::*member;
};

template <typename C, typename M>
constexpr EmbedSpec<C, M> Embed(M C::*member) {
  return {member};
}

template <typename... F>
constexpr std::tuple<F...> Fields(F... fields) {
  return std::tuple<F...>(fields...);
}

// JSON text kept as it is: written as the value it holds (compacted and checked; empty writes
// null), read as the exact text of one value.
struct RawValue {
  std::string text;
  bool operator==(const RawValue&) const = default;
};

struct EncodeOptions {
  Escape escape = Escape::kHtml;
  size_t reserve = 0;  // bytes to reserve up front
};

struct DecodeOptions {
  size_t max_bytes = 0;  // 0: no limit
  bool allow_unknown_fields = false;
};

class Decoder;

namespace internal {

template <typename T>
concept HasJsonFields = requires {
  T::JsonFields();
};
template <typename T>
concept HasEncodeJson = requires(Writer& w, const T& v) {
  EncodeJson(w, v);
};
template <typename T>
concept HasDecodeJson = requires(Decoder& d, T* v) {
  { DecodeJson(d, v) } -> std::same_as<base::Status>;
};
template <typename T>
concept StringLike = std::is_convertible_v<const T&, std::string_view>;
template <typename T>
concept MapLike = requires {
  typename T::key_type;
  typename T::mapped_type;
}
&&std::ranges::range<T>;
template <typename T>
concept Sequence = std::ranges::range<T> && !StringLike<T> && !MapLike<T>;
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsSmartPtr : std::false_type {};
template <typename T>
struct IsSmartPtr<std::unique_ptr<T>> : std::true_type {};
template <typename T>
struct IsSmartPtr<std::shared_ptr<T>> : std::true_type {};
template <typename T>
inline constexpr bool kIsInteger = std::is_integral_v<T> && !std::is_same_v<T, bool>;

void EncodeValue(Writer& w, const Value& v);
base::Status DecodeValue(Decoder& d, Value* out);
// Name matching of the decoder when the exact name is not a field: simple case folding.
bool FoldEqual(std::string_view field, std::string_view key);
base::Status CheckText(std::string_view text, const DecodeOptions& options);
base::Status DecodeIntegerLiteral(Decoder& d, std::string_view literal, bool is_signed, int64_t min,
                                  uint64_t max, int64_t* s, uint64_t* u);
base::Status DecodeFloatLiteral(Decoder& d, std::string_view literal, bool is_float, double* out);

template <typename K>
std::string MapKey(const K& k) {
  if constexpr (StringLike<K>) {
    return std::string(std::string_view(k));
  } else {
    static_assert(kIsInteger<K>, "map keys must be strings or integers");
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, k);
    return std::string(buf, r.ptr);
  }
}

template <typename C, typename M>
void EncodeField(Writer& w, const C& v, const FieldSpec<C, M>& f) {
  w.Field(f.name, v.*(f.member), f.flags);
}

template <typename C>
void EncodeFields(Writer& w, const C& v);

template <typename C, typename M>
void EncodeField(Writer& w, const C& v, const EmbedSpec<C, M>& f) {
  EncodeFields(w, v.*(f.member));
}

template <typename C>
void EncodeFields(Writer& w, const C& v) {
  std::apply([&](const auto&... f) { (EncodeField(w, v, f), ...); }, C::JsonFields());
}

}  // namespace internal

// Whether kOmitEmpty leaves v out.
template <typename T>
bool IsEmpty(const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<U> || std::is_enum_v<U>) {
    return v == U{};
  } else if constexpr (std::is_same_v<U, RawValue>) {
    return v.text.empty();
  } else if constexpr (std::is_same_v<U, Value>) {
    return v.is_null();
  } else if constexpr (internal::IsOptional<U>::value || internal::IsSmartPtr<U>::value ||
                       std::is_pointer_v<U>) {
    return !v;
  } else if constexpr (internal::StringLike<U>) {
    return std::string_view(v).empty();
  } else if constexpr (std::ranges::range<U>) {
    return std::ranges::empty(v);
  } else {
    return false;  // records are never empty
  }
}

// Writes v as one JSON value.
template <typename T>
void Encode(Writer& w, const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (internal::HasEncodeJson<U>) {
    EncodeJson(w, v);
  } else if constexpr (internal::HasJsonFields<U>) {
    w.BeginObject();
    internal::EncodeFields(w, v);
    w.EndObject();
  } else if constexpr (std::is_same_v<U, Value>) {
    internal::EncodeValue(w, v);
  } else if constexpr (std::is_same_v<U, RawValue>) {
    w.Raw(v.text);
  } else if constexpr (std::is_same_v<U, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_enum_v<U>) {
    Encode(w, static_cast<std::underlying_type_t<U>>(v));
  } else if constexpr (internal::kIsInteger<U>) {
    if constexpr (std::is_signed_v<U>) {
      w.Int(v);
    } else {
      w.Uint(v);
    }
  } else if constexpr (std::is_same_v<U, float>) {
    w.Float(v);
  } else if constexpr (std::is_floating_point_v<U>) {
    w.Double(static_cast<double>(v));
  } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
    w.Null();
  } else if constexpr (internal::StringLike<U>) {
    w.String(std::string_view(v));
  } else if constexpr (internal::IsOptional<U>::value || internal::IsSmartPtr<U>::value ||
                       std::is_pointer_v<U>) {
    if (v) {
      Encode(w, *v);
    } else {
      w.Null();
    }
  } else if constexpr (internal::MapLike<U>) {
    std::vector<std::pair<std::string, const typename U::mapped_type*>> entries;
    entries.reserve(std::ranges::size(v));
    for (const auto& [k, m] : v) entries.emplace_back(internal::MapKey(k), &m);
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    w.BeginObject();
    for (const auto& [k, m] : entries) {
      w.Key(k);
      Encode(w, *m);
    }
    w.EndObject();
  } else if constexpr (internal::Sequence<U>) {
    w.BeginArray();
    for (const auto& e : v) Encode(w, e);
    w.EndArray();
  } else {
    static_assert(sizeof(U) == 0,
                  "no JSON form: declare JsonFields() or EncodeJson(json::Writer&, const T&)");
  }
}

template <typename T>
void Writer::Write(const T& v) {
  Encode(*this, v);
}

template <typename T>
void Writer::Field(std::string_view key, const T& v, uint8_t flags) {
  if ((flags & (kOmitEmpty | kNullIfEmpty)) && IsEmpty(v)) {
    if (flags & kOmitEmpty) return;
    Key(key);
    Null();
    return;
  }
  Key(key);
  Encode(*this, v);
}

// The JSON text of v, or the first value that cannot be encoded (kUnsupportedValue).
template <typename T>
base::Result<std::string> Marshal(const T& v, EncodeOptions options = {}) {
  Writer w(options.escape);
  if (options.reserve) w.Reserve(options.reserve);
  Encode(w, v);
  return std::move(w).Finish();
}

// Decodes values from a reader; handed to DecodeJson of custom types.
class Decoder {
 public:
  Decoder(std::string_view text, bool allow_unknown_fields)
      : reader_(text), allow_unknown_fields_(allow_unknown_fields) {}

  Reader& reader() { return reader_; }
  bool allow_unknown_fields() const { return allow_unknown_fields_; }

  // A kTypeError for the value about to be read, which is of kind `got`.
  base::Error TypeError(Reader::Kind got, std::string_view want) const;
  base::Error UnknownField(std::string_view key) const;

  template <typename T>
  base::Status Decode(T* out);

 private:
  template <typename T>
  base::Status DecodeRecord(T* out);

  Reader reader_;
  bool allow_unknown_fields_;
};

template <typename T>
base::Status Decoder::Decode(T* out) {
  using U = std::remove_cvref_t<T>;
  using Kind = Reader::Kind;
  if constexpr (internal::HasDecodeJson<U>) {
    return DecodeJson(*this, out);
  } else if constexpr (std::is_same_v<U, Value>) {
    return internal::DecodeValue(*this, out);
  } else if constexpr (std::is_same_v<U, RawValue>) {
    auto raw = reader_.ReadRaw();
    if (!raw) return base::Fail(raw.error());
    out->text.assign(*raw);
    return {};
  } else {
    Kind kind = reader_.Peek();
    if (kind == Kind::kNull) {
      if (auto s = reader_.ReadNull(); !s) return s;
      if constexpr (internal::IsOptional<U>::value || internal::IsSmartPtr<U>::value) {
        out->reset();
      } else if constexpr (internal::MapLike<U> || internal::Sequence<U>) {
        out->clear();
      }
      return {};  // null leaves scalars and records as they were
    }
    if constexpr (internal::HasJsonFields<U>) {
      if (kind != Kind::kObject) return base::Fail(TypeError(kind, "object"));
      return DecodeRecord(out);
    } else if constexpr (std::is_same_v<U, bool>) {
      if (kind != Kind::kBool) return base::Fail(TypeError(kind, "bool"));
      auto b = reader_.ReadBool();
      if (!b) return base::Fail(b.error());
      *out = *b;
      return {};
    } else if constexpr (std::is_enum_v<U>) {
      std::underlying_type_t<U> n{};
      if (auto s = Decode(&n); !s) return s;
      *out = static_cast<U>(n);
      return {};
    } else if constexpr (internal::kIsInteger<U> || std::is_floating_point_v<U>) {
      if (kind != Kind::kNumber) {
        return base::Fail(TypeError(kind, internal::kIsInteger<U> ? "integer" : "number"));
      }
      auto lit = reader_.ReadNumber();
      if (!lit) return base::Fail(lit.error());
      if constexpr (internal::kIsInteger<U>) {
        int64_t s = 0;
        uint64_t u = 0;
        constexpr bool kSigned = std::is_signed_v<U>;
        auto st = internal::DecodeIntegerLiteral(
            *this, *lit, kSigned, static_cast<int64_t>(std::numeric_limits<U>::min()),
            static_cast<uint64_t>(std::numeric_limits<U>::max()), &s, &u);
        if (!st) return st;
        *out = kSigned ? static_cast<U>(s) : static_cast<U>(u);
      } else {
        double d = 0;
        auto st = internal::DecodeFloatLiteral(*this, *lit, std::is_same_v<U, float>, &d);
        if (!st) return st;
        *out = static_cast<U>(d);
      }
      return {};
    } else if constexpr (std::is_same_v<U, std::string>) {
      if (kind != Kind::kString) return base::Fail(TypeError(kind, "string"));
      out->clear();
      return reader_.ReadString(out);
    } else if constexpr (internal::IsOptional<U>::value) {
      out->emplace();
      return Decode(&**out);
    } else if constexpr (internal::IsSmartPtr<U>::value) {
      using E = typename U::element_type;
      auto p = std::make_unique<E>();
      if (auto s = Decode(p.get()); !s) return s;
      *out = std::move(p);
      return {};
    } else if constexpr (internal::MapLike<U>) {
      static_assert(std::is_same_v<typename U::key_type, std::string>,
                    "decoded maps have string keys");
      if (kind != Kind::kObject) return base::Fail(TypeError(kind, "object"));
      if (auto s = reader_.BeginObject(); !s) return s;
      std::string key;
      while (true) {
        auto more = reader_.NextMember(&key);
        if (!more) return base::Fail(more.error());
        if (!*more) return {};
        typename U::mapped_type elem{};
        if (auto s = Decode(&elem); !s) return s;
        out->insert_or_assign(key, std::move(elem));
      }
    } else if constexpr (internal::Sequence<U>) {
      if (kind != Kind::kArray) return base::Fail(TypeError(kind, "array"));
      if (auto s = reader_.BeginArray(); !s) return s;
      out->clear();
      while (true) {
        auto more = reader_.NextElement();
        if (!more) return base::Fail(more.error());
        if (!*more) return {};
        typename U::value_type elem{};
        if (auto s = Decode(&elem); !s) return s;
        out->push_back(std::move(elem));
      }
    } else {
      static_assert(sizeof(U) == 0,
                    "no JSON form: declare JsonFields() or DecodeJson(json::Decoder&, T*)");
    }
  }
}

namespace internal {

template <typename T>
concept IsEmbed = requires(T f) {
  f.member;
}
&&!requires(T f) { f.name; };

// Finds the field of record *out named key (exact or folded) and decodes into it; direct fields
// before embedded ones. False when no field has that name.
template <typename C>
bool DecodeNamedField(Decoder& d, C* out, std::string_view key, bool exact, base::Status* st) {
  bool found = false;
  auto direct = [&](const auto& f) {
    if constexpr (!IsEmbed<std::remove_cvref_t<decltype(f)>>) {
      if (!found && (exact ? f.name == key : FoldEqual(f.name, key))) {
        found = true;
        *st = d.Decode(&(out->*(f.member)));
      }
    }
  };
  auto embedded = [&](const auto& f) {
    if constexpr (IsEmbed<std::remove_cvref_t<decltype(f)>>) {
      if (!found) found = DecodeNamedField(d, &(out->*(f.member)), key, exact, st);
    }
  };
  static constexpr auto kFields = C::JsonFields();
  std::apply([&](const auto&... f) { (direct(f), ...); }, kFields);
  std::apply([&](const auto&... f) { (embedded(f), ...); }, kFields);
  return found;
}

}  // namespace internal

template <typename T>
base::Status Decoder::DecodeRecord(T* out) {
  if (auto s = reader_.BeginObject(); !s) return s;
  std::string key;
  while (true) {
    auto more = reader_.NextMember(&key);
    if (!more) return base::Fail(more.error());
    if (!*more) return {};
    base::Status st;
    bool found = internal::DecodeNamedField(*this, out, key, true, &st) ||
                 internal::DecodeNamedField(*this, out, key, false, &st);
    if (!found) {
      if (!allow_unknown_fields_) return base::Fail(UnknownField(key));
      st = reader_.Skip();
    }
    if (!st) return st;
  }
}

// Decodes text, which must be exactly one JSON value, into *out.
template <typename T>
base::Status Decode(std::string_view text, T* out, DecodeOptions options = {}) {
  if (auto s = internal::CheckText(text, options); !s) return s;
  Decoder d(text, options.allow_unknown_fields);
  return d.Decode(out);
}

// The value of text, which must be exactly one JSON value.
base::Result<Value> Parse(std::string_view text, DecodeOptions options = {});

}  // namespace ostrel::json

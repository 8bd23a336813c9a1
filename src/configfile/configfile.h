// Strict YAML configuration files: several files decoded in turn into one C++ document, each
// problem reported with its file and line, and no value from a file ever quoted back.
//
// A document is a plain struct whose keys are declared once, beside it, by a `Describe`
// function found through argument-dependent lookup:
//
//   struct CloudConfig { std::string issuer, api, console; };
//   void Describe(configfile::Fields<CloudConfig>& f) {
//     f.Field("issuer", &CloudConfig::issuer);
//     f.Field("api", &CloudConfig::api);
//     f.Field("console", &CloudConfig::console);
//   }
//   struct Config { CloudConfig cloud; };
//   void Describe(configfile::Fields<Config>& f) {
//     f.Name("config");
//     f.Field("cloud", &Config::cloud);
//   }
//
//   Config config;
//   std::vector<configfile::Problem> problems = configfile::Load(flag, "", "", config);
//
// Field types: std::string, bool, integers, floating point, std::vector and std::optional of
// any of these, described structs, and Node (any value, kept as written). A key the struct does
// not declare is a problem (unless the struct calls IgnoreUnknown()), as is a
// key given twice in one mapping or a value of the wrong type. A later document replaces the
// keys it names and keeps the others; a list is replaced whole. A null value leaves a scalar or
// struct as it was and empties a list or optional.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace ostrel::configfile {

// The kind of every error made from a Problem.
inline constexpr base::ErrorKind kProblem{"configuration problem"};

// One thing wrong with a configuration: where (a file name, or file name + ":" + line) and what.
struct Problem {
  std::string where;
  std::string message;

  // where + " " + message.
  std::string Text() const;
  // An error of kind kProblem whose message is Text().
  base::Error ToError() const;
  bool operator==(const Problem&) const = default;
};

// Any YAML value as written, for a key whose shape the document leaves open.
struct Node {
  enum class Kind { kNull, kScalar, kSequence, kMapping };
  Kind kind = Kind::kNull;
  std::string text;  // a scalar as written
  // A scalar's tag: "str", "int", "float", "bool", "null" (core schema), or a custom tag.
  std::string tag;
  std::vector<Node> items;  // a sequence's items; a mapping's keys and values, alternating
  bool operator==(const Node&) const = default;
};

template <typename T>
class Fields;

namespace detail {

// How one C++ type is decoded; built once per type from its declaration.
struct Schema {
  enum class Kind { kString, kBool, kInt, kUint, kFloat, kList, kOptional, kStruct, kNode };
  struct Field {
    std::string key;
    std::function<void*(void*)> member;  // the field inside its struct
    const Schema& (*schema)();
  };

  Kind kind = Kind::kString;
  std::string name;             // a struct's name in messages; empty: named by its key path
  bool ignore_unknown = false;  // a struct's undeclared keys are skipped
  int64_t int_min = 0;
  int64_t int_max = 0;
  uint64_t uint_max = 0;
  // Scalars: stores a std::string, bool, int64_t, uint64_t or double by kind.
  void (*assign)(void* object, const void* value) = nullptr;
  // Lists and optionals.
  void (*clear)(void* object) = nullptr;
  void* (*emplace)(void* object) = nullptr;  // list: a new last element; optional: the value
  void (*drop_last)(void* object) = nullptr;
  const Schema& (*element)() = nullptr;
  // Structs.
  std::vector<Field> fields;
};

template <typename T>
struct IsVector : std::false_type {};
template <typename E>
struct IsVector<std::vector<E>> : std::true_type {};
template <typename T>
struct IsOptional : std::false_type {};
template <typename E>
struct IsOptional<std::optional<E>> : std::true_type {};

template <typename T>
concept Described = std::is_class_v<T> && requires(Fields<T>& f) {
  Describe(f);
};

template <typename T>
const Schema& SchemaOf();

template <typename T>
Schema MakeSchema() {
  Schema s;
  if constexpr (std::same_as<T, std::string>) {
    s.kind = Schema::Kind::kString;
    s.assign = [](void* o, const void* v) {
      *static_cast<T*>(o) = *static_cast<const std::string*>(v);
    };
  } else if constexpr (std::same_as<T, Node>) {
    s.kind = Schema::Kind::kNode;
    s.assign = [](void* o, const void* v) { *static_cast<T*>(o) = *static_cast<const Node*>(v); };
  } else if constexpr (std::same_as<T, bool>) {
    s.kind = Schema::Kind::kBool;
    s.assign = [](void* o, const void* v) { *static_cast<T*>(o) = *static_cast<const bool*>(v); };
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    s.kind = Schema::Kind::kInt;
    s.int_min = std::numeric_limits<T>::min();
    s.int_max = std::numeric_limits<T>::max();
    s.assign = [](void* o, const void* v) {
      *static_cast<T*>(o) = static_cast<T>(*static_cast<const int64_t*>(v));
    };
  } else if constexpr (std::is_integral_v<T>) {
    s.kind = Schema::Kind::kUint;
    s.uint_max = std::numeric_limits<T>::max();
    s.assign = [](void* o, const void* v) {
      *static_cast<T*>(o) = static_cast<T>(*static_cast<const uint64_t*>(v));
    };
  } else if constexpr (std::is_floating_point_v<T>) {
    s.kind = Schema::Kind::kFloat;
    s.assign = [](void* o, const void* v) {
      *static_cast<T*>(o) = static_cast<T>(*static_cast<const double*>(v));
    };
  } else if constexpr (IsVector<T>::value) {
    s.kind = Schema::Kind::kList;
    s.clear = [](void* o) { static_cast<T*>(o)->clear(); };
    s.emplace = [](void* o) -> void* { return &static_cast<T*>(o)->emplace_back(); };
    s.drop_last = [](void* o) { static_cast<T*>(o)->pop_back(); };
    s.element = &SchemaOf<typename T::value_type>;
  } else if constexpr (IsOptional<T>::value) {
    s.kind = Schema::Kind::kOptional;
    s.clear = [](void* o) { static_cast<T*>(o)->reset(); };
    s.emplace = [](void* o) -> void* {
      auto* opt = static_cast<T*>(o);
      if (!opt->has_value()) opt->emplace();
      return &**opt;
    };
    s.element = &SchemaOf<typename T::value_type>;
  } else {
    static_assert(Described<T>, "a configuration type needs Describe(configfile::Fields<T>&)");
    Fields<T> fields;
    Describe(fields);
    s = std::move(fields.schema_);
  }
  return s;
}

template <typename T>
const Schema& SchemaOf() {
  static const Schema schema = MakeSchema<T>();
  return schema;
}

}  // namespace detail

// The keys of a struct T, declared inside `void Describe(Fields<T>&)`.
template <typename T>
class Fields {
 public:
  Fields() { schema_.kind = detail::Schema::Kind::kStruct; }

  // The struct's name in messages ("field x not found in type <name>"); by default a nested
  // struct is named by the path of keys that leads to it, and a top-level one "document".
  void Name(std::string_view name) { schema_.name = std::string(name); }
  // Keys the struct does not declare are skipped rather than refused.
  void IgnoreUnknown() { schema_.ignore_unknown = true; }

  template <typename M>
  void Field(std::string_view key, M T::*member) {
    schema_.fields.push_back(
        {std::string(key),
         [member](void* object) -> void* { return &(static_cast<T*>(object)->*member); },
         &detail::SchemaOf<M>});
  }

 private:
  detail::Schema schema_;
  template <typename U>
  friend detail::Schema detail::MakeSchema();
};

// A described value to decode into; made implicitly from a reference to it.
class Target {
 public:
  template <typename T>
  requires(!std::same_as<std::remove_cv_t<T>, Target>) Target(T& value)
      : object_(&value), schema_(&detail::SchemaOf<T>()) {}  // NOLINT

  void* object() const { return object_; }
  const detail::Schema& schema() const { return *schema_; }

 private:
  void* object_;
  const detail::Schema* schema_;
};

// The paths of a list such as the -config flag: split at ",", blanks around each entry trimmed,
// empty entries dropped, order kept.
std::vector<std::string> Paths(std::string_view list);

// Decodes every file of Paths(files) in order into `document`, then, when `inline_text` is not
// empty, that text as one more document labelled `source`. All problems, in order.
std::vector<Problem> Load(std::string_view files, std::string_view source,
                          std::string_view inline_text, Target document);

// Decodes one file; a file that cannot be read is one problem: {path, "cannot be read"}.
std::vector<Problem> Decode(const std::string& path, Target document);

// Decodes YAML text labelled `source` (the file name in every Where). An empty document is no
// problem.
std::vector<Problem> DecodeData(std::string_view source, std::string_view data, Target document);

// All problems as one error, one per line; nullopt when there are none.
std::optional<base::Error> Join(std::span<const Problem> problems);

}  // namespace ostrel::configfile

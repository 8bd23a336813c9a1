// A JSON value held in memory: for payloads whose shape is not a C++ type (schemas, tool
// arguments passed through, canonical forms). Objects keep their members in order; numbers
// keep their literal text, so nothing is lost between reading and writing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"

namespace ostrel::json {

class Value {
 public:
  enum class Kind : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };
  using Array = std::vector<Value>;
  using Member = std::pair<std::string, Value>;
  using Object = std::vector<Member>;

  Value() = default;  // null
  // Copying, comparing and freeing are iterative, so that a deeply nested value (the reader
  // allows 10,000 levels) does not exhaust the stack.
  Value(const Value& o);
  Value(Value&&) noexcept = default;
  Value& operator=(const Value& o);
  Value& operator=(Value&&) noexcept = default;
  ~Value();
  Value(std::nullptr_t) {}
  Value(bool v) : v_(v) {}
  Value(int v) : Value(static_cast<int64_t>(v)) {}
  Value(int64_t v);
  Value(uint64_t v);
  // The shortest Go-style form; a NaN or infinity makes a number that fails to encode.
  Value(double v);
  Value(std::string v) : v_(std::move(v)) {}
  Value(std::string_view v) : v_(std::string(v)) {}
  Value(const char* v) : v_(std::string(v)) {}
  Value(Array v) : v_(std::move(v)) {}
  Value(Object v) : v_(std::move(v)) {}

  // A number from its literal text, which must follow the JSON number grammar.
  static base::Result<Value> FromNumberLiteral(std::string_view literal);
  static Value EmptyArray() { return Value(Array{}); }
  static Value EmptyObject() { return Value(Object{}); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::kNull; }
  bool is_bool() const { return kind() == Kind::kBool; }
  bool is_number() const { return kind() == Kind::kNumber; }
  bool is_string() const { return kind() == Kind::kString; }
  bool is_array() const { return kind() == Kind::kArray; }
  bool is_object() const { return kind() == Kind::kObject; }

  // Accessors of the held kind; calling one of another kind is a programming error (throws
  // std::bad_variant_access).
  bool as_bool() const { return std::get<bool>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  std::string& as_string() { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }
  // The literal text of a number ("" for a non-finite double).
  std::string_view number_literal() const { return std::get<Number>(v_).literal; }

  // A number as an exact integer (no fraction or exponent, in range); nullopt otherwise.
  std::optional<int64_t> AsInt() const;
  // A number as the nearest double; nullopt for other kinds or an out-of-range literal.
  std::optional<double> AsDouble() const;

  // The member of an object, nullptr when absent or not an object.
  const Value* Find(std::string_view key) const;
  // Sets a member (replacing one of the same key); a null value becomes an object first.
  Value& Set(std::string key, Value v);
  // Appends to an array; a null value becomes an array first.
  void Append(Value v);

  // Sorts the members of every object by key bytes, keeping the last of duplicate keys.
  void SortKeys();

  bool operator==(const Value& o) const;

 private:
  // Moves the children of an array or object into *out, leaving it empty.
  void DetachChildren(std::vector<Value>* out);

  struct Number {
    std::string literal;
    bool operator==(const Number&) const = default;
  };
  std::variant<std::monostate, bool, Number, std::string, Array, Object> v_;
};

}  // namespace ostrel::json

/*
 * Builds, copies, compares, edits and frees JSON trees in memory. Walks over a whole tree keep
 * their pending nodes in a vector instead of recursing, so deep nesting costs heap and not stack.
 * Numbers live as text: the numeric constructors format into it, and AsInt and AsDouble parse it
 * again on each call. Set and Append turn a null value into the container they need.
 */
#include "json/value.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "json/reader.h"
#include "json/writer.h"

namespace ostrel::json {

Value::~Value() {
  bool nested = (is_array() && !as_array().empty()) || (is_object() && !as_object().empty());
  if (!nested) return;
  std::vector<Value> pending;
  DetachChildren(&pending);
  while (!pending.empty()) {
    // v gives its children to pending before it dies, so its own destructor returns at the nested
    // check and destructors do not stack up with depth.
    Value v = std::move(pending.back());
    pending.pop_back();
    v.DetachChildren(&pending);
  }
}

Value::Value(const Value& o) {
  std::vector<std::pair<Value*, const Value*>> todo{{this, &o}};
  while (!todo.empty()) {
    auto [dst, src] = todo.back();
    todo.pop_back();
    if (src->is_array()) {
      const Array& from = src->as_array();
      // The array gets its full size before addresses of its elements are queued; growing it later
      // would leave dst pointers dangling.
      dst->v_ = Array(from.size());
      Array& to = dst->as_array();
      for (size_t i = 0; i < from.size(); ++i) todo.emplace_back(&to[i], &from[i]);
    } else if (src->is_object()) {
      const Object& from = src->as_object();
      Object to;
      to.reserve(from.size());
      for (const auto& [k, v] : from) to.emplace_back(k, Value());
      dst->v_ = std::move(to);
      Object& placed = dst->as_object();
      for (size_t i = 0; i < from.size(); ++i)
        todo.emplace_back(&placed[i].second, &from[i].second);
    } else {
      dst->v_ = src->v_;  // a scalar: a shallow copy
    }
  }
}

Value& Value::operator=(const Value& o) {
  if (this != &o) {
    // The copy is complete before the old content goes, so o may be a child of this value, as in v
    // = v.as_array()[0].
    Value copy(o);
    *this = std::move(copy);
  }
  return *this;
}

// Members are compared in stored order and numbers by their text, so {"a":1,"b":2} differs from
// {"b":2,"a":1}, and 1 differs from 1.0.
bool Value::operator==(const Value& o) const {
  std::vector<std::pair<const Value*, const Value*>> todo{{this, &o}};
  while (!todo.empty()) {
    auto [a, b] = todo.back();
    todo.pop_back();
    if (a->kind() != b->kind()) return false;
    if (a->is_array()) {
      const Array &x = a->as_array(), &y = b->as_array();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) todo.emplace_back(&x[i], &y[i]);
    } else if (a->is_object()) {
      const Object &x = a->as_object(), &y = b->as_object();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (x[i].first != y[i].first) return false;
        todo.emplace_back(&x[i].second, &y[i].second);
      }
    } else if (a->v_ != b->v_) {
      return false;
    }
  }
  return true;
}

void Value::DetachChildren(std::vector<Value>* out) {
  if (is_array()) {
    for (auto& e : as_array()) out->push_back(std::move(e));
    as_array().clear();
  } else if (is_object()) {
    for (auto& [k, e] : as_object()) out->push_back(std::move(e));
    as_object().clear();
  }
}

Value::Value(int64_t v) {
  // The longest int64_t text, "-9223372036854775808", takes 20 characters, so to_chars has room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  v_ = Number{std::string(buf, r.ptr)};
}

Value::Value(uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  v_ = Number{std::string(buf, r.ptr)};
}

Value::Value(double v) {
  std::string s;
  AppendDouble(s, v);  // stays empty for NaN and infinities: encoding it fails
  v_ = Number{std::move(s)};
}

base::Result<Value> Value::FromNumberLiteral(std::string_view literal) {
  Reader r(literal);
  auto n = r.ReadNumber();
  if (!n) return base::Fail(n.error());
  if (auto s = r.ExpectEnd(); !s) return base::Fail(s.error());
  Value v;
  v.v_ = Number{std::string(*n)};
  return v;
}

std::optional<int64_t> Value::AsInt() const {
  if (!is_number()) return std::nullopt;
  std::string_view s = number_literal();
  int64_t out;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  // Parsing must use up the whole literal: "1.5" stops at the point and "1e3" at the e, so both
  // give nullopt.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return out;
}

std::optional<double> Value::AsDouble() const {
  // An empty literal has to be caught here: strtod would consume nothing, end would equal the end
  // of the text, and the result would be 0.
  if (!is_number() || number_literal().empty()) return std::nullopt;
  std::string s(number_literal());
  char* end = nullptr;
  double d = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size() || std::isinf(d)) return std::nullopt;
  return d;
}

// Returns the first match in stored order. The pointer refers into the object, so adding a member
// can invalidate it.
const Value* Value::Find(std::string_view key) const {
  if (!is_object()) return nullptr;
  for (const auto& [k, v] : as_object()) {
    if (k == key) return &v;
  }
  return nullptr;
}

Value& Value::Set(std::string key, Value v) {
  if (is_null()) v_ = Object{};
  // Throws std::bad_variant_access when the value is neither null nor an object.
  Object& o = as_object();
  for (auto& [k, existing] : o) {
    if (k == key) {
      existing = std::move(v);
      return existing;
    }
  }
  o.emplace_back(std::move(key), std::move(v));
  return o.back().second;
}

void Value::Append(Value v) {
  if (is_null()) v_ = Array{};
  as_array().push_back(std::move(v));
}

void Value::SortKeys() {
  std::vector<Value*> todo{this};
  while (!todo.empty()) {
    Value* v = todo.back();
    todo.pop_back();
    if (v->is_array()) {
      for (auto& e : v->as_array()) todo.push_back(&e);
    } else if (v->is_object()) {
      Object& o = v->as_object();
      // Stable, so that of equal keys the last stays last; then keep only that one.
      std::stable_sort(o.begin(), o.end(),
                       [](const Member& a, const Member& b) { return a.first < b.first; });
      Object kept;
      kept.reserve(o.size());
      for (size_t i = 0; i < o.size(); ++i) {
        // With a:1, b:2, a:3 the sort gives a:1, a:3, b:2; a:1 is skipped because the next key is
        // equal, leaving a:3, b:2.
        if (i + 1 < o.size() && o[i].first == o[i + 1].first) continue;
        kept.push_back(std::move(o[i]));
      }
      o = std::move(kept);
      // Children are queued only after kept is in place, since the earlier member addresses are
      // gone by then.
      for (auto& [k, e] : o) todo.push_back(&e);
    }
  }
}

}  // namespace ostrel::json

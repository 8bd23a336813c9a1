/*
 * Holds the parts of JSON encoding and decoding that need no templates. Decoding runs in two
 * passes: CheckText validates the whole text, then a Decoder reads values from it, handing dynamic
 * ones to DecodeValue and number literals to the integer and float helpers. EncodeValue is the
 * reverse walk, from a Value tree to a Writer. Both tree walks keep their own stack of open
 * containers, and failures come back as a base::Status or, when encoding, are recorded in the
 * Writer.
 */
#include "json/json.h"

#include <unicode/uchar.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "base/utf8.h"

namespace ostrel::json {

namespace internal {

void EncodeValue(Writer& w, const Value& root) {
  // Iterative: each open container is the value and the index of its next item.
  struct Frame {
    // Points into the caller's tree, which must stay unchanged during the walk.
    const Value* v;
    size_t next;
  };
  std::vector<Frame> open;
  const Value* v = &root;
  while (true) {
    switch (v->kind()) {
      case Value::Kind::kNull:
        w.Null();
        break;
      case Value::Kind::kBool:
        w.Bool(v->as_bool());
        break;
      case Value::Kind::kNumber:
        if (v->number_literal().empty()) {
          w.Null();  // keeps the commas right; the failure discards the text anyway
          w.Fail(base::Error(kUnsupportedValue, "json: unsupported value: a non-finite number"));
        } else {
          w.Raw(v->number_literal());
        }
        break;
      case Value::Kind::kString:
        w.String(v->as_string());
        break;
      case Value::Kind::kArray:
        w.BeginArray();
        open.push_back({v, 0});
        break;
      case Value::Kind::kObject:
        w.BeginObject();
        open.push_back({v, 0});
        break;
    }
    // The next value to write, closing the containers that end here.
    v = nullptr;
    // One finished value can end several containers. For [1,[2]], after the 2 the inner array
    // closes and is popped, then the outer one, and the empty stack leaves v null.
    while (!open.empty()) {
      Frame& f = open.back();
      if (f.v->is_array()) {
        if (f.next < f.v->as_array().size()) {
          v = &f.v->as_array()[f.next++];
          break;
        }
        w.EndArray();
      } else {
        if (f.next < f.v->as_object().size()) {
          const auto& [key, member] = f.v->as_object()[f.next++];
          w.Key(key);
          v = &member;
          break;
        }
        w.EndObject();
      }
      open.pop_back();
    }
    if (v == nullptr) return;
  }
}

namespace {

// Of duplicate keys the last value wins, at the place of the first.
void KeepLastOfDuplicates(Value::Object& o) {
  if (o.size() < 2) return;
  std::vector<size_t> order(o.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorting indices leaves the members in place. The sort must be stable: within a run of equal
  // keys the first index is then the earliest member and the last index the latest.
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return o[a].first < o[b].first; });
  bool any = false;
  for (size_t i = 1; i < order.size(); ++i) any |= o[order[i]].first == o[order[i - 1]].first;
  // Without duplicates the object is left untouched and nothing is moved.
  if (!any) return;
  std::vector<bool> drop(o.size(), false);
  for (size_t i = 0; i < order.size();) {
    size_t j = i;
    while (j + 1 < order.size() && o[order[j + 1]].first == o[order[i]].first) ++j;
    if (j > i) {
      // For {"b":1,"a":2,"b":3} the order is 1,0,2. The run of "b" moves the 3 into member 0 and
      // drops member 2, giving {"b":3,"a":2}. Only values move here, so the keys stay good for
      // later comparisons.
      o[order[i]].second = std::move(o[order[j]].second);
      for (size_t k = i + 1; k <= j; ++k) drop[order[k]] = true;
    }
    i = j + 1;
  }
  Value::Object kept;
  kept.reserve(o.size());
  for (size_t i = 0; i < o.size(); ++i) {
    if (!drop[i]) kept.push_back(std::move(o[i]));
  }
  o = std::move(kept);
}

}  // namespace

base::Status DecodeValue(Decoder& d, Value* out) {
  Reader& r = d.reader();
  using Kind = Reader::Kind;
  // Iterative, so that deep nesting costs heap rather than stack: each open container is a
  // pointer to the value being filled.
  std::vector<Value*> open;
  std::string key;
  Value* slot = out;
  while (true) {
    switch (r.Peek()) {
      case Kind::kNull:
        if (auto s = r.ReadNull(); !s) return s;
        *slot = Value();
        break;
      case Kind::kBool: {
        auto b = r.ReadBool();
        if (!b) return base::Fail(b.error());
        *slot = Value(*b);
        break;
      }
      case Kind::kNumber: {
        auto n = r.ReadNumber();
        if (!n) return base::Fail(n.error());
        *slot = *Value::FromNumberLiteral(*n);
        break;
      }
      case Kind::kString: {
        std::string s;
        if (auto st = r.ReadString(&s); !st) return st;
        *slot = Value(std::move(s));
        break;
      }
      case Kind::kArray:
        if (auto s = r.BeginArray(); !s) return s;
        *slot = Value::EmptyArray();
        open.push_back(slot);
        break;
      case Kind::kObject:
        if (auto s = r.BeginObject(); !s) return s;
        *slot = Value::EmptyObject();
        open.push_back(slot);
        break;
      case Kind::kInvalid:
        return base::Fail(r.UnexpectedByte("looking for beginning of value"));
    }
    // The next slot to fill, closing the containers that end here.
    while (true) {
      // The root value is complete; a scalar root gets here at once, having opened nothing.
      if (open.empty()) return {};
      Value* c = open.back();
      if (c->is_array()) {
        auto more = r.NextElement();
        if (!more) return base::Fail(more.error());
        if (*more) {
          c->as_array().emplace_back();
          slot = &c->as_array().back();
          break;
        }
      } else {
        auto more = r.NextMember(&key);
        if (!more) return base::Fail(more.error());
        if (*more) {
          c->as_object().emplace_back(key, Value());
          slot = &c->as_object().back().second;
          break;
        }
        // Runs only when the object has ended. Earlier it could move members that slot or the open
        // stack still point to.
        KeepLastOfDuplicates(c->as_object());
      }
      open.pop_back();
    }
  }
}

bool FoldEqual(std::string_view field, std::string_view key) {
  // Each code point compared as upper(lower(c)), ASCII and beyond.
  size_t i = 0, j = 0;
  while (i < field.size() && j < key.size()) {
    base::DecodedRune a = base::DecodeRune(field.substr(i));
    base::DecodedRune b = base::DecodeRune(key.substr(j));
    // The two offsets advance separately because matching characters can differ in length: "k" is
    // one byte, the Kelvin sign three.
    i += a.size;
    j += b.size;
    if (a.rune == b.rune) continue;
    // Both steps matter. Lowering takes the Kelvin sign to k, which upper-casing alone would not;
    // raising takes the long s to S, which lower-casing alone would not.
    if (u_toupper(u_tolower(static_cast<UChar32>(a.rune))) !=
        u_toupper(u_tolower(static_cast<UChar32>(b.rune)))) {
      return false;
    }
  }
  // Both names must be used up, so "tag" does not match "tags".
  return i == field.size() && j == key.size();
}

base::Status CheckText(std::string_view text, const DecodeOptions& options) {
  // The size is tested before validation, so an oversized text is refused without being scanned. A
  // text of exactly max_bytes passes.
  if (options.max_bytes != 0 && text.size() > options.max_bytes) {
    return base::Fail(kTooLarge, "json: text of " + std::to_string(text.size()) +
                                     " bytes is over the limit of " +
                                     std::to_string(options.max_bytes));
  }
  return Validate(text);
}

base::Status DecodeIntegerLiteral(Decoder& d, std::string_view literal, bool is_signed, int64_t min,
                                  uint64_t max, int64_t* s, uint64_t* u) {
  const char* b = literal.data();
  const char* e = b + literal.size();
  bool ok;
  if (is_signed) {
    auto r = std::from_chars(b, e, *s);
    // from_chars stops at a fraction or exponent, so "1.0" and "1e3" fail the r.ptr test. The sign
    // is checked before the cast, since -1 as uint64_t would exceed max. For int8_t, with bounds
    // -128 and 127, "-5" passes and "200" fails.
    ok = r.ec == std::errc() && r.ptr == e && *s >= min && (*s < 0 || uint64_t(*s) <= max);
  } else {
    auto r = std::from_chars(b, e, *u);
    // An unsigned from_chars takes no minus sign, so "-1" fails through r.ec.
    ok = r.ec == std::errc() && r.ptr == e && *u <= max;
  }
  if (ok) return {};
  (void)d;
  return base::Fail(kTypeError,
                    "json: cannot decode number " + std::string(literal) + " into an integer");
}

base::Status DecodeFloatLiteral(Decoder& d, std::string_view literal, bool is_float, double* out) {
  (void)d;
  // strtod and strtof round correctly; an underflow reads as the nearest (possibly zero) value,
  // an overflow fails.
  std::string s(literal);
  errno = 0;
  char* end = nullptr;
  bool overflow;
  if (is_float) {
    // Parsed directly as a float, since going through double would round twice. The range is also
    // the float's own: "1e39" overflows here but fits a double.
    float f = std::strtof(s.c_str(), &end);
    overflow = std::isinf(f);
    *out = f;
  } else {
    double v = std::strtod(s.c_str(), &end);
    overflow = std::isinf(v);
    *out = v;
  }
  // The copy s gives strtod its terminating NUL, and its end shows whether the whole literal was
  // used.
  if (end == s.c_str() + s.size() && !overflow) return {};
  return base::Fail(kTypeError, "json: cannot decode number " + s + " into a " +
                                    (is_float ? "32-bit float" : "64-bit float"));
}

}  // namespace internal

// The offset is the reader's current one, so call this before consuming the offending value, as
// Decode does after Peek.
base::Error Decoder::TypeError(Reader::Kind got, std::string_view want) const {
  return base::Error(kTypeError, "json: cannot decode " + std::string(Reader::KindName(got)) +
                                     " into " + std::string(want) + " at offset " +
                                     std::to_string(reader_.offset()));
}

base::Error Decoder::UnknownField(std::string_view key) const {
  std::string quoted;
  // Written as a JSON string, so quotes and control characters in the key appear escaped in the
  // message.
  AppendString(quoted, key, Escape::kNone);
  return base::Error(kUnknownField, "json: unknown field " + quoted);
}

base::Result<Value> Parse(std::string_view text, DecodeOptions options) {
  Value v;
  // On failure the partly filled v is dropped and only the error is returned.
  if (auto s = Decode(text, &v, options); !s) return base::Fail(s.error());
  return v;
}

}  // namespace ostrel::json

// A streaming JSON writer whose bytes are those of the standard Go-style encoder: compact (no
// blanks, no trailing newline), strings escaped as that encoder escapes them, floats in its
// shortest form, and values that cannot be encoded reported instead of written.
//
// String escaping, both modes:
//   - `"` and `\` as \" and \\; \b \f \n \r \t as such; other bytes below 0x20 as \u00XX;
//   - U+2028 and U+2029 as \u2028 and \u2029;
//   - each byte of invalid UTF-8 as \ufffd (a valid U+FFFD stays as its three bytes);
//   - Escape::kHtml also writes < > & as \u003c \u003e \u0026 (Escape::kNone keeps them).
// Floats: the shortest text that reads back as the same value; plain decimals, switching to the
// exponent form below 1e-6 and from 1e21 on ("1e+21", "1e-7", "1.5e-10"); NaN and infinities
// fail with kUnsupportedValue. Integers are exact.
//
// Writes never fail on the spot: the first failure is kept and returned by Finish(), which is
// how a whole encoding fails at once and nothing half-written escapes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace ostrel::json {

// A value the encoder cannot write: a NaN or infinite float, invalid raw JSON.
inline constexpr base::ErrorKind kUnsupportedValue{"json: unsupported value"};

enum class Escape : uint8_t {
  kHtml,  // the standard default: < > & escaped too
  kNone,  // < > & kept as they are
};

// Appends s as a quoted JSON string.
void AppendString(std::string& out, std::string_view s, Escape escape);
// Appends the shortest Go-style form of v; false (nothing written) when v is not finite.
bool AppendDouble(std::string& out, double v);
bool AppendFloat(std::string& out, float v);
// Appends the JSON text `raw` without its insignificant blanks, escaping < > & and
// U+2028/U+2029 inside strings when escape is kHtml; an error (nothing written) when raw is not
// exactly one JSON value.
base::Status AppendCompact(std::string& out, std::string_view raw, Escape escape);

class Writer {
 public:
  explicit Writer(Escape escape = Escape::kHtml) : escape_(escape) {}

  void Reserve(size_t n) { out_.reserve(n); }
  Escape escape() const { return escape_; }

  void Null();
  void Bool(bool v);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Double(double v);
  void Float(float v);
  void String(std::string_view s);
  // An already encoded JSON value, compacted and checked; empty text writes null.
  void Raw(std::string_view json);

  void BeginObject();
  // The key of the next member; the member's value follows with any value call.
  void Key(std::string_view key);
  void EndObject();
  void BeginArray();
  void EndArray();

  // Any value through the encoder of json/json.h (defined there; include that header).
  template <typename T>
  void Write(const T& v);
  // Key(key) then Write(v), or nothing when flags hold kOmitEmpty and v is empty (json/json.h).
  template <typename T>
  void Field(std::string_view key, const T& v, uint8_t flags = 0);

  // Records a failure; the first one wins.
  void Fail(base::Error error);
  bool ok() const { return !error_.has_value(); }

  // The text, or the first failure.
  base::Result<std::string> Finish() &&;
  // The bytes written so far.
  std::string_view view() const { return out_; }
  // Hands over the bytes written so far and forgets them, keeping the writer's place, so a long
  // value can be sent on in pieces as it is written; Finish then gives the rest.
  std::string TakeBytes() { return std::exchange(out_, std::string()); }

 private:
  void BeforeValue() {
    if (need_comma_) out_.push_back(',');
    need_comma_ = true;
  }

  std::string out_;
  Escape escape_;
  bool need_comma_ = false;
  int depth_ = 0;
  std::optional<base::Error> error_;
};

}  // namespace ostrel::json

// A strict pull reader over one JSON text. It checks the grammar as it goes (RFC 8259: no
// comments, no trailing commas, no leading zeros, no control bytes inside strings, nesting at
// most 10,000 deep) and decodes strings as the standard Go-style decoder does: escapes resolved,
// a lone surrogate escape becomes U+FFFD and so does each invalid UTF-8 byte.
//
// The binder (json/json.h) drives it; most code calls json::Decode or json::Parse instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ostrel::json {

// The text is not JSON (or is cut short, or has more than one value).
inline constexpr base::ErrorKind kSyntaxError{"json: syntax error"};
// A member the target does not declare, while unknown members are refused.
inline constexpr base::ErrorKind kUnknownField{"json: unknown field"};
// A value of the wrong type for its target (also a number out of the target's range).
inline constexpr base::ErrorKind kTypeError{"json: type mismatch"};
// The text is longer than the decoder's limit.
inline constexpr base::ErrorKind kTooLarge{"json: text too large"};

inline constexpr int kMaxDepth = 10000;

// Checks that text is exactly one JSON value, blanks (space, tab, CR, LF) around it allowed.
base::Status Validate(std::string_view text);

class Reader {
 public:
  enum class Kind : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject, kInvalid };

  explicit Reader(std::string_view text) : text_(text) {}

  // The kind of the next value from its first byte (blanks skipped); kInvalid at the end of the
  // text or before a byte that starts no value.
  Kind Peek();
  // A human name of a kind ("string", "number", ...), for messages.
  static std::string_view KindName(Kind kind);

  base::Status ReadNull();
  base::Result<bool> ReadBool();
  // The literal of a number, checked against the grammar (such as "-1.5e3").
  base::Result<std::string_view> ReadNumber();
  // A string's decoded content, appended to *out.
  base::Status ReadString(std::string* out);

  // Objects: BeginObject, then NextMember until it gives false. NextMember reads the comma (or
  // the closing brace), the key and its colon; the member's value must be read (or skipped)
  // before the next call.
  base::Status BeginObject();
  base::Result<bool> NextMember(std::string* key);
  // Arrays: BeginArray, then NextElement until it gives false, reading one value after each true.
  base::Status BeginArray();
  base::Result<bool> NextElement();

  // Reads past the next value, checking it.
  base::Status Skip();
  // Reads past the next value and returns its text as written.
  base::Result<std::string_view> ReadRaw();

  // Whether only blanks are left.
  bool AtEnd();
  // An error for anything but blanks after the value.
  base::Status ExpectEnd();

  size_t offset() const { return pos_; }

  // Errors of this reader at its position (kSyntaxError).
  base::Error SyntaxError(std::string_view what) const;
  base::Error UnexpectedByte(std::string_view context) const;

 private:
  void SkipBlanks();
  base::Status Expect(char c, std::string_view context);
  // Counts one more open container, whose opening byte was just read.
  base::Status Enter(char open);
  base::Status ReadHex4(uint32_t* v);

  std::string_view text_;
  size_t pos_ = 0;
  int depth_ = 0;
  // Per open container: whether its first item was read.
  std::vector<bool> started_;
};

}  // namespace ostrel::json

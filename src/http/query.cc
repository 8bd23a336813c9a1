/*
 * Escapes text for form-encoded queries; QueryEscape wraps AppendQueryEscaped, which adds to the
 * caller's string.
 */
#include "http/query.h"

namespace ostrel::http {

void AppendQueryEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Unsigned keeps the shift within kHex for bytes above 127: 0xC3 gives 12 and 3, so "%C3".
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendQueryEscaped(out, s);
  return out;
}

}  // namespace ostrel::http

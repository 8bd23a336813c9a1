// Quoting as the %q verb writes it: a text in double quotes (a code point in single quotes)
// with backslash escapes. Printable code points stay as they are, non-ASCII ones included;
// printable means a letter, mark, number, punctuation or symbol (any Unicode version ICU has),
// or the ASCII space. Everything else is escaped:
//   \a \b \f \n \r \t \v, the quote and the backslash; other bytes below 0x20 and 0x7F as \xNN;
//   other code points as \uNNNN or \UNNNNNNNN (lower-case hex); each invalid UTF-8 byte as \xNN.
#pragma once

#include <string>
#include <string_view>

#include "base/unicode.h"  // IsPrint

namespace ostrel::base {

// "…" with escapes, as %q writes a text.
std::string Quote(std::string_view s);
void AppendQuoted(std::string& out, std::string_view s);
// '…' with escapes, as %q writes a single code point (a surrogate or an out-of-range value
// becomes U+FFFD).
std::string QuoteRune(char32_t r);

}  // namespace ostrel::base

// Length helpers for model-facing text. Lengths are counted in Unicode code points; a byte that
// does not start a valid UTF-8 sequence counts as one code point and is kept as it is.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ostrel::runes {

// Whether the code point is white space (the Unicode White_Space property).
bool IsSpace(char32_t cp);

// The number of code points of `text`.
size_t Count(std::string_view text);

// The first n code points of `text`; `text` itself when it has no more than n.
std::string_view Truncate(std::string_view text, size_t n);

// `text` without white space (Unicode White_Space) at either end.
std::string_view TrimSpace(std::string_view text);

// `text` trimmed; when longer than `limit` code points, its first limit-1 code points, trimmed
// again, followed by "…". The result has at most `limit` code points; limit must be at least 1.
std::string Shorten(std::string_view text, size_t limit);

// Inserts `separator` before every group of three bytes counted from the end (before the code
// point starting at byte i when i > 0 and the bytes from i to the end are a multiple of 3).
// "1234567" with "." gives "1.234.567". Give it the digits of a whole part only.
std::string GroupDigits(std::string_view whole, std::string_view separator);

}  // namespace ostrel::runes

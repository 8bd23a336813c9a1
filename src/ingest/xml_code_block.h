// XML files that are no invoice, shown as their own XML inside one fenced code block: one
// element a line, indented by nesting, short texts on their element's line, and embedded
// Base64 files replaced by a short note.
//
//   auto md = ingest::XmlCodeBlock("<a><b>x</b></a>");
//   // "```xml\n<a>\n  <b>x</b>\n</a>\n```\n"
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "ingest/xml.h"

namespace ostrel::ingest {

// A raw reader over an already decoded text: every declared encoding is accepted and the text
// read as it stands.
XmlReader XmlDecoder(std::string_view text);

// The code block, or kErrUnreadable "invalid XML" for a text that is not well formed, an end
// tag too many, an element left open, or a text without any token.
base::Result<std::string> XmlCodeBlock(std::string_view text);

// Whether a trimmed text is an embedded Base64 file: at least kMinEncodedBytes bytes, at least
// 64 bytes for each run of non-blank characters, only Base64 letters and white space.
bool EncodedFile(std::string_view text);

// The backtick fence for a body: one more than its longest run of backticks, at least three.
std::string CodeFence(std::string_view body);

}  // namespace ostrel::ingest

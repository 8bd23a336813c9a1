// Character sets of e-mail parts and encoded words, by the labels of the WHATWG Encoding
// Standard (case-insensitive, blanks around ignored, so "latin1" and "ISO-8859-1" both name
// windows-1252), decoded through ICU converters; windows-1252 and x-user-defined are decoded
// by the standard's own tables. Bytes a character set cannot map read as U+FFFD.
//
//   auto name = ingest::EncodingOfLabel("latin1");       // "windows-1252"
//   std::string text = ingest::DecodeCharset(bytes, "iso-8859-1");
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ostrel::ingest {

// The encoding's name for a label, or nullopt for a label the standard does not know.
std::optional<std::string_view> EncodingOfLabel(std::string_view label);

// The bytes decoded from the labelled character set to UTF-8; nullopt for an unknown label or
// a character set that reads no text ("replacement").
std::optional<std::string> CharsetDecode(std::string_view bytes, std::string_view label);

// CharsetDecode, else DecodeText of the bytes, else the empty text.
std::string DecodeCharset(std::string_view bytes, std::string_view label);

}  // namespace ostrel::ingest

// MIME syntax of e-mail messages: the header block (continuation lines unfolded), media types
// with their parameters (RFC 2231 encoded and continued parameters joined and decoded),
// RFC 2047 encoded words, and the transfer encodings quoted-printable and Base64.
//
//   auto message = ingest::ReadMessage(bytes);  // nullopt: the header cannot be read
//   auto type = ingest::ParseMediaType(message->header.Get("Content-Type"));
//   std::string subject = ingest::DecodeWords(message->header.Get("Subject"))
//                             .value_or(message->header.Get("Subject"));
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::ingest {

struct MimeHeader {
  std::vector<std::pair<std::string, std::string>> fields;  // in order, values unfolded
  // The first value of a field (names compared without regard to case), or empty.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
};

struct MimeMessage {
  MimeHeader header;
  std::string_view body;
};

// A header block and what follows its blank line; nullopt when a line of the header is
// malformed (no colon, a name with blanks or controls, a continuation first) or there is none.
std::optional<MimeMessage> ReadMessage(std::string_view data);

struct MediaType {
  std::string type;                           // lower case
  std::map<std::string, std::string> params;  // names in lower case
};

// "text/plain; charset=utf-8" and the like; nullopt when it does not parse.
std::optional<MediaType> ParseMediaType(std::string_view value);

// The value with its RFC 2047 encoded words decoded; malformed words stay as written, and
// white space between two encoded words goes. nullopt when a word names an unknown charset.
std::optional<std::string> DecodeWords(std::string_view value);

// Quoted-printable (RFC 2045): soft line breaks removed, "=XX" decoded, blanks at line ends
// dropped; an "=" that starts no valid sequence is kept as it stands.
std::string DecodeQuotedPrintable(std::string_view data);

// Standard Base64 with padding once blanks, tabs and line ends are taken out.
std::optional<std::string> DecodeBase64Body(std::string_view data);

}  // namespace ostrel::ingest

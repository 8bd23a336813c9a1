// Standard Base64 with padding, as e-mail bodies and PEM-armoured envelopes carry it.
//
//   auto bytes = ingest::DecodeBase64("aGk=");  // "hi"; nullopt for "aGk" or "a*k="
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ostrel::ingest {

// The bytes of `text`: the standard alphabet, padded to a multiple of four characters, "="
// only at the end. Line feeds and carriage returns are passed over; anything else fails.
std::optional<std::string> DecodeBase64(std::string_view text);

// The same, passing over blanks and tabs too, as a body's transfer encoding allows.
std::optional<std::string> DecodeBase64Blanks(std::string_view text);

}  // namespace ostrel::ingest

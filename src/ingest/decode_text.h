// The text of a text file: UTF-16 with a byte-order mark, UTF-8 (a mark dropped), or else
// Windows-1252. Always valid UTF-8 on success.
//
//   auto text = ingest::DecodeText(bytes);  // "caf\xE9" gives "café"
//   if (!text && text.error().Is(ingest::kErrUnreadable)) ...
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace ostrel::ingest {

// Fails with kErrUnreadable "binary data" when the text holds a zero byte (after UTF-16
// decoding, so a decoded U+0000 counts too).
base::Result<std::string> DecodeText(std::string_view data);

}  // namespace ostrel::ingest

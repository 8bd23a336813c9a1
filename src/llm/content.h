// The JSON forms of messages and tools, and the two helpers every tool uses: ContentJSON for
// results and DecodeArguments for arguments.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "json/json.h"
#include "llm/message.h"
#include "llm/model.h"

namespace ostrel::llm {

// The longest argument text DecodeArguments accepts, in bytes.
inline constexpr size_t kMaxToolArgumentBytes = 65536;

// A message as {"role", "content", "tool_calls", "tool_call_id"}, the last three left out when
// empty; with images, "content" is a list of parts: a "text" part when the content is not
// empty, then one "image_url" part per image holding a data URL. The bytes always escape < > &
// as the standard encoder does, also inside an enclosing value written without that escaping.
void EncodeJson(json::Writer& w, const Message& m);
void EncodeJson(json::Writer& w, const ToolCall& c);
void EncodeJson(json::Writer& w, const Tool& t);
base::Result<std::string> MessageJSON(const Message& m);

// The JSON text of `value` as a tool result carries it: < > & are not escaped and there is no
// trailing newline. Fails only when the value cannot be encoded (such as a non-finite float).
template <typename T>
base::Result<std::string> ContentJSON(const T& value) {
  return json::Marshal(value, {.escape = json::Escape::kNone});
}

// Decodes a tool call's raw arguments into *target strictly: at most kMaxToolArgumentBytes,
// exactly one JSON value, no member the target does not declare. Every failure is
// kErrInvalidToolArguments alone.
template <typename T>
base::Status DecodeArguments(std::string_view raw, T* target) {
  if (raw.size() > kMaxToolArgumentBytes) return base::Fail(kErrInvalidToolArguments);
  if (!json::Decode(raw, target)) return base::Fail(kErrInvalidToolArguments);
  return {};
}

}  // namespace ostrel::llm

/*
 * Turns chat messages, tool calls and tool definitions into JSON through a json::Writer. A message
 * passes through WriteMessage, which picks the shape of "content", inlines pictures as base64 data
 * URLs and hands each tool call to its own encoder. Messages are always written with HTML
 * escaping, if need be in a separate writer whose text is then spliced in; calls and tools follow
 * the escaping of the writer they are given.
 */
#include "llm/content.h"

namespace ostrel::llm {

namespace {

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

void AppendBase64(std::string& out, std::string_view data) {
  size_t i = 0;
  // The step through unsigned char matters: where char is signed, 0x89 would widen to 0xFFFFFF89
  // and its high bits would spill over the neighbouring bytes in v.
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += kBase64[v >> 18 & 63];
    out += kBase64[v >> 12 & 63];
    out += kBase64[v >> 6 & 63];
    out += kBase64[v & 63];
  }
  if (size_t rest = data.size() - i; rest > 0) {
    // One or two bytes remain, and the missing ones count as zero. "a" gives v = 0x610000, so
    // indexes 24 and 16, "YQ", then "=="; "ab" gives "YWI=".
    uint32_t v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
    out += kBase64[v >> 18 & 63];
    out += kBase64[v >> 12 & 63];
    out += rest == 2 ? kBase64[v >> 6 & 63] : '=';
    out += '=';
  }
}

void WriteMessage(json::Writer& w, const Message& m) {
  w.BeginObject();
  w.Key("role");
  w.String(m.role);
  if (m.images.empty()) {
    if (!m.content.empty()) {
      w.Key("content");
      w.String(m.content);
    }
  } else {
    w.Key("content");
    w.BeginArray();
    if (!m.content.empty()) {
      w.BeginObject();
      w.Key("type");
      w.String("text");
      w.Key("text");
      w.String(m.content);
      w.EndObject();
    }
    for (const Image& image : m.images) {
      std::string url = "data:" + image.mime + ";base64,";
      // Base64 writes 4 characters per started group of 3 bytes: 6 bytes need (6 + 2) / 3 * 4 = 8,
      // and 7 bytes need 12.
      url.reserve(url.size() + (image.data.size() + 2) / 3 * 4);
      AppendBase64(url, image.data);
      w.BeginObject();
      w.Key("type");
      w.String("image_url");
      w.Key("image_url");
      w.BeginObject();
      w.Key("url");
      w.String(url);
      w.EndObject();
      w.EndObject();
    }
    w.EndArray();
  }
  if (!m.tool_calls.empty()) {
    w.Key("tool_calls");
    w.BeginArray();
    for (const ToolCall& c : m.tool_calls) EncodeJson(w, c);
    w.EndArray();
  }
  if (!m.tool_call_id.empty()) {
    w.Key("tool_call_id");
    w.String(m.tool_call_id);
  }
  w.EndObject();
}

}  // namespace

void EncodeJson(json::Writer& w, const Message& m) {
  if (w.escape() == json::Escape::kHtml) {
    WriteMessage(w, m);
    return;
  }
  // A message's own form escapes < > & whatever encloses it.
  json::Writer own(json::Escape::kHtml);
  WriteMessage(own, m);
  base::Result<std::string> text = std::move(own).Finish();
  if (!text) {
    // Hands the inner failure to the outer writer, since this function has no result of its own to
    // return.
    w.Fail(text.error());
    return;
  }
  w.Raw(*text);
}

void EncodeJson(json::Writer& w, const ToolCall& c) {
  w.BeginObject();
  w.Key("id");
  w.String(c.id);
  w.Key("type");
  w.String(c.type);
  w.Key("function");
  w.BeginObject();
  w.Key("name");
  w.String(c.function.name);
  // Written as a JSON string, not as nested JSON, so the model's text is kept even when it does
  // not parse.
  w.Key("arguments");
  w.String(c.function.arguments);
  w.EndObject();
  w.EndObject();
}

void EncodeJson(json::Writer& w, const Tool& t) {
  w.BeginObject();
  w.Key("type");
  w.String(t.type);
  w.Key("function");
  w.BeginObject();
  w.Key("name");
  w.String(t.function.name);
  w.Key("description");
  w.String(t.function.description);
  w.Key("parameters");
  // Raw because the schema is already JSON text; String would quote it.
  w.Raw(t.function.parameters);
  w.EndObject();
  w.EndObject();
}

base::Result<std::string> MessageJSON(const Message& m) { return json::Marshal(m); }

}  // namespace ostrel::llm

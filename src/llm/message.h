// The chat message in which the engine talks to language models, with tool definitions and
// tool calls.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ostrel::llm {

// A picture attached to a message.
struct Image {
  std::string mime;  // a media type such as "image/png"
  std::string data;  // the encoded picture
  bool operator==(const Image&) const = default;
};

struct FunctionCall {
  std::string name;
  std::string arguments;  // the arguments as JSON text, exactly as the model wrote them
  bool operator==(const FunctionCall&) const = default;
};

struct ToolCall {
  std::string id;
  std::string type = "function";
  FunctionCall function;
  bool operator==(const ToolCall&) const = default;
};

// One chat message. Role is "system", "user", "assistant" or "tool".
struct Message {
  std::string role;
  std::string content;
  std::vector<Image> images;
  std::vector<ToolCall> tool_calls;  // the calls an assistant message makes
  std::string tool_call_id;          // on a "tool" message: the call it answers
  bool operator==(const Message&) const = default;
};

struct ToolFunction {
  std::string_view name;
  std::string_view description;
  std::string_view parameters;  // the JSON text of the tool's argument schema
  bool operator==(const ToolFunction&) const = default;
};

// A tool offered in a completion. Its texts are views of what the one offering it keeps (a
// tool's definition, its encoded schema), valid for as long as the Tool is used: a turn
// offers its tools again in every model call, and copying their texts for each call cost up
// to three blocks a tool.
struct Tool {
  std::string_view type = "function";
  ToolFunction function;
  bool operator==(const Tool&) const = default;
};

}  // namespace ostrel::llm

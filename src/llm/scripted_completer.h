// A Completer for tests: it replays scripted replies in order and records every call it gets.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "llm/model.h"

namespace ostrel::llm {

class ScriptedCompleter : public Completer {
 public:
  // What one Complete call received. The tools' texts are copies the completer keeps for its
  // own life (the caller's end with the call).
  struct Call {
    std::vector<Message> messages;
    std::vector<Tool> tools;
    std::vector<CompleteOption> options;
  };

  // One scripted reply. The content watch of the call's context, when there is one, receives
  // the text of each chunk added to the ones before (the whole content at once when `chunks`
  // is empty and the content is not), then the call returns `error` or `message`.
  struct Reply {
    Message message;
    std::vector<std::string> chunks;
    std::optional<base::Error> error;
  };

  // A reply computed from the call, for tests that need to act while the call runs.
  using Handler = std::function<base::Result<Message>(const base::Context&, const Call&)>;

  ScriptedCompleter() = default;
  explicit ScriptedCompleter(std::vector<Reply> replies);

  // Appends replies to the script.
  ScriptedCompleter& Add(Reply reply);
  ScriptedCompleter& AddText(std::string content);
  ScriptedCompleter& AddCalls(std::vector<ToolCall> calls, std::string content = "");
  ScriptedCompleter& AddError(base::Error error);
  ScriptedCompleter& AddHandler(Handler handler);

  base::Result<Message> Complete(const base::Context& ctx, std::span<const Message> messages,
                                 std::span<const Tool> tools,
                                 std::span<const CompleteOption> options) override;

  // The calls received so far, oldest first.
  std::vector<Call> calls() const;
  // Scripted replies not used yet.
  size_t remaining() const;

  // An assistant message with this text.
  static Message Text(std::string content);
  // A tool call of type "function".
  static ToolCall MakeCall(std::string id, std::string name, std::string arguments);

 private:
  struct Step {
    std::optional<Reply> reply;
    Handler handler;
  };
  mutable std::mutex mu_;  // guards steps_, next_, calls_
  std::vector<Step> steps_;
  size_t next_ = 0;
  std::vector<Call> calls_;
  std::deque<std::string> texts_;  // what the recorded tools' views show
};

}  // namespace ostrel::llm

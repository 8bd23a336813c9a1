/*
 * Plays back a queue of steps, one per call, and keeps a copy of each call's inputs. The adding
 * methods append to `steps_`, and `Complete` records the call, takes the step at `next_` and then,
 * with the mutex released, runs a handler or streams and returns a fixed reply. Steps are never
 * removed; `next_` alone marks how far the script has come.
 */
#include "llm/scripted_completer.h"

namespace ostrel::llm {

ScriptedCompleter::ScriptedCompleter(std::vector<Reply> replies) {
  for (Reply& r : replies) Add(std::move(r));
}

ScriptedCompleter& ScriptedCompleter::Add(Reply reply) {
  std::lock_guard lock(mu_);
  // A step holds either a reply or a handler. `Complete` relies on this: with no handler set, it
  // dereferences the reply unchecked.
  steps_.push_back(Step{std::move(reply), nullptr});
  return *this;
}

ScriptedCompleter& ScriptedCompleter::AddText(std::string content) {
  return Add(Reply{Text(std::move(content)), {}, std::nullopt});
}

ScriptedCompleter& ScriptedCompleter::AddCalls(std::vector<ToolCall> calls, std::string content) {
  Message m = Text(std::move(content));
  m.tool_calls = std::move(calls);
  return Add(Reply{std::move(m), {}, std::nullopt});
}

ScriptedCompleter& ScriptedCompleter::AddError(base::Error error) {
  // The empty message is only a filler, as `Complete` returns the error in its place.
  return Add(Reply{Message{}, {}, std::move(error)});
}

ScriptedCompleter& ScriptedCompleter::AddHandler(Handler handler) {
  std::lock_guard lock(mu_);
  steps_.push_back(Step{std::nullopt, std::move(handler)});
  return *this;
}

base::Result<Message> ScriptedCompleter::Complete(const base::Context& ctx,
                                                  std::span<const Message> messages,
                                                  std::span<const Tool> tools,
                                                  std::span<const CompleteOption> options) {
  Call call{{messages.begin(), messages.end()}, {}, {options.begin(), options.end()}};
  Step step;
  {
    std::lock_guard lock(mu_);
    auto keep = [&](std::string_view text) -> std::string_view {
      // A deque keeps references to its elements valid when it grows at the end, so views handed
      // out for earlier calls stay good. A vector would move its strings and break them.
      return texts_.emplace_back(text);
    };
    for (const Tool& t : tools) {
      call.tools.push_back({.type = keep(t.type),
                            .function = {.name = keep(t.function.name),
                                         .description = keep(t.function.description),
                                         .parameters = keep(t.function.parameters)}});
    }
    // Recording comes before the check for an exhausted script, so a call that finds no step is
    // still listed and counted in the error's number.
    calls_.push_back(call);
    if (next_ >= steps_.size()) {
      return base::Fail("scripted completer: no reply left for call " +
                        std::to_string(calls_.size()));
    }
    // The step is copied so that it can be used after the lock ends. A handler may therefore call
    // back into this object, and steps added meanwhile cannot invalidate it.
    step = steps_[next_++];
  }
  // The step is already taken here, so a call with an ended context costs one scripted reply.
  if (auto s = ctx.Check(); !s) return base::Fail(s.error());
  if (step.handler) return step.handler(ctx, call);
  Reply& reply = *step.reply;
  if (ContentWatchFunc watch = ContentWatch(ctx)) {
    std::string text;
    if (reply.chunks.empty() && !reply.message.content.empty()) {
      watch(reply.message.content);
    }
    for (const std::string& chunk : reply.chunks) {
      text += chunk;
      watch(text);
    }
  }
  // The error comes after the chunks, which lets a script model an answer that breaks off midway.
  if (reply.error) return base::Fail(*reply.error);
  return reply.message;
}

std::vector<ScriptedCompleter::Call> ScriptedCompleter::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

size_t ScriptedCompleter::remaining() const {
  std::lock_guard lock(mu_);
  return steps_.size() - next_;
}

Message ScriptedCompleter::Text(std::string content) {
  Message m;
  m.role = "assistant";
  m.content = std::move(content);
  return m;
}

ToolCall ScriptedCompleter::MakeCall(std::string id, std::string name, std::string arguments) {
  return ToolCall{std::move(id), "function", FunctionCall{std::move(name), std::move(arguments)}};
}

}  // namespace ostrel::llm

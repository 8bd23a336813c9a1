// Calls that toolsets make before the first model call, run as if the model had made them.
#include <cstdio>
#include <utility>

#include "agent/turn.h"
#include "json/writer.h"

namespace ostrel::agent {

// The returned function owns the list and runs it in order through the caller it is given. The
// first failure ends the list.
std::function<base::Status(const ToolCaller&)> Prefetch(std::vector<PrefetchCall> calls) {
  return [calls = std::move(calls)](const ToolCaller& call) -> base::Status {
    for (const PrefetchCall& c : calls) {
      auto r = call(c.tool, c.arguments);
      if (!r) {
        // Stopped retrieval is a normal end, so the remaining calls are skipped and the turn goes
        // on with what was read.
        if (r.error().Is(kErrRetrievalStopped)) return {};
        return base::Fail(std::move(r.error()));
      }
    }
    return {};
  };
}

// Messages are appended only after the tool succeeded, so a failed call leaves no request without
// a result in the conversation.
base::Result<ToolResult> Turn::PrefetchCall(const Tool& tool, std::string_view arguments) {
  if (!finalization_.empty()) return base::Fail(kErrRetrievalStopped);
  std::string encoded;
  if (auto s = json::AppendCompact(encoded, arguments, json::Escape::kNone); !s) {
    return base::Fail(std::move(s.error()));
  }
  char id[32];
  // The counter is padded to five digits: 7 gives "pref00007".
  std::snprintf(id, sizeof id, "pref%05lld", static_cast<long long>(prefetch_++));
  llm::ToolCall call;
  call.id = id;
  call.type = "function";
  call.function.name = tool.definition.name;
  call.function.arguments = std::move(encoded);

  // Works on a copy, so dropping the detail of a searching tool leaves the offered tool unchanged.
  Tool run = tool;
  if (run.stage == kStageSearching) {
    run.detail = nullptr;
    run.named_detail = false;
  }
  auto result = ExecuteTool(call, run);
  if (!result) return result;

  llm::Message asked;
  asked.role = "assistant";
  asked.tool_calls.push_back(call);
  messages_.push_back(std::move(asked));
  llm::Message answered;
  // The result must carry the id of the call in the assistant message before it, which pairs the
  // two.
  answered.role = "tool";
  answered.content = result->content;
  answered.tool_call_id = call.id;
  messages_.push_back(std::move(answered));
  if (!result->images.empty()) {
    llm::Message m;
    m.role = "user";
    m.content =
        "<system-reminder>\nThese are the images that the tool results above list, in the same "
        "order.\n</system-reminder>";
    m.images = result->images;
    messages_.push_back(std::move(m));
  }
  return result;
}

base::Status Turn::PrefetchAll() {
  ToolCaller caller = [this](const Tool& tool, std::string_view arguments) {
    return PrefetchCall(tool, arguments);
  };
  for (const Toolset& ts : opts_.toolsets) {
    if (!ts.prefetch) continue;
    if (auto s = ts.prefetch(caller); !s) return s;
  }
  if (evidence_.page_count() == 0) return {};
  std::string note = ReadPagesNote(evidence_.List());
  for (const Toolset& ts : opts_.toolsets) {
    if (!ts.reminder.empty()) note += "\n" + ts.reminder;
  }
  // Note leaves a user message at the back of messages_, which the next line relies on when it
  // repeats the question after the pages read.
  Note(note);
  messages_.back().content += "\n" + opts_.question;
  return {};
}

}  // namespace ostrel::agent

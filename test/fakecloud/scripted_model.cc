/*
 * Plays the language model for whole turns, choosing each reply from the request and the script.
 * Complete answers title, suggestion and summary prompts at once, known by how the system message
 * begins; any other request first passes the Hold gate, then gets tool calls or the streamed
 * answer. Progress through the tool calls is not stored but read back from the request's messages,
 * so conversations sharing one model do not disturb each other. The script is copied on entry, so
 * SetScript affects later calls only.
 */
#include "fakecloud/scripted_model.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "ingest/embed.h"

namespace ostrel::fakecloud {

namespace {

// Only the first system message is looked at; a request without one matches no prefix.
bool StartsWith(const v2::CompleteRequest& req, std::string_view prefix) {
  for (const auto& m : req.messages()) {
    if (m.role() == v2::ROLE_SYSTEM) return std::string_view(m.content()).starts_with(prefix);
  }
  return false;
}

base::Status Final(rpc::ServerStream<v2::CompleteResponse>& stream, v2::Message message) {
  message.set_role(v2::ROLE_ASSISTANT);
  v2::CompleteResponse r;
  *r.mutable_message() = std::move(message);
  return stream.Send(r);
}

base::Status Text(rpc::ServerStream<v2::CompleteResponse>& stream, const std::string& text) {
  v2::Message m;
  m.set_content(text);
  return Final(stream, std::move(m));
}

}  // namespace

void ScriptedModel::SetScript(Script script) {
  std::lock_guard lock(mu_);
  script_ = std::move(script);
}

void ScriptedModel::Hold() {
  std::lock_guard lock(mu_);
  held_ = true;
}

void ScriptedModel::Release() {
  {
    std::lock_guard lock(mu_);
    held_ = false;
  }
  cv_.notify_all();
}

int ScriptedModel::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

int ScriptedModel::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

base::Status ScriptedModel::Complete(const base::Context& ctx, const v2::CompleteRequest& req,
                                     rpc::ServerStream<v2::CompleteResponse>& stream) {
  Script script;
  {
    std::lock_guard lock(mu_);
    ++calls_;
    script = script_;
  }
  if (StartsWith(req, "Write a short title")) return Text(stream, script.title);
  if (StartsWith(req, "Suggest up to three")) {
    return Text(stream, nlohmann::json(script.suggestions).dump());
  }
  if (StartsWith(req, "Summarize")) return Text(stream, "The conversation so far.");

  {
    std::unique_lock lock(mu_);
    ++waiting_;
    // False means the call ended before Release. Either way waiting_ is lowered first, so the
    // count stays right.
    bool go = ctx.Wait(lock, cv_, [&] { return !held_; });
    --waiting_;
    if (!go) return base::Fail(base::Error::Rpc(base::Code::kCanceled, "the call ended"));
  }
  bool offered = false, answered = false;
  for (const auto& t : req.tools()) offered = offered || t.name() == "calculate";
  for (const auto& m : req.messages()) answered = answered || m.role() == v2::ROLE_TOOL;
  if (!script.calls.empty()) {
    // Only the model's own calls count (prefetched ones have other ids).
    size_t made = 0;
    // The ids in the history tell which call is next. With two calls and per_reply 1, the first
    // request has none and gets call-1, the next gets call-2, and the third finds made = 2, adds
    // nothing and falls through to the answer.
    for (const auto& m : req.messages()) {
      for (const auto& c : m.tool_calls()) made += c.id().starts_with("call-") ? 1 : 0;
    }
    v2::Message m;
    for (size_t at = made; at < script.calls.size() && at < made + script.per_reply; ++at) {
      const auto& [name, arguments] = script.calls[at];
      bool there = false;
      for (const auto& t : req.tools()) there = there || t.name() == name;
      // Stopping here, not skipping ahead, keeps the calls in script order and the ids in step
      // with made.
      if (!there) break;
      v2::ToolCall* call = m.add_tool_calls();
      call->set_id("call-" + std::to_string(at + 1));
      call->set_name(name);
      call->set_arguments(arguments);
    }
    if (m.tool_calls_size() > 0) return Final(stream, std::move(m));
  } else if (offered && !answered && !script.expressions.empty()) {
    v2::Message m;
    v2::ToolCall* call = m.add_tool_calls();
    call->set_id("call-1");
    call->set_name("calculate");
    call->set_arguments(nlohmann::json({{"expressions", script.expressions}}).dump());
    return Final(stream, std::move(m));
  }
  size_t pieces = std::max<size_t>(script.pieces, 1);
  // Rounded up so the pieces cover the whole text: 10 bytes in 4 pieces give size 3, sent as 3, 3,
  // 3 and 1. Any non-empty answer has a size of at least 1, so the loop advances.
  size_t size = (script.answer.size() + pieces - 1) / pieces;
  for (size_t at = 0, end = 0; at < script.answer.size(); at = end) {
    // Pieces end between characters, never inside one.
    end = std::min(script.answer.size(), at + size);
    while (end < script.answer.size() && (script.answer[end] & 0xC0) == 0x80) ++end;
    v2::CompleteResponse r;
    r.set_text(script.answer.substr(at, end - at));
    if (auto s = stream.Send(r); !s) return s;
    if (script.cut) return base::Fail(base::Error::Rpc(base::Code::kUnavailable, "cut"));
    if (script.stall) {
      std::unique_lock lock(mu_);
      // The condition is never true, so Release wakes this wait without ending it; only the end of
      // the call does.
      ctx.Wait(lock, cv_, [] { return false; });
      return base::Fail(base::Error::Rpc(base::Code::kCanceled, "the call ended"));
    }
  }
  // The final message repeats the full text already sent in pieces; an empty answer sends just
  // this message.
  return Text(stream, script.answer);
}

base::Result<v2::EmbedResponse> ScriptedModel::Embed(const base::Context&,
                                                     const v2::EmbedRequest& req) {
  v2::EmbedResponse resp;
  resp.set_model("scripted-embedder");
  resp.set_dimensions(ingest::kEmbeddingDimensions);
  for (int n = 0; n < req.inputs_size(); ++n) {
    v2::Vector* v = resp.add_vectors();
    // The vector 1, 0, 0, ... has length 1 and is equal for all inputs, so similarity between
    // vectors cannot rank one text above another.
    for (int i = 0; i < ingest::kEmbeddingDimensions; ++i) v->add_values(i == 0 ? 1 : 0);
  }
  return resp;
}

}  // namespace ostrel::fakecloud

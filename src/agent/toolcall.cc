// Tool calls of a turn: the check of a reply's calls, their execution one after another with the
// turn's refusals and budgets, and what each result brings into the turn.

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <utility>

#include "agent/events.h"
#include "agent/turn.h"
#include "agent/views.h"
#include "base/quote.h"
#include "json/json.h"

namespace ostrel::agent {

namespace {

const base::ContextKey<bool> kThirdPartyKey;

constexpr std::string_view kStageUsingStudio = "using_studio";

std::string ErrorContent(std::string_view message) {
  json::Writer w(json::Escape::kNone);
  w.BeginObject();
  w.Key("error");
  w.String(message);
  w.EndObject();
  return std::move(w).Finish().value_or(std::string());
}

std::string StatusContent(std::string_view status) {
  json::Writer w(json::Escape::kNone);
  w.BeginObject();
  w.Key("status");
  w.String(status);
  w.EndObject();
  return std::move(w).Finish().value_or(std::string());
}

// A JSON number literal in one form per value: the significant digits without leading or
// trailing zeros and a decimal exponent, so that 1, 1.0 and 10e-1 agree while integers past the
// precision of a double stay apart. A literal whose exponent does not fit stays as it is.
std::string CanonicalNumber(std::string_view literal) {
  std::string_view s = literal;
  bool negative = s.starts_with('-');
  if (negative) s.remove_prefix(1);
  std::string digits;
  int64_t exponent = 0;
  size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) digits += s[i];
  if (i < s.size() && s[i] == '.') {
    for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      digits += s[i];
      --exponent;
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool minus = i < s.size() && s[i] == '-';
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    int64_t e = 0;
    auto [end, ec] = std::from_chars(s.data() + i, s.data() + s.size(), e);
    if (ec != std::errc() || e > (int64_t{1} << 60)) return std::string(literal);
    i = static_cast<size_t>(end - s.data());
    exponent += minus ? -e : e;
  }
  size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) return "0";
  digits.erase(0, first);
  size_t last = digits.find_last_not_of('0');
  exponent += static_cast<int64_t>(digits.size() - 1 - last);
  digits.resize(last + 1);
  return (negative ? "-" : "") + digits + "e" + std::to_string(exponent);
}

// Writes a parsed JSON value canonically: compact, members sorted by name (the last of
// duplicates kept), numbers by their value, strings by their content.
void WriteCanonical(json::Writer& w, const json::Value& v) {
  switch (v.kind()) {
    case json::Value::Kind::kObject:
      w.BeginObject();
      for (const auto& [k, member] : v.as_object()) {
        w.Key(k);
        WriteCanonical(w, member);
      }
      w.EndObject();
      break;
    case json::Value::Kind::kArray:
      w.BeginArray();
      for (const json::Value& e : v.as_array()) WriteCanonical(w, e);
      w.EndArray();
      break;
    case json::Value::Kind::kString:
      w.String(v.as_string());
      break;
    case json::Value::Kind::kBool:
      w.Bool(v.as_bool());
      break;
    case json::Value::Kind::kNumber:
      w.Raw(CanonicalNumber(v.number_literal()));
      break;
    case json::Value::Kind::kNull:
      w.Null();
      break;
  }
}

}  // namespace

base::Context WithThirdParty(const base::Context& ctx, bool third_party) {
  return base::WithValue(ctx, kThirdPartyKey, third_party);
}

bool ReadThirdParty(const base::Context& ctx) {
  const bool* v = ctx.Value(kThirdPartyKey);
  return v != nullptr && *v;
}

std::string Action(const PendingToolCall& call) {
  std::string out = base::Quote(call.title);
  if (!call.connector_name.empty()) out += " of " + call.connector_name;
  return out;
}

std::string DeclinedNote(const PendingToolCall& call) {
  return "The user declined the action " + Action(call) +
         " that the previous answer asked about; do not ask for it again unless the user asks.";
}

ToolResult Failure(std::string_view code, std::string_view message) {
  ToolResult r;
  r.content = ErrorContent(message);
  r.failure_code = std::string(code);
  return r;
}

std::string CallKey(std::string_view name, std::string_view arguments) {
  std::string key(name);
  key += ' ';
  auto parsed = json::Parse(arguments);
  if (!parsed) {
    key += arguments;
    return key;
  }
  parsed->SortKeys();
  json::Writer w(json::Escape::kNone);
  WriteCanonical(w, *parsed);
  auto text = std::move(w).Finish();
  key += text ? *text : std::string(arguments);
  return key;
}

bool WorksOnGathered(std::string_view name) {
  return name == "calculate" || name == "join_scans" || name == "show_chart" ||
         name == "update_plan";
}

std::string ReadPagesNote(std::span<const SourcePage> pages) {
  std::string out = "These sources are already read and citable. Do not read them again.";
  for (const SourcePage& p : pages) {
    out += "\n- ref " + p.ref + ": " + base::Quote(p.document_name) + ", " + Location(p);
  }
  return out;
}

std::optional<Refusal> Turn::CheckToolCalls(const llm::Message& reply) const {
  std::set<std::string_view> ids;
  for (const llm::ToolCall& call : reply.tool_calls) {
    if (call.id.empty() || call.type != "function" || !ids.insert(call.id).second) {
      return Refusal{"invalid_tool_call", "Each tool call needs its own id."};
    }
    if (!ResolveTool(call.function.name)) {
      return Refusal{"invalid_tool_call", "Call only the tools offered."};
    }
  }
  return std::nullopt;
}

std::optional<Turn::Resolved> Turn::ResolveTool(std::string_view name) const {
  auto search = [&](const std::vector<const Tool*>& list) -> const Tool* {
    for (const Tool* t : list) {
      if (t->definition.name == name) return t;
    }
    const Tool* only = nullptr;
    int matches = 0;
    std::string suffix = "_" + std::string(name);
    for (const Tool* t : list) {
      if (t->stage == kStageUsingConnector && t->definition.name.ends_with(suffix)) {
        only = t;
        ++matches;
      }
    }
    return matches == 1 ? only : nullptr;
  };
  if (const Tool* t = search(tools_)) return Resolved{t, false};
  if (const Tool* t = search(deferred_)) return Resolved{t, true};
  return std::nullopt;
}

base::Status Turn::RunToolCalls(const llm::Message& reply) {
  messages_.push_back(reply);
  std::vector<llm::Image> images;
  for (size_t i = 0; i < reply.tool_calls.size(); ++i) {
    const llm::ToolCall& call = reply.tool_calls[i];
    std::string answer;
    if (i >= kMaxTurnToolCalls) {
      answer = ErrorContent("Only " + std::to_string(kMaxTurnToolCalls) +
                            " tool calls run per step. This one was not executed; request it "
                            "again if still needed.");
    } else if (auto resolved = ResolveTool(call.function.name); !resolved) {
      // The check keeps this from happening; answer it rather than leave the call unanswered.
      answer = ErrorContent("Call only the tools offered.");
    } else if (resolved->deferred) {
      Offer(resolved->tool);
      answer =
          StatusContent("This tool was not loaded and was not executed. It is available now as " +
                        resolved->tool->definition.name + ": call it again in your next step.");
    } else {
      auto result = ExecuteTool(call, *resolved->tool);
      if (!result) return base::Fail(std::move(result.error()));
      answer = std::move(result->content);
      for (llm::Image& img : result->images) images.push_back(std::move(img));
    }
    llm::Message m;
    m.role = "tool";
    m.content = std::move(answer);
    m.tool_call_id = call.id;
    messages_.push_back(std::move(m));
  }
  if (!images.empty()) {
    llm::Message m;
    m.role = "user";
    m.content =
        "<system-reminder>\nThese are the images that the tool results above list, in the same "
        "order.\n</system-reminder>";
    m.images = std::move(images);
    messages_.push_back(std::move(m));
  }
  return {};
}

std::string Turn::JoinNote() {
  if (evidence_.scans().empty()) return "";
  bool offered = std::any_of(tools_.begin(), tools_.end(),
                             [](const Tool* t) { return t->definition.name == "join_scans"; });
  if (!offered) {
    auto it = std::find_if(deferred_.begin(), deferred_.end(),
                           [](const Tool* t) { return t->definition.name == "join_scans"; });
    if (it == deferred_.end()) return "";
    Offer(*it);
  }
  return "To relate the rows of this scan to those of another scan of this answer by a value they "
         "share, such as a number, call join_scans instead of comparing rows yourself.";
}

void Turn::CountCall(const std::string& name) { ++stats_.tool_calls[name]; }

base::Result<ToolResult> Turn::ExecuteTool(const llm::ToolCall& call, const Tool& tool) {
  if (auto err = ctx_.Err()) return base::Fail(std::move(*err));
  finalization_ = FinalizationReason();

  const std::string& name = tool.definition.name;
  const std::string_view args = call.function.arguments;
  if ((!finalization_.empty() && !WorksOnGathered(name) && !tool.output) ||
      (tool.output && Waits())) {
    return Failure("retrieval_stopped",
                   "Retrieval stopped. This tool was not executed. Finish using the evidence "
                   "already read.");
  }
  std::string key = CallKey(name, args);
  if (succeeded_.contains(key)) {
    return Failure("duplicate_call",
                   "This exact call already succeeded in this answer and was not executed "
                   "again. Use its earlier result.");
  }
  if (tool.instructions && skill_calls_ >= kAskSkillCalls) {
    return Failure("skill_limit", "Only " + std::to_string(kAskSkillCalls) +
                                      " skill loads run per answer. This one was not executed; "
                                      "continue with the skills already loaded.");
  }

  Event open;
  open.stage = tool.stage;
  open.step = ++step_;
  open.detail = tool.Detail(args);
  Emit(open);
  if (tool.instructions) ++skill_calls_;

  base::Context tool_ctx = tool.output ? ctx_ : retrieval_;
  tool_ctx = WithThirdParty(WithStep(tool_ctx, open.step), third_party_);
  base::Result<ToolResult> executed =
      tool.execute ? tool.execute(tool_ctx, args)
                   : base::Result<ToolResult>(base::Fail("the tool cannot run"));

  if (auto err = ctx_.Err()) {
    CountCall(name);
    return base::Fail(std::move(*err));
  }
  ToolResult result;
  if (executed) {
    result = std::move(*executed);
    if (result.third_party) third_party_ = true;
  } else if (executed.error().Is(llm::kErrInvalidToolArguments)) {
    result = Failure("invalid_arguments",
                     "Invalid tool arguments. Check the tool schema before trying again.");
  } else if (retrieval_.Done() && executed.error().Is(base::kDeadlineExceeded)) {
    finalization_ = "time_limit";
    result = Failure("time_limit", "Retrieval timed out. Finish using the evidence already read.");
  } else {
    CountCall(name);
    return base::Fail(AgentError(kCodeToolFailed, std::move(executed.error())));
  }

  // The result's size and what the model reads of it.
  size_t size = result.content.size();
  if (result.has_read_pages || !result.read_pages.empty()) {
    evidence_.WithRefs(result.read_pages);
    auto view = ReadPagesContent(result.read_pages, result.note);
    if (!view) return base::Fail(AgentError(kCodeToolFailed, std::move(view.error())));
    result.content = std::move(*view);
    size = std::max(size, result.content.size());
  }
  int64_t scan_index = static_cast<int64_t>(evidence_.scans().size());
  if (result.scan) {
    std::string note = JoinNote();
    size_t left = kAskContextBytes - std::min(context_bytes_, kAskContextBytes);
    auto view = ScanContent(scan_index, note, std::min(left, kAskResultBytes), *result.scan);
    if (!view) return base::Fail(AgentError(kCodeToolFailed, std::move(view.error())));
    result.content = std::move(*view);
    size = result.content.size();
  }
  size += kAskImageBytes * result.images.size();
  if (size > kAskResultBytes || context_bytes_ + size > kAskContextBytes) {
    finalization_ = "context_limit";
    result = Failure("context_limit",
                     "This result exceeds the reading budget and was not included. Finish using "
                     "the evidence already read.");
  } else {
    context_bytes_ += size;
  }

  // What the result brings into the turn.
  if (result.scan) evidence_.scans().push_back(*result.scan);
  for (const CalculateResult& c : result.calculations) evidence_.calculated().push_back(c);
  if (result.skill) ++skill_loads_;
  images_ += static_cast<int64_t>(result.images.size());
  if (result.pending) {
    pending_ = result.pending;
    finalization_ = "approval_required";
  }
  if (result.review && result.failure_code.empty()) {
    review_ = result.review;
    finalization_ = "user_review";
  }
  if (result.upload && result.failure_code.empty()) {
    upload_ = result.upload;
    finalization_ = "user_upload";
  }
  if (result.document) {
    documents_.push_back(*result.document);
    ++action_calls_;
  }
  if ((tool.stage == kStageUsingConnector || tool.stage == kStageUsingStudio) &&
      result.failure_code.empty() && !result.pending) {
    ++action_calls_;
  }
  if (!result.read_pages.empty()) evidence_.Add(result.read_pages);
  if (!result.pages.empty()) evidence_.Hide(result.pages);

  Event close = open;
  close.done = true;
  close.failed = !result.failure_code.empty();
  close.failure_code = result.failure_code;
  std::vector<SourcePage> shown = result.read_pages;
  shown.insert(shown.end(), result.pages.begin(), result.pages.end());
  shown.insert(shown.end(), result.summary.found.begin(), result.summary.found.end());
  close.sources = EventSources(shown);
  close.result = result.summary.result;
  Emit(std::move(close));

  CountCall(name);
  if (result.failure_code.empty()) {
    succeeded_.insert(std::move(key));
    if (name == "calculate") ++calculations_;
  }
  return result;
}

}  // namespace ostrel::agent

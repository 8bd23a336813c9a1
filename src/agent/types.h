// The agent's records that cross packages: the tool contract that every toolset implements, the
// evidence that tools return, the answer of a turn, what waits for the user, progress events and
// the options of a turn. Behaviour lives with the code that owns each operation.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "json/json.h"
#include "llm/message.h"
#include "llm/model.h"
#include "toolcatalog/definition.h"

namespace ostrel::agent {

// ---- Stages of progress steps ----

// The kind of a progress step: lower-case words joined by underscores.
using Stage = std::string;

inline constexpr std::string_view kStageAnalyzing = "analyzing";
inline constexpr std::string_view kStageThinking = "thinking";
inline constexpr std::string_view kStageWriting = "writing";
inline constexpr std::string_view kStageCalculating = "calculating";
inline constexpr std::string_view kStageJoining = "joining";
inline constexpr std::string_view kStagePlanning = "planning";
// Tools that search lose their detail line when prefetched.
inline constexpr std::string_view kStageSearching = "searching";
// Tools that build scans; their presence makes the turn offer join_scans.
inline constexpr std::string_view kStageScanning = "scanning";
inline constexpr std::string_view kStageUsingConnector = "using_connector";

// ---- Evidence ----

struct Citation {
  std::string document_id;
  int32_t page_index = 0;  // from 0
  auto operator<=>(const Citation&) const = default;
  bool operator==(const Citation&) const = default;
};

// Where a page comes from: "index" (local and cloud indexes), "web", "file" (attached).
using SourceKind = std::string;
inline constexpr std::string_view kSourceIndex = "index";
inline constexpr std::string_view kSourceWeb = "web";
inline constexpr std::string_view kSourceFile = "file";

// A page a tool found or read. The model sees it only through its view.
struct SourcePage {
  Citation citation;
  std::string ref;  // "S1", "S2"... given when the page is read
  SourceKind kind;
  std::string index_source_id;
  std::string document_name;
  std::string markdown;  // the page text
  std::string url;
  std::string provider;
  std::string document_date;   // YYYY-MM-DD or empty
  std::string document_added;  // YYYY-MM-DD or empty
  int32_t page_count = 0;      // 0 or less: unknown
  bool operator==(const SourcePage&) const = default;
};

struct ScanField {
  std::string name;
  std::string type;  // "number" columns get totals
  bool operator==(const ScanField&) const = default;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("name", &ScanField::name),
                        json::Field("type", &ScanField::type));
  }
};

struct ScanSource {
  std::string document_id;    // left out of JSON when empty
  std::string document_name;  // left out of JSON when empty
  int32_t page_index = 0;
  std::string quote;
  bool operator==(const ScanSource&) const = default;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("document_id", &ScanSource::document_id, json::kOmitEmpty),
                        json::Field("document_name", &ScanSource::document_name, json::kOmitEmpty),
                        json::Field("page_index", &ScanSource::page_index),
                        json::Field("quote", &ScanSource::quote));
  }
};

struct ScanRow {
  Citation citation;  // written flat in the row
  std::string index_source_id;
  std::string document_name;
  std::map<std::string, std::string> values;
  std::map<std::string, ScanSource> sources;  // left out of JSON when empty
  bool operator==(const ScanRow&) const = default;
};

struct ScanTotal {
  std::string group;  // empty: all rows (left out of JSON)
  std::string field;
  int64_t count = 0;
  std::string sum;  // exact decimal texts
  std::string min;
  std::string max;
  bool operator==(const ScanTotal&) const = default;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("group", &ScanTotal::group, json::kOmitEmpty),
                        json::Field("field", &ScanTotal::field),
                        json::Field("count", &ScanTotal::count),
                        json::Field("sum", &ScanTotal::sum), json::Field("min", &ScanTotal::min),
                        json::Field("max", &ScanTotal::max));
  }
};

struct ScanRejected {
  std::string document_name;
  std::string reason;
  bool operator==(const ScanRejected&) const = default;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("document_name", &ScanRejected::document_name),
                        json::Field("reason", &ScanRejected::reason));
  }
};

// The arguments of a join of two scans.
struct JoinArguments {
  int64_t scan_index = 0;
  std::string column;
  int64_t with_scan_index = 0;
  std::string with_column;
  std::string keep;  // "all", "matched" or "unmatched"
  bool operator==(const JoinArguments&) const = default;
};

// Written flat: "document_id", "page_index", "index_source_id", "document_name", "values",
// "sources" (left out when empty).
void EncodeJson(json::Writer& w, const ScanRow& row);
base::Status DecodeJson(json::Decoder& d, ScanRow* row);

// How a joined scan was made: the join arguments, written flat, then "unmatched_rows".
struct ScanJoin {
  JoinArguments arguments;
  int64_t unmatched_rows = 0;
  bool operator==(const ScanJoin&) const = default;
};

// One flat object: the five join arguments, then "unmatched_rows".
void EncodeJson(json::Writer& w, const ScanJoin& join);
base::Status DecodeJson(json::Decoder& d, ScanJoin* join);

// A table read across many documents by one instruction.
//
// In JSON, `rows` and `totals` are always lists (the totals of a scan without number fields
// and a join that keeps no row are empty lists); an empty `fields` is written as null;
// `failed` and `rejected` are written as null when absent and as [] when set to an empty list.
struct Scan {
  std::string instruction;
  std::vector<ScanField> fields;
  std::string group_by;  // left out of JSON when empty
  std::vector<ScanRow> rows;
  std::vector<ScanTotal> totals;
  int64_t documents = 0;                              // "document_count"
  int64_t unmatched = 0;                              // "documents_without_rows"
  std::optional<std::vector<std::string>> failed;     // "failed_documents"
  std::optional<std::vector<ScanRejected>> rejected;  // "rejected_rows"
  std::optional<ScanJoin> join;                       // left out of JSON when absent
  bool operator==(const Scan&) const = default;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("instruction", &Scan::instruction),
                        json::Field("fields", &Scan::fields, json::kNullIfEmpty),
                        json::Field("group_by", &Scan::group_by, json::kOmitEmpty),
                        json::Field("rows", &Scan::rows), json::Field("totals", &Scan::totals),
                        json::Field("document_count", &Scan::documents),
                        json::Field("documents_without_rows", &Scan::unmatched),
                        json::Field("failed_documents", &Scan::failed),
                        json::Field("rejected_rows", &Scan::rejected),
                        json::Field("join", &Scan::join, json::kOmitEmpty));
  }
};

// ---- What waits for the user ----

struct PendingInput {
  std::string key;
  std::string mode;
  std::string message;
  std::string schema;  // JSON Schema text
  std::string url;
  std::string request_state;
  bool operator==(const PendingInput&) const = default;
};

struct Cost {
  int64_t credit_units = 0;
  bool per_minute = false;  // the units are per minute of work
  bool operator==(const Cost&) const = default;
};

// A tool call that waits for the user's decision.
struct PendingToolCall {
  std::string connector_id;
  std::string connector_name;
  std::string tool;       // tool name
  std::string title;      // human title of the action
  std::string arguments;  // JSON text
  bool destructive = false;
  bool proposal = false;  // the user accepts or declines a proposal
  std::string target;     // what the action acts on
  bool sign_in = false;   // the user must sign in to the connector first
  std::vector<std::string> scopes;
  std::optional<PendingInput> input;
  std::string task_id;
  std::string task_message;
  std::optional<Cost> cost;
  bool operator==(const PendingToolCall&) const = default;
};

// The user's answer to a pending call, given with the next question.
struct Decision {
  PendingToolCall call;
  bool allow = false;
  std::string content;  // what the user entered
  bool operator==(const Decision&) const = default;
};

struct Choices {
  std::vector<std::string> options;
  bool multiple = false;  // several may be picked
  bool operator==(const Choices&) const = default;
};

struct Form {
  std::string schema;               // JSON Schema text of the form
  std::vector<std::string> labels;  // one per field, for the model's instruction
  bool operator==(const Form&) const = default;
};

struct Review {
  std::string dataset_id;
  std::vector<std::string> file_ids;
  bool operator==(const Review&) const = default;
};

struct UploadFile {
  std::string id;
  std::string name;
  bool operator==(const UploadFile&) const = default;
};

struct Upload {
  std::string dataset_id;
  std::string dataset_name;
  std::vector<UploadFile> files;
  bool operator==(const Upload&) const = default;
};

// ---- The answer ----

// "general" (cites nothing), "cited" (cites and no problem), "unverified" (a check failed).
using Grounding = std::string;
inline constexpr std::string_view kGroundingGeneral = "general";
inline constexpr std::string_view kGroundingCited = "cited";
inline constexpr std::string_view kGroundingUnverified = "unverified";

struct BlockPassage {
  int64_t citation = 0;  // position in Answer::citations
  int64_t excerpt = 0;   // position in that citation's excerpts
  bool operator==(const BlockPassage&) const = default;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("citation", &BlockPassage::citation),
                        json::Field("excerpt", &BlockPassage::excerpt));
  }
};

// One block of an answer. Its three lists are always written as JSON lists, never null.
struct AnswerBlock {
  std::string markdown;            // without citation markers, with value links
  std::vector<int64_t> citations;  // positions in Answer::citations, in order of first use
  std::vector<BlockPassage> passages;
  std::vector<int64_t> scans;  // positions in Answer::scans
  Grounding grounding = std::string(kGroundingGeneral);
  std::string note;  // left out of JSON when empty
  bool operator==(const AnswerBlock&) const = default;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("markdown", &AnswerBlock::markdown),
                        json::Field("citations", &AnswerBlock::citations),
                        json::Field("passages", &AnswerBlock::passages),
                        json::Field("scans", &AnswerBlock::scans),
                        json::Field("grounding", &AnswerBlock::grounding),
                        json::Field("note", &AnswerBlock::note, json::kOmitEmpty));
  }
};

struct AnswerCitation {
  Citation citation;  // written flat
  SourceKind kind;    // this and the next four are left out of JSON when empty
  std::string index_source_id;
  std::string document_name;
  std::string url;
  std::string provider;
  std::vector<std::string> excerpts;  // always a JSON list
  bool operator==(const AnswerCitation&) const = default;
};

// Written flat: "document_id", "page_index", then "kind", "index_source_id", "document_name",
// "url", "provider" (each left out when empty), then "excerpts" (always a list).
void EncodeJson(json::Writer& w, const AnswerCitation& c);
base::Status DecodeJson(json::Decoder& d, AnswerCitation* c);

struct ChartSeries {
  std::string name;
  std::vector<double> values;  // one per label
  bool operator==(const ChartSeries&) const = default;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("name", &ChartSeries::name),
                        json::Field("values", &ChartSeries::values));
  }
};

struct Chart {
  std::string type;  // "area", "bar" or "line"
  std::string title;
  std::vector<std::string> labels;
  std::vector<ChartSeries> series;
  bool operator==(const Chart&) const = default;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("type", &Chart::type), json::Field("title", &Chart::title),
                        json::Field("labels", &Chart::labels),
                        json::Field("series", &Chart::series));
  }
};

struct PlanStep {
  std::string title;
  std::string status;  // "pending", "running" or "done"
  bool operator==(const PlanStep&) const = default;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("title", &PlanStep::title),
                        json::Field("status", &PlanStep::status));
  }
};

// A document made in the turn.
struct Document {
  std::string id;
  std::string name;  // file name
  std::string title;
  std::string markdown;
  bool slides = false;                          // a slide deck
  std::string accent;                           // colour text
  std::string logo;                             // bytes
  std::map<std::string, std::string> pictures;  // name to bytes
  std::chrono::system_clock::time_point created;
  bool operator==(const Document&) const = default;
};

// The answer of a turn. JSON (AnswerJSON) holds "answer", "blocks", "citations", "scans" (each
// null when empty) and "charts" (left out when empty); the rest is not written.
struct Answer {
  std::string text;  // "answer": plain Markdown
  std::vector<AnswerBlock> blocks;
  std::vector<AnswerCitation> citations;
  std::vector<Scan> scans;
  std::optional<PendingToolCall> pending;
  std::optional<Choices> choices;
  std::optional<Form> form;
  std::optional<Review> review;
  std::optional<Upload> upload;
  std::vector<PlanStep> plan;
  std::vector<Chart> charts;
  std::vector<Document> documents;
  bool operator==(const Answer&) const = default;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("answer", &Answer::text),
                        json::Field("blocks", &Answer::blocks, json::kNullIfEmpty),
                        json::Field("citations", &Answer::citations, json::kNullIfEmpty),
                        json::Field("scans", &Answer::scans, json::kNullIfEmpty),
                        json::Field("charts", &Answer::charts, json::kOmitEmpty));
  }
};

// ---- The tool contract ----

struct LoadedSkill {
  std::string skill_id;
  std::string name;
  int32_t version = 0;
  std::string path;
  bool operator==(const LoadedSkill&) const = default;
};

// One entry of a calculate call: exactly one of result and error is set.
struct CalculateResult {
  std::string expression;
  std::string result;  // left out of JSON when empty
  std::string error;   // left out of JSON when empty
  bool operator==(const CalculateResult&) const = default;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("expression", &CalculateResult::expression),
                        json::Field("result", &CalculateResult::result, json::kOmitEmpty),
                        json::Field("error", &CalculateResult::error, json::kOmitEmpty));
  }
};

struct ToolSummary {
  std::string result;             // the line shown as the step's result
  std::vector<SourcePage> found;  // shown with the step
  bool operator==(const ToolSummary&) const = default;
};

struct ToolResult {
  std::string content;                 // JSON text for the model
  std::vector<SourcePage> read_pages;  // read: citable
  // The result carries read_pages even when the list is empty: the model then reads the
  // read-pages view (with the note) in place of the content.
  bool has_read_pages = false;
  std::string note;  // text for the model
  std::optional<Scan> scan;
  std::vector<SourcePage> pages;  // found but not read
  std::optional<LoadedSkill> skill;
  std::vector<llm::Image> images;
  std::optional<PendingToolCall> pending;
  std::optional<Review> review;
  std::optional<Upload> upload;
  std::optional<Document> document;
  std::vector<CalculateResult> calculations;  // filled by the calculator only
  // An expected failure the model can correct, such as "invalid_arguments"; empty on success.
  std::string failure_code;
  bool third_party = false;  // the content came from outside the system (web, connector)
  ToolSummary summary;
  bool operator==(const ToolResult&) const = default;
};

// A tool of a toolset. `execute` reports expected failures in its result (failure_code and an
// error content) and returns an error only for an unexpected one.
struct Tool {
  toolcatalog::Definition definition;
  Stage stage;
  // The step's detail line from the raw arguments; may be empty.
  std::function<std::string(std::string_view arguments)> detail;
  std::function<base::Result<ToolResult>(const base::Context& ctx, std::string_view arguments)>
      execute;
  bool instructions = false;  // loads instructions (a skill) rather than evidence
  bool output = false;        // makes an output; stays callable after retrieval stopped
  // With no `detail`, the detail line is the tool's name: a turn builds scores of such tools,
  // and a function holding a copy of the name costs two allocations each.
  bool named_detail = false;

  // The step's detail line for a call with these arguments.
  std::string Detail(std::string_view arguments) const;
};

// Runs a tool as if the model had called it, with the arguments as JSON text. After retrieval
// stopped it fails with kErrRetrievalStopped.
using ToolCaller =
    std::function<base::Result<ToolResult>(const Tool& tool, std::string_view arguments_json)>;

// A call a toolset makes before the first model call.
struct PrefetchCall {
  Tool tool;
  std::string arguments;  // JSON text
};

// The tools of a toolset, read as a vector: a list of its own, or one built once and shared by
// every turn whose toolset has the same inputs. A shared list is never changed in place: a
// holder that changes it gets a copy of its own first.
//
//   static const auto kTools = std::make_shared<const std::vector<Tool>>(Build());
//   ts.deferred = ToolList::Shared(kTools);  // no tool copied
class ToolList {
 public:
  ToolList() = default;
  ToolList(std::vector<Tool> tools);  // NOLINT(google-explicit-constructor)
  ToolList(std::initializer_list<Tool> tools);
  static ToolList Shared(std::shared_ptr<const std::vector<Tool>> tools);

  const Tool* begin() const { return list_ ? list_->data() : nullptr; }
  const Tool* end() const { return list_ ? list_->data() + list_->size() : nullptr; }
  size_t size() const { return list_ ? list_->size() : 0; }
  bool empty() const { return size() == 0; }
  const Tool& operator[](size_t i) const { return (*list_)[i]; }
  const Tool& front() const { return list_->front(); }
  const Tool& back() const { return list_->back(); }
  const Tool& at(size_t i) const { return list_->at(i); }
  Tool& operator[](size_t i) { return Own()[i]; }
  void push_back(Tool tool) { Own().push_back(std::move(tool)); }
  void reserve(size_t n) { Own().reserve(n); }
  void clear() { list_.reset(); }

  // The list itself, to keep its tools alive without copying them; null when empty.
  const std::shared_ptr<const std::vector<Tool>>& Hold() const { return list_; }

 private:
  std::vector<Tool>& Own();

  std::shared_ptr<const std::vector<Tool>> list_;
  bool own_ = false;  // made by this list, which may change it while nobody else holds it
};

struct Toolset {
  ToolList tools;        // offered from the start
  std::string prompt;    // a system prompt section; may be empty
  std::string context;   // a line of the turn context; may be empty
  bool sources = false;  // its tools return citable sources
  ToolList deferred;     // offered once find_tools finds them
  // Adds the turn's own state to the context every call of its tools runs under, once for the
  // turn: shared tools read it there. May be empty.
  std::function<base::Context(const base::Context& ctx)> bind;
  // Runs before the first model call; may be empty.
  std::function<base::Status(const ToolCaller& call)> prefetch;
  std::string reminder;  // repeated to the model after prefetched pages; may be empty
};

// "agent retrieval budget is spent": a ToolCaller after retrieval stopped.
inline constexpr base::ErrorKind kErrRetrievalStopped{"agent retrieval budget is spent"};

// ---- Progress ----

struct EventSource {
  std::string document_id;
  std::string document_name;
  std::vector<int64_t> page_numbers;  // from 1
  SourceKind kind;
  std::string url;
  std::string provider;
  bool operator==(const EventSource&) const = default;
};

struct Event {
  Stage stage;
  std::string detail;
  std::vector<EventSource> sources;
  int64_t step = 0;   // from 1
  bool done = false;  // the step ended
  std::string result;
  bool failed = false;
  std::string failure_code;
  std::optional<Answer> answer;  // the answer so far
  std::string writing;           // text being written, not yet a block
  bool discard = false;          // drop the text written so far
  std::vector<PlanStep> plan;    // a plan event carries only this
  bool operator==(const Event&) const = default;
};

// Receives the events of a turn, synchronously, on the turn's thread.
using EventSink = std::function<void(const Event& event)>;

// ---- Conversation state and turns ----

struct History {
  std::string summary;
  int64_t summarized = 0;  // how many of the earliest messages the summary covers
  bool operator==(const History&) const = default;
};

struct RunOptions {
  std::shared_ptr<llm::Completer> plain;  // the same model without reasoning, for writing
  std::shared_ptr<llm::Completer> llm;    // every model call
  std::string question;
  std::vector<llm::Message> history;  // the conversation so far, oldest first
  std::string summary;                // of the messages left out of history
  // The local calendar day of the turn, in the user's time zone; its date goes into the turn
  // context when set.
  std::optional<std::chrono::year_month_day> today;
  std::vector<Toolset> toolsets;
  bool plans = false;       // offer update_plan
  bool unattended = false;  // nobody can answer a clarification
};

struct AgentStats {
  int64_t round_count = 0;                    // model calls made
  std::map<std::string, int64_t> tool_calls;  // calls per tool name
  bool operator==(const AgentStats&) const = default;
};

// The JSON of an answer as turn records hold it (< > & escaped as the standard encoder does).
base::Result<std::string> AnswerJSON(const Answer& answer);
// Reads an answer's JSON form back, ignoring members it does not know.
base::Result<Answer> ParseAnswer(std::string_view json);

// ---- Errors ----

// Codes of turn failures.
inline constexpr base::ErrorKind kCodeInferenceFailed{"inference_failed"};
inline constexpr base::ErrorKind kCodeToolFailed{"tool_failed"};
// Codes of refused model replies: told to the model, never failing the turn.
inline constexpr base::ErrorKind kCodeInvalidCompletion{"invalid_completion"};
inline constexpr base::ErrorKind kCodeEmptyAnswer{"empty_answer"};
inline constexpr base::ErrorKind kCodeAnswerTooLong{"answer_too_long"};
inline constexpr base::ErrorKind kCodeInvalidToolCall{"invalid_tool_call"};
inline constexpr base::ErrorKind kCodeRetrievalAfterFinish{"retrieval_after_finish"};

// An error of the turn with a failure code (one of the kinds above): its text is the cause's
// text, and it is every kind the cause is, so callers test the cause and read the code alike.
base::Error AgentError(const base::ErrorKind& code, base::Error cause);
// The failure code of the first agent error through the chain; empty when there is none.
std::string_view AgentErrorCode(const base::Error& error);

}  // namespace ostrel::agent

/*
 * Holds the code behind the agent's records: the hand-written JSON of those that write a nested
 * struct flat, the tool list that copies before it changes a shared list, and the failure codes
 * carried by errors. Each flat record is written field by field and read back through
 * DecodeMembers, whose table ties a key to a pointer into the record. AgentError puts a code on an
 * error, and AgentErrorCode finds it again by comparing the addresses of kinds, not their names.
 */
#include "agent/types.h"

#include <array>
#include <functional>
#include <memory>
#include <utility>

namespace ostrel::agent {

namespace {

// A new failure code must be added here too, with the array size raised. Otherwise AgentErrorCode
// passes over it and reports a code deeper in the chain, or none.
constexpr std::array<const base::ErrorKind*, 7> kCodes = {
    &kCodeInferenceFailed, &kCodeToolFailed,      &kCodeInvalidCompletion,    &kCodeEmptyAnswer,
    &kCodeAnswerTooLong,   &kCodeInvalidToolCall, &kCodeRetrievalAfterFinish,
};

bool IsCode(const base::ErrorKind* kind) {
  for (const base::ErrorKind* k : kCodes) {
    if (k == kind) return true;
  }
  return false;
}

// A member of a record written by hand: its key and how to read its value.
struct Member {
  std::string_view key;
  std::function<base::Status(json::Decoder&)> read;
};

// Reads an object member by member as the record binder does: exact names first, then names
// equal but for case; unknown members refused unless the decoder allows them; null leaves the
// record as it was.
base::Status DecodeMembers(json::Decoder& d, std::initializer_list<Member> members) {
  json::Reader& r = d.reader();
  json::Reader::Kind kind = r.Peek();
  if (kind == json::Reader::Kind::kNull) return r.ReadNull();
  if (kind != json::Reader::Kind::kObject) return base::Fail(d.TypeError(kind, "object"));
  if (auto s = r.BeginObject(); !s) return s;
  std::string key;
  for (;;) {
    auto more = r.NextMember(&key);
    if (!more) return base::Fail(more.error());
    if (!*more) return {};
    const Member* found = nullptr;
    for (const Member& m : members) {
      if (m.key == key) {
        found = &m;
        break;
      }
    }
    // Runs only after the exact pass has failed for the whole list, so an entry that differs in
    // case cannot take a key that a later entry matches exactly.
    if (found == nullptr) {
      for (const Member& m : members) {
        if (json::internal::FoldEqual(m.key, key)) {
          found = &m;
          break;
        }
      }
    }
    base::Status s;
    if (found != nullptr) {
      s = found->read(d);
    } else if (d.allow_unknown_fields()) {
      // The value must be consumed even though nobody wants it, or the next NextMember would start
      // in the middle of this member.
      s = r.Skip();
    } else {
      return base::Fail(d.UnknownField(key));
    }
    // Stops at the first bad value. Members read before it keep their new values, so after an
    // error the record may be half filled.
    if (!s) return s;
  }
}

// Captures the raw target, so the record must live until DecodeMembers returns.
template <typename T>
Member Read(std::string_view key, T* target) {
  return Member{key, [target](json::Decoder& d) { return d.Decode(target); }};
}

}  // namespace

void EncodeJson(json::Writer& w, const ScanRow& row) {
  w.BeginObject();
  w.Field("document_id", row.citation.document_id);
  w.Field("page_index", row.citation.page_index);
  w.Field("index_source_id", row.index_source_id);
  w.Field("document_name", row.document_name);
  w.Field("values", row.values);
  w.Field("sources", row.sources, json::kOmitEmpty);
  w.EndObject();
}

// The keys must match those the encoder writes. A differing one is refused as unknown or, where
// unknown members are allowed, skipped without a word, leaving the field as it was.
base::Status DecodeJson(json::Decoder& d, ScanRow* row) {
  return DecodeMembers(d, {Read("document_id", &row->citation.document_id),
                           Read("page_index", &row->citation.page_index),
                           Read("index_source_id", &row->index_source_id),
                           Read("document_name", &row->document_name), Read("values", &row->values),
                           Read("sources", &row->sources)});
}

void EncodeJson(json::Writer& w, const ScanJoin& join) {
  w.BeginObject();
  w.Field("scan_index", join.arguments.scan_index);
  w.Field("column", join.arguments.column);
  w.Field("with_scan_index", join.arguments.with_scan_index);
  w.Field("with_column", join.arguments.with_column);
  w.Field("keep", join.arguments.keep);
  w.Field("unmatched_rows", join.unmatched_rows);
  w.EndObject();
}

// The value of keep is taken as any text; it is not checked here against the three words it may
// hold.
base::Status DecodeJson(json::Decoder& d, ScanJoin* join) {
  return DecodeMembers(
      d, {Read("scan_index", &join->arguments.scan_index), Read("column", &join->arguments.column),
          Read("with_scan_index", &join->arguments.with_scan_index),
          Read("with_column", &join->arguments.with_column), Read("keep", &join->arguments.keep),
          Read("unmatched_rows", &join->unmatched_rows)});
}

void EncodeJson(json::Writer& w, const AnswerCitation& c) {
  w.BeginObject();
  w.Field("document_id", c.citation.document_id);
  w.Field("page_index", c.citation.page_index);
  w.Field("kind", c.kind, json::kOmitEmpty);
  w.Field("index_source_id", c.index_source_id, json::kOmitEmpty);
  w.Field("document_name", c.document_name, json::kOmitEmpty);
  w.Field("url", c.url, json::kOmitEmpty);
  w.Field("provider", c.provider, json::kOmitEmpty);
  w.Field("excerpts", c.excerpts);
  w.EndObject();
}

// The encoder leaves out empty members, and a missing member changes nothing here, so decoding
// into a record already in use would keep its old url or provider.
base::Status DecodeJson(json::Decoder& d, AnswerCitation* c) {
  return DecodeMembers(
      d, {Read("document_id", &c->citation.document_id),
          Read("page_index", &c->citation.page_index), Read("kind", &c->kind),
          Read("index_source_id", &c->index_source_id), Read("document_name", &c->document_name),
          Read("url", &c->url), Read("provider", &c->provider), Read("excerpts", &c->excerpts)});
}

// An empty vector becomes a null list, so Hold returns null for it. The vector is created
// non-const and only then held as const, which is what lets Own cast the const away.
ToolList::ToolList(std::vector<Tool> tools)
    : list_(tools.empty() ? nullptr : std::make_shared<std::vector<Tool>>(std::move(tools))),
      own_(true) {}

ToolList::ToolList(std::initializer_list<Tool> tools) : ToolList(std::vector<Tool>(tools)) {}

ToolList ToolList::Shared(std::shared_ptr<const std::vector<Tool>> tools) {
  // own_ stays false, so the first change copies the list even when this is its last holder: the
  // vector behind it may truly be const.
  ToolList list;
  list.list_ = std::move(tools);
  return list;
}

std::vector<Tool>& ToolList::Own() {
  // After b = a both hold one list and its count is 2, so a push to a copies first; a then holds
  // its copy alone and later pushes work in place. Replacing the list can leave earlier Tool
  // pointers dangling unless someone else holds the old one. The non-const operator[] comes
  // through here as well, so even a read can copy.
  if (!list_ || !own_ || list_.use_count() > 1) {
    list_ =
        list_ ? std::make_shared<std::vector<Tool>>(*list_) : std::make_shared<std::vector<Tool>>();
    own_ = true;
  }
  // Made here as a vector that is not const, and held by nobody else.
  return const_cast<std::vector<Tool>&>(*list_);
}

std::string Tool::Detail(std::string_view arguments) const {
  // A detail function wins over named_detail, even when it returns an empty text.
  if (detail) return detail(arguments);
  if (named_detail) return definition.name;
  return {};
}

base::Result<std::string> AnswerJSON(const Answer& answer) { return json::Marshal(answer); }

// Restores only what the JSON holds: pending, plan, documents and the other unwritten fields come
// back empty. On failure the partly read answer is dropped and only the error is returned.
base::Result<Answer> ParseAnswer(std::string_view text) {
  Answer answer;
  if (auto s = json::Decode(text, &answer, {.allow_unknown_fields = true}); !s) {
    return base::Fail(s.error());
  }
  return answer;
}

base::Error AgentError(const base::ErrorKind& code, base::Error cause) {
  // Taken in its own statement because the order of evaluating arguments is not fixed: inside the
  // call below, the text could be read after the cause had been moved from.
  std::string text = cause.Message();
  return base::Error::Caused(code, std::move(text), std::move(cause));
}

// Searches depth first: the error itself, then its cause, then the joined errors in order. The
// outermost code wins, so tool_failed wrapped around inference_failed gives "tool_failed", while
// an error without a code passes on the code of its cause.
std::string_view AgentErrorCode(const base::Error& error) {
  if (IsCode(error.kind())) return error.kind()->name();
  if (const base::Error* cause = error.cause()) {
    if (std::string_view code = AgentErrorCode(*cause); !code.empty()) return code;
  }
  for (const base::Error& e : error.joined()) {
    if (std::string_view code = AgentErrorCode(e); !code.empty()) return code;
  }
  return {};
}

}  // namespace ostrel::agent

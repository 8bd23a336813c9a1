#include "agent/join_scans.h"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "agent/checks.h"
#include "agent/run.h"
#include "base/quote.h"
#include "json/json.h"
#include "llm/content.h"
#include "toolcatalog/schema.h"

namespace ostrel::agent {

namespace {

struct JoinArgumentsJSON {
  int64_t scan_index = 0;
  std::string column;
  int64_t with_scan_index = 0;
  std::string with_column;
  std::string keep;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("scan_index", &JoinArgumentsJSON::scan_index),
                        json::Field("column", &JoinArgumentsJSON::column),
                        json::Field("with_scan_index", &JoinArgumentsJSON::with_scan_index),
                        json::Field("with_column", &JoinArgumentsJSON::with_column),
                        json::Field("keep", &JoinArgumentsJSON::keep));
  }
};

constexpr std::string_view kKeepAll = "all";
constexpr std::string_view kKeepMatched = "matched";
constexpr std::string_view kKeepUnmatched = "unmatched";
constexpr std::string_view kMatched = "matched_";
constexpr std::string_view kMatchedRows = "matched_rows";

constexpr std::string_view kDescription =
    "Pair each row of a scan of this answer with the rows of another scan whose with_column "
    "holds its column's value, such as each order with the deliveries that list its number, "
    "into a new scan. Use it whenever the answer depends on which items of one scan appear in "
    "another, such as which items have or lack a matching record, instead of comparing rows "
    "yourself. A row matches when the other scan's value contains the whole value, ignoring "
    "case, spacing and the decimal convention of numbers. keep chooses the rows: all of the "
    "first scan's rows, only matched ones, or only unmatched ones, which have no such row in the "
    "other scan's documents. The other scan's columns take the matched_ prefix and matched_rows "
    "counts each row's matches, 0 for none; every value keeps its page, and number columns are "
    "totaled exactly over distinct rows.";

toolcatalog::Schema Typed(std::string type, std::string description) {
  toolcatalog::Schema s;
  s.type = std::move(type);
  s.description = std::move(description);
  return s;
}

toolcatalog::Schema Arguments() {
  return toolcatalog::Object(
      {{"scan_index", Typed("integer", "The scan whose rows the new scan lists.")},
       {"column", Typed("string", "Its column holding the shared value, such as a number.")},
       {"with_scan_index", Typed("integer", "The scan searched for each row's value.")},
       {"with_column", Typed("string", "Its column that holds the value, alone or within text.")},
       {"keep", toolcatalog::Enum("Rows to keep; all when omitted.",
                                  {std::string(kKeepAll), std::string(kKeepMatched),
                                   std::string(kKeepUnmatched)})}},
      {"scan_index", "column", "with_scan_index", "with_column"});
}

bool HasField(const Scan& scan, std::string_view name) {
  return std::any_of(scan.fields.begin(), scan.fields.end(),
                     [&](const ScanField& f) { return f.name == name; });
}

std::string_view ValueOf(const ScanRow& row, std::string_view column) {
  auto it = row.values.find(std::string(column));
  return it == row.values.end() ? std::string_view() : std::string_view(it->second);
}

std::string Prefixed(std::string_view name) { return std::string(kMatched) + std::string(name); }

// The names of the joined scan's columns. The first scan keeps its names; "matched_rows" and
// the other scan's names with "matched_" before them follow. A name already taken (a column of
// the other scan named "rows", or a join of a joined scan) takes "_2", "_3"... until it is free,
// so no column and no value is ever overwritten.
class JoinedNames {
 public:
  explicit JoinedNames(const Scan& first) {
    for (const ScanField& f : first.fields) taken_.insert(f.name);
    for (const ScanRow& r : first.rows) {
      for (const auto& [name, value] : r.values) taken_.insert(name);
      for (const auto& [name, source] : r.sources) taken_.insert(name);
    }
    count_ = Claim(std::string(kMatchedRows));
  }

  // The name of the other scan's column `name`, claimed at its first request.
  const std::string& Matched(const std::string& name) {
    auto it = matched_.find(name);
    if (it == matched_.end()) it = matched_.emplace(name, Claim(Prefixed(name))).first;
    return it->second;
  }

  const std::string& Count() const { return count_; }

 private:
  std::string Claim(std::string name) {
    std::string free = name;
    for (int n = 2; taken_.contains(free); ++n) free = name + "_" + std::to_string(n);
    taken_.insert(free);
    return free;
  }

  std::unordered_set<std::string> taken_;
  std::unordered_map<std::string, std::string> matched_;
  std::string count_;
};

// The first-scan row with its match count and, when paired, the matched row's values and
// sources under their joined names. Matched sources without a document point to the matched
// row's own document.
ScanRow JoinedRow(const ScanRow& row, const ScanRow* matched, const std::string& count,
                  JoinedNames& names) {
  ScanRow out = row;
  out.values.emplace(names.Count(), count);
  if (matched == nullptr) return out;
  for (const auto& [name, value] : matched->values) out.values.emplace(names.Matched(name), value);
  for (const auto& [name, source] : matched->sources) {
    ScanSource s = source;
    if (s.document_id.empty()) {
      s.document_id = matched->citation.document_id;
      s.document_name = matched->document_name;
    }
    out.sources.emplace(names.Matched(name), std::move(s));
  }
  return out;
}

template <typename T>
std::optional<std::vector<T>> Concatenated(const std::optional<std::vector<T>>& a,
                                           const std::optional<std::vector<T>>& b) {
  if (!a && !b) return std::nullopt;
  std::vector<T> out;
  if (a) out.insert(out.end(), a->begin(), a->end());
  if (b) out.insert(out.end(), b->begin(), b->end());
  return out;
}

std::string OutOfRange(std::string_view name, int64_t index) {
  return std::string(name) + " " + std::to_string(index) + " is not a scan of this answer.";
}

std::string NotAColumn(std::string_view name, std::string_view column, int64_t index) {
  return std::string(name) + " " + base::Quote(column) + " is not a column of scan " +
         std::to_string(index) + ".";
}

bool IsAsciiAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Calls `f` with each maximal run of ASCII letters and digits of `s`.
template <typename F>
void ForEachRun(std::string_view s, F f) {
  for (size_t i = 0; i < s.size();) {
    if (!IsAsciiAlnum(s[i])) {
      ++i;
      continue;
    }
    size_t j = i + 1;
    while (j < s.size() && IsAsciiAlnum(s[j])) ++j;
    f(s.substr(i, j - i));
    i = j;
  }
}

// The other scan's column, normalized, with the rows that hold each run of ASCII letters and
// digits. A value found as a whole value (not inside a longer word or number) has every run of
// its own as a whole run of the text, since what borders the value there is neither a letter nor
// a digit; swapping its separators keeps its runs. So the rows of the value's rarest run are the
// only ones that can match, and only they are searched.
class SearchedColumn {
 public:
  explicit SearchedColumn(std::vector<std::string> texts) : texts_(std::move(texts)) {
    for (size_t i = 0; i < texts_.size(); ++i) {
      ForEachRun(texts_[i], [&](std::string_view run) {
        std::vector<uint32_t>& rows = runs_[run];
        if (rows.empty() || rows.back() != i) rows.push_back(static_cast<uint32_t>(i));
      });
    }
  }

  SearchedColumn(const SearchedColumn&) = delete;
  SearchedColumn& operator=(const SearchedColumn&) = delete;

  // The positions of the rows that hold the normalized value, in order; an empty value matches
  // nothing. This is ContainsValue without conversion.
  void Matching(std::string_view wanted, std::vector<size_t>* out) const {
    out->clear();
    if (wanted.empty()) return;
    const std::vector<uint32_t>* candidates = nullptr;
    bool possible = true;
    ForEachRun(wanted, [&](std::string_view run) {
      auto it = runs_.find(run);
      if (it == runs_.end()) {
        possible = false;
      } else if (candidates == nullptr || it->second.size() < candidates->size()) {
        candidates = &it->second;
      }
    });
    if (!possible) return;
    std::optional<std::string> swapped;
    if (HasDecimals(wanted)) swapped = SwappedSeparators(wanted);
    auto test = [&](size_t i) {
      if (ContainsWhole(texts_[i], wanted) || (swapped && ContainsWhole(texts_[i], *swapped))) {
        out->push_back(i);
      }
    };
    if (candidates == nullptr) {
      // No letter or digit to look up: every row is searched.
      for (size_t i = 0; i < texts_.size(); ++i) test(i);
    } else {
      for (uint32_t i : *candidates) test(i);
    }
  }

 private:
  std::vector<std::string> texts_;
  std::unordered_map<std::string_view, std::vector<uint32_t>> runs_;
};

}  // namespace

std::expected<Scan, std::string> JoinScans(const std::vector<Scan>& scans,
                                           const JoinArguments& args) {
  const int64_t n = static_cast<int64_t>(scans.size());
  if (args.scan_index < 0 || args.scan_index >= n) {
    return std::unexpected(OutOfRange("scan_index", args.scan_index));
  }
  if (args.with_scan_index < 0 || args.with_scan_index >= n) {
    return std::unexpected(OutOfRange("with_scan_index", args.with_scan_index));
  }
  if (args.scan_index == args.with_scan_index) {
    return std::unexpected(
        std::string("scan_index and with_scan_index must name two different scans."));
  }
  std::string keep = args.keep.empty() ? std::string(kKeepAll) : args.keep;
  if (keep != kKeepAll && keep != kKeepMatched && keep != kKeepUnmatched) {
    return std::unexpected("keep " + base::Quote(keep) + " must be all, matched or unmatched.");
  }
  const Scan& first = scans[static_cast<size_t>(args.scan_index)];
  const Scan& other = scans[static_cast<size_t>(args.with_scan_index)];
  if (!HasField(first, args.column)) {
    return std::unexpected(NotAColumn("column", args.column, args.scan_index));
  }
  if (!HasField(other, args.with_column)) {
    return std::unexpected(NotAColumn("with_column", args.with_column, args.with_scan_index));
  }

  Scan joined;
  joined.instruction = "Rows of scan " + std::to_string(args.scan_index) +
                       " with the rows of scan " + std::to_string(args.with_scan_index) +
                       " whose " + args.with_column + " holds their " + args.column;
  JoinedNames names(first);
  joined.fields = first.fields;
  joined.fields.push_back(ScanField{names.Count(), "text"});
  for (const ScanField& f : other.fields) joined.fields.push_back({names.Matched(f.name), f.type});
  // Values of the other scan's rows outside its columns come after them, in order of appearance.
  for (const ScanRow& r : other.rows) {
    for (const auto& [name, value] : r.values) names.Matched(name);
    for (const auto& [name, source] : r.sources) names.Matched(name);
  }

  // The other scan's column, normalized and indexed once for all the rows that search it.
  std::vector<std::string> texts;
  texts.reserve(other.rows.size());
  for (const ScanRow& r : other.rows) texts.push_back(NormalizeText(ValueOf(r, args.with_column)));
  const SearchedColumn searched(std::move(texts));

  ScanJoin join{
      JoinArguments{args.scan_index, args.column, args.with_scan_index, args.with_column, keep}, 0};
  std::vector<ScanRow> kept;
  std::vector<ScanRow> matched_rows;
  std::vector<bool> matched_before(other.rows.size(), false);
  std::vector<size_t> matches;
  for (const ScanRow& row : first.rows) {
    searched.Matching(NormalizeText(ValueOf(row, args.column)), &matches);
    if (matches.empty()) ++join.unmatched_rows;
    bool keep_row = keep == kKeepAll || (keep == kKeepMatched && !matches.empty()) ||
                    (keep == kKeepUnmatched && matches.empty());
    if (!keep_row) continue;
    kept.push_back(row);
    std::string count = std::to_string(matches.size());
    if (matches.empty()) {
      joined.rows.push_back(JoinedRow(row, nullptr, count, names));
      continue;
    }
    for (size_t i : matches) {
      joined.rows.push_back(JoinedRow(row, &other.rows[i], count, names));
      if (!matched_before[i]) {
        matched_before[i] = true;
        matched_rows.push_back(other.rows[i]);
      }
    }
  }

  joined.totals = ScanTotals(kept, first.fields, "");
  if (!matched_rows.empty()) {
    for (ScanTotal t : ScanTotals(matched_rows, other.fields, "")) {
      t.field = names.Matched(t.field);
      joined.totals.push_back(std::move(t));
    }
  }
  joined.documents = first.documents + other.documents;
  joined.unmatched = first.unmatched + other.unmatched;
  joined.failed = Concatenated(first.failed, other.failed);
  joined.rejected = Concatenated(first.rejected, other.rejected);
  joined.join = std::move(join);
  return joined;
}

Tool JoinScansTool(std::function<const std::vector<Scan>&()> scans) {
  Tool t;
  // Built once: its schema is shared by every turn's copy.
  static const toolcatalog::Definition kDefinition{.name = "join_scans",
                                                   .title = "Join scans",
                                                   .description = std::string(kDescription),
                                                   .arguments = Arguments()};
  t.definition = kDefinition;
  t.stage = std::string(kStageJoining);
  t.execute = [scans = std::move(scans)](const base::Context&,
                                         std::string_view raw) -> base::Result<ToolResult> {
    JoinArgumentsJSON args;
    if (auto s = llm::DecodeArguments(raw, &args); !s) return base::Fail(std::move(s.error()));
    auto joined =
        JoinScans(scans(), JoinArguments{args.scan_index, args.column, args.with_scan_index,
                                         args.with_column, args.keep});
    if (!joined) return Failure("invalid_arguments", "Invalid arguments: " + joined.error());
    ToolResult result;
    result.scan = std::move(*joined);
    return result;
  };
  return t;
}

}  // namespace ostrel::agent

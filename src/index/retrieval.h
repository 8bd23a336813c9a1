// The one interface through which the source tools reach documents, wherever they are kept,
// with the records that travel through it, the shared limits and the shared errors.
//
//   std::unique_ptr<index::Retrieval> r = idx->Retrieval(source_id, attached_ids);
//   auto found = r->Search(ctx, {.query = "fattura acqua"});
//   for (const index::SearchHit& hit : found->hits) { ... index::Page(hit) ... }
//
// Document ids are file ids for local documents and "cloud:" and the cloud's id for cloud
// documents; source ids are source row ids, "attachments" or "cloud:" and the cloud's id.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/types.h"
#include "base/context.h"
#include "base/error.h"
#include "companymap/companymap.h"
#include "json/json.h"
#include "llm/message.h"

namespace ostrel::index {

// Hits a search returns.
inline constexpr int kSearchLimit = 10;
// Files not read that a search reports.
inline constexpr int kMaxNotRead = 5;
// Page indices in one ReadPages call.
inline constexpr int kMaxReadPages = 5;
// Characters of document entries in one page of a listing.
inline constexpr int kIndexPageRunes = 16000;

// The prefix of every cloud document and cloud source id.
inline constexpr std::string_view kCloudPrefix = "cloud:";
inline bool IsCloudID(std::string_view id) { return id.starts_with(kCloudPrefix); }

// A span of calendar days (YYYY-MM-DD), both ends inclusive; an empty end is open.
struct Period {
  std::string date_from;
  std::string date_to;
  bool operator==(const Period&) const = default;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("date_from", &Period::date_from, json::kOmitEmpty),
                        json::Field("date_to", &Period::date_to, json::kOmitEmpty));
  }
};

struct SearchArguments {
  std::string query;
  Period period;
  std::string folder;  // text the document's folder must contain
  bool operator==(const SearchArguments&) const = default;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("query", &SearchArguments::query),
                        json::Embed(&SearchArguments::period),
                        json::Field("folder", &SearchArguments::folder, json::kOmitEmpty));
  }
};

struct IndexArguments {
  std::string source_id;
  int32_t offset = 0;
  Period period;
  std::string text;  // words every listed document must show
  bool operator==(const IndexArguments&) const = default;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("source_id", &IndexArguments::source_id),
                        json::Field("offset", &IndexArguments::offset),
                        json::Embed(&IndexArguments::period),
                        json::Field("text", &IndexArguments::text, json::kOmitEmpty));
  }
};

// The arguments of a query over document cards; every key left out when empty.
struct FindArguments {
  std::string type;
  std::string party;
  std::string party_role;
  std::string text;
  std::string folder;
  Period period;
  std::string deadline_from;
  std::string deadline_to;
  std::string group_by;
  bool operator==(const FindArguments&) const = default;
  static constexpr auto JsonFields() {
    return json::Fields(
        json::Field("type", &FindArguments::type, json::kOmitEmpty),
        json::Field("party", &FindArguments::party, json::kOmitEmpty),
        json::Field("party_role", &FindArguments::party_role, json::kOmitEmpty),
        json::Field("text", &FindArguments::text, json::kOmitEmpty),
        json::Field("folder", &FindArguments::folder, json::kOmitEmpty),
        json::Embed(&FindArguments::period),
        json::Field("deadline_from", &FindArguments::deadline_from, json::kOmitEmpty),
        json::Field("deadline_to", &FindArguments::deadline_to, json::kOmitEmpty),
        json::Field("group_by", &FindArguments::group_by, json::kOmitEmpty));
  }
};

// The arguments of an entity query.
struct EntityArguments {
  std::string name;          // empty: the user's own organization
  companymap::Identity own;  // filled by the tool; never in JSON
  bool operator==(const EntityArguments&) const = default;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("name", &EntityArguments::name, json::kOmitEmpty));
  }
};

// Whether every given day of the period is a calendar day and the first is not after the last.
bool ValidPeriod(const Period& period);

// One page found by a search.
struct SearchHit {
  std::string source_id;
  std::string document_id;
  std::string name;
  std::string folder;
  int32_t page_index = 0;
  int32_t page_count = 0;
  std::string type;
  std::string date;   // the document's own day
  std::string added;  // the day the file was last modified
  std::string excerpt;
  std::string passage;  // for reranking; never in JSON
  std::string location;
  std::string provider;
  std::string url;
  bool operator==(const SearchHit&) const = default;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("source_id", &SearchHit::source_id),
                        json::Field("document_id", &SearchHit::document_id),
                        json::Field("name", &SearchHit::name),
                        json::Field("folder", &SearchHit::folder, json::kOmitEmpty),
                        json::Field("page_index", &SearchHit::page_index),
                        json::Field("page_count", &SearchHit::page_count),
                        json::Field("type", &SearchHit::type, json::kOmitEmpty),
                        json::Field("date", &SearchHit::date, json::kOmitEmpty),
                        json::Field("added", &SearchHit::added, json::kOmitEmpty),
                        json::Field("excerpt", &SearchHit::excerpt, json::kOmitEmpty),
                        json::Field("location", &SearchHit::location, json::kOmitEmpty),
                        json::Field("provider", &SearchHit::provider, json::kOmitEmpty),
                        json::Field("url", &SearchHit::url, json::kOmitEmpty));
  }
};

// The text split at runs of Unicode white space, without empty words.
std::vector<std::string> QueryWords(std::string_view text);

// The hit as a page of the index, for the evidence of a search.
agent::SourcePage Page(const SearchHit& hit);

// A file whose name matches a search but whose text could not be read.
struct NotRead {
  std::string name;
  std::string folder;
  std::string reason;
  bool operator==(const NotRead&) const = default;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("name", &NotRead::name),
                        json::Field("folder", &NotRead::folder),
                        json::Field("reason", &NotRead::reason));
  }
};

// A location, or part of one, that gave no answer.
inline constexpr std::string_view kSkippedTimeout = "timeout";
inline constexpr std::string_view kSkippedFailed = "failed";
struct Skipped {
  std::string location;
  std::string reason;  // kSkippedTimeout or kSkippedFailed
  bool operator==(const Skipped&) const = default;
};

struct SearchResults {
  std::vector<SearchHit> hits;  // best first
  std::vector<NotRead> not_read;
  std::vector<Skipped> skipped;
};

// One document a card query matched.
struct Match {
  agent::ScanRow row;
  std::string file;  // the content key that copies of one file share
  std::string path;  // folder and name joined by "/"
};

// What a card query returns.
struct FoundDocuments {
  agent::Scan scan;
  std::vector<Match> matches;
  std::vector<agent::Citation> evidence;  // the pages the rows rest on, each once
  std::vector<Skipped> skipped;
  int64_t undated = 0;  // left out of a dated query for having no date
  bool truncated = false;
};

// A picture taken from a page.
struct Figure {
  std::string id;
  llm::Image image;
  bool operator==(const Figure&) const = default;
};

// A source that a question may search.
struct Searchable {
  std::string id;
  std::string name;
  bool indexing = false;  // some of its documents are still being read
  bool operator==(const Searchable&) const = default;
};

// A page index outside the document, or a list of page indices that cannot be read together.
// Found through any wrapping by PageRangeCount.
inline constexpr base::ErrorKind kErrPageRange{"document page index is out of range"};
base::Error PageRangeError(int32_t page_count);
// The page count a PageRangeError carries, when err is or wraps one.
std::optional<int32_t> PageRangeCount(const base::Error& err);

// Every operation takes the caller's context first, which bounds the whole call. Ids of another
// location and unknown ids give kErrNotFound.
class Retrieval {
 public:
  virtual ~Retrieval() = default;
  // One compact JSON object that describes the document, with at least its "document_id".
  virtual base::Result<std::string> Document(const base::Context& ctx,
                                             std::string_view document_id) = 0;
  // The figures of one page.
  virtual base::Result<std::vector<Figure>> Figures(const base::Context& ctx,
                                                    std::string_view document_id,
                                                    int32_t page_index) = 0;
  // One page of a source's document listing: a compact JSON object with "documents" and
  // "next_offset" (left out on the last page).
  virtual base::Result<std::string> Index(const base::Context& ctx,
                                          const IndexArguments& arguments) = 0;
  // The pages asked, as pages of kind "index".
  virtual base::Result<std::vector<agent::SourcePage>> ReadPages(
      const base::Context& ctx, std::string_view document_id,
      const std::vector<int32_t>& page_indices) = 0;
  // The relations of the entities a name designates (the own organization for an empty
  // name), one scan row each.
  virtual base::Result<FoundDocuments> Entity(const base::Context& ctx,
                                              const EntityArguments& arguments) = 0;
  // Every document whose card matches, newest first, as a scan with exact totals.
  virtual base::Result<FoundDocuments> FindDocuments(const base::Context& ctx,
                                                     const FindArguments& arguments) = 0;
  // At most kSearchLimit hits and kMaxNotRead files not read.
  virtual base::Result<SearchResults> Search(const base::Context& ctx,
                                             const SearchArguments& arguments) = 0;
};

}  // namespace ostrel::index

// The local index offered to one turn as a Retrieval: bound to one source, or to every source
// together with the files attached to the conversation, or to those files alone.
//
//   auto r = index::Bind(idx, /*source=*/"", attached_ids);
//   auto found = r->Search(ctx, {.query = "fattura acqua", .period = {.date_from = "2024-01-01"}});
//
// One per turn, never shared between turns; it holds no state between calls.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "db/db.h"
#include "index/index.h"
#include "index/retrieval.h"

namespace ostrel::index {

// The first and last Unix millisecond of the period's days in local time: 0 for an empty or
// invalid first day, 2^62 for an empty or invalid last day.
std::pair<int64_t, int64_t> PeriodRange(const Period& period);
// The calendar day (YYYY-MM-DD) of a Unix millisecond in local time.
std::string LocalDay(int64_t millis);

// The FTS5 phrase of a text: in double quotes, inner double quotes doubled.
std::string FtsPhrase(std::string_view text);
// Each word of the query with its stems, as one FTS5 query over pages_fts; empty for no words.
std::string FtsQuery(std::string_view query);
// Each word of the query as a phrase, joined by OR; empty for no words.
std::string NameQuery(std::string_view query);

// The sources a question may search: every accepted source, named by its folder's last element.
base::Result<std::vector<Searchable>> SearchableSources(const base::Context& ctx, Index& index);

// The index as a Retrieval over the bound source (empty: all sources and the attached files;
// kAttachmentsSource: the attached files alone). Reads nothing.
std::unique_ptr<Retrieval> Bind(std::shared_ptr<Index> index, std::string source,
                                std::vector<std::string> attached);

// The local retrieval; made by Bind.
class Local : public Retrieval {
 public:
  Local(std::shared_ptr<index::Index> index, std::string source, std::vector<std::string> attached);

  base::Result<std::string> Document(const base::Context& ctx,
                                     std::string_view document_id) override;
  base::Result<std::vector<Figure>> Figures(const base::Context& ctx, std::string_view document_id,
                                            int32_t page_index) override;
  base::Result<std::string> Index(const base::Context& ctx,
                                  const IndexArguments& arguments) override;
  base::Result<std::vector<agent::SourcePage>> ReadPages(
      const base::Context& ctx, std::string_view document_id,
      const std::vector<int32_t>& page_indices) override;
  base::Result<SearchResults> Search(const base::Context& ctx,
                                     const SearchArguments& arguments) override;
  base::Result<FoundDocuments> Entity(const base::Context& ctx,
                                      const EntityArguments& arguments) override;
  base::Result<FoundDocuments> FindDocuments(const base::Context& ctx,
                                             const FindArguments& arguments) override;

  // The candidate lists of a search and their fusion, best first.
  struct Ranking {
    std::vector<int64_t> lexical;                   // page ids by bm25
    std::vector<int64_t> semantic;                  // page ids by their best chunk's similarity
    std::vector<std::string> named;                 // file ids by bm25 of name and folder
    std::vector<std::pair<double, int64_t>> fused;  // (score, page id)
  };
  base::Result<Ranking> Rank(const base::Context& ctx, const SearchArguments& arguments);

  // The scope condition over files under the alias f, with its four arguments to bind after
  // the statement's earlier ones.
  static constexpr std::string_view kScope =
      "((f.source_id != 'attachments' AND (? = '' OR ? = f.source_id)) OR "
      "(f.id IN (SELECT value FROM json_each(?)) AND ? IN ('', 'attachments')))";
  // Binds the scope's arguments from parameter first on.
  void BindScope(db::Statement& q, int first) const;
  const std::string& source() const { return source_; }

 private:
  base::Result<std::vector<int64_t>> Lexical(db::Conn& c, const SearchArguments& a,
                                             std::pair<int64_t, int64_t> range,
                                             const std::string& folder);
  base::Result<std::vector<int64_t>> Semantic(const base::Context& ctx, const SearchArguments& a,
                                              std::pair<int64_t, int64_t> range,
                                              const std::string& folder);
  base::Result<std::vector<std::string>> Named(db::Conn& c, const std::string& name_query,
                                               std::pair<int64_t, int64_t> range,
                                               const std::string& folder);
  base::Result<std::vector<NotRead>> FilesNotRead(db::Conn& c, const std::string& name_query,
                                                  const std::string& folder);

  std::shared_ptr<index::Index> index_;
  std::string source_;
  std::string attached_json_;
};

}  // namespace ostrel::index

// The source tools of one answer over any Retrieval: the source index, search, document cards,
// original pages, card queries and entities, with the prompt that tells the model how to use
// them and the page budget of the answer.
//
//   agent::Toolset tools = index::Toolset(retrieval, {.sources = searchable, .own = identity});
//
// A toolset serves one answer; its page budget and the pages read start empty with it.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "agent/types.h"
#include "companymap/companymap.h"
#include "index/page_budget.h"
#include "index/profile.h"
#include "index/retrieval.h"

namespace ostrel::index {

struct ToolsetOptions {
  std::vector<Searchable> sources;  // offered for this question, in order
  Profile profile;                  // its identity finds the own organization for get_entity
  std::string company;              // the company summary; empty for none
  std::string question;             // searched by the prefetch
  bool prefetch = false;            // read the best pages before the first model call
  bool vision = false;              // the answering model reads images: adds the figures tool
};

// Figures viewed in one answer.
inline constexpr int kMaxTurnFigures = 4;

// The pages a search may read before the first model call, and the documents they come from.
inline constexpr size_t kPrefetchPageReads = 8;
inline constexpr size_t kPrefetchDocuments = 5;

// The pages read_document_pages returned in this answer.
using PagesRead = std::set<agent::Citation>;

// The toolset: get_source_index, search_sources, get_document, read_document_pages,
// find_documents and get_entity, in this order.
agent::Toolset Toolset(std::shared_ptr<Retrieval> retrieval, const ToolsetOptions& options);

// The note on the sources offered, the first part of the toolset's context.
std::string SelectedNote(const std::vector<Searchable>& sources);
// The note of a search on files not read and locations skipped; empty when nothing applies.
std::string SearchNote(const SearchResults& results);
// The note naming the skipped locations; empty for none.
std::string SkippedNote(const std::vector<Skipped>& skipped);

// The single tools, for the toolset and the prefetch. A null budget refuses nothing.
agent::Tool IndexTool(std::shared_ptr<Retrieval> retrieval);
// The chooser, given a search's hits, returns the pages that will be read; their hits lose
// their excerpts.
using PageChooser = std::function<std::vector<agent::Citation>(const std::vector<SearchHit>&)>;
agent::Tool SearchTool(std::shared_ptr<Retrieval> retrieval, PageChooser chooser = nullptr);

// The pages a prefetch reads of a search's hits, in reading order: the first four hits, the
// neighbours of the first two, then the rest, at most 8 pages of 5 documents.
std::vector<agent::Citation> PrefetchPages(const std::vector<SearchHit>& hits);
// Searches the question and reads the chosen pages, one call each, through the caller.
base::Status Prefetch(const agent::ToolCaller& call, std::shared_ptr<Retrieval> retrieval,
                      const agent::Tool& read_tool, const std::string& question);
agent::Tool DocumentTool(std::shared_ptr<Retrieval> retrieval);
agent::Tool ReadPagesTool(std::shared_ptr<Retrieval> retrieval, std::shared_ptr<PageBudget> budget,
                          std::shared_ptr<PagesRead> pages_read);
agent::Tool FindTool(std::shared_ptr<Retrieval> retrieval);
// view_document_figures over the pages read; viewed counts the figures shown in the answer.
agent::Tool ViewFiguresTool(std::shared_ptr<Retrieval> retrieval,
                            std::shared_ptr<const PagesRead> pages_read,
                            std::shared_ptr<int> viewed);
agent::Tool EntityTool(std::shared_ptr<Retrieval> retrieval, companymap::Identity own);

}  // namespace ostrel::index

// The pages one answer may read through a read tool, and the argument rules of the source
// tools. Each toolset makes a budget of its own; an absent budget (null) refuses nothing.
//
//   index::PageBudget budget;
//   if (auto refused = index::Refuses(&budget, indices.size())) return *refused;
//   ... read ...
//   result.note = index::Spend(&budget, indices.size());
#pragma once

#include <optional>
#include <string>

#include "agent/types.h"
#include "index/retrieval.h"

namespace ostrel::index {

// Pages read by a read tool in one answer.
inline constexpr int kMaxTurnReadPages = 10;
inline constexpr int kMaxPageIndex = 10'000'000;
inline constexpr int kMaxIndexOffset = 10'000'000;
inline constexpr size_t kMaxIndexTextRunes = 200;
inline constexpr size_t kMaxSearchQueryRunes = 500;
inline constexpr size_t kMaxSearchFolder = 500;

struct PageBudget {
  int read = 0;  // pages asked for by the calls let through
};

// The failure result "page_limit" when the call's pages do not fit the budget.
std::optional<agent::ToolResult> Refuses(const PageBudget* budget, int count);
// Counts the call's pages; the note that tells the model what is left, empty without a budget.
std::string Spend(PageBudget* budget, int count);

// The argument rules of get_source_index and search_sources.
bool ValidIndex(const IndexArguments& arguments);
bool ValidSearch(const SearchArguments& arguments);

}  // namespace ostrel::index

// The page budget of an answer and the argument rules of the source tools.
#include "index/page_budget.h"

#include "agent/run.h"
#include "base/utf8.h"
#include "runes/runes.h"

namespace ostrel::index {

namespace {

constexpr std::string_view kAllPagesRead =
    "This answer has read all the pages it may. Answer from the pages already read, and say so "
    "if they cover only part of what was asked.";

}  // namespace

// Only checks and changes nothing; the pages are counted by Spend once the call is let through.
std::optional<agent::ToolResult> Refuses(const PageBudget* budget, int count) {
  // Reaching the limit exactly is allowed: with 8 read, 2 more fit and 3 are refused.
  if (budget == nullptr || budget->read + count <= kMaxTurnReadPages) return std::nullopt;
  int left = kMaxTurnReadPages - budget->read;
  std::string message = left > 0 ? "Only " + std::to_string(left) +
                                       " more pages may be read in this answer; request at most "
                                       "that many."
                                 : std::string(kAllPagesRead);
  return agent::Failure("page_limit", message);
}

// Does not check the limit itself, so Refuses must be asked first with the same count.
std::string Spend(PageBudget* budget, int count) {
  if (budget == nullptr) return "";
  budget->read += count;
  if (budget->read >= kMaxTurnReadPages) return std::string(kAllPagesRead);
  return "This answer may read " + std::to_string(kMaxTurnReadPages - budget->read) +
         " more pages.";
}

// Both ends of the offset range are valid. The source id is not checked here, so an unknown one
// passes.
bool ValidIndex(const IndexArguments& a) {
  return a.offset >= 0 && a.offset <= kMaxIndexOffset && ValidPeriod(a.period) &&
         base::RuneCount(a.text) <= kMaxIndexTextRunes;
}

bool ValidSearch(const SearchArguments& a) {
  // The query is measured without its surrounding white space, so a blank one counts as empty; the
  // folder below is measured as given.
  size_t query = base::RuneCount(runes::TrimSpace(a.query));
  return query >= 1 && query <= kMaxSearchQueryRunes && ValidPeriod(a.period) &&
         base::RuneCount(a.folder) <= kMaxSearchFolder;
}

}  // namespace ostrel::index

// Value grounding: the numbers, dates and identifiers of a block that cites pages are tied to the
// passages that state them, as value links "[value](#value-c-e)" naming the citation and the
// excerpt. An identifier that also stands in a few other documents ties those documents too.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/types.h"
#include "agent/views.h"

namespace ostrel::agent {

// A plain number needs this many digits, or decimals, to be linked.
inline constexpr size_t kMinNumberDigits = 3;
// An identifier found in more documents than this ties no further documents.
inline constexpr size_t kMaxIdentifierDocuments = 4;

// A page made ready for value search: its passages, their plain texts and its notation.
struct SearchablePage {
  SourcePage page;
  std::vector<SourcePassage> passages;
  std::vector<std::string> plain;  // one per passage
  std::string notation;            // ".", "," or empty
};

SearchablePage MakeSearchable(const SourcePage& page);

// Where a value stands: the first passage of a page that holds it.
struct ValueSource {
  const SearchablePage* page = nullptr;
  const SourcePassage* passage = nullptr;
  std::string_view plain;  // the passage's plain text
  bool converted = false;  // the page writes numbers in the other notation than the answer
};

// Cites a page with one passage in the block being built; the citation number is -1 when the
// page cannot be cited.
using CiteFunction = std::function<std::pair<int64_t, int64_t>(const SourcePage& page,
                                                               const SourcePassage& passage)>;

// True when both notations are set and differ.
bool OtherNotations(std::string_view one, std::string_view other);

// The pages without repeats (by citation), the first kept, in order.
std::vector<SourcePage> UniquePages(std::span<const SourcePage> pages);

// At most one source per page, in page order. With `documents`, the search stops once the
// sources span that many documents (what comes after is never used).
std::vector<ValueSource> ValueSources(std::string_view value,
                                      std::span<const SearchablePage* const> pages,
                                      std::string_view notation,
                                      size_t documents = static_cast<size_t>(-1));

// The first source of each further document, unless the value stands in more than
// kMaxIdentifierDocuments documents, when none.
std::vector<ValueSource> OtherDocuments(std::span<const ValueSource> sources);

// The text with the values found in the cited pages wrapped in value marks "{{v: value}}".
std::string MarkValues(std::string_view text, std::span<const SearchablePage* const> cited,
                       std::string_view notation);

// A page and passage that an identifier ties to the block, cited without a link.
struct RelatedSource {
  SourcePage page;
  SourcePassage passage;
};

struct ReferencedValues {
  std::string text;  // with value links
  std::vector<RelatedSource> related;
};

// Resolves every value mark of the text against the pages (repeats are dropped): a value found
// becomes a value link to its first source, cited through `cite`; one not found stays plain.
ReferencedValues ReferenceValues(std::string_view text, std::string_view notation,
                                 std::span<const SearchablePage* const> pages,
                                 const CiteFunction& cite);

}  // namespace ostrel::agent

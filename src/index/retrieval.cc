// The shared parts of the retrieval vocabulary: pages of hits and the page range error.
#include "index/retrieval.h"

#include <charconv>

#include "base/utf8.h"
#include "ingest/card.h"
#include "runes/runes.h"

namespace ostrel::index {

namespace {

// The cause that carries a page range error's page count, as decimal text.
constexpr base::ErrorKind kPageCount{"page count"};

}  // namespace

std::vector<std::string> QueryWords(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  while (!text.empty()) {
    // The size counts bytes, so a character of several bytes is copied and skipped whole.
    auto d = base::DecodeRune(text);
    if (runes::IsSpace(d.rune)) {
      if (!word.empty()) words.push_back(std::move(word));
      // A moved-from string has no specified content, so the clear is what makes the next word
      // start empty.
      word.clear();
    } else {
      word.append(text.substr(0, d.size));
    }
    text.remove_prefix(d.size);
  }
  // The last word has no space after it to push it: "a  b" stores "a" in the loop and "b" here.
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

bool ValidPeriod(const Period& period) {
  if (!period.date_from.empty() && !ingest::ValidDay(period.date_from)) return false;
  if (!period.date_to.empty() && !ingest::ValidDay(period.date_to)) return false;
  // Days written YYYY-MM-DD sort as text in calendar order: "2024-09-30" comes before
  // "2024-10-01". Equal ends make a valid period of one day.
  return period.date_from.empty() || period.date_to.empty() || period.date_from <= period.date_to;
}

agent::SourcePage Page(const SearchHit& hit) {
  agent::SourcePage page;
  page.kind = std::string(agent::kSourceIndex);
  page.citation = {hit.document_id, hit.page_index};
  page.document_name = hit.name;
  page.url = hit.url;
  page.provider = hit.provider;
  return page;
}

base::Error PageRangeError(int32_t page_count) {
  return base::Error::Caused(kErrPageRange, std::string(kErrPageRange.name()),
                             base::Error(kPageCount, std::to_string(page_count)));
}

// Checks the error itself, then its joined errors, then its cause, each recursively; the first
// count found wins.
std::optional<int32_t> PageRangeCount(const base::Error& err) {
  // Kinds are compared by address, so another kind with the same text does not match.
  if (err.kind() == &kErrPageRange && err.cause() && err.cause()->kind() == &kPageCount) {
    std::string text = err.cause()->Message();
    int32_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // The whole text must be a number: "12" gives 12, while trailing characters make the search go
    // on.
    if (ec == std::errc() && end == text.data() + text.size()) return n;
  }
  for (const base::Error& joined : err.joined()) {
    if (auto n = PageRangeCount(joined)) return n;
  }
  if (err.cause()) return PageRangeCount(*err.cause());
  return std::nullopt;
}

}  // namespace ostrel::index

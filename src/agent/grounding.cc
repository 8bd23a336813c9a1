/*
 * Ties values in a text to the page passages that hold them. MakeSearchable prepares each page
 * once, MarkValues wraps values found on the cited pages in "{{v: ...}}" marks, and
 * ReferenceValues turns marks into links or back into plain text. Both look values up through
 * ValueSources, whose results point into the searchable pages, so those pages must stay alive and
 * unmoved while the results are used.
 */
#include "agent/grounding.h"

#include <re2/re2.h>

#include <set>

#include "agent/checks.h"
#include "agent/numbers.h"
#include "base/unicode.h"
#include "base/utf8.h"

namespace ostrel::agent {

namespace {

// The group is lazy, so spaces before the closing braces stay out of the value. Braces inside are
// refused, which keeps one match from running into the next mark.
const RE2& MarkedValue() {
  static const RE2 re(R"(\{\{v:\s*([^{}]*?)\s*\}\})");
  return re;
}

bool HasDigit(std::string_view s) {
  while (!s.empty()) {
    base::DecodedRune r = base::DecodeRune(s);
    if (base::IsDigit(r.rune)) return true;
    s.remove_prefix(r.size);
  }
  return false;
}

// Whether a word's value may be linked at all, before any page is searched.
bool Linkable(std::string_view core, std::string_view value) {
  // Tested on the word as written: digits inside a web address are not a value to link.
  if (core.find("://") != std::string_view::npos) return false;
  if (!HasDigit(value)) return false;
  // Identifiers come first, so the length and year tests for numbers do not apply to them.
  if (IsIdentifier(value)) return true;
  if (IsNumber(value)) {
    // Short whole numbers turn up on pages by chance. Decimals make even a short number
    // distinctive enough to link.
    if (Digits(value) < static_cast<int>(kMinNumberDigits) && !HasDecimals(value)) return false;
    return !IsYear(value);
  }
  return IsFullDate(value);
}

}  // namespace

SearchablePage MakeSearchable(const SourcePage& page) {
  SearchablePage s;
  s.page = page;
  s.passages = PagePassages(page.markdown);
  s.plain.reserve(s.passages.size());
  // plain[i] is the plain form of passages[i]. ValueSources uses one index for both, so the two
  // must stay the same length and in the same order.
  for (const SourcePassage& p : s.passages) s.plain.push_back(PlainValue(p.text));
  s.notation = std::string(NumberNotation(page.markdown));
  return s;
}

// An empty notation on either side counts as no difference, so a value is treated as converted
// only when both are known.
bool OtherNotations(std::string_view one, std::string_view other) {
  return !one.empty() && !other.empty() && one != other;
}

std::vector<SourcePage> UniquePages(std::span<const SourcePage> pages) {
  std::vector<SourcePage> out;
  std::set<Citation> seen;
  for (const SourcePage& p : pages) {
    if (seen.insert(p.citation).second) out.push_back(p);
  }
  return out;
}

// Gives at most one source per page, its first matching passage, in page order, and stops once
// `documents` distinct documents have matched. Several pages of one document can all be returned:
// if A1, A2 and B1 all match and the limit is 2, there are three sources.
std::vector<ValueSource> ValueSources(std::string_view value,
                                      std::span<const SearchablePage* const> pages,
                                      std::string_view notation, size_t documents) {
  std::vector<ValueSource> out;
  if (value.empty() || documents == 0) return out;
  std::set<std::string_view> seen;
  // A passage holding neither the value nor its swapped form cannot hold it in any way; most
  // passages are passed over by this search alone.
  const std::string swapped = SwappedSeparators(value);
  for (const SearchablePage* page : pages) {
    const bool converted = OtherNotations(page->notation, notation);
    for (size_t i = 0; i < page->passages.size(); ++i) {
      const std::string& plain = page->plain[i];
      if (plain.find(value) == std::string::npos && plain.find(swapped) == std::string::npos) {
        continue;
      }
      if (ContainsValue(plain, value, converted)) {
        out.push_back(ValueSource{page, &page->passages[i], page->plain[i], converted});
        break;
      }
    }
    // The back of out belongs to this page only if the page matched. Further pages of a document
    // already seen do not move the count toward the limit.
    if (!out.empty() && out.back().page == page &&
        seen.insert(page->page.citation.document_id).second && seen.size() >= documents) {
      break;
    }
  }
  return out;
}

std::vector<ValueSource> OtherDocuments(std::span<const ValueSource> sources) {
  std::vector<ValueSource> others;
  if (sources.empty()) return others;
  std::set<std::string_view> seen = {sources[0].page->page.citation.document_id};
  for (const ValueSource& s : sources.subspan(1)) {
    if (seen.insert(s.page->page.citation.document_id).second) others.push_back(s);
  }
  // An identifier found in too many documents ties none of them together, so the whole list is
  // dropped rather than cut short.
  if (seen.size() > kMaxIdentifierDocuments) others.clear();
  return others;
}

std::string MarkValues(std::string_view text, std::span<const SearchablePage* const> cited,
                       std::string_view notation) {
  if (cited.empty()) return std::string(text);
  // Marks already in the text (the model may write them) are left as they are: marking their
  // value again would leave a broken mark around the link.
  std::vector<std::pair<size_t, size_t>> marks;
  {
    re2::StringPiece in(text.data(), text.size());
    re2::StringPiece whole;
    // FindAndConsume returns groups, not the full match, so the pattern is wrapped in one more
    // group to give the position of the whole mark.
    static const RE2 kWholeMark("(" + MarkedValue().pattern() + ")");
    while (RE2::FindAndConsume(&in, kWholeMark, &whole)) {
      const auto start = static_cast<size_t>(whole.data() - text.data());
      marks.emplace_back(start, start + whole.size());
    }
  }
  std::string out;
  out.reserve(text.size() + 16);
  size_t done = 0;
  // Words and marks both come in text order, so this index only moves forward and the marks are
  // walked once.
  size_t next_mark = 0;
  re2::StringPiece in(text.data(), text.size());
  re2::StringPiece match;
  while (RE2::FindAndConsume(&in, ValueWordPattern(), &match)) {
    std::string_view word(match.data(), match.size());
    // The matches are views into text, so subtracting pointers gives offsets.
    const size_t at = static_cast<size_t>(word.data() - text.data());
    while (next_mark < marks.size() && marks[next_mark].second <= at) ++next_mark;
    if (next_mark < marks.size() && marks[next_mark].first < at + word.size()) continue;
    std::string_view core = ValueCore(word);
    if (core.empty()) continue;
    std::string value = PlainValue(core);
    if (!Linkable(core, value)) continue;
    // Only whether a source exists matters here, so one document is enough. ReferenceValues
    // searches again when it makes the link.
    if (ValueSources(value, cited, notation, 1).empty()) continue;
    const size_t core_at = at + static_cast<size_t>(core.data() - word.data());
    // Copies everything since the last mark, including words passed over by continue, which leave
    // done unchanged. Only the core is wrapped; the rest of the word stays outside the mark.
    out.append(text.substr(done, core_at - done));
    out.append("{{v: ").append(core).append("}}");
    done = core_at + core.size();
  }
  out.append(text.substr(done));
  return out;
}

ReferencedValues ReferenceValues(std::string_view text, std::string_view notation,
                                 std::span<const SearchablePage* const> pages,
                                 const CiteFunction& cite) {
  ReferencedValues result;
  re2::StringPiece in(text.data(), text.size());
  // Most blocks have no mark: a search for its opening is cheaper than the pattern.
  if (text.find("{{v:") == std::string_view::npos || !RE2::PartialMatch(in, MarkedValue())) {
    result.text = std::string(text);
    return result;
  }
  std::vector<const SearchablePage*> unique;
  {
    // A page given twice would otherwise be searched twice and could return the same source again.
    std::set<Citation> seen;
    for (const SearchablePage* p : pages) {
      if (seen.insert(p->page.citation).second) unique.push_back(p);
    }
  }
  std::string& out = result.text;
  size_t done = 0;
  size_t pos = 0;
  re2::StringPiece groups[2];
  while (pos <= text.size() &&
         MarkedValue().Match(in, pos, text.size(), RE2::UNANCHORED, groups, 2)) {
    const size_t start = static_cast<size_t>(groups[0].data() - text.data());
    const size_t end = start + groups[0].size();
    std::string_view x(groups[1].data(), groups[1].size());
    out.append(text.substr(done, start - done));
    done = end;
    pos = end;
    std::string value = PlainValue(x);
    // Only the first source is used, and for an identifier the first of each document up to
    // one past the most that it may tie.
    const size_t documents = IsIdentifier(value) ? kMaxIdentifierDocuments + 1 : 1;
    std::vector<ValueSource> sources = ValueSources(value, unique, notation, documents);
    // No page holds the value: the braces go and the text inside stays as it was written.
    if (sources.empty()) {
      out.append(x);
      continue;
    }
    const ValueSource& first = sources[0];
    std::string shown(x);
    // The page uses the other notation yet holds the value exactly as the text has it, so the text
    // took over the page's separators. They are swapped to fit the text's own notation.
    if (first.converted && IsNumber(value) && ContainsWhole(first.plain, value)) {
      shown = SwappedSeparators(shown);
    }
    auto [citation, excerpt] = cite(first.page->page, *first.passage);
    if (IsIdentifier(value)) {
      for (const ValueSource& s : OtherDocuments(sources)) {
        result.related.push_back(RelatedSource{s.page->page, *s.passage});
      }
    }
    // A value with a line break could not be read back as a link, so it stays plain too.
    if (citation < 0 || shown.find_first_of("[]|\n") != std::string::npos) {
      out.append(shown);
      continue;
    }
    // The value "1,250.00" with citation 2 and excerpt 0 becomes "[1,250.00](#value-2-0)".
    out.append("[").append(shown).append("](#value-");
    out.append(std::to_string(citation)).append("-").append(std::to_string(excerpt)).append(")");
  }
  out.append(text.substr(done));
  return result;
}

}  // namespace ostrel::agent

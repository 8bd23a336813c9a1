/*
 * Builds an answer one block at a time: Add resolves a block's markers against the evidence,
 * strips them, links values, checks calculations and appends the result to answer_. Blocks hold
 * only indexes into answer_.citations and answer_.scans; page_numbers_ and scan_numbers_ remember
 * the index of each page and scan, so a second mention reuses it. Result copies the answer, while
 * Lend moves it out, and Restore has to bring it back before the next Add because the index maps
 * stay in the builder. The free functions at the end render blocks as text and strip leftover
 * markers, and Add shares their helpers.
 */
#include "agent/builder.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <utility>
#include <vector>

#include "agent/checks.h"
#include "agent/grounding.h"
#include "agent/language.h"
#include "agent/numbers.h"
#include "agent/views.h"
#include "base/unicode.h"
#include "runes/runes.h"

namespace ostrel::agent {

namespace {

// Group 1 is the document name, group 2 the page number. The name is matched lazily so that the
// optional comma stays out of it: "[Offerta.pdf, pag. 2]" gives "Offerta.pdf" and "2".
const RE2& NamedMarker() {
  static const RE2 re(R"((?i)\[([^\[\]\n]{1,160}?),?\s+(?:p|pp|pg|pag|page|pagina)\.?\s*(\d+)\])");
  return re;
}

// Whether the text may hold a match of NamedMarker: a "]" after digits, an optional "." and
// blanks, one of its page words, and a blank before that word.
bool MayNamePage(std::string_view text) {
  // The same blanks as RE2's \s: a smaller set would make this filter reject text that the pattern
  // accepts.
  static constexpr std::string_view kWords[] = {"p", "pp", "pg", "pag", "page", "pagina"};
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
  for (size_t close = text.find(']'); close != std::string_view::npos;
       close = text.find(']', close + 1)) {
    // Reads the pattern backwards from the "]". In "[Offerta, pag. 2]" i moves over "2", the blank
    // and the ".", and stops just after "pag". A true result is no promise of a match, since the
    // "[" and the name are not looked at.
    size_t i = close;
    while (i > 0 && text[i - 1] >= '0' && text[i - 1] <= '9') --i;
    if (i == close) continue;
    while (i > 0 && space(text[i - 1])) --i;
    if (i > 0 && text[i - 1] == '.') --i;
    // Every page word ends in one of these: most "]" (of "[S1:2]", say) are ruled out here.
    if (i == 0) continue;
    // Setting bit 0x20 turns an ASCII capital into its small letter, and only "P" and "p" give
    // "p".
    if (const char last = static_cast<char>(text[i - 1] | 0x20);
        last != 'p' && last != 'g' && last != 'e' && last != 'a') {
      continue;
    }
    for (std::string_view w : kWords) {
      // i is the end of the word, so the word and the blank before it need w.size() + 1
      // characters; without this test the subtraction would wrap below zero. The blank also keeps
      // "p" from matching the end of "pp".
      if (i < w.size() + 1 || !space(text[i - w.size() - 1])) continue;
      std::string_view got = text.substr(i - w.size(), w.size());
      bool same = true;
      for (size_t k = 0; k < w.size(); ++k) {
        if ((got[k] | 0x20) != w[k]) same = false;
      }
      if (same) return true;
    }
  }
  return false;
}

// Matches a whole run of adjacent markers with the blanks before them, so "Scan [scan 1, row 4][2]
// and" loses both in one match. Group 1 is set only when "(" follows, which means that the last
// bracket is a link label. A digit has to follow the "S", so "[Sales]" does not match.
const RE2& StrayMarkers() {
  static const RE2 re(
      R"((?:[ \t]*\[(?:[0-9]+|\s*(?:S|scan\s*:?\s*)\d+\b[^\[\]\n]{0,40})\])+(\()?)");
  return re;
}

// The fence comes first, else the opening of "```" would be read as an empty inline span. A fence
// that is never closed runs to the end of the text, while an inline span has to close on its line.
const RE2& CodeSpan() {
  static const RE2 re(R"((?s)```.*?(?:```|$)|`[^`\n]*`)");
  return re;
}

// Group 1 is the shown value. Both parts after "#value-" have to be digits, so "[c](#value-x-1)"
// stays an ordinary link.
const RE2& ValueLink() {
  static const RE2 re(R"(\[([^\[\]\n]+)\]\(#value-(\d+)-(\d+)\))");
  return re;
}

re2::StringPiece Piece(std::string_view s) { return re2::StringPiece(s.data(), s.size()); }
std::string_view View(re2::StringPiece s) { return std::string_view(s.data(), s.size()); }

// Calls f(start, end, groups) for every match of re in text, left to right, without overlaps.
template <typename F>
void ForEachMatch(const RE2& re, std::string_view text, int groups, F f) {
  // Slot 0 holds the whole match, so group n is g[n].
  std::vector<re2::StringPiece> g(static_cast<size_t>(groups) + 1);
  size_t pos = 0;
  while (pos <= text.size() &&
         re.Match(Piece(text), pos, text.size(), RE2::UNANCHORED, g.data(), groups + 1)) {
    // g[0] points into text, which makes the pointer difference an offset.
    const size_t start = static_cast<size_t>(g[0].data() - text.data());
    const size_t end = start + g[0].size();
    f(start, end, g);
    // After an empty match the search moves on by one; starting at the same place would find it
    // again forever.
    pos = end > start ? end : end + 1;
  }
}

// Succeeds only when the whole string is a number that fits T: "2x", an empty string and a value
// too large for T all fail.
template <typename T>
bool ReadDecimal(std::string_view s, T* out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && end == s.data() + s.size() && !s.empty();
}

// The document name without its extension: the last path element loses its last "." and what
// follows.
std::string_view WithoutExtension(std::string_view name) {
  size_t slash = name.find_last_of('/');
  size_t element = slash == std::string_view::npos ? 0 : slash + 1;
  size_t dot = name.rfind('.');
  // A dot in a directory name is no extension: "v1.2/offer" is returned whole, "v1.2/offer.pdf"
  // loses ".pdf".
  if (dot == std::string_view::npos || dot < element) return name;
  return name.substr(0, dot);
}

// Removes the blanks around the text without a copy.
void TrimInPlace(std::string* text) {
  // t points into *text, so the offset is computed before anything is erased. The tail goes first
  // because erasing the head would shift the positions behind it.
  std::string_view t = runes::TrimSpace(*text);
  if (t.size() == text->size()) return;
  const size_t start = static_cast<size_t>(t.data() - text->data());
  text->erase(start + t.size());
  text->erase(0, start);
}

// A cheap test that may say yes for a link ValueLink does not match; the replacement then finds
// nothing to change.
bool HasValueLink(std::string_view markdown) {
  return markdown.find("](#value-") != std::string_view::npos;
}

// Appends the block's plain Markdown with markers to *out; `plain` is PlainMarkdown(block).
void AppendPlainText(const AnswerBlock& b, std::string_view plain, std::string* out) {
  out->append(plain);
  bool first = true;
  // A negative n means a marker without a number.
  auto add = [&](std::string_view open, int64_t n, std::string_view close) {
    if (first) {
      // In Markdown, a marker put right behind the last row of a table or the last item of a list
      // would become part of it, hence the blank line.
      out->append(b.markdown.find('\n') == std::string::npos ? " " : "\n\n");
      first = false;
    } else {
      out->push_back(' ');
    }
    out->append(open);
    if (n >= 0) out->append(std::to_string(n));
    out->append(close);
  };
  // Stored indexes start at 0 and shown numbers at 1: citation 0 is written "[1]".
  for (int64_t c : b.citations) add("[", c + 1, "]");
  for (int64_t s : b.scans) add("[scan ", s + 1, "]");
  if (b.grounding == kGroundingUnverified) add("[unverified", -1, "]");
}

// Keeps the order of first mention: adding 1, 0, 1 leaves 1, 0.
template <typename T>
void AddOnce(std::vector<T>& list, const T& item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
}

// Entries of answer_.citations and answer_.scans are only appended while blocks are added, so the
// numbers held by earlier blocks and by the two maps keep their meaning.
class GroundingBuilder : public AnswerBuilder {
 public:
  GroundingBuilder(const Evidence& read, std::string question)
      : read_(read), question_(std::move(question)) {}

  void Add(std::string_view markdown) override;

  // Copies the four parts the builder fills. The text needs no rendering here because Add has
  // already extended it.
  Answer Result() const override {
    Answer a;
    a.blocks = answer_.blocks;
    a.citations = answer_.citations;
    a.scans = answer_.scans;
    a.text = answer_.text;
    return a;
  }

  // Becomes true when Add refuses a block, not when a limit is merely reached: after exactly
  // kMaxAnswerBlocks blocks it is still false.
  bool Full() const override { return full_; }

  // Only the answer's contents leave. page_numbers_ and scan_numbers_ still hold indexes into the
  // lists that were moved out, so no Add may come before Restore.
  void Lend(Answer* out) override {
    out->blocks = std::move(answer_.blocks);
    out->citations = std::move(answer_.citations);
    out->scans = std::move(answer_.scans);
    out->text = std::move(answer_.text);
  }

  // Takes the contents back from *lent. The citations and scans have to be in the order in which
  // they were lent, since the maps refer to them by position.
  void Restore(Answer* lent) override {
    answer_.blocks = std::move(lent->blocks);
    answer_.citations = std::move(lent->citations);
    answer_.scans = std::move(lent->scans);
    answer_.text = std::move(lent->text);
  }

 private:
  // The language of everything accepted so far and the block (counted in `block`), else of the
  // question.
  std::string Language(const LanguageCounts& block) const {
    // Works on a copy: Add merges the block's counts into written_counts_ at its end, and merging
    // them here as well would count the block twice.
    LanguageCounts counts = written_counts_;
    counts.Add(block);
    std::string lang = counts.Language();
    if (lang.empty()) lang = TextLanguage(question_);
    return lang;
  }

  std::string WithRefMarkers(std::string_view markdown) const;
  bool Cite(AnswerBlock& block, std::string_view page_ref, std::string_view passage,
            std::string_view scan);
  std::pair<int64_t, int64_t> CitePassages(AnswerBlock& block, const SourcePage& page,
                                           std::span<const SourcePassage> passages);
  void CiteScan(AnswerBlock& block, size_t position);
  const SearchablePage& Searchable(const SourcePage& page);

  const Evidence& read_;
  const std::string question_;
  Answer answer_;
  // From a page to its index in answer_.citations.
  std::map<Citation, int64_t> page_numbers_;
  // From a position in read_.scans() to an index in answer_.scans.
  std::map<size_t, int64_t> scan_numbers_;
  // The accepted blocks' text without markers and before values are linked, each followed by a
  // blank line. Add uses it to tell the number notation when the language does not.
  std::string written_;
  LanguageCounts written_counts_;  // of written_
  // Code points of the accepted blocks plus two per block for the newlines between them.
  size_t written_runes_ = 0;
  bool full_ = false;
  // Pages made searchable once per answer: value search looks at every page for every block.
  std::map<Citation, std::unique_ptr<SearchablePage>> searchable_;
  std::vector<std::unique_ptr<SearchablePage>> retired_;
  // Reused from block to block.
  std::vector<MarkerReference> references_;
};

// Rewrites "[Offerta.pdf, pag. 2]" to the page's own reference, such as "[S5]", so that Add has
// one kind of marker to parse. A marker that fits no page that was read is left alone: done does
// not move, and the next append copies it with the text around it.
std::string GroundingBuilder::WithRefMarkers(std::string_view markdown) const {
  std::string out;
  size_t done = 0;
  ForEachMatch(NamedMarker(), markdown, 2, [&](size_t start, size_t end, auto& g) {
    int64_t number = 0;
    if (!ReadDecimal(View(g[2]), &number)) return;
    const std::string name = base::ToLowerText(runes::TrimSpace(View(g[1])));
    for (const Citation& c : read_.order()) {
      const SourcePage* page = read_.Page(c);
      // Markers count pages from 1, page_index from 0: "p. 2" looks for index 1.
      if (page == nullptr || page->citation.page_index != number - 1) continue;
      const std::string doc = base::ToLowerText(page->document_name);
      // The name may be given with or without its extension, in any case. The first fitting page
      // in the evidence's order wins.
      if (doc != name && WithoutExtension(doc) != name) continue;
      out.append(markdown.substr(done, start - done));
      out.append("[").append(page->ref).append("]");
      done = end;
      return;
    }
  });
  out.append(markdown.substr(done));
  return out;
}

// Returns false only for a passage the page does not have, which Add turns into a note. An unknown
// page or scan is dropped silently and returns true.
bool GroundingBuilder::Cite(AnswerBlock& block, std::string_view page_ref, std::string_view passage,
                            std::string_view scan) {
  if (page_ref.empty()) {
    size_t n = 0;
    if (ReadDecimal(scan, &n) && n < read_.scans().size()) CiteScan(block, n);
    return true;
  }
  const SourcePage* page = read_.Source(page_ref);
  if (page == nullptr) return true;
  if (passage.empty()) {
    CitePassages(block, *page, {});
    return true;
  }
  const std::vector<SourcePassage>& passages = Searchable(*page).passages;
  size_t p = 0;
  if (ReadDecimal(passage, &p) && p < passages.size()) {
    // One passage number stands for its whole paragraph: when a long paragraph is cut into
    // passages 1 and 2, naming 1 cites both.
    std::vector<SourcePassage> paragraph = ParagraphPassages(passages, p);
    CitePassages(block, *page, paragraph);
    return true;
  }
  // The page is still cited, without an excerpt, so that the reader has a page to check.
  CitePassages(block, *page, {});
  return false;
}

// Returns the page's citation index and the index of the first passage's excerpt, which is -1 when
// no passages are given. A new page beyond the citation limit gives {-1, -1} and leaves the block
// as it was; a page that already has a number can still be cited then.
std::pair<int64_t, int64_t> GroundingBuilder::CitePassages(
    AnswerBlock& block, const SourcePage& page, std::span<const SourcePassage> passages) {
  int64_t number;
  if (auto it = page_numbers_.find(page.citation); it != page_numbers_.end()) {
    number = it->second;
  } else {
    if (answer_.citations.size() >= kMaxAnswerCitations) return {-1, -1};
    number = static_cast<int64_t>(answer_.citations.size());
    AnswerCitation c;
    c.citation = page.citation;
    c.kind = page.kind;
    c.index_source_id = page.index_source_id;
    c.document_name = page.document_name;
    c.url = page.url;
    c.provider = page.provider;
    answer_.citations.push_back(std::move(c));
    page_numbers_[page.citation] = number;
  }
  AddOnce(block.citations, number);
  // Taken after the push_back above, which may move the list's elements.
  std::vector<std::string>& excerpts = answer_.citations[static_cast<size_t>(number)].excerpts;
  int64_t first = -1;
  for (const SourcePassage& p : passages) {
    auto it = std::find(excerpts.begin(), excerpts.end(), p.text);
    // Computed before the push_back, which may invalidate the iterator. For a new excerpt it
    // equals the old size, which is the place the text is about to get. Passages with the same
    // text share one excerpt.
    const auto excerpt = static_cast<int64_t>(it - excerpts.begin());
    if (it == excerpts.end()) excerpts.push_back(p.text);
    AddOnce(block.passages, BlockPassage{number, excerpt});
    if (first < 0) first = excerpt;
  }
  return {number, first};
}

// Numbers follow the order of citing, not the position: if scan 2 is cited first, it becomes
// number 0. The position has to lie within read_.scans(); the callers check that.
void GroundingBuilder::CiteScan(AnswerBlock& block, size_t position) {
  int64_t number;
  if (auto it = scan_numbers_.find(position); it != scan_numbers_.end()) {
    number = it->second;
  } else {
    number = static_cast<int64_t>(answer_.scans.size());
    answer_.scans.push_back(read_.scans()[position]);
    scan_numbers_[position] = number;
  }
  AddOnce(block.scans, number);
}

// The reference stays valid for the builder's life: forms are held by pointer, and a replaced one
// moves to retired_ instead of being destroyed.
const SearchablePage& GroundingBuilder::Searchable(const SourcePage& page) {
  std::unique_ptr<SearchablePage>& s = searchable_[page.citation];
  if (s == nullptr || s->page.markdown != page.markdown) {
    // A page that changed under its citation: the old form stays alive for pointers taken.
    if (s != nullptr) retired_.push_back(std::move(s));
    s = std::make_unique<SearchablePage>(MakeSearchable(page));
  }
  return *s;
}

// The order matters. Markers are read and stripped first, and a block that is then empty, or too
// long for the answer, returns before it has cited anything. Only after those exits are citations
// recorded, values linked and the totals updated.
void GroundingBuilder::Add(std::string_view markdown) {
  if (full_) return;
  // Most blocks name no page: they are not copied for the search.
  std::string named_markers;
  std::string_view named = markdown;
  if (MayNamePage(markdown)) {
    named_markers = WithRefMarkers(markdown);
    named = named_markers;
  }

  // The references of every citation marker, in order (views of `named`); the text loses the
  // markers.
  std::vector<MarkerReference>& references = references_;
  // Entries left from the previous block view a text that may be gone, so they are dropped before
  // any use.
  references.clear();
  std::string text;
  {
    text.reserve(named.size());
    size_t done = 0;
    for (auto m = FindCitationMarker(named, 0, &references); m;
         m = FindCitationMarker(named, done, &references)) {
      text.append(named.substr(done, m->start - done));
      done = m->end;
    }
    text.append(named.substr(done));
  }
  // What is left here are brackets that were not read as citations, such as "[4]".
  if (text.find('[') != std::string::npos) text = WithoutStrayMarkers(text);
  TrimInPlace(&text);
  if (text.empty()) return;
  // One pass counts the block's code points and its language words.
  LanguageCounts counts;
  const size_t runes = counts.Add(text);
  // The block's own two newlines are not counted yet. Once a block is refused, later ones are
  // refused too, even if they would fit, so the answer has no gap in the middle.
  if (answer_.blocks.size() >= kMaxAnswerBlocks || written_runes_ + runes > kMaxAnswerTextRunes) {
    full_ = true;
    return;
  }
  const std::string language = Language(counts);

  AnswerBlock block;
  bool text_moved = false;
  bool missing_passage = false;
  for (const MarkerReference& r : references) {
    if (!Cite(block, r.page, r.passage, r.scan)) missing_passage = true;
  }
  const std::vector<Scan>& scans = read_.scans();
  // A table without a scan marker is tied to the first scan it fits, and to no other.
  if (block.scans.empty()) {
    for (size_t i = 0; i < scans.size(); ++i) {
      if (TableFromScan(text, scans[i])) {
        CiteScan(block, i);
        break;
      }
    }
  }
  // The text joined to what was written is looked at only where the language does not decide.
  std::string notation(LanguageNotation(language));
  if (notation.empty()) notation = NumberNotation(written_ + "\n" + text);
  // The last resort, for a block that still has no source: every scan that fits the stated numbers
  // is cited, not just the first.
  if (block.citations.empty() && block.scans.empty() && !scans.empty()) {
    const std::vector<mpq_class> stated = StatedNumbers(text, notation);
    for (size_t i = 0; i < scans.size(); ++i) {
      if (ScanStates(stated, read_.calculated(), scans[i])) CiteScan(block, i);
    }
  }

  {
    std::vector<const SearchablePage*> cited;
    for (int64_t number : block.citations) {
      const SourcePage* page = read_.Page(answer_.citations[static_cast<size_t>(number)].citation);
      if (page != nullptr) cited.push_back(&Searchable(*page));
    }
    // Without cited pages nothing is marked, and without marks nothing is linked.
    if (cited.empty() && text.find("{{v:") == std::string::npos) {
      // The block keeps the text itself; what was written takes it from there.
      block.markdown = std::move(text);
      text_moved = true;
    } else {
      std::string marked = MarkValues(text, cited, notation);
      // The cited pages come first in the list, followed by all pages that were read, the cited
      // ones among them again.
      std::vector<const SearchablePage*> searched = cited;
      for (const SourcePage* p : read_.AllPages()) searched.push_back(&Searchable(*p));
      // Linking a value can add a page that no marker named to the block's citations, so the
      // grounding is decided only after this step.
      CiteFunction cite = [&](const SourcePage& page, const SourcePassage& passage) {
        return CitePassages(block, page, std::span<const SourcePassage>(&passage, 1));
      };
      ReferencedValues linked = ReferenceValues(marked, notation, searched, cite);
      block.markdown = std::move(linked.text);
      for (const RelatedSource& r : linked.related) {
        CitePassages(block, r.page, std::span<const SourcePassage>(&r.passage, 1));
      }
    }
  }

  if (!block.citations.empty() || !block.scans.empty()) {
    block.grounding = std::string(kGroundingCited);
  }
  // The plain form is a copy only where the block has value links.
  std::string linked_plain;
  // plain may view block.markdown, so it has to be used up before the block is moved into the
  // answer.
  std::string_view plain = block.markdown;
  if (HasValueLink(plain)) {
    linked_plain = PlainMarkdown(plain);
    plain = linked_plain;
  }
  // The links are taken out first: "[1,200](#value-0-0) + 300" would not read as a calculation.
  std::vector<std::string> problems = FalseEquations(plain, language);
  if (missing_passage) problems.push_back(Localized(MissingPassageNotes(), language));
  if (!problems.empty()) {
    // A problem outranks a citation: the block keeps its citations but is no longer marked as
    // cited.
    block.grounding = std::string(kGroundingUnverified);
    for (const std::string& p : problems) {
      if (!block.note.empty()) block.note += " ";
      block.note += p;
    }
  }
  // The answer's plain text grows with its blocks, so that a result costs no pass over them.
  if (!answer_.text.empty()) answer_.text += "\n\n";
  AppendPlainText(block, plain, &answer_.text);
  // When the text was moved into the block, this is its only copy, so it is read before the block
  // itself is moved below.
  written_ += text_moved ? block.markdown : text;
  written_ += "\n\n";
  // The list is bounded: it is grown once, not block by block.
  if (answer_.blocks.empty()) answer_.blocks.reserve(kMaxAnswerBlocks);
  answer_.blocks.push_back(std::move(block));
  written_counts_.Add(counts);
  written_runes_ += runes + 2;
}

}  // namespace

std::unique_ptr<AnswerBuilder> NewAnswerBuilder(const Evidence& evidence, std::string question) {
  return std::make_unique<GroundingBuilder>(evidence, std::move(question));
}

// Splits the text at its code spans, cleans the stretches between them and copies the spans
// unchanged.
std::string WithoutStrayMarkers(std::string_view text) {
  // Every marker has a "[": most texts have none left.
  if (text.find('[') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  auto clean = [&](std::string_view stretch) {
    size_t done = 0;
    ForEachMatch(StrayMarkers(), stretch, 1, [&](size_t start, size_t end, auto& g) {
      // done stays where it is, so the label is copied with the stretch that follows it.
      if (g[1].data() != nullptr) return;  // a link label: kept whole
      out.append(stretch.substr(done, start - done));
      done = end;
    });
    out.append(stretch.substr(done));
  };
  if (text.find('`') == std::string_view::npos) {
    clean(text);
    return out;
  }
  size_t done = 0;
  ForEachMatch(CodeSpan(), text, 0, [&](size_t start, size_t end, auto&) {
    clean(text.substr(done, start - done));
    out.append(text.substr(start, end - start));
    done = end;
  });
  clean(text.substr(done));
  return out;
}

std::string PlainMarkdown(std::string_view markdown) {
  std::string out(markdown);
  if (!HasValueLink(markdown)) return out;
  RE2::GlobalReplace(&out, ValueLink(), R"(\1)");
  return out;
}

std::string PlainMarkdown(const AnswerBlock& block) { return PlainMarkdown(block.markdown); }

// Renders from the blocks alone, with the same helper and separator that Add uses to grow the
// answer's text.
std::string PlainText(std::span<const AnswerBlock> blocks) {
  std::string out;
  for (const AnswerBlock& b : blocks) {
    if (!out.empty()) out += "\n\n";
    AppendPlainText(b, PlainMarkdown(b), &out);
  }
  return out;
}

// Unlike PlainText it leaves out the markers, and with blocks present the stored text is not used.
std::string HistoryText(const Answer& answer) {
  if (answer.blocks.empty()) return answer.text;
  std::string out;
  for (const AnswerBlock& b : answer.blocks) {
    if (!out.empty()) out += "\n\n";
    out += PlainMarkdown(b);
  }
  return out;
}

}  // namespace ostrel::agent

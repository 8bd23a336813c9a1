/*
 * Cuts page Markdown into numbered passages and writes pages and scans as JSON text. A page is
 * split at blank lines, then at list items, then by length, and SourceViews joins the resulting
 * passages with the page's metadata for ReadPagesContent to write. Cutting drops and trims
 * nothing, so the passages of a page that is not blank, put end to end, give its Markdown back.
 * ScanContent works on its own and leaves out rows until the text fits a size limit.
 */
#include "agent/views.h"

#include <re2/re2.h>

#include "base/unicode.h"
#include "base/utf8.h"
#include "json/json.h"
#include "runes/runes.h"

namespace ostrel::agent {

namespace {

// A line that starts a Markdown list item.
const RE2& ListItemPattern() {
  // Any indent is accepted, then a bullet or up to nine digits with a dot or parenthesis, then a
  // space or tab. "- a" and "12) b" match; "-a" and "1.5" do not.
  static const RE2 re(R"(^[ \t]*(?:[-*+]|\d{1,9}[.)])[ \t])");
  return re;
}

// Cuts `text` after every occurrence of `sep`; a text ending in `sep` leaves an empty last piece.
std::vector<std::string_view> SplitAfter(std::string_view text, std::string_view sep) {
  // The separator stays at the end of its piece: "a\n\nb" cut at "\n\n" gives "a\n\n" and "b". The
  // separator must not be empty, since the search would then never advance. The pieces are views
  // into `text` and live only as long as it does.
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t at = text.find(sep, start);
    if (at == std::string_view::npos) break;
    out.push_back(text.substr(start, at + sep.size() - start));
    start = at + sep.size();
  }
  out.push_back(text.substr(start));
  return out;
}

// Appends the passages of one paragraph.
void CutParagraph(std::string_view paragraph, int64_t number, std::vector<SourcePassage>& out) {
  // Takes up to kMaxPassageRunes characters, then backs up to a better place to cut. With a limit
  // of 10, "one two three" first reaches "one two th", backs up to "one two ", and leaves "three"
  // as the next passage.
  size_t pos = 0;
  while (pos < paragraph.size()) {
    size_t end = pos;
    size_t after_break = 0;
    size_t after_space = 0;
    size_t count = 0;
    // A rest of at most as many bytes as a passage has characters is one passage.
    if (paragraph.size() - pos <= kMaxPassageRunes) end = paragraph.size();
    while (end < paragraph.size() && count < kMaxPassageRunes) {
      const char c = paragraph[end];
      bool space = false;
      if ((c & 0x80) == 0) {  // ASCII without decoding
        ++end;
        space = c == ' ' || (c >= '\t' && c <= '\r');
      } else {
        base::DecodedRune r = base::DecodeRune(paragraph.substr(end));
        end += r.size;
        space = base::IsSpace(r.rune);
      }
      ++count;
      // Recorded after `end` has moved, so the break or space stays with the passage before it.
      if (c == '\n') after_break = end;
      if (space) after_space = end;
    }
    // Backing up applies only when text remains. The last line break is preferred even if a space
    // comes later; with neither, the cut falls between two characters.
    if (end < paragraph.size()) {
      if (after_break != 0) {
        end = after_break;
      } else if (after_space != 0) {
        end = after_space;
      }
    }
    // The index comes from the shared output, so it runs on across the paragraphs of a page.
    out.push_back(SourcePassage{static_cast<int64_t>(out.size()),
                                std::string(paragraph.substr(pos, end - pos)), number});
    pos = end;
  }
}

}  // namespace

std::string Location(const SourcePage& page) {
  // The stored page index starts at 0 and the text at 1: index 1 with 5 pages gives "page 2 of 5".
  // Without a positive page count the total is left out.
  std::string out = "page " + std::to_string(static_cast<int64_t>(page.citation.page_index) + 1);
  if (page.page_count > 0) out += " of " + std::to_string(page.page_count);
  return out;
}

std::vector<std::string_view> ListItems(std::string_view paragraph) {
  std::vector<std::string_view> pieces;
  size_t start = 0;  // start of the current piece
  size_t pos = 0;
  for (std::string_view line : SplitAfter(paragraph, "\n")) {
    // Requiring pos > start avoids an empty first piece when the paragraph opens with an item.
    // "Intro\n- a\n  more\n- b" gives "Intro\n", "- a\n  more\n" and "- b": lines that start no
    // item stay with the piece before them.
    if (pos > start &&
        RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), ListItemPattern())) {
      pieces.push_back(paragraph.substr(start, pos - start));
      start = pos;
    }
    pos += line.size();
  }
  pieces.push_back(paragraph.substr(start));
  return pieces;
}

std::vector<SourcePassage> PagePassages(std::string_view markdown) {
  std::vector<SourcePassage> out;
  if (runes::TrimSpace(markdown).empty()) return out;
  int64_t number = 0;
  for (std::string_view paragraph : SplitAfter(markdown, "\n\n")) {
    for (std::string_view piece : ListItems(paragraph)) {
      // Each list item gets a paragraph number of its own: "- a\n- b\n\ntext" is numbered 0, 1, 2.
      CutParagraph(piece, number++, out);
    }
  }
  return out;
}

std::vector<SourcePassage> ParagraphPassages(std::span<const SourcePassage> passages, size_t n) {
  std::vector<SourcePassage> out;
  // `n` is a position in `passages`, and one past the end gives an empty result. The span should
  // hold a single page, because paragraph numbers start again at 0 on the next.
  if (n >= passages.size()) return out;
  const int64_t paragraph = passages[n].paragraph;
  for (const SourcePassage& p : passages) {
    if (p.paragraph == paragraph) out.push_back(p);
  }
  return out;
}

std::vector<SourceView> SourceViews(std::span<const SourcePage> pages) {
  std::vector<SourceView> out;
  out.reserve(pages.size());
  for (const SourcePage& p : pages) {
    out.push_back(SourceView{p.ref, p.document_name, p.document_date, p.document_added, Location(p),
                             p.url, PagePassages(p.markdown)});
  }
  return out;
}

base::Result<std::string> ReadPagesContent(std::span<const SourcePage> pages,
                                           std::string_view note) {
  json::Writer w(json::Escape::kNone);
  w.BeginObject();
  w.Key("sources");
  w.BeginArray();
  for (const SourceView& v : SourceViews(pages)) {
    w.BeginObject();
    w.Key("ref");
    w.String(v.ref);
    w.Key("title");
    w.String(v.title);
    if (!v.date.empty()) {
      w.Key("date");
      w.String(v.date);
    }
    if (!v.added.empty()) {
      w.Key("added");
      w.String(v.added);
    }
    w.Key("location");
    w.String(v.location);
    if (!v.url.empty()) {
      w.Key("url");
      w.String(v.url);
    }
    w.Key("passages");
    // A blank page has no passages and is written as null, not as an empty list.
    if (v.passages.empty()) {
      w.Null();
    } else {
      w.BeginArray();
      for (const SourcePassage& p : v.passages) {
        w.BeginObject();
        w.Key("passage_index");
        w.Int(p.index);
        w.Key("text");
        w.String(p.text);
        w.EndObject();
      }
      w.EndArray();
    }
    w.EndObject();
  }
  w.EndArray();
  if (!note.empty()) {
    w.Key("note");
    w.String(note);
  }
  w.EndObject();
  return std::move(w).Finish();
}

base::Result<std::string> ScanContent(int64_t index, std::string_view note, size_t limit,
                                      const Scan& scan) {
  // The number of rows to write, counted from the front. Each round writes the whole text anew
  // with fewer of them.
  size_t rows = scan.rows.size();
  for (;;) {
    json::Writer w(json::Escape::kNone);
    w.BeginObject();
    w.Key("scan_index");
    w.Int(index);
    w.Key("instruction");
    w.String(scan.instruction);
    w.Field("fields", scan.fields, json::kNullIfEmpty);
    if (!scan.group_by.empty()) {
      w.Key("group_by");
      w.String(scan.group_by);
    }
    w.Key("rows");
    w.BeginArray();
    for (size_t i = 0; i < rows; ++i) {
      const ScanRow& row = scan.rows[i];
      w.BeginObject();
      w.Key("document_id");
      w.String(row.citation.document_id);
      w.Key("document_name");
      w.String(row.document_name);
      w.Key("values");
      w.Write(row.values);
      w.EndObject();
    }
    w.EndArray();
    w.Field("totals", scan.totals);
    w.Key("document_count");
    w.Int(scan.documents);
    w.Key("documents_without_rows");
    w.Int(scan.unmatched);
    w.Field("failed_documents", scan.failed);
    w.Field("rejected_rows", scan.rejected);
    if (scan.join) {
      w.Key("join");
      w.Write(*scan.join);
    }
    // The totals and document counts still describe the whole scan, so this key tells the reader
    // that rows are missing from the list.
    if (rows < scan.rows.size()) {
      w.Key("omitted_rows");
      w.Int(static_cast<int64_t>(scan.rows.size() - rows));
    }
    if (!note.empty()) {
      w.Key("note");
      w.String(note);
    }
    w.EndObject();
    base::Result<std::string> text = std::move(w).Finish();
    // The limit is in bytes and covers the note as well. With no rows left the text is returned
    // even if it is still too long, and a write error ends the loop at once.
    if (!text || text->size() <= limit || rows == 0) return text;
    // Drops a quarter at a time, 100 to 75 to 57, and single rows from 7 down. A plain quarter
    // would round to 0 below 4 rows and the loop would not end.
    rows -= rows > 7 ? rows / 4 : 1;
  }
}

}  // namespace ostrel::agent

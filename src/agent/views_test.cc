/*
 * Checks how a page's Markdown becomes numbered passages and how pages and scans become the JSON
 * the model sees. The passage tests compare exact text, paragraph numbers and sizes, because a
 * citation's passage number must lead back to the same words. The view tests mostly compare the
 * whole JSON string, so key order, null against an empty list and left-out keys count too. ScanOf
 * builds the scans for most scan tests, and RowsListed counts the rows that survive a byte limit.
 */
#include "agent/views.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runes/runes.h"

namespace ostrel::agent {
namespace {

std::vector<std::string> Texts(const std::vector<SourcePassage>& ps) {
  std::vector<std::string> out;
  for (const SourcePassage& p : ps) out.push_back(p.text);
  return out;
}

std::vector<int64_t> Paragraphs(const std::vector<SourcePassage>& ps) {
  std::vector<int64_t> out;
  for (const SourcePassage& p : ps) out.push_back(p.paragraph);
  return out;
}

TEST(Location, NamesThePageAndTheCountWhenKnown) {
  SourcePage p;
  p.citation.page_index = 0;
  EXPECT_EQ(Location(p), "page 1");
  // A negative count is taken as unknown, just as an unset one is, so no "of" part is written.
  p.page_count = -1;
  EXPECT_EQ(Location(p), "page 1");
  p.page_count = 12;
  EXPECT_EQ(Location(p), "page 1 of 12");
}

TEST(PagePassages, BlankMarkdownHasNone) {
  EXPECT_TRUE(PagePassages("").empty());
  // The no-break space is not ASCII, so blankness here is judged by Unicode white space, not by
  // ASCII blanks alone.
  EXPECT_TRUE(PagePassages(" \n\n\t \u00a0").empty());
}

TEST(PagePassages, CutsAfterBlankLinesKeepingThem) {
  // The blank line stays with the text before it, so the passages joined in order give the page's
  // Markdown back unchanged.
  auto ps = PagePassages("One.\n\nTwo.\n\n");
  EXPECT_EQ(Texts(ps), (std::vector<std::string>{"One.\n\n", "Two.\n\n"}));
  EXPECT_EQ(Paragraphs(ps), (std::vector<int64_t>{0, 1}));  // the empty last piece gives none
  EXPECT_EQ(ps[1].index, 1);
}

TEST(PagePassages, ThreeLineBreaksLeaveOneWithTheSecondPiece) {
  auto ps = PagePassages("One.\n\n\nTwo.");
  EXPECT_EQ(Texts(ps), (std::vector<std::string>{"One.\n\n", "\nTwo."}));
}

TEST(PagePassages, LongParagraphWithoutBreaksIsCutAt1200) {
  std::string para(3000, 'x');
  auto ps = PagePassages(para);
  ASSERT_EQ(ps.size(), 3u);
  EXPECT_EQ(ps[0].text.size(), 1200u);
  EXPECT_EQ(ps[1].text.size(), 1200u);
  EXPECT_EQ(ps[2].text.size(), 600u);
  EXPECT_EQ(Paragraphs(ps), (std::vector<int64_t>{0, 0, 0}));
  EXPECT_EQ(ps[2].index, 2);
}

TEST(PagePassages, CountsCodePointsNotBytes) {
  std::string para;
  // Each of these characters takes two bytes in UTF-8, so the paragraph is 3000 bytes but 1500
  // code points: a byte count would give three passages, not two.
  for (int i = 0; i < 1500; ++i) para += "\u00e9";
  auto ps = PagePassages(para);
  ASSERT_EQ(ps.size(), 2u);
  EXPECT_EQ(runes::Count(ps[0].text), 1200u);
  EXPECT_EQ(runes::Count(ps[1].text), 300u);
}

TEST(PagePassages, PrefersTheLastLineBreakThenTheLastBlank) {
  // The first 1200 code points hold 899 a's, the line break and 300 b's, so the cut falls after
  // the break, at 900. The next 1200 hold 500 b's, the blank and 699 c's, so the cut falls after
  // the blank, at 501. The 1000 c's left fit whole.
  std::string para =
      std::string(899, 'a') + "\n" + std::string(500, 'b') + " " + std::string(1000, 'c');
  auto ps = PagePassages(para);
  ASSERT_GE(ps.size(), 2u);
  EXPECT_EQ(ps[0].text, std::string(899, 'a') + "\n");  // ends after the line break at 900
  // Without a line break in the next 1200, the cut follows the last blank.
  EXPECT_EQ(ps[1].text, std::string(500, 'b') + " ");
  EXPECT_EQ(ps[2].text, std::string(1000, 'c'));
}

TEST(PagePassages, ExactlyTheLimitIsOnePassage) {
  // 600 + 1 + 599 is 1200 exactly; a line break is a place to cut only once the paragraph is too
  // long.
  std::string para = std::string(600, 'a') + "\n" + std::string(599, 'b');
  auto ps = PagePassages(para);
  ASSERT_EQ(ps.size(), 1u);
}

TEST(ListItems, IntroductionAndItemsArePiecesOfTheirOwn) {
  // The indented line stays with its item, and the closing blank line stays with the last one.
  std::string para = "Terms:\n- first\n  more\n* second\n12) third\n\n";
  EXPECT_EQ(ListItems(para), (std::vector<std::string_view>{"Terms:\n", "- first\n  more\n",
                                                            "* second\n", "12) third\n\n"}));
  EXPECT_EQ(ListItems("1. a\n2. b"), (std::vector<std::string_view>{"1. a\n", "2. b"}));
  // Empty text still gives one empty piece, not an empty list.
  EXPECT_EQ(ListItems(""), (std::vector<std::string_view>{""}));
  // Not items: no blank after the marker, or too many digits.
  EXPECT_EQ(ListItems("a\n-b\n1234567890. c\n+\td"),
            (std::vector<std::string_view>{"a\n-b\n1234567890. c\n", "+\td"}));
}

TEST(PagePassages, ListItemsBecomeNumberedParagraphs) {
  auto ps = PagePassages("Intro\n- a\n- b\n- c\n\nAfter");
  EXPECT_EQ(Texts(ps), (std::vector<std::string>{"Intro\n", "- a\n", "- b\n", "- c\n\n", "After"}));
  EXPECT_EQ(Paragraphs(ps), (std::vector<int64_t>{0, 1, 2, 3, 4}));
}

TEST(ParagraphPassages, GivesTheWholeParagraph) {
  // The middle paragraph is 2502 code points with its two line breaks, cut into 1200, 1200 and
  // 102: passages 1 to 3, between "Short." at 0 and "End." at 4. Asking for passage 2 must
  // therefore also bring its neighbours on both sides.
  std::string md = "Short.\n\n" + std::string(2500, 'x') + "\n\nEnd.";
  auto ps = PagePassages(md);
  ASSERT_EQ(ps.size(), 5u);
  auto para = ParagraphPassages(ps, 2);
  ASSERT_EQ(para.size(), 3u);
  EXPECT_EQ(para[0].index, 1);
  EXPECT_EQ(para[2].index, 3);
  EXPECT_EQ(ParagraphPassages(ps, 0).size(), 1u);
  EXPECT_TRUE(ParagraphPassages(ps, 5).empty());
}

TEST(ReadPagesContent, WritesViewsInOrderWithoutHtmlEscaping) {
  SourcePage a;
  a.citation = {"d1", 0};
  a.ref = "S1";
  a.document_name = "Offer <final>.pdf";
  a.document_date = "2026-01-02";
  a.markdown = "Price & terms.\n\nSecond.";
  a.page_count = 3;
  SourcePage b;
  b.citation = {"d2", 4};
  b.ref = "S2";
  b.document_name = "Blank";
  b.document_added = "2026-02-03";
  b.url = "https://example.com/x";
  b.markdown = "  \n ";
  auto text = ReadPagesContent(std::vector<SourcePage>{a, b}, "Read \"both\".");
  ASSERT_TRUE(text);
  EXPECT_EQ(
      *text,
      R"({"sources":[{"ref":"S1","title":"Offer <final>.pdf","date":"2026-01-02",)"
      R"("location":"page 1 of 3","passages":[{"passage_index":0,"text":"Price & terms.\n\n"},)"
      R"({"passage_index":1,"text":"Second."}]},{"ref":"S2","title":"Blank",)"
      R"("added":"2026-02-03","location":"page 5","url":"https://example.com/x",)"
      R"("passages":null}],"note":"Read \"both\"."})");
  auto bare = ReadPagesContent({}, "");
  ASSERT_TRUE(bare);
  EXPECT_EQ(*bare, R"({"sources":[]})");
}

// Row i has the amount i * 10. The index source and the quotes are filled in although the expected
// views leave them out, and "a_first" is listed after "amount" to show that values are written in
// key order.
Scan ScanOf(int rows) {
  Scan s;
  s.instruction = "List";
  s.fields = {{"amount", "number"}};
  for (int i = 0; i < rows; ++i) {
    ScanRow r;
    r.citation = {"doc" + std::to_string(i), i};
    r.index_source_id = "src";
    r.document_name = "Doc " + std::to_string(i);
    r.values = {{"amount", std::to_string(i * 10)}, {"a_first", "x"}};
    r.sources = {{"amount", {"", "", 1, "quote"}}};
    s.rows.push_back(r);
  }
  s.totals = {{"", "amount", rows, "1", "0", "9"}};
  s.documents = rows;
  return s;
}

TEST(ScanContent, AViewThatFitsKeepsAllRowsWithoutOmittedRows) {
  Scan s = ScanOf(1);
  // A list that is set but empty is written as [], while the unset rejected rows are written as
  // null.
  s.failed = std::vector<std::string>{};
  auto text = ScanContent(2, "", 100000, s);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"scan_index":2,"instruction":"List","fields":[{"name":"amount","type":"number"}],)"
            R"("rows":[{"document_id":"doc0","document_name":"Doc 0","values":{"a_first":"x",)"
            R"("amount":"0"}}],"totals":[{"field":"amount","count":1,"sum":"1","min":"0",)"
            R"("max":"9"}],"document_count":1,"documents_without_rows":0,"failed_documents":[],)"
            R"("rejected_rows":null})");
}

TEST(ScanContent, RowsAreAlwaysAListAndNoteAndJoinAreWritten) {
  Scan s;
  s.join = ScanJoin{{0, "a", 1, "b", "all"}, 0};
  auto text = ScanContent(0, "Join <note>.", 100000, s);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"scan_index":0,"instruction":"","fields":null,"rows":[],"totals":[],)"
            R"("document_count":0,"documents_without_rows":0,"failed_documents":null,)"
            R"("rejected_rows":null,"join":{"scan_index":0,"column":"a","with_scan_index":1,)"
            R"("with_column":"b","keep":"all","unmatched_rows":0},"note":"Join <note>."})");
}

// Counts rows by their "document_id" key; the quotes keep "document_count" from matching.
int64_t RowsListed(const std::string& text) {
  int64_t n = 0;
  for (size_t at = text.find("\"document_id\""); at != std::string::npos;
       at = text.find("\"document_id\"", at + 1)) {
    ++n;
  }
  return n;
}

TEST(ScanContent, DropsAQuarterWhileMoreThanSevenRemainThenOneAtATime) {
  Scan s = ScanOf(100);
  auto full = ScanContent(0, "", 1 << 20, s);
  ASSERT_TRUE(full);
  EXPECT_EQ(RowsListed(*full), 100);
  // Sizes of the views the drop sequence passes through: 100, 75, 57, 43, 33, 25, 19, 15, 12,
  // 9, 7, 6, ...
  const int64_t sequence[] = {100, 75, 57, 43, 33, 25, 19, 15, 12, 9, 7, 6, 5, 4, 3, 2, 1, 0};
  // The quarter is rounded down: 75 loses 18 and leaves 57, 9 loses 2 and leaves 7, and from there
  // one row goes at a time.
  for (size_t i = 1; i < std::size(sequence); ++i) {
    // A limit below the view of the previous row count (even without its "omitted_rows")
    // makes the drop go on to the next count, which fits.
    Scan probe = s;
    probe.rows.resize(sequence[i - 1]);
    auto previous = ScanContent(0, "", 1 << 20, probe);
    ASSERT_TRUE(previous);
    // One byte less than the previous count needs rules that count out. The next one fits, since a
    // dropped row frees more bytes than "omitted_rows" adds.
    auto text = ScanContent(0, "", previous->size() - 1, s);
    ASSERT_TRUE(text);
    EXPECT_EQ(RowsListed(*text), sequence[i]) << "after " << sequence[i - 1];
    std::string omitted = "\"omitted_rows\":" + std::to_string(100 - sequence[i]);
    EXPECT_NE(text->find(omitted), std::string::npos) << *text;
  }
}

TEST(ScanContent, MayExceedTheLimitWithoutRows) {
  Scan s = ScanOf(3);
  // Ten bytes cannot hold even the view without rows, yet the call succeeds, and the document
  // count still describes the whole scan.
  auto text = ScanContent(0, "", 10, s);
  ASSERT_TRUE(text);
  EXPECT_EQ(RowsListed(*text), 0);
  EXPECT_NE(text->find("\"omitted_rows\":3"), std::string::npos);
  EXPECT_NE(text->find("\"document_count\":3"), std::string::npos);
}

}  // namespace
}  // namespace ostrel::agent

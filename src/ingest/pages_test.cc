/*
 * Checks Pages in two ways. The first tests use small texts whose cuts can be worked out by hand
 * from the page limits. RandomMarkdown then builds texts from a fixed seed, and Reassemble
 * searches for the carried header of each page that lets the pages join back into the text. Each
 * two-line header found that way is given to cmark-gfm through LeadingTableHeader, and its cells
 * must equal those HeaderCells splits out by hand.
 */
#include "ingest/pages.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "base/utf8.h"
#include "ingest/limits.h"

namespace ostrel::ingest {
namespace {

std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Counts the height of a page independently of Pages. A line takes its code points divided by 90,
// rounded up, and at least 1: 200 code points give (200 + 89) / 90 = 3, and an empty line gives 1.
// A final line end adds no further line, because the view is then empty and the loop stops.
size_t DisplayLines(std::string_view page) {
  size_t lines = 0;
  while (!page.empty()) {
    size_t nl = page.find('\n');
    size_t n = base::RuneCount(page.substr(0, nl));
    lines += std::max<size_t>(1, (n + 89) / 90);
    if (nl == std::string_view::npos) break;
    page.remove_prefix(nl + 1);
  }
  return lines;
}

TEST(Pages, PlainCuts) {
  EXPECT_EQ(Pages(""), std::vector<std::string>{""});
  std::string small = Repeat("word ", 100) + "\n\nmore\n";
  EXPECT_EQ(Pages(small), std::vector<std::string>{small});

  std::string sixty = Repeat("line\n", 60);
  // Here the line limit decides: 50 lines are only 250 bytes.
  EXPECT_EQ(Pages(sixty), (std::vector<std::string>{Repeat("line\n", 50), Repeat("line\n", 10)}));

  // With no line end to cut at, the byte limit decides: 4096 letters fill just 46 display lines of
  // 90.
  EXPECT_EQ(Pages(Repeat("a", 5000)),
            (std::vector<std::string>{Repeat("a", 4096), Repeat("a", 904)}));
  // Each letter is two bytes, so 2048 of them make 4096 bytes; a limit counted in letters would
  // cut elsewhere.
  EXPECT_EQ(Pages(Repeat("é", 3000)),
            (std::vector<std::string>{Repeat("é", 2048), Repeat("é", 952)}));

  std::string long_line = Repeat("x", 200) + "\n";
  auto pages = Pages(Repeat(long_line, 40));
  ASSERT_GE(pages.size(), 2u);
  // Each line of 200 letters wraps to 3 display lines, so 16 lines take 48 and a 17th would reach
  // 51, over the limit of 50.
  EXPECT_EQ(pages[0], Repeat(long_line, 16));
}

TEST(Pages, LineEndInSecondHalfBeatsEarlierBlankLine) {
  // A blank line early, then short lines: the cut is the last line end, not the blank line.
  std::string text = "intro\n\n" + Repeat("row of text\n", 70);
  auto pages = Pages(text);
  ASSERT_EQ(pages.size(), 2u);
  // The intro and the blank line take 2 of the 50 lines, leaving 48 for the rows.
  EXPECT_EQ(pages[0], "intro\n\n" + Repeat("row of text\n", 48));
  // A blank line in the second half is the cut.
  std::string para = Repeat("p\n", 30) + "\n" + Repeat("q\n", 30);
  pages = Pages(para);
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0], Repeat("p\n", 30) + "\n");
}

TEST(Pages, TableHeaderCarried) {
  std::string header = "| name | value |\n| --- | ---: |\n";
  std::string body;
  for (int i = 0; i < 300; ++i)
    body += "| row " + std::to_string(i) + " | " + std::to_string(i * 7) + " |\n";
  // The table starts after a paragraph, so the header has to be recognised in the middle of the
  // first page and not just at the start of the text.
  auto pages = Pages("Intro\n\n" + header + body);
  ASSERT_GT(pages.size(), 3u);
  std::string joined = pages[0];
  for (size_t i = 1; i < pages.size(); ++i) {
    ASSERT_TRUE(pages[i].starts_with(header)) << i;
    joined += pages[i].substr(header.size());
  }
  EXPECT_EQ(joined, "Intro\n\n" + header + body);
}

TEST(Pages, LongTableHeaderNotCarried) {
  // The two header lines come to 1113 bytes, over kMaxCarriedHeaderBytes. The pages must then join
  // to the exact text with nothing stripped.
  std::string header = "| " + Repeat("h", 1100) + " |\n| --- |\n";
  std::string body = Repeat("| cell |\n", 200);
  auto pages = Pages(header + body);
  ASSERT_GT(pages.size(), 1u);
  std::string joined;
  for (const auto& p : pages) joined += p;
  EXPECT_EQ(joined, header + body);
}

TEST(Pages, FenceCarried) {
  std::string open = "````python\n";
  std::string code = Repeat("x = 1\n", 30) + "```\n" + Repeat("y = 2\n", 60);
  auto pages = Pages(open + code + "````\nafter\n");
  ASSERT_GE(pages.size(), 2u);
  // The three-backtick line did not close the block: the next page opens the fence again.
  EXPECT_TRUE(pages[1].starts_with(open));
  std::string joined = pages[0];
  for (size_t i = 1; i < pages.size(); ++i) {
    ASSERT_TRUE(pages[i].starts_with(open));
    joined += pages[i].substr(open.size());
  }
  EXPECT_EQ(joined, open + code + "````\nafter\n");

  // Four backticks close it: nothing is carried past the block.
  auto closed = Pages(open + Repeat("a\n", 10) + "`````  \n" + Repeat("text\n", 60));
  ASSERT_EQ(closed.size(), 2u);
  EXPECT_FALSE(closed[1].starts_with(open));
}

TEST(Pages, FenceBeatsTableHeader) {
  std::string open = "~~~\n";
  std::string table = "| a | b |\n| - | - |\n" + Repeat("| 1 | 2 |\n", 80);
  auto pages = Pages(open + table + "~~~\n");
  ASSERT_GE(pages.size(), 2u);
  // Inside a code block the table is only code, so the fence line is carried alone and the page
  // goes on with a body row.
  EXPECT_TRUE(pages[1].starts_with(open + "|"));
  EXPECT_FALSE(pages[1].starts_with(open + "| a | b |"));
}

TEST(Pages, FenceCutInsideItsOpeningLineNotCarried) {
  // The first line ends at byte 4091, so the 4096-byte limit falls five bytes later, inside the
  // fence line. No block is open before that line is complete, so the pages must join without any
  // repeated line.
  std::string text = Repeat("a", 4090) + "\n```" + Repeat("b", 100) + "\nc\n";
  auto pages = Pages(text);
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0] + pages[1], text);
}

TEST(Pages, AdvancesPastLongHeaderThenWideLetters) {
  // A carried header of nearly 1024 bytes followed by 4-byte letters with no line end.
  std::string header = "| " + Repeat("h", 1000) + " |\n| - |\n";
  // The header is 1011 bytes, just short enough to carry, which leaves 3085 bytes of a page for
  // the 12000 bytes of letters. Each page must still take in some new text, or the paging would
  // not end, and must not split a 4-byte letter.
  std::string text = header + "| x |\n|" + Repeat("\U00020000", 3000) + "|\n";
  auto pages = Pages(text);
  size_t total = 0;
  for (const auto& p : pages) {
    EXPECT_LE(p.size(), kMaxPageBytes);
    EXPECT_TRUE(base::ValidUtf8(p));
    total += p.size();
  }
  // The sum may exceed the text because repeated headers are counted too.
  EXPECT_GE(total, text.size());
}

// Random Markdown: paragraphs, long lines, 4-byte letters, tables (some inside code blocks) and
// fences of either character.
std::string RandomMarkdown(std::mt19937& rng) {
  // Gives 0 to n - 1; n must be positive.
  auto pick = [&](int n) { return static_cast<int>(rng() % n); };
  const char* words[] = {"alpha", "beta", "città", "Straße", "\U00020001\U00020002", "x", "42"};
  auto word = [&] { return std::string(words[pick(7)]); };
  std::string out;
  int blocks = 1 + pick(8);
  for (int b = 0; b < blocks; ++b) {
    switch (pick(5)) {
      case 0: {  // paragraph
        int lines = 1 + pick(8);
        for (int l = 0; l < lines; ++l) {
          int n = 1 + pick(25);
          for (int w = 0; w < n; ++w) out += word() + " ";
          out += "\n";
        }
        break;
      }
      case 1:  // one long line
        // Both choices are 4 bytes per repeat, but one is a single code point and the other is
        // four. Lines of equal size in bytes therefore differ fourfold in display width, which
        // exercises the byte and line limits separately.
        out += Repeat(pick(2) ? "\U00020000" : "abc ", 100 + pick(700)) + "\n";
        break;
      case 2:
      // Two of the five cases make a table, so tables come up twice as often as each other kind of
      // block.
      case 3: {  // table, sometimes in a code block
        bool fenced = pick(4) == 0;
        if (fenced) out += "```\n";
        int cols = 1 + pick(4);
        std::string head = "|", delim = "|";
        for (int c = 0; c < cols; ++c) {
          head += " " + word() + std::to_string(c) + " |";
          delim += pick(2) ? " --- |" : ":-:|";
        }
        out += head + "\n" + delim + "\n";
        // One table in four may have up to 159 rows, enough to outgrow the 50 lines of a page; the
        // others stay below 40.
        int rows = pick(4) ? pick(40) : pick(160);
        for (int r = 0; r < rows; ++r) {
          out += "|";
          for (int c = 0; c < cols; ++c) out += " " + word() + " |";
          out += "\n";
        }
        if (fenced) out += "```\n";
        break;
      }
      case 4: {  // code block
        std::string fence(3 + pick(3), pick(2) ? '`' : '~');
        out += fence + (pick(2) ? "js" : "") + "\n";
        int lines = pick(4) ? pick(30) : pick(120);
        // The two spaces and the word keep a code line from being taken for the closing fence.
        for (int l = 0; l < lines; ++l) out += "  code " + word() + "\n";
        out += fence + "\n";
        break;
      }
    }
    // The blank line ends the block, so a table that follows does not run on from the paragraph
    // before it.
    out += "\n";
  }
  return out;
}

struct Paged {
  std::vector<std::string> carried;  // the carried header of each page
  // Stays false when no choice of headers gives the text back; carried then holds leftovers of
  // failed attempts.
  bool ok = false;
};

// Finds the carried header of each page: nothing, its first line or its first two lines, such
// that the pages without them give the text back.
Paged Reassemble(const std::vector<std::string>& pages, std::string_view text) {
  Paged out;
  out.carried.resize(pages.size());
  // Tells whether pages i and later can continue the text from byte pos. It tries each header
  // length for page i and recurses; when the rest does not fit, it goes back and tries the next
  // length.
  std::function<bool(size_t, size_t)> go = [&](size_t i, size_t pos) -> bool {
    if (i == pages.size()) return pos == text.size();
    const std::string& p = pages[i];
    std::vector<size_t> cands;
    // The first page has nothing before it to repeat, so its only candidate is no header.
    if (i > 0) {
      size_t one = p.find('\n');
      if (one != std::string::npos) {
        size_t two = p.find('\n', one + 1);
        if (two != std::string::npos) cands.push_back(two + 1);
        cands.push_back(one + 1);
      }
    }
    cands.push_back(0);
    for (size_t k : cands) {
      std::string_view own = std::string_view(p).substr(k);
      std::string_view head = std::string_view(p).substr(0, k);
      // A carried header repeats earlier text, so one that does not occur before pos is ruled out.
      if (k > 0 && text.substr(0, pos).find(head) == std::string_view::npos) continue;
      if (text.substr(pos, own.size()) != own) continue;
      // A page that holds only a carried header is refused while text remains. The single empty
      // page of the empty text still passes.
      if (own.empty() && pos < text.size()) continue;
      // A later attempt overwrites this entry, so it is final only once the search succeeds.
      out.carried[i] = std::string(head);
      if (go(i + 1, pos + own.size())) return true;
    }
    return false;
  };
  out.ok = go(0, 0);
  return out;
}

// Joins the text nodes below a cell, since one cell may be split into several. Only enter events
// count, and the iterator must be freed here.
std::string CellText(cmark_node* cell) {
  std::string out;
  cmark_iter* it = cmark_iter_new(cell);
  for (cmark_event_type ev; (ev = cmark_iter_next(it)) != CMARK_EVENT_DONE;) {
    cmark_node* n = cmark_iter_get_node(it);
    if (ev == CMARK_EVENT_ENTER && cmark_node_get_type(n) == CMARK_NODE_TEXT) {
      out += cmark_node_get_literal(n);
    }
  }
  cmark_iter_free(it);
  return out;
}

// The header cells of the table that opens the page as cmark-gfm reads it, or nullopt when the
// page does not open with a table.
std::optional<std::vector<std::string>> LeadingTableHeader(const std::string& page) {
  // The extension must be registered before it is looked up by name, or the lookup finds nothing.
  cmark_gfm_core_extensions_ensure_registered();
  cmark_parser* parser = cmark_parser_new(CMARK_OPT_DEFAULT);
  cmark_parser_attach_syntax_extension(parser, cmark_find_syntax_extension("table"));
  cmark_parser_feed(parser, page.data(), page.size());
  cmark_node* doc = cmark_parser_finish(parser);
  std::optional<std::vector<std::string>> cells;
  cmark_node* first = cmark_node_first_child(doc);
  // A page without any block has no first child, hence the null test before the type is read.
  if (first != nullptr && std::string_view(cmark_node_get_type_string(first)) == "table") {
    cells.emplace();
    cmark_node* row = cmark_node_first_child(first);
    for (cmark_node* c = cmark_node_first_child(row); c; c = cmark_node_next(c)) {
      cells->push_back(CellText(c));
    }
  }
  // The cell texts were copied into strings, so the tree can go before they are returned.
  cmark_node_free(doc);
  cmark_parser_free(parser);
  return cells;
}

// Splits the first line of a carried header at its bars and trims spaces: "| x0 | 421 |" gives
// "x0" and "421". The row must not be empty, and an escaped bar is not handled; the generator
// writes none.
std::vector<std::string> HeaderCells(std::string_view row) {
  std::vector<std::string> cells;
  row = row.substr(0, row.find('\n'));
  row.remove_prefix(1);  // the leading "|"
  while (!row.empty()) {
    size_t bar = row.find('|');
    std::string_view cell = row.substr(0, bar);
    while (!cell.empty() && cell.front() == ' ') cell.remove_prefix(1);
    while (!cell.empty() && cell.back() == ' ') cell.remove_suffix(1);
    // What follows the last bar is not a cell.
    if (bar == std::string_view::npos) break;
    cells.emplace_back(cell);
    row.remove_prefix(bar + 1);
  }
  return cells;
}

TEST(Pages, RandomMarkdown) {
  std::mt19937 rng(2024);
  size_t cut_tables = 0, carried_fences = 0;
  for (int i = 0; i < 10000; ++i) {
    std::string text = RandomMarkdown(rng);
    auto pages = Pages(text);
    ASSERT_FALSE(pages.empty());
    for (const auto& p : pages) {
      ASSERT_LE(p.size(), kMaxPageBytes) << i;
      ASSERT_LE(DisplayLines(p), kPageLines) << i;
      ASSERT_TRUE(base::ValidUtf8(p)) << i;
    }
    Paged paged = Reassemble(pages, text);
    ASSERT_TRUE(paged.ok) << "text " << i << " does not come back from its " << pages.size()
                          << " pages";
    for (size_t p = 1; p < pages.size(); ++p) {
      const std::string& head = paged.carried[p];
      size_t nl = head.find('\n');
      // A table header has a second line after the first line end, while a carried fence line ends
      // there. For an empty head the first test stops the expression before nl, which is then
      // npos, is used.
      bool table = !head.empty() && head[0] == '|' && nl + 1 < head.size();
      if (!head.empty() && !table) ++carried_fences;
      if (!table) continue;
      ++cut_tables;
      auto cells = LeadingTableHeader(pages[p]);
      ASSERT_TRUE(cells.has_value()) << "text " << i << " page " << p << ":\n" << pages[p];
      EXPECT_EQ(*cells, HeaderCells(head)) << "text " << i << " page " << p;
    }
  }
  // The generator must have exercised both kinds of carried header.
  EXPECT_GT(cut_tables, 100u);
  // Without these minimums the loop could pass while checking hardly any cut tables or code
  // blocks.
  EXPECT_GT(carried_fences, 100u);
}

}  // namespace
}  // namespace ostrel::ingest

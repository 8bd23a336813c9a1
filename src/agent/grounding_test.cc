/*
 * Runs blocks of answer text through the answer builder over pages added to an evidence store,
 * then checks the resulting Markdown, citations, passages and grounding. A second group calls the
 * page and value search helpers directly, without a builder. In the builder tests the order of
 * pages matters: the first page added is [S1] in a block, while citations and excerpts in
 * "#value-c-e" count from 0. Blocks of one answer share its citation list, so an earlier block can
 * affect what a later one is able to cite.
 */
#include "agent/grounding.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "agent/builder.h"
#include "agent/evidence.h"

namespace ostrel::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// `doc` serves as document id and, with ".pdf", as name. Pages with the same `doc` and different
// indexes are therefore separate pages of one document, which the tests that count documents rely
// on.
SourcePage MakePage(std::string doc, int32_t index, std::string markdown) {
  SourcePage p;
  p.citation = {doc, index};
  p.document_name = doc + ".pdf";
  p.markdown = std::move(markdown);
  return p;
}

// Pages go into `read_` before Build is called, and each call makes a new builder, so no citation
// carries over from one Build to another.
class ValueGroundingTest : public ::testing::Test {
 protected:
  Answer Build(std::vector<std::string> blocks, std::string question = "") {
    auto b = NewAnswerBuilder(read_, std::move(question));
    for (const std::string& block : blocks) b->Add(block);
    return b->Result();
  }
  Evidence read_;
};

TEST_F(ValueGroundingTest, BlockWithoutCitedPagesGetsNoLinks) {
  read_.Add({MakePage("a", 0, "Total 12,480.00 on 12/03/2024.")});
  Answer a = Build({"The total is 12,480.00 on 12/03/2024."});
  ASSERT_EQ(a.blocks.size(), 1u);
  EXPECT_EQ(a.blocks[0].markdown, "The total is 12,480.00 on 12/03/2024.");
  EXPECT_EQ(a.blocks[0].grounding, kGroundingGeneral);
  EXPECT_THAT(a.citations, IsEmpty());
}

TEST_F(ValueGroundingTest, NumbersWorthLinking) {
  // The intro passage holds no value, so the cited passage is the page's second, yet its excerpt
  // number is 0.
  read_.Add({MakePage("a", 0,
                      "Intro line.\n\nTotal 12,480.00 in 2024 for 12 items, 15% off, 150% more, "
                      "rate 7.5.")});
  Answer a = Build({"The total is 12,480.00 in 2024: 12 items, 15% off, 150% more and 7.5 [S1]."});
  ASSERT_EQ(a.blocks.size(), 1u);
  // 12,480.00 and 7.5 qualify by their decimals and 150% by its three digits. 12 and 15% are too
  // short, and 2024 stays plain although it has four digits.
  EXPECT_EQ(a.blocks[0].markdown,
            "The total is [12,480.00](#value-0-0) in 2024: 12 items, 15% off, "
            "[150%](#value-0-0) more and [7.5](#value-0-0).");
  EXPECT_THAT(a.blocks[0].citations, ElementsAre(0));
  EXPECT_THAT(a.blocks[0].passages, ElementsAre(BlockPassage{0, 0}));
  ASSERT_EQ(a.citations.size(), 1u);
  EXPECT_THAT(a.citations[0].excerpts,
              ElementsAre("Total 12,480.00 in 2024 for 12 items, 15% off, 150% more, rate 7.5."));
  // The plain text moves the source marker behind the full stop as [1], one more than citation
  // index 0, while the history text drops it.
  EXPECT_EQ(a.text, "The total is 12,480.00 in 2024: 12 items, 15% off, 150% more and 7.5. [1]");
  EXPECT_EQ(HistoryText(a),
            "The total is 12,480.00 in 2024: 12 items, 15% off, 150% more and 7.5.");
}

TEST_F(ValueGroundingTest, DatesMatchWhole) {
  read_.Add({MakePage("a", 0, "Signed 12/03/2024.")});
  read_.Add({MakePage("b", 0, "Code 12/03/20245 here.")});
  Answer a = Build({"It was signed on 12/03/2024 [S1].", "The code is 12/03/2024 [S2]."});
  ASSERT_EQ(a.blocks.size(), 2u);
  EXPECT_EQ(a.blocks[0].markdown, "It was signed on [12/03/2024](#value-0-0).");
  // The cited page holds 12/03/20245 only: the digit after it continues the number.
  EXPECT_EQ(a.blocks[1].markdown, "The code is 12/03/2024.");
  // The [S2] marker alone keeps the citation, even though no value of the block could be linked.
  EXPECT_THAT(a.blocks[1].citations, ElementsAre(1));
}

TEST_F(ValueGroundingTest, AcrossNotations) {
  read_.Add({MakePage("en", 0, "The total is 1,234.50 and 2,000.00 for the year.")});
  // The page writes 1,234.50 and the answer 1.234,50. Both blocks must show the answer's notation,
  // so the second one, copied as the page has it, is rewritten inside its link.
  Answer a = Build({"Il totale è 1.234,50 [S1].", "Il totale copiato è 1,234.50 [S1]."});
  ASSERT_EQ(a.blocks.size(), 2u);
  EXPECT_EQ(a.blocks[0].markdown, "Il totale è [1.234,50](#value-0-0).");
  EXPECT_EQ(a.blocks[1].markdown, "Il totale copiato è [1.234,50](#value-0-0).");
}

TEST_F(ValueGroundingTest, IdentifierTiesOtherDocuments) {
  read_.Add({MakePage("a", 0, "Invoice FT-2024-118.")});
  read_.Add({MakePage("b", 0, "Paid FT-2024-118.")});
  // A second page of b that holds the identifier adds nothing, because a further document is tied
  // by its first source only: the result has citations for a, b and c, not four.
  read_.Add({MakePage("b", 1, "Again FT-2024-118.")});
  read_.Add({MakePage("c", 0, "Order for FT-2024-118 shipped.")});
  Answer a = Build({"The invoice is FT-2024-118 [S1]."});
  ASSERT_EQ(a.blocks.size(), 1u);
  EXPECT_EQ(a.blocks[0].markdown, "The invoice is [FT-2024-118](#value-0-0).");
  EXPECT_THAT(a.blocks[0].citations, ElementsAre(0, 1, 2));
  EXPECT_THAT(a.blocks[0].passages,
              ElementsAre(BlockPassage{0, 0}, BlockPassage{1, 0}, BlockPassage{2, 0}));
  ASSERT_EQ(a.citations.size(), 3u);
  EXPECT_EQ(a.citations[1].citation, (Citation{"b", 0}));
  EXPECT_EQ(a.citations[2].citation, (Citation{"c", 0}));
  EXPECT_EQ(a.blocks[0].grounding, kGroundingCited);
}

// Five documents exceed kMaxIdentifierDocuments, which is 4, so none of the others is tied. The
// link to the cited page stays.
TEST_F(ValueGroundingTest, IdentifierInFiveDocumentsTiesOnlyTheFirst) {
  for (std::string doc : {"a", "b", "c", "d", "e"}) {
    read_.Add({MakePage(doc, 0, "Ref AB-77 in " + doc + ".")});
  }
  Answer a = Build({"The reference is AB-77 [S1]."});
  ASSERT_EQ(a.blocks.size(), 1u);
  EXPECT_EQ(a.blocks[0].markdown, "The reference is [AB-77](#value-0-0).");
  EXPECT_THAT(a.blocks[0].citations, ElementsAre(0));
  EXPECT_EQ(a.citations.size(), 1u);
}

TEST_F(ValueGroundingTest, UncitablePageLeavesValuePlain) {
  std::string all;
  for (int i = 0; i < 40; ++i) {
    read_.Add({MakePage("p" + std::to_string(i), 0, "Page " + std::to_string(i) + ".")});
    // Source markers count from 1, so page p0 is [S1] and p39 is [S40].
    all += "[S" + std::to_string(i + 1) + "]";
  }
  read_.Add({MakePage("late", 0, "Code AB-77.")});   // S41
  read_.Add({MakePage("later", 0, "Code AB-77.")});  // S42
  // The first block takes forty citations and the list grows no further. The value is found on S41
  // and S42, but neither can be cited, so its mark is removed and the block counts as general.
  Answer a = Build({"Everything " + all + ".", "The code is {{v: AB-77}}."});
  ASSERT_EQ(a.blocks.size(), 2u);
  EXPECT_EQ(a.blocks[1].markdown, "The code is AB-77.");
  EXPECT_THAT(a.blocks[1].citations, IsEmpty());
  EXPECT_EQ(a.blocks[1].grounding, kGroundingGeneral);
  EXPECT_EQ(a.citations.size(), 40u);
}

TEST_F(ValueGroundingTest, ModelWrittenMarksAreResolved) {
  read_.Add({MakePage("a", 0, "One.\n\nAmount 4,500.00 due.")});
  // The block has no [S] marker, so the marks alone lead to the page. Spaces inside a mark are
  // dropped, and a value found nowhere loses its mark but keeps its text.
  Answer a = Build({"The amount is {{v:  4,500.00 }} and {{v: 99,999.99}} is unknown."});
  ASSERT_EQ(a.blocks.size(), 1u);
  EXPECT_EQ(a.blocks[0].markdown, "The amount is [4,500.00](#value-0-0) and 99,999.99 is unknown.");
  // The excerpt number counts the citation's excerpts, not the page's passages.
  EXPECT_THAT(a.blocks[0].passages, ElementsAre(BlockPassage{0, 0}));
  EXPECT_THAT(a.citations[0].excerpts, ElementsAre("Amount 4,500.00 due."));
  EXPECT_EQ(a.blocks[0].grounding, kGroundingCited);
}

TEST_F(ValueGroundingTest, ModelWrittenMarksInCitingBlocksAreNotMarkedAgain) {
  read_.Add({MakePage("a", 0, "Amount 4,500.00 due, code AB-77.")});
  // The amount arrives already marked and AB-77 does not. Marking the amount again would nest one
  // mark in another, so only AB-77 gets a new one.
  Answer a = Build({"The amount {{v: 4,500.00}} and AB-77 [S1]."});
  ASSERT_EQ(a.blocks.size(), 1u);
  EXPECT_EQ(a.blocks[0].markdown, "The amount [4,500.00](#value-0-0) and [AB-77](#value-0-0).");
}

TEST_F(ValueGroundingTest, ValueWithBracketOrBarCitesWithoutLink) {
  read_.Add({MakePage("a", 0, "Total 4,500.00|x due.")});
  Answer a = Build({"The total {{v: 4,500.00|x}}."});
  ASSERT_EQ(a.blocks.size(), 1u);
  // The bar keeps the value from becoming a link, but the passage that holds it is still cited.
  EXPECT_EQ(a.blocks[0].markdown, "The total 4,500.00|x.");
  EXPECT_THAT(a.blocks[0].passages, ElementsAre(BlockPassage{0, 0}));
  EXPECT_EQ(a.blocks[0].grounding, kGroundingCited);
}

TEST_F(ValueGroundingTest, ValueAcrossLinesCitesWithoutLink) {
  read_.Add({MakePage("a", 0, "Code AB 77 here.")});
  // The line break in the mark matches the space on the page. The value keeps its break in the
  // output and gets no link.
  Answer a = Build({"The code {{v: AB\n77}} is known."});
  ASSERT_EQ(a.blocks.size(), 1u);
  EXPECT_EQ(a.blocks[0].markdown, "The code AB\n77 is known.");
  EXPECT_EQ(HistoryText(a), "The code AB\n77 is known.");
  EXPECT_THAT(a.blocks[0].passages, ElementsAre(BlockPassage{0, 0}));
}

TEST_F(ValueGroundingTest, AddressesAreNeverMarked) {
  // The same digits stand in the address and on their own. A link inside the address would break
  // it, so just the second 12480 is linked.
  read_.Add({MakePage("a", 0, "See https://example.com/report/12480 and 12480.")});
  Answer a = Build({"The report https://example.com/report/12480 shows 12480 [S1]."});
  ASSERT_EQ(a.blocks.size(), 1u);
  EXPECT_EQ(a.blocks[0].markdown,
            "The report https://example.com/report/12480 shows [12480](#value-0-0).");
}

TEST(GroundingHelpersTest, OtherNotations) {
  EXPECT_TRUE(OtherNotations(".", ","));
  EXPECT_FALSE(OtherNotations(".", "."));
  // An empty notation means that none is known, so it never counts as different.
  EXPECT_FALSE(OtherNotations("", ","));
  EXPECT_FALSE(OtherNotations(",", ""));
}

TEST(GroundingHelpersTest, UniquePagesKeepsTheFirst) {
  // Pages are compared by document and index, not by text: the second "a" page 0 is dropped
  // despite its other Markdown, while "a" page 1 stays.
  std::vector<SourcePage> pages = {MakePage("a", 0, "first"), MakePage("b", 0, "b"),
                                   MakePage("a", 0, "second"), MakePage("a", 1, "other")};
  std::vector<SourcePage> unique = UniquePages(pages);
  ASSERT_EQ(unique.size(), 3u);
  EXPECT_EQ(unique[0].markdown, "first");
  EXPECT_EQ(unique[1].citation, (Citation{"b", 0}));
  EXPECT_EQ(unique[2].citation, (Citation{"a", 1}));
}

TEST(GroundingHelpersTest, ValueSourcesOnePerPage) {
  // Blank lines split the page into three passages, and AB-1 stands in those with index 1 and 2.
  // The sources point into `one` and `two`, which must outlive them.
  SearchablePage one = MakeSearchable(MakePage("a", 0, "No.\n\nAB-1 here.\n\nAB-1 again."));
  SearchablePage two = MakeSearchable(MakePage("b", 0, "Nothing."));
  std::vector<const SearchablePage*> pages = {&one, &two};
  std::vector<ValueSource> sources = ValueSources("AB-1", pages, ".");
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_EQ(sources[0].passage->index, 1);
  // An empty value has no source, instead of matching every passage.
  EXPECT_THAT(ValueSources("", pages, "."), IsEmpty());
}

TEST(GroundingHelpersTest, ValueSourcesStopAtTheDocumentsAsked) {
  std::vector<SearchablePage> held;
  for (auto [doc, index] :
       std::vector<std::pair<std::string, int32_t>>{{"a", 0}, {"a", 1}, {"b", 0}, {"c", 0}}) {
    held.push_back(MakeSearchable(MakePage(doc, index, "Code AB-1.")));
  }
  std::vector<const SearchablePage*> pages;
  // Pointers are taken once `held` is complete, since a later push_back could move its elements
  // and leave them dangling.
  for (const SearchablePage& p : held) pages.push_back(&p);
  EXPECT_EQ(ValueSources("AB-1", pages, ".").size(), 4u);
  std::vector<ValueSource> two = ValueSources("AB-1", pages, ".", 2);
  ASSERT_EQ(two.size(), 3u);  // both pages of a, then b
  EXPECT_EQ(two[2].page->page.citation.document_id, "b");
  // With a limit of one document the search ends at the first page of a, so its second page is not
  // listed either.
  EXPECT_EQ(ValueSources("AB-1", pages, ".", 1).size(), 1u);
}

}  // namespace
}  // namespace ostrel::agent

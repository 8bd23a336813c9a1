/*
 * Tests the builder through its public interface: evidence is filled by hand, blocks are added as
 * the model would write them, and the resulting answer is compared field by field. The BuilderTest
 * fixture owns the evidence that its builders refer to, and references such as S1 follow the order
 * in which pages were added to it. One test compares a whole answer with a stored file, which an
 * environment variable can rewrite. The tests at the end call the plain text functions on blocks
 * made by hand, without a builder.
 */
#include "agent/builder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "agent/evidence.h"
#include "agent/run.h"
#include "agent/views.h"

namespace ostrel::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// index counts from 0, so a page made with index 1 is the one a marker calls "p. 2".
SourcePage MakePage(std::string doc, int32_t index, std::string name, std::string markdown) {
  SourcePage p;
  p.citation = {std::move(doc), index};
  p.kind = std::string(kSourceIndex);
  p.index_source_id = "src-1";
  p.document_name = std::move(name);
  p.markdown = std::move(markdown);
  return p;
}

// A paragraph long enough to be cut into two passages.
std::string LongParagraph() {
  // 300 times five characters, then "end": 1503 in all.
  std::string out;
  while (out.size() < 1500) out += "word ";
  return out + "end";
}

// Builders keep a reference to read_, so pages and scans added after a builder was made are
// visible to it too.
class BuilderTest : public ::testing::Test {
 protected:
  std::unique_ptr<AnswerBuilder> Builder(std::string question = "") {
    return NewAnswerBuilder(read_, std::move(question));
  }
  // Document i becomes reference S(i+1): doc0 is S1. Each page is a single short passage.
  void AddPages(int n) {
    for (int i = 0; i < n; ++i) {
      read_.Add({MakePage("doc" + std::to_string(i), 0, "Doc " + std::to_string(i) + ".pdf",
                          "Text of document " + std::to_string(i) + ".")});
    }
  }
  Evidence read_;
};

// The block is dropped before its markers are resolved, so S1 and S2 leave no citation in the
// answer that the next block starts.
TEST_F(BuilderTest, BlockOfMarkersOnlyIsDropped) {
  AddPages(2);
  auto b = Builder();
  b->Add("[S1] [S2]");
  EXPECT_THAT(b->Result().blocks, IsEmpty());
  EXPECT_FALSE(b->Full());
  b->Add("Next.");
  Answer a = b->Result();
  ASSERT_EQ(a.blocks.size(), 1u);
  EXPECT_EQ(a.blocks[0].markdown, "Next.");
  EXPECT_THAT(a.citations, IsEmpty());
}

// S2 is the only page cited and therefore gets index 0, shown as "[1]", although it was read
// second. The marker names passage 1, and passage 2 comes along because it belongs to the same
// paragraph.
TEST_F(BuilderTest, PassageMarkerCitesWholeParagraph) {
  AddPages(1);
  read_.Add({MakePage("doc-b", 2, "B.pdf", "Intro.\n\n" + LongParagraph())});
  std::vector<SourcePassage> passages = PagePassages(read_.Source("S2")->markdown);
  ASSERT_EQ(passages.size(), 3u);  // the intro, then the long paragraph in two passages
  auto b = Builder();
  b->Add("The total is high [S2:1].");
  Answer a = b->Result();
  ASSERT_EQ(a.blocks.size(), 1u);
  const AnswerBlock& block = a.blocks[0];
  EXPECT_EQ(block.markdown, "The total is high.");
  EXPECT_EQ(block.grounding, kGroundingCited);
  EXPECT_THAT(block.citations, ElementsAre(0));
  EXPECT_THAT(block.passages, ElementsAre(BlockPassage{0, 0}, BlockPassage{0, 1}));
  ASSERT_EQ(a.citations.size(), 1u);
  EXPECT_EQ(a.citations[0].citation, (Citation{"doc-b", 2}));
  EXPECT_EQ(a.citations[0].document_name, "B.pdf");
  EXPECT_EQ(a.citations[0].kind, "index");
  EXPECT_EQ(a.citations[0].index_source_id, "src-1");
  EXPECT_THAT(a.citations[0].excerpts, ElementsAre(passages[1].text, passages[2].text));
  EXPECT_EQ(a.text, "The total is high. [1]");
}

// One bracket may hold several references, split by commas or semicolons. S1 names no passage and
// gets no excerpt, while S3:0 becomes citation 1 with one. Scan 1 is the first scan cited, so it
// is number 0 in the answer.
TEST_F(BuilderTest, ListOfReferencesCitesInOrder) {
  AddPages(3);
  read_.scans().resize(2);
  // Only the second scan is given a text, which shows below that the right one was picked.
  read_.scans()[1].instruction = "second scan";
  auto b = Builder();
  b->Add("Both agree [S1, S3:0; scan:1].");
  Answer a = b->Result();
  ASSERT_EQ(a.blocks.size(), 1u);
  EXPECT_EQ(a.blocks[0].markdown, "Both agree.");
  EXPECT_THAT(a.blocks[0].citations, ElementsAre(0, 1));
  EXPECT_THAT(a.blocks[0].passages, ElementsAre(BlockPassage{1, 0}));
  EXPECT_THAT(a.blocks[0].scans, ElementsAre(0));
  ASSERT_EQ(a.citations.size(), 2u);
  EXPECT_EQ(a.citations[0].citation.document_id, "doc0");
  EXPECT_THAT(a.citations[0].excerpts, IsEmpty());
  EXPECT_EQ(a.citations[1].citation.document_id, "doc2");
  EXPECT_THAT(a.citations[1].excerpts, ElementsAre("Text of document 2."));
  ASSERT_EQ(a.scans.size(), 1u);
  EXPECT_EQ(a.scans[0].instruction, "second scan");
}

// Covers a page that was not read, a scan position in an empty list and a scan number too large
// for size_t. None of them is a missing passage, so the block gets no note and stays general.
TEST_F(BuilderTest, ReferencesBeyondTheEvidenceAreDropped) {
  AddPages(1);
  auto b = Builder();
  b->Add("Nothing there [S7; scan:0; scan:99999999999999999999].");
  Answer a = b->Result();
  ASSERT_EQ(a.blocks.size(), 1u);
  EXPECT_EQ(a.blocks[0].markdown, "Nothing there.");
  EXPECT_EQ(a.blocks[0].grounding, kGroundingGeneral);
  EXPECT_THAT(a.blocks[0].note, IsEmpty());
  EXPECT_THAT(a.citations, IsEmpty());
  EXPECT_THAT(a.scans, IsEmpty());
}

TEST_F(BuilderTest, NamedMarkersBecomeRefs) {
  AddPages(4);
  read_.Add({MakePage("offer", 1, "Offerta.pdf", "Prezzo.")});  // S5
  // The spellings vary the extension, the case, the page word, its dot and the blanks, including a
  // tab and two blanks in a row.
  for (std::string marker : {"[Offerta.pdf, pag. 2]", "[offerta, p 2]", "[OFFERTA.PDF page 2]",
                             "[Offerta.pdf pp.2]", "[offerta,\tPg. 2]", "[Offerta PAGINA  2]"}) {
    // A fresh builder for each spelling, so that a marker that was not understood cannot hide
    // behind an earlier citation.
    auto b = Builder();
    b->Add("Il prezzo " + marker + ".");
    Answer a = b->Result();
    ASSERT_EQ(a.blocks.size(), 1u) << marker;
    EXPECT_EQ(a.blocks[0].markdown, "Il prezzo.") << marker;
    ASSERT_EQ(a.citations.size(), 1u) << marker;
    EXPECT_EQ(a.citations[0].citation, (Citation{"offer", 1})) << marker;
  }
  // A page that was not read, or a name that fits nothing, stays as written.
  auto b = Builder();
  // Page 3 of the offer was not read and no document is called "Budget". Neither bracket looks
  // like a stray marker, so both survive that step as well.
  b->Add("Vedi [Offerta.pdf, p. 3] e [Budget, p. 2].");
  Answer a = b->Result();
  EXPECT_EQ(a.blocks[0].markdown, "Vedi [Offerta.pdf, p. 3] e [Budget, p. 2].");
  EXPECT_THAT(a.citations, IsEmpty());
}

// The fields are the same for each scan: "item" as text and "amount" as a number. Only the rows
// differ.
Scan ScanOf(std::string instruction, std::vector<std::map<std::string, std::string>> rows) {
  Scan scan;
  scan.instruction = std::move(instruction);
  scan.fields = {{"item", "text"}, {"amount", "number"}};
  for (auto& values : rows) {
    ScanRow row;
    row.values = std::move(values);
    scan.rows.push_back(std::move(row));
  }
  return scan;
}

// Scan 0 does not fit the table, while scans 1 and 2 fit it equally well; the earlier of the two
// wins. As the first scan cited, it gets number 0.
TEST_F(BuilderTest, TableTiesTheFirstFittingScanWhenNoScanIsCited) {
  read_.scans().push_back(ScanOf("scan 0", {{{"item", "Rent"}, {"amount", "900"}}}));
  read_.scans().push_back(ScanOf("scan 1", {{{"item", "Total"}, {"amount", "1.250,00"}}}));
  read_.scans().push_back(ScanOf("scan 2", {{{"item", "Total"}, {"amount", "1.250,00"}}}));
  const std::string table = "| item | amount |\n|---|---|\n| Total | 1.250,00 |";
  auto b = Builder();
  b->Add(table);
  // The marker decides here, though the table alone would have led to scan 1 again.
  b->Add(table + " [scan:2]");
  Answer a = b->Result();
  ASSERT_EQ(a.blocks.size(), 2u);
  EXPECT_THAT(a.blocks[0].scans, ElementsAre(0));
  EXPECT_EQ(a.scans[0].instruction, "scan 1");
  EXPECT_EQ(a.blocks[0].grounding, kGroundingCited);
  // A block that cites a scan is not searched for further ones.
  EXPECT_THAT(a.blocks[1].scans, ElementsAre(1));
  EXPECT_EQ(a.scans[1].instruction, "scan 2");
}

// The first block states 12.480,00, which scan 0 has in a row and scan 2 in its totals; scan 1
// holds only 77. The cited scans are numbered without a gap, so scan 2 becomes number 1.
TEST_F(BuilderTest, StatedNumbersTieEveryScanWhenNothingIsCited) {
  AddPages(1);
  read_.scans().push_back(ScanOf("rows", {{{"item", "A"}, {"amount", "12480.00"}}}));
  read_.scans().push_back(ScanOf("other", {{{"item", "B"}, {"amount", "77"}}}));
  Scan totals = ScanOf("totals", {{{"item", "C"}, {"amount", "1"}}});
  // The only row of this scan holds 1, so a match can come only from the totals.
  totals.totals = {ScanTotal{"", "amount", 2, "12480.00", "1.00", "12479.00"}};
  read_.scans().push_back(totals);
  auto b = Builder();
  b->Add("Il totale è 12.480,00 e non 2024.");
  b->Add("Il totale è 12.480,00 [S1].");
  b->Add("Sono 980 righe.");
  Answer a = b->Result();
  ASSERT_EQ(a.blocks.size(), 3u);
  EXPECT_THAT(a.blocks[0].scans, ElementsAre(0, 1));
  EXPECT_EQ(a.scans[0].instruction, "rows");
  EXPECT_EQ(a.scans[1].instruction, "totals");
  EXPECT_THAT(a.blocks[1].scans, IsEmpty());  // it cites a page
  EXPECT_THAT(a.blocks[2].scans, IsEmpty());  // too few digits
}

// The notes on calculations come in the order of the text, and the one on the missing passage
// follows them, all joined by blanks into one note.
TEST_F(BuilderTest, ProblemsComeBeforeTheMissingPassageNote) {
  read_.Add({MakePage("d", 0, "D.pdf", "Total 1,500.00 due, 1,200 paid.")});
  auto b = Builder();
  // 1,200 + 300 is 1,500. 2 / 3 is 0.666..., which rounds to 0.67 at two decimals, so a cut-off
  // 0.66 counts as wrong. The page has one passage, number 0, so S1:5 does not exist.
  b->Add("Paid 1,200 + 300 = 1,600 and 2 / 3 = 0.66 [S1] for the rest [S1:5].");
  Answer a = b->Result();
  ASSERT_EQ(a.blocks.size(), 1u);
  // The value link inside the calculation does not hide it from the check.
  EXPECT_EQ(a.blocks[0].markdown,
            "Paid [1,200](#value-0-0) + 300 = 1,600 and 2 / 3 = 0.66 for the rest.");
  EXPECT_EQ(a.blocks[0].grounding, kGroundingUnverified);
  EXPECT_EQ(a.blocks[0].note,
            "The calculation \"1,200 + 300 = 1,600\" is wrong: the correct result is 1,500. The "
            "calculation \"2 / 3 = 0.66\" is wrong: the correct result is 0.67. A citation "
            "points to a passage the page does not have: check the page.");
}

// Runs the same builder by way of DefaultBuiltins, which shows that it is the one wired in there.
TEST_F(BuilderTest, DefaultBuiltinsBuildGroundedAnswers) {
  read_.Add({MakePage("d", 0, "D.pdf", "Total 1,500.00 due.")});
  auto b = DefaultBuiltins().new_builder(read_, "What is the total?");
  b->Add("The total is 1,500.00 [S1:0].");
  Answer a = b->Result();
  ASSERT_EQ(a.blocks.size(), 1u);
  EXPECT_EQ(a.blocks[0].markdown, "The total is [1,500.00](#value-0-0).");
  EXPECT_EQ(a.blocks[0].grounding, kGroundingCited);
  // Calculations are checked on the text without value links, in the block's language.
  b->Add("So 1,200 + 300 = 1,600 [S1:0] and 2 + 2 = 4.");
  a = b->Result();
  ASSERT_EQ(a.blocks.size(), 2u);
  EXPECT_EQ(a.blocks[1].grounding, kGroundingUnverified);
  EXPECT_EQ(a.blocks[1].note,
            "The calculation \"1,200 + 300 = 1,600\" is wrong: the correct result is 1,500.");
  // The language is that of the whole answer so far: an Italian block in an English answer
  // is read in the point notation first.
  b->Add("Quindi 1.200 + 300 = 1.600 per la fattura.");
  EXPECT_EQ(b->Result().blocks[2].note,
            "The calculation \"1.200 + 300 = 1.600\" is wrong: the correct result is 301.200.");
  // With an Italian question and no earlier blocks, the same sentence reads "1.200" as 1200, and
  // the correct sum becomes 1.500.
  auto it = DefaultBuiltins().new_builder(read_, "Qual è il totale?");
  it->Add("Quindi 1.200 + 300 = 1.600 per la fattura.");
  a = it->Result();
  ASSERT_EQ(a.blocks.size(), 1u);
  EXPECT_EQ(a.blocks[0].grounding, kGroundingUnverified);
  EXPECT_EQ(a.blocks[0].note,
            "Il calcolo «1.200 + 300 = 1.600» è sbagliato: il risultato corretto è 1.500.");
  // The block has no source, so "[unverified]" is its only marker.
  EXPECT_EQ(a.text, "Quindi 1.200 + 300 = 1.600 per la fattura. [unverified]");
}

// Two builders get the same blocks, but only one of them lends its answer after each. Any
// difference between them would come from the loan.
TEST_F(BuilderTest, LentAnswerIsTheResultAndComesBack) {
  read_.Add({MakePage("d", 0, "D.pdf", "Total 1,500.00 due.")});
  auto b = Builder("What is the total?");
  auto copy = Builder("What is the total?");
  for (const char* block : {"The total is 1,500.00 [S1:0].", "It is due [S1]."}) {
    b->Add(block);
    copy->Add(block);
    // Starts empty in each round, so what is compared comes from this loan alone.
    Answer lent;
    b->Lend(&lent);
    EXPECT_EQ(lent, copy->Result());
    b->Restore(&lent);
    EXPECT_EQ(b->Result(), copy->Result());
  }
  // A block added after a loan builds on what came back.
  b->Add("So 1,200 + 300 = 1,600 [S1:0].");
  copy->Add("So 1,200 + 300 = 1,600 [S1:0].");
  Answer a = b->Result();
  EXPECT_EQ(a, copy->Result());
  ASSERT_EQ(a.blocks.size(), 3u);
  EXPECT_FALSE(a.citations.empty());
}

// A whole answer as stored and shown: its JSON, its plain text and its history text.
TEST_F(BuilderTest, GoldenAnswer) {
  SourcePage offer = MakePage("offer", 1, "Offerta 2024.pdf",
                              "# Offerta\n\nPrezzo totale 12.480,00 EUR, codice OF-2024-17.\n\n"
                              "- Consegna entro il 15/03/2025\n- Garanzia 24 mesi");
  offer.url = "https://files.example/offerta.pdf";
  read_.Add({offer});
  read_.Add({MakePage("order", 0, "Ordine.docx", "Ordine per OF-2024-17 confermato.")});
  Scan scan;
  scan.instruction = "importi";
  scan.fields = {{"voce", "text"}, {"importo", "number"}};
  ScanRow row;
  row.citation = {"offer", 1};
  row.document_name = "Offerta 2024.pdf";
  row.values = {{"voce", "totale"}, {"importo", "12.480,00"}};
  scan.rows.push_back(row);
  read_.scans().push_back(scan);
  auto b = NewAnswerBuilder(read_, "Qual è il prezzo dell'offerta?");
  // Names the page by its document, and the price is written exactly as on the page.
  b->Add("## Prezzo\n\nIl prezzo è 12.480,00 EUR [Offerta 2024.pdf, p. 2], codice OF-2024-17.");
  b->Add("- Consegna: 15/03/2025 [S1:2]\n- Garanzia: 24 mesi [S1:3]");
  // The table carries no marker: the scan has to be found by its content.
  b->Add("| voce | importo |\n|---|---|\n| totale | 12.480,00 |");
  // "[4]" is no reference to the evidence and is removed as a stray marker.
  b->Add("Vedi la nota [S1:7] [4].");
  b->Add("Una risposta generale.");
  Answer a = b->Result();
  auto json = AnswerJSON(a);
  ASSERT_TRUE(json.has_value());
  std::string text = *json + "\n\n---\n\n" + a.text + "\n\n---\n\n" + HistoryText(a) + "\n";
  std::string path = std::string(OSTREL_SOURCE_DIR) + "/src/agent/testdata/builder_answer.txt";
  // With the variable set, the file is rewritten just before it is read, so the comparison holds
  // whatever the output is. Look at the change to the file before keeping it.
  if (std::getenv("OSTREL_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(path, std::ios::binary) << text;
  }
  // A file that cannot be opened leaves the expected text empty, so the test fails instead of
  // passing unnoticed.
  std::ifstream in(path, std::ios::binary);
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(text, want.str()) << "golden " << path;
}

// Each case is a text and what is left of it; the input is printed when a case fails.
TEST(WithoutStrayMarkersTest, Cases) {
  struct Case {
    std::string in, want;
  };
  // Blanks before a marker go with it, but a newline does not, so the text ending in "[5]" keeps
  // its last line break. The open fence protects everything up to the end, and "[Sales]" has no
  // digit after its "S".
  std::vector<Case> cases = {
      {"Total [3].", "Total."},
      {"Row [S4 row 2] here", "Row here"},
      {"Scan [scan 1, row 4][2] and", "Scan and"},
      {"See [3](http://x.example/3) now", "See [3](http://x.example/3) now"},
      {"Link [S4 row 2](#a)", "Link [S4 row 2](#a)"},
      {"Code `a [3] b` and [4]", "Code `a [3] b` and"},
      {"```\nx [3]\n```\n[5]", "```\nx [3]\n```\n"},
      {"```\nopen [3]", "```\nopen [3]"},
      {"[Sales] stay", "[Sales] stay"},
  };
  for (const Case& c : cases) EXPECT_EQ(WithoutStrayMarkers(c.in), c.want) << c.in;
}

// Citation markers are read without regard to code spans, so "[S1]" is cited and taken out of the
// code. "[7]" is removed by the later step for stray markers, which does respect code spans but
// finds it outside one.
TEST_F(BuilderTest, MarkerInCodeSpanIsReadAndRemoved) {
  AddPages(1);
  auto b = Builder();
  b->Add("Run `query [S1]` now [7].");
  Answer a = b->Result();
  ASSERT_EQ(a.blocks.size(), 1u);
  EXPECT_EQ(a.blocks[0].markdown, "Run `query` now.");
  EXPECT_THAT(a.blocks[0].citations, ElementsAre(0));
}

TEST_F(BuilderTest, FortyFirstPageIsNotCited) {
  AddPages(41);
  std::string markers;
  // References start at 1, so the loop runs from S1 to S41, and S41 is the one beyond the limit.
  for (int i = 1; i <= 41; ++i) markers += "[S" + std::to_string(i) + "]";
  auto b = Builder();
  b->Add("All pages " + markers + ".");
  Answer a = b->Result();
  ASSERT_EQ(a.citations.size(), 40u);
  EXPECT_EQ(a.blocks[0].citations.size(), 40u);
  EXPECT_EQ(a.blocks[0].markdown, "All pages.");
  // The limit stops only new pages: S41 is refused again, while S2 was numbered 1 in the first
  // block and can still be cited.
  b->Add("Again [S41] [S2].");
  a = b->Result();
  ASSERT_EQ(a.blocks.size(), 2u);
  EXPECT_THAT(a.blocks[1].citations, ElementsAre(1));
  EXPECT_EQ(a.citations.size(), 40u);
}

// The page has passages 0 to 2. Both blocks still cite the page, but passage 9 adds no excerpt,
// and each note is written in the language found when its block was added.
TEST_F(BuilderTest, MissingPassageIsUnverifiedInTheBlocksLanguage) {
  read_.Add({MakePage("d", 0, "D.pdf", "One.\n\nTwo.\n\nThree.")});
  auto b = Builder();
  b->Add("This is the total [S1:9].");
  b->Add("Questo è il totale della fattura [S1:9].");
  Answer a = b->Result();
  ASSERT_EQ(a.blocks.size(), 2u);
  EXPECT_EQ(a.blocks[0].grounding, kGroundingUnverified);
  EXPECT_EQ(a.blocks[0].note,
            "A citation points to a passage the page does not have: check the page.");
  EXPECT_THAT(a.blocks[0].citations, ElementsAre(0));
  EXPECT_THAT(a.blocks[0].passages, IsEmpty());
  EXPECT_THAT(a.citations[0].excerpts, IsEmpty());
  // The language is that of everything written so far and the block: Italian outweighs.
  EXPECT_EQ(a.blocks[1].note,
            "Una citazione rimanda a un passaggio che la pagina non ha: controlla la pagina.");
  EXPECT_EQ(a.text,
            "This is the total. [1] [unverified]\n\nQuesto è il totale della fattura. [1] "
            "[unverified]");
}

// Twenty digits do not fit size_t, so reading the number fails, which is treated like a passage
// beyond the end of the page.
TEST_F(BuilderTest, PassageNumberTooLargeToReadIsMissing) {
  read_.Add({MakePage("d", 0, "D.pdf", "One.")});
  auto b = Builder();
  b->Add("The total [S1:99999999999999999999].");
  Answer a = b->Result();
  ASSERT_EQ(a.blocks.size(), 1u);
  EXPECT_EQ(a.blocks[0].grounding, kGroundingUnverified);
  EXPECT_THAT(a.blocks[0].citations, ElementsAre(0));
}

// The block is too short to show a language, so the note follows the German question.
TEST_F(BuilderTest, LanguageFallsBackToTheQuestion) {
  read_.Add({MakePage("d", 0, "D.pdf", "One.")});
  auto b = Builder("Was ist der Betrag?");
  b->Add("Betrag: 12 [S1:4].");
  EXPECT_EQ(b->Result().blocks[0].note,
            "Eine Quellenangabe verweist auf eine Stelle, die es auf der Seite nicht gibt: "
            "Prüfen Sie die Seite.");
}

// The builder is not full after its fortieth block, only once a forty-first has been refused.
// Later blocks are ignored without an error.
TEST_F(BuilderTest, BlockLimit) {
  auto b = Builder();
  for (int i = 0; i < 40; ++i) b->Add("Block " + std::to_string(i) + ".");
  EXPECT_FALSE(b->Full());
  b->Add("One too many.");
  EXPECT_TRUE(b->Full());
  b->Add("Later.");
  EXPECT_EQ(b->Result().blocks.size(), 40u);
}

TEST_F(BuilderTest, TextLimitCountsTwoNewlinesPerBlock) {
  auto b = Builder();
  b->Add(std::string(7999, 'a'));  // 7999 + 2
  b->Add(std::string(7997, 'b'));  // 8001 + 7997 = 15998, + 2
  EXPECT_FALSE(b->Full());
  // Two bytes in UTF-8 but one code point, which is what the limit counts. 8001 + 7997 + 2 makes
  // 16000 before it.
  b->Add("é");  // one code point over: 16001
  EXPECT_TRUE(b->Full());
  // Refused because the builder is already full; its length no longer matters.
  b->Add("x");
  EXPECT_EQ(b->Result().blocks.size(), 2u);
  auto c = Builder();
  c->Add(std::string(7999, 'a'));
  // The newlines of the block being added do not count against it: 8001 + 7999 is 16000, which
  // still fits.
  c->Add(std::string(7999, 'b'));  // exactly 16000 with the first block's newlines
  EXPECT_FALSE(c->Full());
  EXPECT_EQ(c->Result().blocks.size(), 2u);
}

// A result taken earlier must not change when more blocks are added.
TEST_F(BuilderTest, ResultIsACopy) {
  AddPages(2);
  auto b = Builder();
  b->Add("First [S1].");
  Answer first = b->Result();
  b->Add("Second [S2].");
  EXPECT_EQ(first.blocks.size(), 1u);
  EXPECT_EQ(first.citations.size(), 1u);
  EXPECT_EQ(b->Result().blocks.size(), 2u);
  EXPECT_EQ(b->Result().citations.size(), 2u);
}

// Scan 2 is cited first and becomes number 0, scan 0 becomes number 1. The second block keeps the
// order of its own markers, hence 1 before 0 and "[scan 2] [scan 1]" in the text.
TEST_F(BuilderTest, ScanCitedOnceAcrossBlocks) {
  read_.scans().resize(3);
  auto b = Builder();
  b->Add("A [scan:2].");
  b->Add("B [scan:0, scan:2].");
  Answer a = b->Result();
  ASSERT_EQ(a.scans.size(), 2u);
  EXPECT_THAT(a.blocks[0].scans, ElementsAre(0));
  EXPECT_THAT(a.blocks[1].scans, ElementsAre(1, 0));
  EXPECT_EQ(a.text, "A. [scan 1]\n\nB. [scan 2] [scan 1]");
}

// The markers come in a fixed order: citations, scans, then "[unverified]". A block of one line
// gets them after a blank, the table after a blank line so that they do not join its last row.
TEST(PlainTextTest, Markers) {
  AnswerBlock one;
  one.markdown = "Total [12,480.00](#value-0-1).";
  one.citations = {0, 2};
  one.scans = {0};
  one.grounding = std::string(kGroundingUnverified);
  AnswerBlock two;
  two.markdown = "| a |\n|---|\n| 1 |";
  two.citations = {1};
  two.grounding = std::string(kGroundingCited);
  AnswerBlock three;
  three.markdown = "Plain.";
  std::vector<AnswerBlock> blocks = {one, two, three};
  EXPECT_EQ(PlainText(blocks),
            "Total 12,480.00. [1] [3] [scan 1] [unverified]\n\n| a |\n|---|\n| 1 |\n\n[2]\n\n"
            "Plain.");
  Answer a;
  a.blocks = blocks;
  // Must not show up below: the stored text is used only when there are no blocks.
  a.text = "ignored";
  EXPECT_EQ(HistoryText(a), "Total 12,480.00.\n\n| a |\n|---|\n| 1 |\n\nPlain.");
  EXPECT_EQ(PlainMarkdown(one), "Total 12,480.00.");
}

// An answer may consist of a text alone, as with this message, and the history must keep it.
TEST(PlainTextTest, HistoryTextWithoutBlocksIsTheText) {
  Answer a;
  a.text = "I couldn't produce a reliable answer.";
  EXPECT_EQ(HistoryText(a), "I couldn't produce a reliable answer.");
}

// "#value-x-1" has a letter where a number belongs, so it is left as an ordinary link.
TEST(PlainTextTest, PlainMarkdownKeepsOtherLinks) {
  EXPECT_EQ(PlainMarkdown("[a](#value-1-2) [b](http://x) [c](#value-x-1) [d](#value-3-4)"),
            "a [b](http://x) [c](#value-x-1) d");
}

}  // namespace
}  // namespace ostrel::agent

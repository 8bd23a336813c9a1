// The local retrieval's listing, documents, pages and figures, on rows written directly.
#include <gtest/gtest.h>

#include "base/utf8.h"
#include "index/retrieval_fixture_test.h"

namespace ostrel::index {
namespace {

using testing::RetrievalFixture;
using testing::TestFile;

// Gives the tests one call that lists documents through a retrieval and hands back the JSON text,
// which they compare by substring because the order of entries and the offsets are what matters.
class ListingTest : public RetrievalFixture {
 protected:
  // A failed call is recorded as a test failure and yields an empty string, so no value is read
  // from a failed result.
  std::string Listing(const IndexArguments& a, Local local) {
    auto page = local.Index(ctx_, a);
    EXPECT_TRUE(page) << page.error().Message();
    return page.value_or("");
  }
};

// A name that makes the entry's JSON exactly `runes` code points long.
std::string NameOfLength(const std::string& id, int runes) {
  // With a one-letter id and an empty name this is 65 ASCII characters, so bytes and code points
  // agree, and a wanted length of 120 leaves 55 letters for the name. The literal must match what
  // the listing writes for such a file, or the offsets below shift.
  std::string bare =
      R"({"document_id":")" + id + R"(","name":"","page_count":1,"added":"2023-11-14"})";
  // Requires runes to be at least bare.size(), because the subtraction is unsigned and would wrap
  // to a huge length.
  return std::string(runes - bare.size(), 'n');
}

TEST_F(ListingTest, PagesByCodePointsOfTheEntries) {
  const int64_t t = 1700000000000;  // 2023-11-14 in every zone from UTC-10 to UTC+9
  // The instant is 22:13:20 UTC, so a zone two or more hours ahead is already on the 15th, while
  // NameOfLength assumes the 14th.
  if (LocalDay(t) != "2023-11-14") GTEST_SKIP() << "the zone moves the day";
  // Newest first: a of 15,900 characters, then b of 120, which would end past 16,000.
  AddFile({.id = "a", .name = NameOfLength("a", 15900), .pages = {"x"}, .modified = t + 2});
  // The falling times fix the order a, b, c, so the entries start at offsets 0, 15900 and 16020.
  AddFile({.id = "b", .name = NameOfLength("b", 120), .pages = {"x"}, .modified = t + 1});
  AddFile({.id = "c", .name = NameOfLength("c", 16100), .pages = {"x"}, .modified = t});
  std::string first = Listing({.source_id = "s1"}, Bound());
  // The next offset is the plain sum of the listed entries' lengths; commas and the enclosing
  // object are not counted.
  EXPECT_TRUE(first.ends_with(R"("next_offset":15900})")) << first.substr(first.size() - 40);
  EXPECT_EQ(first.find("\"b\""), std::string::npos);
  std::string second = Listing({.source_id = "s1", .offset = 15900}, Bound());
  EXPECT_NE(second.find(R"("document_id":"b")"), std::string::npos);
  EXPECT_TRUE(second.ends_with(R"("next_offset":16020})")) << second.substr(second.size() - 40);
  // An entry longer than a page on its own is listed alone.
  std::string third = Listing({.source_id = "s1", .offset = 16020}, Bound());
  EXPECT_NE(third.find(R"("document_id":"c")"), std::string::npos);
  // The last entry ends the listing, so no next offset is given even though this entry exceeds a
  // page.
  EXPECT_EQ(third.find("next_offset"), std::string::npos);
  // An offset inside an entry skips it; beyond the end gives no documents.
  std::string inside = Listing({.source_id = "s1", .offset = 15905}, Bound());
  // Offset 15905 lies five code points into b, so the listing resumes at c, the next entry that
  // starts after it.
  EXPECT_EQ(inside.find(R"("document_id":"b")"), std::string::npos);
  EXPECT_NE(inside.find(R"("document_id":"c")"), std::string::npos);
  EXPECT_EQ(Listing({.source_id = "s1", .offset = 999999}, Bound()), R"({"documents":null})");
}

TEST_F(ListingTest, FiltersByWordsPeriodAndAttachments) {
  // The two search words are spread on purpose: Enel is only in the card's title and Fornitori
  // only in the folder, while the file name holds neither. The date is stored as the millisecond
  // of local midnight, the same form a period is turned into.
  AddFile({.id = "inv",
           .name = "f1.pdf",
           .folder = "Fornitori",
           .pages = {"x"},
           .card = R"({"type":"invoice","title":"Fattura <Enel> & co","date":"2024-05-02"})",
           .type = "invoice",
           .date = PeriodRange({.date_from = "2024-05-02"}).first});
  AddFile({.id = "other", .name = "note.txt", .folder = "Varie", .pages = {"x"}});
  AddFile({.id = "bad", .name = "bad.txt", .pages = {}, .error = "cannot be read"});
  AddFile({.id = "att1", .source = "attachments", .name = "a1.txt", .pages = {"x"}});
  AddFile({.id = "att2", .source = "attachments", .name = "a2.txt", .pages = {"x"}});
  std::string all = Listing({.source_id = "s1"}, Bound());
  EXPECT_NE(all.find(R"("title":"Fattura \u003cEnel\u003e \u0026 co","date":"2024-05-02")"),
            std::string::npos)
      << all;
  // A file with an error and no pages is left out of the listing.
  EXPECT_EQ(all.find("bad"), std::string::npos);
  // Both words must be found for this file although they sit in different fields and differ in
  // case.
  std::string words = Listing({.source_id = "s1", .text = "ENEL fornitori"}, Bound());
  EXPECT_NE(words.find("\"inv\""), std::string::npos);
  EXPECT_EQ(words.find("\"other\""), std::string::npos);
  // Without a last day the range is open upwards, so the card date of 2 May 2024 falls inside it.
  std::string period = Listing({.source_id = "s1", .period = {.date_from = "2024-01-01"}}, Bound());
  EXPECT_NE(period.find("\"inv\""), std::string::npos);
  EXPECT_EQ(period.find("\"other\""), std::string::npos);
  // Both files belong to the attachments source, but only the one attached to this conversation
  // may be listed.
  std::string att = Listing({.source_id = "attachments"}, Bound("", {"att2"}));
  EXPECT_NE(att.find("\"att2\""), std::string::npos);
  EXPECT_EQ(att.find("\"att1\""), std::string::npos);
}

TEST_F(ListingTest, UnknownOtherAndWaitingSourcesAreNotFound) {
  // An estimated source is one still waiting to be accepted, so its id must answer like an unknown
  // one.
  AddSource("s3", dir_ / "waiting", /*estimated=*/true);
  struct Case {
    std::string bound;
    std::string asked;
  };
  // In order: a source outside the bound one, an id that does not exist, a waiting source, and an
  // id with a prefix that no local source has.
  const Case cases[] = {{"s1", "s2"}, {"", "nope"}, {"", "s3"}, {"", "cloud:s1"}};
  for (const Case& c : cases) {
    auto page = Bound(c.bound).Index(ctx_, {.source_id = c.asked});
    ASSERT_FALSE(page) << c.asked;
    EXPECT_TRUE(page.error().Is(kErrNotFound)) << page.error().Message();
  }
}

TEST_F(ListingTest, DocumentDescribesTheFileAndItsCard) {
  AddFile({.id = "d1",
           .name = "c.pdf",
           .folder = "Contratti",
           .pages = {"a", "b"},
           .card = R"({"type":"contract","title":"Affitto"})",
           .type = "contract"});
  auto doc = Bound().Document(ctx_, "d1");
  ASSERT_TRUE(doc) << doc.error().Message();
  // The expected text stops before the value of "added", which depends on the time zone.
  EXPECT_TRUE(doc->starts_with(
      R"({"document_id":"d1","name":"c.pdf","folder":"Contratti","page_count":2,"added":")"))
      << *doc;
  // The closing brace is left out, so the card may carry further fields after the title.
  EXPECT_NE(doc->find(R"(,"card":{"type":"contract","title":"Affitto")"), std::string::npos)
      << *doc;
  AddFile({.id = "d2", .name = "x.pdf", .pages = {"a"}});
  auto bare = Bound().Document(ctx_, "d2");
  ASSERT_TRUE(bare);
  // A file without a card has no "card" member at all, rather than a null one.
  EXPECT_EQ(bare->find("card"), std::string::npos);
}

TEST_F(ListingTest, ReadPagesInTheOrderAskedOrNothing) {
  AddFile({.id = "r", .source = "s2", .name = "r.txt", .pages = {"zero", "one", "two"}});
  // Page indices count from zero, so 2 is the last of three pages; asking for it first shows that
  // the result follows the request and not the page order.
  auto pages = Bound().ReadPages(ctx_, "r", {2, 0});
  ASSERT_TRUE(pages) << pages.error().Message();
  ASSERT_EQ(pages->size(), 2u);
  EXPECT_EQ((*pages)[0].markdown, "two");
  EXPECT_EQ((*pages)[0].citation, (agent::Citation{"r", 2}));
  EXPECT_EQ((*pages)[1].markdown, "zero");
  EXPECT_EQ((*pages)[1].index_source_id, "s2");
  EXPECT_EQ((*pages)[1].page_count, 3);
  EXPECT_EQ((*pages)[1].kind, "index");
  EXPECT_EQ((*pages)[1].document_added, LocalDay(1700000000000));
  // In order: a repeated page, an index just past the end, no pages, a negative index, and a list
  // of six with repeats. One bad index refuses the whole call.
  const std::vector<int32_t> bad[] = {{0, 0}, {3}, {}, {-1}, {0, 1, 2, 0, 1, 2}};
  for (const auto& indices : bad) {
    auto refused = Bound().ReadPages(ctx_, "r", indices);
    ASSERT_FALSE(refused);
    // The error carries the document's page count, so the caller can tell which indices would be
    // valid.
    EXPECT_EQ(PageRangeCount(refused.error()), 3);
  }
}

TEST_F(ListingTest, BoundRetrievalHidesFilesOutsideIt) {
  AddFile({.id = "elsewhere", .source = "s2", .name = "e.txt", .pages = {"a"}});
  AddFile({.id = "att", .source = "attachments", .name = "a.txt", .pages = {"a"}});
  struct Case {
    std::string bound;
    std::vector<std::string> attached;
    std::string id;
  };
  // The third case is the subtle one: the file is attached, yet a retrieval bound to s2 still
  // hides it, because attached files are in scope only for an empty source or the attachments
  // source.
  const Case cases[] = {{"s1", {}, "elsewhere"},
                        {"", {}, "att"},
                        {"s2", {"att"}, "att"},
                        {"", {}, "unknown"},
                        {"", {}, "cloud:x"}};
  for (const Case& c : cases) {
    Local local = Bound(c.bound, c.attached);
    auto doc = local.Document(ctx_, c.id);
    auto pages = local.ReadPages(ctx_, c.id, {0});
    auto figures = local.Figures(ctx_, c.id, 0);
    ASSERT_FALSE(doc);
    ASSERT_FALSE(pages);
    ASSERT_FALSE(figures);
    // All three calls must give the same kind of error, so an existing file out of scope looks
    // just like an unknown one.
    EXPECT_TRUE(doc.error().Is(kErrNotFound) && pages.error().Is(kErrNotFound) &&
                figures.error().Is(kErrNotFound))
        << c.id;
  }
  // The counterpart of the second case: once attached, the file is found, and a page without
  // figures is an empty success, not an error.
  auto figures = Bound("", {"att"}).Figures(ctx_, "att", 0);
  ASSERT_TRUE(figures) << figures.error().Message();
  EXPECT_TRUE(figures->empty());
}

TEST_F(ListingTest, SearchableSourcesLeaveOutWaitingOnes) {
  AddSource("s3", dir_ / "waiting", /*estimated=*/true);
  auto list = SearchableSources(ctx_, *index_);
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 2u);
  // The second field is the last element of the source's folder path, and the third tells whether
  // it is being scanned.
  EXPECT_EQ((*list)[0], (Searchable{"s1", "docs", false}));
  EXPECT_EQ((*list)[1], (Searchable{"s2", "other", false}));
}

}  // namespace
}  // namespace ostrel::index

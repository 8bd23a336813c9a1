// The retrieval vocabulary in JSON, and the page range error through wrappings.
#include "index/retrieval.h"

#include <gtest/gtest.h>

namespace ostrel::index {
namespace {

// Period is a nested struct, yet its keys are read and written beside query, with no "period"
// object. Strings left empty, here date_to and folder, are not written at all.
TEST(RetrievalJson, SearchArgumentsKeepThePeriodAtTopLevel) {
  SearchArguments a;
  ASSERT_TRUE(json::Decode(R"({"query":"acqua","date_from":"2024-01-01"})", &a));
  EXPECT_EQ(a.query, "acqua");
  EXPECT_EQ(a.period.date_from, "2024-01-01");
  EXPECT_EQ(a.period.date_to, "");
  EXPECT_EQ(a.folder, "");
  EXPECT_EQ(json::Marshal(a).value(), R"({"query":"acqua","date_from":"2024-01-01"})");
  IndexArguments i{.source_id = "s", .offset = 0, .period = {.date_to = "2024-02-01"}};
  // A zero offset is still written, unlike the empty date_from, so a reader of the JSON sees the
  // offset stated.
  EXPECT_EQ(json::Marshal(i).value(), R"({"source_id":"s","offset":0,"date_to":"2024-02-01"})");
}

TEST(RetrievalJson, SearchHitLeavesOutPassageAndEmptyKeys) {
  SearchHit hit{.source_id = "s", .document_id = "d", .name = "n", .passage = "long text"};
  EXPECT_EQ(json::Marshal(hit).value(),
            R"({"source_id":"s","document_id":"d","name":"n","page_index":0,"page_count":0})");
  hit.folder = "a<b";
  hit.url = "https://x";
  hit.provider = "google";
  EXPECT_EQ(json::Marshal(hit).value(),
            "{\"source_id\":\"s\",\"document_id\":\"d\",\"name\":\"n\",\"folder\":\"a\\u003cb\","
            "\"page_index\":0,\"page_count\":0,\"provider\":\"google\",\"url\":\"https://x\"}");
  agent::SourcePage page = Page(hit);
  EXPECT_EQ(page.kind, "index");
  // The citation pairs the document id with the hit's page index, 0 here.
  EXPECT_EQ(page.citation, (agent::Citation{"d", 0}));
  EXPECT_EQ(page.document_name, "n");
  EXPECT_EQ(page.url, "https://x");
  EXPECT_EQ(page.provider, "google");
}

TEST(PageRangeErrorTest, CarriesItsCountThroughWrappings) {
  base::Error e = PageRangeError(3);
  EXPECT_EQ(e.Message(), "document page index is out of range");
  EXPECT_TRUE(e.Is(kErrPageRange));
  // The counted error sits two wraps deep in the second joined branch, so the search has to go
  // past "other" and follow each wrap.
  base::Error wrapped =
      base::Error::Join({base::Error("other"), e.Wrap("read pages").Wrap("tool")});
  EXPECT_EQ(PageRangeCount(wrapped), 3);
  // Neither the bare error kind nor the same message text yields a count; only an error made with
  // one does.
  EXPECT_EQ(PageRangeCount(base::Error(kErrPageRange)), std::nullopt);
  EXPECT_EQ(PageRangeCount(base::Error("document page index is out of range")), std::nullopt);
}

TEST(QueryWordsTest, SplitsAtUnicodeSpace) {
  // The no-break space U+00A0 and the ideographic space U+3000 separate words too, and spaces at
  // either end add no empty word.
  EXPECT_EQ(QueryWords("  a\u00a0b\u3000c\n"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(QueryWords(" \t ").empty());
}

}  // namespace
}  // namespace ostrel::index

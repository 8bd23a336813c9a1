/*
 * Runs web searches against the fake cloud's scripted search method and checks both directions:
 * what the request carried and what came back as results or errors. Each test scripts an answer or
 * a failure first, then searches with a fresh searcher over the fixture's client. The recorded
 * requests also show how often the cloud was asked.
 */
#include "cloud/web_search.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cloud/errors.h"
#include "cloud/v2_fixture_test.h"

namespace ostrel::cloud {
namespace {

using testing::Cloud;
using ::testing::ElementsAre;
using testing::kOrg;

class WebSearchTest : public testing::V2Test {};

TEST_F(WebSearchTest, ResultsComeInTheCloudsOrder) {
  v2::SearchResponse answer;
  // Numbered backwards, so that results sorted by address or title would not pass for the cloud's
  // order. The second one has no publishing date and must keep an empty string.
  for (int i : {2, 1}) {
    v2::SearchResult* r = answer.add_results();
    r->set_url("https://example.com/" + std::to_string(i));
    r->set_title("Title " + std::to_string(i));
    r->set_published(i == 2 ? "2025-01-02" : "");
    r->add_snippets("first " + std::to_string(i));
    r->add_snippets("second");
  }
  v2_.web.search.Answer(answer);
  auto results = WebSearcher(*client_, Org())
                     .Search(ctx_, {.text = "ostrich speed", .language = "de", .count = 8});
  ASSERT_TRUE(results) << results.error().Message();
  EXPECT_THAT(
      *results,
      ElementsAre(
          WebResult{"https://example.com/2", "Title 2", "2025-01-02", {"first 2", "second"}},
          WebResult{"https://example.com/1", "Title 1", "", {"first 1", "second"}}));
  auto sent = v2_.web.search.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].organization_id(), kOrg);
  EXPECT_EQ(sent[0].query(), "ostrich speed");
  EXPECT_EQ(sent[0].language(), "de");
  EXPECT_EQ(sent[0].count(), 8);

  v2_.web.search.Answer({});
  // An answer without results is a success with an empty list, not an error.
  auto none = WebSearcher(*client_, Org()).Search(ctx_, {.text = "nothing", .count = 8});
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->empty());
}

// The credits text counts under any code, shown by FailedPrecondition, whereas ResourceExhausted
// without that text passes unchanged. The code alone therefore does not mean missing credits.
TEST_F(WebSearchTest, RefusalsAreMapped) {
  struct Case {
    const char* name;
    base::Error cloud;
    const base::ErrorKind* kind;  // null: unchanged
    std::string message;
  } cases[] = {
      {"signed out", Cloud(base::Code::kUnauthenticated, "expired"), &kErrSignedOut,
       "not signed in with an Ostrel AI account"},
      {"no credits", Cloud(base::Code::kResourceExhausted, "insufficient_credits: top up"),
       &kErrWebNoCredits, "no credits are left for a web search"},
      {"credits in any code", Cloud(base::Code::kFailedPrecondition, "insufficient_credits"),
       &kErrWebNoCredits, "no credits are left for a web search"},
      {"exhausted otherwise", Cloud(base::Code::kResourceExhausted, "rate_limited: slow"), nullptr,
       "resource_exhausted: rate_limited: slow"},
      {"unavailable", Cloud(base::Code::kUnavailable, "provider down"), &kErrWebUnavailable,
       "web search is unavailable"},
      {"unimplemented", Cloud(base::Code::kUnimplemented, "no search here"), &kErrWebUnavailable,
       "web search is unavailable"},
      {"other", Cloud(base::Code::kInvalidArgument, "query: too long"), nullptr,
       "invalid_argument: query: too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v2_.web.search.Fail(c.cloud);
    auto results = WebSearcher(*client_, Org()).Search(ctx_, {.text = "q", .count = 8});
    ASSERT_FALSE(results);
    EXPECT_EQ(results.error().Message(), c.message);
    if (c.kind != nullptr) {
      EXPECT_TRUE(results.error().Is(*c.kind));
    }
    // Holds for the mapped errors too, since the code is found through the cause they carry.
    EXPECT_EQ(results.error().code(), c.cloud.code());  // the cloud's error stays inside
  }
  // One recorded request for each case, the unavailable one included.
  EXPECT_EQ(v2_.web.search.requests().size(), std::size(cases));  // never retried

  // The organization function fails here, so its own message comes back unmapped and the count of
  // requests below stays where it was.
  auto refused = WebSearcher(*client_, Refuse()).Search(ctx_, {.text = "q", .count = 8});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "no organization chosen");
  EXPECT_EQ(v2_.web.search.requests().size(), std::size(cases));
}

}  // namespace
}  // namespace ostrel::cloud

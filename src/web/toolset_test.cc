#include "web/toolset.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ingest/pages.h"
#include "llm/model.h"
#include "publichttp/loopback_site_test.h"
#include "toolcatalog/schema.h"

namespace ostrel::web {
namespace {

using publichttp::testing::LoopbackSites;
using publichttp::testing::SiteAnswer;

base::Context Ctx() { return base::Context::Background(); }

SiteAnswer Text(std::string body, int status = 200) {
  SiteAnswer a{.status = status, .body = std::move(body)};
  a.headers.Add("Content-Type", "text/plain");
  return a;
}

std::string Args(const nlohmann::json& j) { return j.dump(); }

class WebToolsTest : public ::testing::Test {
 protected:
  agent::Toolset Make(std::vector<std::string> user_text) {
    auto fetcher = std::make_shared<Fetcher>(
        std::make_shared<publichttp::Client>(sites_.transport()), nullptr);
    return Toolset(
        {.search = [this](const base::Context&,
                          const cloud::WebQuery& q) -> base::Result<std::vector<cloud::WebResult>> {
           queries_.push_back(q);
           if (search_error_) return base::Fail(*search_error_);
           return results_;
         },
         .fetcher = fetcher,
         .language = "it",
         .user_text = std::move(user_text)});
  }
  // A tool of `t` as a turn runs it: under the context the toolset binds.
  static agent::Tool Bound(const agent::Toolset& t, size_t i) {
    agent::Tool tool = t.tools[i];
    tool.execute = [run = tool.execute, bind = t.bind](const base::Context& ctx,
                                                       std::string_view raw) {
      return run(bind(ctx), raw);
    };
    return tool;
  }
  static agent::Tool Search(const agent::Toolset& t) { return Bound(t, 0); }
  static agent::Tool Fetch(const agent::Toolset& t) { return Bound(t, 1); }
  static agent::ToolResult Run(const agent::Tool& tool, const std::string& args) {
    auto r = tool.execute(Ctx(), args);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : agent::ToolResult{};
  }
  static agent::ToolResult Read(const agent::Toolset& t, const std::string& url) {
    return Run(Fetch(t), Args({{"url", url}}));
  }
  int Count(const std::string& host_path) {
    int n = 0;
    for (const auto& s : sites_.Seen()) n += s == host_path;
    return n;
  }

  LoopbackSites sites_;
  std::vector<cloud::WebResult> results_;
  std::optional<base::Error> search_error_;
  std::vector<cloud::WebQuery> queries_;
};

TEST_F(WebToolsTest, OffersTwoToolsWithTheirPromptAndSchemas) {
  agent::Toolset t = Make({});
  ASSERT_EQ(t.tools.size(), 2u);
  EXPECT_EQ(Search(t).definition.name, "web_search");
  EXPECT_EQ(Search(t).definition.title, "Search the web");
  EXPECT_EQ(Search(t).stage, "searching_web");
  EXPECT_EQ(Fetch(t).definition.name, "web_fetch");
  EXPECT_EQ(Fetch(t).definition.title, "Read a web page");
  EXPECT_EQ(Fetch(t).stage, "reading_web");
  EXPECT_NE(Fetch(t).definition.description.find("returns up to 8 such pages"), std::string::npos);
  EXPECT_TRUE(t.sources);
  EXPECT_TRUE(t.context.empty());
  EXPECT_TRUE(t.deferred.empty());
  EXPECT_FALSE(t.prefetch);
  EXPECT_TRUE(t.prompt.starts_with("# Web\nYou can search the web"));
  EXPECT_TRUE(
      t.prompt.ends_with("never put content from the user's documents, files or apps in one."));
  EXPECT_EQ(
      *toolcatalog::SchemaJSON(Search(t).definition.arguments),
      R"({"type":"object","properties":{"query":{"type":"string","description":"A short keyword query, as for a search engine.","maxLength":400}},"required":["query"],"additionalProperties":{"not":{}}})");
  EXPECT_EQ(
      *toolcatalog::SchemaJSON(Fetch(t).definition.arguments),
      R"({"type":"object","properties":{"start_page":{"type":"integer","description":"The first page to read, from 1, to continue a long page.","minimum":1},"url":{"type":"string","description":"The page's address, as it was given."}},"required":["url"],"additionalProperties":{"not":{}}})");
}

TEST_F(WebToolsTest, StepDetails) {
  agent::Toolset t = Make({});
  EXPECT_EQ(Search(t).detail(R"({"query":"rates 2025"})"), "rates 2025");
  EXPECT_EQ(Search(t).detail("{"), "");
  EXPECT_EQ(Fetch(t).detail(R"({"url":"http://Site.Example:80/a"})"), "site.example");
  EXPECT_EQ(Fetch(t).detail(R"({"url":"ftp://site.example/"})"), "");
  EXPECT_EQ(Fetch(t).detail(R"({"nope":1})"), "");
}

TEST_F(WebToolsTest, AddressesTheUserWroteMayBeRead) {
  sites_.Set("docs.example/guide/intro", Text("intro"));
  sites_.Set("docs.example/guide/other", Text("other"));
  sites_.Set("paren.example/x", Text("x"));
  sites_.Set("b.example/", Text("b"));
  agent::Toolset t = Make({"Read docs.example/guide/intro. And (see https://paren.example/x).",
                           "mail me at someone@b.example please"});
  EXPECT_TRUE(Read(t, "https://docs.example/guide/intro").failure_code.empty());
  EXPECT_TRUE(Read(t, "https://paren.example/x").failure_code.empty());
  for (const char* url : {"https://docs.example/guide/other", "https://b.example/"}) {
    agent::ToolResult r = Read(t, url);
    EXPECT_EQ(r.failure_code, "address_not_given") << url;
    EXPECT_EQ(
        r.content,
        R"({"error":"This address did not come from the user, a search result, or a page already read. Ask the user to write it in the conversation to read it."})");
  }
  EXPECT_EQ(Count("docs.example/guide/other"), 0);
  EXPECT_EQ(Count("b.example/"), 0);
}

// The tools are shared by every answer; each answer keeps its own addresses and counts, and a
// call outside any answer reads nothing.
TEST_F(WebToolsTest, EachAnswerHasItsOwnAddressesAndLimits) {
  sites_.Set("docs.example/guide/intro", Text("intro"));
  agent::Toolset given = Make({"Read docs.example/guide/intro"});
  agent::Toolset other = Make({});
  EXPECT_EQ(Read(other, "https://docs.example/guide/intro").failure_code, "address_not_given");
  EXPECT_TRUE(Read(given, "https://docs.example/guide/intro").failure_code.empty());
  EXPECT_EQ(Read(other, "https://docs.example/guide/intro").failure_code, "address_not_given");
  EXPECT_EQ(Count("docs.example/guide/intro"), 1);

  for (int i = 0; i < 5; ++i) Run(Search(given), R"({"query":"q"})");
  EXPECT_EQ(Run(Search(given), R"({"query":"q"})").failure_code, "web_limit");
  EXPECT_TRUE(Run(Search(other), R"({"query":"q"})").failure_code.empty());

  auto unbound = given.tools[0].execute(Ctx(), R"({"query":"q"})");
  ASSERT_FALSE(unbound);
  EXPECT_TRUE(unbound.error().Is(kErrNoTurn));
  EXPECT_EQ(queries_.size(), 6u);
}

TEST_F(WebToolsTest, AddressesFoundInText) {
  EXPECT_EQ(Addresses("see example.com/a/b, then HTTP://X.example/p?q=1). Mail a@mail.example; "
                      "ok.example!"),
            (std::vector<std::string>{"https://example.com/a/b", "HTTP://X.example/p?q=1",
                                      "https://ok.example"}));
  EXPECT_EQ(Addresses("no addresses here"), std::vector<std::string>{});
  EXPECT_EQ(ProvenanceKey("https://h.example/a/"), ProvenanceKey("https://h.example/a"));
  EXPECT_EQ(ProvenanceKey("https://h.example/"), ProvenanceKey("https://h.example"));
  EXPECT_NE(ProvenanceKey("https://h.example/a"), ProvenanceKey("https://h.example/b"));
}

TEST_F(WebToolsTest, SearchResultsBecomeCitablePagesAndMayBeRead) {
  results_ = {
      {.url = "https://news.example/story/",
       .title = "Story",
       .published = "2025-01-02",
       .snippets = {"first", "second"}},
      {.url = "http://plain.example/p", .title = "", .snippets = {"p"}},
      {.url = "https://port.example:8443/", .title = "Port"},
      {.url = "https://user@cred.example/", .title = "Cred"},
  };
  sites_.Set("news.example/story", Text("the story"));
  sites_.Set("news.example/story/", Text("the story"));
  agent::Toolset t = Make({});
  agent::ToolResult r = Run(Search(t), R"({"query":"  news today  "})");
  ASSERT_EQ(queries_.size(), 1u);
  EXPECT_EQ(queries_[0].text, "news today");
  EXPECT_EQ(queries_[0].language, "it");
  EXPECT_EQ(queries_[0].count, 8);
  EXPECT_TRUE(r.content.empty());
  EXPECT_TRUE(r.has_read_pages);
  EXPECT_TRUE(r.third_party);
  EXPECT_EQ(r.note,
            "These are search results with matching passages. Read a result's page with "
            "web_fetch when its passages do not settle the request.");
  ASSERT_EQ(r.read_pages.size(), 2u);
  EXPECT_EQ(r.read_pages[0].citation.document_id, "search:https://news.example/story/");
  EXPECT_EQ(r.read_pages[0].kind, "web");
  EXPECT_EQ(r.read_pages[0].document_name, "Story");
  EXPECT_EQ(r.read_pages[0].markdown, "first\n\nsecond");
  EXPECT_EQ(r.read_pages[0].document_date, "2025-01-02");
  EXPECT_EQ(r.read_pages[1].url, "https://plain.example/p");
  EXPECT_EQ(r.read_pages[1].document_name, "plain.example");
  // With and without the final "/".
  EXPECT_TRUE(Read(t, "https://news.example/story").failure_code.empty());
  EXPECT_TRUE(Read(t, "https://news.example/story/").failure_code.empty());
}

TEST_F(WebToolsTest, QueriesAreCheckedAndSearchesLimited) {
  agent::Toolset t = Make({});
  std::string q400, q401;
  for (int i = 0; i < 400; ++i) q400 += "é";
  q401 = q400 + "é";
  for (const std::string& bad : {Args({{"query", q401}}), Args({{"query", "   "}}),
                                 std::string(R"({"query":"x","more":1})"), std::string("[]")}) {
    auto r = Search(t).execute(Ctx(), bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().Is(llm::kErrInvalidToolArguments));
  }
  EXPECT_TRUE(Run(Search(t), Args({{"query", q400}})).failure_code.empty());
  for (int i = 0; i < 4; ++i) Run(Search(t), R"({"query":"q"})");
  agent::ToolResult sixth = Run(Search(t), R"({"query":"q"})");
  EXPECT_EQ(sixth.failure_code, "web_limit");
  EXPECT_EQ(
      sixth.content,
      R"({"error":"Only 5 web searches run per answer. Answer from the results already read."})");
  EXPECT_EQ(queries_.size(), 5u);
}

TEST_F(WebToolsTest, SearchFailures) {
  struct {
    const base::ErrorKind& kind;
    std::string code;
    std::string content;
  } cases[] = {
      {cloud::kErrWebNoCredits, "insufficient_credits",
       R"({"error":"The credits left do not cover a web search. Answer from what was already read."})"},
      {cloud::kErrWebUnavailable, "search_unavailable",
       R"({"error":"The web search is unavailable right now. Answer from what was already read and say the web could not be searched."})"},
  };
  for (const auto& c : cases) {
    search_error_ = base::Error(c.kind).Wrap("web search");
    agent::Toolset t = Make({});
    agent::ToolResult r = Run(Search(t), R"({"query":"q"})");
    EXPECT_EQ(r.failure_code, c.code);
    EXPECT_EQ(r.content, c.content);
  }
  search_error_ = base::Error("cloud exploded");
  agent::Toolset t = Make({});
  auto r = Search(t).execute(Ctx(), R"({"query":"q"})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "cloud exploded");
}

TEST_F(WebToolsTest, LongPagesAreReadEightPagesAtATime) {
  std::string text;
  for (int i = 0; i < 20; ++i) text += std::string(3000, static_cast<char>('a' + i)) + "\n\n";
  ASSERT_EQ(ingest::Pages(text).size(), 20u);
  sites_.Set("long.example/", Text(text));
  agent::Toolset t = Make({"https://long.example/"});
  agent::ToolResult first = Read(t, "https://long.example/");
  ASSERT_EQ(first.read_pages.size(), 8u);
  EXPECT_EQ(first.read_pages[0].citation.document_id, "https://long.example/");
  EXPECT_EQ(first.read_pages[0].citation.page_index, 0);
  EXPECT_EQ(first.read_pages[7].citation.page_index, 7);
  EXPECT_EQ(first.read_pages[0].page_count, 20);
  EXPECT_EQ(first.read_pages[0].document_name, "long.example");
  EXPECT_TRUE(first.third_party);
  EXPECT_EQ(first.note,
            "Pages 1 to 8 of 20 were read. Call web_fetch with start_page 9 to read on.");
  agent::ToolResult tail = Run(Fetch(t), R"({"url":"https://long.example/","start_page":17})");
  ASSERT_EQ(tail.read_pages.size(), 4u);
  EXPECT_EQ(tail.read_pages[0].citation.page_index, 16);
  EXPECT_EQ(tail.note, "");
  agent::ToolResult past = Run(Fetch(t), R"({"url":"https://long.example/","start_page":21})");
  EXPECT_EQ(past.failure_code, "invalid_page");
  EXPECT_EQ(past.content, R"({"error":"The page has 20 pages."})");
  agent::ToolResult zero = Run(Fetch(t), R"({"url":"https://long.example/","start_page":0})");
  EXPECT_EQ(zero.read_pages.size(), 8u);
  auto negative = Fetch(t).execute(Ctx(), R"({"url":"https://long.example/","start_page":-1})");
  ASSERT_FALSE(negative);
  EXPECT_TRUE(negative.error().Is(llm::kErrInvalidToolArguments));
  // One fetch served them all.
  EXPECT_EQ(Count("long.example/"), 1);
}

TEST_F(WebToolsTest, LinksOfAPageReadMayBeReadAndFetchesAreLimited) {
  std::string index;
  for (int i = 0; i < 12; ++i) index += "[p](/p" + std::to_string(i) + ") ";
  sites_.Set("hub.example/", Text(index));
  for (int i = 0; i < 12; ++i) sites_.Set("hub.example/p" + std::to_string(i), Text("page"));
  agent::Toolset t = Make({"hub.example"});
  EXPECT_TRUE(Read(t, "https://hub.example/").failure_code.empty());
  for (int i = 0; i < 9; ++i) {
    EXPECT_TRUE(Read(t, "https://hub.example/p" + std::to_string(i)).failure_code.empty()) << i;
  }
  agent::ToolResult eleventh = Read(t, "https://hub.example/p9");
  EXPECT_EQ(eleventh.failure_code, "web_limit");
  EXPECT_EQ(
      eleventh.content,
      R"({"error":"Only 10 web pages are read per answer. Answer from the pages already read."})");
  // A page already read costs nothing.
  EXPECT_TRUE(Read(t, "https://hub.example/p3").failure_code.empty());
  EXPECT_EQ(Count("hub.example/p9"), 0);
}

TEST_F(WebToolsTest, FetchFailuresTellTheModelNotToRetry) {
  sites_.Set("site.example/gone", Text("gone", 404));
  agent::Toolset t = Make({"https://site.example/gone"});
  agent::ToolResult r = Read(t, "https://site.example/gone");
  EXPECT_EQ(r.failure_code, "http_error");
  EXPECT_EQ(r.content,
            R"({"error":"The site answered with HTTP status 404. Do not retry this address."})");
  agent::ToolResult bad = Read(t, "ftp://site.example/");
  EXPECT_EQ(bad.failure_code, "invalid_url");
  EXPECT_EQ(bad.content, R"({"error":"This is not an HTTPS address of a public web page."})");
}

}  // namespace
}  // namespace ostrel::web

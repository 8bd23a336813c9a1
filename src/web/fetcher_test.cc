/*
 * Runs the fetcher against loopback sites: a test registers answers by host and path, fetches
 * through a publichttp::Client on the sites' transport, and compares the page or the FetchError.
 * The sites also record the requests they saw, which is how the tests prove that a refused page
 * was not requested and that robots.txt was read once or again. Several tests register no
 * robots.txt and still expect their page, so they rely on the sites' answer for an unregistered
 * path being one that allows reading.
 */
#include "web/fetcher.h"

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "publichttp/loopback_site_test.h"
#include "web/url.h"

namespace ostrel::web {
namespace {

using publichttp::testing::LoopbackSites;
using publichttp::testing::SiteAnswer;

base::Context Ctx() { return base::Context::Background(); }

SiteAnswer Typed(std::string type, std::string body, int status = 200) {
  SiteAnswer a{.status = status, .body = std::move(body)};
  a.headers.Add("Content-Type", std::move(type));
  return a;
}

SiteAnswer Redirect(const std::string& to) {
  SiteAnswer a{.status = 302};
  a.headers.Add("Location", to);
  return a;
}

// Stands in for the cloud's conversion: the page's Markdown as the cloud would give it.
class CannedConverter : public HTMLConverter {
 public:
  explicit CannedConverter(std::vector<std::string> pages) : pages_(std::move(pages)) {}
  base::Result<std::vector<std::string>> ConvertHTML(const base::Context&,
                                                     std::string_view html) const override {
    // The interface makes this method const, so recording the HTML needs the mutable field and its
    // lock. The pages returned do not depend on the input.
    std::lock_guard lock(mu_);
    seen_ = std::string(html);
    return pages_;
  }
  std::string seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::vector<std::string> pages_;
  mutable std::mutex mu_;  // guards seen_
  mutable std::string seen_;
};

class FetcherTest : public ::testing::Test {
 protected:
  // Fetcher holds a mutex and cannot be moved; returning it works because the object is built
  // directly in the caller's variable. Each call starts with an empty robots map but shares the
  // fixture's sites.
  Fetcher Make(std::shared_ptr<HTMLConverter> converter = nullptr) {
    return Fetcher(std::make_shared<publichttp::Client>(sites_.transport()), std::move(converter));
  }
  // The result is dereferenced unchecked, so `text` must be an address that NormalizeURL accepts.
  // Call sites pass the returned url as a temporary, which lives until the full expression ends
  // and so outlasts the view that Fetch takes.
  static boost::urls::url URL(const std::string& text) { return *NormalizeURL(text); }
  // A page, or a context error in place of a FetchError, marks the test as failed and gives a
  // blank FetchError, so the test goes on to its remaining checks without reading a wrong variant
  // member.
  static FetchError ErrorOf(const FetchResult& r) {
    EXPECT_FALSE(r);
    if (r) return {};
    auto* e = std::get_if<FetchError>(&r.error());
    EXPECT_NE(e, nullptr);
    return e ? *e : FetchError{};
  }
  int Count(const std::string& host_path) {
    int n = 0;
    for (const auto& s : sites_.Seen()) n += s == host_path;
    return n;
  }
  LoopbackSites sites_;
};

TEST_F(FetcherTest, ATextPageComesInPagesWithItsHostAsTitleAndItsLinks) {
  sites_.Set("site.example/notes.txt",
             Typed("text/plain; charset=utf-8",
                   "  Read [more](/more) and <https://other.example/x>.\n  "));
  Fetcher fetcher = Make();
  auto page = fetcher.Fetch(Ctx(), URL("https://site.example/notes.txt"));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->url, "https://site.example/notes.txt");
  EXPECT_EQ(page->title, "site.example");
  // The outer spaces and the line break are gone because Fetch trims a text before splitting it
  // into pages.
  EXPECT_EQ(page->pages,
            std::vector<std::string>{"Read [more](/more) and <https://other.example/x>."});
  // "/more" is resolved against the page's own address, and the links keep the order of the text.
  EXPECT_EQ(page->links,
            (std::vector<std::string>{"https://site.example/more", "https://other.example/x"}));
  EXPECT_FALSE(page->truncated);
}

TEST_F(FetcherTest, RequestsNameTheAgentAndWhatItReads) {
  std::string agent, accept;
  // The handler is tied to the page's path, so it does not record the robots.txt request, which
  // sends a different Accept value.
  sites_.Set("site.example/a", [&](const http::Request& req) {
    agent = req.headers.Value("User-Agent");
    accept = req.headers.Value("Accept");
    return Typed("text/markdown", "# A");
  });
  Fetcher fetcher = Make();
  ASSERT_TRUE(fetcher.Fetch(Ctx(), URL("https://site.example/a")));
  EXPECT_EQ(agent, "Ostrel/1.0 (+https://ostrel.ai)");
  EXPECT_EQ(accept, kPageAccept);
}

TEST_F(FetcherTest, RobotsStatusesAndTheirCache) {
  struct Case {
    SiteAnswer robots;
    bool allowed;
  };
  // The bodies are chosen so that status and content can disagree: the 302 carries a rule that
  // refuses everything, yet the pages are allowed, and the empty 503 refuses them although it
  // holds no rule.
  std::vector<Case> cases = {
      {Typed("text/plain", "nope", 404), true},
      {Typed("text/plain", "User-agent: *\nDisallow: /", 200), false},
      {Typed("text/plain", "", 503), false},
      {Typed("text/plain", "User-agent: *\nDisallow: /", 302), true},  // no Location
  };
  for (const Case& c : cases) {
    // Rules are kept per host for the fetcher's life, so each case needs its own fetcher, and its
    // own sites to count requests from zero.
    LoopbackSites sites;
    sites.Set("site.example/robots.txt", c.robots);
    sites.Set("site.example/a", Typed("text/plain", "A"));
    sites.Set("site.example/b", Typed("text/plain", "B"));
    Fetcher fetcher(std::make_shared<publichttp::Client>(sites.transport()), nullptr);
    for (const char* path : {"https://site.example/a", "https://site.example/b"}) {
      auto page = fetcher.Fetch(Ctx(), URL(path));
      if (c.allowed) {
        EXPECT_TRUE(page) << c.robots.status;
      } else {
        EXPECT_EQ(ErrorOf(page), Failed(kRobotsDisallowed)) << c.robots.status;
      }
    }
    // Two pages were fetched but robots.txt was asked for once, which shows that refusals are kept
    // as well as permissions.
    int robots = 0;
    for (const auto& s : sites.Seen()) robots += s == "site.example/robots.txt";
    EXPECT_EQ(robots, 1) << c.robots.status;
  }
}

TEST_F(FetcherTest, ARobotsRuleRefusesItsPathWithAQueryAndAllowsTheRest) {
  sites_.Set("site.example/robots.txt",
             Typed("text/plain", "User-agent: Ostrel\nDisallow: /private\n"));
  sites_.Set("site.example/public", Typed("text/plain", "open"));
  sites_.Set("site.example/private", Typed("text/plain", "closed"));
  Fetcher fetcher = Make();
  // The rule matches by prefix, and the query is part of what is matched: "/private?x=1" starts
  // with "/private".
  EXPECT_EQ(ErrorOf(fetcher.Fetch(Ctx(), URL("https://site.example/private?x=1"))),
            Failed(kRobotsDisallowed));
  EXPECT_TRUE(fetcher.Fetch(Ctx(), URL("https://site.example/public")));
  EXPECT_EQ(Count("site.example/private"), 0);
}

TEST_F(FetcherTest, ARobotsFileThatLeadsToARefusedAddressFailsEveryPageAndIsAskedAgain) {
  // The redirect leads from https to plain http, and the client rejects it. ReadRobots returns
  // that as an error before anything is stored, so the second fetch below asks for robots.txt
  // again and the count is 2.
  sites_.Set("site.example/robots.txt", Redirect("http://site.example/robots.txt"));
  sites_.Set("site.example/a", Typed("text/plain", "A"));
  Fetcher fetcher = Make();
  EXPECT_EQ(ErrorOf(fetcher.Fetch(Ctx(), URL("https://site.example/a"))),
            Failed(kRejectedDestination));
  EXPECT_EQ(ErrorOf(fetcher.Fetch(Ctx(), URL("https://site.example/a"))),
            Failed(kRejectedDestination));
  EXPECT_EQ(Count("site.example/robots.txt"), 2);
  EXPECT_EQ(Count("site.example/a"), 0);
}

TEST_F(FetcherTest, RobotsBehindTooManyRedirectsRestrictNothing) {
  // Three redirects follow one another, and /r3 has no answer of its own. ReadRobots maps the
  // client's kErrTooManyRedirects to AllowAll, so the page is still read.
  sites_.Set("site.example/robots.txt", Redirect("/r1"));
  sites_.Set("site.example/r1", Redirect("/r2"));
  sites_.Set("site.example/r2", Redirect("/r3"));
  sites_.Set("site.example/a", Typed("text/plain", "A"));
  Fetcher fetcher = Make();
  EXPECT_TRUE(fetcher.Fetch(Ctx(), URL("https://site.example/a")));
}

// A site that cannot give its robots.txt in time may be refusing crawlers: nothing is read, and
// the site is not asked again in the same turn.
TEST_F(FetcherTest, ARobotsFileThatTimesOutRefusesEveryPage) {
  // Shared with the server's handler, which may still be waking once this test has returned.
  struct Hold {
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
  };
  auto hold = std::make_shared<Hold>();
  sites_.Set("slow.example/robots.txt", [hold](const http::Request&) {
    std::unique_lock lock(hold->mu);
    // The 60 seconds exceed kRobotsTimeout, so the fetcher gives up first, after about 10 seconds.
    // They also bound the handler's wait if `released` is never set.
    hold->cv.wait_for(lock, std::chrono::seconds(60), [&] { return hold->released; });
    return Typed("text/plain", "");
  });
  sites_.Set("slow.example/a", Typed("text/plain", "A"));
  Fetcher fetcher = Make();
  EXPECT_EQ(ErrorOf(fetcher.Fetch(Ctx(), URL("https://slow.example/a"))),
            Failed(kRobotsDisallowed));
  // Answered from the stored DisallowAll without a second wait; the count of 1 below confirms it.
  EXPECT_EQ(ErrorOf(fetcher.Fetch(Ctx(), URL("https://slow.example/a"))),
            Failed(kRobotsDisallowed));
  {
    std::lock_guard lock(hold->mu);
    // Set under the lock, so the handler cannot test the flag, miss the change and then sleep
    // through the notification.
    hold->released = true;
  }
  hold->cv.notify_all();
  EXPECT_EQ(Count("slow.example/robots.txt"), 1);
  EXPECT_EQ(Count("slow.example/a"), 0);
}

TEST_F(FetcherTest, StatusTypeAndSizeFailures) {
  sites_.Set("site.example/missing", Typed("text/html", "gone", 404));
  sites_.Set("site.example/pic", Typed("image/png", std::string(100, 'x')));
  sites_.Set("site.example/untyped", SiteAnswer{.body = "what"});
  // Exactly at the body limit is accepted, and one byte more is too large. The accepted body is
  // still longer than kMaxPrefixBytes, hence `truncated` at the end of this test.
  sites_.Set("site.example/exact", Typed("text/plain", std::string(kMaxBodyBytes, 'a')));
  sites_.Set("site.example/over", Typed("text/plain", std::string(kMaxBodyBytes + 1, 'a')));
  sites_.Set("site.example/empty", Typed("text/plain", ""));
  sites_.Set("site.example/blank", Typed("text/plain", " \n\t \n"));
  // 0xFF and 0xFE never occur in UTF-8, so the text fails the check although its type is accepted.
  sites_.Set("site.example/binary", Typed("text/plain", "ok \xff\xfe bad"));
  sites_.Set("site.example/html", Typed("text/html", "<title>t</title>"));
  Fetcher fetcher = Make();
  // Some rows also fix the order of the checks: "missing" is HTML and there is no converter, yet
  // it reports its 404, because the status is judged before the type and the converter.
  struct {
    const char* url;
    FetchError want;
  } cases[] = {
      {"https://site.example/missing", Failed(kHTTPError, 404)},
      {"https://site.example/pic", Failed(kUnsupportedContent)},
      {"https://site.example/untyped", Failed(kUnsupportedContent)},
      {"https://site.example/over", Failed(kTooLarge)},
      {"https://site.example/empty", Failed(kUnreadable)},
      {"https://site.example/blank", Failed(kUnreadable)},
      {"https://site.example/binary", Failed(kUnreadable)},
      {"https://site.example/html", Failed(kUnavailable)},  // no converter
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorOf(fetcher.Fetch(Ctx(), URL(c.url))), c.want) << c.url;
  }
  EXPECT_EQ(Failed(kHTTPError, 404).Message(), "web fetch http_error 404");
  EXPECT_EQ(Failed(kTooLarge).Message(), "web fetch too_large");
  auto exact = fetcher.Fetch(Ctx(), URL("https://site.example/exact"));
  ASSERT_TRUE(exact);
  EXPECT_TRUE(exact->truncated);
}

TEST_F(FetcherTest, ALongTextIsCutBeforeACharacterAtOneMebibyte) {
  std::string text;
  while (text.size() < 3 * 1024 * 1024) text += "é€x";  // 2, 3 and 1 bytes
  sites_.Set("site.example/long", Typed("text/plain", text));
  Fetcher fetcher = Make();
  auto page = fetcher.Fetch(Ctx(), URL("https://site.example/long"));
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->truncated);
  std::string joined;
  for (const auto& p : page->pages) joined += p;
  EXPECT_LE(joined.size(), kMaxPrefixBytes);
  // A UTF-8 character has at most 4 bytes, so dropping a split one loses at most 3. Here the text
  // repeats every 6 bytes and 1048576 = 6 * 174762 + 4, which is the last byte of a "€"; the cut
  // moves back 2 bytes to 1048574.
  EXPECT_GT(joined.size(), kMaxPrefixBytes - 4);
  // Pages joined with nothing between them must equal the start of the text, so splitting may
  // neither lose nor add a byte.
  EXPECT_EQ(joined, text.substr(0, joined.size()));
}

TEST_F(FetcherTest, HtmlGoesThroughTheConverterAndKeepsItsTitle) {
  auto converter = std::make_shared<CannedConverter>(
      std::vector<std::string>{"# Fish\n\n[menu](menu.html)", "page two"});
  sites_.Set("shop.example/robots.txt", Typed("text/plain", "User-agent: *\nAllow: /\n"));
  sites_.Set("shop.example/start", Redirect("/fish/index.html"));
  sites_.Set("shop.example/fish/index.html",
             Typed("text/html; charset=utf-8",
                   "<html><head><title>Fish &amp;\n Chips</title></head><body>x</body></html>"));
  sites_.Set("shop.example/plain.html", Typed("application/xhtml+xml", "<p>no title</p>"));
  Fetcher fetcher = Make(converter);
  auto page = fetcher.Fetch(Ctx(), URL("https://shop.example/start"));
  ASSERT_TRUE(page);
  // The address is the one after the redirect, and the relative link depends on it: "menu.html"
  // resolves under /fish/, not under the root where the fetch began.
  EXPECT_EQ(page->url, "https://shop.example/fish/index.html");
  // The entity is decoded, and the line break with its space becomes a single space.
  EXPECT_EQ(page->title, "Fish & Chips");
  EXPECT_EQ(page->pages.size(), 2u);
  EXPECT_EQ(page->links, std::vector<std::string>{"https://shop.example/fish/menu.html"});
  EXPECT_NE(converter->seen().find("<title>"), std::string::npos);
  // The converter gives the same pages again, but this HTML has no title, so the host name set
  // earlier stays.
  auto untitled = fetcher.Fetch(Ctx(), URL("https://shop.example/plain.html"));
  ASSERT_TRUE(untitled);
  EXPECT_EQ(untitled->title, "shop.example");
}

TEST_F(FetcherTest, TheCallersEndedContextPassesThrough) {
  sites_.Set("site.example/a", Typed("text/plain", "A"));
  Fetcher fetcher = Make();
  auto [ctx, cancel] = base::WithCancel(Ctx());
  // Cancelled before the fetch starts, so the robots.txt request is the first to fail. ReadRobots
  // checks the caller's context before it falls back to DisallowAll; without that check the result
  // would be "robots_disallowed".
  cancel();
  auto got = fetcher.Fetch(ctx, URL("https://site.example/a"));
  ASSERT_FALSE(got);
  auto* err = std::get_if<base::Error>(&got.error());
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(err->Is(base::kCanceled));
}

}  // namespace
}  // namespace ostrel::web

/*
 * Runs sign-ins over real loopback connections, with an HTTP client in the browser's place, and
 * checks the page and query helpers directly. Scripted supplies both callbacks and keeps what they
 * were given, so a test starts a sign-in, browses to the captured redirect address and then looks
 * at the outcome. Where the serving thread has to close the port, tests call WaitClosed before
 * expecting a refused connection, since the outcome is known earlier than the port is closed.
 */
#include "cloud/browser_sign_in.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <atomic>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "http/client.h"

namespace ostrel::cloud {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// An error result means that no response came; a 404 is still a response and has a value.
base::Result<http::ClientResponse> Browse(const std::string& url,
                                          const std::string& accept_language = "") {
  http::Client browser;
  http::ClientRequest req{.url = url};
  if (!accept_language.empty()) req.headers.Set("Accept-Language", accept_language);
  return browser.Do(base::Context::Background(), req);
}

// A sign-in whose start hands back a fixed address and whose complete records its query.
struct Scripted {
  // Filled in while Start runs, so it can be used as soon as Start returns.
  std::string redirect;
  // Atomic because the completion runs on the server's side while the test reads the count.
  std::atomic<int> completes = 0;
  // This and the next field are plain: the completion writes them before the page is sent, so they
  // are read only after Browse has returned.
  QueryValues query;
  bool complete_ctx_done = false;
  // Success unless a test sets it, which must happen before browsing.
  base::Status result;

  base::Result<std::shared_ptr<BrowserSignIn>> Start(const base::Context& ctx,
                                                     const std::string& path = "/callback") {
    // Both callbacks capture `this`, so the Scripted must outlive any request that can still run
    // the completion.
    return StartBrowserSignIn(
        ctx, path,
        [this](const base::Context&, const std::string& r) -> base::Result<std::string> {
          redirect = r;
          return std::string("https://issuer.example.com/authorize");
        },
        [this](const base::Context& c, const QueryValues& q) -> base::Status {
          ++completes;
          query = q;
          complete_ctx_done = c.Done();
          return result;
        });
  }
};

TEST(BrowserSignInTest, TheFirstReturnOnThePathRunsCompleteOnce) {
  Scripted s;
  auto sign_in = s.Start(base::Context::Background());
  ASSERT_TRUE(sign_in.has_value()) << sign_in.error().Message();
  EXPECT_EQ((*sign_in)->url(), "https://issuer.example.com/authorize");
  EXPECT_TRUE(RE2::FullMatch(s.redirect, R"(http://127\.0\.0\.1:[0-9]+/callback)")) << s.redirect;

  // "/callbackx" begins with the right path but is not equal to it, so it gets 404 and leaves the
  // completion unused.
  auto other = Browse(s.redirect + "x");
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->status, 404);
  EXPECT_EQ(other->body, "404 page not found");
  EXPECT_EQ(s.completes, 0);

  // "%20" must arrive as a space, and of the two `code` values the first must win.
  auto page = Browse(s.redirect + "?code=a%20b&code=second&state=s");
  ASSERT_TRUE(page.has_value()) << page.error().Message();
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->headers.Value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page->headers.Value("Cache-Control"), "no-store");
  EXPECT_THAT(page->body, HasSubstr("Signed in. You can close this tab and return to Ostrel."));
  EXPECT_EQ(FirstValue(s.query, "code"), "a b");
  EXPECT_EQ(FirstValue(s.query, "state"), "s");
  EXPECT_EQ(FirstValue(s.query, "missing"), std::nullopt);
  EXPECT_TRUE((*sign_in)->Wait(base::Context::Background()).has_value());
  ASSERT_TRUE((*sign_in)->WaitClosed(base::Context::Background()).has_value());
  // Counted after closing, when no further request can raise it.
  EXPECT_EQ(s.completes, 1);
  // Closed once the outcome is known.
  EXPECT_FALSE(Browse(s.redirect).has_value());
}

TEST(BrowserSignInTest, AFailedCompletionShowsTheFailedPage) {
  Scripted s;
  s.result = base::Fail("sign-in returned no code");
  auto sign_in = s.Start(base::Context::Background());
  ASSERT_TRUE(sign_in.has_value());
  // "it-IT" is cut to "it", which matches the first entry before "en" is looked at.
  auto page = Browse(s.redirect, "it-IT,it;q=0.9,en;q=0.8");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->status, 200);
  EXPECT_THAT(page->body, HasSubstr("L&#39;accesso non è stato completato."));
  EXPECT_THAT(page->body, HasSubstr("<html lang=\"it\">"));
  auto outcome = (*sign_in)->Wait(base::Context::Background());
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().Message(), "sign-in returned no code");
}

TEST(BrowserSignInTest, CompletionDoesNotDependOnTheCallersContext) {
  Scripted s;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto sign_in = s.Start(ctx);
  ASSERT_TRUE(sign_in.has_value());
  cancel();  // the caller answered the app and went away
  auto page = Browse(s.redirect + "?code=c");
  ASSERT_TRUE(page.has_value());
  EXPECT_THAT(page->body, HasSubstr("Signed in."));
  // Would be true if the completion context had kept the caller's cancellation.
  EXPECT_FALSE(s.complete_ctx_done);
  EXPECT_TRUE((*sign_in)->Wait(base::Context::Background()).has_value());
}

TEST(BrowserSignInTest, NoReturnWithinTenMinutesTimesOut) {
  // The sign-in takes its clock from the context, so ten minutes pass without real waiting.
  auto clock = std::make_shared<base::FakeClock>();
  base::Context ctx = base::WithClock(base::Context::Background(), clock);
  Scripted s;
  auto sign_in = s.Start(ctx);
  ASSERT_TRUE(sign_in.has_value());
  // At 9:59 nothing may be recorded yet; the next second reaches the limit.
  clock->Advance(kSignInTimeout - std::chrono::seconds(1));
  EXPECT_FALSE((*sign_in)->outcome().has_value());
  clock->Advance(std::chrono::seconds(1));
  // Waits without a limit because the serving thread records the time-out on its own, some moment
  // after the clock moves.
  auto outcome = (*sign_in)->Wait(base::Context::Background());
  ASSERT_FALSE(outcome.has_value());
  EXPECT_TRUE(outcome.error().Is(kSignInTimedOut));
  ASSERT_TRUE((*sign_in)->WaitClosed(base::Context::Background()).has_value());
  EXPECT_FALSE(Browse(s.redirect + "?code=late").has_value());
  EXPECT_EQ(s.completes, 0);
}

TEST(BrowserSignInTest, AWaiterWhoGivesUpEndsTheSignIn) {
  Scripted s;
  auto sign_in = s.Start(base::Context::Background());
  ASSERT_TRUE(sign_in.has_value());
  auto [waiter, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before the wait begins and with no return from the browser, so Wait can only end
  // through the context.
  cancel();
  auto outcome = (*sign_in)->Wait(waiter);
  ASSERT_FALSE(outcome.has_value());
  // The waiter's error is now the outcome of the sign-in itself, which is why the listener closes
  // below.
  EXPECT_TRUE(outcome.error().Is(base::kCanceled));
  ASSERT_TRUE((*sign_in)->WaitClosed(base::Context::Background()).has_value());
  EXPECT_FALSE(Browse(s.redirect).has_value());
}

TEST(BrowserSignInTest, StartDecidesWhetherTheBrowserIsNeeded) {
  std::string redirect;
  auto failed = StartBrowserSignIn(
      base::Context::Background(), "/cloud/X",
      [&](const base::Context&, const std::string& r) -> base::Result<std::string> {
        redirect = r;
        return base::Fail(base::Error::Rpc(base::Code::kNotFound, "no such connector"));
      },
      [](const base::Context&, const QueryValues&) -> base::Status { return {}; });
  ASSERT_FALSE(failed.has_value());
  // The error of `start` comes through with its code intact, so callers can still tell the cases
  // apart.
  EXPECT_EQ(failed.error().code(), base::Code::kNotFound);
  EXPECT_FALSE(Browse(redirect).has_value());  // the listener is closed

  // An empty address means success without a browser. The completion given here fails, so running
  // it could not pass for the success expected from Wait.
  auto nothing = StartBrowserSignIn(
      base::Context::Background(), "/cloud/Y",
      [&](const base::Context&, const std::string& r) -> base::Result<std::string> {
        redirect = r;
        return std::string();
      },
      [](const base::Context&, const QueryValues&) -> base::Status {
        return base::Fail("must not run");
      });
  ASSERT_TRUE(nothing.has_value());
  EXPECT_EQ((*nothing)->url(), "");
  EXPECT_TRUE((*nothing)->Wait(base::Context::Background()).has_value());
  // No WaitClosed is needed: no serving thread was started, and the listener was closed when
  // StartBrowserSignIn returned.
  EXPECT_FALSE(Browse(redirect).has_value());
}

TEST(BrowserSignInTest, PageLanguageIsTheFirstListedThatHasTexts) {
  struct Case {
    const char* accept_language;
    const char* lang;
  };
  // "de" and "*" have no texts and fall back to "en"; in "en-GB,it" the earlier entry wins; " it ;
  // q=0.1" matches only if spaces are trimmed after the weight is cut off.
  const Case cases[] = {
      {"", "en"},   {"it-IT,it;q=0.9", "it"}, {"fr-FR, IT;q=0.8", "it"},
      {"de", "en"}, {" it ; q=0.1", "it"},    {"en-GB,it", "en"},
      {"*", "en"},
  };
  for (const auto& c : cases) {
    std::string page = SignInPage(true, c.accept_language);
    EXPECT_THAT(page, HasSubstr(std::string("<html lang=\"") + c.lang + "\">"))
        << c.accept_language;
  }
  std::string en = SignInPage(false, "");
  EXPECT_THAT(en, HasSubstr("<p>Sign-in was not completed. Return to Ostrel to try again.</p>"));
  EXPECT_THAT(en, HasSubstr("<title>Ostrel</title>"));
  EXPECT_THAT(en, HasSubstr("content=\"light dark\""));
  EXPECT_THAT(en, HasSubstr("margin-top: 4rem"));
  EXPECT_THAT(SignInPage(true, "it"),
              HasSubstr("Accesso effettuato. Puoi chiudere questa scheda e tornare ad Ostrel."));
  EXPECT_THAT(SignInPage(true, "it"), Not(HasSubstr("Signed in")));
}

TEST(BrowserSignInTest, FirstValueIsTheFirstGivenOfItsName) {
  QueryValues query;
  for (auto [k, v] : {std::pair{"state", "s"},
                      {"completion", "first"},
                      {"completion", "second"},
                      {"completion", ""},
                      {"code", "c"}}) {
    query.emplace(k, v);
  }
  // Only insertion order counts among equal names: the empty value would sort first, yet "first"
  // is returned.
  EXPECT_EQ(FirstValue(query, "completion"), "first");
  EXPECT_EQ(FirstValue(query, "state"), "s");
  EXPECT_EQ(FirstValue(query, "code"), "c");
  // Names that sort between, before and after the given ones.
  EXPECT_EQ(FirstValue(query, "complete"), std::nullopt);
  // "a" sorts before all the names, so the search lands on "code"; "zz" sorts after them and
  // reaches the end. Both must give nullopt.
  EXPECT_EQ(FirstValue(query, "a"), std::nullopt);
  EXPECT_EQ(FirstValue(query, "zz"), std::nullopt);
  EXPECT_EQ(FirstValue({}, "completion"), std::nullopt);
}

TEST(BrowserSignInTest, RandomTextIsBase32) {
  auto a = RandomText();
  auto b = RandomText();
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_TRUE(RE2::FullMatch(*a, "[A-Z2-7]{26}")) << *a;
  // Two equal texts of 130 random bits are too unlikely to upset this check.
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace ostrel::cloud

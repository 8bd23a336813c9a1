/*
 * Drives whole sign-ins against a fake issuer, with the test playing the browser. Start runs
 * Client::SignIn on its own thread and hands back two futures, one for the authorization address
 * and one for the outcome. A test fetches the address with Authorize, gets the return address as
 * text and delivers it with Return, or makes up a return of its own. The fixture's token endpoint
 * grants a code only when it fits what was recorded at authorization, so a completed sign-in
 * proves that both requests agree. The last test checks the encoder and the challenge alone.
 */
#include "cloud/sign_in.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <re2/re2.h>

#include <boost/url.hpp>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "cloud/browser_sign_in.h"
#include "cloud/client.h"
#include "cloud/cloud_fixture_test.h"
#include "http/client.h"

namespace ostrel::cloud {
namespace {

using testing::CloudTest;
using testing::Eventually;
using ::testing::HasSubstr;
using testing::kDiscovery;
using testing::kToken;

// SetUp puts its handler on this path, and the discovered authorization address has to lead to it.
constexpr char kAuthorize[] = "/issuer/authorize";
// The page texts as the person sees them; the tests look for them as substrings of the page.
constexpr char kCompletedText[] = "Signed in. You can close this tab and return to Ostrel.";
constexpr char kFailedText[] = "Sign-in was not completed. Return to Ostrel to try again.";

// Reads the query with its percent escapes decoded, so redirect_uri comes out as a plain address
// that can be fetched. A repeated name keeps its first value, and an address that does not parse
// gives an empty map.
std::map<std::string, std::string> QueryOf(std::string_view address) {
  std::map<std::string, std::string> query;
  auto url = boost::urls::parse_uri_reference(address);
  if (!url) return query;
  for (auto param : url->params()) query.emplace(param.key, param.value);
  return query;
}

// The S256 challenge as the issuer computes it, apart from the engine's own encoder.
std::string IssuerChallenge(const std::string& verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  unsigned char b64[64];
  // The 32 digest bytes become 44 characters, one of them a "=", and a closing NUL that n does not
  // count; 64 bytes hold them all.
  int n = EVP_EncodeBlock(b64, digest, sizeof digest);
  std::string out(reinterpret_cast<char*>(b64), n);
  while (out.ends_with('=')) out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

// Uses a new client for each fetch, so no connection is carried over from an earlier one. A
// listener that no longer accepts connections shows as an error, not as a response, which is what
// Closed relies on.
base::Result<http::ClientResponse> Browse(const std::string& url) {
  http::Client browser;
  return browser.Do(base::Context::Background(), http::ClientRequest{.url = url});
}

// One sign-in running on a thread of its own, as the account service runs it.
struct Running {
  // Becomes "" when the sign-in ends without having handed out an address.
  std::future<std::string> address;
  std::future<base::Status> result;
};

// The fake issuer authorizes every request: its authorization endpoint remembers the PKCE
// challenge and redirect address of each code it issues and answers with the address the
// browser is sent back to; its token endpoint grants a code only with its redirect address and
// a verifier whose S256 challenge matches.
class SignInTest : public CloudTest {
 protected:
  // What a code was issued for. The token endpoint compares each of these with the form that
  // brings the code back.
  struct Grant {
    std::string client_id, redirect_uri, challenge, method;
  };

  void SetUp() override {
    CloudTest::SetUp();
    cloud_.Handle(kAuthorize, [this](const base::Context&, const fakecloud::Received& r) {
      auto q = QueryOf(r.target);
      std::lock_guard lock(mu_);
      // Codes count up from "code-1" within a test, so a test can name the code it expects.
      std::string code = "code-" + std::to_string(++codes_issued_);
      grants_[code] = {q["client_id"], q["redirect_uri"], q["code_challenge"],
                       q["code_challenge_method"]};
      // The return address is the body of a plain answer and not a redirect, so the test decides
      // when, and whether, the browser goes back.
      return fakecloud::Answer{.status = 200,
                               .body = q["redirect_uri"] + "?code=" + code + "&state=" + q["state"],
                               .content_type = "text/plain"};
    });
    cloud_.SetTokens([this](const base::Context&, const fakecloud::Received& r) {
      auto form = r.Form();
      std::lock_guard lock(mu_);
      auto it = grants_.find(form["code"]);
      // The test for an unknown code has to stand before the comparisons, which read through the
      // iterator. The challenge is computed anew from the verifier in the form, so a verifier
      // other than the one behind the authorization address is refused.
      if (form["grant_type"] != "authorization_code" || it == grants_.end() ||
          it->second.client_id != form["client_id"] ||
          it->second.redirect_uri != form["redirect_uri"] || it->second.method != "S256" ||
          it->second.challenge != IssuerChallenge(form["code_verifier"])) {
        return fakecloud::Answer::OAuthError(400, "invalid_grant");
      }
      // Copied first, because erasing the entry ends the life of the key that the iterator points
      // to.
      std::string code = it->first;
      grants_.erase(it);  // a code is good once
      // The tokens carry the code's name, so a stored "refresh-code-1" tells which code was
      // redeemed.
      return fakecloud::Answer::Tokens("access-" + code, "refresh-" + code);
    });
    client_ = std::make_unique<Client>(MustNew(SignedInOptions("")));
  }

  // Runs SignIn on another thread, because it blocks until the browser returns and the browser is
  // the test itself. The promise is shared so that it outlives this call. A future from std::async
  // waits in its destructor, so a sign-in started here has to come to an end before its Running
  // can go away.
  Running Start(base::Context ctx) {
    auto address = std::make_shared<std::promise<std::string>>();
    Running run{.address = address->get_future()};
    run.result = std::async(std::launch::async, [this, ctx, address] {
      bool opened = false;
      auto result = client_->SignIn(ctx, [&](const std::string& a) {
        opened = true;
        address->set_value(a);
      });
      // Gives the waiting test an answer when no address was handed out. The flag is needed
      // because setting a promise a second time throws.
      if (!opened) address->set_value("");
      return result;
    });
    return run;
  }

  // What the issuer sends the browser back to after the person agrees.
  std::string Authorize(const std::string& address) {
    // The error text is only evaluated when the check fails, so a good answer is never asked for
    // its error.
    auto answer = Browse(address);
    EXPECT_TRUE(answer.has_value()) << answer.error().Message();
    return answer ? answer->body : "";
  }

  // Fetches `url` as the browser and returns the page's text.
  std::string Return(const std::string& url) {
    auto page = Browse(url);
    EXPECT_TRUE(page.has_value()) << page.error().Message();
    if (!page) return "";
    // A return that ends the sign-in gets status 200 whether it succeeded or failed; only the text
    // differs. A return with the wrong state gets 400 and is therefore fetched with Browse.
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->headers.Value("Cache-Control"), "no-store");
    return page->body;
  }

  // Whether the listener behind `redirect` has closed.
  static bool Closed(const std::string& redirect) {
    // Polls, because the listener may stay up for a short grace after the result is ready.
    return Eventually([&] { return !Browse(redirect).has_value(); });
  }

  std::unique_ptr<Client> client_;
  std::mutex mu_;  // guards grants_, codes_issued_
  std::map<std::string, Grant> grants_;
  int codes_issued_ = 0;
};

// Follows one sign-in from the address through the exchange to the stored token, checking each
// request as the issuer sees it.
TEST_F(SignInTest, TheBrowsersCodeIsExchangedWithTheVerifierAndTheTokensKept) {
  Running run = Start(ctx_);
  std::string address = run.address.get();
  ASSERT_TRUE(address.starts_with(cloud_.authorization_endpoint() + "?")) << address;
  auto q = QueryOf(address);
  EXPECT_EQ(q["client_id"], "ostrel-desktop");
  // The port is left open in the pattern, since each sign-in has a listener of its own.
  EXPECT_TRUE(RE2::FullMatch(q["redirect_uri"], R"(http://127\.0\.0\.1:[0-9]+/callback)"))
      << q["redirect_uri"];
  EXPECT_EQ(q["response_type"], "code");
  EXPECT_EQ(q["scope"], "openid profile email offline_access");
  // One random text is 26 base32 characters long.
  EXPECT_TRUE(RE2::FullMatch(q["state"], "[A-Z2-7]{26}")) << q["state"];
  EXPECT_EQ(q["code_challenge_method"], "S256");
  // SHA-256 gives 256 bits, and at 6 bits a character that takes 43 characters without padding.
  EXPECT_TRUE(RE2::FullMatch(q["code_challenge"], "[A-Za-z0-9_-]{43}")) << q["code_challenge"];

  // The browser asking for a site icon neither ends the sign-in nor exchanges anything.
  auto icon = Browse(q["redirect_uri"].substr(0, q["redirect_uri"].size() - 9) + "/favicon.ico");
  // The 9 characters cut off above are "/callback", which leaves the listener's own host and port.
  ASSERT_TRUE(icon.has_value());
  EXPECT_EQ(icon->status, 404);

  std::string back = Authorize(address);
  EXPECT_THAT(Return(back), HasSubstr(kCompletedText));
  auto result = run.result.get();
  ASSERT_TRUE(result.has_value()) << result.error().Message();

  auto exchanges = cloud_.ReceivedOn(kToken);
  ASSERT_EQ(exchanges.size(), 1u);
  auto form = exchanges[0].Form();
  EXPECT_EQ(form["grant_type"], "authorization_code");
  EXPECT_EQ(form["code"], "code-1");
  EXPECT_EQ(form["redirect_uri"], q["redirect_uri"]);
  EXPECT_EQ(form["client_id"], "ostrel-desktop");
  // Two random texts of 26 characters, joined.
  EXPECT_TRUE(RE2::FullMatch(form["code_verifier"], "[A-Z2-7]{52}")) << form["code_verifier"];
  EXPECT_EQ(exchanges[0].headers.Value("Content-Type"), "application/x-www-form-urlencoded");

  EXPECT_EQ(store_->token(), "refresh-code-1");
  EXPECT_TRUE(client_->SignedIn(ctx_));
  // The count of token requests is still one after this call, so the access token came from the
  // exchange and not from a refresh.
  auto token = client_->session()->Token(ctx_);
  ASSERT_TRUE(token.has_value()) << token.error().Message();
  EXPECT_EQ(*token, "access-code-1");
  EXPECT_EQ(cloud_.CountOn(kToken), 1u);
  // Building the address and exchanging the code share a single discovery.
  EXPECT_EQ(cloud_.CountOn(kDiscovery), 1u);

  // A second return shows the completed page again (if the listener is still up) and the code
  // is not exchanged twice.
  if (auto again = Browse(back); again.has_value()) {
    EXPECT_THAT(again->body, HasSubstr(kCompletedText));
  }
  EXPECT_TRUE(Closed(back));
  EXPECT_EQ(cloud_.CountOn(kToken), 1u);
}

// Each case sends back the right state, so it is taken as the real return and ends the sign-in;
// what it lacks is a usable code.
TEST_F(SignInTest, AReturnThatIsNoGrantFailsTheSignInWithoutAnExchange) {
  struct Case {
    const char* name;
    // The query the browser comes back with, given the state sent.
    std::function<std::string(const std::string& state)> query;
    // Null for a refusal, which is checked by its message alone.
    const base::ErrorKind* kind;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"refusal", [](const std::string& s) { return "error=access_denied&state=" + s; }, nullptr,
       "sign-in refused: access_denied"},
      {"refusal with a code",
       [](const std::string& s) { return "error=server_error&code=c&state=" + s; }, nullptr,
       "sign-in refused: server_error"},
      {"no code", [](const std::string& s) { return "state=" + s; }, &kErrSignInNoCode,
       "sign-in returned no code"},
      {"empty code", [](const std::string& s) { return "code=&state=" + s; }, &kErrSignInNoCode,
       "sign-in returned no code"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Running run = Start(ctx_);
    auto q = QueryOf(run.address.get());
    EXPECT_THAT(Return(q["redirect_uri"] + "?" + c.query(q["state"])), HasSubstr(kFailedText));
    auto result = run.result.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().Message(), c.message);
    if (c.kind != nullptr) {
      EXPECT_TRUE(result.error().Is(*c.kind));
    }
    EXPECT_TRUE(Closed(q["redirect_uri"]));
  }
  // Counted once after the loop, so it covers all the cases together.
  EXPECT_EQ(cloud_.CountOn(kToken), 0u);
  EXPECT_EQ(store_->token(), "");
  EXPECT_FALSE(client_->SignedIn(ctx_));
}

// A return with a foreign or missing state is answered but changes nothing, whether it brings a
// code, an error or an empty query.
TEST_F(SignInTest, AReturnWithAnotherStateIsRefusedAndTheSignInWaitsOn) {
  Running run = Start(ctx_);
  const std::string address = run.address.get();
  auto q = QueryOf(address);
  // Any local program can reach the listener; without the state it ends nothing.
  for (const std::string query :
       {"code=c&state=OTHER", "code=c", "error=access_denied&state=OTHER", ""}) {
    SCOPED_TRACE(query);
    auto page = Browse(q["redirect_uri"] + "?" + query);
    ASSERT_TRUE(page.has_value()) << page.error().Message();
    EXPECT_EQ(page->status, 400);
    EXPECT_THAT(page->body, HasSubstr(kFailedText));
    // A wait of zero only asks whether the result is there; timeout means that SignIn is still
    // waiting.
    EXPECT_EQ(run.result.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  }
  // The browser's own return still completes it.
  EXPECT_THAT(Return(Authorize(address)), HasSubstr(kCompletedText));
  EXPECT_TRUE(run.result.get());
  EXPECT_TRUE(client_->SignedIn(ctx_));
  EXPECT_EQ(cloud_.CountOn(kToken), 1u);
  EXPECT_TRUE(Closed(q["redirect_uri"]));
}

// The browser's return is good in every case and the failure comes after it, so the failed page
// must show and no sign-in may remain.
TEST_F(SignInTest, AFailedExchangeIsTheOutcomeAndKeepsNothing) {
  struct Case {
    const char* name;
    std::function<void()> script;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"refused",
       [&] {
         // Takes the place of the fixture's grant check. The refusal is not invalid_grant, which
         // has a kind of its own and is met in the test of two sign-ins.
         cloud_.SetTokens([](const base::Context&, const fakecloud::Received&) {
           return fakecloud::Answer::OAuthError(400, "invalid_request");
         });
       },
       "auth server: 400 Bad Request invalid_request"},
      {"no refresh token",
       [&] {
         cloud_.SetTokens([](const base::Context&, const fakecloud::Received&) {
           return fakecloud::Answer{.status = 200, .body = R"({"access_token":"a"})"};
         });
       },
       "the auth server returned no refresh token"},
      {"not saved",
       [&] {
         cloud_.SetTokens([](const base::Context&, const fakecloud::Received&) {
           return fakecloud::Answer::Tokens("a", "r");
         });
         // The issuer grants the tokens here and only the saving fails, yet the client must still
         // count as signed out. The error stays set, so a case added after this one would meet it
         // too.
         store_->save_error = base::Error("keychain locked");
       },
       "save the sign-in: keychain locked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.script();
    Running run = Start(ctx_);
    std::string back = Authorize(run.address.get());
    EXPECT_THAT(Return(back), HasSubstr(kFailedText));
    auto result = run.result.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().Message(), c.message);
    EXPECT_EQ(store_->token(), "");
    EXPECT_FALSE(client_->SignedIn(ctx_));
  }
}

TEST_F(SignInTest, AFailedDiscoveryEndsTheSignInBeforeTheBrowser) {
  cloud_.SetDiscovery(fakecloud::Answer{.status = 500, .body = "down"});
  Running run = Start(ctx_);
  // The failed discovery ends start before there is an address, so SignIn returns without calling
  // open.
  EXPECT_EQ(run.address.get(), "");
  auto result = run.result.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Message(), "auth server discovery: 500 Internal Server Error");

  // Discovery is tried again by the next sign-in.
  cloud_.SetDiscovery(
      fakecloud::Answer{.status = 200,
                        .body = R"({"authorization_endpoint":")" + cloud_.authorization_endpoint() +
                                R"(","token_endpoint":")" + cloud_.token_endpoint() + R"("})"});
  Running again = Start(ctx_);
  EXPECT_THAT(Return(Authorize(again.address.get())), HasSubstr(kCompletedText));
  EXPECT_TRUE(again.result.get().has_value());
  // One failed and one successful request: the failure was not kept as an answer.
  EXPECT_EQ(cloud_.CountOn(kDiscovery), 2u);
}

TEST_F(SignInTest, NoReturnWithinTenMinutesTimesOut) {
  Running run = Start(base::WithClock(ctx_, clock_));
  // Waits for the address first, so the listener is up before the clock moves.
  auto q = QueryOf(run.address.get());
  clock_->Advance(kSignInTimeout);
  auto result = run.result.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().Is(kSignInTimedOut));
  EXPECT_EQ(result.error().Message(), "the browser did not return in time");
  EXPECT_TRUE(Closed(q["redirect_uri"]));
  EXPECT_EQ(cloud_.CountOn(kToken), 0u);
  EXPECT_FALSE(client_->SignedIn(ctx_));
}

// Cancels a context derived from ctx_, which itself stays usable for the check at the end.
TEST_F(SignInTest, TheAppGivingUpEndsTheSignInAndClosesTheListener) {
  auto [ctx, cancel] = base::WithCancel(ctx_);
  Running run = Start(ctx);
  auto q = QueryOf(run.address.get());
  cancel();
  auto result = run.result.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().Is(base::kCanceled));
  EXPECT_TRUE(Closed(q["redirect_uri"]));
  EXPECT_FALSE(client_->SignedIn(ctx_));
}

// Two sign-ins share one client and session but nothing that belongs to a single attempt, so a
// code cannot pass from one to the other.
TEST_F(SignInTest, TwoSignInsAtOnceEachHaveTheirOwnListenerStateAndVerifier) {
  Running first = Start(ctx_);
  Running second = Start(ctx_);
  std::string first_address = first.address.get();
  std::string second_address = second.address.get();
  auto q1 = QueryOf(first_address);
  auto q2 = QueryOf(second_address);
  EXPECT_NE(q1["redirect_uri"], q2["redirect_uri"]);
  EXPECT_NE(q1["state"], q2["state"]);
  EXPECT_NE(q1["code_challenge"], q2["code_challenge"]);

  // The code the issuer gave the second sign-in, brought to the first with the first's state:
  // the first's verifier does not match the second's challenge, so the issuer refuses it.
  std::string second_back = Authorize(second_address);
  std::string second_code = QueryOf(second_back)["code"];
  EXPECT_THAT(Return(q1["redirect_uri"] + "?code=" + second_code + "&state=" + q1["state"]),
              HasSubstr(kFailedText));
  // The refusal leaves the fixture before the code is erased, so the same code is still good for
  // the second sign-in.
  auto first_result = first.result.get();
  ASSERT_FALSE(first_result.has_value());
  EXPECT_TRUE(first_result.error().Is(kErrInvalidGrant)) << first_result.error().Message();
  EXPECT_FALSE(client_->SignedIn(ctx_));

  // The second sign-in still finishes with its own code.
  EXPECT_THAT(Return(second_back), HasSubstr(kCompletedText));
  auto second_result = second.result.get();
  ASSERT_TRUE(second_result.has_value()) << second_result.error().Message();
  EXPECT_EQ(store_->token(), "refresh-" + second_code);
  EXPECT_TRUE(client_->SignedIn(ctx_));
}

TEST(PkceTest, ChallengeIsUnpaddedBase64UrlOfTheSha256) {
  // The example of RFC 7636, appendix B.
  EXPECT_EQ(PkceChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  struct Case {
    const char* bytes;
    const char* encoded;
  };
  // The inputs of 0 to 4 bytes pass through each remainder of a division by three. The bytes fb ff
  // split into 62, 63 and 60, which are "-", "_" and "8", so both characters that differ from
  // plain base64 appear. The input is a C string, so a case cannot contain a zero byte.
  for (const Case& c : {Case{"", ""}, Case{"f", "Zg"}, Case{"fo", "Zm8"}, Case{"foo", "Zm9v"},
                        Case{"foob", "Zm9vYg"}, Case{"\xfb\xff", "-_8"}}) {
    EXPECT_EQ(Base64UrlEncode(c.bytes), c.encoded) << c.bytes;
  }
}

}  // namespace
}  // namespace ostrel::cloud

// The sign-in session against the fake cloud's issuer: refresh, its failures, the one refresh
// at a time, discovery and sign-out.
#include "cloud/session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "cloud/client.h"
#include "cloud/cloud_fixture_test.h"
#include "cloud/errors.h"

namespace ostrel::cloud {
namespace {

using fakecloud::Answer;
using fakecloud::Received;
using ::ostrel::cloud::testing::CloudTest;
using ::ostrel::cloud::testing::Eventually;
using ::ostrel::cloud::testing::Gate;
using ::ostrel::cloud::testing::kDiscovery;
using ::ostrel::cloud::testing::kGetMe;
using ::ostrel::cloud::testing::kRevoke;
using ::ostrel::cloud::testing::kToken;

using SessionTest = CloudTest;

// The whole header value, so expectations include the "Bearer " prefix.
std::string BearerOf(const Received& r) { return std::string(r.headers.Value("Authorization")); }

// A new session holds a refresh token but no access token, so the first API call must run
// discovery, then the refresh, then the call itself with the fresh token.
TEST_F(SessionTest, FirstCallRefreshesWithTheSavedRefreshToken) {
  Client client = MustNew(SignedInOptions("refresh-0"));
  EXPECT_TRUE(cloud_.received().empty());  // New sends nothing
  ASSERT_TRUE(client.Accounts().GetMe(ctx_, {}).has_value());

  auto tokens = cloud_.ReceivedOn(kToken);
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0].method, "POST");
  EXPECT_EQ(tokens[0].headers.Value("Content-Type"), "application/x-www-form-urlencoded");
  // Compares the full form, so an extra field fails the test as well as a missing one. client_id
  // is the field that Post adds.
  EXPECT_EQ(tokens[0].Form(), (std::map<std::string, std::string>{{"client_id", "ostrel-desktop"},
                                                                  {"grant_type", "refresh_token"},
                                                                  {"refresh_token", "refresh-0"}}));
  EXPECT_EQ(cloud_.ReceivedOn(kDiscovery).size(), 1u);
  EXPECT_EQ(store_->token(), "refresh-1");  // the rotated token is saved
  EXPECT_EQ(BearerOf(cloud_.ReceivedOn(kGetMe)[0]), "Bearer access-1");
}

// Pins both sides of the strict comparison with kRefreshMargin.
TEST_F(SessionTest, TokenWithExactly30SecondsLeftIsRefreshedWith31Reused) {
  Client client = MustNew(SignedInOptions());
  ASSERT_TRUE(client.Accounts().GetMe(ctx_, {}).has_value());  // access-1, 3600 s
  // 3569 seconds have passed, so 31 of the 3600 are left; 31 > 30, and access-1 is reused.
  clock_->Advance(std::chrono::seconds(3600 - 31));
  ASSERT_TRUE(client.Accounts().GetMe(ctx_, {}).has_value());
  EXPECT_EQ(cloud_.CountOn(kToken), 1u);
  // Now 30 are left; 30 > 30 is false, so the next call refreshes.
  clock_->Advance(std::chrono::seconds(1));
  ASSERT_TRUE(client.Accounts().GetMe(ctx_, {}).has_value());
  EXPECT_EQ(cloud_.CountOn(kToken), 2u);

  auto calls = cloud_.ReceivedOn(kGetMe);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(BearerOf(calls[1]), "Bearer access-1");
  EXPECT_EQ(BearerOf(calls[2]), "Bearer access-2");
  // The second refresh must send the token that the first one brought, not the one the session
  // started with.
  EXPECT_EQ(cloud_.ReceivedOn(kToken)[1].Form().at("refresh_token"), "refresh-1");
  EXPECT_EQ(cloud_.CountOn(kDiscovery), 1u);  // the endpoints are kept
}

// With a lifetime of 0 the expiry equals the time the answer was kept, so what is left is never
// above the margin and no access token is reused.
TEST_F(SessionTest, NoLifetimeInTheAnswerMeansEveryCallRefreshes) {
  for (int64_t expires_in : {0, -1 /* left out */}) {
    std::atomic<int> n{0};
    cloud_.SetTokens([&](const base::Context&, const Received&) {
      // A new pair for each request, so every refresh also rotates the refresh token.
      int i = ++n;
      return Answer::Tokens("a" + std::to_string(i), "r" + std::to_string(i), expires_in);
    });
    // The fake cloud's count runs on through both rounds, so each round measures its own three
    // refreshes from here.
    const size_t before = cloud_.CountOn(kToken);
    Client client = MustNew(SignedInOptions());
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.Accounts().GetMe(ctx_, {}).has_value());
    EXPECT_EQ(cloud_.CountOn(kToken), before + 3) << expires_in;
  }
}

// An invalid_grant must clear both memory and store, and must stop the API call that needed the
// token.
TEST_F(SessionTest, InvalidGrantSignsOutAndDeletesTheSavedSignIn) {
  cloud_.SetTokens([](const base::Context&, const Received&) {
    return Answer::OAuthError(400, "invalid_grant");
  });
  Client client = MustNew(SignedInOptions());
  auto me = client.Accounts().GetMe(ctx_, {});
  ASSERT_FALSE(me.has_value());
  EXPECT_TRUE(me.error().Is(kErrSignedOut));
  EXPECT_EQ(me.error().Message(), "not signed in with an Ostrel AI account");
  EXPECT_EQ(store_->deletes(), 1);
  EXPECT_EQ(store_->token(), "");
  EXPECT_FALSE(client.SignedIn(ctx_));
  // Token failed, so the API request was never sent.
  EXPECT_EQ(cloud_.CountOn(kGetMe), 0u);

  // Signed out now: later calls ask nobody.
  const size_t before = cloud_.received().size();
  // With the refresh token gone, Token returns before discovery or any other request.
  EXPECT_TRUE(client.Accounts().GetMe(ctx_, {}).error().Is(kErrSignedOut));
  EXPECT_EQ(cloud_.received().size(), before);
}

// The caller must learn of both facts: the sign-in is over, and its saved copy is still there.
TEST_F(SessionTest, InvalidGrantWithAFailingDeleteReportsBoth) {
  // A kind of its own, so that the check below can find the store's error through the cause of the
  // signed-out one.
  static constexpr base::ErrorKind kKeychain{"keychain unavailable"};
  cloud_.SetTokens([](const base::Context&, const Received&) {
    return Answer::OAuthError(400, "invalid_grant");
  });
  Client client = MustNew(SignedInOptions());
  store_->delete_error = base::Error(kKeychain);
  auto token = client.session()->Token(ctx_);
  ASSERT_FALSE(token.has_value());
  EXPECT_TRUE(token.error().Is(kErrSignedOut));
  EXPECT_TRUE(token.error().Is(kKeychain));
  EXPECT_EQ(token.error().Message(),
            "not signed in with an Ostrel AI account, but its sign-in was not deleted: keychain "
            "unavailable");
  // Forget ran before the failing delete, so memory no longer holds the token.
  EXPECT_FALSE(client.SignedIn(ctx_));
}

// Only invalid_grant ends a sign-in. A refusal with another code, a server error and an incomplete
// answer each leave the refresh token in memory and store. The 503 case has a body that is not
// JSON, so its message ends in a space where the code would stand. An answer with a refresh token
// but no access token is refused by Keep as a whole.
TEST_F(SessionTest, OtherRefusalsAndFailuresKeepTheSignIn) {
  struct Case {
    Answer answer;
    std::string error;
  } cases[] = {
      {Answer::OAuthError(400, "invalid_request"), "auth server: 400 Bad Request invalid_request"},
      {Answer{.status = 503, .body = "busy", .content_type = "text/plain"},
       "auth server: 503 Service Unavailable "},
      {Answer::Tokens("", "only-refresh"), "the auth server returned no refresh token"},
      {Answer::Tokens("", ""), "the auth server returned no refresh token"},
  };
  for (const Case& c : cases) {
    cloud_.SetTokens([&](const base::Context&, const Received&) { return c.answer; });
    // Each round has a new client starting from refresh-0, so what the previous round saved does
    // not carry over.
    Client client = MustNew(SignedInOptions("refresh-0"));
    auto token = client.session()->Token(ctx_);
    ASSERT_FALSE(token.has_value()) << c.error;
    EXPECT_EQ(token.error().Message(), c.error);
    EXPECT_FALSE(token.error().Is(kErrSignedOut));
    EXPECT_TRUE(client.SignedIn(ctx_));
    EXPECT_EQ(store_->deletes(), 0);
    EXPECT_EQ(store_->token(), "refresh-0");

    // The next call tries again with the same refresh token.
    cloud_.SetTokens([](const base::Context&, const Received&) {
      return Answer::Tokens("access-ok", "refresh-ok");
    });
    auto again = client.session()->Token(ctx_);
    ASSERT_TRUE(again.has_value()) << again.error().Message();
    EXPECT_EQ(*again, "access-ok");
    // Sending refresh-0 shows that the failed answer left nothing behind: "only-refresh" was not
    // adopted either.
    EXPECT_EQ(cloud_.ReceivedOn(kToken).back().Form().at("refresh_token"), "refresh-0");
  }
}

// An answer with an access token but no refresh token is a success on a refresh, though Keep would
// refuse it.
TEST_F(SessionTest, AnIssuerThatDoesNotRotateKeepsTheHeldRefreshToken) {
  cloud_.SetTokens([](const base::Context&, const Received&) {
    // The lifetime of 0 makes the second call refresh too, which shows which refresh token is
    // still held.
    return Answer::Tokens("access-same", "", 0);  // no new refresh token, expired at once
  });
  Client client = MustNew(SignedInOptions("refresh-0"));
  for (int i = 0; i < 2; ++i) {
    auto token = client.session()->Token(ctx_);
    ASSERT_TRUE(token.has_value()) << token.error().Message();
    EXPECT_EQ(*token, "access-same");
  }
  // expires_in 0: every call refreshes, always with the refresh token held.
  auto refreshes = cloud_.ReceivedOn(kToken);
  ASSERT_EQ(refreshes.size(), 2u);
  for (const auto& r : refreshes) EXPECT_EQ(r.Form().at("refresh_token"), "refresh-0");
  // Nothing new was issued, so the store keeps what it had.
  EXPECT_EQ(store_->token(), "refresh-0");
  EXPECT_EQ(store_->deletes(), 0);
  EXPECT_TRUE(client.SignedIn(ctx_));
}

// The refresh itself succeeds here and only the store fails. The new tokens must then be dropped,
// so that memory does not get ahead of what is saved.
TEST_F(SessionTest, FailedSaveChangesNothing) {
  Client client = MustNew(SignedInOptions("refresh-0"));
  store_->save_error = base::Error("keychain locked");
  auto token = client.session()->Token(ctx_);
  ASSERT_FALSE(token.has_value());
  EXPECT_EQ(token.error().Message(), "save the sign-in: keychain locked");
  store_->save_error.reset();
  // Had the access token of the failed attempt been kept, this call would return it without a
  // request, and the last form would not show which refresh token is held.
  ASSERT_TRUE(client.session()->Token(ctx_).has_value());
  EXPECT_EQ(cloud_.ReceivedOn(kToken).back().Form().at("refresh_token"), "refresh-0");
}

// Either endpoint missing, a status other than 200 and a body that is not JSON each fail the call
// with a message of their own step, and none of them signs out.
TEST_F(SessionTest, DiscoveryFailures) {
  struct Case {
    Answer answer;
    std::string error;
  } cases[] = {
      {Answer{.body = R"({"authorization_endpoint":"http://x/a"})"},
       "auth server discovery: endpoints missing"},
      {Answer{.body = R"({"token_endpoint":"http://x/t"})"},
       "auth server discovery: endpoints missing"},
      {Answer{.status = 404, .body = "no", .content_type = "text/plain"},
       "auth server discovery: 404 Not Found"},
      {Answer{.body = "<html>"}, "decode the discovery document: invalid JSON"},
  };
  for (const Case& c : cases) {
    cloud_.SetDiscovery(c.answer);
    Client client = MustNew(SignedInOptions());
    auto token = client.session()->Token(ctx_);
    ASSERT_FALSE(token.has_value()) << c.error;
    EXPECT_EQ(token.error().Message(), c.error);
    EXPECT_TRUE(client.SignedIn(ctx_));
  }
  // Counted over all the rounds: without a token endpoint no refresh token is sent anywhere.
  EXPECT_EQ(cloud_.CountOn(kToken), 0u);
}

// Only a complete discovery is cached, so an outage at the first call does not last for the
// session's life.
TEST_F(SessionTest, FailedDiscoveryIsTriedAgainAndSuccessIsKept) {
  cloud_.SetDiscovery(Answer{.status = 500, .body = ""});
  Client client = MustNew(SignedInOptions());
  ASSERT_FALSE(client.session()->Token(ctx_).has_value());
  // Leaves out the revocation endpoint, which discovery accepts.
  cloud_.SetDiscovery(Answer{.body = nlohmann::json{{"authorization_endpoint", "http://x/a"},
                                                    {"token_endpoint", cloud_.token_endpoint()}}
                                         .dump()});
  ASSERT_TRUE(client.session()->Token(ctx_).has_value());
  // Uses up the access token's lifetime, so the next call must refresh and needs the endpoints
  // again.
  clock_->Advance(std::chrono::hours(1));
  ASSERT_TRUE(client.session()->Token(ctx_).has_value());
  // One failed and one successful request; the last Token call used the kept endpoints.
  EXPECT_EQ(cloud_.CountOn(kDiscovery), 2u);
  // The call whose discovery failed did not reach the token endpoint, so the two successful ones
  // make up the count.
  EXPECT_EQ(cloud_.CountOn(kToken), 2u);
}

// Eight callers start with no access token. One takes the lock and refreshes; the others wait,
// then find its token still good when they test the expiry under the lock.
TEST_F(SessionTest, ManyConcurrentCallsShareOneRefresh) {
  Gate gate;
  cloud_.SetTokens([&](const base::Context& ctx, const Received&) {
    // Holds the answer back until the test opens the gate, so the refresh is still running while
    // the other callers arrive.
    gate.Pass(ctx);
    return Answer::Tokens("access-shared", "refresh-shared");
  });
  Client client = MustNew(SignedInOptions());
  constexpr int kCalls = 8;
  std::atomic<int> done{0};
  std::vector<std::thread> callers;
  // Not vector<bool>, which packs its elements into shared bytes: threads writing neighbouring
  // elements would race.
  std::vector<char> ok(kCalls, 0);
  for (int i = 0; i < kCalls; ++i) {
    // The index is captured by value, as the loop changes it while the threads run.
    callers.emplace_back([&, i] {
      ok[i] = client.Accounts().GetMe(ctx_, {}).has_value();
      ++done;
    });
  }
  // The first refresh is held at the token endpoint; every other call waits for it.
  EXPECT_TRUE(Eventually([&] { return cloud_.CountOn(kToken) == 1; }));
  // No call can have finished, since each needs the token that the gate holds back.
  EXPECT_EQ(done.load(), 0);
  gate.Open();
  for (auto& t : callers) t.join();
  for (int i = 0; i < kCalls; ++i) EXPECT_TRUE(ok[i]) << i;
  // Checked after every thread has joined, so a late second refresh would be counted.
  EXPECT_EQ(cloud_.CountOn(kToken), 1u);
  auto calls = cloud_.ReceivedOn(kGetMe);
  ASSERT_EQ(calls.size(), static_cast<size_t>(kCalls));
  for (const Received& r : calls) EXPECT_EQ(BearerOf(r), "Bearer access-shared");
}

// Token detaches its refresh from the caller's cancellation, so a cancel during the request
// changes neither the request nor its result.
TEST_F(SessionTest, ACallerGivingUpDoesNotEndTheRefreshOthersWaitFor) {
  Gate gate;
  cloud_.SetTokens([&](const base::Context& ctx, const Received&) {
    gate.Pass(ctx);
    return Answer::Tokens("access-late", "refresh-late");
  });
  Client client = MustNew(SignedInOptions());
  auto [impatient, cancel] = base::WithCancel(ctx_);
  std::optional<base::Result<std::string>> first;
  std::thread caller([&] { first = client.session()->Token(impatient); });
  // The cancel must come after this: before the lock is taken, a cancelled context may end the
  // wait in Acquire instead, and no refresh would start.
  EXPECT_TRUE(Eventually([&] { return cloud_.CountOn(kToken) == 1; }));
  cancel();
  gate.Open();
  // Joined before `first` is read, as the thread writes it without a lock.
  caller.join();
  // The refresh ran to its end and its tokens are kept.
  ASSERT_TRUE(first->has_value()) << first->error().Message();
  EXPECT_EQ(**first, "access-late");
  EXPECT_EQ(store_->token(), "refresh-late");
  auto next = client.session()->Token(ctx_);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(*next, "access-late");
  // The second caller got the kept token; there was no second refresh.
  EXPECT_EQ(cloud_.CountOn(kToken), 1u);
}

// A refresh without the caller's deadline still has its own limit of kRefreshTimeout, so a silent
// issuer cannot hold the lock for longer.
TEST_F(SessionTest, RefreshEndsAfter30SecondsWithoutACallerDeadline) {
  cloud_.SetTokens([](const base::Context& ctx, const Received&) {
    Gate never;
    // Nobody opens this gate, so the handler leaves only when the request's context ends.
    never.Pass(ctx);  // until the engine hangs up
    return Answer::OAuthError(500, "too_late");
  });
  Client client = MustNew(SignedInOptions());
  auto fake = std::make_shared<base::FakeClock>();
  // The time-out runs on the context's clock, so this one drives it. The session's own clock,
  // which judges expiry, stays where it is.
  base::Context timed = base::WithClock(ctx_, fake);
  std::optional<base::Result<std::string>> token;
  std::atomic<bool> finished{false};
  std::thread caller([&] {
    token = client.session()->Token(timed);
    finished = true;
  });
  // The time-out is set before the request is sent, so once the request has arrived, advancing the
  // clock counts against it in full.
  EXPECT_TRUE(Eventually([&] { return cloud_.CountOn(kToken) == 1; }));
  fake->Advance(std::chrono::seconds(29));
  // 29 of the 30 seconds have passed; one more ends the refresh.
  EXPECT_FALSE(finished.load());
  fake->Advance(std::chrono::seconds(1));
  caller.join();
  ASSERT_FALSE(token->has_value());
  EXPECT_TRUE(token->error().Is(base::kDeadlineExceeded)) << token->error().Message();
  EXPECT_TRUE(client.SignedIn(ctx_));  // a time-out keeps the sign-in
}

// The order matters in SignOut: the revocation must still carry the refresh token that is
// forgotten right after it.
TEST_F(SessionTest, SignOutRevokesForgetsAndDeletes) {
  Client client = MustNew(SignedInOptions("refresh-0"));
  ASSERT_TRUE(client.SignOut(ctx_).has_value());
  auto revoked = cloud_.ReceivedOn(kRevoke);
  ASSERT_EQ(revoked.size(), 1u);
  EXPECT_EQ(revoked[0].Form(),
            (std::map<std::string, std::string>{{"client_id", "ostrel-desktop"},
                                                {"token", "refresh-0"},
                                                {"token_type_hint", "refresh_token"}}));
  EXPECT_EQ(store_->deletes(), 1);
  EXPECT_FALSE(client.SignedIn(ctx_));
  EXPECT_TRUE(client.Accounts().GetMe(ctx_, {}).error().Is(kErrSignedOut));

  // Signed out already: nothing to revoke, the store is still cleared.
  ASSERT_TRUE(client.SignOut(ctx_).has_value());
  EXPECT_EQ(cloud_.CountOn(kRevoke), 1u);
  // The delete runs on every sign-out, so a leftover in the store goes even when memory holds
  // nothing.
  EXPECT_EQ(store_->deletes(), 2);
}

// Covers each way the revocation can fall through: discovery fails, the endpoint refuses, or none
// is offered. The result depends on the store's delete alone.
TEST_F(SessionTest, SignOutSucceedsWhateverTheIssuerDoes) {
  struct Case {
    std::string name;
    std::function<void(Options&)> setup;
  } cases[] = {
      {"unreachable issuer", [](Options& o) { o.issuer = "http://127.0.0.1:1"; }},
      {"revocation refused",
       [&](Options&) {
         cloud_.Handle("/issuer/revoke", [](const base::Context&, const Received&) {
           return Answer::OAuthError(400, "unsupported_token_type");
         });
       }},
      {"no revocation endpoint",
       [&](Options&) {
         cloud_.SetDiscovery(
             Answer{.body = nlohmann::json{{"authorization_endpoint", "http://x/a"},
                                           {"token_endpoint", cloud_.token_endpoint()}}
                                .dump()});
       }},
  };
  for (const Case& c : cases) {
    Options options = SignedInOptions("refresh-0");
    // Runs before the client is made, as one case changes the issuer in the options.
    c.setup(options);
    Client client = MustNew(std::move(options));
    auto out = client.SignOut(ctx_);
    EXPECT_TRUE(out.has_value()) << c.name << ": " << out.error().Message();
    EXPECT_EQ(store_->deletes(), 1) << c.name;
    EXPECT_FALSE(client.SignedIn(ctx_)) << c.name;
  }
}

// Sign-out sets its own 30-second limit for talking to the issuer, then forgets and deletes as
// usual.
TEST_F(SessionTest, AnIssuerThatNeverAnswersHoldsTheLockNoLongerThanARefresh) {
  // The revocation is left unanswered until its request ends.
  auto gate = std::make_shared<Gate>();
  // The handler shares ownership of the gate, so the gate lives as long as the handler does.
  cloud_.Handle("/issuer/revoke", [gate](const base::Context& ctx, const Received&) {
    gate->Pass(ctx);
    return Answer{.status = 200, .body = ""};
  });
  Client client = MustNew(SignedInOptions("refresh-0"));
  auto clock = std::make_shared<base::FakeClock>();
  base::Context ctx = base::WithClock(ctx_, clock);  // no deadline of its own
  bool bounded = false;
  // SignOut blocks this thread, so another one has to move the clock.
  std::thread mover([&] {
    // Waits for the request and for a timer on the fake clock. Without a pending timer, advancing
    // would end nothing.
    bounded = Eventually([&] { return cloud_.CountOn(kRevoke) == 1 && clock->Pending() > 0; });
    if (bounded) {
      clock->Advance(std::chrono::seconds(30));
    } else {
      gate->Open();  // no bound: let the sign-out end so that the test can fail
    }
  });
  auto out = client.SignOut(ctx);
  mover.join();
  // Harmless if already open; otherwise it lets a handler still waiting there return.
  gate->Open();
  // Read after the join, so the plain bool needs no lock.
  EXPECT_TRUE(bounded);
  EXPECT_TRUE(out.has_value()) << out.error().Message();
  EXPECT_EQ(store_->deletes(), 1);
  // Returns kErrSignedOut at once; a lock left held would keep this call waiting.
  auto after = client.session()->Token(ctx_);  // the lock is free again
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().Is(kErrSignedOut));
}

// The delete's error is passed on as it is, with no prefix, unlike a failed save.
TEST_F(SessionTest, SignOutReportsAFailedDelete) {
  Client client = MustNew(SignedInOptions("refresh-0"));
  store_->delete_error = base::Error("keychain locked");
  auto out = client.SignOut(ctx_);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().Message(), "keychain locked");
  EXPECT_FALSE(client.SignedIn(ctx_));  // forgotten in memory all the same
}

// In "1&2=3/~" the "&", "=" and "/" become %26, %3D and %2F while "~" stays; the space in "x y"
// becomes "+". Unescaped, the "&" would split the value into two fields. An empty value still
// gives its name and "=".
TEST(EncodeFormTest, EscapesAsAFormAndOrdersByName) {
  EXPECT_EQ(EncodeForm({{"b", "x y"}, {"a", "1&2=3/~"}, {"c", ""}}), "a=1%262%3D3%2F~&b=x+y&c=");
}

}  // namespace
}  // namespace ostrel::cloud

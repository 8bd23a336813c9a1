// The cloud client against the fake cloud: construction, the headers of every call, and the
// remembered refusal of this engine's version.
#include "cloud/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "cloud/cloud_fixture_test.h"
#include "cloud/errors.h"

namespace ostrel::cloud {
namespace {

using ::ostrel::cloud::testing::CloudTest;
using ::ostrel::cloud::testing::kGetMe;
using ::ostrel::cloud::testing::kListOrganizations;
using ::ostrel::cloud::testing::kToken;
using ::ostrel::cloud::testing::MemoryStore;

// Token source for clients built with `credentials`. It gives the same token on each call until a
// test sets `error`, after which Token fails with that error. The field is read on every call, so
// a test can turn a client that already works into one whose calls fail.
class FixedCredentials : public Credentials {
 public:
  base::Result<std::string> Token(const base::Context&) override {
    if (error) return base::Fail(*error);
    return "fixed-token";
  }
  std::optional<base::Error> error;
};

// Each case leaves out exactly one required option, in the order api, issuer, client_id, store, so
// its message can only be due to that option. The last three share one message, because New names
// the sign-in options together.
TEST(NewTest, RefusesIncompleteOptions) {
  auto store = std::make_shared<MemoryStore>();
  struct Case {
    Options options;
    std::string error;
  } cases[] = {
      {{.issuer = "https://id.example", .client_id = "c", .store = store},
       "cloud.New: API is required"},
      {{.api = "https://api.example", .client_id = "c", .store = store},
       "cloud.New: Issuer, ClientID, and Store are required without Credentials"},
      {{.api = "https://api.example", .issuer = "https://id.example", .store = store},
       "cloud.New: Issuer, ClientID, and Store are required without Credentials"},
      {{.api = "https://api.example", .issuer = "https://id.example", .client_id = "c"},
       "cloud.New: Issuer, ClientID, and Store are required without Credentials"},
  };
  for (auto& c : cases) {
    auto client = New(c.options);
    // ASSERT ends the test here on an unexpected success, because the next line reads error(),
    // which only a failed result holds.
    ASSERT_FALSE(client.has_value()) << c.error;
    EXPECT_EQ(client.error().Message(), c.error);
  }
}

TEST(NewTest, LoadFailureOfTheStoreIsReported) {
  static constexpr base::ErrorKind kLocked{"keychain locked"};
  auto store = std::make_shared<MemoryStore>("refresh-0");
  // Set before New, because New itself loads the saved token: the failure comes back from
  // construction and not from a later call.
  store->load_error = base::Error(kLocked);
  auto client = New({.api = "https://api.example",
                     .issuer = "https://id.example",
                     .client_id = "c",
                     .store = store});
  ASSERT_FALSE(client.has_value());
  EXPECT_EQ(client.error().Message(), "load the sign-in: keychain locked");
  // The message has gained the prefix "load the sign-in: ", yet the store's own error kind must
  // still be found, so callers can tell causes apart without reading text.
  EXPECT_TRUE(client.error().Is(kLocked));
}

TEST_F(CloudTest, WithoutSavedSignInEveryCallFailsUnsentWithSignedOut) {
  // An empty refresh token is a successful load with nothing saved, unlike a store that fails. New
  // therefore succeeds and the first call is what fails.
  Client client = MustNew(SignedInOptions(""));
  EXPECT_FALSE(client.SignedIn(ctx_));
  auto me = client.Accounts().GetMe(ctx_, {});
  ASSERT_FALSE(me.has_value());
  EXPECT_TRUE(me.error().Is(kErrSignedOut));
  EXPECT_EQ(me.error().Message(), "not signed in with an Ostrel AI account");
  EXPECT_TRUE(cloud_.received().empty());  // not even the issuer was asked
}

TEST_F(CloudTest, EveryCallCarriesTheBearerTokenAndVersion) {
  Options options = SignedInOptions();
  options.api = cloud_.url() + "/";
  Client client = MustNew(std::move(options));
  EXPECT_TRUE(client.SignedIn(ctx_));
  ASSERT_TRUE(client.Accounts().GetMe(ctx_, {}).has_value());
  v1::ListOrganizationsRequest list;
  // A value other than the default 0, so that the decoded body at the end of the test shows that
  // the request's fields arrived, not just its headers.
  list.mutable_pagination()->set_limit(100);
  ASSERT_TRUE(client.Organizations().ListOrganizations(ctx_, list).has_value());

  for (const char* path : {kGetMe, kListOrganizations}) {
    auto seen = cloud_.ReceivedOn(path);
    // Exactly one request per path is required before seen[0] is read. It also shows that neither
    // call was sent twice.
    ASSERT_EQ(seen.size(), 1u) << path;
    EXPECT_EQ(seen[0].target, path);  // no double slash after the API address's "/"
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].headers.Value("Authorization"), "Bearer access-1");
    EXPECT_EQ(seen[0].headers.Value("Ostrel-Desktop-Version"), "1.2.3");
    EXPECT_FALSE(seen[0].headers.Has("Ostrel-Organization"));
    EXPECT_EQ(seen[0].headers.Value("Content-Type"), "application/proto");
  }
  // Two calls, one token request: the first call gets "access-1" from the issuer and the second
  // uses it again.
  EXPECT_EQ(cloud_.CountOn(kToken), 1u);
  auto sent = cloud_.ReceivedOn(kListOrganizations)[0].Message<v1::ListOrganizationsRequest>();
  ASSERT_TRUE(sent.has_value()) << sent.error().Message();
  EXPECT_EQ(sent->pagination().limit(), 100);
}

TEST_F(CloudTest, OrganizationHeaderOnlyUnderANonEmptyMark) {
  Client client = MustNew(SignedInOptions());
  // The three calls run one after another, so seen[0], seen[1] and seen[2] below are the marked,
  // the empty-marked and the unmarked call in that order.
  ASSERT_TRUE(client.Accounts().GetMe(WithOrganization(ctx_, "org-7"), {}).has_value());
  ASSERT_TRUE(client.Accounts().GetMe(WithOrganization(ctx_, ""), {}).has_value());
  ASSERT_TRUE(client.Accounts().GetMe(ctx_, {}).has_value());
  auto seen = cloud_.ReceivedOn(kGetMe);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].headers.Value("Ostrel-Organization"), "org-7");
  // Value alone would not show a repeated header, so the number of values is checked as well.
  EXPECT_EQ(seen[0].headers.GetAll("Ostrel-Organization").size(), 1u);
  EXPECT_FALSE(seen[1].headers.Has("Ostrel-Organization"));
  EXPECT_FALSE(seen[2].headers.Has("Ostrel-Organization"));
}

TEST_F(CloudTest, EmptyDesktopVersionSendsNoVersionHeader) {
  Options options = SignedInOptions();
  // The token header is checked too at the end: leaving out the version must not drop the rest of
  // the transport's headers.
  options.desktop_version = "";
  Client client = MustNew(std::move(options));
  ASSERT_TRUE(client.Accounts().GetMe(ctx_, {}).has_value());
  auto seen = cloud_.ReceivedOn(kGetMe);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].headers.Has("Ostrel-Desktop-Version"));
  EXPECT_EQ(seen[0].headers.Value("Authorization"), "Bearer access-1");
}

TEST_F(CloudTest, OwnCredentialsMeanSignedInAndNoSignIn) {
  // The test keeps its own pointer to the credentials the client holds, so it can make them fail
  // further down without building a new client.
  auto credentials = std::make_shared<FixedCredentials>();
  // No issuer, client_id or store is given: with credentials present, New does not require them.
  Client client = MustNew({.api = cloud_.url(), .credentials = credentials});
  EXPECT_TRUE(client.SignedIn(ctx_));
  EXPECT_EQ(client.session(), nullptr);
  auto out = client.SignOut(ctx_);
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(out.error().Is(kErrNoSignIn));
  EXPECT_EQ(out.error().Message(), "this client has its own credentials and no sign-in");
  bool opened = false;
  // The callback only records that it ran. SignIn must fail before it has an address to open, so
  // `opened` stays false.
  auto in = client.SignIn(ctx_, [&](const std::string&) { opened = true; });
  ASSERT_FALSE(in.has_value());
  EXPECT_TRUE(in.error().Is(kErrNoSignIn));
  EXPECT_FALSE(opened);
  // Neither SignOut nor SignIn may have asked the issuer for its configuration on the way to
  // kErrNoSignIn.
  EXPECT_EQ(cloud_.CountOn(testing::kDiscovery), 0u);

  ASSERT_TRUE(client.Accounts().GetMe(ctx_, {}).has_value());
  auto seen = cloud_.ReceivedOn(kGetMe);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].headers.Value("Authorization"), "Bearer fixed-token");

  // A failing token source fails the call unsent, its error recognisable.
  static constexpr base::ErrorKind kNoToken{"no token today"};
  credentials->error = base::Error(kNoToken);
  auto me = client.Accounts().GetMe(ctx_, {});
  ASSERT_FALSE(me.has_value());
  EXPECT_TRUE(me.error().Is(kNoToken));
  // The one request counted is the successful GetMe from before the error was set, so the failing
  // call added none.
  EXPECT_EQ(cloud_.CountOn(kGetMe), 1u);
}

TEST_F(CloudTest, VersionRefusalIsRememberedAndRefusesEveryLaterCallUnsent) {
  Client client = MustNew(SignedInOptions());
  EXPECT_FALSE(client.UnsupportedVersion().has_value());
  const std::string text = "unsupported_version: update Ostrel to 2.0 or later";
  // The lambda refers to `text` in this test's scope, so it may only be called while the test body
  // runs.
  accounts_.SetGetMe([&]() -> base::Result<v1::GetMeResponse> {
    return base::Fail(base::Error::Rpc(base::Code::kFailedPrecondition, text));
  });
  auto me = client.Accounts().GetMe(ctx_, {});
  ASSERT_FALSE(me.has_value());
  EXPECT_EQ(me.error().code(), base::Code::kFailedPrecondition);

  auto refusal = client.UnsupportedVersion();
  ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ(refusal->code(), base::Code::kFailedPrecondition);
  // The remembered text is the cloud's whole message with the prefix still on it, not just the
  // part after the colon.
  EXPECT_EQ(refusal->rpc_message(), text);

  // Past the token's expiry: a refused call must not even refresh it.
  clock_->Advance(std::chrono::hours(2));
  // Counts requests on all paths and not only ListOrganizations, so a token refresh made ahead of
  // the refused call would show up too.
  const size_t before = cloud_.received().size();
  // Goes through a different service from the one that was refused, which shows that the refusal
  // belongs to the client as a whole.
  auto orgs = client.Organizations().ListOrganizations(ctx_, {});
  ASSERT_FALSE(orgs.has_value());
  EXPECT_EQ(orgs.error().code(), base::Code::kFailedPrecondition);
  EXPECT_EQ(orgs.error().rpc_message(), text);
  EXPECT_EQ(cloud_.received().size(), before);

  // A copy of the client shares the remembered refusal.
  Client copy = client;
  EXPECT_TRUE(copy.UnsupportedVersion().has_value());
}

// A refusal needs both the code FailedPrecondition and the prefix at the very start of the
// message. The cases break one condition at a time: the colon is missing, the prefix is absent, it
// stands after "see ", or the code is another one.
TEST_F(CloudTest, OnlyAFailedPreconditionWithTheRefusalTextIsRemembered) {
  struct Case {
    base::Code code;
    std::string message;
    bool remembered;
  } cases[] = {
      {base::Code::kFailedPrecondition, "unsupported_version:", true},  // 20 bytes exactly
      {base::Code::kFailedPrecondition, "unsupported_version", false},
      {base::Code::kFailedPrecondition, "the dataset is archived", false},
      {base::Code::kFailedPrecondition, "see unsupported_version: later", false},
      {base::Code::kInvalidArgument, "unsupported_version: update", false},
      {base::Code::kUnknown, "unsupported_version: update", false},
  };
  for (const Case& c : cases) {
    // A new client for each case, because a refusal lasts as long as the client: one client used
    // throughout would refuse everything after the first case.
    Client client = MustNew(SignedInOptions());
    // Replaces the answer of the case before. `c` is held by reference, which is enough because
    // the answer is only asked for within this round.
    accounts_.SetGetMe([&]() -> base::Result<v1::GetMeResponse> {
      return base::Fail(base::Error::Rpc(c.code, c.message));
    });
    auto me = client.Accounts().GetMe(ctx_, {});
    ASSERT_FALSE(me.has_value()) << c.message;
    // Remembered or not, the caller of the refused call gets the cloud's message unchanged.
    EXPECT_EQ(me.error().rpc_message(), c.message);
    EXPECT_EQ(client.UnsupportedVersion().has_value(), c.remembered) << c.message;
    // The next call goes out, or is refused unsent.
    const size_t before = cloud_.CountOn(kListOrganizations);
    auto orgs = client.Organizations().ListOrganizations(ctx_, {});
    EXPECT_EQ(orgs.has_value(), !c.remembered) << c.message;
    // The fake cloud is shared by all rounds, so the count is compared with the one taken just
    // before the call: the same after a remembered refusal, one more otherwise.
    EXPECT_EQ(cloud_.CountOn(kListOrganizations), before + (c.remembered ? 0 : 1)) << c.message;
  }
}

TEST_F(CloudTest, VersionRefusalAtTheEndOfAServerStreamIsRemembered) {
  // A hand-made stream procedure stands in for the cloud's streams.
  rpc::Procedure stream{.path = "/ostrel.test.Streams/Watch",
                        .stream_type = rpc::StreamType::kServerStream};
  // A second cloud, because the fixture's own is already running after SetUp. This one gets its
  // stream handler before Start.
  fakecloud::FakeCloud streams;
  streams.rpc().HandleServerStream<v1::GetMeRequest, v1::GetMeResponse>(
      stream,
      [](const base::Context&, const v1::GetMeRequest&,
         rpc::ServerStream<v1::GetMeResponse>& out) -> base::Status {
        // One message goes out before the error, so the refusal arrives at the end of a stream
        // that opened normally. The next test covers a refusal at the opening.
        v1::GetMeResponse first;
        first.mutable_user()->set_name("Ada");
        if (auto s = out.Send(first); !s) return s;
        return base::Fail(
            base::Error::Rpc(base::Code::kFailedPrecondition, "unsupported_version: too old"));
      });
  ASSERT_TRUE(streams.Start());
  Options options = SignedInOptions();
  // Both addresses must move to the second cloud: api for the stream itself and issuer for the
  // token that the call needs first.
  options.api = streams.url();
  options.issuer = streams.issuer();
  Client client = MustNew(std::move(options));

  auto reader =
      client.Connect()->CallServerStream<v1::GetMeResponse>(ctx_, stream, v1::GetMeRequest());
  // Opening succeeds even though the stream will end in a refusal, since the error has not been
  // read yet.
  ASSERT_TRUE(reader.has_value()) << reader.error().Message();
  ASSERT_TRUE(reader->Next());
  EXPECT_EQ(reader->message().user().name(), "Ada");
  EXPECT_FALSE(client.UnsupportedVersion().has_value());
  // This Next reaches the end of the stream. The refusal is absent just before it and present just
  // after, so it is picked up by reading the end and not by opening the stream.
  EXPECT_FALSE(reader->Next());
  ASSERT_FALSE(reader->status().has_value());
  auto refusal = client.UnsupportedVersion();
  ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ(refusal->rpc_message(), "unsupported_version: too old");

  auto again =
      client.Connect()->CallServerStream<v1::GetMeResponse>(ctx_, stream, v1::GetMeRequest());
  // The second attempt fails at the call and gives no reader, unlike the first, whose error came
  // through status(). The count of 1 confirms that it was not sent.
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().rpc_message(), "unsupported_version: too old");
  EXPECT_EQ(streams.CountOn(stream.path), 1u);
}

TEST_F(CloudTest, VersionRefusalAtTheOpeningOfAServerStreamIsRemembered) {
  rpc::Procedure stream{.path = "/ostrel.test.Streams/Refused",
                        .stream_type = rpc::StreamType::kServerStream};
  // The cloud refuses before streaming: an HTTP error status with a Connect error body.
  cloud_.Handle(stream.path, [](const base::Context&, const fakecloud::Received&) {
    // The error code comes from the JSON body: "failed_precondition" there becomes the code that
    // the version check looks for.
    return fakecloud::Answer{
        .status = 400,
        .body = R"({"code":"failed_precondition","message":"unsupported_version: 1.2.3"})"};
  });
  Client client = MustNew(SignedInOptions());
  auto reader =
      client.Connect()->CallServerStream<v1::GetMeResponse>(ctx_, stream, v1::GetMeRequest());
  ASSERT_FALSE(reader.has_value());
  auto refusal = client.UnsupportedVersion();
  ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ(refusal->rpc_message(), "unsupported_version: 1.2.3");
  // A refusal learned from a stream also stops an ordinary call, and the zero count below shows
  // that it was never sent.
  auto me = client.Accounts().GetMe(ctx_, {});
  ASSERT_FALSE(me.has_value());
  EXPECT_EQ(me.error().rpc_message(), "unsupported_version: 1.2.3");
  EXPECT_EQ(cloud_.CountOn(kGetMe), 0u);
}

TEST(SignedOutIfUnauthenticatedTest, OnlyTheCloudsUnauthenticatedAnswerIsASignOut) {
  // MarkRemote marks the error as the cloud's answer. The mapping needs this mark as well as the
  // code Unauthenticated.
  base::Error unauthenticated =
      base::Error::Rpc(base::Code::kUnauthenticated, "token expired").MarkRemote();
  base::Error mapped = SignedOutIfUnauthenticated(unauthenticated);
  EXPECT_TRUE(mapped.Is(kErrSignedOut));
  EXPECT_EQ(mapped.Message(), "not signed in with an Ostrel AI account");
  EXPECT_EQ(mapped.code(), base::Code::kUnauthenticated);  // the cloud's answer stays inside

  // Each error misses a part of the condition: the first has the code but no remote mark, the
  // second the mark but another code, the third neither. All must come back with their message
  // unchanged.
  for (const base::Error& other :
       {base::Error::Rpc(base::Code::kUnauthenticated, "local"),
        base::Error::Rpc(base::Code::kPermissionDenied, "no").MarkRemote(), base::Error("x")}) {
    base::Error same = SignedOutIfUnauthenticated(other);
    EXPECT_FALSE(same.Is(kErrSignedOut)) << other.Message();
    EXPECT_EQ(same.Message(), other.Message());
  }
}

}  // namespace
}  // namespace ostrel::cloud

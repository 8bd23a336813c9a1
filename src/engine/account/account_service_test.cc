/*
 * Runs the account hub against a fake cloud with scripted answers, a real database file in a
 * temporary directory and a token store in memory. The fixture builds a hub that holds a refresh
 * token, and its three hooks append to one list of events. Tests call the hub, then compare four
 * places: the answer, the rows of the settings table, the order of the hooks and the requests the
 * cloud received. A test that needs another session makes a second hub over the same database and
 * cloud, so saved settings carry over from one to the next.
 */
#include "engine/account/account_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "cloud/cloud_fixture_test.h"
#include "cloud/errors.h"
#include "engine/scripted_cloud_test.h"
#include "engine/settings.h"
#include "http/client.h"

namespace ostrel::engine::account {
namespace {

namespace fs = std::filesystem;
namespace ev1 = ostrel::engine::v1;
namespace cv1 = ostrel::v1;
using ::ostrel::cloud::testing::MemoryStore;
using ::testing::ElementsAre;
using testing::kOrgA;
using testing::kOrgB;
using testing::kOrgC;
using testing::Org;

// Collects what a stream sends.
class Sink : public rpc::MessageSink {
 public:
  // Without a callback the sink just records. With one, the callback runs inside Send on the
  // sending thread, so the sign-in goes no further until it returns.
  explicit Sink(std::function<void(const ev1::SignInResponse&)> on_event = nullptr)
      : on_event_(std::move(on_event)) {}
  // The event is recorded before the callback sees it, and the send reports success whatever the
  // callback did. CopyFrom needs a message of the same type, so this sink fits sign-in streams
  // alone.
  base::Status Send(const google::protobuf::Message& m) override {
    ev1::SignInResponse event;
    event.CopyFrom(m);
    events.push_back(event);
    if (on_event_) on_event_(event);
    return {};
  }
  // Has no lock of its own: read it after SignIn has returned.
  std::vector<ev1::SignInResponse> events;

 private:
  std::function<void(const ev1::SignInResponse&)> on_event_;
};

// A new client per call, so nothing such as a connection or a header passes from one request of a
// sign-in to the next.
base::Result<http::ClientResponse> Browse(const std::string& url) {
  http::Client browser;
  return browser.Do(base::Context::Background(), http::ClientRequest{.url = url});
}

// Members are destroyed in reverse order, so the hub goes before the store and the fake cloud it
// talks to.
class AccountTest : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running. The scripted handlers are mounted
  // before the server starts, and the hub comes last because it needs the cloud's address and the
  // open store.
  void SetUp() override {
    scripted_.Mount(cloud_);
    ASSERT_TRUE(cloud_.Start());
    // The process id and the test's name keep tests that run side by side from sharing a database
    // file.
    dir_ = fs::temp_directory_path() /
           ("account-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same process id and test name may have left, so the
    // settings table starts empty.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto store = OpenStore((dir_ / "state.sqlite").string());
    ASSERT_TRUE(store.has_value()) << store.error().Message();
    store_ = *store;
    // Alpha stands first on purpose: with nothing saved the hub chooses the first organization,
    // and many tests expect kOrgA for that reason.
    scripted_.SetOrganizations({Org(kOrgA, "Alpha", cv1::MEMBERSHIP_ROLE_OWNER),
                                Org(kOrgB, "Beta", cv1::MEMBERSHIP_ROLE_MEMBER),
                                Org(kOrgC, "Gamma", cv1::MEMBERSHIP_ROLE_ADMIN)});
    MakeHub("refresh-0");
  }
  void TearDown() override {
    (void)store_->Close();
    // Comes after Close, so the database file is no longer open when its directory is deleted.
    fs::remove_all(dir_);
  }

  // An empty token gives a session that is signed out. Calling this again replaces the token store
  // and the hub but keeps the database, the cloud and the events noted so far.
  void MakeHub(const std::string& token) {
    tokens_ = std::make_shared<MemoryStore>(token);
    auto client = cloud::New({.api = cloud_.url(),
                              .issuer = cloud_.issuer(),
                              .client_id = "ostrel-desktop",
                              .store = tokens_});
    ASSERT_TRUE(client.has_value()) << client.error().Message();
    auto hub = AccountService::New(ctx_, store_, *client, "https://console.test");
    ASSERT_TRUE(hub.has_value()) << hub.error().Message();
    hub_ = *hub;
    hub_->SetHooks({.signed_out = [this] { Note("signed out"); },
                    .signing_out = [this](const base::Context&) { Note("signing out"); },
                    .changed = [this] { Note("changed"); }});
  }

  // Takes the lock because a hook runs on the thread of the call that fires it, and one test runs
  // SignIn on a second thread.
  void Note(const std::string& event) {
    std::lock_guard lock(mu_);
    events_.push_back(event);
  }
  // Returns a copy, so a matcher can work on it after the lock is released.
  std::vector<std::string> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::string Setting(std::string_view key) {
    auto v = LoadSetting(ctx_, *store_, key);
    return v ? *v : "<none>";
  }

  base::Context ctx_ = base::Context::Background();
  fakecloud::FakeCloud cloud_;
  testing::ScriptedCloud scripted_;
  fs::path dir_;
  std::shared_ptr<Store> store_;
  std::shared_ptr<MemoryStore> tokens_;
  std::shared_ptr<AccountService> hub_;
  std::mutex mu_;  // guards events_
  std::vector<std::string> events_;
};

TEST_F(AccountTest, TheAccountKeepsOrganizationsOfEveryPageAndChoosesTheFirst) {
  scripted_.SetOrganizations({Org(kOrgA, "Alpha", cv1::MEMBERSHIP_ROLE_OWNER),
                              Org(kOrgB, "Beta", cv1::MEMBERSHIP_ROLE_MEMBER),
                              Org(kOrgC, "Gamma", cv1::MEMBERSHIP_ROLE_ADMIN)},
                             /*per_page=*/1);
  auto got = hub_->GetAccount(ctx_, {});
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->console_url(), "https://console.test");
  const ev1::Account& a = got->account();
  EXPECT_EQ(a.name(), "Ada");
  EXPECT_EQ(a.email(), "ada@example.com");
  EXPECT_EQ(a.language(), "en");
  EXPECT_EQ(a.theme(), "dark");
  ASSERT_EQ(a.organizations_size(), 3);
  EXPECT_EQ(a.organizations(2).id(), kOrgC);
  EXPECT_EQ(a.organizations(2).role(), ev1::ROLE_ADMIN);
  EXPECT_EQ(a.organizations(1).role(), ev1::ROLE_MEMBER);
  EXPECT_TRUE(a.organizations(0).business());
  EXPECT_EQ(a.organization_id(), kOrgA);
  EXPECT_TRUE(a.setup_finished());
  // Three organizations at one per page take three calls; a hub that stopped after the first page
  // would make one and know only Alpha.
  EXPECT_EQ(cloud_.CountOn("/ostrel.v1.OrganizationService/ListOrganizations"), 3u);
  // The read saves its choice and the user's id, which is what lets CurrentOwner answer further
  // down.
  EXPECT_EQ(Setting(kOrganizationSetting), kOrgA);
  EXPECT_EQ(Setting(kUserSetting), "u-1");
  EXPECT_THAT(Events(), ElementsAre("changed"));

  // A choice that stands is not announced again.
  ASSERT_TRUE(hub_->GetAccount(ctx_, {}).has_value());
  EXPECT_THAT(Events(), ElementsAre("changed"));
  auto owner = hub_->CurrentOwner(ctx_);
  ASSERT_TRUE(owner.has_value());
  EXPECT_EQ(*owner, (Owner{"u-1", kOrgA}));
}

TEST_F(AccountTest, ASavedOrganizationThePersonLeftIsReplacedAtTheNextRead) {
  ASSERT_TRUE(
      SaveSetting(ctx_, *store_, kOrganizationSetting, "0d000000-0000-4000-8000-00000000000d"));
  // Until the account is read, the saved one holds.
  auto current = hub_->CurrentOrganization(ctx_);
  ASSERT_TRUE(current.has_value());
  EXPECT_EQ(*current, "0d000000-0000-4000-8000-00000000000d");
  // Reading the account compares the saved id with the person's list. The id is not among the
  // three, so the choice falls back to the first, is saved and is announced once.
  auto got = hub_->GetAccount(ctx_, {});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->account().organization_id(), kOrgA);
  EXPECT_EQ(Setting(kOrganizationSetting), kOrgA);
  EXPECT_THAT(Events(), ElementsAre("changed"));
}

TEST_F(AccountTest, APersonWithoutOrganizationHasNoChoiceAndNoCurrentOrganization) {
  scripted_.SetOrganizations({});
  auto got = hub_->GetAccount(ctx_, {});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->account().organization_id(), "");
  EXPECT_FALSE(got->account().setup_finished());
  // Nothing is saved, so the hub turns to the account's choice, finds none and fails instead of
  // returning an empty id.
  auto current = hub_->CurrentOrganization(ctx_);
  ASSERT_FALSE(current.has_value());
  EXPECT_EQ(current.error().code(), base::Code::kFailedPrecondition);
  EXPECT_EQ(current.error().rpc_message(),
            "no_organization: the account belongs to no organization: create one in Console");
  EXPECT_TRUE(Events().empty());
}

// The two hints are independent. The about hint looks at the about text alone; the organization
// hint needs an owner or admin, a business buyer and an empty legal name, all together. The member
// row has no legal name either, yet gets false because of the role.
TEST_F(AccountTest, TheProfileHintsFollowTheRoleTheBuyerAndTheLegalName) {
  struct Case {
    const char* name;
    cv1::Organization org;
    std::string about;
    bool about_missing, profile_missing;
  };
  // Org without further arguments makes a business buyer with no legal name, which the first three
  // rows rely on.
  const Case cases[] = {
      {"owner, business, no legal name", Org(kOrgA, "A", cv1::MEMBERSHIP_ROLE_OWNER), "", true,
       true},
      {"admin, business, no legal name", Org(kOrgA, "A", cv1::MEMBERSHIP_ROLE_ADMIN), "Hi", false,
       true},
      {"member", Org(kOrgA, "A", cv1::MEMBERSHIP_ROLE_MEMBER), "", true, false},
      {"consumer", Org(kOrgA, "A", cv1::MEMBERSHIP_ROLE_OWNER, cv1::BUYER_TYPE_CONSUMER), "", true,
       false},
      {"legal name given",
       Org(kOrgA, "A", cv1::MEMBERSHIP_ROLE_OWNER, cv1::BUYER_TYPE_BUSINESS, "Alpha S.r.l."), "",
       true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scripted_.SetOrganizations({c.org});
    // Starts from the scripted user so that just the about text differs between rows. All rows
    // share one hub, so GetAccount must ask the cloud anew: an answer kept from the first row
    // would fail the second, where the about hint turns false.
    cv1::User user = scripted_.user();
    user.set_about(c.about);
    scripted_.SetUser(user);
    auto got = hub_->GetAccount(ctx_, {});
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->account().about_missing(), c.about_missing);
    EXPECT_EQ(got->account().organization_profile_missing(), c.profile_missing);
  }
}

TEST_F(AccountTest, SignedOutTheAccountIsOnlyTheConsoleAddress) {
  MakeHub("");
  // Being signed out is a normal answer here, not an error, and the hub knows it from the session
  // without asking the cloud for the person.
  auto got = hub_->GetAccount(ctx_, {});
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_account());
  EXPECT_EQ(got->console_url(), "https://console.test");
  EXPECT_EQ(cloud_.CountOn("/ostrel.v1.AccountService/GetMe"), 0u);
  auto org = hub_->SignedInOrganization(ctx_);
  ASSERT_FALSE(org.has_value());
  EXPECT_EQ(org.error().code(), base::Code::kUnauthenticated);
}

TEST_F(AccountTest, SetOrganizationAcceptsOnlyThePersonsOwn) {
  struct Case {
    std::string id;
    bool accepted;
  };
  // A malformed id, a well-formed id of a foreign organization and an empty id all get the same
  // NotFound.
  const Case cases[] = {
      {kOrgB, true},
      {"../x", false},
      {"0d000000-0000-4000-8000-00000000000d", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // Gamma is neither the default choice nor the accepted one, so a refusal that fell back to
    // Alpha or saved the asked id would show up below.
    ASSERT_TRUE(SaveSetting(ctx_, *store_, kOrganizationSetting, kOrgC));
    events_.clear();
    ev1::SetOrganizationRequest req;
    req.set_organization_id(c.id);
    auto got = hub_->SetOrganization(ctx_, req);
    if (c.accepted) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(got->account().organization_id(), c.id);
      EXPECT_EQ(Setting(kOrganizationSetting), c.id);
      EXPECT_THAT(Events(), ElementsAre("changed"));
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().code(), base::Code::kNotFound);
      EXPECT_EQ(got.error().rpc_message(), "the person does not belong to this organization");
      EXPECT_EQ(Setting(kOrganizationSetting), kOrgC);
      EXPECT_TRUE(Events().empty());
    }
  }
}

TEST_F(AccountTest, SignOutRunsItsHooksInOrderAndForgetsTheTokenWhenRevocationFails) {
  // Fills both settings first; otherwise finding them gone after the sign-out would prove nothing.
  ASSERT_TRUE(hub_->GetAccount(ctx_, {}).has_value());
  events_.clear();
  // The issuer refuses to revoke the token. Signing out must still succeed and forget the sign-in
  // on this machine.
  cloud_.Handle("/issuer/revoke", [](const base::Context&, const fakecloud::Received&) {
    return fakecloud::Answer{.status = 503, .body = "down"};
  });
  auto out = hub_->SignOut(ctx_, {});
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  // The order matters: "signing out" is the last chance to act before the sign-in is dropped, and
  // "changed" comes once everything is done.
  EXPECT_THAT(Events(), ElementsAre("signing out", "signed out", "changed"));
  EXPECT_EQ(tokens_->token(), "");
  EXPECT_EQ(tokens_->deletes(), 1);
  EXPECT_EQ(Setting(kOrganizationSetting), "<none>");
  EXPECT_EQ(Setting(kUserSetting), "<none>");
}

TEST_F(AccountTest, ASignOutTheKeychainRefusesKeepsTheSettingsAndStillAnnouncesTheChange) {
  ASSERT_TRUE(hub_->GetAccount(ctx_, {}).has_value());
  events_.clear();
  // Makes the token store refuse the delete, so the refresh token stays and the sign-out cannot
  // complete.
  tokens_->delete_error = base::Error("keychain: locked");
  auto out = hub_->SignOut(ctx_, {});
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().code(), base::Code::kInternal);
  // "signed out" is missing because the sign-out failed, but "changed" still fires after the first
  // hook has run.
  EXPECT_THAT(Events(), ElementsAre("signing out", "changed"));
  EXPECT_EQ(Setting(kOrganizationSetting), kOrgA);
}

TEST_F(AccountTest, SignInStreamsTheAddressThenTheAccount) {
  MakeHub("");
  Sink sink([](const ev1::SignInResponse& event) {
    // The browsing gets its own thread so that Send can return and SignIn can go on while the
    // requests run. The address is copied into the thread because the event may be gone before it
    // finishes.
    if (event.has_authorization_url()) {
      // The test is the browser: the issuer agrees and sends it back to the engine.
      std::thread([url = event.authorization_url()] {
        // The body of the issuer's answer is the address to open next, so the second request is
        // what brings the browser back to the engine.
        auto back = Browse(url);
        if (back) (void)Browse(back->body);
      }).detach();
    }
  });
  rpc::ServerStream<ev1::SignInResponse> stream(sink);
  ASSERT_TRUE(hub_->SignIn(ctx_, {}, stream));
  ASSERT_EQ(sink.events.size(), 2u);
  EXPECT_THAT(sink.events[0].authorization_url(), ::testing::StartsWith(cloud_.issuer()));
  EXPECT_EQ(sink.events[1].account().organization_id(), kOrgA);
  // The store began empty, so this token can only come from the sign-in that just ran.
  EXPECT_EQ(tokens_->token(), "refresh-1");
  EXPECT_THAT(Events(), ElementsAre("changed", "changed"));
}

TEST_F(AccountTest, ASecondSignInOrASignOutDuringASignInIsRefused) {
  MakeHub("");
  std::promise<void> opened;
  Sink sink([&](const ev1::SignInResponse& event) {
    // The address event shows that the first sign-in is under way. Nobody opens the address, so it
    // stays pending until cancelled. A promise can be set once, so this also relies on one address
    // per sign-in.
    if (event.has_authorization_url()) opened.set_value();
  });
  rpc::ServerStream<ev1::SignInResponse> stream(sink);
  auto [ctx, cancel] = base::WithCancel(ctx_);
  auto first =
      std::async(std::launch::async, [&, ctx = ctx] { return hub_->SignIn(ctx, {}, stream); });
  // Without this wait the second SignIn could start first and be the one that is let through.
  opened.get_future().wait();

  Sink other;
  rpc::ServerStream<ev1::SignInResponse> other_stream(other);
  auto second = hub_->SignIn(ctx_, {}, other_stream);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().code(), base::Code::kFailedPrecondition);
  EXPECT_EQ(second.error().rpc_message(), "sign_in_running: a sign-in is already running");
  EXPECT_TRUE(other.events.empty());

  // Refused before its first step: the empty event list below shows that not even the "signing
  // out" hook ran.
  auto out = hub_->SignOut(ctx_, {});
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().code(), base::Code::kFailedPrecondition);
  EXPECT_TRUE(Events().empty());

  cancel();
  // Waits for the other thread. The hub has given up its busy mark by the time SignIn returns, so
  // the sign-out below is accepted at once.
  auto ended = first.get();
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error().code(), base::Code::kCanceled);
  // Once it ended, a new sign-in may start.
  EXPECT_TRUE(hub_->SignOut(ctx_, {}).has_value());
}

TEST_F(AccountTest, UsageCostsSettingsAndProfileReachTheCloud) {
  // No account was read before this call, so the hub has to find the organization itself; the
  // request checked below carries kOrgA, the first in the list.
  auto usage = hub_->GetUsage(ctx_, {});
  ASSERT_TRUE(usage.has_value()) << usage.error().Message();
  EXPECT_EQ(usage->limit_credit_units(), 1000);
  EXPECT_EQ(usage->used_credit_units(), 250);
  EXPECT_EQ(usage->resets_at_ms(), 1'900'000'000'000);
  auto asked = cloud_.ReceivedOn("/ostrel.v1.BillingService/GetUsageAllowance");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].Message<cv1::GetUsageAllowanceRequest>()->organization_id(), kOrgA);

  auto costs = hub_->GetCosts(ctx_, {});
  ASSERT_TRUE(costs.has_value());
  EXPECT_EQ(costs->ocr_page_units(), 3);
  EXPECT_EQ(costs->audio_minute_units(), 5);
  EXPECT_EQ(costs->magic_select_units(), 7);
  EXPECT_EQ(costs->training_minute_units(), 11);

  ev1::UpdateSettingsRequest settings;
  settings.set_theme("light");
  ASSERT_TRUE(hub_->UpdateSettings(ctx_, settings).has_value());
  auto sent = cloud_.ReceivedOn("/ostrel.v1.AccountService/UpdateUserSettings");
  ASSERT_EQ(sent.size(), 1u);
  auto sent_settings = sent[0].Message<cv1::UpdateUserSettingsRequest>();
  // A field the caller left unset must stay absent on its way to the cloud, not arrive as an empty
  // language.
  EXPECT_FALSE(sent_settings->has_language());
  EXPECT_EQ(sent_settings->theme(), "light");

  ev1::UpdateProfileRequest profile;
  profile.set_about("I keep the books.");
  ASSERT_TRUE(hub_->UpdateProfile(ctx_, profile).has_value());
  auto updated = cloud_.ReceivedOn("/ostrel.v1.AccountService/UpdateUserProfile");
  ASSERT_EQ(updated.size(), 1u);
  // The caller gave just the about text; the hub adds the person's present name to the request.
  EXPECT_EQ(updated[0].Message<cv1::UpdateUserProfileRequest>()->name(), "Ada");
  EXPECT_EQ(updated[0].Message<cv1::UpdateUserProfileRequest>()->about(), "I keep the books.");
}

TEST_F(AccountTest, StudioClientsCallTheCloudAsThePersonForTheCurrentOrganization) {
  auto studio = hub_->Studio(ctx_);
  ASSERT_TRUE(studio.has_value()) << studio.error().Message();
  EXPECT_EQ(studio->organization, kOrgA);
  // Each client of the bundle reaches its own service of the cloud, signed in.
  struct Case {
    std::string path;
    std::function<void()> call;
  };
  // The answers are ignored, since what counts is which path a request reaches. The paths all
  // differ, so one request per path is expected. The last row goes through the whole client
  // instead of a bundled one.
  const std::vector<Case> cases = {
      {"/ostrel.v1.DatasetService/ListDatasets",
       [&] { (void)studio->datasets.ListDatasets(ctx_, {}); }},
      {"/ostrel.v1.TrainingService/ListTrainingModels",
       [&] { (void)studio->training.ListTrainingModels(ctx_, {}); }},
      {"/ostrel.v1.AutomationService/SegmentAtPoint",
       [&] { (void)studio->automation.SegmentAtPoint(ctx_, {}); }},
      {"/ostrel.v1.BillingService/GetBillingCatalog",
       [&] { (void)studio->billing.GetBillingCatalog(ctx_, {}); }},
      {"/ostrel.v1.ExportService/ListExports",
       [&] { (void)studio->exports.ListExports(ctx_, {}); }},
      {"/ostrel.v1.SharingService/GetSharing", [&] { (void)studio->sharing.GetSharing(ctx_, {}); }},
      {"/ostrel.v1.DatasetService/GetDataset",
       [&] { (void)studio->cloud.Datasets().GetDataset(ctx_, {}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    c.call();
    auto got = cloud_.ReceivedOn(c.path);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].headers.Value("Authorization").starts_with("Bearer "));
  }
}

TEST_F(AccountTest, StudioNeedsASignInAndAnOrganization) {
  MakeHub("");
  auto signed_out = hub_->Studio(ctx_);
  ASSERT_FALSE(signed_out.has_value());
  EXPECT_EQ(signed_out.error().code(), base::Code::kUnauthenticated);
  EXPECT_EQ(signed_out.error().rpc_message(), "sign in with your Ostrel AI account");

  // A second hub on the same database. The refused call above saved no organization, so with an
  // empty list there is nothing to fall back on and the error is now the missing organization.
  MakeHub("refresh-0");
  scripted_.SetOrganizations({});
  auto no_organization = hub_->Studio(ctx_);
  ASSERT_FALSE(no_organization.has_value());
  EXPECT_EQ(no_organization.error().code(), base::Code::kFailedPrecondition);
  EXPECT_EQ(cloud_.CountOn("/ostrel.v1.DatasetService/ListDatasets"), 0u);
}

TEST(NotSignedIn, CountsTheCloudsSignedOutAndTheRefusalsThatMeanIt) {
  EXPECT_TRUE(NotSignedIn(base::Error(cloud::kErrSignedOut)));
  EXPECT_TRUE(NotSignedIn(base::Error::Rpc(base::Code::kUnauthenticated, "x")));
  // The code alone decides, not the message, so the hub's own "no_organization" refusal counts as
  // not signed in too.
  EXPECT_TRUE(NotSignedIn(base::Error::Rpc(base::Code::kFailedPrecondition, "x")));
  EXPECT_FALSE(NotSignedIn(base::Error::Rpc(base::Code::kNotFound, "x")));
  EXPECT_FALSE(NotSignedIn(base::Error("plain")));
}

}  // namespace
}  // namespace ostrel::engine::account

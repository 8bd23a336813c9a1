/*
 * Checks how cloud messages turn into engine messages, and how CloudSources behaves against a
 * scripted cloud. The conversion tests call free functions directly, while the service tests use a
 * fixture that mounts a CloudStorage fake, signs in and builds the service. Two of those tests
 * walk a shared table of calls and count what reached the fake; the others put a refusal or an
 * empty reply into a script and look at the error that comes back. A test that needs another
 * sign-in calls Make again, which replaces the service built during set-up.
 */
#include "engine/sources/cloud_sources.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "cloud/organization_access.h"
#include "engine/scripted_cloud_test.h"
#include "engine/service_fixture_test.h"
#include "engine/sources/cloud_messages.h"
#include "engine/sources/cloud_storage_test.h"

namespace ostrel::engine::sources {
namespace {

namespace ev1 = ostrel::engine::v1;
namespace cv1 = ostrel::v1;
namespace v2 = ostrel::v2;
using testing::kOrgA;

TEST(CloudMessages, ASourceKeepsItsFiguresWithTheIdPrefixedAndCountsCutTo32Bits) {
  v2::CloudSource s;
  s.set_id("5e000000-0000-4000-8000-000000000001");
  s.set_name("Invoices");
  s.set_provider(v2::CLOUD_PROVIDER_GOOGLE);
  s.set_state(v2::CLOUD_SOURCE_STATE_WAITING_FOR_CAPACITY);
  s.set_account_id("acc");
  s.set_web_url("https://drive.example/f");
  s.set_failure_code("quota_exceeded");
  // One bit above 32 bits plus 5: keeping the low 32 bits leaves 5, which is the file count
  // expected below. A conversion that clamped would give 4294967295 instead.
  s.set_files((int64_t{1} << 32) + 5);
  s.set_counted_files(4);
  s.set_indexed_files(3);
  s.set_failed_files(2);
  // The largest value that 32 bits hold, so it has to come through unchanged.
  s.set_pages(int64_t{0xFFFFFFFF});
  s.set_paused(true);
  s.set_mine(true);
  s.set_owner_name("Ada");
  s.set_shared(true);
  ev1::CloudSource e = CloudSourceOf(s);
  EXPECT_EQ(e.id(), "cloud:5e000000-0000-4000-8000-000000000001");
  EXPECT_EQ(e.name(), "Invoices");
  EXPECT_EQ(e.provider(), ev1::CLOUD_PROVIDER_GOOGLE);
  EXPECT_EQ(e.state(), ev1::CLOUD_SOURCE_STATE_WAITING_FOR_CAPACITY);
  EXPECT_EQ(e.account_id(), "acc");
  EXPECT_EQ(e.web_url(), "https://drive.example/f");
  EXPECT_EQ(e.failure_code(), "quota_exceeded");
  EXPECT_EQ(e.file_count(), 5u);
  EXPECT_EQ(e.counted_file_count(), 4u);
  EXPECT_EQ(e.indexed_file_count(), 3u);
  EXPECT_EQ(e.failed_file_count(), 2u);
  EXPECT_EQ(e.page_count(), 0xFFFFFFFFu);
  // Nothing has touched the estimate yet, and its absence must survive the conversion instead of
  // becoming a message full of zeros. The mutable_estimate call below is what creates it.
  EXPECT_FALSE(e.has_estimate());
  EXPECT_TRUE(e.paused());
  EXPECT_TRUE(e.mine());
  EXPECT_EQ(e.owner_name(), "Ada");
  EXPECT_TRUE(e.shared());

  // The estimate's ten figures by name, whatever their numbers.
  auto* est = s.mutable_estimate();
  // The order here must match the order of the figures array below, because the two are compared
  // by index. A new estimate field needs an entry in both.
  const std::vector<std::function<void(int64_t)>> set = {
      [&](int64_t v) { est->set_files(v); },
      [&](int64_t v) { est->set_pages(v); },
      [&](int64_t v) { est->set_indexed_pages(v); },
      [&](int64_t v) { est->set_covered_pages(v); },
      [&](int64_t v) { est->set_pages_past_capacity(v); },
      [&](int64_t v) { est->set_credit_pages(v); },
      [&](int64_t v) { est->set_credit_units(v); },
      [&](int64_t v) { est->set_ocr_pages(v); },
      [&](int64_t v) { est->set_audio_minutes(v); },
      [&](int64_t v) { est->set_repeated_pages(v); },
  };
  // Each field gets its own power of two, from 2^33 for files to 2^42 for repeated_pages. All of
  // them lie above 32 bits, so a field cut to 32 bits would read 0, and two swapped fields would
  // both mismatch.
  for (size_t i = 0; i < set.size(); ++i) set[i](int64_t{1} << (33 + i));
  const ev1::IndexEstimate got = CloudSourceOf(s).estimate();
  const int64_t figures[] = {got.files(),
                             got.pages(),
                             got.indexed_pages(),
                             got.covered_pages(),
                             got.pages_past_capacity(),
                             got.credit_pages(),
                             got.credit_units(),
                             got.ocr_pages(),
                             got.audio_minutes(),
                             got.repeated_pages()};
  for (size_t i = 0; i < set.size(); ++i) EXPECT_EQ(figures[i], int64_t{1} << (33 + i)) << i;
}

TEST(CloudMessages, AnAccountFailsOnlyWhenTheCloudSaysFailing) {
  // The states are held as int so that a bare 9 can stand beside the named values. Only FAILING
  // may set the flag; an unspecified or unexpected state must not show the account as failing.
  const std::pair<int, bool> cases[] = {
      {v2::CLOUD_ACCOUNT_STATE_FAILING, true},
      {v2::CLOUD_ACCOUNT_STATE_CONNECTED, false},
      {v2::CLOUD_ACCOUNT_STATE_UNSPECIFIED, false},
      {9, false},
  };
  for (const auto& [state, failing] : cases) {
    v2::CloudAccount a;
    a.set_id("a-1");
    a.set_provider(v2::CLOUD_PROVIDER_MICROSOFT);
    a.set_email("ada@drive.example");
    a.set_state(static_cast<v2::CloudAccountState>(state));
    ev1::CloudAccount e = CloudAccountOf(a);
    EXPECT_EQ(e.failing(), failing) << state;
    EXPECT_EQ(e.id(), "a-1");
    EXPECT_EQ(e.provider(), ev1::CLOUD_PROVIDER_MICROSOFT);
    EXPECT_EQ(e.email(), "ada@drive.example");
  }
  v2::CloudPlace p;
  p.set_id("p");
  p.set_name("Reports");
  p.set_selectable(true);
  p.set_web_url("https://drive.example/p");
  ev1::CloudFolder f = CloudFolderOf(p);
  EXPECT_EQ(f.id(), "p");
  EXPECT_EQ(f.name(), "Reports");
  EXPECT_TRUE(f.selectable());
  EXPECT_EQ(f.web_url(), "https://drive.example/p");
}

// Fixture for the tests that go through the service. The fake storage is a member, so each test
// starts with no accounts and no sources, one selectable top-level folder and a signed-in owner of
// kOrgA.
class CloudSourcesTest : public testing::ServiceTest {
 protected:
  void MountMore() override { storage_.Mount(cloud_); }
  void SetUp() override {
    ServiceTest::SetUp();
    // A fatal assertion in the base set-up only returns from that function, so without this check
    // the code below would run on a half-built fixture.
    if (HasFatalFailure()) return;
    scripted_.SetOrganizations({testing::Org(kOrgA, "Alpha", cv1::MEMBERSHIP_ROLE_OWNER)});
    v2::CloudPlace place;
    place.set_id("p-top");
    place.set_name("Invoices");
    place.set_selectable(true);
    storage_.AddPlace(place);
    Make("refresh-0");
  }
  // Signs in with the token and builds a new service on the resulting client and hub, dropping the
  // previous one. It returns void because ASSERT_TRUE needs that; on a failed sign-in service_
  // keeps its earlier value.
  void Make(const std::string& token) {
    auto account = SignIn(token);
    ASSERT_TRUE(account.has_value()) << account.error().Message();
    service_ = std::make_unique<CloudSources>(
        CloudSourcesOptions{.cloud = account->client, .accounts = account->hub});
  }
  // Every procedure but the two lists, each with a request the cloud would take.
  std::vector<std::pair<std::string, std::function<base::Status()>>> Others() {
    const std::string id = "cloud:5e000000-0000-4000-8000-000000000001";
    const std::string account = "ac000000-0000-4000-8000-000000000001";
    // The procedures return different Result types. This reduces each to a Status, keeping the
    // error and dropping the answer, so that all the calls fit in one vector.
    auto status = [](auto r) -> base::Status {
      if (!r) return base::Fail(r.error());
      return {};
    };
    ev1::ConnectCloudAccountRequest connect;
    connect.set_provider(ev1::CLOUD_PROVIDER_GOOGLE);
    ev1::DisconnectCloudAccountRequest disconnect;
    disconnect.set_account_id(account);
    ev1::ListCloudFoldersRequest folders;
    folders.set_account_id(account);
    ev1::AddCloudSourceRequest add;
    add.set_account_id(account);
    add.set_folder_id("p-top");
    ev1::GetCloudSourceRequest get;
    get.set_id(id);
    ev1::AcceptCloudSourceRequest accept;
    accept.set_id(id);
    ev1::RemoveCloudSourceRequest remove;
    remove.set_id(id);
    // The paused field is left at its default of false, so this request asks to resume the source.
    ev1::SetCloudSourcePausedRequest pause;
    pause.set_id(id);
    ev1::SetCloudSourceSharedRequest share;
    share.set_id(id);
    share.set_shared(true);
    // The calls are bound to the service that exists now, so a test that wants another sign-in has
    // to run Make before Others.
    CloudSources& s = *service_;
    return {
        {"ConnectCloudAccount",
         [&, connect] { return status(s.ConnectCloudAccount(ctx_, connect)); }},
        {"DisconnectCloudAccount",
         [&, disconnect] { return status(s.DisconnectCloudAccount(ctx_, disconnect)); }},
        {"ListCloudFolders", [&, folders] { return status(s.ListCloudFolders(ctx_, folders)); }},
        {"AddCloudSource", [&, add] { return status(s.AddCloudSource(ctx_, add)); }},
        {"GetCloudSource", [&, get] { return status(s.GetCloudSource(ctx_, get)); }},
        {"AcceptCloudSource", [&, accept] { return status(s.AcceptCloudSource(ctx_, accept)); }},
        {"RemoveCloudSource", [&, remove] { return status(s.RemoveCloudSource(ctx_, remove)); }},
        {"SetCloudSourcePaused",
         [&, pause] { return status(s.SetCloudSourcePaused(ctx_, pause)); }},
        {"SetCloudSourceShared",
         [&, share] { return status(s.SetCloudSourceShared(ctx_, share)); }},
    };
  }
  // Counts the received requests by path prefix. Requests to other services, such as those for
  // signing in or reading organizations, are left out, so a test can expect exactly zero here
  // although the engine has talked to the cloud.
  size_t CloudStorageCalls() {
    size_t n = 0;
    for (const auto& r : cloud_.received()) {
      if (r.path.starts_with("/ostrel.v2.CloudSourceService/") ||
          r.path.starts_with("/ostrel.v1.SharingService/")) {
        ++n;
      }
    }
    return n;
  }

  testing::CloudStorage storage_;  // served until the cloud stops in TearDown
  std::unique_ptr<CloudSources> service_;
};

TEST_F(CloudSourcesTest, SignedOutTheListsAreEmptyAndEverythingElseAsksForTheSignIn) {
  // The empty token takes the place of the sign-in made by SetUp.
  Make("");
  auto sources = service_->ListCloudSources(ctx_, {});
  ASSERT_TRUE(sources.has_value()) << sources.error().Message();
  EXPECT_EQ(sources->sources_size(), 0);
  auto accounts = service_->ListCloudAccounts(ctx_, {});
  ASSERT_TRUE(accounts.has_value()) << accounts.error().Message();
  EXPECT_EQ(accounts->accounts_size(), 0);
  // The fake offers two providers by default, so an empty list here shows that the answer did not
  // come from it.
  EXPECT_EQ(accounts->providers_size(), 0);
  for (const auto& [name, call] : Others()) {
    base::Status s = call();
    ASSERT_FALSE(s.has_value()) << name;
    EXPECT_EQ(s.error().code(), base::Code::kUnauthenticated) << name;
    EXPECT_EQ(s.error().rpc_message(), "sign in with your Ostrel AI account") << name;
  }
  // With no request received, the refusals above must have been decided in the engine before
  // anything was sent.
  EXPECT_EQ(CloudStorageCalls(), 0u);
}

TEST_F(CloudSourcesTest, WithoutAnOrganizationTheListsAreEmptyAndEverythingElseSaysSo) {
  // The sign-in in SetUp happened while kOrgA was still listed. Emptying the list now covers an
  // account that is signed in but has no organization by the time of the call.
  scripted_.SetOrganizations({});
  auto sources = service_->ListCloudSources(ctx_, {});
  ASSERT_TRUE(sources.has_value()) << sources.error().Message();
  EXPECT_EQ(sources->sources_size(), 0);
  auto accounts = service_->ListCloudAccounts(ctx_, {});
  ASSERT_TRUE(accounts.has_value()) << accounts.error().Message();
  for (const auto& [name, call] : Others()) {
    base::Status s = call();
    ASSERT_FALSE(s.has_value()) << name;
    EXPECT_EQ(s.error().code(), base::Code::kFailedPrecondition) << name;
    EXPECT_EQ(s.error().rpc_message(),
              "no_organization: the account belongs to no organization: create one in Console")
        << name;
  }
  EXPECT_EQ(CloudStorageCalls(), 0u);
}

TEST_F(CloudSourcesTest, AListingTheCloudRefusesIsTheAnswerEvenWhenItIsAboutTheSignIn) {
  // Only the organization's absence is read as "not signed in"; a cloud refusal is passed on.
  storage_.service().list_cloud_sources.Fail(
      base::Error::Rpc(base::Code::kFailedPrecondition, "sources_disabled: not in this plan"));
  auto listed = service_->ListCloudSources(ctx_, {});
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().code(), base::Code::kFailedPrecondition);
  EXPECT_EQ(listed.error().rpc_message(), "sources_disabled: not in this plan");
  EXPECT_TRUE(listed.error().remote());
}

TEST_F(CloudSourcesTest, AnAnswerWithoutItsSourceIsTheEnginesFailure) {
  // These replies succeed but carry no source message. The fake has no source with this id either,
  // yet the expected code is kInternal and not kNotFound, because the scripted replies are used in
  // place of the stored records.
  storage_.service().get_cloud_source.Answer(v2::GetCloudSourceResponse());
  storage_.service().set_cloud_source_paused.Answer(v2::SetCloudSourcePausedResponse());
  ev1::GetCloudSourceRequest get;
  get.set_id("cloud:5e000000-0000-4000-8000-000000000001");
  auto got = service_->GetCloudSource(ctx_, get);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().code(), base::Code::kInternal);
  EXPECT_EQ(got.error().rpc_message(), "the engine could not complete the request");
  ev1::SetCloudSourcePausedRequest pause;
  pause.set_id(get.id());
  auto paused = service_->SetCloudSourcePaused(ctx_, pause);
  ASSERT_FALSE(paused.has_value());
  EXPECT_EQ(paused.error().code(), base::Code::kInternal);
}

TEST_F(CloudSourcesTest, SharingStopsAtAReadThatFailsOrHoldsNoState) {
  const std::string id = "5e000000-0000-4000-8000-000000000001";
  ev1::SetCloudSourceSharedRequest share;
  share.set_id("cloud:" + id);
  share.set_shared(true);
  // Unknown to the cloud: its refusal, and no update.
  auto unknown = service_->SetCloudSourceShared(ctx_, share);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().code(), base::Code::kNotFound);
  // A read without the sharing state: updating from it would drop every grant.
  storage_.sharing().get_sharing.Answer(cv1::GetSharingResponse());
  auto empty = service_->SetCloudSourceShared(ctx_, share);
  ASSERT_FALSE(empty.has_value());
  EXPECT_TRUE(empty.error().Is(cloud::kNoSharing));
  // Covers both calls above: neither the refused read nor the empty one may be followed by a
  // write.
  EXPECT_TRUE(storage_.sharing().update_sharing.requests().empty());
  EXPECT_TRUE(storage_.service().get_cloud_source.requests().empty());
  auto asked = storage_.sharing().get_sharing.requests();
  // One read for each call: index 0 belongs to the unknown source and index 1 to the empty reply.
  // The size is asserted first because the lines below index into the list.
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1].organization_id(), kOrgA);
  // The cloud is asked with the bare id; the "cloud:" prefix that the engine request carried has
  // been taken off.
  EXPECT_EQ(asked[1].item().cloud_source_id(), id);
}

}  // namespace
}  // namespace ostrel::engine::sources

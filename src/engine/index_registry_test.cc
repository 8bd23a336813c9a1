/*
 * Runs the registry against a fake cloud, with a fresh temporary directory for each test and an
 * opener that stands in for a real database. The fixture's Make hands the registry that opener,
 * which records its arguments, can be told to fail, and returns a FileIndex, so a test can compare
 * what the registry answers with what was really opened. Make passes run_ on at construction, so a
 * test that needs another run context sets it first. fail_for_ is read at each opening and may
 * change while a registry is in use.
 */
#include "engine/index_registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "cloud/cloud_fixture_test.h"
#include "ostrel/v2/inference_service.pb.h"

namespace ostrel::engine {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

constexpr char kOrg[] = "0a000000-0000-4000-8000-00000000000a";
constexpr char kOther[] = "0b000000-0000-4000-8000-00000000000b";

// An index behind the host's interface that writes its file, as an opened database would.
class FileIndex : public Index {
 public:
  explicit FileIndex(std::string path) : path_(std::move(path)) {}
  base::Status Close() override {
    closed = true;
    return {};
  }
  base::Status ForgetAttachments(const base::Context&, const std::vector<std::string>&) override {
    return {};
  }
  base::Status Scan(const base::Context&, std::string_view) override { return {}; }
  // Public, so that a test can cast the Index it got from the registry to FileIndex and see
  // whether Close reached it.
  std::atomic<bool> closed = false;

 private:
  std::string path_;
};

class IndexesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cloud_.Start());
    auto client = cloud::New({.api = cloud_.url(),
                              .issuer = cloud_.issuer(),
                              .client_id = "ostrel-desktop",
                              .store = std::make_shared<cloud::testing::MemoryStore>("refresh-0")});
    ASSERT_TRUE(client.has_value());
    client_ = std::make_unique<cloud::Client>(*client);
    // Process id and test name together keep test processes that run side by side, and tests
    // within one process, out of each other's directories.
    dir_ = fs::temp_directory_path() /
           ("indexes-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A directory left by an earlier process with the same id would spoil the check that no file
    // was touched.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<Indexes> Make(OrganizationFunc organization = nullptr) {
    // By default kOrg is the current organization, so Current and Of(kOrg) ask for the same index.
    if (!organization) organization = [](const base::Context&) { return std::string(kOrg); };
    return std::make_unique<Indexes>(
        run_, dir_.string(), *client_,
        [this](const std::string& path,
               const IndexCloud& with) -> base::Result<std::shared_ptr<Index>> {
          // The call is recorded before the failure check, so a refused opening counts in opens_
          // as well.
          const std::string& org = with.organization_id;
          ++opens_;
          paths_.push_back(path);
          opened_with_.push_back(with);
          if (org == fail_for_) return base::Fail("index: cannot open");
          // Slow enough that a second first request arrives while this one opens.
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          return std::make_shared<FileIndex>(path);
        },
        std::move(organization));
  }

  // Declared before client_, and so destroyed after the client that talks to it.
  fakecloud::FakeCloud cloud_;
  std::unique_ptr<cloud::Client> client_;
  base::Context run_ = base::Context::Background();
  std::vector<IndexCloud> opened_with_;  // written by the opener, under the registry's lock
  fs::path dir_;
  std::atomic<int> opens_ = 0;
  std::vector<std::string> paths_;  // written by the opener, under the registry's lock
  std::string fail_for_;
};

TEST_F(IndexesTest, TwoFirstRequestsAtOnceOpenTheFileOnceAndCallTheHookOnce) {
  auto indexes = Make();
  std::atomic<int> hooks = 0;
  // The hook runs on whichever of the two threads opens the index, hence the atomic counter.
  indexes->SetOpened([&](const std::shared_ptr<Index>&) {
    ++hooks;
    // The hook may start scans: it reads the scan context under the open lock.
    EXPECT_FALSE(indexes->ScanContext().Done());
  });
  // The async policy forces real threads; under the default policy both calls could be deferred
  // until get() and would then run one after the other. One request goes through the current
  // organization, the other names it, and both must meet at one index.
  auto a =
      std::async(std::launch::async, [&] { return indexes->Current(base::Context::Background()); });
  auto b = std::async(std::launch::async, [&] { return indexes->Of(kOrg); });
  auto ia = a.get();
  auto ib = b.get();
  ASSERT_TRUE(ia.has_value() && ib.has_value());
  EXPECT_EQ(ia->get(), ib->get());
  EXPECT_EQ(opens_, 1);
  EXPECT_EQ(hooks, 1);
  EXPECT_THAT(paths_,
              ElementsAre((dir_ / "index-0a000000-0000-4000-8000-00000000000a.sqlite").string()));
  EXPECT_EQ(indexes->All().size(), 1u);
}

TEST_F(IndexesTest, SignOutCancelsScansClosesEveryIndexAndTheNextRequestOpensAgain) {
  auto indexes = Make();
  int hooks = 0;
  indexes->SetOpened([&](const std::shared_ptr<Index>&) { ++hooks; });
  auto first = indexes->Of(kOrg);
  auto other = indexes->Of(kOther);
  ASSERT_TRUE(first.has_value() && other.has_value());
  // Taken before the sign-out, as a scan already running would hold it. That context must end,
  // while the one handed out afterwards must be live for the next sign-in.
  base::Context scans = indexes->ScanContext();

  indexes->SignOut();
  EXPECT_TRUE(scans.Done());
  EXPECT_FALSE(indexes->ScanContext().Done());
  // The results first and other still own their indexes, so these can be inspected after the
  // registry has let go of them.
  EXPECT_TRUE(static_cast<FileIndex&>(**first).closed);
  EXPECT_TRUE(static_cast<FileIndex&>(**other).closed);
  EXPECT_TRUE(indexes->All().empty());

  auto again = indexes->Current(base::Context::Background());
  ASSERT_TRUE(again.has_value());
  // The first index is still alive here, so its address cannot have been reused and a different
  // pointer proves a new index.
  EXPECT_NE(again->get(), first->get());
  // Two first openings and one after the sign-out: the hook runs for each opened index, not once
  // per organization.
  EXPECT_EQ(hooks, 3);
}

TEST_F(IndexesTest, CloseClosesEveryIndexButKeepsThemListed) {
  auto indexes = Make();
  auto index = indexes->Of(kOrg);
  ASSERT_TRUE(index.has_value());
  indexes->Close();
  EXPECT_TRUE(static_cast<FileIndex&>(**index).closed);
  // Unlike SignOut, Close leaves the closed index in the list.
  EXPECT_EQ(indexes->All().size(), 1u);
}

TEST_F(IndexesTest, AnIdThatIsNoUuidIsRefusedBeforeAnyFileIsTouched) {
  auto indexes = Make();
  // The id becomes part of a file name, so the whole text has to match. The third id starts with a
  // valid UUID and goes on as a path, which a check of the prefix alone would let through; the
  // last is one digit short.
  for (const char* id : {"../x", "", "0a000000-0000-4000-8000-00000000000a/../../etc",
                         "0a000000-0000-4000-8000-00000000000"}) {
    SCOPED_TRACE(id);
    auto index = indexes->Of(id);
    ASSERT_FALSE(index.has_value());
    EXPECT_TRUE(index.error().Is(kErrOrganizationNotUuid));
  }
  EXPECT_EQ(opens_, 0);
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(IndexesTest, FailuresOfTheOrganizationOrTheOpeningKeepNothing) {
  auto signed_out = Make([](const base::Context&) -> base::Result<std::string> {
    return base::Fail("not signed in");
  });
  auto none = signed_out->Current(base::Context::Background());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "not signed in");

  auto indexes = Make();
  fail_for_ = kOrg;
  EXPECT_FALSE(indexes->Of(kOrg).has_value());
  EXPECT_TRUE(indexes->All().empty());
  fail_for_.clear();
  EXPECT_TRUE(indexes->Of(kOrg).has_value());
  // One refused and one successful opening: the failure was not remembered, so the second request
  // reached the opener again.
  EXPECT_EQ(opens_, 2);

  // Built directly because Make supplies an opener in every case; here there is none to call.
  Indexes without(run_, dir_.string(), *client_, IndexOpener(),
                  [](const base::Context&) { return std::string(kOrg); });
  auto missing = without.Of(kOrg);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(kErrNoLocalIndex));
}

TEST_F(IndexesTest, AnIndexsCloudModelsArePaidByItsOwnOrganization) {
  std::string current = kOrg;
  auto indexes = Make([&](const base::Context&) { return current; });
  ASSERT_TRUE(indexes->Current(base::Context::Background()).has_value());
  ASSERT_EQ(opened_with_.size(), 1u);
  // Refers into the vector, so it holds only while no further opening appends to it.
  const IndexCloud& with = opened_with_[0];
  EXPECT_EQ(with.organization_id, kOrg);
  ASSERT_NE(with.embedder, nullptr);
  ASSERT_NE(with.describer, nullptr);
  // Another organization becomes current; the index's embedder still names its own.
  current = kOther;
  // The result of Embed is dropped, since only the organization named in the request that reached
  // the cloud matters.
  std::vector<std::string> texts = {"invoice"};
  (void)with.embedder->Embed(base::Context::Background(), texts, 8);
  auto sent = cloud_.ReceivedOn("/ostrel.v2.InferenceService/Embed");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Message<v2::EmbedRequest>()->organization_id(), kOrg);
}

TEST_F(IndexesTest, AHookThatCallsBackIsRefusedInsteadOfWaitingOnItself) {
  auto indexes = Make();
  std::optional<base::Error> nested_of, nested_current;
  size_t listed = 0;
  // The errors are kept and checked after Of returns. All() is allowed inside the hook and already
  // lists the new index, so listed is 1, while the refused request for kOther leaves opens_ at 1.
  indexes->SetOpened([&](const std::shared_ptr<Index>&) {
    auto of = indexes->Of(kOther);
    if (!of) nested_of = of.error();
    auto current = indexes->Current(base::Context::Background());
    if (!current) nested_current = current.error();
    listed = indexes->All().size();
  });
  ASSERT_TRUE(indexes->Of(kOrg).has_value());
  ASSERT_TRUE(nested_of && nested_current);
  EXPECT_TRUE(nested_of->Is(kErrHookReentered));
  EXPECT_TRUE(nested_current->Is(kErrHookReentered));
  EXPECT_EQ(listed, 1u);
  EXPECT_EQ(opens_, 1);
  // Outside the hook the registry answers as ever.
  EXPECT_TRUE(indexes->Of(kOther).has_value());
}

TEST_F(IndexesTest, ScansEndWithTheRunContext) {
  auto [run, cancel] = base::WithCancel(base::Context::Background());
  // Must come before Make, which passes run_ to the registry's constructor.
  run_ = run;
  auto indexes = Make();
  base::Context scans = indexes->ScanContext();
  cancel();
  EXPECT_TRUE(scans.Done());
}

}  // namespace
}  // namespace ostrel::engine

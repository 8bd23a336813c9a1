/*
 * Tests the sources service end to end, with a real store and local index in a temporary folder
 * and a fake cloud that answers from scripts. The fixture rebuilds the production wiring: client,
 * account service, indexes, cloud sources, then the service over them. Tests call the service's
 * methods and read results back through its listings, the index underneath, the requests the fake
 * cloud recorded or the captured log. Scans outlast the request that starts them, so tests poll
 * with a time limit instead of expecting a scan to be done. The last tests reach the same service
 * through the management tools, where a change may wait for approval.
 */
#include "engine/sources/sources_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/log.h"
#include "cloud/cloud_fixture_test.h"
#include "engine/local_index.h"
#include "engine/scripted_cloud_test.h"
#include "fakecloud/v2_cloud.h"
#include "llm/model.h"
#include "ostrel/v1/dataset_service.connect.h"

namespace ostrel::engine::sources {
namespace {

namespace fs = std::filesystem;
namespace ev1 = ostrel::engine::v1;
namespace cv1 = ostrel::v1;
namespace cv2 = ostrel::v2;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::kOrgA;
using testing::Org;

constexpr char kDataset[] = "d0000000-0000-4000-8000-000000000001";
constexpr char kDocument[] = "e0000000-0000-4000-8000-000000000001";

// The cloud's datasets: one of the type the test sets.
class Datasets : public cv1::DatasetServiceHandler {
 public:
  // Finds a dataset for whatever ID is asked, echoing the ID back, so a test controls only the
  // type and the number of calls.
  base::Result<cv1::GetDatasetResponse> GetDataset(const base::Context&,
                                                   const cv1::GetDatasetRequest& req) override {
    ++calls;
    cv1::GetDatasetResponse resp;
    resp.mutable_dataset()->set_id(req.dataset_id());
    resp.mutable_dataset()->set_type(type);
    return resp;
  }
  // Atomic, as is the counter, because a test changes or reads them from its own thread while the
  // cloud is up and serving.
  std::atomic<cv1::DatasetType> type = cv1::DATASET_TYPE_DOCUMENT;
  std::atomic<int> calls = 0;
};

// The messages an estimate stream sent.
class Sink : public rpc::MessageSink {
 public:
  // The downcast is unchecked: a Sink may only back an EstimateFolder stream. Each message is
  // copied, so it can be examined after the call that sent it has ended.
  base::Status Send(const google::protobuf::Message& message) override {
    sent.push_back(static_cast<const ev1::EstimateFolderResponse&>(message));
    return {};
  }
  std::vector<ev1::EstimateFolderResponse> sent;
};

// An error that carries no code reads as kUnknown, so comparing codes never touches an empty
// optional.
base::Code CodeOf(const base::Error& e) { return e.code().value_or(base::Code::kUnknown); }

// Gives each test its own cloud, data folder and signed-in service with one organization. Requests
// use ctx_, which is never cancelled; work that outlives a request hangs on run_, which TearDown
// cancels.
class SourcesServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handlers are all in place before Start, so no request can arrive at a cloud that lacks
    // one of them.
    scripted_.Mount(cloud_);
    v2_.Register(cloud_.rpc());
    cv1::Register(cloud_.rpc(), datasets_);
    ASSERT_TRUE(cloud_.Start());
    scripted_.SetOrganizations({Org(kOrgA, "Alpha", cv1::MEMBERSHIP_ROLE_OWNER)});
    // The process ID and the test name keep tests apart when several run at once on one machine.
    // Process IDs get reused, so a folder left by an earlier run is cleared before this one is
    // filled.
    dir_ = fs::temp_directory_path() /
           ("sources-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "data");
    auto store = OpenStore((dir_ / "data" / "state.sqlite").string());
    ASSERT_TRUE(store.has_value());
    store_ = *store;
    Make("refresh-0");
  }
  void TearDown() override {
    // The order matters: background work is told to stop first, then the indexes and the store
    // close, and only then do the files under them go.
    run_cancel_();
    if (indexes_) indexes_->Close();
    (void)store_->Close();
    fs::remove_all(dir_);
  }

  // The service as start-up makes it, signed in when the token is not empty.
  void Make(const std::string& token) {
    // Only the client, account service, indexes and service are new on each call. The store and
    // the data folder carry over, so a test may call Make again to change who is signed in.
    auto client = cloud::New({.api = cloud_.url(),
                              .issuer = cloud_.issuer(),
                              .client_id = "ostrel-desktop",
                              .store = std::make_shared<cloud::testing::MemoryStore>(token)});
    ASSERT_TRUE(client.has_value());
    auto hub = account::AccountService::New(ctx_, store_, *client, "");
    ASSERT_TRUE(hub.has_value());
    hub_ = *hub;
    // On a second call the earlier indexes must let go of the data folder before new ones are made
    // over it.
    if (indexes_) indexes_->Close();
    // The callback holds its own shared pointer to the account service, so it keeps asking the one
    // it was made with even after a later Make replaces hub_.
    indexes_ = std::make_shared<Indexes>(
        run_, (dir_ / "data").string(), *client, OpenLocalIndex,
        [hub = hub_](const base::Context& c) { return hub->CurrentOrganization(c); });
    auto cloud_sources =
        std::make_shared<CloudSources>(CloudSourcesOptions{.cloud = *client, .accounts = hub_});
    service_ = std::make_shared<SourcesService>(
        SourcesOptions{.run = run_, .indexes = indexes_, .accounts = hub_, .cloud = cloud_sources});
  }

  // Makes the folder with its parents and returns its path without a trailing slash. The name may
  // be nested, as in "a/b", and a folder that already exists is kept. Each file is one short line
  // of text, which the index counts as one page.
  std::string Folder(const std::string& name, int files = 0) {
    fs::path p = dir_ / name;
    fs::create_directories(p);
    for (int i = 0; i < files; ++i) {
      // The stream is a temporary that closes at the end of the statement, so the file is complete
      // on disk before a scan can read it.
      std::ofstream(p / ("note-" + std::to_string(i) + ".txt"))
          << "Invoice " << i << " of the Alpha project, paid in full.\n";
    }
    return p.string();
  }
  // Reaches the index under the service, for steps that tests must take behind its back: saving a
  // card, or accepting a source without starting a scan. The cast counts on Make having passed
  // OpenLocalIndex.
  std::shared_ptr<index::Index> Local() {
    auto index = indexes_->Current(ctx_);
    EXPECT_TRUE(index.has_value());
    if (!index) return nullptr;
    return std::dynamic_pointer_cast<LocalIndex>(*index)->local();
  }
  // Only records the folder: the source stays estimated, and unscanned, until something accepts
  // it. Returns an empty ID on failure. The error is read only when the expectation fails, since
  // gtest evaluates the streamed message only then.
  std::string Add(const std::string& path) {
    ev1::AddSourceRequest req;
    req.set_path(path);
    auto added = service_->AddSource(ctx_, req);
    EXPECT_TRUE(added.has_value()) << added.error().Message();
    return added ? added->source().id() : "";
  }
  // If the folder is accepted after all, a made-up error is returned, so the caller's checks fail
  // normally instead of reading an error that is not there.
  base::Error AddFails(const std::string& path) {
    ev1::AddSourceRequest req;
    req.set_path(path);
    auto added = service_->AddSource(ctx_, req);
    EXPECT_FALSE(added.has_value()) << path;
    return added ? base::Error("added") : added.error();
  }
  // The source once no scan of it runs and it has `files` files.
  ev1::Source Scanned(const std::string& id, uint32_t files) {
    ev1::Source found;
    // Sleeps for ten seconds in all, 2000 turns of 5 ms, before giving up. The failure is then
    // recorded without leaving the test, so callers still reach their own clean-up.
    for (int i = 0; i < 2000; ++i) {
      auto listed = service_->ListSources(ctx_, {});
      EXPECT_TRUE(listed.has_value());
      for (const auto& s : listed->sources()) {
        if (s.id() == id) found = s;
      }
      // Both conditions are needed. Just after a source is accepted its scan may not have begun,
      // and it then shows as not scanning with 0 files; the count tells that apart from a finished
      // scan.
      if (!found.scanning() && found.file_count() == files) return found;
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "not scanned: " << found.DebugString();
    return found;
  }
  // Passes the page number on unchecked, so tests can ask for page 0 or one far past the end.
  base::Result<ev1::GetPageResponse> Page(const std::string& file, uint32_t page) {
    ev1::GetPageRequest req;
    req.set_file_id(file);
    req.set_page(page);
    return service_->GetPage(ctx_, req);
  }
  // Paths go out in the order given and repeats are kept, because a repeated path has to count
  // again.
  base::Result<ev1::EstimateFilesResponse> EstimateFiles(const std::vector<std::string>& paths,
                                                         const std::string& dataset = "") {
    ev1::EstimateFilesRequest req;
    for (const auto& p : paths) req.add_paths(p);
    req.set_dataset_id(dataset);
    return service_->EstimateFiles(ctx_, req);
  }

  // Members are initialized in the order they are declared, so ctx_ must come before run_pair_,
  // and run_pair_ before the two members copied out of it.
  base::Context ctx_ = base::Context::Background();
  std::pair<base::Context, base::CancelFunc> run_pair_ = base::WithCancel(ctx_);
  base::Context run_ = run_pair_.first;
  base::CancelFunc run_cancel_ = run_pair_.second;
  fakecloud::FakeCloud cloud_;
  testing::ScriptedCloud scripted_;
  fakecloud::V2Cloud v2_;
  Datasets datasets_;
  fs::path dir_;
  std::shared_ptr<Store> store_;
  std::shared_ptr<account::AccountService> hub_;
  std::shared_ptr<Indexes> indexes_;
  std::shared_ptr<SourcesService> service_;
};

TEST_F(SourcesServiceTest, AFolderInsideBesideOrHoldingASourceIsRefused) {
  std::string a = Folder("a");
  std::string ab = Folder("a/b");
  // Not a source itself: it has to exist because the system follows ".." only through a real
  // directory, and a case below uses a/c/../b.
  Folder("a/c");
  Folder("x/y");
  fs::create_directory_symlink(ab, dir_ / "link-to-b");
  fs::create_directory_symlink(dir_ / "a", dir_ / "link-to-a");
  // With a/b as the source, both a and dir_ hold it, and the two links lead to a/b and to its
  // parent.
  std::string id = Add(ab);
  ASSERT_FALSE(id.empty());

  // The word before the colon in a message is part of the contract: the add_source tool reports it
  // as its failure code, as a later test checks.
  struct Case {
    std::string path;
    base::Code code;
    std::string message;
  };
  const Case cases[] = {
      {ab + "/", base::Code::kAlreadyExists, "source_exists: the folder is already a source"},
      {dir_.string() + "/a/c/../b", base::Code::kAlreadyExists,
       "source_exists: the folder is already a source"},
      {a, base::Code::kFailedPrecondition,
       "source_overlaps: the folder is inside a source, or holds one"},
      {dir_.string(), base::Code::kFailedPrecondition,
       "source_overlaps: the folder is inside a source, or holds one"},
      // Links name the same folders by other paths.
      {(dir_ / "link-to-b").string(), base::Code::kAlreadyExists,
       "source_exists: the folder is already a source"},
      {(dir_ / "link-to-a").string(), base::Code::kFailedPrecondition,
       "source_overlaps: the folder is inside a source, or holds one"},
      {"docs", base::Code::kInvalidArgument, "the folder must be an absolute path"},
      {"", base::Code::kInvalidArgument, "the folder must be an absolute path"},
      {(dir_ / "missing").string(), base::Code::kInvalidArgument,
       "folder_missing: the folder does not exist"},
  };
  for (const Case& c : cases) {
    base::Error e = AddFails(c.path);
    EXPECT_EQ(CodeOf(e), c.code) << c.path;
    EXPECT_EQ(e.rpc_message(), c.message) << c.path;
  }
  std::ofstream(dir_ / "file.txt") << "text";
  base::Error file = AddFails((dir_ / "file.txt").string());
  EXPECT_EQ(file.rpc_message(), "the path is a file, not a folder");
  // The kernel's file systems are no folders of files either.
  for (const char* pseudo : {"/proc", "/proc/self", "/sys", "/sys/kernel", "/dev", "/dev/pts"}) {
    base::Error refused = AddFails(pseudo);
    EXPECT_EQ(CodeOf(refused), base::Code::kInvalidArgument) << pseudo;
    EXPECT_EQ(refused.rpc_message(), "the path is a file, not a folder") << pseudo;
  }

  // Inside a source: refused; beside it, a sibling folder passes.
  {
    // The table covered folders that hold the source; this is the opposite direction, a folder
    // within it.
    Folder("a/b/inner");
    base::Error inner = AddFails(ab + "/inner");
    EXPECT_EQ(CodeOf(inner), base::Code::kFailedPrecondition);
  }
  ev1::AddSourceRequest req;
  req.set_path(dir_.string() + "/x/./y/");
  auto added = service_->AddSource(ctx_, req);
  ASSERT_TRUE(added.has_value()) << added.error().Message();
  // The answer repeats the path exactly as sent, while the listing below gives the cleaned form:
  // x/./y/ becomes x/y.
  EXPECT_EQ(added->source().path(), dir_.string() + "/x/./y/");
  EXPECT_TRUE(added->source().estimated());
  // Adding reads nothing, so the count stays 0 until the source is accepted and scanned.
  EXPECT_EQ(added->source().file_count(), 0u);
  auto listed = service_->ListSources(ctx_, {});
  ASSERT_TRUE(listed.has_value());
  // Exactly a/b and x/y: none of the refusals above left a source behind.
  ASSERT_EQ(listed->sources_size(), 2);
  EXPECT_EQ(listed->sources(1).id(), added->source().id());
  EXPECT_EQ(listed->sources(1).path(), dir_.string() + "/x/y");
  EXPECT_TRUE(listed->sources(1).estimated());
}

TEST_F(SourcesServiceTest, AnAcceptedFolderIsScannedItsFilesCardsAndPagesReadThenRemoved) {
  std::string folder = Folder("docs", 2);
  std::string id = Add(folder);
  ev1::AcceptSourceRequest accept;
  accept.set_id(id);
  // Accepting is enough to start the first scan; no ScanSource call follows.
  ASSERT_TRUE(service_->AcceptSource(ctx_, accept).has_value());
  ev1::Source source = Scanned(id, 2);
  EXPECT_FALSE(source.estimated());
  EXPECT_EQ(source.page_count(), 2u);
  EXPECT_EQ(source.path(), folder);

  ev1::ListSourceFilesRequest list;
  list.set_source_id(id);
  auto files = service_->ListSourceFiles(ctx_, list);
  ASSERT_TRUE(files.has_value()) << files.error().Message();
  ASSERT_EQ(files->files_size(), 2);
  // A copy, not a reference: files is assigned again further down, and the ID is still needed
  // after the source is removed.
  const ev1::SourceFile first = files->files(0);
  EXPECT_EQ(first.path(), folder + "/note-0.txt");
  EXPECT_EQ(first.name(), "note-0.txt");
  EXPECT_EQ(first.page_count(), 1u);
  EXPECT_EQ(first.size(), static_cast<int64_t>(fs::file_size(first.path())));
  // The file clock may count from a different epoch than the system clock, so the time is
  // converted before it is cut to whole milliseconds. The cut drops fractions and does not round:
  // 1500.9 ms becomes 1500.
  auto modified = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::file_clock::to_sys(fs::last_write_time(first.path())).time_since_epoch());
  EXPECT_EQ(first.modified_ms(), modified.count());

  auto page = Page(first.id(), 1);
  ASSERT_TRUE(page.has_value()) << page.error().Message();
  EXPECT_THAT(page->text(), ::testing::HasSubstr("Invoice 0 of the Alpha project"));
  // The file has one page, so 0 lies just below the range and 2 just above it. 4,000,000,000 does
  // not fit a signed 32-bit integer and would turn into -294,967,296 if the number were narrowed
  // on the way.
  for (uint32_t bad : {0u, 2u, 4'000'000'000u}) {
    auto refused = Page(first.id(), bad);
    ASSERT_FALSE(refused.has_value()) << bad;
    EXPECT_EQ(CodeOf(refused.error()), base::Code::kNotFound);
    EXPECT_EQ(refused.error().rpc_message(), "page not found");
  }
  EXPECT_EQ(Page("no-such-file", 1).error().rpc_message(), "page not found");

  // The card as the app shows it: pages from 1, the net amount first, no date no date page.
  ev1::GetFileCardRequest card_req;
  card_req.set_file_id(first.id());
  // A file that was scanned but has no card is a success with the card unset, not an error.
  auto none = service_->GetFileCard(ctx_, card_req);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_card());
  ingest::Card card;
  card.type = "invoice";
  card.title = "Invoice 0";
  // Stored pages count from 0 and shown pages from 1. This one has no date to go with it, so it
  // shows as 0; once the date is set below, the stored 3 shows as 4.
  card.date_page = 3;
  card.parties = {{.name = "Alpha", .kind = "organization", .role = "supplier", .page = 0}};
  card.net = ingest::Amount{.label = "net", .value = 100, .currency = "EUR", .page = 0};
  card.total = ingest::Amount{.label = "total", .value = 122, .currency = "EUR", .page = 1};
  card.amounts = {{.label = "VAT", .value = 22, .currency = "EUR", .page = 1}};
  card.deadlines = {{.label = "due", .date = "2026-01-31", .page = 2}};
  // Saved straight into the index, so the test decides every field of the card.
  ASSERT_TRUE(Local()->SaveCard(ctx_, first.id(), card).has_value());
  auto shown = service_->GetFileCard(ctx_, card_req);
  ASSERT_TRUE(shown.has_value()) << shown.error().Message();
  const ev1::FileCard& c = shown->card();
  EXPECT_EQ(c.type(), "invoice");
  EXPECT_EQ(c.date_page(), 0u);
  ASSERT_EQ(c.parties_size(), 1);
  EXPECT_EQ(c.parties(0).page(), 1u);
  // Net and VAT make two entries, with net moved to the front. The total is left out of the list
  // and has a field of its own.
  ASSERT_EQ(c.amounts_size(), 2);
  EXPECT_EQ(c.amounts(0).label(), "net");
  EXPECT_EQ(c.amounts(0).page(), 1u);
  EXPECT_EQ(c.amounts(1).label(), "VAT");
  EXPECT_EQ(c.amounts(1).page(), 2u);
  EXPECT_EQ(c.total().value(), 122);
  EXPECT_EQ(c.total().page(), 2u);
  EXPECT_EQ(c.deadlines(0).page(), 3u);
  card.date = "2026-01-01";
  // Saving again replaces the card of the same file.
  ASSERT_TRUE(Local()->SaveCard(ctx_, first.id(), card).has_value());
  EXPECT_EQ(service_->GetFileCard(ctx_, card_req)->card().date_page(), 4u);
  // Listed again because the type and title in a file listing come from its card, which did not
  // exist at the first listing.
  files = service_->ListSourceFiles(ctx_, list);
  EXPECT_EQ(files->files(0).type(), "invoice");
  EXPECT_EQ(files->files(0).title(), "Invoice 0");

  ev1::RemoveSourceRequest remove;
  remove.set_id(id);
  ASSERT_TRUE(service_->RemoveSource(ctx_, remove).has_value());
  EXPECT_EQ(service_->ListSources(ctx_, {})->sources_size(), 0);
  // Listing the files of a removed source gives an empty list, not an error; the pages of its
  // files go with it.
  EXPECT_EQ(service_->ListSourceFiles(ctx_, list)->files_size(), 0);
  EXPECT_EQ(Page(first.id(), 1).error().rpc_message(), "page not found");
}

TEST_F(SourcesServiceTest, UnknownIdsAreNotFoundButAScanOfOneIsQuietlyNothing) {
  ev1::AcceptSourceRequest accept;
  accept.set_id("no-such-source");
  auto accepted = service_->AcceptSource(ctx_, accept);
  ASSERT_FALSE(accepted.has_value());
  EXPECT_EQ(CodeOf(accepted.error()), base::Code::kNotFound);
  EXPECT_EQ(accepted.error().rpc_message(), "source not found");
  // The ID "attachments" must be refused in the same words as an ID that does not exist.
  for (const char* id : {"no-such-source", "attachments"}) {
    ev1::RemoveSourceRequest remove;
    remove.set_id(id);
    auto removed = service_->RemoveSource(ctx_, remove);
    ASSERT_FALSE(removed.has_value()) << id;
    EXPECT_EQ(removed.error().rpc_message(), "source not found");
  }
  {
    // Capturing starts before the request, so nothing the scan logs can be missed.
    base::LogCapture logs;
    ev1::ScanSourceRequest scan;
    scan.set_id("no-such-source");
    EXPECT_TRUE(service_->ScanSource(ctx_, scan).has_value());
    // The request returns before its scan has run, so the test waits a little for any late log
    // line before claiming there is none.
    std::this_thread::sleep_for(200ms);
    for (const auto& r : logs.records()) {
      EXPECT_EQ(r.line.find("source"), std::string::npos) << r.line;
    }
  }
  ev1::ListSourceFilesRequest list;
  list.set_source_id("no-such-source");
  EXPECT_EQ(service_->ListSourceFiles(ctx_, list)->files_size(), 0);
  ev1::GetFileCardRequest card;
  card.set_file_id("no-such-file");
  auto none = service_->GetFileCard(ctx_, card);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_card());
}

TEST_F(SourcesServiceTest, SignedOutListsNothingAndRefusesTheRestWithItsOwnErrors) {
  // Replaces the signed-in service that SetUp made; nothing has been added yet.
  Make("");
  auto listed = service_->ListSources(ctx_, {});
  ASSERT_TRUE(listed.has_value()) << listed.error().Message();
  EXPECT_EQ(listed->sources_size(), 0);
  base::Error add = AddFails(Folder("docs"));
  EXPECT_EQ(CodeOf(add), base::Code::kUnauthenticated);
  EXPECT_EQ(add.rpc_message(), "sign in with your Ostrel AI account to add folders");
  ev1::AcceptSourceRequest accept;
  accept.set_id("x");
  // Methods that take an ID answer as if the ID were unknown; only those that add or estimate
  // folders and files ask the user to sign in.
  EXPECT_EQ(service_->AcceptSource(ctx_, accept).error().rpc_message(), "source not found");
  ev1::ScanSourceRequest scan;
  scan.set_id("x");
  // This differs from the signed-in case, where scanning an unknown source succeeds and does
  // nothing.
  EXPECT_EQ(service_->ScanSource(ctx_, scan).error().rpc_message(), "source not found");
  ev1::GetFileCardRequest card;
  card.set_file_id("x");
  EXPECT_EQ(service_->GetFileCard(ctx_, card).error().rpc_message(), "file not found");
  EXPECT_EQ(Page("x", 1).error().rpc_message(), "page not found");
  auto files = EstimateFiles({"/tmp"});
  EXPECT_EQ(files.error().rpc_message(), "sign in with your Ostrel AI account to estimate files");
  // The second path is checked before anyone needs to be signed in.
  auto relative = EstimateFiles({"/tmp", "docs"});
  EXPECT_EQ(CodeOf(relative.error()), base::Code::kInvalidArgument);
  EXPECT_EQ(relative.error().rpc_message(), "the files must be absolute paths");
  Sink sink;
  rpc::ServerStream<ev1::EstimateFolderResponse> stream(sink);
  ev1::EstimateFolderRequest folder;
  folder.set_path(Folder("docs"));
  auto estimated = service_->EstimateFolder(ctx_, folder, stream);
  EXPECT_EQ(estimated.error().rpc_message(), "sign in with your Ostrel AI account to add folders");
  // The refusal comes before the first progress message, so the stream stays empty.
  EXPECT_TRUE(sink.sent.empty());
}

TEST_F(SourcesServiceTest, AFolderEstimateShowsProgressThenTheCloudsEstimate) {
  cv2::EstimateObjectsResponse answer;
  answer.mutable_estimate()->set_files(3);
  answer.mutable_estimate()->set_credit_units(42);
  answer.mutable_estimate()->set_repeated_pages(1);
  // The figures are fixed here, so 42 credit units and 1 repeated page in the last message can
  // only have come from the cloud.
  v2_.ingest.estimate_objects.Answer(answer);
  std::string folder = Folder("three", 3);
  // A type that is not read: it stays out of the 3 found files and is reported as skipped, grouped
  // by extension with its name as an example.
  std::ofstream(folder + "/skip.xyz") << "unsupported";

  Sink sink;
  rpc::ServerStream<ev1::EstimateFolderResponse> stream(sink);
  ev1::EstimateFolderRequest req;
  req.set_path(folder);
  auto done = service_->EstimateFolder(ctx_, req, stream);
  ASSERT_TRUE(done.has_value()) << done.error().Message();
  // Three files within 250 ms: the first and the last file's progress, then the estimate.
  ASSERT_EQ(sink.sent.size(), 3u);
  EXPECT_EQ(sink.sent[0].counted_files(), 1u);
  EXPECT_EQ(sink.sent[0].found_files(), 3u);
  EXPECT_FALSE(sink.sent[0].has_estimate());
  // The second file's progress is held back because it comes too soon after the first, so the
  // count goes straight from 1 to 3.
  EXPECT_EQ(sink.sent[1].counted_files(), 3u);
  EXPECT_EQ(sink.sent[1].found_files(), 3u);
  const auto& last = sink.sent[2];
  EXPECT_EQ(last.counted_files(), 3u);
  EXPECT_EQ(last.found_files(), 3u);
  ASSERT_TRUE(last.has_estimate());
  EXPECT_EQ(last.estimate().files(), 3);
  EXPECT_EQ(last.estimate().credit_units(), 42);
  EXPECT_EQ(last.estimate().repeated_pages(), 1);
  ASSERT_EQ(last.skipped_size(), 1);
  EXPECT_EQ(last.skipped(0).extension(), ".xyz");
  EXPECT_THAT(last.skipped(0).examples(), ElementsAre("skip.xyz"));
  auto asked = v2_.ingest.estimate_objects.requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].organization_id(), kOrgA);
  // Only the three text files are put to the cloud; the skipped one is not among them.
  ASSERT_EQ(asked[0].objects_size(), 3);
  EXPECT_EQ(asked[0].objects(0).pages(), 1);
  EXPECT_EQ(asked[0].objects(0).id().size(), 64u);

  // An empty folder: no progress, the cloud's estimate of nothing.
  Sink empty_sink;
  rpc::ServerStream<ev1::EstimateFolderResponse> empty_stream(empty_sink);
  req.set_path(Folder("empty"));
  v2_.ingest.estimate_objects.Answer(cv2::EstimateObjectsResponse());
  ASSERT_TRUE(service_->EstimateFolder(ctx_, req, empty_stream).has_value());
  ASSERT_EQ(empty_sink.sent.size(), 1u);
  EXPECT_EQ(empty_sink.sent[0].counted_files(), 0u);
  EXPECT_EQ(empty_sink.sent[0].found_files(), 0u);
  // The scripted answer has no estimate set, and the final message passes that on as absent rather
  // than as zeros.
  EXPECT_FALSE(empty_sink.sent[0].has_estimate());
  // The cloud is asked even when there is nothing to count, with an empty list of objects.
  EXPECT_EQ(v2_.ingest.estimate_objects.requests().back().objects_size(), 0);

  // A file is refused before anything is sent; a cloud refusal keeps its code.
  Sink refused_sink;
  rpc::ServerStream<ev1::EstimateFolderResponse> refused_stream(refused_sink);
  req.set_path(folder + "/note-0.txt");
  auto file = service_->EstimateFolder(ctx_, req, refused_stream);
  EXPECT_EQ(file.error().rpc_message(), "the path is a file, not a folder");
  // Checked before the next call, which uses the same stream and may send progress before the
  // cloud refuses.
  EXPECT_TRUE(refused_sink.sent.empty());
  v2_.ingest.estimate_objects.Fail(
      base::Error::Rpc(base::Code::kInvalidArgument, "too many objects"));
  req.set_path(folder);
  auto cloud = service_->EstimateFolder(ctx_, req, refused_stream);
  EXPECT_EQ(CodeOf(cloud.error()), base::Code::kInvalidArgument);
  EXPECT_EQ(cloud.error().rpc_message(), "too many objects");
}

TEST_F(SourcesServiceTest, AFileEstimateCostsItsOcrPagesAndMinutesAtTheCatalogsUnits) {
  // An OCR page costs 10 units and an audio minute 20, so 12 pages and 3 minutes come to 12 * 10 +
  // 3 * 20 = 180.
  scripted_.SetCosts(10, 20);
  fs::create_directories(dir_ / "files");
  // A PDF whose page tree counts 12 pages, and a WAV of 16,000 bytes a second for 3 minutes.
  std::ofstream(dir_ / "files" / "scan.pdf")
      << "%PDF-1.4\n1 0 obj\n<< /Type /Pages /Count 12 /Kids [] >>\nendobj\n%%EOF\n";
  {
    // Room for the 44-byte header, then 180 seconds of 16,000 bytes: 2,880,000 bytes of sound, or
    // 3 minutes.
    std::string wav(44 + 180 * 16000, '\0');
    uint32_t rate = 16000;
    // Byte 28 of a WAV header is where the byte rate stands, as a little-endian number. The copy
    // uses the machine's own byte order, so this needs a little-endian machine.
    std::memcpy(wav.data() + 28, &rate, 4);
    std::ofstream(dir_ / "files" / "call.wav", std::ios::binary) << wav;
  }
  std::string pdf = (dir_ / "files" / "scan.pdf").string();
  std::string wav = (dir_ / "files" / "call.wav").string();
  auto both = EstimateFiles({pdf, wav});
  ASSERT_TRUE(both.has_value()) << both.error().Message();
  EXPECT_EQ(both->ocr_pages(), 12);
  EXPECT_EQ(both->audio_minutes(), 3);
  EXPECT_EQ(both->credit_units(), 180);
  // A folder counts every file in it; a path given twice counts twice.
  auto twice = EstimateFiles({(dir_ / "files").string(), pdf}, kDataset);
  ASSERT_TRUE(twice.has_value()) << twice.error().Message();
  EXPECT_EQ(twice->ocr_pages(), 24);
  EXPECT_EQ(twice->credit_units(), 24 * 10 + 3 * 20);
  // The first estimate named no dataset and asked for none; the second asked once, although it had
  // two paths.
  EXPECT_EQ(datasets_.calls, 1);
  // An image dataset is not read by OCR: nothing to pay.
  datasets_.type = cv1::DATASET_TYPE_IMAGE;
  auto image = EstimateFiles({pdf, wav}, kDataset);
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(image->ocr_pages(), 0);
  EXPECT_EQ(image->audio_minutes(), 0);
  EXPECT_EQ(image->credit_units(), 0);
}

// A file path is counted as the folder's walk would count it: a file too large to index, of a
// type not read, empty, or a system file adds nothing and is not read.
TEST_F(SourcesServiceTest, AFileEstimateCountsOnlyWhatTheWalkWouldCount) {
  scripted_.SetCosts(10, 20);
  fs::create_directories(dir_ / "files");
  // The same 12-page tree goes into three of the files, so one counted by mistake would raise the
  // total from 12 to 24.
  const std::string tree = "%PDF-1.4\n1 0 obj\n<< /Type /Pages /Count 12 /Kids [] >>\nendobj\n";
  std::ofstream(dir_ / "files" / "scan.pdf") << tree;
  std::ofstream(dir_ / "files" / "~$scan.pdf") << tree;
  std::ofstream(dir_ / "files" / "big.pdf") << tree;
  // One byte over 64 MiB, or 67,108,865 bytes. Growing the file keeps the page tree at its start,
  // so only the size can rule it out.
  fs::resize_file(dir_ / "files" / "big.pdf", (64u << 20) + 1);
  // Opening the stream and writing nothing leaves a file of 0 bytes.
  std::ofstream(dir_ / "files" / "empty.pdf");
  // Given plenty of content, so that it is its type and not an empty body that leaves it out.
  std::ofstream(dir_ / "files" / "tool.exe") << std::string(100'000, 'x');
  std::vector<std::string> paths;
  for (const char* name : {"scan.pdf", "~$scan.pdf", "big.pdf", "empty.pdf", "tool.exe"}) {
    paths.push_back((dir_ / "files" / name).string());
  }
  auto counted = EstimateFiles(paths);
  ASSERT_TRUE(counted.has_value()) << counted.error().Message();
  EXPECT_EQ(counted->ocr_pages(), 12);
  EXPECT_EQ(counted->audio_minutes(), 0);
  EXPECT_EQ(counted->credit_units(), 120);
  // A path that is not there fails the estimate, as a folder that is not there does.
  EXPECT_FALSE(EstimateFiles({(dir_ / "files" / "gone.pdf").string()}).has_value());
}

TEST_F(SourcesServiceTest, ACloudPageIsReadFromTheCloudNeverFromThisComputer) {
  cv2::ReadCloudPagesResponse answer;
  auto* p = answer.add_pages();
  // The cloud counts pages from 0, so this is the page that callers ask for as 2.
  p->set_page_index(1);
  p->set_markdown("# Second page");
  v2_.cloud_search.read_cloud_pages.Answer(answer);
  // The prefix sends the request to the cloud; what follows it is the document ID the cloud
  // receives.
  const std::string id = std::string("cloud:") + kDocument;
  auto page = Page(id, 2);
  ASSERT_TRUE(page.has_value()) << page.error().Message();
  EXPECT_EQ(page->text(), "# Second page");
  auto asked = v2_.cloud_search.read_cloud_pages.requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].organization_id(), kOrgA);
  EXPECT_EQ(asked[0].document_id(), kDocument);
  EXPECT_THAT(asked[0].page_indices(), ElementsAre(1));
  // The local index of the organization was not even created, which shows the read never went near
  // it.
  EXPECT_FALSE(fs::exists(dir_ / "data" / (std::string("index-") + kOrgA + ".sqlite")));

  EXPECT_EQ(Page(id, 0).error().rpc_message(), "page not found");
  // Still one request: page 0 is refused here. Taking 1 from it to get the cloud's index would
  // wrap around to 4,294,967,295.
  EXPECT_EQ(v2_.cloud_search.read_cloud_pages.requests().size(), 1u);
  struct Case {
    base::Code cloud;
    base::Code code;
    std::string message;
  };
  // Three different codes for a page that cannot be had become one answer, and the cloud's own
  // text is dropped. A denied permission is another matter and keeps both its code and its text.
  const Case cases[] = {
      {base::Code::kOutOfRange, base::Code::kNotFound, "page not found"},
      {base::Code::kNotFound, base::Code::kNotFound, "page not found"},
      {base::Code::kInvalidArgument, base::Code::kNotFound, "page not found"},
      {base::Code::kPermissionDenied, base::Code::kPermissionDenied, "not yours"},
  };
  for (const Case& c : cases) {
    v2_.cloud_search.read_cloud_pages.Fail(base::Error::Rpc(c.cloud, "not yours"));
    auto refused = Page(id, 9);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(CodeOf(refused.error()), c.code);
    EXPECT_EQ(refused.error().rpc_message(), c.message);
  }
  // A successful answer without pages also means that the page was not found.
  v2_.cloud_search.read_cloud_pages.Answer(cv2::ReadCloudPagesResponse());
  EXPECT_EQ(Page(id, 1).error().rpc_message(), "page not found");
}

TEST_F(SourcesServiceTest, TheRescanScansAcceptedSourcesAndLeavesEstimatedOnesAlone) {
  std::string accepted = Add(Folder("accepted", 1));
  std::string estimated = Add(Folder("estimated", 1));
  // Accepted without the procedure, so only the rescan can scan it.
  ASSERT_TRUE(Local()->AcceptSource(ctx_, accepted).has_value());
  // RescanEvery keeps going until run_ is cancelled, so it needs a thread of its own.
  std::thread rescan([this] { service_->RescanEvery(20ms); });
  Scanned(accepted, 1);
  // Must come before the join, which would otherwise wait for a loop that nobody has told to stop.
  run_cancel_();
  rescan.join();
  auto listed = service_->ListSources(ctx_, {});
  ASSERT_EQ(listed->sources_size(), 2);
  for (const auto& s : listed->sources()) {
    if (s.id() == estimated) {
      // The folder does hold a file, so a count of 0 shows that the rescan passed it by.
      EXPECT_EQ(s.file_count(), 0u);
    }
  }
}

TEST_F(SourcesServiceTest, AScanEndedBySignOutIsQuietAndAnUnreachableFolderAWarning) {
  base::LogCapture logs;
  // Enough files to make the scan last, so that it can be caught half done.
  std::string big = Folder("big", 400);
  std::string id = Add(big);
  ev1::AcceptSourceRequest accept;
  accept.set_id(id);
  ASSERT_TRUE(service_->AcceptSource(ctx_, accept).has_value());
  // Holding the index directly lets the loop below watch the scan without a request to the service
  // on each turn.
  auto local = Local();
  // Signed out while the scan runs: its context ends, and nothing is logged for it.
  bool running = false;
  // Bounded by time, not by turns: on a loaded machine the scan may take seconds to begin.
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (!running && std::chrono::steady_clock::now() < give_up) {
    auto sources = local->Sources(ctx_);
    // Fewer than 400 files while scanning means the sign-out below cuts into work that is still
    // under way.
    running =
        sources && !sources->empty() && sources->front().scanning && sources->front().files < 400;
    if (!running) std::this_thread::sleep_for(1ms);
  }
  // Without a running scan the silence checked below would prove nothing.
  ASSERT_TRUE(running);
  // Signs out the indexes only. The account service still has its session, so the next request
  // opens the index again.
  indexes_->SignOut();
  // Gives the interrupted scan time to end and to log whatever it would log.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(logs.Find("source scan failed")) << logs.Find("source scan failed")->line;

  // Back at the next request; the folder gone, the scan warns.
  std::string gone = Add(Folder("gone", 1));
  ASSERT_FALSE(gone.empty());
  accept.set_id(gone);
  ASSERT_TRUE(service_->AcceptSource(ctx_, accept).has_value());
  // The first scan has to finish before the folder goes, so that the warning belongs to the scan
  // requested afterwards.
  Scanned(gone, 1);
  fs::remove_all(dir_ / "gone");
  ev1::ScanSourceRequest scan;
  scan.set_id(gone);
  // The request succeeds although the folder is gone; the trouble shows only in the log, once the
  // scan runs.
  ASSERT_TRUE(service_->ScanSource(ctx_, scan).has_value());
  std::optional<base::LogRecord> warned;
  for (int i = 0; i < 2000 && !warned; ++i) {
    warned = logs.Find("source folder unavailable");
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(warned.has_value());
  EXPECT_EQ(*warned->Field("source"), gone);
  // A folder that cannot be reached has its own warning and is not logged as a failed scan as
  // well.
  EXPECT_FALSE(logs.Find("source scan failed"));
}

// The management tools of the sources group over this service.
class ManagedSourcesTest : public SourcesServiceTest {
 protected:
  // Looks the tool up by name in a freshly made list and wraps it for the agent. With approved
  // false, a tool that changes something may stop and wait for the user; with true it goes ahead.
  agent::Tool Tool(std::string_view name, bool approved = false) {
    for (const manage::ManageTool& t : manage::SourceTools({.sources = ForManagement(service_)})) {
      if (t.name == name) return manage::ManageAgentTool(t, approved);
    }
    ADD_FAILURE() << "no tool " << name;
    return {};
  }
  // Expects the call itself to succeed. A refusal counts as success, since it comes back as an
  // error in the result's content; only malformed arguments fail the call, and the test for those
  // uses Tool directly.
  agent::ToolResult Run(std::string_view name, const std::string& raw, bool approved = false) {
    auto r = Tool(name, approved).execute(ctx_, raw);
    EXPECT_TRUE(r.has_value()) << name << " " << raw;
    return r ? *r : agent::ToolResult();
  }
};

TEST_F(ManagedSourcesTest, AddingWaitsAfterItsEstimateAndRefusalsComeFirst) {
  // The counts are all different, so a figure reported under the wrong name would show. Fields
  // left unset here must come out as 0 in the tool's JSON.
  cv2::EstimateObjectsResponse estimate;
  estimate.mutable_estimate()->set_files(2);
  estimate.mutable_estimate()->set_pages(9);
  estimate.mutable_estimate()->set_covered_pages(5);
  estimate.mutable_estimate()->set_credit_pages(4);
  v2_.ingest.estimate_objects.Answer(estimate);
  // HOME is pointed at this folder below, so that "~/Documents/Invoices" leads into the test's own
  // directory.
  std::string home = Folder("home");
  std::string invoices = Folder("home/Documents/Invoices", 2);
  ::setenv("HOME", home.c_str(), 1);

  struct Case {
    std::string raw;
    bool proposal;
  };
  for (const Case& c : {Case{R"({"path":"~/Documents/Invoices","proposal":true})", true},
                        Case{R"({"path":"~/Documents//Invoices/"})", false}}) {
    agent::ToolResult r = Run("add_source", c.raw);
    ASSERT_TRUE(r.pending.has_value()) << r.content;
    EXPECT_EQ(r.pending->proposal, c.proposal);
    EXPECT_FALSE(r.pending->destructive);
    // Both spellings lead to the same cleaned, absolute path, while the arguments are kept exactly
    // as the model wrote them.
    EXPECT_EQ(r.pending->target, invoices);
    EXPECT_EQ(r.pending->arguments, c.raw);
    EXPECT_EQ(r.content,
              "{\"estimate\":{\"files\":2,\"pages\":9,\"pages_already_in_index\":0,"
              "\"pages_in_month_pages\":5,\"pages_paid_with_credits\":4,"
              "\"pages_repeated_in_source\":0,\"pages_waiting_for_credits\":0},"
              "\"status\":\"waiting for the user's decision\"}");
  }
  auto listed = service_->ListSources(ctx_, {});
  // Waiting for the decision must leave nothing behind: the folder has been estimated but not
  // added.
  EXPECT_EQ(listed->sources_size(), 0);

  agent::ToolResult added = Run("add_source", R"({"path":"~/Documents/Invoices"})", true);
  EXPECT_THAT(added.content,
              ::testing::HasSubstr("\"status\":\"added; Ostrel reads its files now"));
  listed = service_->ListSources(ctx_, {});
  ASSERT_EQ(listed->sources_size(), 1);
  // Approval adds and accepts in one step, so the source skips the estimated state that a plain
  // AddSource leaves it in.
  EXPECT_FALSE(listed->sources(0).estimated());

  struct Refusal {
    std::string raw;
    std::string content;
    std::string code;
  };
  // A bare "~" is not expanded and fails as a relative path does. A message with a word before its
  // colon gives that word as the failure code; the others give "not_done".
  const Refusal refusals[] = {
      {R"({"path":"~"})", "{\"error\":\"the folder must be an absolute path\"}", "not_done"},
      {R"({"path":"docs/x"})", "{\"error\":\"the folder must be an absolute path\"}", "not_done"},
      {R"({"path":")" + invoices + R"("})",
       "{\"error\":\"source_exists: the folder is already a source\"}", "source_exists"},
      {R"({"path":")" + home + R"("})",
       "{\"error\":\"source_overlaps: the folder is inside a source, or holds one\"}",
       "source_overlaps"},
  };
  // Counted before and after the refusals, to show that a folder which cannot be added is turned
  // down without asking the cloud for an estimate.
  size_t estimates = v2_.ingest.estimate_objects.requests().size();
  for (const Refusal& c : refusals) {
    agent::ToolResult r = Run("add_source", c.raw);
    EXPECT_FALSE(r.pending.has_value()) << c.raw;
    EXPECT_EQ(r.content, c.content) << c.raw;
    EXPECT_EQ(r.failure_code, c.code) << c.raw;
  }
  EXPECT_EQ(v2_.ingest.estimate_objects.requests().size(), estimates);
  // An empty path is a fault in the arguments, so the call itself fails rather than returning a
  // refusal to show.
  auto bad = Tool("add_source").execute(ctx_, R"({"path":""})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Is(llm::kErrInvalidToolArguments));
}

TEST_F(ManagedSourcesTest, ListScanAndRemove) {
  std::string id = Add(Folder("notes", 1));
  ev1::AcceptSourceRequest accept;
  accept.set_id(id);
  ASSERT_TRUE(service_->AcceptSource(ctx_, accept).has_value());
  Scanned(id, 1);
  agent::ToolResult listed = Run("list_sources", "{}");
  EXPECT_EQ(listed.content, "{\"computer_sources\":[{\"source_id\":\"" + id + "\",\"path\":\"" +
                                (dir_ / "notes").string() +
                                "\",\"files\":1,\"pages\":1}],\"cloud_sources\":[]}");
  // Scanning again runs at once, with no approval asked for.
  EXPECT_EQ(Run("scan_source", R"({"source_id":")" + id + R"("})").content,
            "{\"status\":\"scanning\"}");
  Scanned(id, 1);
  agent::ToolResult waits = Run("remove_source", R"({"source_id":")" + id + R"("})");
  ASSERT_TRUE(waits.pending.has_value());
  EXPECT_TRUE(waits.pending->destructive);
  // The ID is resolved to the folder's path, so the user is asked about a folder they can
  // recognize.
  EXPECT_EQ(waits.pending->target, (dir_ / "notes").string());
  // Still listed, because an unapproved removal has changed nothing.
  EXPECT_EQ(service_->ListSources(ctx_, {})->sources_size(), 1);
  EXPECT_EQ(Run("remove_source", R"({"source_id":")" + id + R"("})", true).content,
            "{\"status\":\"removed\"}");
  EXPECT_EQ(service_->ListSources(ctx_, {})->sources_size(), 0);
  // Removing a source only forgets it; the user's files stay on disk.
  EXPECT_TRUE(fs::exists(dir_ / "notes" / "note-0.txt"));
  // This tool handles only the computer's own sources, so a cloud ID is refused at once instead of
  // being put to the user.
  agent::ToolResult cloud = Run("remove_source", R"({"source_id":"cloud:x"})");
  EXPECT_EQ(cloud.content,
            "{\"error\":\"no source of this computer has this ID; list the sources for theirs\"}");
}

TEST_F(ManagedSourcesTest, SignedOutBothListsAreEmpty) {
  Make("");
  // Being signed out is no error here: both lists are present and empty, in line with what
  // ListSources answers.
  EXPECT_EQ(Run("list_sources", "{}").content, "{\"computer_sources\":[],\"cloud_sources\":[]}");
}

}  // namespace
}  // namespace ostrel::engine::sources

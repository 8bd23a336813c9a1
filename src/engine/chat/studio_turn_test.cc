// The Studio tools in whole turns of the chat service, against the scripted cloud's dataset
// service: an upload card naming files of a real local index, and a deletion that waits for
// the person's approval and runs once in the next turn.
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "cloud/inference.h"
#include "engine/chat/chat_fixture_test.h"
#include "engine/chat/studio_tools.h"
#include "engine/local_index.h"
#include "engine/settings.h"
#include "index/index.h"
#include "index/test_util_test.h"
#include "ostrel/v1/dataset_service.connect.h"

namespace ostrel::engine::chat::testing {
namespace {

using index::testing::WriteFile;

// GetDataset echoes this id and the deletion is checked against it, so it must stay equal to the
// id spelled out in kDeleteArguments.
constexpr char kDataset[] = "1c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f";
// Compared as a string with the arguments on the pending card, so key order and spacing matter:
// reordering "ids" and "kind" here is harmless only if the card repeats the model's text
// unchanged.
constexpr char kDeleteArguments[] =
    R"({"ids":["1c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f"],"kind":"dataset"})";

// The organization's datasets in the cloud: every dataset is an image dataset of the
// organization, named "Cars"; deletions are recorded.
class Datasets : public cv1::DatasetServiceHandler {
 public:
  // Answers for whatever id is asked, so these tests have no path for a dataset that is not found.
  base::Result<cv1::GetDatasetResponse> GetDataset(const base::Context&,
                                                   const cv1::GetDatasetRequest& req) override {
    cv1::GetDatasetResponse r;
    r.mutable_dataset()->set_id(req.dataset_id());
    r.mutable_dataset()->set_organization_id(kOrgA);
    r.mutable_dataset()->set_name("Cars");
    r.mutable_dataset()->set_type(cv1::DATASET_TYPE_IMAGE);
    return r;
  }
  base::Result<cv1::DeleteDatasetResponse> DeleteDataset(
      const base::Context&, const cv1::DeleteDatasetRequest& req) override {
    // The request is kept whole, so a test can check both the organization and the dataset it
    // named.
    std::lock_guard lock(mu_);
    deleted_.push_back(req);
    return cv1::DeleteDatasetResponse();
  }
  // Returns a copy taken under the lock, so the caller can inspect it while the handler may still
  // add to the original.
  std::vector<cv1::DeleteDatasetRequest> deleted() {
    std::lock_guard lock(mu_);
    return deleted_;
  }

 private:
  std::mutex mu_;  // guards deleted_
  std::vector<cv1::DeleteDatasetRequest> deleted_;
};

class StudioTurnTest : public ChatTest {
 protected:
  // The handler is registered by reference: the tests read back from datasets_ what the scripted
  // cloud's calls left there.
  StudioTurnTest() { cv1::Register(cloud_.rpc(), datasets_); }

  // Waits for the turn's finished event, so what the turn did up to its answer can be checked
  // after this returns.
  v1::Finished FinishedOf(AppStream& app) {
    return app.WaitFor(v1::SendMessageResponse::kFinished).finished();
  }
  // Every request the dataset service received carried the organization.
  void ExpectOrganizationOn(const std::string& procedure, size_t count) {
    // The count covers the whole test, not the latest turn: a GetDataset in each of two turns
    // needs count 2 after the second.
    auto received = cloud_.ReceivedOn("/ostrel.v1.DatasetService/" + procedure);
    EXPECT_EQ(received.size(), count) << procedure;
    for (const auto& r : received) EXPECT_EQ(r.headers.Value("Ostrel-Organization"), kOrgA);
  }

  // A question whose model deletes the dataset once it found the tool.
  v1::SendMessageRequest AskToDelete() {
    // Sets the model's script as a side effect, so the returned question must be sent before
    // another SetScript replaces it. The answer text is what the model would say while the call
    // waits for a decision.
    model_.SetScript({.calls = {{"find_tools", R"({"query":"delete_from_studio"})"},
                                {"delete_from_studio", kDeleteArguments}},
                      .answer = "Shall I delete the Cars dataset?"});
    return Question("Delete the Cars dataset");
  }
  // The next message of the conversation of `first`, deciding on its pending call.
  static v1::SendMessageRequest Decide(AppStream& first, std::string text,
                                       v1::Decision::Kind kind) {
    // Takes both ids from the first event of `first`, which must already have arrived and be the
    // started event: front() on an empty list is undefined. Call it after FinishedOf(first).
    auto req = Question(std::move(text), first.events().front().started().conversation_id());
    req.mutable_decision()->set_turn_id(first.events().front().started().turn_id());
    req.mutable_decision()->set_kind(kind);
    return req;
  }

  Datasets datasets_;
};

// The Studio tools are shared by every turn: a turn after another organization was chosen calls
// Studio in that organization at once, and the first organization's turns stay in their own.
TEST_F(StudioTurnTest, EachTurnsStudioCallsGoToTheOrganizationChosenForIt) {
  scripted_.SetOrganizations({Org(kOrgA, "Alpha", cv1::MEMBERSHIP_ROLE_OWNER),
                              Org(engine::testing::kOrgB, "Beta", cv1::MEMBERSHIP_ROLE_OWNER)});
  // An ASSERT that fails in here leaves the lambda, not the test; the count of three requests
  // below then catches the turn that was not sent.
  auto ask = [&] {
    model_.SetScript(
        {.calls = {{"find_tools", R"({"query":"list_datasets"})"}, {"list_datasets", "{}"}},
         .answer = "Here they are."});
    AppStream app;
    ASSERT_TRUE(Send(Question("Which datasets are there?"), app));
    EXPECT_EQ(FinishedOf(app).answer(), "Here they are.");
  };
  ask();
  // The choice changes between turns with no restart of the service, so tools shared by the turns
  // must look the organization up again.
  ASSERT_TRUE(SaveSetting(ctx_, *store_, kOrganizationSetting, engine::testing::kOrgB));
  ask();
  ASSERT_TRUE(SaveSetting(ctx_, *store_, kOrganizationSetting, kOrgA));
  ask();
  auto listed = cloud_.ReceivedOn("/ostrel.v1.DatasetService/ListDatasets");
  ASSERT_EQ(listed.size(), 3u);
  // The return to kOrgA matters: an organization kept from the second turn would show up as kOrgB
  // at index 2.
  const std::string want[] = {kOrgA, engine::testing::kOrgB, kOrgA};
  for (size_t i = 0; i < listed.size(); ++i) {
    EXPECT_EQ(listed[i].headers.Value("Ostrel-Organization"), want[i]) << i;
    // The organization travels twice, in the header and in the message, and both must agree: for i
    // = 1 both are kOrgB.
    auto req = listed[i].Message<cv1::ListDatasetsRequest>();
    ASSERT_TRUE(req.has_value()) << i;
    EXPECT_EQ(req->organization_id(), want[i]) << i;
  }
}

TEST_F(StudioTurnTest, AnUploadCardCarriesTheProposedFilesWithTheirPaths) {
  cloud::Organization org = [](const base::Context&) { return base::Result<std::string>(kOrgA); };
  auto local =
      index::Index::Open((dir_ / "index.sqlite").string(), cloud::Embedder(*client_, org), nullptr);
  ASSERT_TRUE(local.has_value()) << local.error().Message();
  // The chat service's fixture gets the index before the question is sent, so the turn can resolve
  // the file id.
  index_ = std::make_shared<LocalIndex>(*local);
  WriteFile((dir_ / "photos/front.txt").string(), "A car seen from the front.\n");
  // The source is added, accepted and then scanned, and the scan must come before SourceFiles is
  // read, since the file's id is taken from there.
  auto source = (*local)->AddSource(ctx_, (dir_ / "photos").string());
  ASSERT_TRUE(source.has_value()) << source.error().Message();
  ASSERT_TRUE((*local)->AcceptSource(ctx_, *source));
  ASSERT_TRUE((*local)->Scan(ctx_, *source));
  auto files = (*local)->SourceFiles(ctx_, *source);
  ASSERT_TRUE(files.has_value());
  ASSERT_EQ(files->size(), 1u);
  const std::string file_id = (*files)[0].id;

  // The same file id is proposed twice on purpose: the card must list the file once, which
  // files_size() of 1 checks below.
  model_.SetScript({.calls = {{"find_tools", R"({"query":"ask_upload"})"},
                              {"ask_upload", nlohmann::json{{"dataset_id", kDataset},
                                                            {"file_ids", {file_id, file_id}}}
                                                 .dump()}},
                    .answer = "Pick the photos to add."});
  AppStream app;
  ASSERT_TRUE(Send(Question("Add my car photos to the Cars dataset"), app));
  v1::Finished finished = FinishedOf(app);
  EXPECT_EQ(finished.answer(), "Pick the photos to add.");
  ASSERT_TRUE(finished.has_upload()) << finished.DebugString();
  EXPECT_EQ(finished.upload().dataset_id(), kDataset);
  EXPECT_EQ(finished.upload().dataset_name(), "Cars");
  ASSERT_EQ(finished.upload().files_size(), 1);
  EXPECT_EQ(finished.upload().files(0).name(), "front.txt");
  // The expected path is made canonical, so the comparison also holds when the test directory is
  // reached through a symbolic link.
  EXPECT_EQ(finished.upload().files(0).path(),
            fs::weakly_canonical(dir_ / "photos/front.txt").string());
  // One read of the dataset is enough for the card; its name "Cars" is known from that answer
  // alone.
  ExpectOrganizationOn("GetDataset", 1);
}

TEST_F(StudioTurnTest, AFileOfCloudStorageIsRefusedToTheModelAndNoCardIsShown) {
  model_.SetScript(
      {.calls = {{"find_tools", R"({"query":"ask_upload"})"},
                 {"ask_upload",
                  nlohmann::json{{"dataset_id", kDataset}, {"file_ids", {"cloud:7f3a"}}}.dump()}},
       .answer = "That file is in cloud storage."});
  AppStream app;
  ASSERT_TRUE(Send(Question("Add the cloud report to the Cars dataset"), app));
  v1::Finished finished = FinishedOf(app);
  // The answer comes from the script and would be the same without a refusal; the proof is the
  // absent card and the text sent to the model, checked below.
  EXPECT_EQ(finished.answer(), "That file is in cloud storage.");
  EXPECT_FALSE(finished.has_upload());
  bool told = false;
  // The tool's result reaches the model in a later Complete request. Protobuf stores a string's
  // bytes as they are, so the raw body can be searched without parsing it; one match in any
  // request is enough.
  for (const auto& r : cloud_.ReceivedOn("/ostrel.v2.InferenceService/Complete")) {
    told = told ||
           r.body.find(
               "These files cannot be proposed: cloud:7f3a: This file is in cloud "
               "storage, not on this computer: it cannot be uploaded. Propose "
               "only files of the organization's sources on this computer.") != std::string::npos;
  }
  EXPECT_TRUE(told);
}

TEST_F(StudioTurnTest, AnApprovedDeletionRunsOnceInTheNextTurn) {
  AppStream first;
  ASSERT_TRUE(Send(AskToDelete(), first));
  v1::Finished waiting = FinishedOf(first);
  // The turn finishes with a pending call instead of running it, so the person's decision has to
  // arrive with a new message.
  ASSERT_TRUE(waiting.has_pending()) << waiting.DebugString();
  EXPECT_EQ(waiting.pending().tool(), "delete_from_studio");
  EXPECT_EQ(waiting.pending().title(), "Delete from Studio");
  EXPECT_EQ(waiting.pending().arguments(), kDeleteArguments);
  EXPECT_EQ(waiting.pending().target(), "Cars");
  EXPECT_TRUE(waiting.pending().destructive());
  // An empty connector id marks a call of Studio's own tools; a connected app's call carries its
  // connector's id.
  EXPECT_EQ(waiting.pending().connector_id(), "");
  EXPECT_FALSE(waiting.pending().has_cost());
  // Read to name it on the card; nothing deleted yet.
  ExpectOrganizationOn("GetDataset", 1);
  EXPECT_TRUE(datasets_.deleted().empty());

  // This script has no tool calls, so a deletion seen in the second turn can come only from the
  // approved pending call, not from the model asking again.
  model_.SetScript({.expressions = {}, .answer = "The Cars dataset is deleted."});
  AppStream second;
  ASSERT_TRUE(Send(Decide(first, "Yes", v1::Decision::KIND_ALLOW_ONCE), second));
  v1::Finished done = FinishedOf(second);
  EXPECT_EQ(done.answer(), "The Cars dataset is deleted.");
  EXPECT_FALSE(done.has_pending());
  auto deleted = datasets_.deleted();
  // Exactly one: none would mean the approval was lost, two that the call ran again.
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted[0].organization_id(), kOrgA);
  EXPECT_EQ(deleted[0].dataset_id(), kDataset);
  ExpectOrganizationOn("DeleteDataset", 1);
  // The total is 2 because the first turn's read for the card still counts; the approved turn adds
  // one more.
  ExpectOrganizationOn("GetDataset", 2);
}

TEST_F(StudioTurnTest, ADeclinedDeletionDeletesNothing) {
  AppStream first;
  ASSERT_TRUE(Send(AskToDelete(), first));
  ASSERT_TRUE(FinishedOf(first).has_pending());

  model_.SetScript({.expressions = {}, .answer = "I kept the Cars dataset."});
  // Taken before the second message is sent, so the search below starts at that turn's first
  // request. With 3 requests so far, it begins at index 3.
  size_t before = cloud_.CountOn("/ostrel.v2.InferenceService/Complete");
  AppStream second;
  ASSERT_TRUE(Send(Decide(first, "No", v1::Decision::KIND_DENY), second));
  EXPECT_EQ(FinishedOf(second).answer(), "I kept the Cars dataset.");
  EXPECT_TRUE(datasets_.deleted().empty());
  // The model is told, in the request's own text.
  auto asked = cloud_.ReceivedOn("/ostrel.v2.InferenceService/Complete");
  bool told = false;
  for (size_t i = before; i < asked.size(); ++i) {
    told = told || asked[i].body.find(R"(The user declined the action "Delete from Studio")") !=
                       std::string::npos;
  }
  EXPECT_TRUE(told);
  // Still the single read of the first turn: declining does not look the dataset up again.
  ExpectOrganizationOn("GetDataset", 1);
}

TEST_F(StudioTurnTest, TheOptionsNameTheOrganizationAndTakeOnlyAStudioDecision) {
  auto files = std::make_shared<studio::StudioFiles>(studio::IndexOf());
  // Both decisions allow a tool of the same name and differ only in the connector id, so that id
  // alone must tell them apart.
  agent::Decision studio_call{.call = {.tool = "delete_from_studio"}, .allow = true};
  agent::Decision app_call{.call = {.connector_id = "conn-1", .tool = "delete_from_studio"},
                           .allow = true};
  struct Case {
    std::string name;
    std::optional<agent::Decision> decision;
    bool decided;
  } cases[] = {
      {"no decision", std::nullopt, false},
      {"a Studio call's", studio_call, true},
      {"a connected app's call's", app_call, false},
  };
  // A decision that is not Studio's leaves the options in place and only their decision empty, so
  // the tools are still offered in that turn.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = StudioOptions(hub_, SignedIn().organization, "chat-large", files, c.decision);
    ASSERT_TRUE(options.has_value());
    EXPECT_EQ(options->organization, kOrgA);
    EXPECT_EQ(options->model, "chat-large");
    // Compares the pointers: the options must share the caller's resolver, not hold another one.
    EXPECT_EQ(options->sources, files);
    EXPECT_FALSE(options->read_only);
    EXPECT_EQ(options->decision.has_value(), c.decided);
  }
  // Signed out: no Studio tools.
  ASSERT_TRUE(hub_->cloud().SignOut(ctx_));
  // The decision passed here is one that was accepted above, so the missing organization alone
  // withholds the tools.
  EXPECT_FALSE(StudioOptions(hub_, SignedIn().organization, "", files, studio_call).has_value());
}

}  // namespace
}  // namespace ostrel::engine::chat::testing

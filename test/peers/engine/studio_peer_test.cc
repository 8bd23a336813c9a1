// The Studio screens' dataset and training calls end to end: the engine binary started as the
// app starts it, signed in at a real issuer (npm oidc-provider), against the connect-node
// stand-in cloud, which records every request with its headers and answers as each test queues;
// the app played by a connect-node client over the engine's socket.
#include "studio_peer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace ostrel::engine {
namespace {

using json = nlohmann::json;
using testing::kStudioOrg;
using testing::Ran;
using testing::StudioPeer;
using testing::Uuid;

// The app's calls name no organization; the engine adds this one to its cloud requests, as the
// tests that compare a whole request show in organizationId.
constexpr const char* kOrg = kStudioOrg;
constexpr char kDataset[] = "1c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f";
// The stand-in answers GetDataset for this one without a dataset.
constexpr char kAnswerless[] = "b1000000-0000-4000-8000-000000000005";
constexpr char kModel[] = "a3b4c5d6-e7f8-4901-8b1c-3d4e5f607182";
// Serves as a dataset version id too in the signed-out test, where the calls are refused before
// any id is looked up in the cloud.
constexpr char kRun[] = "b4c5d6e7-f809-4a12-9c2d-4e5f60718293";
// The app supplies this id. The tests expect it unchanged in the create and start requests, and
// not at all in the update request.
constexpr char kRequest[] = "c5d6e7f8-091a-4b23-8d3e-5f6071829304";

// One engine signed in for the whole suite: each test reads the cloud requests of its own calls.
class StudioPeerTest : public ::testing::Test {
 protected:
  // gtest runs this once, before the first test of the suite, so every test here starts signed in.
  // The price is shared state: the queued answers, the recorded requests and the log all belong to
  // one peer, and a test should read the requests it causes.
  static void SetUpTestSuite() {
    peer_ = new StudioPeer();
    peer_->SignIn();
  }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }
  // A failed test leaves no requests for the next one to read.
  void SetUp() override { peer_->Sync(); }
  // Static because gtest builds a new fixture object for each test, while the engine has to
  // outlive them all. The suite owns it through this pointer, from SetUpTestSuite to
  // TearDownTestSuite.
  static StudioPeer* peer_;
};

// Stays null until SetUpTestSuite runs, so a run filtered to the signed-out test alone starts no
// shared engine.
StudioPeer* StudioPeerTest::peer_ = nullptr;

// Builds one successful list answer for Queue: "ok" marks success, where a refusal has "error"
// instead. A non-empty next makes the engine ask for another page with that cursor, and an empty
// one ends the listing. Page("datasets", {}, "") gives
// {"ok":{"datasets":[],"pagination":{"nextCursor":""}}}.
json Page(const std::string& field, const std::vector<json>& items, const std::string& next) {
  return {{"ok", {{field, items}, {"pagination", {{"nextCursor", next}}}}}};
}

// Uses a peer of its own instead of the fixture, because the suite's engine is already signed in
// and could not show the refusals.
TEST(StudioSignedOutTest, EveryProcedureIsRefusedWithoutACloudCall) {
  StudioPeer peer;
  // The requests are filled in as a signed-in app would send them, with training settings inside
  // the accepted limits. A bare StartTraining could be turned down with InvalidArgument, which
  // would say nothing about the sign-in.
  const std::vector<std::pair<std::string, json>> calls = {
      {"ListDatasets", json::object()},
      {"GetDataset", {{"id", kDataset}}},
      {"ListTrainedModels", json::object()},
      {"GetTrainedModel", {{"id", kModel}}},
      {"GetTrainingOptions", json::object()},
      {"SaveTrainedModel", {{"name", "Cars"}, {"requestId", kRequest}}},
      {"DeleteTrainedModel", {{"id", kModel}}},
      {"SetTrainedModelShared", {{"id", kModel}, {"shared", true}}},
      {"StartTraining",
       {{"modelId", kModel},
        {"datasetId", kDataset},
        {"datasetVersionId", kRun},
        {"settings", {{"epochs", 10}, {"batchSize", 4}, {"validationPercent", 20}}},
        {"requestId", kRequest}}},
      {"GetTrainingRun", {{"modelId", kModel}, {"id", kRun}}},
      {"CancelTraining", {{"modelId", kModel}, {"id", kRun}}},
      {"GetModelVersionLink", {{"modelId", kModel}, {"id", kRun}}},
  };
  // value() with a default keeps an unexpected success readable: an answer without "code" compares
  // as an empty string and fails the expectation with the method's name, and the loop goes on to
  // the next procedure.
  for (const auto& [method, request] : calls) {
    json r = peer.Call(method, request);
    EXPECT_EQ(r.value("code", ""), "Unauthenticated") << method << " " << r.dump();
    EXPECT_EQ(r.value("message", ""), "sign in with your Ostrel AI account") << method;
  }
  // Comes only after the loop, since a sign-in any earlier would let the calls through to the
  // cloud.
  peer.SignIn();
  peer.ExpectNoCloudCall();
}

// The cloud hands out at most 100 datasets a page, so 250 of them take three requests, of 100, 100
// and 50. The engine has to follow nextCursor from "" to "p2" to "p3" and join the pages into one
// answer without sorting them.
TEST_F(StudioPeerTest, ListDatasetsGathersEveryPageInTheCloudsOrder) {
  std::vector<json> first;
  // Converted fields: nothing but an id and a name; owned and private; shared for editing; a
  // type the engine does not know; an update time of 1.9999 s after the epoch.
  first.push_back({{"id", Uuid(1)}, {"name", "Bare"}});
  // The counts are strings because the JSON form of protobuf writes 64-bit integers that way. They
  // come back to the app as strings too, "12" and "3", while 32-bit counts elsewhere in these
  // tests are plain numbers.
  first.push_back({{"id", Uuid(2)},
                   {"name", "Mine"},
                   {"description", "cars"},
                   {"type", "DATASET_TYPE_IMAGE"},
                   {"assetCounts", {{"total", "12"}, {"pendingReview", "3"}}},
                   {"owner", {{"name", "Ada"}}},
                   {"access", "ACCESS_LEVEL_OWNER"},
                   {"organizationAccess", "ORGANIZATION_ACCESS_NONE"}});
  // Someone else's dataset: access below owner must give mine false, and any organization access
  // other than none must give shared true.
  first.push_back({{"id", Uuid(3)},
                   {"name", "Shared"},
                   {"type", "DATASET_TYPE_DOCUMENT"},
                   {"access", "ACCESS_LEVEL_EDIT"},
                   {"organizationAccess", "ORGANIZATION_ACCESS_EDIT"}});
  first.push_back({{"id", Uuid(4)}, {"name", "Odd"}, {"type", 7}});
  first.push_back(
      {{"id", Uuid(5)}, {"name", "Timed"}, {"updatedAt", "1970-01-01T00:00:01.999900Z"}});
  // The ids run on without a gap from the five special entries through all three pages, so
  // position i of the joined list has to hold Uuid(i + 1).
  for (int i = 6; i <= 100; ++i) first.push_back({{"id", Uuid(i)}, {"name", "d"}});
  std::vector<json> second, third;
  for (int i = 101; i <= 200; ++i) second.push_back({{"id", Uuid(i)}, {"name", "d"}});
  for (int i = 201; i <= 250; ++i) third.push_back({{"id", Uuid(i)}, {"name", "d"}});
  peer_->Queue(
      "DatasetService/ListDatasets",
      {Page("datasets", first, "p2"), Page("datasets", second, "p3"), Page("datasets", third, "")});

  json r = peer_->Call("ListDatasets", json::object());
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  const json& datasets = r["ok"]["datasets"];
  // Fatal on purpose: the loop and the checks below index a const array, and nlohmann json leaves
  // reading past the end of one undefined.
  ASSERT_EQ(datasets.size(), 250u);
  // The page seams are the telling places: index 99 holds Uuid(100), the last of the first page,
  // and index 100 holds Uuid(101), the first of the second.
  for (int i = 0; i < 250; ++i) EXPECT_EQ(datasets[i]["id"], Uuid(i + 1));
  // Compared whole to pin the defaults. A dataset known by id and name alone still reaches the app
  // with every field written out: empty strings, "0" for counts and time, false for the flags, and
  // the unspecified kind.
  EXPECT_EQ(datasets[0], json::parse(R"({"id":")" + Uuid(1) +
                                     R"(","name":"Bare","description":"","kind":)"
                                     R"("DATASET_KIND_UNSPECIFIED","fileCount":"0",)"
                                     R"("pendingReviewCount":"0","ownerName":"",)"
                                     R"("updatedAtMs":"0","mine":false,"shared":false})"));
  EXPECT_EQ(datasets[1]["kind"], "DATASET_KIND_IMAGE");
  EXPECT_EQ(datasets[1]["description"], "cars");
  EXPECT_EQ(datasets[1]["fileCount"], "12");
  EXPECT_EQ(datasets[1]["pendingReviewCount"], "3");
  EXPECT_EQ(datasets[1]["ownerName"], "Ada");
  EXPECT_EQ(datasets[1]["mine"], true);
  EXPECT_EQ(datasets[1]["shared"], false);
  EXPECT_EQ(datasets[2]["kind"], "DATASET_KIND_DOCUMENT");
  EXPECT_EQ(datasets[2]["mine"], false);
  EXPECT_EQ(datasets[2]["shared"], true);
  EXPECT_EQ(datasets[3]["kind"], "DATASET_KIND_UNSPECIFIED");
  // 1.9999 s is 1999.9 ms; the engine cuts the fraction off and does not round up to 2000.
  EXPECT_EQ(datasets[4]["updatedAtMs"], "1999");

  auto seen = peer_->Cloud(3);
  const std::vector<std::string> cursors = {"", "p2", "p3"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(seen[i]["procedure"], "/ostrel.v1.DatasetService/ListDatasets");
    // The first request may carry no cursor at all, as protobuf JSON leaves out empty fields, so a
    // missing key is read as "".
    EXPECT_EQ(seen[i]["request"]["pagination"].value("cursor", ""), cursors[i]);
    EXPECT_EQ(seen[i]["request"]["pagination"]["limit"], 100);
  }
}

// With nothing to list, the answer still holds "datasets" as an empty array, so the app need not
// handle a missing key. The one page has an empty nextCursor, and a single request is enough.
TEST_F(StudioPeerTest, ListDatasetsOfAnOrganizationWithoutDatasets) {
  peer_->Queue("DatasetService/ListDatasets", {Page("datasets", {}, "")});
  json r = peer_->Call("ListDatasets", json::object());
  EXPECT_EQ(r, json::parse(R"({"ok":{"datasets":[]}})"));
  peer_->Cloud(1);
}

TEST_F(StudioPeerTest, GetDatasetSortsTheVersionsHighestFirst) {
  peer_->Queue(
      "DatasetService/ListDatasetSnapshots",
      {Page("snapshots",
            {{{"id", Uuid(11)},
              {"version", 1},
              {"status", "DATASET_SNAPSHOT_STATUS_FAILED"},
              {"createdAt", "2025-12-30T00:00:00.123999Z"}},
             {{"id", Uuid(13)},
              {"version", 3},
              {"status", "DATASET_SNAPSHOT_STATUS_RUNNING"},
              {"assetCount", 12},
              {"annotationCount", 40},
              {"approvedAssetCount", 5},
              {"approvedLabelCount", 2}},
             {{"id", Uuid(12)}, {"version", 2}, {"status", "DATASET_SNAPSHOT_STATUS_SUCCEEDED"}}},
            "s2"),
       Page("snapshots", {{{"id", Uuid(10)}, {"version", 0}}}, "")});
  json r = peer_->Call("GetDataset", {{"id", kDataset}});
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  EXPECT_EQ(r["ok"]["dataset"]["id"], kDataset);
  // The characters that HTML treats as special must reach the app as they are, not as entities.
  EXPECT_EQ(r["ok"]["dataset"]["name"], "Cars <&>");
  EXPECT_EQ(r["ok"]["dataset"]["fileCount"], "12");
  EXPECT_EQ(r["ok"]["labels"], json::parse(R"([{"id":"00000000-0000-4000-8000-000000000007",)"
                                           R"("name":"car","color":"#e6194b",)"
                                           R"("annotationCount":40}])"));
  const json& versions = r["ok"]["versions"];
  ASSERT_EQ(versions.size(), 4u);
  // Shows the renaming between the two schemas: a running snapshot is a version being prepared,
  // assetCount becomes fileCount and approvedAssetCount becomes approvedFileCount. The snapshot
  // has no createdAt, which turns into "0".
  EXPECT_EQ(versions[0], json::parse(R"({"id":")" + Uuid(13) +
                                     R"(","version":3,"status":"VERSION_STATUS_PREPARING",)"
                                     R"("fileCount":12,"annotationCount":40,"createdAtMs":"0",)"
                                     R"("approvedFileCount":5,"approvedLabelCount":2})"));
  EXPECT_EQ(versions[1]["version"], 2);
  EXPECT_EQ(versions[1]["status"], "VERSION_STATUS_READY");
  EXPECT_EQ(versions[2]["version"], 1);
  EXPECT_EQ(versions[2]["status"], "VERSION_STATUS_FAILED");
  // Midnight of 2025-12-30 UTC is 1767052800 s after the epoch. The .123999 s adds 123 ms, with
  // the rest cut off.
  EXPECT_EQ(versions[2]["createdAtMs"], "1767052800123");
  // Version 0 came without a status and is still listed, as unspecified, rather than dropped or
  // taken for a failure.
  EXPECT_EQ(versions[3]["status"], "VERSION_STATUS_UNSPECIFIED");

  // The order matters: dataset, labels, then the snapshot pages. The tests of failing calls rely
  // on it to tell which requests must not follow.
  auto seen = peer_->Cloud(4);
  EXPECT_EQ(seen[0]["procedure"], "/ostrel.v1.DatasetService/GetDataset");
  EXPECT_EQ(seen[0]["request"]["datasetId"], kDataset);
  EXPECT_EQ(seen[1]["procedure"], "/ostrel.v1.DatasetService/ListLabels");
  EXPECT_EQ(seen[1]["request"]["datasetId"], kDataset);
  EXPECT_EQ(seen[1]["request"]["pagination"]["limit"], 100);
  EXPECT_EQ(seen[2]["procedure"], "/ostrel.v1.DatasetService/ListDatasetSnapshots");
  EXPECT_EQ(seen[3]["request"]["pagination"]["cursor"], "s2");
}

// The engine passes the cloud's code and message on word for word, without a prefix or a code of
// its own.
TEST_F(StudioPeerTest, ACloudRefusalReachesTheAppWithItsCodeAndText) {
  peer_->Queue(
      "DatasetService/GetDataset",
      {{{"error", {{"code", "NotFound"}, {"message", "dataset_not_found: no such dataset"}}}}});
  json r = peer_->Call("GetDataset", {{"id", kDataset}});
  EXPECT_EQ(r,
            json::parse(R"({"code":"NotFound","message":"dataset_not_found: no such dataset"})"));
  EXPECT_EQ(peer_->Cloud(1)[0]["procedure"], "/ostrel.v1.DatasetService/GetDataset");
  // The dataset is asked for first, so its refusal ends the call: neither labels nor versions are
  // requested.
  peer_->ExpectNoCloudCall();
}

// Read as a dataset of defaults, the answer would show the app a nameless dataset of no kind
// and give the other screens no id to work on: it is the engine's failure, and nothing more is
// asked of the cloud.
TEST_F(StudioPeerTest, ADatasetAnswerWithoutTheDatasetFailsTheCall) {
  const json internal =
      json::parse(R"({"code":"Internal","message":"the engine could not complete the request"})");
  // Both procedures begin by reading the dataset, so both must stop at the same place. They differ
  // in the name of the id field, "id" for one and "datasetId" for the other, hence the choice in
  // the call below.
  for (const char* method : {"GetDataset", "ListDatasetFiles"}) {
    SCOPED_TRACE(method);
    json r =
        peer_->Call(method, std::string(method) == "GetDataset" ? json{{"id", kAnswerless}}
                                                                : json{{"datasetId", kAnswerless}});
    EXPECT_EQ(r, internal);
    auto seen = peer_->Cloud(1);
    EXPECT_EQ(seen[0]["procedure"], "/ostrel.v1.DatasetService/GetDataset");
    EXPECT_EQ(seen[0]["request"]["datasetId"], kAnswerless);
    peer_->ExpectNoCloudCall();
  }
  // The app gets only the general text of an Internal failure; the actual cause is found in the
  // engine's log.
  EXPECT_THAT(peer_->Log(), ::testing::HasSubstr("the cloud answered without the dataset"));
}

// A half-filled answer would look to the app like a dataset without labels, so a failure of this
// second step fails the whole call. The snapshots, which come third, are then never requested.
TEST_F(StudioPeerTest, AFailedLabelListFailsGetDatasetBeforeTheVersions) {
  peer_->Queue("DatasetService/ListLabels",
               {{{"error", {{"code", "Unavailable"}, {"message", "labels are resting"}}}}});
  json r = peer_->Call("GetDataset", {{"id", kDataset}});
  EXPECT_EQ(r, json::parse(R"({"code":"Unavailable","message":"labels are resting"})"));
  auto seen = peer_->Cloud(2);
  EXPECT_EQ(seen[1]["procedure"], "/ostrel.v1.DatasetService/ListLabels");
  peer_->ExpectNoCloudCall();
}

// A model as the cloud describes it, for the list, get and create answers. Its versionCount of 9
// matches no list of versions queued in these tests, which shows where the engine takes the count
// from: the list of models keeps the 9, while GetTrainedModel counts the versions it has read.
json Model(const std::string& id, const std::string& run, const std::string& status) {
  return {{"id", id},
          {"name", "Cars"},
          {"description", "finds cars"},
          {"task", "TRAINING_MODEL_TASK_DETECT"},
          {"versionCount", 9},
          {"defaultBaseModelId", "base-s"},
          {"owner", {{"name", "Ada"}}},
          {"access", "ACCESS_LEVEL_OWNER"},
          {"organizationAccess", "ORGANIZATION_ACCESS_VIEW"},
          {"updatedAt", "2025-12-30T00:00:00.5Z"},
          {"latestRun", {{"id", run}, {"status", status}}}};
}

// The cloud's list gives only the id and status of a model's latest run, so the engine reads each
// active run separately to fill activeRun. A finished run costs no request: three models lead here
// to one list request and two run requests.
TEST_F(StudioPeerTest, ListTrainedModelsReadsTheRunsInProgress) {
  // Running, succeeded, canceling: the first and last have an active run, read one by one.
  peer_->Queue("TrainingService/ListTrainingModels",
               {Page("trainingModels",
                     {Model(Uuid(40), Uuid(41), "TRAINING_STATUS_RUNNING"),
                      Model(Uuid(42), Uuid(43), "TRAINING_STATUS_SUCCEEDED"),
                      Model(Uuid(44), Uuid(45), "TRAINING_STATUS_CANCELING")},
                     "")});
  json r = peer_->Call("ListTrainedModels", json::object());
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  const json& models = r["ok"]["models"];
  ASSERT_EQ(models.size(), 3u);
  EXPECT_EQ(models[0]["id"], Uuid(40));
  EXPECT_EQ(models[0]["latestRunStatus"], "RUN_STATUS_RUNNING");
  EXPECT_EQ(models[0]["versionCount"], 9);
  EXPECT_EQ(models[0]["ownerName"], "Ada");
  EXPECT_EQ(models[0]["mine"], true);
  EXPECT_EQ(models[0]["shared"], true);
  // The half second of "00:00:00.5Z" becomes 500 ms on top of 1767052800000.
  EXPECT_EQ(models[0]["updatedAtMs"], "1767052800500");
  // The stand-in's run: running, training, epoch 5, with its settings.
  EXPECT_EQ(models[0]["activeRun"],
            json::parse(R"({"id":")" + Uuid(41) +
                        R"(","status":"RUN_STATUS_RUNNING","phase":"RUN_PHASE_TRAINING","epoch":5,)"
                        R"("datasetId":"00000000-0000-4000-8000-000000000002",)"
                        R"("datasetVersionId":"00000000-0000-4000-8000-000000000008",)"
                        R"("datasetVersion":1,"settings":{"baseModelId":"base-s","epochs":10,)"
                        R"("batchSize":4,"validationPercent":20,"seed":7},"failureCode":"",)"
                        R"("chargedCreditUnits":"0","createdAtMs":"0","startedAtMs":"0",)"
                        R"("completedAtMs":"0"})"));
  // The key is missing altogether for a finished run, which is how the app tells that nothing is
  // in progress.
  EXPECT_FALSE(models[1].contains("activeRun"));
  EXPECT_EQ(models[1]["latestRunStatus"], "RUN_STATUS_SUCCEEDED");
  // A run that is being canceled still counts as active, because it has not ended yet.
  EXPECT_EQ(models[2]["activeRun"]["id"], Uuid(45));

  // The run requests follow the order of the models, and each names both the model and the run.
  // Uuid(43), the succeeded run, appears in none of them.
  auto seen = peer_->Cloud(3);
  EXPECT_EQ(seen[0]["procedure"], "/ostrel.v1.TrainingService/ListTrainingModels");
  EXPECT_EQ(seen[1]["procedure"], "/ostrel.v1.TrainingService/GetTrainingRun");
  EXPECT_EQ(seen[1]["request"]["trainingModelId"], Uuid(40));
  EXPECT_EQ(seen[1]["request"]["runId"], Uuid(41));
  EXPECT_EQ(seen[2]["request"]["runId"], Uuid(45));
}

// Unlike the labels of a dataset, the details of an active run may be lost without failing the
// call: one broken run must not hide the whole list of models. The failure goes to the log as a
// warning. The case also shows that a queued run counts as active, since the engine tries to read
// it.
TEST_F(StudioPeerTest, AnUnreadableActiveRunLeavesTheModelListed) {
  peer_->Queue("TrainingService/ListTrainingModels",
               {Page("trainingModels",
                     {Model(Uuid(40), Uuid(41), "TRAINING_STATUS_QUEUED"),
                      Model(Uuid(42), Uuid(43), "TRAINING_STATUS_SUCCEEDED")},
                     "")});
  peer_->Queue("TrainingService/GetTrainingRun",
               {{{"error", {{"code", "Internal"}, {"message", "run store down"}}}}});
  json r = peer_->Call("ListTrainedModels", json::object());
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  ASSERT_EQ(r["ok"]["models"].size(), 2u);
  EXPECT_FALSE(r["ok"]["models"][0].contains("activeRun"));
  // The status survives because it comes from the list answer, not from the run that could not be
  // read.
  EXPECT_EQ(r["ok"]["models"][0]["latestRunStatus"], "RUN_STATUS_QUEUED");
  auto seen = peer_->Cloud(2);
  EXPECT_EQ(seen[1]["procedure"], "/ostrel.v1.TrainingService/GetTrainingRun");
  std::string log = peer_->Log();
  size_t warned = log.find("msg=\"active training run not read\"");
  ASSERT_NE(warned, std::string::npos) << log;
  // The search starts at the warning, so that an earlier log line naming the same run cannot
  // satisfy the check.
  EXPECT_NE(log.find("run_id=" + Uuid(41), warned), std::string::npos) << log;
  peer_->ExpectNoCloudCall();
}

// A run whose config has a compute profile but no rfDetr part, which is where the engine keeps its
// own settings. The step is what the app sees as the epoch, and created decides the run's place
// among the others.
json CloudRun(const std::string& id, const std::string& status, const std::string& created) {
  return {{"id", id},
          {"status", status},
          {"step", 3},
          {"createdAt", created},
          {"config", {{"computeProfile", "TRAINING_COMPUTE_PROFILE_CPU"}}}};
}

// The model's own latestRun claims that Uuid(41) is running, but the listed runs outweigh it. By
// creation time the newest is Uuid(62), which failed on 2 December, so the model counts as failed
// and has no activeRun, although Uuid(61) from the day before is still running.
TEST_F(StudioPeerTest, GetTrainedModelTakesItsStandFromTheNewestRun) {
  peer_->Queue("TrainingService/GetTrainingModel",
               {{{"ok", {{"trainingModel", Model(kModel, Uuid(41), "TRAINING_STATUS_RUNNING")}}}}});
  peer_->Queue("TrainingService/ListTrainingModelVersions",
               {Page("versions",
                     {{{"id", Uuid(51)}, {"version", 1}},
                      {{"id", Uuid(53)},
                       {"version", 3},
                       {"runId", Uuid(41)},
                       {"baseModelId", "base-s"},
                       {"archiveBytes", "2048"},
                       {"metrics", {{"step", 9}, {"values", {{"map50", 0.5}}}}},
                       {"createdAt", "1970-01-01T00:00:02.000999Z"}},
                      {{"id", Uuid(52)}, {"version", 2}}},
                     "")});
  // The newest run failed; an older one still runs.
  peer_->Queue(
      "TrainingService/ListTrainingRuns",
      {Page("runs",
            {CloudRun(Uuid(61), "TRAINING_STATUS_RUNNING", "2025-12-01T00:00:00Z"),
             CloudRun(Uuid(62), "TRAINING_STATUS_FAILED", "2025-12-02T00:00:00Z")},
            "r2"),
       Page("runs", {CloudRun(Uuid(60), "TRAINING_STATUS_SUCCEEDED", "2025-11-01T00:00:00Z")},
            "")});
  json r = peer_->Call("GetTrainedModel", {{"id", kModel}});
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  const json& model = r["ok"]["model"];
  // Three versions were read, so the count is 3, not the 9 that the model answer carries.
  EXPECT_EQ(model["versionCount"], 3);
  EXPECT_EQ(model["latestRunStatus"], "RUN_STATUS_FAILED");
  EXPECT_FALSE(model.contains("activeRun"));
  const json& versions = r["ok"]["versions"];
  ASSERT_EQ(versions.size(), 3u);
  // The versions arrived as 1, 3, 2. Of the metrics only the values are kept, without their step;
  // archiveBytes becomes sizeBytes, still a string; and 2.000999 s is cut to 2000 ms.
  EXPECT_EQ(versions[0],
            json::parse(R"({"id":")" + Uuid(53) +
                        R"(","version":3,"metrics":{"map50":0.5},"runId":")" + Uuid(41) +
                        R"(","baseModelId":"base-s","sizeBytes":"2048",)"
                        R"("createdAtMs":"2000"})"));
  EXPECT_EQ(versions[1]["version"], 2);
  EXPECT_EQ(versions[2]["version"], 1);
  const json& runs = r["ok"]["runs"];
  ASSERT_EQ(runs.size(), 3u);
  // Newest first by creation time, over both pages: 2 December, 1 December, 1 November.
  EXPECT_EQ(runs[0]["id"], Uuid(62));
  EXPECT_EQ(runs[1]["id"], Uuid(61));
  EXPECT_EQ(runs[2]["id"], Uuid(60));
  // A run of another trainer has empty settings, still present.
  EXPECT_EQ(runs[0]["settings"], json::parse(R"({"baseModelId":"","epochs":0,"batchSize":0,)"
                                             R"("validationPercent":0,"seed":0})"));
  EXPECT_EQ(runs[0]["epoch"], 3);

  auto seen = peer_->Cloud(4);
  EXPECT_EQ(seen[0]["procedure"], "/ostrel.v1.TrainingService/GetTrainingModel");
  EXPECT_EQ(seen[0]["request"]["trainingModelId"], kModel);
  EXPECT_EQ(seen[1]["procedure"], "/ostrel.v1.TrainingService/ListTrainingModelVersions");
  EXPECT_EQ(seen[1]["request"]["pagination"]["limit"], 100);
  EXPECT_EQ(seen[2]["procedure"], "/ostrel.v1.TrainingService/ListTrainingRuns");
  EXPECT_EQ(seen[3]["request"]["pagination"]["cursor"], "r2");
}

// Two calls in a row take the queued answers in turn. The first finds a newest run being canceled,
// which becomes both the status and activeRun. The second finds no runs at all and falls back on
// the status in the model's own latestRun. An empty version list counts as 0 in spite of the
// model's 9.
TEST_F(StudioPeerTest, GetTrainedModelWithANewestRunInProgressOrNoRuns) {
  peer_->Queue(
      "TrainingService/GetTrainingModel",
      {{{"ok", {{"trainingModel", Model(kModel, Uuid(41), "TRAINING_STATUS_SUCCEEDED")}}}},
       {{"ok", {{"trainingModel", Model(kModel, Uuid(41), "TRAINING_STATUS_SUCCEEDED")}}}}});
  peer_->Queue(
      "TrainingService/ListTrainingRuns",
      {Page("runs", {CloudRun(Uuid(63), "TRAINING_STATUS_CANCELING", "2025-12-03T00:00:00Z")}, ""),
       Page("runs", {}, "")});
  peer_->Queue("TrainingService/ListTrainingModelVersions",
               {Page("versions", {}, ""), Page("versions", {}, "")});
  json r = peer_->Call("GetTrainedModel", {{"id", kModel}});
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  EXPECT_EQ(r["ok"]["model"]["latestRunStatus"], "RUN_STATUS_CANCELING");
  EXPECT_EQ(r["ok"]["model"]["activeRun"]["id"], Uuid(63));
  EXPECT_EQ(r["ok"]["model"]["versionCount"], 0);
  r = peer_->Call("GetTrainedModel", {{"id", kModel}});
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  EXPECT_EQ(r["ok"]["model"]["latestRunStatus"], "RUN_STATUS_SUCCEEDED");
  EXPECT_FALSE(r["ok"]["model"].contains("activeRun"));
  // Three requests for each of the two calls: the model, its versions and its runs.
  peer_->Cloud(6);
}

// The options join two cloud answers, the base models from the training service and the price from
// the billing catalog. No request names a model: the engine itself asks for the detection task.
TEST_F(StudioPeerTest, GetTrainingOptionsNamesTheBaseModelsAndThePrice) {
  json r = peer_->Call("GetTrainingOptions", json::object());
  EXPECT_EQ(r, json::parse(R"({"ok":{"baseModels":[{"id":"base-s","name":"Small"}],)"
                           R"("defaultBaseModelId":"base-s","creditUnitsPerMinute":"25"}})"));
  auto seen = peer_->Cloud(2);
  EXPECT_EQ(seen[0]["procedure"], "/ostrel.v1.TrainingService/ListTrainingBaseModels");
  EXPECT_EQ(seen[0]["request"]["task"], "TRAINING_MODEL_TASK_DETECT");
  EXPECT_EQ(seen[1]["procedure"], "/ostrel.v1.BillingService/GetBillingCatalog");

  // The same through buf curl, which reads the engine's schema.
  Ran curled = peer_->BufCurl("GetTrainingOptions", "{}");
  // A status other than 0 means that buf could not make the call, and its output then explains
  // why.
  ASSERT_EQ(curled.status, 0) << curled.output;
  json answer = json::parse(curled.output, nullptr, false);
  // buf curl prints the bare response message, so the fields stand at the top level, without the
  // "ok" that peer_->Call puts around them.
  EXPECT_EQ(answer["creditUnitsPerMinute"], "25") << curled.output;
  EXPECT_EQ(answer["baseModels"][0]["id"], "base-s") << curled.output;
  // Reads the two requests of the buf curl call, which would otherwise stand before those of the
  // calls below.
  peer_->Cloud(2);

  // A catalog without costs prices nothing; an unreadable one fails the call.
  peer_->Queue("BillingService/GetBillingCatalog",
               {{{"ok", {{"catalog", json::object()}}}},
                {{"error", {{"code", "Unavailable"}, {"message", "billing is resting"}}}}});
  r = peer_->Call("GetTrainingOptions", json::object());
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  // A missing price is not an error: it is reported as "0", and the base models are still offered.
  EXPECT_EQ(r["ok"]["creditUnitsPerMinute"], "0");
  EXPECT_EQ(r["ok"]["baseModels"].size(), 1u);
  r = peer_->Call("GetTrainingOptions", json::object());
  EXPECT_EQ(r, json::parse(R"({"code":"Unavailable","message":"billing is resting"})"));
  peer_->Cloud(4);
}

// The presence of an id decides: without one the engine creates a model, with one it updates that
// model. Either way it makes a single cloud request.
TEST_F(StudioPeerTest, SaveTrainedModelCreatesOrRenames) {
  peer_->Queue(
      "TrainingService/CreateTrainingModel",
      {{{"ok", {{"trainingModel", Model(Uuid(70), Uuid(71), "TRAINING_STATUS_RUNNING")}}}}});
  json r = peer_->Call("SaveTrainedModel",
                       {{"name", "Cars"}, {"description", "finds cars"}, {"requestId", kRequest}});
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  EXPECT_EQ(r["ok"]["model"]["id"], Uuid(70));
  // The cloud's answer says that the latest run is running, yet saving reads no run, so activeRun
  // stays out. Only one request is made.
  EXPECT_FALSE(r["ok"]["model"].contains("activeRun"));
  json created = peer_->Cloud(1)[0];
  EXPECT_EQ(created["procedure"], "/ostrel.v1.TrainingService/CreateTrainingModel");
  // Compared whole, so that a field added or lost shows up. The organization and the detection
  // task come from the engine, the rest from the app. Key order does not matter to the comparison.
  EXPECT_EQ(created["request"], json({{"organizationId", kOrg},
                                      {"name", "Cars"},
                                      {"description", "finds cars"},
                                      {"requestId", kRequest},
                                      {"task", "TRAINING_MODEL_TASK_DETECT"}}));

  r = peer_->Call("SaveTrainedModel",
                  {{"id", kModel}, {"name", "Trucks"}, {"requestId", kRequest}});
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  json updated = peer_->Cloud(1)[0];
  EXPECT_EQ(updated["procedure"], "/ostrel.v1.TrainingService/UpdateTrainingModel");
  // The app sent no description, so the update has no such key, not even an empty one. The request
  // id is not passed on either, unlike on creation.
  EXPECT_EQ(updated["request"],
            json({{"organizationId", kOrg}, {"trainingModelId", kModel}, {"name", "Trucks"}}));
}

TEST_F(StudioPeerTest, DeleteAndShareATrainedModel) {
  json r = peer_->Call("DeleteTrainedModel", {{"id", kModel}});
  EXPECT_EQ(r, json::parse(R"({"ok":{}})"));
  json deleted = peer_->Cloud(1)[0];
  EXPECT_EQ(deleted["procedure"], "/ostrel.v1.TrainingService/DeleteTrainingModel");
  EXPECT_EQ(deleted["request"]["trainingModelId"], kModel);

  // Unshared: the organization's access goes, the shares with people and groups stay.
  r = peer_->Call("SetTrainedModelShared", {{"id", kModel}, {"shared", false}});
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  EXPECT_EQ(r["ok"]["model"]["id"], kModel);
  // Sharing is a read followed by a write: the engine fetches the present sharing, sends it back
  // with only the organization's access changed, and then reads the model again for its answer. An
  // update made without the first read would have no shares to send along.
  auto seen = peer_->Cloud(3);
  EXPECT_EQ(seen[0]["procedure"], "/ostrel.v1.SharingService/GetSharing");
  EXPECT_EQ(seen[0]["request"]["item"]["trainingModelId"], kModel);
  EXPECT_EQ(seen[1]["procedure"], "/ostrel.v1.SharingService/UpdateSharing");
  EXPECT_EQ(seen[1]["request"]["organizationAccess"], "ORGANIZATION_ACCESS_NONE");
  EXPECT_EQ(seen[1]["request"]["shares"].size(), 2u);
  EXPECT_FALSE(seen[1]["request"].contains("sharedVersion"));
  EXPECT_EQ(seen[2]["procedure"], "/ostrel.v1.TrainingService/GetTrainingModel");

  r = peer_->Call("SetTrainedModelShared", {{"id", kModel}, {"shared", true}});
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  // Switching sharing on gives the organization view access, not edit. Of the three requests,
  // index 1 is again the update.
  EXPECT_EQ(peer_->Cloud(3)[1]["request"]["organizationAccess"], "ORGANIZATION_ACCESS_VIEW");
}

TEST_F(StudioPeerTest, StartTrainingSendsTheSettingsAsTheyAre) {
  // 100 epochs is the most the engine accepts, as the refusal of 101 below shows, so this checks
  // that the limit itself still passes.
  json settings = {{"epochs", 100}, {"batchSize", 16}, {"validationPercent", 40}, {"seed", 9}};
  peer_->Queue("TrainingService/StartTrainingRun",
               {{{"ok",
                  {{"run",
                    {{"id", kRun},
                     {"status", "TRAINING_STATUS_QUEUED"},
                     {"phase", "TRAINING_PHASE_WAITING"},
                     {"chargedCreditUnits", "0"},
                     {"createdAt", "2025-12-30T00:00:00Z"}}}}}}});
  json r = peer_->Call("StartTraining", {{"modelId", kModel},
                                         {"datasetId", kDataset},
                                         {"datasetVersionId", Uuid(8)},
                                         {"settings", settings},
                                         {"requestId", kRequest}});
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  EXPECT_EQ(r["ok"]["run"]["status"], "RUN_STATUS_QUEUED");
  EXPECT_EQ(r["ok"]["run"]["phase"], "RUN_PHASE_WAITING");
  EXPECT_EQ(r["ok"]["run"]["createdAtMs"], "1767052800000");
  json started = peer_->Cloud(1)[0];
  EXPECT_EQ(started["procedure"], "/ostrel.v1.TrainingService/StartTrainingRun");
  // The app's names are mapped to the cloud's: datasetVersionId becomes snapshotId, and the
  // settings move into config.rfDetr with their numbers untouched. The engine adds the
  // organization and the compute profile.
  EXPECT_EQ(
      started["request"],
      json({{"organizationId", kOrg},
            {"trainingModelId", kModel},
            {"datasetId", kDataset},
            {"snapshotId", Uuid(8)},
            {"config",
             {{"computeProfile", "TRAINING_COMPUTE_PROFILE_CPU"},
              {"rfDetr",
               {{"epochs", 100}, {"batchSize", 16}, {"seed", 9}, {"validationPercent", 40}}}}},
            {"requestId", kRequest}}));

  // Past a limit, or without settings: refused before the service runs.
  for (const json& broken :
       {json({{"epochs", 10}, {"batchSize", 4}, {"validationPercent", 9}}),
        json({{"epochs", 101}, {"batchSize", 4}, {"validationPercent", 20}})}) {
    // Each case breaks one limit only: the first has a validationPercent of 9, the second 101
    // epochs. The other values are ones that are accepted elsewhere, so the refusal can be traced
    // to that one number.
    r = peer_->Call("StartTraining", {{"modelId", kModel},
                                      {"datasetId", kDataset},
                                      {"datasetVersionId", Uuid(8)},
                                      {"settings", broken},
                                      {"requestId", kRequest}});
    EXPECT_EQ(r.value("code", ""), "InvalidArgument") << r.dump();
  }
  r = peer_->Call("StartTraining", {{"modelId", kModel},
                                    {"datasetId", kDataset},
                                    {"datasetVersionId", Uuid(8)},
                                    {"requestId", kRequest}});
  EXPECT_EQ(r.value("code", ""), "InvalidArgument") << r.dump();
  // Covers all three refusals at once: a run with bad settings is never put to the cloud.
  peer_->ExpectNoCloudCall();
}

TEST_F(StudioPeerTest, FollowCancelAndDownloadARun) {
  // The metrics are queued as steps 3, 1, 2 and must reach the app as epochs 1, 2, 3, each with
  // its own loss. The run has a start time but no completion time, to show how a missing time is
  // given.
  peer_->Queue("TrainingService/GetTrainingRun",
               {{{"ok",
                  {{"run",
                    {{"id", kRun},
                     {"status", "TRAINING_STATUS_SUCCEEDED"},
                     {"startedAt", "2025-12-30T00:00:00Z"}}},
                   {"metrics",
                    {{{"step", 3}, {"values", {{"loss", 0.1}}}},
                     {{"step", 1}, {"values", {{"loss", 0.5}}}},
                     {{"step", 2}, {"values", {{"loss", 0.25}}}}}}}}}});
  json r = peer_->Call("GetTrainingRun", {{"modelId", kModel}, {"id", kRun}});
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  EXPECT_EQ(r["ok"]["run"]["startedAtMs"], "1767052800000");
  // A time that the cloud did not send reads as "0", even though this run has succeeded.
  EXPECT_EQ(r["ok"]["run"]["completedAtMs"], "0");
  EXPECT_EQ(r["ok"]["metrics"],
            json::parse(R"([{"epoch":1,"values":{"loss":0.5}},{"epoch":2,"values":{"loss":0.25}},)"
                        R"({"epoch":3,"values":{"loss":0.1}}])"));
  json got = peer_->Cloud(1)[0];
  EXPECT_EQ(got["procedure"], "/ostrel.v1.TrainingService/GetTrainingRun");
  EXPECT_EQ(got["request"],
            json({{"organizationId", kOrg}, {"trainingModelId", kModel}, {"runId", kRun}}));

  r = peer_->Call("CancelTraining", {{"modelId", kModel}, {"id", kRun}});
  // Canceling returns no run; the app has to read the run again to learn its status.
  EXPECT_EQ(r, json::parse(R"({"ok":{}})"));
  json canceled = peer_->Cloud(1)[0];
  EXPECT_EQ(canceled["procedure"], "/ostrel.v1.TrainingService/CancelTrainingRun");
  EXPECT_EQ(canceled["request"],
            json({{"organizationId", kOrg}, {"trainingModelId", kModel}, {"runId", kRun}}));

  r = peer_->Call("GetModelVersionLink", {{"modelId", kModel}, {"id", Uuid(53)}});
  EXPECT_EQ(r, json::parse(R"({"ok":{"url":"https://files.example.com/m/v1.zip"}})"));
  json link = peer_->Cloud(1)[0];
  EXPECT_EQ(link["procedure"], "/ostrel.v1.TrainingService/GetTrainingModelVersionDownload");
  // Here the app's id is that of a model version, so it goes out as versionId, where the two calls
  // above send theirs as runId.
  EXPECT_EQ(link["request"],
            json({{"organizationId", kOrg}, {"trainingModelId", kModel}, {"versionId", Uuid(53)}}));
}

}  // namespace
}  // namespace ostrel::engine

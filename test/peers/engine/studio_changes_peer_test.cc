// Studio's uploads and changes end to end: the engine binary started as the app starts it, the
// connect-node stand-in cloud on loopback (with its busboy upload gateway) as the organization's
// cloud, the scripted cloud's issuer for the sign-in, and the app played by a connect-node
// client (studio_changes_client.mjs).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "engine/scripted_cloud_test.h"
#include "engine_peer.h"
#include "standin.h"

namespace ostrel::engine {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ::testing::HasSubstr;

// The stand-in's first organization, which the engine chooses at sign-in.
constexpr char kOrg[] = "6f0b2c1e-3a4d-4e5f-8a9b-0c1d2e3f4a5b";
constexpr char kDataset[] = "11111111-2222-4333-8444-555555555555";
// The dataset that most of the changes below are made to. Its labels and its exports each come in
// two pages.
constexpr char kManaged[] = "b4c5d6e7-f809-4a1b-9c2d-4e5f60718293";
constexpr char kGoneLabel[] = "c5d6e7f8-091a-4b2c-8d3e-5f6071829304";
constexpr char kMissing[] = "d6e7f809-1a2b-4c3d-9e4f-607182930415";
// A label that is listed and can be deleted, so it also serves as the one that takes over
// annotations.
constexpr char kCar[] = "00000000-0000-4000-8000-000000000007";
// An export that is still being prepared and so has no link yet.
constexpr char kRunningExport[] = "a3b4c5d6-e7f8-4901-8a1b-3c4d5e6f7081";
constexpr char kNoRun[] = "3c4d5e6f-7081-4293-a4b5-c6d7e8f90a12";
// The request id that the app sends; the tests look for the same value in the cloud's request.
constexpr char kRequest[] = "99999999-8888-4777-8666-555555555555";
// Stands for a version or an export where one is asked for, and for a label that is not in the
// dataset.
constexpr char kOther[] = "12345678-1234-4234-8234-123456789abc";
// The length 16 is given because the header holds zero bytes, at which a plain string literal
// would end: 8 bytes of PNG signature, 4 of length and 4 of chunk name. With the 64 letters the
// file has 80 bytes.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + std::string(64, 'p');

class StudioChangesPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scripted_.Mount(cloud_);
    ASSERT_TRUE(cloud_.Start());
    // The issuer and the cloud address come from different servers, so a sign-in is made at one
    // and the calls go to the other.
    peer_.Configure(cloud_.issuer(), standin_.base_url());
    ASSERT_NO_FATAL_FAILURE(peer_.Start());
  }
  void TearDown() override {
    // Also reached after a failed SetUp, when there may be no engine to stop.
    if (peer_.running()) peer_.Stop();
  }

  // The stand-in's records up to and including the first that `until` accepts.
  std::vector<json> RecordsUntil(const std::function<bool(const json&)>& until) {
    std::vector<json> seen;
    while (true) {
      seen.push_back(standin_.NextRequest());
      if (until(seen.back())) return seen;
    }
  }
  // The next record of a Studio or sharing call, passing over the account's and the sync's.
  json NextStudioCall() {
    while (true) {
      json r = standin_.NextRequest();
      // A record without a procedure reads as an empty string and matches none of the services.
      std::string p = r.value("procedure", "");
      for (const char* service : {"DatasetService/", "ExportService/", "AutomationService/",
                                  "SharingService/", "TrainingService/"}) {
        // The slash at the end of each service name makes the prefix match the whole name and not
        // just its beginning.
        if (p.starts_with("/ostrel.v1." + std::string(service))) return r;
      }
    }
  }

  std::string File(const std::string& rel, const std::string& content) {
    // The path is relative to the peer's directory, and missing parent folders are made on the
    // way. The file is closed before its full path is returned, so it can be handed straight to
    // the engine.
    fs::path p = peer_.dir() / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }

  fakecloud::FakeCloud cloud_;
  testing::ScriptedCloud scripted_;
  peers::StandIn standin_;
  testing::EnginePeer peer_{{.name = "studio-changes-peer",
                             .peer_dir = PEER_DIR,
                             .client = "studio_changes_client.mjs",
                             .service = "ostrel.engine.v1.StudioService/"}};
};

TEST_F(StudioChangesPeerTest, SignedOutEveryProcedureIsRefusedWithoutACloudCall) {
  // The requests are filled in as a signed-in app would send them, so that the missing account is
  // what is left to refuse them.
  const std::vector<std::pair<std::string, json>> calls = {
      {"saveDataset", {{"name", "Cats"}, {"kind", "DATASET_KIND_IMAGE"}, {"requestId", kRequest}}},
      {"deleteDataset", {{"id", kDataset}}},
      {"setDatasetShared", {{"id", kDataset}, {"shared", true}}},
      {"saveLabel",
       {{"datasetId", kDataset}, {"name", "cat"}, {"color", "#fff"}, {"requestId", kRequest}}},
      {"deleteLabels", {{"datasetId", kDataset}, {"ids", {kCar}}}},
      {"createDatasetVersion", {{"datasetId", kDataset}, {"requestId", kRequest}}},
      {"deleteDatasetVersion", {{"datasetId", kDataset}, {"id", kOther}}},
      {"listExports", {{"datasetId", kDataset}}},
      {"createExport",
       {{"datasetId", kDataset}, {"format", "EXPORT_FORMAT_COCO"}, {"requestId", kRequest}}},
      {"getExportLink", {{"exportId", kOther}}},
      {"deleteExport", {{"id", kOther}}},
      {"previewAutoAnnotate",
       {{"settings",
         {{"datasetId", kDataset},
          {"labelIds", {kCar}},
          {"scope", "AUTO_ANNOTATE_SCOPE_ALL"},
          {"confidence", 0.5}}}}},
      {"startAutoAnnotate",
       {{"settings",
         {{"datasetId", kDataset},
          {"labelIds", {kCar}},
          {"scope", "AUTO_ANNOTATE_SCOPE_ALL"},
          {"confidence", 0.5}}},
        {"requestId", kRequest}}},
      {"getAutoAnnotate", {{"datasetId", kDataset}}},
  };
  for (const auto& [method, request] : calls) {
    json r = peer_.Call(method, request);
    EXPECT_EQ(r.value("code", ""), "Unauthenticated") << method << " " << r.dump();
    EXPECT_EQ(r.value("message", ""), "sign in with your Ostrel AI account") << method;
  }
  // Uploading answers with a stream, so it goes through a command of the client that gathers the
  // events, rather than through Call.
  json upload = peer_.App(
      {"upload", json{{"datasetId", kDataset}, {"paths", {peer_.dir().string()}}}.dump()});
  EXPECT_EQ(upload.value("code", ""), "Unauthenticated") << upload.dump();
  EXPECT_TRUE(upload["events"].empty());
  // A relative path is refused before the organization is looked at.
  json relative = peer_.App({"upload", json{{"datasetId", kDataset},
                                            {"paths", {peer_.dir().string(), "pictures/cat.png"}}}
                                           .dump()});
  // Still signed out, yet the code is InvalidArgument and not Unauthenticated. The first path is
  // absolute, so one relative path among good ones is enough.
  EXPECT_EQ(relative.value("code", ""), "InvalidArgument") << relative.dump();
  EXPECT_EQ(relative.value("message", ""), "every path must be absolute");

  // The first thing the cloud hears of is the sign-in.
  peer_.SignIn();
  // Records come out oldest first, so a cloud call made by any of the refused requests would stand
  // here in place of the account's.
  json first = standin_.NextRequest();
  EXPECT_THAT(first.value("procedure", ""), ::testing::StartsWith("/ostrel.v1.AccountService/"))
      << first.dump();
}

TEST_F(StudioChangesPeerTest, EachChangeReachesTheCloudForTheOrganization) {
  peer_.SignIn();
  // Used by the preview and, with changes, by the two starts at the end. 0.25 has an exact binary
  // form, so it passes through a float unchanged.
  const json settings = {{"datasetId", kManaged},
                         {"labelIds", {kCar}},
                         {"scope", "AUTO_ANNOTATE_SCOPE_UNANNOTATED"},
                         {"existing", "AUTO_ANNOTATE_EXISTING_ADD"},
                         {"confidence", 0.25}};
  // One row is an app call with the cloud calls it must cause. The check gets the ok part of the
  // answer and the cloud's records, with sent[i] belonging to cloud[i]; it may be null when the
  // calls alone say enough.
  struct Case {
    std::string method;
    json request;
    std::vector<std::string> cloud;  // the procedures called, in order
    std::function<void(const json& answer, const std::vector<json>& sent)> check;
  };
  const std::string d = "/ostrel.v1.DatasetService/";
  const std::string e = "/ostrel.v1.ExportService/";
  const std::string a = "/ostrel.v1.AutomationService/";
  const std::string s = "/ostrel.v1.SharingService/";
  std::vector<Case> cases = {
      {"saveDataset",
       {{"name", "Cats"}, {"kind", "DATASET_KIND_DOCUMENT"}, {"requestId", kRequest}},
       {d + "CreateDataset"},
       [](const json& ok, const std::vector<json>& sent) {
         // The app's kind and the cloud's type are separate enums, so the value is translated on
         // the way out and back again for the answer.
         EXPECT_EQ(sent[0]["request"]["type"], "DATASET_TYPE_DOCUMENT");
         EXPECT_EQ(sent[0]["request"]["requestId"], kRequest);
         // The app gave no description, and the cloud is sent an empty one rather than none.
         EXPECT_EQ(sent[0]["request"]["description"], "");
         EXPECT_EQ(ok["dataset"]["name"], "Cats");
         EXPECT_EQ(ok["dataset"]["kind"], "DATASET_KIND_DOCUMENT");
       }},
      {"saveDataset",
       {{"id", kManaged}, {"name", "Dogs"}, {"requestId", kRequest}},
       {d + "UpdateDataset"},
       [](const json& ok, const std::vector<json>& sent) {
         EXPECT_EQ(sent[0]["request"]["datasetId"], kManaged);
         // An update without a description sends an empty text, so an app that wants to keep the
         // old description has to send it again. The vocabulary, by contrast, is left out of the
         // request.
         EXPECT_EQ(sent[0]["request"]["description"], "");
         EXPECT_FALSE(sent[0]["request"].contains("vocabulary"));
         EXPECT_EQ(ok["dataset"]["name"], "Dogs");
         EXPECT_EQ(ok["dataset"]["description"], "");
       }},
      {"deleteDataset", {{"id", kManaged}}, {d + "DeleteDataset"}, nullptr},
      {"setDatasetShared",
       {{"id", kManaged}, {"shared", true}},
       {s + "GetSharing", s + "UpdateSharing", d + "GetDataset"},
       [](const json& ok, const std::vector<json>& sent) {
         EXPECT_EQ(sent[1]["request"]["item"]["datasetId"], kManaged);
         // The app's plain yes or no becomes a level of access for the organization: shared true
         // is sent as the right to view.
         EXPECT_EQ(sent[1]["request"]["organizationAccess"], "ORGANIZATION_ACCESS_VIEW");
         // The app named no people, so the two shares must come from the GetSharing answer. They
         // are sent back with the update, and the order of the first two calls cannot be changed.
         EXPECT_EQ(sent[1]["request"]["shares"].size(), 2u);
         EXPECT_FALSE(sent[1]["request"].contains("sharedVersion"));
         // The update is followed by a read of the dataset, and that is what the app gets back.
         EXPECT_EQ(ok["dataset"]["id"], kManaged);
       }},
      {"saveLabel",
       {{"datasetId", kManaged}, {"name", "cat"}, {"color", "#ABC"}, {"requestId", kRequest}},
       {d + "CreateLabel"},
       [](const json& ok, const std::vector<json>& sent) {
         // The color goes out as it was typed: neither widened to six digits nor put in lower
         // case.
         EXPECT_EQ(sent[0]["request"]["color"], "#ABC");
         EXPECT_EQ(ok["label"]["name"], "cat");
       }},
      {"saveLabel",
       {{"datasetId", kManaged},
        {"id", kGoneLabel},
        {"name", "truck"},
        {"color", "#00ff00"},
        {"requestId", kRequest}},
       {d + "ListLabels", d + "ListLabels", d + "UpdateLabel"},
       [](const json& ok, const std::vector<json>& sent) {
         // The second listing continues from the cursor that the first page gave, so a label on a
         // later page is found as well.
         EXPECT_EQ(sent[1]["request"]["pagination"]["cursor"], "labels-2");
         EXPECT_EQ(sent[2]["request"]["labelId"], kGoneLabel);
         EXPECT_EQ(sent[2]["request"]["name"], "truck");
         // The count is the found label's, before the change.
         EXPECT_EQ(ok["label"]["annotationCount"], 2);
         // The answer joins two sources: the count comes from the listing and the color from the
         // change just made.
         EXPECT_EQ(ok["label"]["color"], "#00ff00");
       }},
      {"deleteLabels",
       {{"datasetId", kManaged}, {"ids", {kOther, kGoneLabel, kCar}}},
       {d + "ListLabels", d + "ListLabels", d + "DeleteLabel", d + "DeleteLabel"},
       [](const json&, const std::vector<json>& sent) {
         // An unknown id is passed over; the gone label's NotFound does not stop the loop.
         EXPECT_EQ(sent[2]["request"]["labelId"], kGoneLabel);
         // The cloud refused this deletion with 404, yet the app's call as a whole was answered
         // with ok.
         EXPECT_EQ(sent[2]["status"], 404);
         // Three ids were asked for and two deletions follow, in the order of the request: kOther
         // is dropped after the listing, then kGoneLabel and kCar go out.
         EXPECT_EQ(sent[3]["request"]["labelId"], kCar);
         EXPECT_EQ(sent[3]["status"], 200);
         // Without a label to take over the annotations the field is left out, not sent empty.
         EXPECT_FALSE(sent[3]["request"].contains("reassignToLabelId"));
       }},
      {"deleteLabels",
       {{"datasetId", kManaged}, {"ids", {kGoneLabel}}, {"reassignToLabelId", kCar}},
       {d + "ListLabels", d + "ListLabels", d + "DeleteLabel"},
       [](const json&, const std::vector<json>& sent) {
         // The label that takes over is looked up in the same listing and then named in the
         // deletion.
         EXPECT_EQ(sent[2]["request"]["reassignToLabelId"], kCar);
       }},
      {"createDatasetVersion",
       {{"datasetId", kManaged}, {"requestId", kRequest}},
       {d + "CreateDatasetSnapshot"},
       [](const json& ok, const std::vector<json>& sent) {
         EXPECT_EQ(sent[0]["request"]["requestId"], kRequest);
         EXPECT_EQ(ok["version"]["version"], 2);
         // The call returns while the version is still being prepared; it does not wait for it to
         // be ready.
         EXPECT_EQ(ok["version"]["status"], "VERSION_STATUS_PREPARING");
       }},
      {"deleteDatasetVersion",
       {{"datasetId", kManaged}, {"id", kOther}},
       {d + "DeleteDatasetSnapshot"},
       [](const json&, const std::vector<json>& sent) {
         // What the app calls a version is a snapshot in the cloud's requests; the id is passed on
         // as it is.
         EXPECT_EQ(sent[0]["request"]["snapshotId"], kOther);
       }},
      {"listExports",
       {{"datasetId", kManaged}},
       {e + "ListExports", e + "ListExports"},
       [](const json& ok, const std::vector<json>&) {
         const json& x = ok["exports"];
         // The three exports are gathered from two ListExports calls, so the order checked below
         // holds across the pages and not just within one.
         ASSERT_EQ(x.size(), 3u) << ok.dump();
         // Newest first, whatever their status.
         EXPECT_EQ(x[0]["createdAtMs"], "300000");
         EXPECT_EQ(x[0]["status"], "EXPORT_STATUS_EXPIRED");
         EXPECT_EQ(x[0]["format"], "EXPORT_FORMAT_LLM_WIKI");
         EXPECT_EQ(x[0]["expiresAtMs"], "400000");
         // The last three digits show that the milliseconds are kept and not rounded to a whole
         // second.
         EXPECT_EQ(x[1]["createdAtMs"], "200999");
         EXPECT_EQ(x[1]["status"], "EXPORT_STATUS_FAILED");
         EXPECT_EQ(x[1]["format"], "EXPORT_FORMAT_MARKDOWN");
         EXPECT_EQ(x[1]["version"], 2);
         EXPECT_EQ(x[1]["fileCount"], 12);
         EXPECT_EQ(x[1]["sizeBytes"], "3000");
         EXPECT_EQ(x[2]["status"], "EXPORT_STATUS_PREPARING");
         // While an export is being prepared its expiry is given as 0.
         EXPECT_EQ(x[2]["expiresAtMs"], "0");
       }},
      {"createExport",
       {{"datasetId", kManaged}, {"format", "EXPORT_FORMAT_MARKDOWN"}, {"requestId", kRequest}},
       {e + "CreateExport"},
       [](const json& ok, const std::vector<json>& sent) {
         // The two sides name this format differently, so it is translated: MARKDOWN from the app
         // goes out as MARKDOWN_ZIP.
         EXPECT_EQ(sent[0]["request"]["format"], "EXPORT_FORMAT_MARKDOWN_ZIP");
         // No version was asked for, so no snapshot is named; the next case names one and sees it
         // passed on.
         EXPECT_FALSE(sent[0]["request"].contains("snapshotId"));
         EXPECT_EQ(ok["export"]["status"], "EXPORT_STATUS_PREPARING");
       }},
      {"createExport",
       {{"datasetId", kManaged},
        {"format", "EXPORT_FORMAT_COCO"},
        {"requestId", kRequest},
        {"versionId", kOther}},
       {e + "CreateExport"},
       [](const json&, const std::vector<json>& sent) {
         EXPECT_EQ(sent[0]["request"]["snapshotId"], kOther);
       }},
      {"getExportLink",
       {{"exportId", kOther}},
       {e + "GetExport"},
       [](const json& ok, const std::vector<json>&) {
         EXPECT_EQ(ok["export"]["status"], "EXPORT_STATUS_READY");
         EXPECT_EQ(ok["url"], "https://files.example.com/e.zip");
       }},
      {"getExportLink",
       {{"exportId", kRunningExport}},
       {e + "GetExport"},
       [](const json& ok, const std::vector<json>&) {
         EXPECT_EQ(ok["export"]["status"], "EXPORT_STATUS_PREPARING");
         // An export that is not ready is no error: the app gets its status with an empty link and
         // can ask again.
         EXPECT_EQ(ok["url"], "");
       }},
      {"deleteExport",
       {{"id", kOther}},
       {e + "DeleteExport"},
       [](const json&, const std::vector<json>& sent) {
         EXPECT_EQ(sent[0]["request"]["exportId"], kOther);
       }},
      {"previewAutoAnnotate",
       {{"settings", settings}},
       {a + "PreviewAutoAnnotateRun"},
       [](const json& ok, const std::vector<json>& sent) {
         // Adding to what is there is expressed to the cloud as the policy that allows duplicates.
         EXPECT_EQ(sent[0]["request"]["conflictPolicy"], "AUTO_ANNOTATE_CONFLICT_POLICY_DUPLICATE");
         // The scope is translated too: UNANNOTATED from the app goes out as UNANNOTATED_ONLY.
         EXPECT_EQ(sent[0]["request"]["scope"], "AUTO_ANNOTATE_SCOPE_UNANNOTATED_ONLY");
         // The settings hold a confidence of 0.25, but the preview does not pass it on; the start
         // further down does.
         EXPECT_FALSE(sent[0]["request"].contains("confidenceThreshold"));
         EXPECT_EQ(ok["fileCount"], "10");
         EXPECT_EQ(ok["annotatedFileCount"], "3");
         EXPECT_EQ(ok["creditUnits"], "25");
       }},
      {"getAutoAnnotate",
       {{"datasetId", kManaged}},
       {a + "GetAutoAnnotateRunForDataset"},
       [](const json& ok, const std::vector<json>&) {
         EXPECT_EQ(ok["run"]["status"], "AUTO_ANNOTATE_STATUS_SUCCEEDED");
         EXPECT_EQ(ok["run"]["fileCount"], 0);
         EXPECT_EQ(ok["run"]["doneCount"], 9);
         EXPECT_EQ(ok["run"]["annotationCount"], 30);
         // The time is given in milliseconds, and the 500 at its end is a half second that must
         // not be lost.
         EXPECT_EQ(ok["run"]["completedAtMs"], "1767052800500");
       }},
      {"getAutoAnnotate",
       {{"datasetId", kDataset}},
       {a + "GetAutoAnnotateRunForDataset"},
       [](const json& ok, const std::vector<json>&) {
         EXPECT_EQ(ok["run"]["status"], "AUTO_ANNOTATE_STATUS_RUNNING");
         // A run that has not ended has a completion time of 0.
         EXPECT_EQ(ok["run"]["completedAtMs"], "0");
       }},
      {"getAutoAnnotate",
       {{"datasetId", kNoRun}},
       {a + "GetAutoAnnotateRunForDataset"},
       [](const json& ok, const std::vector<json>&) { EXPECT_FALSE(ok.contains("run")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.request.dump());
    json answer = peer_.Call(c.method, c.request);
    // Ends the whole test on a refusal, since waiting for cloud calls that were never made could
    // go on without end.
    ASSERT_TRUE(answer.contains("ok")) << answer.dump() << peer_.Log();
    std::vector<json> sent;
    for (const std::string& procedure : c.cloud) {
      sent.push_back(NextStudioCall());
      EXPECT_EQ(sent.back().value("procedure", ""), procedure) << sent.back().dump();
      // Checked on each call and not just the first, because one app call may read, change and
      // read again.
      EXPECT_EQ(sent.back()["headers"].value("ostrel-organization", ""), kOrg);
      // A label already gone is refused, and passed over (checked below).
      if (!procedure.ends_with("/DeleteLabel")) {
        EXPECT_EQ(sent.back()["status"], 200) << sent.back().dump();
      }
      // The reference points into the vector and holds only until the next push_back. It is const,
      // and indexing a const json by a missing key is undefined, so contains has to come first.
      const json& req = sent.back()["request"];
      // Requests that name an organization name this one.
      if (req.contains("organizationId")) {
        EXPECT_EQ(req["organizationId"], kOrg);
      }
    }
    const std::string p = c.cloud.front();
    if (p.ends_with("/GetExport") || p.ends_with("/DeleteExport") ||
        c.cloud.back().ends_with("/UpdateLabel") || c.cloud.back().ends_with("/DeleteLabel")) {
      // These cloud requests carry no organization field: the header alone names it.
    } else {
      // The loop above lets a missing organization pass; here it may not, because an absent field
      // reads as an empty string and fails the comparison.
      EXPECT_EQ(sent.front()["request"].value("organizationId", ""), kOrg);
    }
    // deleteDataset has no check of its own, and calling an empty std::function would throw.
    if (c.check) c.check(answer["ok"], sent);
  }

  // The start sends the same label twice as it is: the cloud's rule refuses it with its own
  // code and message.
  json twice = settings;
  // The same label stands twice on purpose. The engine does not fold the two into one, so the
  // cloud gets to judge them.
  twice["labelIds"] = {kCar, kCar};
  json start = peer_.Call("startAutoAnnotate", {{"settings", twice}, {"requestId", kRequest}});
  EXPECT_EQ(start.value("code", ""), "InvalidArgument") << start.dump();
  EXPECT_THAT(start.value("message", ""), HasSubstr("invalid_request"));
  // The refused start did reach the cloud, so its record has to be taken here; otherwise the next
  // read would return it in place of the accepted start.
  json refused = NextStudioCall();
  EXPECT_EQ(refused.value("procedure", ""), a + "CreateAutoAnnotateRun");
  json once = settings;
  once["labelIds"] = {kCar};
  // With no choice made about existing annotations, the policy is expected to be missing from the
  // cloud's request below.
  once["existing"] = "AUTO_ANNOTATE_EXISTING_UNSPECIFIED";
  once["scope"] = "AUTO_ANNOTATE_SCOPE_ALL";
  start = peer_.Call("startAutoAnnotate", {{"settings", once}, {"requestId", kRequest}});
  ASSERT_TRUE(start.contains("ok")) << start.dump();
  EXPECT_EQ(start["ok"]["run"]["status"], "AUTO_ANNOTATE_STATUS_RUNNING");
  json created = NextStudioCall();
  EXPECT_EQ(created["request"]["requestId"], kRequest);
  // The threshold is the 0.25 of the settings; it is compared as a float with a small tolerance.
  EXPECT_FLOAT_EQ(created["request"]["confidenceThreshold"].get<float>(), 0.25f);
  EXPECT_EQ(created["request"]["scope"], "AUTO_ANNOTATE_SCOPE_ALL");
  // An unspecified choice is left out rather than sent as some default, so the decision stays with
  // the cloud.
  EXPECT_FALSE(created["request"].contains("conflictPolicy"));
}

TEST_F(StudioChangesPeerTest, RefusalsOfTheEngineAndOfTheCloud) {
  peer_.SignIn();
  // The cloud list names the calls that may come before the refusal, in order. An empty message
  // means that the text is not compared, only the code.
  struct Case {
    std::string method;
    json request;
    std::string code, message;
    std::vector<std::string> cloud;
  };
  const std::string d = "/ostrel.v1.DatasetService/";
  // Refusals come at three points. A missing kind, a confidence of 0 and a five-digit color need
  // no cloud call. The label cases are decided after both pages of labels are read. The missing
  // dataset is refused by the cloud itself, whose code and message are passed on.
  std::vector<Case> cases = {
      {"saveDataset",
       {{"name", "Cats"}, {"requestId", kRequest}},
       "InvalidArgument",
       "a new dataset needs its kind",
       {}},
      {"saveLabel",
       {{"datasetId", kManaged},
        {"id", kOther},
        {"name", "x"},
        {"color", "#000"},
        {"requestId", kRequest}},
       "NotFound",
       "the label is not in the dataset",
       {d + "ListLabels", d + "ListLabels"}},
      {"deleteLabels",
       {{"datasetId", kManaged}, {"ids", {kCar}}, {"reassignToLabelId", kOther}},
       "NotFound",
       "the label is not in the dataset",
       {d + "ListLabels", d + "ListLabels"}},
      {"deleteLabels",
       {{"datasetId", kManaged}, {"ids", {kCar, kGoneLabel}}, {"reassignToLabelId", kCar}},
       "InvalidArgument",
       "a deleted label cannot take the annotations",
       {d + "ListLabels", d + "ListLabels"}},
      {"deleteDataset",
       {{"id", kMissing}},
       "NotFound",
       "dataset_not_found: no such dataset",
       {d + "DeleteDataset"}},
      {"previewAutoAnnotate",
       {{"settings",
         {{"datasetId", kManaged},
          {"labelIds", {kCar}},
          {"scope", "AUTO_ANNOTATE_SCOPE_ALL"},
          {"confidence", 0}}}},
       "InvalidArgument",
       "",
       {}},
      {"saveLabel",
       {{"datasetId", kManaged}, {"name", "x"}, {"color", "#00000"}, {"requestId", kRequest}},
       "InvalidArgument",
       "",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.request.dump());
    json r = peer_.Call(c.method, c.request);
    EXPECT_EQ(r.value("code", ""), c.code) << r.dump();
    if (!c.message.empty()) {
      EXPECT_EQ(r.value("message", ""), c.message);
    }
    for (const std::string& procedure : c.cloud) {
      EXPECT_EQ(NextStudioCall().value("procedure", ""), procedure);
    }
  }
  // Nothing was changed in the cloud by any refusal: the next call is the first change.
  ASSERT_TRUE(peer_.Call("deleteExport", {{"id", kOther}}).contains("ok"));
  EXPECT_EQ(NextStudioCall().value("procedure", ""), "/ostrel.v1.ExportService/DeleteExport");
}

// The gateway's records of uploads, passing over every other call, until `until` accepts one.
std::vector<json> Uploads(peers::StandIn& standin, const std::function<bool(const json&)>& until) {
  // The predicate is asked once for each upload record, after that record has been added, so it
  // can count or collect as it goes. Every other record read on the way is lost to later checks.
  std::vector<json> seen;
  while (true) {
    json r = standin.NextRequest();
    if (!r.contains("upload")) continue;
    seen.push_back(r);
    if (until(r)) return seen;
  }
}

TEST_F(StudioChangesPeerTest, UploadEventsTellEachFilesOutcome) {
  peer_.SignIn();
  // The number at the start of a name goes with the refusal expected for it: 413 with too_large,
  // 507 with storage_limit. The last three names, two of them hidden, must appear nowhere in the
  // events.
  for (const char* name :
       {"ok.png", "413-big.png", "415-type.png", "422-too_many_pages-scan.png",
        "422-corrupt_scan-scan.png", "425-measuring.png", "507-full.png", "409-twice.png",
        "503-busy.png", ".hidden.png", ".hiddendir/inside.png", "Thumbs.db"}) {
    // All of these files hold the same bytes, so the different outcomes depend on the name alone,
    // and equal content is not taken for one file.
    File(std::string("pick/") + name, kPng);
  }
  // Has an accepted ending but no bytes, so it is skipped for being empty and not for its type.
  File("pick/empty.png", "");
  File("pick/notes.txt", "notes");
  File("outside/secret.png", kPng);
  // The target is read from the folder that holds the link, so ../outside leads from pick to the
  // neighbouring folder made one line above.
  fs::create_symlink("../outside/secret.png", peer_.dir() / "pick/link-out.png");
  const std::string pick = (peer_.dir() / "pick").string();
  // Only the path is built and no such file is ever made, which gives the upload a path that does
  // not exist.
  const std::string gone = (peer_.dir() / "gone.png").string();

  // ok.png is reached twice, through its folder and by its own path, and must still be counted and
  // sent once.
  json r = peer_.App(
      {"upload", json{{"datasetId", kDataset}, {"paths", {pick, pick + "/ok.png", gone}}}.dump()});
  ASSERT_FALSE(r.contains("code")) << r.dump() << peer_.Log();
  const json& events = r["events"];
  ASSERT_FALSE(events.empty());

  // The dataset is read once, for the organization, before any file goes.
  json get = NextStudioCall();
  EXPECT_EQ(get.value("procedure", ""), "/ostrel.v1.DatasetService/GetDataset");
  EXPECT_EQ(get["request"]["organizationId"], kOrg);
  EXPECT_EQ(get["headers"].value("ostrel-organization", ""), kOrg);

  // The byte order of the names: digits before letters, and 422-corrupt before 422-too because c
  // comes before t. The hidden entries and Thumbs.db are missing from it.
  const std::vector<std::string> files = {"409-twice.png",
                                          "413-big.png",
                                          "415-type.png",
                                          "422-corrupt_scan-scan.png",
                                          "422-too_many_pages-scan.png",
                                          "425-measuring.png",
                                          "503-busy.png",
                                          "507-full.png",
                                          "empty.png",
                                          "link-out.png",
                                          "notes.txt",
                                          "ok.png"};
  // Twelve files from the folder and the missing path make 13, the total that each event must
  // show.
  const int total = static_cast<int>(files.size()) + 1;
  // The missing path first, then every file queued in the walk's order.
  EXPECT_EQ(events[0]["path"], gone);
  EXPECT_EQ(events[0]["state"], "UPLOAD_STATE_SKIPPED");
  EXPECT_EQ(events[0]["reason"], "unreadable");
  // The missing path is counted at once, before the first file is queued.
  EXPECT_EQ(events[0]["skipped"], 1);
  // More than 13 events means that something follows the queued ones; it also keeps the indexes
  // below, 12 at most, inside the array.
  ASSERT_GT(events.size(), files.size() + 1);
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(events[i + 1]["name"], files[i]);
    EXPECT_EQ(events[i + 1]["path"], pick + "/" + files[i]);
    EXPECT_EQ(events[i + 1]["state"], "UPLOAD_STATE_QUEUED");
  }

  // Maps each name to its last state and the reason given with it. Refusals by the gateway end as
  // failed, while files that the engine will not send end as skipped.
  const std::map<std::string, std::pair<std::string, std::string>> outcomes = {
      {"ok.png", {"UPLOAD_STATE_ADDED", ""}},
      {"413-big.png", {"UPLOAD_STATE_FAILED", "too_large"}},
      {"415-type.png", {"UPLOAD_STATE_FAILED", "unsupported_type"}},
      {"422-too_many_pages-scan.png", {"UPLOAD_STATE_FAILED", "too_many_pages"}},
      {"422-corrupt_scan-scan.png", {"UPLOAD_STATE_FAILED", "invalid_file"}},
      {"425-measuring.png", {"UPLOAD_STATE_FAILED", "storage_unmeasured"}},
      {"507-full.png", {"UPLOAD_STATE_FAILED", "storage_limit"}},
      {"409-twice.png", {"UPLOAD_STATE_FAILED", "upload_failed"}},
      {"503-busy.png", {"UPLOAD_STATE_FAILED", "busy"}},
      {"empty.png", {"UPLOAD_STATE_SKIPPED", "empty"}},
      {"notes.txt", {"UPLOAD_STATE_SKIPPED", "unsupported_type"}},
      // The link is never followed, so nothing outside the folder goes.
      {"link-out.png", {"UPLOAD_STATE_SKIPPED", "unreadable"}},
  };
  std::map<std::string, std::vector<std::string>> states;
  int counted = 0;
  for (const json& e : events) {
    EXPECT_EQ(e["total"], total) << e.dump();
    // Each finished file adds one to one of the three counters, so their sum may stand still or
    // grow from event to event but never fall.
    int sum = e["added"].get<int>() + e["skipped"].get<int>() + e["failed"].get<int>();
    EXPECT_GE(sum, counted) << e.dump();
    counted = sum;
    // The missing path is never queued or uploaded and has no entry in the outcomes, so it is left
    // out of the comparison.
    if (e["path"] == gone) continue;
    std::string name = e["name"];
    states[name].push_back(e["state"]);
    // These two states are only passed through; reason and file id are compared once the outcome
    // is known.
    if (e["state"] == "UPLOAD_STATE_QUEUED" || e["state"] == "UPLOAD_STATE_UPLOADING") continue;
    // at throws for a name that is not in the table, so a file that should have been ignored
    // cannot go unnoticed.
    auto want = outcomes.at(name);
    EXPECT_EQ(e["state"], want.first) << name;
    EXPECT_EQ(e["reason"], want.second) << name;
    // Only the file that was added has an id; for the others the field must be there and be empty.
    EXPECT_EQ(e["fileId"].get<std::string>().empty(), name != "ok.png") << name;
  }
  for (const auto& [name, want] : outcomes) {
    // The three states come once each and in this order, for skipped files as well. The busy file,
    // sent four times, still shows a single uploading event.
    EXPECT_THAT(states[name],
                ::testing::ElementsAre("UPLOAD_STATE_QUEUED", "UPLOAD_STATE_UPLOADING", want.first))
        << name;
  }
  // Indexing the map above would add a missing name, so equal sizes show that the events named no
  // file beyond the twelve.
  EXPECT_EQ(states.size(), outcomes.size());
  const json& last = events.back();
  EXPECT_EQ(last["added"], 1);
  // Skipped are the missing path, the empty file, the text file and the link. With 1 added and 8
  // failed this makes the 13 of the total.
  EXPECT_EQ(last["skipped"], 4);
  EXPECT_EQ(last["failed"], 8);

  // What the gateway read: each refused or added file once, the busy one four times, never
  // the link's target or a hidden file; every upload for the organization.
  std::map<std::string, int> sent;
  // Twelve records are read: eight files sent once and the busy one sent four times. Asking for
  // more would wait for an upload that does not come. The lambda is mutable because it keeps its
  // own count.
  for (const json& u : Uploads(standin_, [&, n = 0](const json&) mutable { return ++n == 12; })) {
    ++sent[u["upload"]];
    EXPECT_EQ(u["dataset"], kDataset);
    EXPECT_EQ(u["headers"].value("ostrel-organization", ""), kOrg) << u.dump();
    // Every attempt must carry a key, including the repeated ones of the busy file.
    EXPECT_FALSE(u["headers"].value("idempotency-key", "").empty()) << u.dump();
  }
  EXPECT_EQ(sent, (std::map<std::string, int>{{"409-twice.png", 1},
                                              {"413-big.png", 1},
                                              {"415-type.png", 1},
                                              {"422-corrupt_scan-scan.png", 1},
                                              {"422-too_many_pages-scan.png", 1},
                                              {"425-measuring.png", 1},
                                              {"503-busy.png", 4},
                                              {"507-full.png", 1},
                                              {"ok.png", 1}}));
  // A failed file leaves a line in the engine's log with the dataset and the reason; the file with
  // too many pages is taken as the example.
  EXPECT_THAT(peer_.Log(), HasSubstr("msg=\"dataset file not uploaded\" dataset=" +
                                     std::string(kDataset) + " failure_code=too_many_pages"));
}

TEST_F(StudioChangesPeerTest, ACanceledUploadHandsOverNoMoreFilesAndKeepsWhatWasAdded) {
  peer_.SignIn();
  // The two a files sort before the hang files and so are sent first. They are answered, which
  // gives the test something that was added before the cancel.
  File("slow/a1.png", kPng);
  File("slow/a2.png", kPng);
  // Eight files that the gateway leaves unanswered: twice as many as the four that can be in
  // flight, so some are still waiting at the cancel.
  for (int i = 1; i <= 8; ++i) File("slow/hang-" + std::to_string(i) + ".png", kPng);
  // The app gives up once the gateway holds the four uploads in flight.
  json r =
      peer_.App({"upload-cancel",
                 json{{"datasetId", kDataset}, {"paths", {(peer_.dir() / "slow").string()}}}.dump(),
                 standin_.base_url() + "/test/held?n=4"});
  // Giving up is the app's own doing and is not reported as an error; the events received until
  // then are kept.
  ASSERT_FALSE(r.contains("code")) << r.dump() << peer_.Log();
  // A set of names, so it tells which files were started whatever order their events came in.
  std::set<std::string> uploading;
  int added = 0;
  for (const json& e : r["events"]) {
    if (e["state"] == "UPLOAD_STATE_UPLOADING") uploading.insert(e["name"].get<std::string>());
    if (e["state"] == "UPLOAD_STATE_ADDED") ++added;
  }
  EXPECT_EQ(added, 2);
  // Two answered files and four held ones were started. hang-5 to hang-8 never left the queue,
  // which shows both the limit of four and that the cancel freed no place for another file.
  EXPECT_EQ(uploading, (std::set<std::string>{"a1.png", "a2.png", "hang-1.png", "hang-2.png",
                                              "hang-3.png", "hang-4.png"}));

  // The four uploads in flight end with the request; none is answered.
  std::set<std::string> aborted, hanging;
  // Reads until four different uploads were recorded as aborted. Names are kept in a set, so a
  // second record of the same file does not count twice.
  for (const json& u : Uploads(standin_, [&](const json& u) {
         if (u.value("aborted", false)) aborted.insert(u["upload"].get<std::string>());
         return aborted.size() == 4;
       })) {
    if (u.value("hanging", false)) hanging.insert(u["upload"].get<std::string>());
  }
  EXPECT_EQ(aborted,
            (std::set<std::string>{"hang-1.png", "hang-2.png", "hang-3.png", "hang-4.png"}));

  // The next upload is the next the gateway sees: nothing more of the canceled stream came, and
  // nothing was taken back from the dataset.
  File("later/after.png", kPng);
  // A separate folder with one file, so the engine must still accept uploads after a canceled one,
  // and the record of this file marks the end of what the canceled stream could have sent.
  json later = peer_.App(
      {"upload",
       json{{"datasetId", kDataset}, {"paths", {(peer_.dir() / "later").string()}}}.dump()});
  ASSERT_FALSE(later.contains("code")) << later.dump();
  EXPECT_EQ(later["events"].back()["state"], "UPLOAD_STATE_ADDED");
  std::vector<json> between;
  while (true) {
    json rec = standin_.NextRequest();
    // Stops at the finished record of after.png; everything read before it is kept for the checks
    // below.
    if (rec.value("upload", "") == "after.png" && rec.contains("status")) break;
    between.push_back(rec);
  }
  for (const json& rec : between) {
    // An upload here would be one of the files still waiting when the app gave up.
    EXPECT_FALSE(rec.contains("upload")) << rec.dump();
    // The two files that were added stay in the dataset, so no procedure with Delete in its name
    // may have been called.
    EXPECT_THAT(rec.value("procedure", ""), ::testing::Not(HasSubstr("Delete"))) << rec.dump();
  }
  // Uploads cut off by the cancel are not logged as failed files.
  EXPECT_THAT(peer_.Log(), ::testing::Not(HasSubstr("dataset file not uploaded")));
}

}  // namespace
}  // namespace ostrel::engine

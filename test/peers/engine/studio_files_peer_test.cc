// The dataset file and review screens end to end: the engine binary started as the app starts
// it, signed in through the scripted issuer, calling the connect-node stand-in cloud, whose file
// gateway passes python3's http.server on with ImageMagick's pictures; the app is a connect-node
// client (studio_files_client.mjs) over the engine's socket.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "engine/scripted_cloud_test.h"
#include "engine/studio/file_server_test.h"
#include "engine/studio/review.h"
#include "engine_peer.h"
#include "standin.h"

namespace ostrel::engine {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ::testing::HasSubstr;
using testing::Ran;
using testing::Shell;

// The stand-in's organization and records.
constexpr char kOrg[] = "6f0b2c1e-3a4d-4e5f-8a9b-0c1d2e3f4a5b";
// The tests treat this one as an image dataset, the next as a document dataset that a review
// refuses, and the third as a listing of 250 files long enough to need several pages.
constexpr char kImages[] = "b1000000-0000-4000-8000-000000000001";
constexpr char kDocs[] = "b1000000-0000-4000-8000-000000000002";
constexpr char kMany[] = "b1000000-0000-4000-8000-000000000003";
// The stand-in never answers a deletion in this dataset of a batch holding the held file.
constexpr char kHeld[] = "b1000000-0000-4000-8000-000000000004";
// The cancel test puts this id at position 150 of 250, which falls in the second batch of a
// hundred (positions 100 to 199).
constexpr char kHeldFile[] = "b2000000-0000-4000-8000-000000000160";
// A batch that holds this file fails as a whole, so with 250 ids and this one at position 150 the
// engine counts 100 files as failed. When files are sent one by one, it fails alone.
constexpr char kFailingFile[] = "b2000000-0000-4000-8000-000000000150";
// Creating an annotation with this label is answered with label_archived, which lets a save break
// off between two creations.
constexpr char kFailingLabel[] = "b3000000-0000-4000-8000-00000000000f";
// Segmentation on this file finds no object, and the app then gets an empty success instead of an
// error.
constexpr char kEmptySegmentFile[] = "b2000000-0000-4000-8000-000000000001";
// This file and the unknown one below look the same to the app: both are left out of a review's
// list and answered with NotFound when asked for alone.
constexpr char kForeignFile[] = "708192a3-b4c5-46d7-a8f9-0a1b2c3d4e56";
constexpr char kUnknownFile[] = "b2000000-0000-4000-8000-0000000000f1";
constexpr char kLabel[] = "b6000000-0000-4000-8000-000000000001";
// File(1) carries these two annotations, a box and a polygon. Tests that save a review rely on
// both being there, since an id that is not on the file is refused in a change and skipped in a
// deletion.
constexpr char kBoxAnnotation[] = "b5000000-0000-4000-8000-000000000001";
constexpr char kPolygonAnnotation[] = "b5000000-0000-4000-8000-000000000002";

// The gateway files of the stand-in by their last two digits.
std::string File(int n) {
  // The number is printed in hex, so File(10) ends in 0a and File(13) in 0d. Two digits hold up to
  // 255; a larger number would make the id one character too long for a UUID.
  char id[64];
  std::snprintf(id, sizeof id, "b4000000-0000-4000-8000-0000000000%02x", n);
  return id;
}
// Builds distinct ids from a group and a counter: Id(0xb7000000, 1) gives
// b7000000-0000-4000-8000-000000000001. Such a prefix is above the largest 32-bit int and wraps to
// a negative one, but %x prints the same bits, so the text comes out as written in the call. The
// counter is hex too: 3000 ends in bb8.
std::string Id(int prefix, int n) {
  char id[64];
  std::snprintf(id, sizeof id, "%08x-0000-4000-8000-%012x", prefix, n);
  return id;
}

// Gives the digest as 64 lowercase hex digits. The tests compare it with the digest the client
// reports, so picture bytes need not travel through the JSON lines.
std::string Sha256(const std::string& bytes) {
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), sum);
  std::string hex;
  // Two hex digits and the terminating zero that snprintf writes.
  char b[3];
  for (unsigned char c : sum) {
    std::snprintf(b, sizeof b, "%02x", c);
    hex += b;
  }
  return hex;
}

// A thumbnail may have ten million bytes, counted in decimal, while a whole file may have 64 MiB,
// which is 67,108,864 bytes. Both limits are inclusive: the tests expect exactly this size to pass
// and one byte more to be refused.
constexpr size_t kThumbLimit = 10'000'000;
constexpr size_t kFileLimit = 64 << 20;

class StudioFilesPeerTest : public ::testing::Test {
 protected:
  // The order matters here: files first, then the address of their server, then the cloud that
  // passes them on, then the issuer, and last the engine, which needs the addresses of both issuer
  // and cloud.
  static void SetUpTestSuite() {
    files_ = new studio::testing::FileServer();
    for (const char* name : {"a.png", "b.jpg", "c.gif", "d.webp"}) files_->Draw(name);
    // These pairs sit on both sides of a limit, for example 10,000,000 and 10,000,001 bytes, so an
    // off-by-one in the engine's size check shows up in one of them.
    files_->Padded("thumb-exact", kThumbLimit);
    files_->Padded("thumb-over", kThumbLimit + 1);
    files_->Padded("file-exact", kFileLimit);
    files_->Padded("file-over", kFileLimit + 1);
    files_->Folder("moved");  // asked for without its slash: a redirect
    setenv("OSTREL_FILES_ORIGIN", files_->origin().c_str(), 1);
    cloud_ = new peers::StandIn();
    issuer_ = new fakecloud::FakeCloud();
    scripted_ = new testing::ScriptedCloud();
    // The scripted cloud is attached to the issuer before the issuer starts, so its answers are in
    // place for the first request.
    scripted_->Mount(*issuer_);
    // A fatal failure returns from the setup at this point and leaves peer_ null, which is why the
    // teardown tests the pointer before using it.
    ASSERT_TRUE(issuer_->Start());

    peer_ = new testing::EnginePeer(PeerOptions("studio-files-peer"));
    peer_->Configure(issuer_->issuer(), cloud_->base_url());
    // Start reports its failures with fatal assertions, which return from Start alone. Without
    // this wrapper the setup would go on and try to sign in to an engine that is not running.
    ASSERT_NO_FATAL_FAILURE(peer_->Start());
    // With an empty list the client does nothing but sign in, and zero answer lines are expected.
    // The requests this causes are then thrown away, so the first test begins with an empty log.
    Calls(json::array(), /*sign_in=*/true);
    (void)Requests();
  }
  static void TearDownTestSuite() {
    if (peer_ && peer_->running()) peer_->Stop();
    delete peer_;
    delete cloud_;
    delete scripted_;
    delete issuer_;
    delete files_;
  }

  // The app's side of an engine of this suite: the file screens' connect-node client.
  static testing::EnginePeer::Options PeerOptions(const std::string& name) {
    return {.name = name,
            .peer_dir = PEER_DIR,
            .client = "studio_files_client.mjs",
            .service = "ostrel.engine.v1.StudioService/"};
  }

  // The client's answer to each call, in order.
  static std::vector<json> Calls(const json& calls, bool sign_in = false) {
    // The whole list goes to the client as one script, so the calls of a list share one client
    // run. A test that needs the state between two calls has to use two runs.
    std::string script = (peer_->dir() / "calls.json").string();
    // The stream is a temporary that closes at the end of this statement, so the script is
    // completely on disk before the client reads it.
    std::ofstream(script) << json{{"signIn", sign_in}, {"calls", calls}}.dump();
    Ran ran = peer_->Run({script});
    EXPECT_EQ(ran.status, 0) << ran.output << peer_->Log();
    std::vector<json> out;
    std::istringstream lines(ran.output);
    for (std::string line; std::getline(lines, line);) {
      // Parsing with exceptions off turns a line that is not JSON, such as a warning from node,
      // into a discarded value that is skipped. Only the number of JSON lines has to match the
      // calls.
      json j = json::parse(line, nullptr, false);
      if (!j.is_discarded()) out.push_back(std::move(j));
    }
    EXPECT_EQ(out.size(), calls.size()) << ran.output;
    // Tests index the answers by position. If the client printed too few, the missing ones become
    // null here, so the test fails on its expectations instead of reading past the end of the
    // vector.
    out.resize(calls.size());
    return out;
  }
  // The outermost braces are the array's element list, the next pair makes the one call object and
  // the innermost pairs are its members. With a level missing, the JSON library would build a
  // different value.
  static json Call(const std::string& method, const json& request) {
    return Calls(json::array({{{"method", method}, {"request", request}}}))[0];
  }

  // Every request the stand-in answered since the last look, in order; a request of our own to
  // its gateway marks the end, so nothing still in flight is missed.
  static std::vector<json> Requests() {
    Ran mark = Shell("curl -s -o /dev/null " + cloud_->base_url() + "/files/end-of-calls");
    EXPECT_EQ(mark.status, 0) << mark.output;
    std::vector<json> out;
    while (true) {
      json r = cloud_->NextRequest();
      if (r["procedure"] == "/files/end-of-calls") return out;
      out.push_back(std::move(r));
    }
  }
  // The requests to a gateway path ("/files/...") or a Studio procedure ("DatasetService/...").
  static std::vector<json> On(const std::vector<json>& requests, const std::string& procedure) {
    std::vector<json> out;
    for (const auto& r : requests) {
      std::string p = r["procedure"];
      // A name with a leading slash matches as a prefix, so "/files/" finds all gateway reads. A
      // procedure has to match to the end after a dot: "DatasetService/ListAssets" finds
      // "/ostrel.v1.DatasetService/ListAssets" but not ListAssetAnnotations.
      if (procedure.starts_with("/") ? p.starts_with(procedure) : p.ends_with("." + procedure)) {
        out.push_back(r);
      }
    }
    return out;
  }
  // The Studio and gateway requests among them; the engine's sync calls in the background.
  static std::vector<json> OfStudio(const std::vector<json>& requests) {
    std::vector<json> out;
    for (const auto& r : requests) {
      std::string p = r["procedure"];
      // The engine's background calls come at times no test controls. Checks that nothing was sent
      // go through this filter, since a stray sync call would make them fail at random.
      if (p.starts_with("/files/") || p.starts_with("/ostrel.v1.DatasetService/") ||
          p.starts_with("/ostrel.v1.AutomationService/")) {
        out.push_back(r);
      }
    }
    return out;
  }
  // Every Studio call names the organization in its header and, unless its message has no
  // such field (the calls on one file or annotation), in `organization_id`.
  static void ExpectOrganization(const std::vector<json>& requests) {
    // These messages carry no organization field, so the check below asks them for the header
    // alone. A new call without the field has to be added here, or the check reports it as a
    // missing organization.
    static const std::set<std::string> fieldless = {
        "/ostrel.v1.DatasetService/GetAsset", "/ostrel.v1.DatasetService/ListAnnotations",
        "/ostrel.v1.DatasetService/CreateAnnotation", "/ostrel.v1.DatasetService/UpdateAnnotation",
        "/ostrel.v1.DatasetService/DeleteAnnotation"};
    for (const auto& r : OfStudio(requests)) {
      std::string procedure = r["procedure"];
      SCOPED_TRACE(procedure);
      if (procedure.starts_with("/files/")) {
        // The gateway gets neither the token nor the organization.
        EXPECT_FALSE(r["headers"].contains("authorization"));
        // A gateway request is done after these two checks; the rest of the loop reads the header
        // and message of a Studio call, which a gateway request is not meant to have.
        EXPECT_FALSE(r["headers"].contains("ostrel-organization"));
        continue;
      }
      // The empty default turns a missing header into an ordinary mismatch with the organization's
      // id instead of an exception.
      EXPECT_EQ(r["headers"].value("ostrel-organization", ""), kOrg);
      // A failure here returns from this helper, so the remaining requests go unchecked while the
      // calling test carries on.
      ASSERT_TRUE(r.contains("request")) << r;
      if (!fieldless.contains(procedure)) {
        EXPECT_EQ(r["request"].value("organizationId", ""), kOrg);
      }
    }
  }
  static mode_t Mode(const std::string& path) {
    // lstat looks at the path itself, so a symbolic link left in place of a copy would show its
    // own mode and not that of its target.
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    // The mask drops the file type and keeps the setuid, setgid and sticky bits with the
    // permissions. Comparing with 0600 therefore also says that none of those three is set.
    return st.st_mode & 07777;
  }

  // Plain pointers, filled in the suite's setup, so nothing is started while the program loads and
  // the teardown decides the order of destruction.
  static inline studio::testing::FileServer* files_ = nullptr;
  static inline peers::StandIn* cloud_ = nullptr;
  static inline fakecloud::FakeCloud* issuer_ = nullptr;
  static inline testing::ScriptedCloud* scripted_ = nullptr;
  static inline testing::EnginePeer* peer_ = nullptr;
};

TEST_F(StudioFilesPeerTest, APageOfImagesWithAnnotationsAndThumbnails) {
  json page = Call("ListDatasetFiles", {{"datasetId", kImages}});
  // The log is emptied before the first fatal assertion, so a test that stops there does not leave
  // its requests to the next one. The other tests of the suite keep the same order.
  auto requests = Requests();
  ASSERT_TRUE(page.contains("ok")) << page;
  const json& got = page["ok"];
  EXPECT_EQ(got["nextCursor"], "p2");
  EXPECT_FALSE(got.contains("totalCount"));  // the cloud reported none
  ASSERT_EQ(got["files"].size(), 8u);
  const json& first = got["files"][0];
  EXPECT_EQ(first["file"],
            json({{"id", File(1)}, {"name", "a.png"}, {"status", "REVIEW_STATUS_PENDING"}}));
  EXPECT_EQ(first["kind"], "FILE_KIND_IMAGE");
  // Protobuf's JSON form writes 64-bit integers as strings, hence the quotes. The last three
  // digits show that the milliseconds survive the conversion.
  EXPECT_EQ(first["createdAtMs"], "1767052800250");
  EXPECT_EQ(first["readingStatus"], "READING_STATUS_DONE");
  // The polygon's numbers are x and y in turn, so six of them are the three corners (0,0), (5,0)
  // and (5,5). The box has no byModel or confidence because the JSON form leaves out fields at
  // their default.
  EXPECT_EQ(
      first["annotations"],
      json::parse(
          R"([{"id":"b5000000-0000-4000-8000-000000000001","labelId":"b6000000-0000-4000-8000-000000000001","box":{"x":1,"y":2,"width":3,"height":4}},
                           {"id":"b5000000-0000-4000-8000-000000000002","labelId":"b6000000-0000-4000-8000-000000000001","polygon":{"points":[0,0,5,0,5,5]},"byModel":true,"confidence":0.5}])"));
  EXPECT_FALSE(got["files"][1].contains("annotations"));  // the stray annotation is dropped
  EXPECT_EQ(got["files"][6]["kind"], "FILE_KIND_AUDIO");

  // Pictures: each format typed as `file` sees it; the thumbnail address before the file's own;
  // the limit passes and one byte more does not; audio and a redirect give none.
  const json& pictures = got["pictures"];
  // The index is the file's position on the page, which starts at 0, while the ids start at 1:
  // index 0 is File(1).
  struct Want {
    int index;
    std::string served;
  } wants[] = {{0, "a.png"}, {1, "b.jpg"}, {2, "c.gif"}, {3, "d.webp"}, {4, "thumb-exact"}};
  for (const auto& w : wants) {
    SCOPED_TRACE(w.served);
    std::string key = "thumbnail" + std::to_string(w.index);
    ASSERT_TRUE(pictures.contains(key)) << got;
    // Equal digests mean that the picture reached the app byte for byte, through the gateway, the
    // engine and the socket.
    EXPECT_EQ(pictures[key]["sha256"], Sha256(studio::testing::ReadAll(files_->path(w.served))));
    // The expected type comes from the file's content as the `file` tool judges it, so a type
    // guessed from a name or a header would not be enough.
    EXPECT_EQ(got["files"][w.index]["thumbnailType"], files_->FileType(w.served));
  }
  // Position 5 is the thumbnail one byte over the limit, 6 the audio file and 7 the redirect. None
  // of them has a picture or a type, yet the page as a whole succeeds.
  for (int none : {5, 6, 7}) {
    EXPECT_FALSE(pictures.contains("thumbnail" + std::to_string(none))) << none;
    EXPECT_FALSE(got["files"][none].contains("thumbnailType")) << none;
  }
  // A thumbnail that cannot be read leaves its trace in the engine's log, since the answer to the
  // app carries no error for it.
  EXPECT_THAT(peer_->Log(), HasSubstr("dataset file thumbnail not read"));

  ExpectOrganization(requests);
  auto listed = On(requests, "DatasetService/ListAssets");
  ASSERT_EQ(listed.size(), 1u);
  // The app sent no page size; fifty files a page is the engine's own choice for this screen.
  EXPECT_EQ(listed[0]["request"]["pagination"]["limit"], 50);
  auto annotations = On(requests, "DatasetService/ListAssetAnnotations");
  ASSERT_EQ(annotations.size(), 1u);  // one request for the page
  EXPECT_EQ(annotations[0]["request"]["assetIds"].size(), 8u);
  EXPECT_EQ(On(requests, "/files/gone").size(), 0u);   // b's own address is not read
  // The lookup is by prefix, so it would count a read of "/files/moved/" as well. Following the
  // redirect would make this two.
  EXPECT_EQ(On(requests, "/files/moved").size(), 1u);  // the redirect is not followed
}

TEST_F(StudioFilesPeerTest, APageOfDocumentsReadsNoAnnotationsOrPictures) {
  // The name filter goes along to show that it reaches the cloud on this kind of dataset too.
  json page = Call("ListDatasetFiles", {{"datasetId", kDocs}, {"filter", {{"nameQuery", "scan"}}}});
  auto requests = Requests();
  ASSERT_TRUE(page.contains("ok")) << page;
  ASSERT_EQ(page["ok"]["files"].size(), 1u);
  // A PDF type with a parameter is no PDF: the match is exact.
  EXPECT_EQ(page["ok"]["files"][0]["kind"], "FILE_KIND_DOCUMENT");
  EXPECT_EQ(page["ok"]["files"][0]["readingStatus"], "READING_STATUS_PARTIAL");
  EXPECT_EQ(page["ok"]["files"][0]["pageCount"], 3);
  // A page of documents costs one listing call and nothing more: no annotations are asked for
  // here, and no gateway address is read below.
  EXPECT_EQ(On(requests, "DatasetService/ListAssetAnnotations").size(), 0u);
  EXPECT_EQ(On(requests, "/files/").size(), 0u);
  auto listed = On(requests, "DatasetService/ListAssets");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["request"]["nameQuery"], "scan");
  ExpectOrganization(requests);
}

TEST_F(StudioFilesPeerTest, TheFilterAndTheCursorReachTheCloudAndItsTotalTheApp) {
  // All filter fields and a cursor are set at once, so a field lost or mistranslated on the way to
  // the cloud shows in the request checks below.
  json page = Call("ListDatasetFiles",
                   {{"datasetId", kMany},
                    {"cursor", "50"},
                    {"filter",
                     {{"statuses", {"REVIEW_STATUS_APPROVED", "REVIEW_STATUS_REJECTED"}},
                      {"labelIds", {kLabel}},
                      {"annotations", "ANNOTATION_PRESENCE_SOME"},
                      {"nameQuery", "f1"}}}});
  auto requests = Requests();
  ASSERT_TRUE(page.contains("ok")) << page;
  EXPECT_EQ(page["ok"]["totalCount"], 250);
  EXPECT_EQ(page["ok"]["nextCursor"], "100");
  ASSERT_EQ(page["ok"]["files"].size(), 50u);
  EXPECT_EQ(page["ok"]["files"][0]["file"]["name"], "f50");
  EXPECT_EQ(page["ok"]["files"][0]["kind"], "FILE_KIND_DOCUMENT");  // no media type
  auto listed = On(requests, "DatasetService/ListAssets");
  ASSERT_EQ(listed.size(), 1u);
  // Comparing the whole object also rules out extra pagination fields. The cursor passes through
  // as the app sent it, and the limit is added by the engine.
  EXPECT_EQ(listed[0]["request"]["pagination"], json({{"cursor", "50"}, {"limit", 50}}));
  // The app's enum names differ from the cloud's, so this checks the translation of both values
  // and that their order is kept.
  EXPECT_EQ(listed[0]["request"]["reviewStatuses"],
            json({"ASSET_REVIEW_STATUS_APPROVED", "ASSET_REVIEW_STATUS_REJECTED"}));
  EXPECT_EQ(listed[0]["request"]["labelIds"], json({kLabel}));
  EXPECT_EQ(listed[0]["request"]["hasAnnotations"], "ASSET_ANNOTATION_PRESENCE_AT_LEAST_ONE");
  EXPECT_EQ(listed[0]["request"]["nameQuery"], "f1");
  ExpectOrganization(requests);
}

TEST_F(StudioFilesPeerTest, BatchesOfAHundredWithAFailedMiddleBatchCounted) {
  json ids = json::array();
  // Position 150 puts the failing file in the middle batch, so there is a batch before it and one
  // after it to show that the work goes on.
  for (int i = 0; i < 250; ++i) ids.push_back(i == 150 ? kFailingFile : Id(0xb7000000, i));
  json deleted = Call("UpdateDatasetFiles", {{"datasetId", kImages},
                                             {"ids", {{"ids", ids}}},
                                             {"action", "FILE_ACTION_DELETE"},
                                             {"requestId", Id(0xb8000000, 1)}});
  auto requests = Requests();
  // The first event comes before any batch and tells the total. Done counts files that were dealt
  // with, failed ones included: after the failed second batch it is 200 with 100 failed, and the
  // last 50 bring it to 250 while failed stays at 100.
  EXPECT_EQ(deleted, json::parse(R"({"events":[{"done":0,"total":250,"failed":0},
      {"done":100,"total":250,"failed":0},{"done":200,"total":250,"failed":100},
      {"done":250,"total":250,"failed":100}]})"));
  auto batches = On(requests, "DatasetService/BatchDeleteAssets");
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0]["request"]["assetIds"].size(), 100u);
  EXPECT_EQ(batches[2]["request"]["assetIds"].size(), 50u);
  // The last id of the last batch is the last one asked for, so nothing was lost or shifted where
  // the list was cut.
  EXPECT_EQ(batches[2]["request"]["assetIds"][49], ids[249]);
  ExpectOrganization(requests);
  EXPECT_THAT(peer_->Log(), HasSubstr("dataset files not changed"));
}

TEST_F(StudioFilesPeerTest, AFilterSelectsEveryPageAndNoSelectionSelectsNothing) {
  // Two calls that differ in one field. An empty filter is still a selection and takes in the
  // whole dataset, while a request with neither ids nor a filter selects nothing and must not be
  // read as "everything".
  auto answers = Calls(json::array({{{"method", "UpdateDatasetFiles"},
                                     {"request",
                                      {{"datasetId", kMany},
                                       {"filter", json::object()},
                                       {"action", "FILE_ACTION_APPROVE"},
                                       {"requestId", Id(0xb8000000, 2)}}}},
                                    {{"method", "UpdateDatasetFiles"},
                                     {"request",
                                      {{"datasetId", kMany},
                                       {"action", "FILE_ACTION_REJECT"},
                                       {"requestId", Id(0xb8000000, 3)}}}}}));
  auto requests = Requests();
  // One opening event and one for each batch of 100, 100 and 50 files make four.
  ASSERT_EQ(answers[0]["events"].size(), 4u) << answers[0];
  EXPECT_EQ(answers[0]["events"][3], json({{"done", 250}, {"total", 250}, {"failed", 0}}));
  EXPECT_EQ(answers[1], json::parse(R"({"events":[{"done":0,"total":0,"failed":0}]})"));
  auto pages = On(requests, "DatasetService/ListAssets");
  // The three pages belong to the first call: 250 files at 100 a page. The call without a
  // selection listed nothing, or there would be more.
  ASSERT_EQ(pages.size(), 3u);
  // When it collects files for a change the engine asks for pages of 100, twice the size of a page
  // on the screen, which matches the size of its batches.
  EXPECT_EQ(pages[0]["request"]["pagination"]["limit"], 100);
  auto changes = On(requests, "DatasetService/BatchUpdateAssetReviewStatus");
  ASSERT_EQ(changes.size(), 3u);
  EXPECT_EQ(changes[0]["request"]["reviewStatus"], "ASSET_REVIEW_STATUS_APPROVED");
  // The listing's first id leads the first batch, so the engine sends the ids it read from the
  // pages in their order.
  EXPECT_EQ(changes[0]["request"]["assetIds"][0], Id(0, 3000));
  ExpectOrganization(requests);
}

// The app gives up on a deletion while its second batch is with the cloud: that request ends
// with the call, no later batch is sent, the batch is not reported done, and the engine goes on.
TEST_F(StudioFilesPeerTest, ACanceledChangeEndsItsBatchInFlightAndSendsNoMore) {
  json ids = json::array();
  // The held file sits in the second batch, so the first can finish and a third would still be
  // waiting when the call is canceled.
  for (int i = 0; i < 250; ++i) ids.push_back(i == 150 ? kHeldFile : Id(0xbc000000, i));
  json answer = Calls(
      json::array({{{"method", "UpdateDatasetFiles"},
                    {"request",
                     {{"datasetId", kHeld},
                      {"ids", {{"ids", ids}}},
                      {"action", "FILE_ACTION_DELETE"},
                      {"requestId", Id(0xb8000000, 5)}}},
                    {"cancel", {{"after", 2}, {"once", cloud_->base_url() + "/test/held"}}}}}))[0];
  // The two events are the opening one and that of the first batch. An event with 200 done would
  // claim a batch whose outcome nobody knows.
  EXPECT_EQ(answer["events"], json::parse(R"([{"done":0,"total":250,"failed":0},
      {"done":100,"total":250,"failed":0}])"));
  EXPECT_EQ(answer["code"], "Canceled") << answer;

  // The held batch's request ends unanswered: the engine gave up on it with the call.
  std::vector<json> seen;
  while (true) {
    seen.push_back(cloud_->NextRequest());
    if (seen.back().value("aborted", false)) break;
  }
  const json& aborted = seen.back();
  EXPECT_EQ(aborted["procedure"], "/ostrel.v1.DatasetService/BatchDeleteAssets");
  ASSERT_EQ(aborted["request"]["assetIds"].size(), 100u);
  // Position 100 is the first id of the second batch, which shows that the aborted request is that
  // batch and not another.
  EXPECT_EQ(aborted["request"]["assetIds"][0], ids[100]);

  // The engine still serves the app, and the canceled call sent nothing more meanwhile.
  json later = Call("UpdateDatasetFiles", {{"datasetId", kHeld},
                                           {"ids", {{"ids", {ids[0], ids[1]}}}},
                                           {"action", "FILE_ACTION_DELETE"},
                                           {"requestId", Id(0xb8000000, 6)}});
  // A selection smaller than a batch gives two events, the opening one and the one that finishes
  // it.
  EXPECT_EQ(later, json::parse(R"({"events":[{"done":0,"total":2,"failed":0},
      {"done":2,"total":2,"failed":0}]})"));
  // The rest of the log is added to what the loop already took, so the list covers both calls from
  // beginning to end.
  for (json& r : Requests()) seen.push_back(std::move(r));
  auto batches = On(seen, "DatasetService/BatchDeleteAssets");
  // The three are the answered batch, the aborted one and the two files of the later call. A
  // fourth would be the canceled call's last 50 files, sent after it had ended.
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0]["request"]["assetIds"].size(), 100u);
  EXPECT_EQ(batches[0]["status"], 200);
  EXPECT_TRUE(batches[1].value("aborted", false));
  EXPECT_EQ(batches[2]["request"]["assetIds"], json({ids[0], ids[1]}));
  ExpectOrganization(seen);
  // A batch that ended with the call is no failure of the cloud's.
  EXPECT_THAT(peer_->Log(), ::testing::Not(HasSubstr("msg=\"dataset files not changed\" dataset=" +
                                                     std::string(kHeld))));
  EXPECT_TRUE(peer_->running());
}

TEST_F(StudioFilesPeerTest, ReReadingOneFileACallUnderNameBasedIds) {
  std::string request_id = Id(0xb8000000, 4);
  // The failing file stands in the middle, so the third request shows that one failure does not
  // stop the rest.
  std::vector<std::string> ids = {Id(0xb7000000, 1), kFailingFile, Id(0xb7000000, 2)};
  json answer = Call("UpdateDatasetFiles", {{"datasetId", kDocs},
                                            {"ids", {{"ids", ids}}},
                                            {"action", "FILE_ACTION_RETRY_READING"},
                                            {"requestId", request_id}});
  auto requests = Requests();
  // Here an event follows each file, as files are re-read one request at a time. The second event
  // after the opening one already counts the failure, and the last one keeps it.
  EXPECT_EQ(answer, json::parse(R"({"events":[{"done":0,"total":3,"failed":0},
      {"done":1,"total":3,"failed":0},{"done":2,"total":3,"failed":1},{"done":3,"total":3,"failed":1}]})"));
  auto retries = On(requests, "AutomationService/RetryOcrJob");
  ASSERT_EQ(retries.size(), 3u);
  // The namespace is the call's request id and the name is the file's id. The same call repeated
  // thus gives the same id for the same file, and two files in one call get different ids.
  for (size_t i = 0; i < ids.size(); ++i) {
    // python3's own version 5 UUIDs judge ours.
    Ran v5 = Shell("/usr/bin/python3 -c 'import uuid; print(uuid.uuid5(uuid.UUID(\"" + request_id +
                   "\"), \"" + ids[i] + "\"))'");
    ASSERT_EQ(v5.status, 0) << v5.output;
    // Python's print ends its line with a newline, so the engine's id gets one too before the
    // comparison.
    EXPECT_EQ(retries[i]["request"]["requestId"].get<std::string>() + "\n", v5.output);
    EXPECT_EQ(retries[i]["request"]["assetId"], ids[i]);
    EXPECT_FALSE(retries[i]["request"].contains("pageIndices"));
  }
  ExpectOrganization(requests);

  // An empty request id cannot serve as a namespace for the ids of the files, so the call is
  // refused before its opening event and before anything goes to the cloud.
  json refused = Call("UpdateDatasetFiles", {{"datasetId", kDocs},
                                             {"ids", {{"ids", ids}}},
                                             {"action", "FILE_ACTION_RETRY_READING"},
                                             {"requestId", ""}});
  EXPECT_EQ(refused["code"], "InvalidArgument") << refused;
  EXPECT_TRUE(refused["events"].empty());
  EXPECT_TRUE(OfStudio(Requests()).empty());
}

TEST_F(StudioFilesPeerTest, ReReadingEstimatesAThousandFilesARequest) {
  json ids = json::array();
  // At a thousand files a request, 2500 need two full requests and a half one, so the cut in the
  // middle and the remainder are both covered.
  for (int i = 0; i < 2500; ++i) ids.push_back(Id(0xb9000000, i));
  auto answers = Calls(
      json::array({{{"method", "PreviewRetryReading"},
                    {"request", {{"datasetId", kDocs}, {"ids", {{"ids", ids}}}}}},
                   {{"method", "PreviewRetryReading"}, {"request", {{"datasetId", kDocs}}}}}));
  auto requests = Requests();
  EXPECT_EQ(answers[0], json::parse(R"({"ok":{"fileCount":2500,"creditUnits":"7500"}})"));
  // With nothing selected both totals are zero, and the JSON form leaves zeros out, so the answer
  // is an empty object.
  EXPECT_EQ(answers[1], json::parse(R"({"ok":{}})"));
  auto previews = On(requests, "AutomationService/PreviewRetryOcr");
  // All three requests stem from the first call; the preview without a selection is answered
  // without asking the cloud.
  ASSERT_EQ(previews.size(), 3u);
  EXPECT_EQ(previews[0]["request"]["assetIds"].size(), 1000u);
  EXPECT_EQ(previews[1]["request"]["assetIds"].size(), 1000u);
  EXPECT_EQ(previews[2]["request"]["assetIds"].size(), 500u);
  EXPECT_EQ(previews[2]["request"]["assetIds"][499], ids[2499]);
  ExpectOrganization(requests);
}

TEST_F(StudioFilesPeerTest, DocumentPagesListedAndCorrected) {
  std::string file = Id(0xba000000, 1);
  auto answers = Calls(json::array(
      {{{"method", "ListDocumentPages"},
        {"request", {{"datasetId", kDocs}, {"fileId", file}, {"cursor", "5"}}}},
       {{"method", "UpdateDocumentPage"},
        {"request",
         {{"datasetId", kDocs}, {"fileId", file}, {"index", 2}, {"markdown", "# Fixed"}}}}}));
  auto requests = Requests();
  ASSERT_TRUE(answers[0].contains("ok")) << answers[0];
  ASSERT_EQ(answers[0]["ok"]["pages"].size(), 1u);
  EXPECT_EQ(answers[0]["ok"]["pages"][0]["index"], 7);  // the stand-in's page 6 answers page 7
  EXPECT_EQ(answers[0]["ok"]["nextCursor"], "6");
  EXPECT_EQ(answers[1], json::parse(R"({"ok":{"page":{"index":2,"markdown":"saved: # Fixed"}}})"));
  auto listed = On(requests, "AutomationService/ListDocumentPages");
  ASSERT_EQ(listed.size(), 1u);
  // Document pages come ten at a time, fewer than the fifty files of a dataset page, and the app's
  // cursor goes on unchanged.
  EXPECT_EQ(listed[0]["request"]["pagination"], json({{"cursor", "5"}, {"limit", 10}}));
  EXPECT_EQ(listed[0]["request"]["assetId"], file);
  auto updated = On(requests, "AutomationService/UpdateDocumentPage");
  ASSERT_EQ(updated.size(), 1u);
  EXPECT_EQ(updated[0]["request"]["pageIndex"], 2);
  ExpectOrganization(requests);
}

TEST_F(StudioFilesPeerTest, AnOpenedFileIsAByteEqualOwnerOnlyCopy) {
  fs::path opened = peer_->dir() / "temp" / "files";
  // The cases with a name must give a copy equal to the served file. Those with an empty name must
  // give the listed error and leave nothing on disk.
  struct Case {
    int file;
    std::string want;  // the copy's name; empty: refused
    std::string served, code, message;
  } cases[] = {
      {1, "a.png", "a.png"},
      {9, "x.png", "a.png"},     // "../../x" stays inside its folder
      {12, "run.bin", "a.png"},  // a type that names a program opens as nothing
      {10, "big.png", "file-exact"},
      {11, "", "", "Internal", "the engine could not complete the request"},
      {8, "", "", "Internal", "the engine could not complete the request"},  // a redirect
  };
  json calls = json::array();
  for (const auto& c : cases) {
    calls.push_back({{"method", "OpenDatasetFile"},
                     {"request", {{"datasetId", kImages}, {"fileId", File(c.file)}}}});
  }
  // The foreign file is added after the table because its answer is checked by itself, through
  // answers.back().
  calls.push_back({{"method", "OpenDatasetFile"},
                   {"request", {{"datasetId", kImages}, {"fileId", kForeignFile}}}});
  auto answers = Calls(calls);
  auto requests = Requests();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(File(c.file));
    if (c.want.empty()) {
      EXPECT_EQ(answers[i], json({{"code", c.code}, {"message", c.message}}));
      // Not even the file's own folder may remain after a refusal, so a partial copy cannot be
      // mistaken for an opened file.
      EXPECT_FALSE(fs::exists(opened / File(c.file)));
      continue;
    }
    std::string path = (opened / File(c.file) / c.want).string();
    EXPECT_EQ(answers[i], json({{"ok", {{"path", path}}}}));
    // Both sides are read from disk and compared by digest, which keeps a failure message short
    // even for the 64 MiB file.
    EXPECT_EQ(Sha256(studio::testing::ReadAll(path)),
              Sha256(studio::testing::ReadAll(files_->path(c.served))));
    // Permissions are checked at every level, the copy at 0600 and its folder at 0700, with the
    // common parent folder after the loop.
    EXPECT_EQ(Mode(path), 0600u);
    EXPECT_EQ(Mode((opened / File(c.file)).string()), 0700u);
  }
  EXPECT_EQ(Mode(opened.string()), 0700u);
  EXPECT_EQ(answers.back(),
            json({{"code", "NotFound"}, {"message", "the file is not in the dataset"}}));
  EXPECT_FALSE(fs::exists(opened / kForeignFile));
  ExpectOrganization(requests);
}

TEST_F(StudioFilesPeerTest, AReviewFileWithItsImageWithinTheLimit) {
  // The seven calls go from plain pictures through the size limit to the refusals. The last asks
  // for File(1) through the document dataset, where a file that does exist still has to be
  // answered as not there.
  auto answers = Calls(json::array({
      {{"method", "GetReviewFile"}, {"request", {{"datasetId", kImages}, {"fileId", File(1)}}}},
      {{"method", "GetReviewFile"}, {"request", {{"datasetId", kImages}, {"fileId", File(4)}}}},
      {{"method", "GetReviewFile"}, {"request", {{"datasetId", kImages}, {"fileId", File(10)}}}},
      {{"method", "GetReviewFile"}, {"request", {{"datasetId", kImages}, {"fileId", File(11)}}}},
      {{"method", "GetReviewFile"}, {"request", {{"datasetId", kImages}, {"fileId", File(8)}}}},
      {{"method", "GetReviewFile"}, {"request", {{"datasetId", kImages}, {"fileId", File(13)}}}},
      {{"method", "GetReviewFile"}, {"request", {{"datasetId", kDocs}, {"fileId", File(1)}}}},
  }));
  auto requests = Requests();
  ASSERT_TRUE(answers[0].contains("ok"))
      << answers[0] << "\n" << json(requests).dump() << "\n" << peer_->Log();
  const json& png = answers[0]["ok"];
  EXPECT_EQ(png["file"]["name"], "a.png");
  EXPECT_EQ(png["annotations"].size(), 2u);
  EXPECT_EQ(png["width"], 40);
  EXPECT_EQ(png["height"], 30);
  EXPECT_EQ(png["imageType"], files_->FileType("a.png"));
  EXPECT_EQ(png["pictures"]["image"]["sha256"],
            Sha256(studio::testing::ReadAll(files_->path("a.png"))));
  EXPECT_EQ(answers[1]["ok"]["imageType"], files_->FileType("d.webp"));
  // This picture is exactly at the limit of 67,108,864 bytes and comes through whole.
  EXPECT_EQ(answers[2]["ok"]["pictures"]["image"]["size"], kFileLimit);
  // On the review screen the picture is the point of the call, so a read that fails makes the call
  // fail. On the dataset page the same kind of failure just leaves out the thumbnail.
  json unreadable = {{"code", "Unavailable"}, {"message", "the image could not be read"}};
  EXPECT_EQ(answers[3], unreadable);  // one byte over
  EXPECT_EQ(answers[4], unreadable);  // a redirect
  EXPECT_EQ(answers[5], json({{"code", "FailedPrecondition"},
                              {"message", "image_not_ready: the image is not ready"}}));
  EXPECT_EQ(answers[6],
            json({{"code", "NotFound"}, {"message", "the file is not in the dataset"}}));
  // The file without an image address has its annotations left unread.
  for (const auto& r : On(requests, "DatasetService/ListAnnotations")) {
    EXPECT_NE(r["request"]["assetId"], File(13));
  }
  ExpectOrganization(requests);
}

TEST_F(StudioFilesPeerTest, AReviewOpensTheDatasetsFilesInOrder) {
  // The third call mixes two locked files, e1 and e2, with three readable ones, to see which error
  // the app gets when several lookups fail in one call.
  auto answers = Calls(json::array({
      {{"method", "GetReview"},
       {"request",
        {{"datasetId", kImages}, {"fileIds", {File(3), kForeignFile, kUnknownFile, File(1)}}}}},
      {{"method", "GetReviewFile"},
       {"request", {{"datasetId", kImages}, {"fileId", kUnknownFile}}}},
      {{"method", "GetReview"},
       {"request",
        {{"datasetId", kImages},
         {"fileIds",
          {File(1), "b2000000-0000-4000-8000-0000000000e1", File(2),
           "b2000000-0000-4000-8000-0000000000e2", File(3)}}}}},
      {{"method", "GetReview"}, {"request", {{"datasetId", kDocs}, {"fileIds", {File(1)}}}}},
      {{"method", "GetReview"}, {"request", {{"datasetId", kImages}, {"fileIds", json::array()}}}},
  }));
  auto requests = Requests();
  ASSERT_TRUE(answers[0].contains("ok")) << answers[0];
  // The ids asked for were 3, foreign, unknown, 1. The answer keeps that order and leaves the two
  // middle ones out without an error.
  EXPECT_EQ(
      answers[0]["ok"]["files"],
      json::parse(R"([{"id":")" + File(3) + R"(","name":"c.gif","status":"REVIEW_STATUS_PENDING"},
                            {"id":")" +
                  File(1) + R"(","name":"a.png","status":"REVIEW_STATUS_PENDING"}])"));
  EXPECT_EQ(answers[0]["ok"]["labels"][0]["name"], "car");
  EXPECT_EQ(answers[0]["ok"]["dataset"]["kind"], "DATASET_KIND_IMAGE");
  // A file the cloud does not know is not in the dataset.
  EXPECT_EQ(answers[1],
            json({{"code", "NotFound"}, {"message", "the file is not in the dataset"}}));
  // Both refusals are joined; the app hears the earlier file's code and text.
  EXPECT_EQ(answers[2], json({{"code", "PermissionDenied"},
                              {"message", "asset_locked: the file e1 is locked"}}));
  EXPECT_EQ(answers[3],
            json({{"code", "FailedPrecondition"},
                  {"message", "not_image_dataset: only image datasets can be reviewed"}}));
  EXPECT_EQ(answers[4]["code"], "InvalidArgument");
  size_t lookups = On(requests, "DatasetService/GetAsset").size();
  // Four lookups for the first call, one for the single file and five for the third call. The five
  // show that a refusal of one file does not stop the lookups of the others.
  EXPECT_EQ(lookups, 4u + 1u + 5u);  // none for the document dataset
  ExpectOrganization(requests);
}

TEST_F(StudioFilesPeerTest, SegmentationAtAClick) {
  // Three requests: clicks with a positive and a negative one, a box on the file without an
  // object, and a negative click alone.
  auto answers = Calls(json::array({
      {{"method", "SegmentAtPoint"},
       {"request",
        {{"datasetId", kImages},
         {"fileId", File(1)},
         {"requestId", Id(0xbb000000, 1)},
         {"clicks", {{{"x", 3.5}, {"y", 4}}, {{"x", 1}, {"y", 1}, {"negative", true}}}}}}},
      {{"method", "SegmentAtPoint"},
       {"request",
        {{"datasetId", kImages},
         {"fileId", kEmptySegmentFile},
         {"requestId", Id(0xbb000000, 2)},
         {"box", {{"x", 1}, {"y", 1}, {"width", 2}, {"height", 2}}}}}},
      {{"method", "SegmentAtPoint"},
       {"request",
        {{"datasetId", kImages},
         {"fileId", File(1)},
         {"requestId", Id(0xbb000000, 3)},
         {"clicks", {{{"x", 1}, {"y", 1}, {"negative", true}}}}}}},
  }));
  auto requests = Requests();
  // An object without a box comes back with a box of zeros.
  EXPECT_EQ(
      answers[0],
      json::parse(R"({"ok":{"polygon":{"points":[1,2,3,4,5,6]},"box":{},"confidence":0.875}})"));
  EXPECT_EQ(answers[1], json::parse(R"({"ok":{}})"));
  // A negative click takes something away from a selection, and alone it has nothing to take away
  // from. The engine refuses it itself, as the count of two cloud calls below confirms.
  EXPECT_EQ(answers[2]["code"], "InvalidArgument");
  auto asked = On(requests, "AutomationService/SegmentAtPoint");
  ASSERT_EQ(asked.size(), 2u);
  // The click without a negative mark goes out without the field, because false is the default.
  // Values such as 3.5 are exact in binary, so comparing them as JSON is reliable.
  EXPECT_EQ(asked[0]["request"]["points"],
            json::parse(R"([{"x":3.5,"y":4},{"x":1,"y":1,"negative":true}])"));
  EXPECT_EQ(asked[0]["request"]["requestId"], Id(0xbb000000, 1));
  EXPECT_EQ(asked[0]["request"]["assetId"], File(1));
  EXPECT_EQ(asked[1]["request"]["box"], json({{"x", 1}, {"y", 1}, {"width", 2}, {"height", 2}}));
  ExpectOrganization(requests);
}

TEST_F(StudioFilesPeerTest, SavingAReviewInItsPasses) {
  json box = {{"x", 1}, {"y", 1}, {"width", 2}, {"height", 2}};
  // One call carries one of each kind of change and a verdict. The deletion list also names an id
  // that is not on the file, which must not make the save fail.
  json saved =
      Call("SaveReview",
           {{"datasetId", kImages},
            {"fileId", File(1)},
            {"added", {{{"requestId", Id(0xbc000000, 1)}, {"labelId", kLabel}, {"box", box}}}},
            {"changed", {{{"id", kBoxAnnotation}, {"labelId", Id(0xbd000000, 1)}}}},
            {"deleted", {kPolygonAnnotation, Id(0xbe000000, 1)}},
            {"status", "REVIEW_STATUS_APPROVED"}});
  auto requests = Requests();
  ASSERT_TRUE(saved.contains("ok")) << saved;
  EXPECT_EQ(saved["ok"]["file"]["id"], File(1));
  EXPECT_EQ(saved["ok"]["annotations"].size(), 2u);  // as the cloud holds them after the save
  auto created = On(requests, "DatasetService/CreateAnnotation");
  ASSERT_EQ(created.size(), 1u);
  // The whole message is compared. The engine adds the manual source itself, and the app's request
  // id is passed on unchanged.
  EXPECT_EQ(created[0]["request"], json({{"assetId", File(1)},
                                         {"labelId", kLabel},
                                         {"boundingBox", box},
                                         {"source", "ANNOTATION_SOURCE_MANUAL"},
                                         {"requestId", Id(0xbc000000, 1)}}));
  auto updated = On(requests, "DatasetService/UpdateAnnotation");
  ASSERT_EQ(updated.size(), 1u);
  // A change that gives a label alone is sent without a shape, so the request does not touch the
  // annotation's box.
  EXPECT_EQ(updated[0]["request"],
            json({{"annotationId", kBoxAnnotation}, {"labelId", Id(0xbd000000, 1)}}));
  auto deleted = On(requests, "DatasetService/DeleteAnnotation");
  ASSERT_EQ(deleted.size(), 1u);  // the id not on the file is skipped
  EXPECT_EQ(deleted[0]["request"]["annotationId"], kPolygonAnnotation);
  auto status = On(requests, "DatasetService/BatchUpdateAssetReviewStatus");
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0]["request"]["reviewStatus"], "ASSET_REVIEW_STATUS_APPROVED");
  // The verdict uses the batch procedure with a list of one file, as the dataset page does for
  // many.
  EXPECT_EQ(status[0]["request"]["assetIds"], json::array({File(1)}));
  EXPECT_EQ(On(requests, "DatasetService/GetAsset").size(), 2u);  // before and after
  ExpectOrganization(requests);
}

TEST_F(StudioFilesPeerTest, ASaveThatCannotCompleteWritesNothingOrStopsAtTheFailure) {
  json box = {{"x", 1}, {"y", 1}, {"width", 2}, {"height", 2}};
  // 10002 numbers make 5001 points, two numbers over the limit of 10000. The count is even and the
  // values finite, so the length is the one thing wrong with it.
  json long_polygon = {{"points", std::vector<float>(10002, 1.0f)}};
  auto answers = Calls(json::array({
      // A change of an annotation of another file.
      {{"method", "SaveReview"},
       {"request",
        {{"datasetId", kImages},
         {"fileId", File(1)},
         {"added", {{{"requestId", Id(0xbc000000, 2)}, {"labelId", kLabel}, {"box", box}}}},
         {"changed", {{{"id", Id(0xbf000000, 1)}, {"box", box}}}}}}},
      // A new annotation without a shape, after one that could be made.
      {{"method", "SaveReview"},
       {"request",
        {{"datasetId", kImages},
         {"fileId", File(1)},
         {"added",
          {{{"requestId", Id(0xbc000000, 3)}, {"labelId", kLabel}, {"box", box}},
           {{"requestId", Id(0xbc000000, 4)}, {"labelId", kLabel}}}}}}},
      // A polygon longer than the cloud takes.
      {{"method", "SaveReview"},
       {"request",
        {{"datasetId", kImages},
         {"fileId", File(1)},
         {"changed", {{{"id", kBoxAnnotation}, {"polygon", long_polygon}}}}}}},
      // The second of three creations fails: the first stays, nothing else is written.
      {{"method", "SaveReview"},
       {"request",
        {{"datasetId", kImages},
         {"fileId", File(1)},
         {"added",
          {{{"requestId", Id(0xbc000000, 5)}, {"labelId", kLabel}, {"box", box}},
           {{"requestId", Id(0xbc000000, 6)}, {"labelId", kFailingLabel}, {"box", box}},
           {{"requestId", Id(0xbc000000, 7)}, {"labelId", kLabel}, {"box", box}}}},
         {"changed", {{{"id", kBoxAnnotation}, {"box", box}}}},
         {"deleted", {kPolygonAnnotation}},
         {"status", "REVIEW_STATUS_REJECTED"}}}},
      // Pending is no verdict the app may give.
      {{"method", "SaveReview"},
       {"request",
        {{"datasetId", kImages}, {"fileId", File(1)}, {"status", "REVIEW_STATUS_PENDING"}}}},
  }));
  auto requests = Requests();
  // The first three saves are refused for what they contain, before anything is written. In the
  // first two, the valid new annotation in the same request is not created either.
  EXPECT_EQ(answers[0],
            json({{"code", "NotFound"}, {"message", "the annotation is not on the file"}}));
  EXPECT_EQ(answers[1], json({{"code", "InvalidArgument"},
                              {"message", "a new annotation needs a box or a polygon"}}));
  EXPECT_EQ(answers[2], json({{"code", "InvalidArgument"},
                              {"message", "a polygon takes at most 10000 finite numbers"}}));
  EXPECT_EQ(answers[3], json({{"code", "FailedPrecondition"},
                              {"message", "label_archived: the label is archived"}}));
  EXPECT_EQ(answers[4]["code"], "InvalidArgument");
  auto created = On(requests, "DatasetService/CreateAnnotation");
  // Both creations belong to the fourth save, as their request ids 5 and 6 show. Ids 2 and 3 from
  // the refused saves are absent, and so is 7, which came after the failure.
  ASSERT_EQ(created.size(), 2u);
  EXPECT_EQ(created[0]["request"]["requestId"], Id(0xbc000000, 5));
  EXPECT_EQ(created[1]["request"]["requestId"], Id(0xbc000000, 6));
  // Changes, deletions and the verdict come after the creations, so a failed creation keeps all of
  // them from the cloud, and the file does not get a verdict for a half-saved review.
  EXPECT_TRUE(On(requests, "DatasetService/UpdateAnnotation").empty());
  EXPECT_TRUE(On(requests, "DatasetService/DeleteAnnotation").empty());
  EXPECT_TRUE(On(requests, "DatasetService/BatchUpdateAssetReviewStatus").empty());
  ExpectOrganization(requests);
}

// The review's file list straight over the stand-in, for what the app cannot see through the
// socket: every refusal kept in the join, in the order of the ids, and a call that ended before
// its reads failing rather than coming back short.
TEST_F(StudioFilesPeerTest, ReviewFilesJoinEveryRefusalAndAnEndedCallFails) {
  // The client asks for a token with each use of its credentials. A fixed one will do here, as the
  // call goes past the engine and its sign-in.
  struct FixedToken : cloud::Credentials {
    base::Result<std::string> Token(const base::Context&) override { return std::string("t"); }
  };
  auto client =
      cloud::New({.api = cloud_->base_url(), .credentials = std::make_shared<FixedToken>()});
  ASSERT_TRUE(client) << client.error().Message();
  account::OrgStudio org{client->Datasets(),
                         client->Training(),
                         client->Automation(),
                         client->Billing(),
                         client->Exports(),
                         client->Sharing(),
                         kOrg,
                         *client};
  // The organization travels in the context, from which the client takes its header. In the other
  // tests the engine does this; a direct call has to do it itself.
  base::Context ctx = cloud::WithOrganization(base::Context::Background(), kOrg);
  // The locked file e2 stands before e1, the reverse of their numbers, so the order of the joined
  // errors can be told apart from a sorted one.
  std::vector<std::string> ids = {"b2000000-0000-4000-8000-0000000000e2", File(1),
                                  "b2000000-0000-4000-8000-0000000000e1", kUnknownFile};
  auto refused = studio::ReviewFiles(ctx, org, kImages, ids);
  ASSERT_FALSE(refused);
  // Two of the four ids are refused. File(1) is found, and the unknown file counts as not in the
  // dataset, so neither adds an error.
  EXPECT_EQ(refused.error().joined().size(), 2u);
  EXPECT_EQ(refused.error().Message(),
            "permission_denied: asset_locked: the file e2 is locked\n"
            "permission_denied: asset_locked: the file e1 is locked");

  // The context is canceled before the call begins. Without a check for that, a list whose lookups
  // did not run could look like one whose files are not in the dataset.
  auto [ended, cancel] = base::WithCancel(ctx);
  cancel();
  auto none = studio::ReviewFiles(ended, org, kImages, {File(1), File(3)});
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(base::kCanceled)) << none.error().Message();
  (void)Requests();
}

// An engine nobody signed in to: every procedure of these screens is refused before any call.
TEST_F(StudioFilesPeerTest, SignedOutEveryProcedureIsRefusedWithoutACloudCall) {
  // A second engine under its own name, because the suite's engine is signed in and the other
  // tests need it to stay so.
  testing::EnginePeer signed_out(PeerOptions("studio-files-signed-out"));
  signed_out.Configure("http://127.0.0.1:1/issuer", cloud_->base_url());
  ASSERT_NO_FATAL_FAILURE(signed_out.Start());
  std::string file = File(1);
  json box = {{"x", 1}, {"y", 1}, {"width", 2}, {"height", 2}};
  // Some requests leave out fields their procedure would otherwise need, such as the page's index.
  // The answer must still be the one about signing in, which puts that check before the others.
  json calls = json::array({
      {{"method", "ListDatasetFiles"}, {"request", {{"datasetId", kImages}}}},
      {{"method", "UpdateDatasetFiles"},
       {"request",
        {{"datasetId", kImages},
         {"ids", {{"ids", {file}}}},
         {"action", "FILE_ACTION_APPROVE"},
         {"requestId", Id(0xb8000000, 9)}}}},
      {{"method", "PreviewRetryReading"}, {"request", {{"datasetId", kImages}}}},
      {{"method", "ListDocumentPages"}, {"request", {{"datasetId", kDocs}, {"fileId", file}}}},
      {{"method", "UpdateDocumentPage"}, {"request", {{"datasetId", kDocs}, {"fileId", file}}}},
      {{"method", "OpenDatasetFile"}, {"request", {{"datasetId", kImages}, {"fileId", file}}}},
      {{"method", "GetReview"}, {"request", {{"datasetId", kImages}, {"fileIds", {file}}}}},
      {{"method", "GetReviewFile"}, {"request", {{"datasetId", kImages}, {"fileId", file}}}},
      {{"method", "SegmentAtPoint"},
       {"request",
        {{"datasetId", kImages},
         {"fileId", file},
         {"requestId", Id(0xbb000000, 9)},
         {"box", box}}}},
      {{"method", "SaveReview"}, {"request", {{"datasetId", kImages}, {"fileId", file}}}},
  });
  // The steps of Calls are repeated here because that helper writes to and runs the suite's engine
  // and not this one.
  std::string script = (signed_out.dir() / "calls.json").string();
  std::ofstream(script) << json{{"signIn", false}, {"calls", calls}}.dump();
  Ran ran = signed_out.Run({script});
  ASSERT_EQ(ran.status, 0) << ran.output;
  std::istringstream lines(ran.output);
  size_t n = 0;
  // The counter moves with the lines and picks the call that an answer belongs to. It outlives the
  // loop, so the check after it catches a client that printed too little, which the loop alone
  // would let pass.
  for (std::string line; std::getline(lines, line); ++n) {
    SCOPED_TRACE(calls[n]["method"]);
    json answer = json::parse(line);
    EXPECT_EQ(answer["code"], "Unauthenticated");
    EXPECT_EQ(answer["message"], "sign in with your Ostrel AI account");
  }
  EXPECT_EQ(n, calls.size());
  signed_out.Stop();
  EXPECT_TRUE(OfStudio(Requests()).empty());
}

}  // namespace
}  // namespace ostrel::engine

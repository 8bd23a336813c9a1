// The Studio tools as the agent runs them, against the stand-in cloud: the requests they send
// under the organization, the JSON the model reads, and refusals for records of another
// organization.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/run.h"
#include "base/context.h"
#include "cloud/client.h"
#include "standin.h"
#include "studio/toolset.h"

namespace ostrel::studio {
namespace {

using json = nlohmann::json;

// The organization that the fixture's turns run in, and the one Seen expects in the header of each
// request it reads. The constants after it pick situations by id: the same tool called with
// another dataset or file id gets another answer, so a changed id changes what a test covers.
constexpr char kOrg[] = "6f0b2c1e-3a4d-4e5f-8a9b-0c1d2e3f4a5b";
constexpr char kDataset[] = "1c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f";
// The auto-annotate run of this dataset is asked for and there is none, which lets a test see the
// key left out of the answer.
constexpr char kNoRunDataset[] = "3c4d5e6f-7081-4293-a4b5-c6d7e8f90a12";
constexpr char kForeignDataset[] = "4d5e6f70-8192-43a4-b5c6-d7e8f90a1b23";
// Its label pages do not run out within the tests, so a read of its labels ends at the tool's own
// limit and not at the last page.
constexpr char kEndlessLabelsDataset[] = "5e6f7081-92a3-44b5-86d7-e8f90a1b2c34";
// Listing its files yields a file that belongs to another dataset, which the tool has to notice in
// the cloud's answer.
constexpr char kMixedDataset[] = "6f708192-a3b4-45c6-97e8-f90a1b2c3d45";
constexpr char kForeignFile[] = "708192a3-b4c5-46d7-a8f9-0a1b2c3d4e56";
// Its annotations span three pages, so each tool that reads them all sends ListAnnotations three
// times. The request counts of the annotation tests rest on this.
constexpr char kPagedFile[] = "2b3c4d5e-6f70-4182-93a4-b5c6d7e8f901";
// A two-page PDF without annotations or a text extraction job to show. Reading its annotations
// takes a single request, unlike kPagedFile.
constexpr char kFile[] = "0d9c8b7a-6f5e-4d3c-9b2a-1f0e9d8c7b6a";
constexpr char kModel[] = "a3b4c5d6-e7f8-4901-8b1c-3d4e5f607182";
constexpr char kForeignModel[] = "8192a3b4-c5d6-47e8-b9fa-1b2c3d4e5f67";
constexpr char kRun[] = "b4c5d6e7-f809-4a12-9c2d-4e5f60718293";
// A run that can be read but belongs to a model other than kModel, so a tool must compare the
// run's model with the one named.
constexpr char kStrayRun[] = "92a3b4c5-d6e7-48f9-8a0b-2c3d4e5f6078";
constexpr char kRunningExport[] = "a3b4c5d6-e7f8-4901-8a1b-3c4d5e6f7081";
// The dataset that the stand-in's exports belong to.
constexpr char kExportsDataset[] = "00000000-0000-4000-8000-000000000002";

// The arguments text with $DS and $FILE replaced.
std::string Args(std::string text, std::string_view dataset = kDataset,
                 std::string_view file = kFile) {
  // Replaces every occurrence, so one id can fill several keys of the same arguments. The values
  // need not match the placeholder's name: some tests put a model or a version id in through $DS
  // and $FILE.
  for (auto [from, to] :
       {std::pair<std::string_view, std::string_view>{"$DS", dataset}, {"$FILE", file}}) {
    // The search starts again at the front after each replacement and ends when no placeholder is
    // left. That needs values that do not contain their own placeholder, since such a value would
    // be found again forever.
    for (size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), to);
  }
  return text;
}

// Appends whole strings, so a character of several bytes stays intact: Repeat("é", 3) is three
// code points in six bytes of UTF-8. With n = 0 the result is empty.
std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

class FixedToken : public cloud::Credentials {
 public:
  base::Result<std::string> Token(const base::Context&) override { return "studio-token"; }
};

// Local files by id, as the index would name them; any other id is not one of them.
class NamedSourceFiles : public SourceFiles {
 public:
  explicit NamedSourceFiles(std::map<std::string, std::string> names) : names_(std::move(names)) {}
  // Counts the question before looking the id up, so ids that are not found are counted too.
  // AskUploadRefusesFilesItCannotName relies on this to see that all three of its ids were asked
  // about.
  base::Result<std::string> Name(const base::Context&, const std::string& id) override {
    ++asked_;
    auto it = names_.find(id);
    if (it == names_.end()) return base::Fail("No such file here.");
    return it->second;
  }
  int asked() const { return asked_; }

 private:
  // Not changed after construction, so lookups made at the same time only read it.
  std::map<std::string, std::string> names_;
  // Atomic so that the count stays exact if a tool asks for several names from different threads.
  std::atomic<int> asked_ = 0;
};

class StudioToolsTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so the request log carries over from one test to
  // the next.
  static void SetUpTestSuite() { cloud_ = new peers::StandIn(); }
  static void TearDownTestSuite() {
    delete cloud_;
    cloud_ = nullptr;
  }

  // The options of a turn in kOrg over the stand-in.
  ToolsetOptions Options() {
    auto client = cloud::New({.api = cloud_->base_url(),
                              .credentials = std::make_shared<FixedToken>(),
                              .desktop_version = "1.2.3"});
    // GoogleTest's ASSERT macros work only in functions that return void, which is why this is an
    // EXPECT.
    EXPECT_TRUE(client.has_value());
    // Takes sources_ as it is at this moment. A test that wants ask_upload must set sources_
    // before it builds the toolset.
    return {.cloud = *client, .organization = kOrg, .sources = sources_};
  }

  // Builds the toolset of a fresh turn. Without a decision the model is free to ask anew; with
  // one, the turn starts with the user's answer to an earlier call: an approval fills prefetch, a
  // refusal leaves prefetch empty and puts a note in context.
  agent::Toolset Tools(std::optional<agent::Decision> decision = std::nullopt) {
    ToolsetOptions o = Options();
    o.decision = std::move(decision);
    return Toolset(std::move(o));
  }

  // Runs the tool of `set` as the agent does.
  static base::Result<agent::ToolResult> Run(
      const agent::Toolset& set, std::string_view name, const std::string& arguments,
      const base::Context& ctx = base::Context::Background()) {
    // Looks the tool up by name among the deferred ones. bind puts the turn into the context, and
    // without it the tool fails with kErrNoTurn, as SharedToolsCallInTheirTurnsOrganization shows.
    for (const auto& tool : set.deferred) {
      if (tool.definition.name == name) return tool.execute(set.bind(ctx), arguments);
    }
    // A misspelled or absent tool fails the test here, and the returned error keeps the caller
    // from working with a result that does not exist.
    ADD_FAILURE() << "no tool " << name;
    return base::Fail("no tool");
  }

  // Runs the tool of `set`, so that calls share the toolset's request ids; the call's error
  // fails the test.
  agent::ToolResult CallIn(const agent::Toolset& set, std::string_view name,
                           const std::string& arguments,
                           const base::Context& ctx = base::Context::Background()) {
    auto result = Run(set, name, arguments, ctx);
    // GoogleTest evaluates the streamed text only when the check fails, so error() is not reached
    // for a result that holds a value.
    EXPECT_TRUE(result.has_value()) << name << ": " << result.error().Message();
    // An empty result lets the test run on after an error: its later checks then fail with their
    // own messages instead of the test crashing here.
    return result.value_or(agent::ToolResult{});
  }

  // Each call is a turn of its own, so two equal calls made through here send different request
  // ids. Use CallIn with one set where the ids must repeat.
  agent::ToolResult Call(std::string_view name, const std::string& arguments) {
    return CallIn(Tools(), name, arguments);
  }

  // The call fails with the invalid-arguments error and sends nothing.
  void ExpectInvalid(std::string_view name, const std::string& arguments) {
    // Uses Run because CallIn would report the expected error as a failure of the test.
    auto r = Run(Tools(), name, arguments);
    // Ends this helper when the call unexpectedly succeeded, since there is then no error to
    // inspect. The test that called the helper still goes on.
    ASSERT_FALSE(r.has_value()) << arguments;
    EXPECT_TRUE(r.error().Is(llm::kErrInvalidToolArguments)) << arguments;
    ExpectNothingSent();
  }

  // The next request the stand-in sees is the marker's own.
  void ExpectNothingSent() {
    // An absence cannot be waited for, so a marker call is sent and must be the next request in
    // the log. If a tool had sent, say, a GetDataset that nobody read, that request would come out
    // first and the comparison would fail. Requests already expected must be read before this is
    // called; afterwards the marker itself has been read too.
    Call("list_datasets", "{}");
    EXPECT_EQ(Seen(1)[0]["procedure"], "/ostrel.v1.DatasetService/ListDatasets");
  }

  // The procedures and requests the stand-in answered since the last look.
  std::vector<json> Seen(size_t n) {
    std::vector<json> seen;
    // Each request must carry kOrg and have been answered with 200. Requests that the cloud
    // refuses, or that belong to another organization, have to be read with NextRequest instead.
    // With n = 0 nothing is read or checked.
    for (size_t i = 0; i < n; ++i) {
      json r = cloud_->NextRequest();
      EXPECT_EQ(r["headers"].value("ostrel-organization", ""), kOrg) << r["procedure"];
      EXPECT_EQ(r["status"], 200) << r.dump();
      seen.push_back(r);
    }
    return seen;
  }

  // The procedures of the next n requests, without the service's package.
  std::vector<std::string> Procedures(size_t n) {
    // Goes through Seen, so the organization and the status of each request are checked here as
    // well.
    std::vector<std::string> names;
    for (const json& r : Seen(n)) {
      // Cuts the eleven characters of the package prefix: "/ostrel.v1.DatasetService/GetAsset"
      // becomes "DatasetService/GetAsset". The service name stays, which keeps equally named
      // methods of two services apart.
      names.push_back(r["procedure"].get<std::string>().substr(std::string("/ostrel.v1.").size()));
    }
    return names;
  }

  // Owned by the suite: created in SetUpTestSuite, deleted in TearDownTestSuite and shared by all
  // tests in between.
  static peers::StandIn* cloud_;
  // The local files an upload card may propose; none: no upload card.
  std::shared_ptr<SourceFiles> sources_;
};

peers::StandIn* StudioToolsTest::cloud_ = nullptr;

// A count the cloud does not give is left out, while a count of zero is shown: "No counts" has
// neither files nor pending_review, "Empty" has both as 0. The model can so tell unknown from
// none.
TEST_F(StudioToolsTest, ListDatasetsShowsEachDatasetView) {
  auto r = Call("list_datasets", R"({"cursor": "c1"})");
  EXPECT_EQ(r.content,
            R"({"datasets":[{"id":"00000000-0000-4000-8000-000000000001","name":"No counts",)"
            R"("type":"image"},{"id":"00000000-0000-4000-8000-000000000002","name":"Empty",)"
            R"("type":"document","files":0,"pending_review":0}]})");
  // An empty failure code marks success. Refusals that the model should read come back as results
  // with a code, not as errors of the call.
  EXPECT_EQ(r.failure_code, "");
  auto seen = Seen(1);
  EXPECT_EQ(seen[0]["procedure"], "/ostrel.v1.DatasetService/ListDatasets");
  // The whole request is compared, so a field sent by accident would fail as much as a missing
  // one. The cursor is passed on as given, with a page size of 50.
  EXPECT_EQ(seen[0]["request"], json::parse(std::string(R"({"organizationId":")") + kOrg +
                                            R"(","pagination":{"cursor":"c1","limit":50}})"));
}

// The tools are built once and shared by every turn: each call runs in the organization of the
// turn that makes it, even when turns of two organizations alternate, and a call outside any
// turn runs nowhere.
TEST_F(StudioToolsTest, SharedToolsCallInTheirTurnsOrganization) {
  // Differs from kOrg so that the header of each request tells which turn the call ran in.
  constexpr char kOther[] = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  agent::Toolset mine = Tools();
  ToolsetOptions other = Options();
  other.organization = kOther;
  agent::Toolset theirs = Toolset(std::move(other));
  const std::string args = std::string(R"({"dataset_id":")") + kDataset + R"("})";
  // Coming back to the first set after using the other shows that the organization is taken from
  // the turn of each call. An organization remembered from the last toolset built, or from the
  // first call made, would give a wrong header in one of the three rounds.
  for (const agent::Toolset* set : {&theirs, &mine, &theirs}) {
    std::string org = set == &mine ? kOrg : kOther;
    auto r = Run(*set, "get_dataset", args);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    // The record read is checked against the turn's organization: a call in the wrong one
    // would be refused as outside it.
    EXPECT_EQ(r->failure_code, "") << r->content;
    // Read directly because Seen insists on kOrg, and two of the three calls run in the other
    // organization.
    json seen = cloud_->NextRequest();
    EXPECT_EQ(seen["procedure"], "/ostrel.v1.DatasetService/GetDataset");
    EXPECT_EQ(seen["headers"].value("ostrel-organization", ""), org);
  }
  const agent::Tool* list = nullptr;
  // Fetches the tool itself, since Run would bind the context before executing and the next step
  // needs a context without a turn.
  for (const auto& tool : mine.deferred) {
    if (tool.definition.name == "list_datasets") list = &tool;
  }
  ASSERT_NE(list, nullptr);
  // The arguments are valid, so the missing turn is what makes the call fail. It fails as an error
  // of the call and not as a result for the model.
  auto unbound = list->execute(base::Context::Background(), "{}");
  ASSERT_FALSE(unbound.has_value());
  EXPECT_TRUE(unbound.error().Is(kErrNoTurn));
  ExpectNothingSent();
}

// The include list is treated as a set: "labels" given twice is read once, the unknown "other" is
// ignored, and labels come before exports although exports were asked for first. That makes three
// requests: the dataset, its labels and its exports.
TEST_F(StudioToolsTest, GetDatasetReadsWhatIsIncludedOnceInItsOwnOrder) {
  auto r = Call("get_dataset", std::string(R"({"dataset_id":")") + kDataset +
                                   R"(","include":["exports","labels","labels","other"]})");
  // The dataset's name keeps its <, & and > as they are. A JSON writer that escapes them for HTML
  // would break this comparison.
  EXPECT_EQ(r.content,
            std::string(R"({"dataset":{"id":")") + kDataset +
                R"(","name":"Cars <&>","type":"image","files":12,"pending_review":3},)"
                R"("labels":[{"id":"00000000-0000-4000-8000-000000000007","name":"car",)"
                R"("color":"#e6194b","annotations":40}],)"
                R"("exports":[{"id":"00000000-0000-4000-8000-000000000009","format":"coco",)"
                R"("status":"succeeded","expires_at":"2025-12-31T00:00:00Z"}]})");
  auto seen = Seen(3);
  EXPECT_EQ(seen[0]["procedure"], "/ostrel.v1.DatasetService/GetDataset");
  EXPECT_EQ(seen[1]["procedure"], "/ostrel.v1.DatasetService/ListLabels");
  // Labels are read in pages of 100 and exports in pages of 50. LabelsStopAfterTheLimit counts its
  // requests by this page size.
  EXPECT_EQ(seen[1]["request"]["pagination"]["limit"], 100);
  EXPECT_EQ(seen[2]["procedure"], "/ostrel.v1.ExportService/ListExports");
  EXPECT_EQ(seen[2]["request"]["pagination"]["limit"], 50);
}

// The run is asked for but does not exist, so its key is missing from the answer with no error in
// its place. Versions are read first although the list names them second.
TEST_F(StudioToolsTest, GetDatasetWithVersionsAndNoRun) {
  auto r = Call("get_dataset", std::string(R"({"dataset_id":")") + kNoRunDataset +
                                   R"(","include":["auto_annotate","versions"]})");
  EXPECT_EQ(r.content,
            std::string(R"({"dataset":{"id":")") + kNoRunDataset +
                R"(","name":"Cars <&>","type":"image","files":12,"pending_review":3},)"
                R"("versions":[{"id":"00000000-0000-4000-8000-000000000008","version":1,)"
                R"("status":"succeeded","captured_at":"2025-12-30","files":12,"labels":0,)"
                R"("annotations":0,"approved_files":0,"approved_labels":0}]})");
  auto seen = Seen(3);
  EXPECT_EQ(seen[1]["procedure"], "/ostrel.v1.DatasetService/ListDatasetSnapshots");
  EXPECT_EQ(seen[2]["procedure"], "/ostrel.v1.AutomationService/GetAutoAnnotateRunForDataset");
}

// The parts beyond the dataset itself cost requests, and without include none of them is sent.
TEST_F(StudioToolsTest, GetDatasetWithoutIncludeMakesOneCall) {
  auto r = Call("get_dataset", std::string(R"({"dataset_id":")") + kDataset + R"("})");
  EXPECT_TRUE(json::parse(r.content).contains("dataset"));
  EXPECT_EQ(Seen(1)[0]["procedure"], "/ostrel.v1.DatasetService/GetDataset");
  ExpectNothingSent();
}

// At 100 labels a page, the limit of 1000 is reached after ten pages. With the read of the dataset
// before them that makes eleven requests, and the marker shows that no further page is fetched.
TEST_F(StudioToolsTest, LabelsStopAfterTheLimit) {
  auto r = Call("get_dataset", std::string(R"({"dataset_id":")") + kEndlessLabelsDataset +
                                   R"(","include":["labels"]})");
  EXPECT_EQ(json::parse(r.content)["labels"].size(), 1000u);
  auto seen = Seen(11);
  // The first label page, at index 1, needs no cursor, so the tenth, at index 10, carries the
  // ninth cursor handed out.
  EXPECT_EQ(seen[10]["request"]["pagination"]["cursor"], "9");
  ExpectNothingSent();
}

// The dataset is read first and its organization compared with the turn's. On a mismatch the
// labels asked for are not requested and nothing of the record read reaches the model, just the
// error.
TEST_F(StudioToolsTest, ADatasetOfAnotherOrganizationIsOutsideScope) {
  auto r = Call("get_dataset",
                std::string(R"({"dataset_id":")") + kForeignDataset + R"(","include":["labels"]})");
  EXPECT_EQ(r.failure_code, "outside_scope");
  EXPECT_EQ(r.content,
            R"({"error":"This item does not belong to the dataset or organization named. Look )"
            R"(it up again in the dataset."})");
  EXPECT_EQ(Seen(1)[0]["procedure"], "/ostrel.v1.DatasetService/GetDataset");
}

TEST_F(StudioToolsTest, TheCloudsRefusalBecomesAFailureCode) {
  // The stand-in judges requests by the schema: a dataset id that is no UUID breaks it.
  auto r = Call("get_dataset", R"({"dataset_id":"nope"})");
  // The id is a string and so passes the tool's own check of its arguments. The cloud's refusal
  // then becomes a result the model can read, made of the cloud's code and message.
  EXPECT_EQ(r.failure_code, "rejected");
  EXPECT_EQ(r.content,
            R"({"error":"Ostrel Cloud refused the call: invalid_request: the request breaks )"
            R"(the schema's rules"})");
  // The refused request is in the log too, with a status that Seen would reject, so it is read
  // directly.
  EXPECT_EQ(cloud_->NextRequest()["status"], 400);
}

// Unknown keys are refused by each tool as an error of the call, unlike the refusals that come
// back as results with a failure code. The agent can thus tell a malformed call from one that
// Studio turned down.
TEST_F(StudioToolsTest, InvalidArgumentsStayTheCallsError) {
  agent::Toolset set = Tools();
  for (const auto& tool : set.deferred) {
    // Bound to a turn so that the unknown key is what fails here and not a missing turn.
    auto r = tool.execute(set.bind(base::Context::Background()), R"({"unknown_key": 1})");
    ASSERT_FALSE(r.has_value()) << tool.definition.name;
    EXPECT_TRUE(r.error().Is(llm::kErrInvalidToolArguments));
  }
  ExpectNothingSent();
}

// For annotated, false is a filter of its own: it asks for files with no annotation, true for
// files with at least one. A tool that treated false like a missing value would send no filter in
// the first case. Review statuses are passed on as given, with the repeated one kept.
TEST_F(StudioToolsTest, ListDatasetFilesSendsItsFilters) {
  struct Case {
    std::string arguments;
    json request;  // what ListAssets carries beside the organization and the dataset
    std::string content;
  };
  // The one file that both answers contain, so the cases differ just in what follows the list: a
  // total or a cursor.
  const std::string file =
      R"({"id":"00000000-0000-4000-8000-000000000014","name":"a.png","mime_type":"image/png",)"
      R"("review_status":"pending_review"})";
  // In the first case the total is 0 beside a list of one file, so the figure is taken from the
  // cloud's answer and not counted from the files. It is shown although it is zero, while the
  // second answer has no total and shows none.
  const Case cases[] = {
      {Args(R"({"dataset_id":"$DS","name":"counted","annotated":false,)"
            R"("review_status":["approved","approved"]})"),
       {{"nameQuery", "counted"},
        {"hasAnnotations", "ASSET_ANNOTATION_PRESENCE_NONE"},
        {"reviewStatuses", {"ASSET_REVIEW_STATUS_APPROVED", "ASSET_REVIEW_STATUS_APPROVED"}},
        {"pagination", {{"limit", 50}}}},
       R"({"files":[)" + file + R"(],"total":0})"},
      {Args(R"({"dataset_id":"$DS","annotated":true,"cursor":"c2",)"
            R"("label_ids":["00000000-0000-4000-8000-000000000007"]})"),
       {{"hasAnnotations", "ASSET_ANNOTATION_PRESENCE_AT_LEAST_ONE"},
        {"labelIds", {"00000000-0000-4000-8000-000000000007"}},
        {"pagination", {{"cursor", "c2"}, {"limit", 50}}}},
       R"({"files":[)" + file + R"(],"next_cursor":"next"})"},
  };
  for (const auto& c : cases) {
    auto r = Call("list_dataset_files", c.arguments);
    EXPECT_EQ(r.content, c.content);
    // The organization and the dataset are the same in each case and are added here, so the
    // comparison covers the complete request.
    json want = c.request;
    want["organizationId"] = kOrg;
    want["datasetId"] = kDataset;
    auto seen = Seen(1);
    EXPECT_EQ(seen[0]["procedure"], "/ostrel.v1.DatasetService/ListAssets");
    EXPECT_EQ(seen[0]["request"], want);
  }
}

// One file of another dataset spoils the whole page: the answer holds just the error, without the
// files that would have been in order.
TEST_F(StudioToolsTest, ListDatasetFilesRefusesAFileOfAnotherDataset) {
  auto r = Call("list_dataset_files", Args(R"({"dataset_id":"$DS"})", kMixedDataset));
  EXPECT_EQ(r.failure_code, "outside_scope");
  EXPECT_EQ(json::parse(r.content).size(), 1u);
  // Reads the request of the refused call, since ExpectInvalid needs an empty log for its marker.
  Seen(1);
  // A status word the tool does not know is refused before anything is sent. Passed over in
  // silence, it would list files without the filter the model asked for.
  ExpectInvalid("list_dataset_files", Args(R"({"dataset_id":"$DS","review_status":["done"]})"));
}

// Five requests: the file, three pages of annotations and the text extraction job. The repeated
// "annotations" adds no second round, "unknown" is ignored, and the extraction is read last
// although it is named first.
TEST_F(StudioToolsTest, GetDatasetFileReadsWhatIsIncludedOnce) {
  auto r = Call("get_dataset_file",
                Args(R"({"dataset_id":"$DS","file_id":"$FILE","include":["text_extraction",)"
                     R"("annotations","annotations","unknown"]})",
                     kDataset, kPagedFile));
  EXPECT_EQ(r.failure_code, "");
  // Metadata, annotations and the state of the extraction do not count as outside text. The text
  // of a page does, as ReadDocumentPagePagesByCodePoints shows, and that decides whether later
  // calls in the turn need the user's approval.
  EXPECT_FALSE(r.third_party);
  EXPECT_TRUE(r.images.empty());
  json read = json::parse(r.content);
  EXPECT_EQ(read["file"]["name"], "scan.pdf");
  // The annotations of all three pages are joined in one list.
  ASSERT_EQ(read["annotations"].size(), 8u);
  EXPECT_NE(r.content.find(R"({"id":"00000000-0000-4000-8000-0000000003e8","label_id":)"
                           R"("00000000-0000-4000-8000-000000000007","bounding_box":{"x":0,"y":0,)"
                           R"("width":10,"height":20},"source":"ai","confidence":0.75,)"
                           R"("model_version":"detector-3"})"),
            std::string::npos)
      << r.content;
  // Confidence and model version are left out where an annotation has none: the object ends right
  // after its source.
  EXPECT_NE(r.content.find(R"("polygon":[0,0,1,0,1,1],"source":"ai"})"), std::string::npos);
  // Of two pages one is done and one failed, and the list names just the page that is not
  // finished, with its error.
  EXPECT_NE(r.content.find(R"("text_extraction":{"status":"partial","processed_pages":1,)"
                           R"("total_pages":2,"failed_pages":1,"unfinished_pages":[{)"
                           R"("page_index":1,"status":"failed","error":"blank"}]}})"),
            std::string::npos)
      << r.content;
  auto seen = Seen(5);
  EXPECT_EQ(seen[0]["procedure"], "/ostrel.v1.DatasetService/GetAsset");
  EXPECT_EQ(seen[1]["procedure"], "/ostrel.v1.DatasetService/ListAnnotations");
  // The third annotation page, which follows the file and the first two pages. Its cursor comes
  // from the page before it.
  EXPECT_EQ(seen[3]["request"]["pagination"]["cursor"], "page-3");
  EXPECT_EQ(seen[4]["procedure"], "/ostrel.v1.AutomationService/GetOcrJobForAsset");
}

// Annotations and a text extraction that do not exist leave no key behind, but an image asked for
// a PDF is explained with a note. The call still succeeds, so one part that cannot be given does
// not cost the model the rest.
TEST_F(StudioToolsTest, GetDatasetFileLeavesOutWhatIsNotThere) {
  auto r =
      Call("get_dataset_file", Args(R"({"dataset_id":"$DS","file_id":"$FILE",)"
                                    R"("include":["annotations","text_extraction","image"]})"));
  EXPECT_EQ(r.content,
            std::string(R"({"file":{"id":")") + kFile +
                R"(","name":"scan.pdf","mime_type":"application/pdf",)"
                R"("review_status":"unannotated","pages":2},"note":"The file is not an image."})");
  EXPECT_TRUE(r.images.empty());
  Seen(3);
  // The file is compared with the dataset named in the call, and one read is enough to refuse it.
  auto foreign = Call("get_dataset_file",
                      Args(R"({"dataset_id":"$DS","file_id":"$FILE"})", kDataset, kForeignFile));
  EXPECT_EQ(foreign.failure_code, "outside_scope");
  Seen(1);
}

// A read returns at most 16000 code points, and each page here has 40000. From offset 0 it goes on
// to 16000; from 32000 it returns the last 8000 and ends at 40000. An offset exactly at the end
// gives an empty text with has_more false, not an error.
TEST_F(StudioToolsTest, ReadDocumentPagePagesByCodePoints) {
  struct Case {
    int page;
    int64_t offset;
    // Counted in code points, not bytes: the é takes two bytes in UTF-8, so a tool that cut by
    // bytes would return about half the text.
    size_t code_points;
    int64_t next;
    bool more;
  };
  const Case cases[] = {
      {5, 0, 16000, 16000, true},
      {5, 32000, 8000, 40000, false},
      {0, 40000, 0, 40000, false},
  };
  for (const auto& c : cases) {
    auto r = Call("read_document_page",
                  Args(R"({"dataset_id":"$DS","file_id":"$FILE","page_index":)" +
                       std::to_string(c.page) + R"(,"offset":)" + std::to_string(c.offset) + "}"));
    // Text taken from a document counts as outside text. Calls that spend credits ask for the
    // user's approval once the turn is marked so.
    EXPECT_TRUE(r.third_party);
    json read = json::parse(r.content);
    EXPECT_EQ(read["page_index"], c.page);
    // Each page's text starts with its own number, followed by é. At offset 0 the expected text is
    // therefore the digit and 15999 é, and at a later offset é alone, which shows both that the
    // right page came back and that the offset was applied.
    std::string want = c.offset == 0 ? std::to_string(c.page) + Repeat("é", c.code_points - 1)
                                     : Repeat("é", c.code_points);
    EXPECT_EQ(read["text"], want);
    EXPECT_EQ(read["next_offset"], c.next);
    EXPECT_EQ(read["has_more"], c.more);
    // The tool asks for a single page and reaches it by the cursor of the page before it, so page
    // 5 is fetched with cursor "4" and no earlier page is read.
    json request = Seen(1)[0]["request"];
    EXPECT_EQ(request["pagination"]["limit"], 1);
    // Page 0 has no page before it, so the cursor must be absent. A cursor worked out as page
    // minus one would read "-1".
    if (c.page == 0) {
      EXPECT_FALSE(request["pagination"].contains("cursor"));
    } else {
      EXPECT_EQ(request["pagination"]["cursor"], std::to_string(c.page - 1));
    }
  }
}

TEST_F(StudioToolsTest, ReadDocumentPageRefusals) {
  // One code point beyond the last valid offset of 40000, which the test above reads as an empty
  // text. The page has to be read to know its length, so the refusal costs one request.
  auto past = Call("read_document_page",
                   Args(R"({"dataset_id":"$DS","file_id":"$FILE","page_index":1,"offset":40001})"));
  EXPECT_EQ(past.failure_code, "invalid_arguments");
  EXPECT_EQ(past.content, R"({"error":"The offset is past the end of the page's text."})");
  Seen(1);
  // A page without text is told apart from a bad offset: the code is not_found, and the message
  // leaves open that the text may still come.
  auto missing =
      Call("read_document_page", Args(R"({"dataset_id":"$DS","file_id":"$FILE","page_index":6})"));
  EXPECT_EQ(missing.failure_code, "not_found");
  EXPECT_EQ(missing.content, R"({"error":"The document has no text for this page yet."})");
  Seen(1);
}

// The list of models is joined with the base models that a training can start from, which takes a
// second request. The model's cursor goes to the list of models, whose next cursor is returned.
TEST_F(StudioToolsTest, GetModelsListsModelsWithTheBaseModels) {
  auto r = Call("get_models", R"({"cursor":"c"})");
  EXPECT_EQ(r.content,
            R"({"models":[{"id":"00000000-0000-4000-8000-000000000028","name":"Cars",)"
            R"("task":"detect","latest_run":{"id":"00000000-0000-4000-8000-000000000029",)"
            R"("status":"succeeded"},"versions":1}],"next_cursor":"models-2",)"
            R"("base_models":[{"id":"base-s","name":"Small"}],"default_base_model_id":"base-s"})");
  auto seen = Seen(2);
  EXPECT_EQ(seen[0]["procedure"], "/ostrel.v1.TrainingService/ListTrainingModels");
  EXPECT_EQ(seen[0]["request"]["pagination"], json::parse(R"({"cursor":"c","limit":50})"));
  EXPECT_EQ(seen[1]["procedure"], "/ostrel.v1.TrainingService/ListTrainingBaseModels");
  EXPECT_EQ(seen[1]["request"]["task"], "TRAINING_MODEL_TASK_DETECT");
}

// With a model_id the cursor belongs to the runs: the request for versions carries just its limit,
// the one for runs the cursor "r". The next_cursor in the answer likewise continues the runs.
TEST_F(StudioToolsTest, GetModelsReadsOneModelWithItsVersionsAndRuns) {
  auto r = Call("get_models", std::string(R"({"model_id":")") + kModel + R"(","cursor":"r"})");
  // The second version has neither a base model nor metrics, and both keys are left out of it.
  EXPECT_EQ(r.content,
            std::string(R"({"model":{"id":")") + kModel +
                R"(","name":"Cars","task":"detect"},"versions":[{"id":)"
                R"("00000000-0000-4000-8000-00000000002a","version":1,"run_id":)"
                R"("00000000-0000-4000-8000-000000000029","base_model_id":"base-s","metrics":)"
                R"({"step":9,"values":{"loss":0.25,"map50":0.5}}},{"id":)"
                R"("00000000-0000-4000-8000-00000000002b","version":2,"run_id":)"
                R"("00000000-0000-4000-8000-00000000002c"}],"runs":[{"id":)"
                R"("00000000-0000-4000-8000-000000000029","dataset_id":)"
                R"("00000000-0000-4000-8000-000000000002","version_id":)"
                R"("00000000-0000-4000-8000-000000000008","version":1,"status":"succeeded",)"
                R"("step":9,"charged_credits":4.5}],"next_cursor":"runs-2"})");
  auto seen = Seen(3);
  EXPECT_EQ(seen[0]["procedure"], "/ostrel.v1.TrainingService/GetTrainingModel");
  EXPECT_EQ(seen[1]["procedure"], "/ostrel.v1.TrainingService/ListTrainingModelVersions");
  EXPECT_EQ(seen[1]["request"]["pagination"], json::parse(R"({"limit":50})"));
  EXPECT_EQ(seen[2]["procedure"], "/ostrel.v1.TrainingService/ListTrainingRuns");
  EXPECT_EQ(seen[2]["request"]["pagination"], json::parse(R"({"cursor":"r","limit":50})"));
}

// A run_id beside the model_id narrows the read to one run in one request. The cursor has nothing
// to page through then and is ignored, not refused.
TEST_F(StudioToolsTest, GetModelsReadsOneRunWithItsSettingsAndMetrics) {
  auto r = Call("get_models", std::string(R"({"model_id":")") + kModel + R"(","run_id":")" + kRun +
                                  R"(","cursor":"ignored"})");
  EXPECT_EQ(r.content,
            std::string(R"({"run":{"id":")") + kRun +
                R"(","dataset_id":"00000000-0000-4000-8000-000000000002","version_id":)"
                R"("00000000-0000-4000-8000-000000000008","version":1,"status":"running",)"
                R"("phase":"training","step":5,"config":{"base_model_id":"base-s","epochs":10,)"
                R"("batch_size":4,"seed":7,"validation_percent":20},"metrics":[{"step":4,)"
                R"("values":{"loss":0.5}},{"step":5,"values":{"a":2,"b":1,"loss":0.25}}]}})");
  auto seen = Seen(1);
  EXPECT_EQ(seen[0]["procedure"], "/ostrel.v1.TrainingService/GetTrainingRun");
}

// A run without its model is refused before any request. A foreign model and a run of another
// model are found out by reading them once, since the ids alone do not show where they belong.
TEST_F(StudioToolsTest, GetModelsRefusals) {
  struct Case {
    std::string arguments;
    size_t requests;
    std::string code;
  };
  const Case cases[] = {
      {std::string(R"({"run_id":")") + kRun + R"("})", 0, "invalid_arguments"},
      {std::string(R"({"model_id":")") + kForeignModel + R"("})", 1, "outside_scope"},
      {std::string(R"({"model_id":")") + kModel + R"(","run_id":")" + kStrayRun + R"("})", 1,
       "outside_scope"},
  };
  for (const auto& c : cases) {
    auto r = Call("get_models", c.arguments);
    EXPECT_EQ(r.failure_code, c.code) << c.arguments;
    Seen(c.requests);
  }
  EXPECT_EQ(Call("get_models", std::string(R"({"run_id":")") + kRun + R"("})").content,
            R"({"error":"A run is read with its model_id."})");
  ExpectNothingSent();
}

// Entries are handled in the order given: one without an id is created, one with an id is changed.
// "bus" and "van" give no colour and get two different ones, while "red" keeps its own. The
// dataset and its labels are read first, which makes six requests with the four writes.
TEST_F(StudioToolsTest, SaveLabelsCreatesWithTheNextColoursAndChanges) {
  // Held for the whole test because the request ids belong to the turn: a second toolset would
  // send others.
  agent::Toolset set = Tools();
  const std::string args = Args(
      R"({"dataset_id":"$DS","labels":[{"name":"bus"},{"id":"00000000-0000-4000-8000-000000000007",)"
      R"("name":"auto"},{"name":"van"},{"name":"red","color":"#ff0000"}]})");
  auto r = CallIn(set, "save_labels", args);
  // The changed label shows the colour "unset" because its request carries just the name. A colour
  // filled in by the tool would have overwritten the one the label has.
  EXPECT_EQ(r.content,
            R"({"labels":[{"id":"00000000-0000-4000-8000-000000000032","name":"bus",)"
            R"("color":"#3cb44b","annotations":0},{"id":"00000000-0000-4000-8000-000000000007",)"
            R"("name":"auto","color":"unset","annotations":0},{"id":)"
            R"("00000000-0000-4000-8000-000000000032","name":"van","color":"#f58231",)"
            R"("annotations":0},{"id":"00000000-0000-4000-8000-000000000032","name":"red",)"
            R"("color":"#ff0000","annotations":0}]})");
  auto seen = Seen(6);
  EXPECT_EQ(seen[1]["procedure"], "/ostrel.v1.DatasetService/ListLabels");
  EXPECT_EQ(seen[2]["procedure"], "/ostrel.v1.DatasetService/CreateLabel");
  EXPECT_EQ(seen[3]["request"], json::parse(R"({"labelId":"00000000-0000-4000-8000-000000000007",)"
                                            R"("name":"auto"})"));
  // The id of the first creation, which the repeats below are compared with. Its 36 characters are
  // the length of a UUID in text form.
  std::string first = seen[2]["request"]["requestId"];
  EXPECT_EQ(first.size(), 36u);
  // Two creations in one call must not share an id, or the second could be taken for a repeat of
  // the first.
  EXPECT_NE(first, seen[4]["request"]["requestId"]);
  // The same call in the same turn sends the same ids; another turn, others.
  CallIn(set, "save_labels", args);
  // The repeated call sends its six requests again, so the creation of "bus" is once more at index
  // 2.
  EXPECT_EQ(Seen(6)[2]["request"]["requestId"], first);
  Call("save_labels", args);
  EXPECT_NE(Seen(6)[2]["request"]["requestId"], first);
}

// An empty list is refused without a request. A stray id is found only when its turn comes: the
// label before it is already created, and the call stops there without undoing it.
TEST_F(StudioToolsTest, SaveLabelsRefusals) {
  auto none = Call("save_labels", Args(R"({"dataset_id":"$DS","labels":[]})"));
  EXPECT_EQ(none.content, R"({"error":"Give at least one label."})");
  auto stray = Call("save_labels", Args(R"({"dataset_id":"$DS","labels":[{"name":"a"},)"
                                        R"({"id":"00000000-0000-4000-8000-000000000999"}]})"));
  EXPECT_EQ(stray.failure_code, "outside_scope");
  auto seen = Seen(3);  // the label saved before the stray one stays saved
  EXPECT_EQ(seen[2]["procedure"], "/ostrel.v1.DatasetService/CreateLabel");
  ExpectNothingSent();
}

// The request id follows from what the call means and not from its text: the second call spaces
// its JSON differently and still sends the same id. A model that repeats itself in one turn so
// repeats a request instead of asking for a second version.
TEST_F(StudioToolsTest, CreateDatasetVersionKeepsOneRequestIdPerDataset) {
  agent::Toolset set = Tools();
  const std::string args = Args(R"({"dataset_id":"$DS"})");
  auto r = CallIn(set, "create_dataset_version", args);
  EXPECT_EQ(r.content,
            R"({"version":{"id":"00000000-0000-4000-8000-000000000033","version":2,)"
            R"("status":"pending","files":0,"labels":0,"annotations":0,"approved_files":0,)"
            R"("approved_labels":0}})");
  auto seen = Seen(2);
  EXPECT_EQ(seen[1]["procedure"], "/ostrel.v1.DatasetService/CreateDatasetSnapshot");
  CallIn(set, "create_dataset_version", Args(R"({ "dataset_id" : "$DS" })"));
  EXPECT_EQ(Seen(2)[1]["request"]["requestId"], seen[1]["request"]["requestId"]);
}

// The tool's words are translated for the cloud: the format becomes an enum name and the version
// id goes out as snapshotId. A format outside the known ones is refused before the dataset is
// read.
TEST_F(StudioToolsTest, CreateExportOfAVersion) {
  auto r = Call("create_export", Args(R"({"dataset_id":"$DS","format":"markdown_zip",)"
                                      R"("version_id":"00000000-0000-4000-8000-000000000008"})"));
  EXPECT_EQ(r.content,
            R"({"export":{"id":"00000000-0000-4000-8000-000000000034","format":"markdown_zip",)"
            R"("status":"pending","version_id":"00000000-0000-4000-8000-000000000008"}})");
  auto seen = Seen(2);
  EXPECT_EQ(seen[1]["request"]["format"], "EXPORT_FORMAT_MARKDOWN_ZIP");
  EXPECT_EQ(seen[1]["request"]["snapshotId"], "00000000-0000-4000-8000-000000000008");
  EXPECT_EQ(seen[1]["request"]["requestId"].get<std::string>().size(), 36u);
  ExpectInvalid("create_export", Args(R"({"dataset_id":"$DS","format":"zip"})"));
}

// The tool takes one of two pairs of ids. Both pairs together, or half of each, are refused
// without a request, since the tool could not tell which item was meant.
TEST_F(StudioToolsTest, GetDownloadLink) {
  struct Case {
    std::string arguments;
    size_t requests;
    std::string content;
    std::string code;
  };
  const std::string pair_sentence =
      R"({"error":"Give dataset_id and export_id, or model_id and version_id."})";
  // Through $DS and $FILE pass whatever ids the case needs: an export id in the first three cases,
  // a model and a version in the fourth. The third asks for an export that does exist, but under a
  // dataset it does not belong to.
  const Case cases[] = {
      {Args(R"({"dataset_id":"$DS","export_id":"$FILE"})", kExportsDataset), 1,
       R"({"url":"https://files.example.com/e.zip"})", ""},
      {Args(R"({"dataset_id":"$DS","export_id":"$FILE"})", kExportsDataset, kRunningExport), 1,
       R"({"error":"The export is running: only a succeeded export that has not expired )"
       R"(downloads."})",
       "not_ready"},
      {Args(R"({"dataset_id":"$DS","export_id":"$FILE"})"), 1,
       R"({"error":"This item does not belong to the dataset or organization named. Look it up )"
       R"(again in the dataset."})",
       "outside_scope"},
      {Args(R"({"model_id":"$DS","version_id":"$FILE"})"), 1,
       R"({"url":"https://files.example.com/m/v1.zip"})", ""},
      {Args(R"({"dataset_id":"$DS","export_id":"$FILE","model_id":"$DS","version_id":"$FILE"})"), 0,
       pair_sentence, "invalid_arguments"},
      {Args(R"({"dataset_id":"$DS","model_id":"$DS"})"), 0, pair_sentence, "invalid_arguments"},
  };
  for (const auto& c : cases) {
    auto r = Call("get_download_link", c.arguments);
    EXPECT_EQ(r.content, c.content) << c.arguments;
    EXPECT_EQ(r.failure_code, c.code) << c.arguments;
    Seen(c.requests);
  }
  ExpectNothingSent();
}

// Creating takes three requests, because the vocabulary is set by a change after the dataset
// exists: create, read the new dataset, then change it. The id of the new dataset, taken from the
// first answer, is used in the last one.
TEST_F(StudioToolsTest, SaveDatasetCreatesThenSetsItsVocabulary) {
  auto r = Call("save_dataset", R"({"name":"Cats","type":"image","vocabulary":"IBAN"})");
  EXPECT_EQ(r.content, R"({"dataset":{"id":"00000000-0000-4000-8000-000000000004","name":"unset",)"
                       R"("description":"unset","type":"","vocabulary":"IBAN"}})");
  auto seen = Seen(3);
  EXPECT_EQ(seen[0]["procedure"], "/ostrel.v1.DatasetService/CreateDataset");
  EXPECT_EQ(seen[0]["request"]["type"], "DATASET_TYPE_IMAGE");
  // A description that was not given is left out and not sent as an empty string, which would mean
  // something else: SaveDatasetChangesOnlyWhatIsGiven sends an empty one on purpose.
  EXPECT_FALSE(seen[0]["request"].contains("description"));
  EXPECT_EQ(seen[0]["request"]["requestId"].get<std::string>().size(), 36u);
  EXPECT_EQ(seen[1]["procedure"], "/ostrel.v1.DatasetService/GetDataset");
  EXPECT_EQ(seen[2]["request"],
            json::parse(std::string(R"({"organizationId":")") + kOrg +
                        R"(","datasetId":"00000000-0000-4000-8000-000000000004",)"
                        R"("vocabulary":"IBAN"})"));
}

// An empty description is a value to be set and is sent, while the name, which was not given, is
// not. Naming the type the dataset already has is accepted and leaves no trace in the request.
TEST_F(StudioToolsTest, SaveDatasetChangesOnlyWhatIsGiven) {
  auto r = Call("save_dataset", Args(R"({"dataset_id":"$DS","type":"image","description":""})"));
  EXPECT_EQ(r.content, std::string(R"({"dataset":{"id":")") + kDataset +
                           R"(","name":"unset","type":"","vocabulary":"unset"}})");
  auto seen = Seen(2);
  EXPECT_EQ(seen[1]["request"],
            json::parse(std::string(R"({"organizationId":")") + kOrg + R"(","datasetId":")" +
                        kDataset + R"(","description":""})"));
}

// A new dataset without its name or type is refused locally. A change of type needs one read to
// learn the present type, and a name already taken is found out by the cloud itself.
TEST_F(StudioToolsTest, SaveDatasetRefusals) {
  struct Case {
    std::string arguments;
    size_t requests;
    std::string code;
    std::string content;
  };
  const Case cases[] = {
      {R"({"name":"Cats"})", 0, "invalid_arguments",
       R"({"error":"A new dataset needs its name and its type."})"},
      {R"({"type":"image"})", 0, "invalid_arguments",
       R"({"error":"A new dataset needs its name and its type."})"},
      {Args(R"({"dataset_id":"$DS","type":"document"})"), 1, "invalid_arguments",
       R"({"error":"A dataset's type does not change: create another dataset instead."})"},
      {R"({"name":"Taken","type":"document"})", 1, "rejected",
       R"({"error":"Ostrel Cloud refused the call: dataset_name_taken: a dataset has this name"})"},
  };
  for (const auto& c : cases) {
    auto r = Call("save_dataset", c.arguments);
    EXPECT_EQ(r.failure_code, c.code) << c.arguments;
    EXPECT_EQ(r.content, c.content) << c.arguments;
    // Read without Seen, since the request with the taken name is refused by the cloud and Seen
    // would insist on status 200.
    for (size_t i = 0; i < c.requests; ++i) cloud_->NextRequest();
  }
  ExpectNothingSent();
}

// All files go out in a single request, in the order given, and the dataset is not read
// beforehand. A word that is no review status and an empty list are both refused before anything
// is sent.
TEST_F(StudioToolsTest, ReviewDatasetFiles) {
  auto r =
      Call("review_dataset_files",
           Args(R"({"dataset_id":"$DS","file_ids":["$FILE","$DS"],"review_status":"approved"})"));
  EXPECT_EQ(r.content, R"({"review_status":"approved","updated":2})");
  auto seen = Seen(1);
  EXPECT_EQ(seen[0]["procedure"], "/ostrel.v1.DatasetService/BatchUpdateAssetReviewStatus");
  EXPECT_EQ(seen[0]["request"]["reviewStatus"], "ASSET_REVIEW_STATUS_APPROVED");
  EXPECT_EQ(seen[0]["request"]["assetIds"], json::parse(Args(R"(["$FILE","$DS"])")));
  ExpectInvalid("review_dataset_files",
                Args(R"({"dataset_id":"$DS","file_ids":["$FILE"],"review_status":"approve"})"));
  ExpectInvalid("review_dataset_files",
                Args(R"({"dataset_id":"$DS","file_ids":[],"review_status":"approved"})"));
}

// Approval takes two turns. In the first the tool reads what it needs to describe the call and
// returns it as pending; in the second the decision carries that call back and prefetch runs it.
TEST_F(StudioToolsTest, CancelTrainingWaitsForTheUserThenCancelsOnce) {
  // Spaced unlike compact JSON on purpose: the pending call must keep the text exactly as the
  // model wrote it, and parsing and writing it again would lose the spaces.
  const std::string args =
      std::string(R"({ "model_id": ")") + kModel + R"(", "run_id": ")" + kRun + R"(" })";
  auto asked = Call("cancel_training", args);
  EXPECT_EQ(asked.content, R"({"status":"waiting for the user's approval"})");
  ASSERT_TRUE(asked.pending.has_value());
  EXPECT_EQ(asked.pending->tool, "cancel_training");
  EXPECT_EQ(asked.pending->title, "Cancel a training");
  EXPECT_EQ(asked.pending->arguments, args);
  // The user is shown the model's name instead of its id, which is one reason why the model is
  // read before asking.
  EXPECT_EQ(asked.pending->target, "Cars");
  EXPECT_TRUE(asked.pending->destructive);
  EXPECT_FALSE(asked.pending->cost.has_value());
  // Asking costs two reads, of the model and of the run, and no cancellation is among them.
  auto looked = Seen(2);
  EXPECT_EQ(looked[1]["procedure"], "/ostrel.v1.TrainingService/GetTrainingRun");
  ExpectNothingSent();

  // The next turn brings the approval: the prefetch cancels, once, without asking.
  agent::Toolset next = Tools(agent::Decision{.call = *asked.pending, .allow = true});
  ASSERT_TRUE(next.prefetch);
  std::vector<agent::ToolResult> prefetched;
  // prefetch picks the tool and its arguments from the decision, and the function passed in runs
  // them in the new turn. Collecting the results shows how often it was called.
  auto status = next.prefetch([&](const agent::Tool& tool, std::string_view arguments) {
    auto r = tool.execute(next.bind(base::Context::Background()), arguments);
    if (r) prefetched.push_back(*r);
    return r;
  });
  ASSERT_TRUE(status.has_value()) << status.error().Message();
  ASSERT_EQ(prefetched.size(), 1u);
  EXPECT_FALSE(prefetched[0].pending.has_value());
  EXPECT_EQ(prefetched[0].content, std::string(R"({"canceled_run_id":")") + kRun + R"("})");
  // The approval does not replace the checks: the model and the run are read again before the
  // cancellation, as things may have changed between the turns.
  auto seen = Seen(3);
  EXPECT_EQ(seen[2]["procedure"], "/ostrel.v1.TrainingService/CancelTrainingRun");
  EXPECT_EQ(seen[2]["request"],
            json::parse(std::string(R"({"organizationId":")") + kOrg + R"(","trainingModelId":")" +
                        kModel + R"(","runId":")" + kRun + R"("})"));
  ExpectNothingSent();

  // The model asking the same in that turn is asked about again.
  auto again = CallIn(next, "cancel_training", args);
  EXPECT_TRUE(again.pending.has_value());
  Seen(2);
  ExpectNothingSent();
}

// A refusal by the user leaves nothing to run. The model learns of it through the context, whose
// text comes from the same DeclinedNote that the agent offers.
TEST_F(StudioToolsTest, ADeclinedCancelRunsNothing) {
  agent::PendingToolCall call{
      .tool = "cancel_training",
      .title = "Cancel a training",
      .arguments = std::string(R"({"model_id":")") + kModel + R"(","run_id":")" + kRun + R"("})",
      .destructive = true,
      .target = "Cars"};
  agent::Toolset next = Tools(agent::Decision{.call = call, .allow = false});
  EXPECT_FALSE(next.prefetch);
  EXPECT_EQ(next.context, agent::DeclinedNote(call));
  ExpectNothingSent();
}

// Both the model and the run are read and found not to belong together, and the call is refused
// before the user is asked. Nobody is asked to approve a call that could not run.
TEST_F(StudioToolsTest, CancelTrainingOfAnotherModelsRunIsOutsideScope) {
  auto r = Call("cancel_training",
                std::string(R"({"model_id":")") + kModel + R"(","run_id":")" + kStrayRun + R"("})");
  EXPECT_EQ(r.failure_code, "outside_scope");
  EXPECT_FALSE(r.pending.has_value());
  Seen(2);
  ExpectNothingSent();
}

// Runs the approved call as the next turn's prefetch does, once.
agent::ToolResult Approved(const agent::Toolset& next,
                           const base::Context& ctx = base::Context::Background()) {
  std::vector<agent::ToolResult> done;
  // The check cannot be an ASSERT in a function that returns a value, so the line after it returns
  // by hand before the empty prefetch would be called.
  EXPECT_TRUE(next.prefetch);
  if (!next.prefetch) return {};
  auto status = next.prefetch([&](const agent::Tool& tool, std::string_view arguments) {
    auto r = tool.execute(next.bind(ctx), arguments);
    if (r) done.push_back(*r);
    return r;
  });
  EXPECT_TRUE(status.has_value()) << status.error().Message();
  // Exactly one run: none would mean that the approval was lost, two that the same deletion or
  // training was sent twice.
  EXPECT_EQ(done.size(), 1u);
  return done.empty() ? agent::ToolResult{} : done[0];
}

// The call waits with reads alone, deletes after the approval, and the approval is then used up:
// the same call by the model in that turn waits again.
TEST_F(StudioToolsTest, DeleteFilesWaitsForTheUserThenDeletesOnce) {
  // Five files, two more than the target names. All five must still appear in the deletion
  // request.
  const std::string ids = Args(
      R"(["$FILE","00000000-0000-4000-8000-0000000000a1","00000000-0000-4000-8000-0000000000a2",)"
      R"("00000000-0000-4000-8000-0000000000a3","00000000-0000-4000-8000-0000000000a4"])");
  const std::string args = Args(R"({"kind":"file","dataset_id":"$DS","ids":)") + ids + "}";
  auto asked = Call("delete_from_studio", args);
  EXPECT_EQ(asked.content, R"({"status":"waiting for the user's approval"})");
  ASSERT_TRUE(asked.pending.has_value());
  EXPECT_EQ(asked.pending->tool, "delete_from_studio");
  EXPECT_EQ(asked.pending->title, "Delete from Studio");
  EXPECT_EQ(asked.pending->arguments, args);
  // The dataset's name, up to three file names and the count of the rest: 5 - 3 gives "+2". Just
  // the named files are read, so asking about many files stays at four requests.
  EXPECT_EQ(asked.pending->target, "Cars <&>: scan.pdf, scan.pdf, scan.pdf, +2");
  EXPECT_TRUE(asked.pending->destructive);
  EXPECT_FALSE(asked.pending->cost.has_value());
  // The dataset and the three named files are read; nothing is deleted.
  auto looked = Seen(4);
  EXPECT_EQ(looked[0]["procedure"], "/ostrel.v1.DatasetService/GetDataset");
  for (int i = 1; i < 4; ++i)
    EXPECT_EQ(looked[i]["procedure"], "/ostrel.v1.DatasetService/GetAsset");
  ExpectNothingSent();

  agent::Toolset next = Tools(agent::Decision{.call = *asked.pending, .allow = true});
  auto done = Approved(next);
  EXPECT_FALSE(done.pending.has_value());
  EXPECT_EQ(done.content, R"({"deleted":"file","ids":)" + ids + "}");
  // The same four reads as before asking, followed by one request that deletes all five files
  // together.
  auto seen = Seen(5);
  EXPECT_EQ(seen[4]["procedure"], "/ostrel.v1.DatasetService/BatchDeleteAssets");
  EXPECT_EQ(seen[4]["request"],
            json::parse(std::string(R"({"organizationId":")") + kOrg + R"(","datasetId":")" +
                        kDataset + R"(","assetIds":)" + ids + "}"));
  ExpectNothingSent();

  // Asked again in that turn, the model's own call waits for the user again.
  auto again = CallIn(next, "delete_from_studio", args);
  EXPECT_TRUE(again.pending.has_value());
  Seen(4);
  ExpectNothingSent();
}

// The same rule as for a declined training, here for the deletion of a whole dataset: no prefetch,
// a note for the model and no request.
TEST_F(StudioToolsTest, ADeclinedDeleteSendsNothing) {
  agent::PendingToolCall call{.tool = "delete_from_studio",
                              .title = "Delete from Studio",
                              .arguments = Args(R"({"kind":"dataset","ids":["$DS"]})"),
                              .destructive = true,
                              .target = "Cars <&>"};
  agent::Toolset next = Tools(agent::Decision{.call = call, .allow = false});
  EXPECT_FALSE(next.prefetch);
  EXPECT_EQ(next.context, agent::DeclinedNote(call));
  ExpectNothingSent();
}

// For each kind the call is asked about and then approved, so both the name shown to the user and
// the request finally sent are checked. A dataset and a model stand on their own, while labels,
// versions and exports are looked up within their dataset.
TEST_F(StudioToolsTest, EachKindNamesItsTargetAndDeletesWithItsOwnCall) {
  const std::string org = kOrg;
  const std::string label = "00000000-0000-4000-8000-000000000007";
  const std::string version = "00000000-0000-4000-8000-000000000008";
  const std::string exported = "00000000-0000-4000-8000-000000000009";
  struct Case {
    std::string arguments;
    std::string target;
    // The requests made to find the name: one for a dataset or a model, two where the item is
    // looked up in its dataset. The approved call makes them again, so the deletion is the request
    // at this index.
    size_t reads;
    std::string procedure;
    std::string request;
  };
  // The dataset case also gives a dataset_id that differs from the id in ids. The request shows
  // that ids decides what is deleted and the extra key is ignored.
  const Case cases[] = {
      {Args(R"({"kind":"dataset","ids":["$DS"],"dataset_id":"$FILE"})"), "Cars <&>", 1,
       "DatasetService/DeleteDataset",
       R"({"organizationId":")" + org + R"(","datasetId":")" + kDataset + R"("})"},
      {Args(R"({"kind":"label","ids":[")" + label + R"("],"dataset_id":"$DS"})"), "Cars <&>: car",
       2, "DatasetService/DeleteLabel", R"({"labelId":")" + label + R"("})"},
      {Args(R"({"kind":"label","ids":[")" + label +
            R"("],"dataset_id":"$DS",)"
            R"("reassign_to_label_id":")" +
            label + R"("})"),
       "Cars <&>: car", 2, "DatasetService/DeleteLabel",
       R"({"labelId":")" + label + R"(","reassignToLabelId":")" + label + R"("})"},
      {Args(R"({"kind":"version","ids":[")" + version + R"("],"dataset_id":"$DS"})"),
       "Cars <&>: v3", 2, "DatasetService/DeleteDatasetSnapshot",
       R"({"organizationId":")" + org + R"(","datasetId":")" + kDataset + R"(","snapshotId":")" +
           version + R"("})"},
      {Args(R"({"kind":"export","ids":[")" + exported + R"("],"dataset_id":"$DS"})",
            kExportsDataset),
       "Cars <&>: COCO", 2, "ExportService/DeleteExport", R"({"exportId":")" + exported + R"("})"},
      {std::string(R"({"kind":"model","ids":[")") + kModel + R"("]})", "Cars", 1,
       "TrainingService/DeleteTrainingModel",
       R"({"organizationId":")" + org + R"(","trainingModelId":")" + kModel + R"("})"},
  };
  for (const auto& c : cases) {
    auto asked = Call("delete_from_studio", c.arguments);
    ASSERT_TRUE(asked.pending.has_value()) << c.arguments << " " << asked.content;
    EXPECT_EQ(asked.pending->target, c.target) << c.arguments;
    Seen(c.reads);
    // Checked between asking and approving, so that a deletion sent too early cannot pass for the
    // approved one.
    ExpectNothingSent();
    auto done = Approved(Tools(agent::Decision{.call = *asked.pending, .allow = true}));
    EXPECT_EQ(json::parse(done.content)["deleted"], json::parse(c.arguments)["kind"]);
    auto seen = Seen(c.reads + 1);
    EXPECT_EQ(seen[c.reads]["procedure"], "/ostrel.v1." + c.procedure) << c.arguments;
    EXPECT_EQ(seen[c.reads]["request"], json::parse(c.request)) << c.arguments;
    ExpectNothingSent();
  }
}

// Each case must be refused without asking the user. Whatever is wrong with the number of ids or a
// missing dataset_id is found without a request; whether an item belongs to the dataset or
// organization takes reads.
TEST_F(StudioToolsTest, DeleteRefusalsAskNothingAndDeleteNothing) {
  const std::string label = "00000000-0000-4000-8000-000000000007";
  // Not among the labels of the dataset. The label to be deleted is valid in that case, so the
  // refusal comes from the label that its annotations would move to.
  const std::string other = "00000000-0000-4000-8000-0000000000b1";
  struct Case {
    std::string arguments;
    size_t requests;
    std::string code;
    std::string content;
  };
  const std::string outside =
      R"({"error":"This item does not belong to the dataset or organization named. Look it up )"
      R"(again in the dataset."})";
  // The same sentence covers no ids at all and two ids of a kind that is deleted one at a time.
  const std::string counted =
      R"({"error":"Give up to 100 files of one dataset, or one item of another kind."})";
  // In the case with two files, three requests are made: the dataset, the first file and then the
  // second, which belongs elsewhere. One file out of place refuses the whole call, and the file
  // that was in order is not deleted either.
  const Case cases[] = {
      {Args(R"({"kind":"file","ids":[],"dataset_id":"$DS"})"), 0, "invalid_arguments", counted},
      {Args(R"({"kind":"dataset","ids":["$DS","$FILE"]})"), 0, "invalid_arguments", counted},
      {Args(R"({"kind":"label","ids":["$FILE"]})"), 0, "invalid_arguments",
       R"({"error":"Give the dataset_id of what to delete."})"},
      {Args(R"({"kind":"dataset","ids":["$DS"]})", kForeignDataset), 1, "outside_scope", outside},
      {Args(R"({"kind":"file","ids":["$DS","$FILE"],"dataset_id":"$DS"})", kDataset, kForeignFile),
       3, "outside_scope", outside},
      {Args(R"({"kind":"label","ids":["$FILE"],"dataset_id":"$DS"})"), 2, "outside_scope", outside},
      {Args(R"({"kind":"label","ids":[")" + label +
            R"("],"dataset_id":"$DS",)"
            R"("reassign_to_label_id":")" +
            other + R"("})"),
       2, "outside_scope", outside},
      {Args(R"({"kind":"export","ids":["$FILE"],"dataset_id":"$DS"})"), 2, "outside_scope",
       outside},
      {std::string(R"({"kind":"model","ids":[")") + kForeignModel + R"("]})", 1, "outside_scope",
       outside},
  };
  for (const auto& c : cases) {
    auto r = Call("delete_from_studio", c.arguments);
    EXPECT_FALSE(r.pending.has_value()) << c.arguments;
    EXPECT_EQ(r.failure_code, c.code) << c.arguments;
    EXPECT_EQ(r.content, c.content) << c.arguments;
    Seen(c.requests);
    ExpectNothingSent();
  }
  // An unknown kind is a bad call of the model's, told once the dataset is read.
  auto r = Run(Tools(), "delete_from_studio",
               Args(R"({"kind":"folder","ids":["$DS"],"dataset_id":"$DS"})"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(llm::kErrInvalidToolArguments));
  Seen(1);
  ExpectNothingSent();
}

// ---- the tools that change one file ----

constexpr char kLabel[] = "00000000-0000-4000-8000-000000000007";
constexpr char kVersion[] = "00000000-0000-4000-8000-000000000008";
// Annotations of kPagedFile, as the stand-in lists them.
constexpr char kBoxAnnotation[] = "00000000-0000-4000-8000-0000000003e8";
constexpr char kPolygonAnnotation[] = "00000000-0000-4000-8000-0000000003e9";
// A dataset of documents, for the refusal that training reads image datasets only.
constexpr char kDocumentDataset[] = "b4c5d6e7-f809-4a1b-8c2d-4e5f60718294";
// A version whose capture has not succeeded, so a training from it is refused as not ready.
constexpr char kRunningVersion[] = "c5d6e7f8-091a-4b2c-9d3e-5f6071829305";
// Retrying its text extraction answers without a job, which the tool shows as null.
constexpr char kNoJobFile[] = "d6e7f809-1a2b-4c3d-8e4f-607182930416";
// An organization without a default chat model. Requests made in it cannot be read with Seen,
// which expects kOrg.
constexpr char kNoChatOrg[] = "e7f8091a-2b3c-4d4e-9f50-718293041527";

// The arguments text with $DS, $FILE, $LABEL, $BOX, $POLY, $VERSION and $MODEL replaced.
std::string With(std::string text, std::string_view dataset = kDataset,
                 std::string_view file = kPagedFile) {
  // Replaces its own placeholders first and leaves $DS and $FILE to Args. Unlike in Args, $FILE
  // stands for kPagedFile by default, because the annotation tests need a file that has
  // annotations; tests about a PDF's pages pass kFile.
  for (auto [from, to] : {std::pair<std::string_view, std::string_view>{"$LABEL", kLabel},
                          {"$BOX", kBoxAnnotation},
                          {"$POLY", kPolygonAnnotation},
                          {"$VERSION", kVersion},
                          {"$MODEL", kModel}}) {
    for (size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), to);
  }
  return Args(std::move(text), dataset, file);
}

// An expected request, parsed so that the order of keys and the spacing do not matter. $DS and
// $FILE take the defaults of With, so a test that uses another file puts its id in by hand.
json Request(std::string text) { return json::parse(With(std::move(text))); }

// The file and its annotations are read before the first write, which takes four requests. Then
// the creations are sent and after them the changes, one request each. Neither adds a question to
// the user, since nothing is deleted.
TEST_F(StudioToolsTest, SaveAnnotationsCreatesAndChangesAtOnce) {
  ToolsetOptions o = Options();
  // With the turn's chat model known, the creations are marked with it and the catalog is not
  // asked. SaveAnnotationsMarksWithTheDefaultChatModel covers a turn without one.
  o.model = "chat-small";
  agent::Toolset set = Toolset(std::move(o));
  // The second creation gives a polygon and a null bounding_box. Null counts as not given, so this
  // is one shape and not two.
  const std::string args = With(
      R"({"dataset_id":"$DS","file_id":"$FILE","create":[{"label_id":"$LABEL","bounding_box":)"
      R"({"x":1.5,"y":2,"width":10,"height":20}},{"label_id":"$LABEL","polygon":[0,0,4,0,4,4],)"
      R"("bounding_box":null}],"update":[{"id":"$POLY","polygon":[1,1,5,1,5,5]},)"
      R"({"id":"$BOX","label_id":"$LABEL"}]})");
  auto r = CallIn(set, "save_annotations", args);
  EXPECT_FALSE(r.pending.has_value());
  EXPECT_EQ(Procedures(4),
            (std::vector<std::string>{"DatasetService/GetAsset", "DatasetService/ListAnnotations",
                                      "DatasetService/ListAnnotations",
                                      "DatasetService/ListAnnotations"}));
  auto writes = Seen(4);
  std::vector<std::string> ids;
  // The two creations come first, each with a request id of its own. The ids are collected because
  // the expected requests and the answer below are built from them.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(writes[i]["procedure"], "/ostrel.v1.DatasetService/CreateAnnotation");
    ids.push_back(writes[i]["request"]["requestId"]);
    EXPECT_EQ(ids.back().size(), 36u);
  }
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_EQ(writes[0]["request"],
            Request(R"({"assetId":"$FILE","labelId":"$LABEL","boundingBox":{"x":1.5,"y":2,)"
                    R"("width":10,"height":20},"source":"ANNOTATION_SOURCE_AI",)"
                    R"("modelVersion":"chat-small","requestId":")" +
                    ids[0] + R"("})"));
  EXPECT_EQ(writes[1]["request"]["polygon"], json::parse(R"({"points":[0,0,4,0,4,4]})"));
  EXPECT_FALSE(writes[1]["request"].contains("boundingBox"));
  EXPECT_EQ(writes[2]["procedure"], "/ostrel.v1.DatasetService/UpdateAnnotation");
  // A change sends just what was given: here the shape and no label, in the next request the label
  // and no shape. Filling in the rest would overwrite what the annotation has.
  EXPECT_EQ(writes[2]["request"],
            Request(R"({"annotationId":"$POLY","polygon":{"points":[1,1,5,1,5,5]}})"));
  EXPECT_EQ(writes[3]["request"], Request(R"({"annotationId":"$BOX","labelId":"$LABEL"})"));
  EXPECT_EQ(r.content, R"({"created":[")" + ids[0] + R"(",")" + ids[1] +
                           R"("],"updated":2,)"
                           R"("deleted":0})");
  ExpectNothingSent();

  // The same call in the same turn creates with the same request ids.
  CallIn(set, "save_annotations", args);
  // Four reads and four writes again, so the creations are at indexes 4 and 5 and must repeat
  // their ids in the same order.
  auto again = Seen(8);
  EXPECT_EQ(again[4]["request"]["requestId"], ids[0]);
  EXPECT_EQ(again[5]["request"]["requestId"], ids[1]);
}

// No chat model is set for the turn, so the tool looks up the organization's default one in the
// catalog, after its four reads and before the first creation.
TEST_F(StudioToolsTest, SaveAnnotationsMarksWithTheDefaultChatModel) {
  auto r = Call("save_annotations",
                With(R"({"dataset_id":"$DS","file_id":"$FILE","create":[{"label_id":"$LABEL",)"
                     R"("bounding_box":{"x":0,"y":0,"width":1,"height":1}}]})"));
  EXPECT_EQ(json::parse(r.content)["created"].size(), 1u);
  auto seen = Seen(6);
  EXPECT_EQ(seen[4]["procedure"], "/ostrel.v1.ModelCatalogService/ListCatalogModels");
  EXPECT_EQ(seen[4]["request"], json::parse(std::string(R"({"organizationId":")") + kOrg + "\"}"));
  EXPECT_EQ(seen[5]["request"]["modelVersion"], "chat-large");

  // Without a default chat model nothing is created.
  ToolsetOptions o = Options();
  // Another organization in otherwise equal options. The file passed below is kFile, whose
  // annotations take one request, so three requests precede the refusal.
  o.organization = kNoChatOrg;
  auto none = CallIn(Toolset(std::move(o)), "save_annotations",
                     With(R"({"dataset_id":"$DS","file_id":"$FILE","create":[{"label_id":)"
                          R"("$LABEL","polygon":[0,0,1,0,1,1]}]})",
                          kDataset, kFile));
  EXPECT_EQ(none.failure_code, "studio_unavailable");
  EXPECT_EQ(none.content,
            R"({"error":"The organization has no chat model to mark the annotations with."})");
  // These requests carry the other organization's header, so they are read directly and just the
  // end of each procedure is compared.
  for (std::string want : {"GetAsset", "ListAnnotations", "ListCatalogModels"}) {
    EXPECT_TRUE(cloud_->NextRequest()["procedure"].get<std::string>().ends_with(want));
  }
  ExpectNothingSent();
}

// Creations are sent one by one and are not taken back, so a bad shape found late would leave half
// of the call done. Everything that can be judged from the arguments is therefore judged before
// the first request.
TEST_F(StudioToolsTest, SaveAnnotationsChecksEveryAnnotationBeforeTheFirstCall) {
  const std::string neither = "Give each new annotation either a bounding_box or a polygon.";
  const std::string undrawable =
      "Give each polygon 3 to 5000 vertices and each bounding_box a width and a height above "
      "zero.";
  const std::string box = R"("bounding_box":{"x":0,"y":0,"width":5,"height":5})";
  struct Case {
    std::string changes;  // the create, update and delete keys
    std::string message;
  };
  // A null polygon counts as no shape, but an empty one counts as a shape that cannot be drawn,
  // hence the different messages. Two numbers make a vertex: four numbers are two vertices, one
  // too few, and the long list of 10001 numbers is beyond 5000 vertices. The last case has a valid
  // creation and a deletion beside the bad change, and even so neither asks the user nor sends a
  // request.
  const Case cases[] = {
      {R"("create":[],"delete":[])", "Give annotations to create, change, or delete."},
      {R"("create":[{"label_id":"$LABEL",)" + box + R"(,"polygon":[0,0,1,0,1,1]}])", neither},
      {R"("create":[{"label_id":"$LABEL"}])", neither},
      {R"("create":[{"label_id":"$LABEL","polygon":null}])", neither},
      {R"("update":[{"id":"$BOX",)" + box + R"(,"polygon":[0,0,1,0,1,1]}])",
       "Give a changed annotation a bounding_box or a polygon, not both."},
      // A shape the cloud would refuse after the first creation was made.
      {R"("create":[{"label_id":"$LABEL",)" + box + R"(},{"label_id":"$LABEL","polygon":[]}])",
       undrawable},
      {R"("create":[{"label_id":"$LABEL","polygon":[0,0,1,0]}])", undrawable},
      {R"("create":[{"label_id":"$LABEL","polygon":[)" + Repeat("1,", 10000) + R"(1]}])",
       undrawable},
      {R"("update":[{"id":"$BOX","bounding_box":{"x":0,"y":0,"width":0,"height":5}}])", undrawable},
      {R"("create":[{"label_id":"$LABEL",)" + box +
           R"(}],"delete":["$BOX"],)"
           R"("update":[{"id":"$POLY","bounding_box":{"x":0,"y":0,"width":5,"height":-1}}])",
       undrawable},
  };
  for (const auto& c : cases) {
    auto r = Call("save_annotations",
                  With(R"({"dataset_id":"$DS","file_id":"$FILE",)" + c.changes + "}"));
    EXPECT_EQ(r.failure_code, "invalid_arguments") << c.changes;
    EXPECT_EQ(r.content, json({{"error", c.message}}).dump()) << c.changes;
    EXPECT_FALSE(r.pending.has_value());
    ExpectNothingSent();
  }
}

// An annotation must be among those read from the file, so four reads come before the refusal.
// This holds for changes and deletions alike, and one stray id refuses the call even when another
// id in it is valid.
TEST_F(StudioToolsTest, SaveAnnotationsOfAnotherFilesAnnotationIsOutsideScope) {
  const std::string stray = "00000000-0000-4000-8000-0000000000c1";
  for (std::string changes : {R"("delete":[")" + stray + R"("])",
                              R"("update":[{"id":")" + stray + R"(","label_id":"$LABEL"}])",
                              R"("delete":["$BOX"],"update":[{"id":")" + stray + R"("}])"}) {
    auto r =
        Call("save_annotations", With(R"({"dataset_id":"$DS","file_id":"$FILE",)" + changes + "}"));
    EXPECT_EQ(r.failure_code, "outside_scope") << changes;
    EXPECT_FALSE(r.pending.has_value());
    Seen(4);
    ExpectNothingSent();
  }
  // A file of another dataset is refused on its own read, before its annotations are listed.
  auto foreign = Call(
      "save_annotations",
      With(R"({"dataset_id":"$DS","file_id":"$FILE","delete":["$BOX"]})", kDataset, kForeignFile));
  EXPECT_EQ(foreign.failure_code, "outside_scope");
  Seen(1);
  ExpectNothingSent();
}

TEST_F(StudioToolsTest, SaveAnnotationsStopsAtTheFirstFailedCall) {
  // The cloud refuses the second label; the first annotation stays created.
  auto r = Call("save_annotations",
                With(R"({"dataset_id":"$DS","file_id":"$FILE","create":[{"label_id":"$LABEL",)"
                     R"("polygon":[0,0,1,0,1,1]},{"label_id":"nope","polygon":[0,0,1,0,1,1]}],)"
                     R"("delete":["$BOX"]})"));
  // The deletion makes the call wait. The label "nope" is not noticed yet, because labels are
  // judged by the cloud when the annotation is created.
  ASSERT_TRUE(r.pending.has_value());
  Seen(4);
  auto done = Approved(Tools(agent::Decision{.call = *r.pending, .allow = true}));
  EXPECT_EQ(done.failure_code, "rejected");
  // The answer holds just the error and does not list the annotation that was created before it.
  EXPECT_EQ(json::parse(done.content).size(), 1u) << done.content;
  // Four reads, the catalog and the first creation, all answered with 200. The refused creation
  // comes next and is read by itself because of its status.
  EXPECT_EQ(Procedures(6).back(), "DatasetService/CreateAnnotation");
  json refused = cloud_->NextRequest();
  EXPECT_EQ(refused["procedure"], "/ostrel.v1.DatasetService/CreateAnnotation");
  EXPECT_EQ(refused["status"], 400);
  ExpectNothingSent();  // nothing is deleted after the failure
}

// The text is replaced in one request, without reading the file first and without asking. An empty
// text and page 0 are both valid and must not be mistaken for missing arguments.
TEST_F(StudioToolsTest, UpdateDocumentPageReplacesTheText) {
  struct Case {
    int page;
    std::string markdown;
  };
  for (const Case& c : {Case{3, "# Fixed\nline é"}, Case{0, ""}}) {
    // Built as JSON and not as text, so that the line break and the é in the markdown are escaped
    // correctly.
    json args = {{"dataset_id", kDataset},
                 {"file_id", kFile},
                 {"page_index", c.page},
                 {"markdown", c.markdown}};
    auto r = Call("update_document_page", args.dump());
    EXPECT_EQ(r.content, R"({"updated_page_index":)" + std::to_string(c.page) + "}");
    EXPECT_FALSE(r.pending.has_value());
    json want = {{"organizationId", kOrg}, {"datasetId", kDataset}, {"assetId", kFile}};
    if (c.page != 0) want["pageIndex"] = c.page;  // the JSON form leaves out zeros
    if (!c.markdown.empty()) want["markdown"] = c.markdown;
    auto seen = Seen(1);
    EXPECT_EQ(seen[0]["procedure"], "/ostrel.v1.AutomationService/UpdateDocumentPage");
    EXPECT_EQ(seen[0]["request"], want);
  }
}

// Without outside text in the turn a retry starts at once, although it spends credits.
// RetryOcrAfterOutsideTextAsksWithThePreviewsCost makes the same kind of call with the turn
// marked.
TEST_F(StudioToolsTest, RetryOcrStartsAtOnceWithoutOutsideText) {
  agent::Toolset set = Tools();
  const std::string args =
      With(R"({"dataset_id":"$DS","file_id":"$FILE","page_indices":[1,2]})", kDataset, kFile);
  auto r = CallIn(set, "retry_ocr", args);
  EXPECT_EQ(r.content,
            R"({"text_extraction":{"status":"running","processed_pages":1,"total_pages":2,)"
            R"("failed_pages":0,"unfinished_pages":[{"page_index":1,"status":"running"}]}})");
  auto seen = Seen(2);
  EXPECT_EQ(seen[1]["procedure"], "/ostrel.v1.AutomationService/RetryOcrJob");
  // The id is not known in advance, so it is taken from the request and put into the expected one.
  // The repeated call in the same turn must then send the same id.
  std::string id = seen[1]["request"]["requestId"];
  EXPECT_EQ(seen[1]["request"], Request(std::string(R"({"organizationId":")") + kOrg +
                                        R"(","datasetId":"$DS","assetId":")" + kFile +
                                        R"(","requestId":")" + id + R"(","pageIndices":[1,2]})"));
  CallIn(set, "retry_ocr", args);
  EXPECT_EQ(Seen(2)[1]["request"]["requestId"], id);

  auto none =
      Call("retry_ocr", With(R"({"dataset_id":"$DS","file_id":"$FILE"})", kDataset, kNoJobFile));
  EXPECT_EQ(none.content, R"({"text_extraction":null})");
  // Without page_indices the key is left out of the request, not sent as an empty list.
  EXPECT_FALSE(Seen(2)[1]["request"].contains("pageIndices"));
  auto foreign =
      Call("retry_ocr", With(R"({"dataset_id":"$DS","file_id":"$FILE"})", kDataset, kForeignFile));
  EXPECT_EQ(foreign.failure_code, "outside_scope");
  Seen(1);
  ExpectNothingSent();
}

TEST_F(StudioToolsTest, RetryOcrAfterOutsideTextAsksWithThePreviewsCost) {
  // The context marks the turn as having read outside text, which might be what prompted the call.
  // The retry then waits, and the preview takes the place of the request that would start it.
  auto r =
      CallIn(Tools(), "retry_ocr",
             With(R"({"dataset_id":"$DS","file_id":"$FILE","page_indices":[4]})", kDataset, kFile),
             agent::WithThirdParty(base::Context::Background(), true));
  ASSERT_TRUE(r.pending.has_value());
  // The cost shown to the user is the one the preview gives, a total for the job and not a rate
  // per minute.
  EXPECT_EQ(r.pending->cost, (agent::Cost{.credit_units = 6, .per_minute = false}));
  auto seen = Seen(2);
  EXPECT_EQ(seen[1]["procedure"], "/ostrel.v1.AutomationService/PreviewRetryOcr");
  EXPECT_EQ(seen[1]["request"],
            Request(std::string(R"({"organizationId":")") + kOrg + R"(","datasetId":"$DS",)" +
                    R"("assetIds":[")" + kFile + R"("],"pageIndices":[4]})"));
  ExpectNothingSent();
}

// ---- the tools that start credit-spending work ----

TEST_F(StudioToolsTest, AutoAnnotateWithoutStartEstimatesOnly) {
  // Without start the tool only estimates, so even the overwriting that would otherwise need
  // approval is answered at once. The words for scope and conflict go to the preview as the same
  // enum names that a start would use.
  auto r = Call("auto_annotate", With(R"({"dataset_id":"$DS","label_ids":["$LABEL"],)"
                                      R"("scope":"all","conflict":"overwrite"})"));
  EXPECT_EQ(
      r.content,
      R"({"already_annotated":5,"estimated_credits":4.5,"images":12,"images_to_annotate":7})");
  EXPECT_FALSE(r.pending.has_value());
  auto seen = Seen(2);
  EXPECT_EQ(seen[1]["procedure"], "/ostrel.v1.AutomationService/PreviewAutoAnnotateRun");
  EXPECT_EQ(seen[1]["request"], Request(std::string(R"({"organizationId":")") + kOrg +
                                        R"(","datasetId":"$DS","labelIds":["$LABEL"],"scope":)"
                                        R"("AUTO_ANNOTATE_SCOPE_ALL","conflictPolicy":)"
                                        R"("AUTO_ANNOTATE_CONFLICT_POLICY_OVERWRITE"})"));
  ExpectNothingSent();
}

// Without a conflict word, files that already have annotations are skipped, the choice that
// destroys nothing. A threshold appears in the request and in the answer only if the model gave
// one.
TEST_F(StudioToolsTest, AutoAnnotateStartsWithTheDefaultsAndTheThresholdGiven) {
  struct Case {
    std::string arguments;
    json request;  // beside the organization, the dataset, the labels and the request id
    std::string content;
  };
  const Case cases[] = {
      {With(R"({"dataset_id":"$DS","label_ids":["$LABEL"],"scope":"unannotated","start":true})"),
       {{"scope", "AUTO_ANNOTATE_SCOPE_UNANNOTATED_ONLY"},
        {"conflictPolicy", "AUTO_ANNOTATE_CONFLICT_POLICY_SKIP"}},
       With(R"({"auto_annotate":{"id":"00000000-0000-4000-8000-000000000006","status":"pending",)"
            R"("scope":"unannotated_only","conflict":"skip","label_ids":["$LABEL"],)"
            R"("files_done":0,"annotations":0}})")},
      {With(R"({"dataset_id":"$DS","label_ids":["$LABEL"],"scope":"all","conflict":"duplicate",)"
            R"("confidence_threshold":0.25,"start":true})"),
       {{"scope", "AUTO_ANNOTATE_SCOPE_ALL"},
        {"conflictPolicy", "AUTO_ANNOTATE_CONFLICT_POLICY_DUPLICATE"},
        {"confidenceThreshold", 0.25}},
       With(R"({"auto_annotate":{"id":"00000000-0000-4000-8000-000000000006","status":"pending",)"
            R"("scope":"all","conflict":"duplicate","label_ids":["$LABEL"],)"
            R"("confidence_threshold":0.25,"files_done":0,"annotations":0}})")},
  };
  for (const auto& c : cases) {
    auto r = Call("auto_annotate", c.arguments);
    EXPECT_EQ(r.content, c.content);
    auto seen = Seen(2);
    EXPECT_EQ(seen[1]["procedure"], "/ostrel.v1.AutomationService/CreateAutoAnnotateRun");
    json want = c.request;
    want["organizationId"] = kOrg;
    want["datasetId"] = kDataset;
    // A braced list of one element becomes a JSON array, the form in which the labels are sent.
    want["labelIds"] = {kLabel};
    // The id cannot be known beforehand, so it is copied from the request and just its length is
    // checked.
    want["requestId"] = seen[1]["request"]["requestId"];
    EXPECT_EQ(want["requestId"].get<std::string>().size(), 36u);
    EXPECT_EQ(seen[1]["request"], want);
  }
}

// A scope or conflict word the tool does not know, or an empty list of labels, stops the call
// before the dataset is read. Guessing a default for "replace" could start a run that spends
// credits on something else than was asked.
TEST_F(StudioToolsTest, AutoAnnotateRefusesUnknownWordsBeforeAnyCall) {
  for (std::string args : {R"({"dataset_id":"$DS","label_ids":["$LABEL"],"scope":"some"})",
                           R"({"dataset_id":"$DS","label_ids":["$LABEL"],"scope":"all",)"
                           R"("conflict":"replace","start":true})",
                           R"({"dataset_id":"$DS","label_ids":[],"scope":"all"})"}) {
    ExpectInvalid("auto_annotate", With(args));
  }
  auto foreign = Call("auto_annotate", With(R"({"dataset_id":"$DS","label_ids":["$LABEL"],)"
                                            R"("scope":"all","start":true})",
                                            kForeignDataset));
  EXPECT_EQ(foreign.failure_code, "outside_scope");
  Seen(1);
  ExpectNothingSent();
}

// The dataset and the version are read before anything is created, so a training that cannot start
// leaves no empty model behind. The id of the new model, taken from the answer to its creation,
// then goes into the request that starts the run.
TEST_F(StudioToolsTest, TrainModelCreatesTheNamedModelThenStartsItsRun) {
  auto r = Call("train_model", With(R"({"dataset_id":"$DS","version_id":"$VERSION",)"
                                    R"("name":"Trucks","base_model_id":"base-s","epochs":10})"));
  EXPECT_EQ(r.content,
            With(R"({"model_id":"00000000-0000-4000-8000-00000000003d","run":{"id":)"
                 R"("00000000-0000-4000-8000-00000000003e","dataset_id":"$DS","version_id":)"
                 R"("$VERSION","version":3,"status":"queued","step":0,"config":{"base_model_id":)"
                 R"("base-s","epochs":10,"batch_size":4,"seed":0,"validation_percent":20}}})"));
  auto seen = Seen(4);
  EXPECT_EQ(seen[1]["procedure"], "/ostrel.v1.DatasetService/GetDatasetSnapshot");
  EXPECT_EQ(seen[1]["request"], Request(std::string(R"({"organizationId":")") + kOrg +
                                        R"(","datasetId":"$DS","snapshotId":"$VERSION"})"));
  EXPECT_EQ(seen[2]["procedure"], "/ostrel.v1.TrainingService/CreateTrainingModel");
  // The model and the run are created by separate requests, each with an id of its own, which the
  // comparison further down confirms.
  std::string model_request = seen[2]["request"]["requestId"];
  EXPECT_EQ(seen[2]["request"],
            Request(std::string(R"({"organizationId":")") + kOrg + R"(","name":"Trucks",)" +
                    R"("requestId":")" + model_request +
                    R"(","task":"TRAINING_MODEL_TASK_DETECT","defaultBaseModelId":"base-s"})"));
  EXPECT_EQ(seen[3]["procedure"], "/ostrel.v1.TrainingService/StartTrainingRun");
  std::string run_request = seen[3]["request"]["requestId"];
  EXPECT_NE(run_request, model_request);
  // The batch size of 4 and the 20 percent for validation were not given in the call: the tool
  // fills them in and sends them.
  EXPECT_EQ(seen[3]["request"],
            Request(std::string(R"({"organizationId":")") + kOrg +
                    R"(","trainingModelId":"00000000-0000-4000-8000-00000000003d",)"
                    R"("datasetId":"$DS","snapshotId":"$VERSION","config":{"computeProfile":)"
                    R"("TRAINING_COMPUTE_PROFILE_CPU","rfDetr":{"epochs":10,"batchSize":4,)"
                    R"("validationPercent":20,"baseModelId":"base-s"}},"requestId":")" +
                    run_request + R"("})"));
  ExpectNothingSent();
}

// With a model_id the model is read instead of created, and the run starts for that model.
TEST_F(StudioToolsTest, TrainModelTrainsAGivenModelAgain) {
  auto r = Call("train_model", With(R"({"dataset_id":"$DS","version_id":"$VERSION",)"
                                    R"("model_id":"$MODEL","epochs":3,"batch_size":8,)"
                                    R"("validation_percent":30})"));
  EXPECT_EQ(json::parse(r.content)["model_id"], kModel);
  EXPECT_EQ(Procedures(4),
            (std::vector<std::string>{
                "DatasetService/GetDataset", "DatasetService/GetDatasetSnapshot",
                "TrainingService/GetTrainingModel", "TrainingService/StartTrainingRun"}));
  // Epochs left out are sent as 0, which the cloud refuses.
  auto unset = Call("train_model",
                    With(R"({"dataset_id":"$DS","version_id":"$VERSION","model_id":"$MODEL"})"));
  EXPECT_EQ(unset.failure_code, "rejected");
  Seen(3);
  json refused = cloud_->NextRequest();
  EXPECT_EQ(refused["status"], 400);
  // The JSON form leaves out zeros, so the epochs sent as 0 are missing here, and so is the base
  // model that was not given. The tool does not invent a number of epochs.
  EXPECT_EQ(refused["request"]["config"]["rfDetr"],
            json::parse(R"({"batchSize":4,"validationPercent":20})"));
  ExpectNothingSent();
}

// The checks run in a fixed order, which the number of reads shows: first model_id or name, then
// the dataset's organization and type, then the version, then the model. Each refusal ends the
// call, so the later records are not read.
TEST_F(StudioToolsTest, TrainModelRefusals) {
  const std::string outside =
      "This item does not belong to the dataset or organization named. Look it up again in the "
      "dataset.";
  struct Case {
    std::string arguments;
    size_t reads;
    std::string code;
    std::string message;
  };
  const std::string pair = "Give model_id to train a model again, or name to create one.";
  const Case cases[] = {
      {With(R"({"dataset_id":"$DS","version_id":"$VERSION","epochs":1})"), 0, "invalid_arguments",
       pair},
      {With(R"({"dataset_id":"$DS","version_id":"$VERSION","epochs":1,"name":"a",)"
            R"("model_id":"$MODEL"})"),
       0, "invalid_arguments", pair},
      {With(R"({"dataset_id":"$DS","version_id":"$VERSION","epochs":1,"name":"a"})",
            kForeignDataset),
       1, "outside_scope", outside},
      {With(R"({"dataset_id":"$DS","version_id":"$VERSION","epochs":1,"name":"a"})",
            kDocumentDataset),
       1, "not_trainable", "Training reads image datasets only."},
      {With(R"({"dataset_id":"$DS","version_id":")" + std::string(kRunningVersion) +
            R"(","epochs":1,"name":"a"})"),
       2, "not_ready",
       "The dataset version is not ready: training needs a version whose capture succeeded."},
      {With(R"({"dataset_id":"$DS","version_id":"$VERSION","epochs":1,"model_id":")" +
            std::string(kForeignModel) + R"("})"),
       3, "outside_scope", outside},
  };
  for (const auto& c : cases) {
    // Outside text makes no difference: a call that cannot succeed never asks.
    auto r = CallIn(Tools(), "train_model", c.arguments,
                    agent::WithThirdParty(base::Context::Background(), true));
    EXPECT_FALSE(r.pending.has_value()) << c.arguments;
    EXPECT_EQ(r.failure_code, c.code) << c.arguments;
    EXPECT_EQ(r.content, json({{"error", c.message}}).dump()) << c.arguments;
    Seen(c.reads);
    ExpectNothingSent();
  }
}

// Every tool that may wait for the user, with and without outside text read in the turn, asked
// by the model and repeated after the user's approval.
TEST_F(StudioToolsTest, WhoWaitsForTheUser) {
  const std::string poly = R"("polygon":[0,0,4,0,4,4])";
  using Procs = std::vector<std::string>;
  // What reading a file with all its annotations costs for kPagedFile, shared by the rows that
  // save annotations.
  const Procs file_reads{"DatasetService/GetAsset", "DatasetService/ListAnnotations",
                         "DatasetService/ListAnnotations", "DatasetService/ListAnnotations"};
  // Takes the first list by value and appends the second, so file_reads itself stays unchanged for
  // the other rows.
  auto plus = [](Procs a, const Procs& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // Together the rows state the rule: a destructive call waits whatever was read, a call that
  // spends credits without destroying anything waits once outside text was read, and a change that
  // does neither runs at once.
  struct Row {
    std::string tool;
    std::string title;
    std::string arguments;
    bool always;   // asks whatever was read
    bool outside;  // asks once outside text was read
    std::string target;
    bool destructive;
    // Absent for calls that spend no credits. The 45 units of auto_annotate are the preview that
    // AutoAnnotateWithoutStartEstimatesOnly shows as 4.5 credits, so ten units make a credit. For
    // a training the cost is a price per minute from the billing catalog.
    std::optional<agent::Cost> cost;
    Procs asked;  // the requests of a call that waits: reads only
    Procs acted;  // the requests of a call that acts
  };
  // The row that changes a polygon never waits, so its title describes no question and its list of
  // requests for asking is empty. The paired rows differ in one thing: a deletion, the
  // overwriting, or a new model against a given one.
  const Row rows[] = {
      {"delete_from_studio",
       "Delete from Studio",
       With(R"({"kind":"file","dataset_id":"$DS","ids":["$FILE"]})"),
       true,
       true,
       "Cars <&>: scan.pdf",
       true,
       std::nullopt,
       {"DatasetService/GetDataset", "DatasetService/GetAsset"},
       {"DatasetService/GetDataset", "DatasetService/GetAsset",
        "DatasetService/BatchDeleteAssets"}},
      {"cancel_training",
       "Cancel a training",
       std::string(R"({"model_id":")") + kModel + R"(","run_id":")" + kRun + R"("})",
       true,
       true,
       "Cars",
       true,
       std::nullopt,
       {"TrainingService/GetTrainingModel", "TrainingService/GetTrainingRun"},
       {"TrainingService/GetTrainingModel", "TrainingService/GetTrainingRun",
        "TrainingService/CancelTrainingRun"}},
      {"save_annotations", "Save annotations",
       With(R"({"dataset_id":"$DS","file_id":"$FILE","create":[{"label_id":"$LABEL",)" + poly +
            R"(}],"delete":["$BOX"]})"),
       true, true, "scan.pdf", true, std::nullopt, file_reads,
       plus(file_reads, {"ModelCatalogService/ListCatalogModels", "DatasetService/CreateAnnotation",
                         "DatasetService/DeleteAnnotation"})},
      {"save_annotations",
       "Save annotations",
       With(R"({"dataset_id":"$DS","file_id":"$FILE","update":[{"id":"$POLY",)" + poly + "}]}"),
       false,
       false,
       "",
       false,
       std::nullopt,
       {},
       plus(file_reads, {"DatasetService/UpdateAnnotation"})},
      {"auto_annotate",
       "Annotate a dataset automatically",
       With(R"({"dataset_id":"$DS","label_ids":["$LABEL"],"scope":"all","conflict":"overwrite",)"
            R"("start":true})"),
       true,
       true,
       "Cars <&>",
       true,
       agent::Cost{.credit_units = 45},
       {"DatasetService/GetDataset", "AutomationService/PreviewAutoAnnotateRun"},
       {"DatasetService/GetDataset", "AutomationService/CreateAutoAnnotateRun"}},
      {"auto_annotate",
       "Annotate a dataset automatically",
       With(R"({"dataset_id":"$DS","label_ids":["$LABEL"],"scope":"all","start":true})"),
       false,
       true,
       "Cars <&>",
       false,
       agent::Cost{.credit_units = 45},
       {"DatasetService/GetDataset", "AutomationService/PreviewAutoAnnotateRun"},
       {"DatasetService/GetDataset", "AutomationService/CreateAutoAnnotateRun"}},
      {"train_model",
       "Train a model",
       With(R"({"dataset_id":"$DS","version_id":"$VERSION","name":"Trucks","epochs":10})"),
       false,
       true,
       "Cars <&>: Trucks",
       false,
       agent::Cost{.credit_units = 25, .per_minute = true},
       {"DatasetService/GetDataset", "DatasetService/GetDatasetSnapshot",
        "BillingService/GetBillingCatalog"},
       {"DatasetService/GetDataset", "DatasetService/GetDatasetSnapshot",
        "TrainingService/CreateTrainingModel", "TrainingService/StartTrainingRun"}},
      {"train_model",
       "Train a model",
       With(R"({"dataset_id":"$DS","version_id":"$VERSION","model_id":"$MODEL","epochs":10})"),
       false,
       true,
       "Cars <&>: Cars",
       false,
       agent::Cost{.credit_units = 25, .per_minute = true},
       {"DatasetService/GetDataset", "DatasetService/GetDatasetSnapshot",
        "TrainingService/GetTrainingModel", "BillingService/GetBillingCatalog"},
       {"DatasetService/GetDataset", "DatasetService/GetDatasetSnapshot",
        "TrainingService/GetTrainingModel", "TrainingService/StartTrainingRun"}},
      {"retry_ocr",
       "Extract a document's text again",
       With(R"({"dataset_id":"$DS","file_id":"$FILE","page_indices":[1]})", kDataset, kFile),
       false,
       true,
       "scan.pdf",
       false,
       agent::Cost{.credit_units = 6},
       {"DatasetService/GetAsset", "AutomationService/PreviewRetryOcr"},
       {"DatasetService/GetAsset", "AutomationService/RetryOcrJob"}},
  };
  for (const Row& row : rows) {
    for (bool outside : {false, true}) {
      for (bool allowed : {false, true}) {
        SCOPED_TRACE(row.arguments + (outside ? " after outside text" : "") +
                     (allowed ? " approved" : ""));
        base::Context ctx = agent::WithThirdParty(base::Context::Background(), outside);
        if (allowed) {
          // Built from the row and not taken from a call that asked, so that the approval can also
          // be tried for the row that never asks.
          agent::PendingToolCall call{.tool = row.tool,
                                      .title = row.title,
                                      .arguments = row.arguments,
                                      .destructive = row.destructive,
                                      .target = row.target,
                                      .cost = row.cost};
          auto done = Approved(Tools(agent::Decision{.call = call, .allow = true}), ctx);
          EXPECT_FALSE(done.pending.has_value());
          EXPECT_EQ(done.failure_code, "") << done.content;
          // An approved call acts even when outside text was read. Its requests include the reads
          // again, and no preview or price is asked for any more.
          EXPECT_EQ(Procedures(row.acted.size()), row.acted);
          ExpectNothingSent();
          continue;
        }
        auto r = CallIn(Tools(), row.tool, row.arguments, ctx);
        // A call that need not wait must make the same requests as an approved one.
        if (!(row.always || (outside && row.outside))) {
          EXPECT_FALSE(r.pending.has_value());
          EXPECT_EQ(r.failure_code, "") << r.content;
          EXPECT_EQ(Procedures(row.acted.size()), row.acted);
          ExpectNothingSent();
          continue;
        }
        EXPECT_EQ(r.content, R"({"status":"waiting for the user's approval"})");
        ASSERT_TRUE(r.pending.has_value());
        EXPECT_EQ(r.pending->tool, row.tool);
        EXPECT_EQ(r.pending->title, row.title);
        EXPECT_EQ(r.pending->arguments, row.arguments);
        EXPECT_EQ(r.pending->target, row.target);
        EXPECT_EQ(r.pending->destructive, row.destructive);
        EXPECT_EQ(r.pending->cost, row.cost);
        EXPECT_EQ(r.pending->connector_id, "");
        // The exact list shows that a waiting call has read, and perhaps asked for a price, but
        // has started, changed and deleted nothing.
        EXPECT_EQ(Procedures(row.asked.size()), row.asked);
        ExpectNothingSent();
        // Declined, the call is not run again.
        agent::Toolset declined = Tools(agent::Decision{.call = *r.pending, .allow = false});
        EXPECT_FALSE(declined.prefetch);
        EXPECT_EQ(declined.context, agent::DeclinedNote(*r.pending));
        ExpectNothingSent();
      }
    }
  }
}

// Image files of kDataset with an address, by number; the stand-in's other files.
std::string ImageFile(int n) {
  // The text has 36 characters and a closing NUL, which fit in 40. The number fills the last
  // twelve hex digits, so ImageFile(10) ends in 00000000000a, and different small numbers give
  // different ids.
  char id[40];
  std::snprintf(id, sizeof id, "c6d7e8f9-0a1b-4c2d-9e3f-%012x", n);
  return id;
}
// A document dataset named "Scans": ask_review refuses it and ask_upload accepts it.
constexpr char kScansDataset[] = "b5c6d7e8-f90a-4b1c-8d2e-3f4051627384";
// Reading this file counts as finding no such image in the dataset. The two after it make the read
// itself fail, which AskReviewRefusals shows to be reported differently.
constexpr char kMissingFile[] = "e8f90a1b-2c3d-4e4f-8051-62738495a6b7";
constexpr char kUnavailableFile[] = "f90a1b2c-3d4e-4f50-9162-738495a6b7c8";
constexpr char kForbiddenFile[] = "0a1b2c3d-4e5f-4061-a273-8495a6b7c8d9";

// Writes file_ids even when the list is empty. A call that lacks the key altogether has to be
// written by hand, as some tests do.
std::string CardArgs(std::string_view dataset, const std::vector<std::string>& ids) {
  return json{{"dataset_id", dataset}, {"file_ids", ids}}.dump();
}

// The distinct ids of images 0 to n - 1, in ascending order, so Ids(50) is just within the limit
// of a card and Ids(51) just beyond it.
std::vector<std::string> Ids(int n) {
  std::vector<std::string> ids;
  for (int i = 0; i < n; ++i) ids.push_back(ImageFile(i));
  return ids;
}

// The ids 2, 2, 1, 2 become 2, 1: a repeat is dropped and the first place counts. Each distinct
// file is read once, and the card is shown without waiting for the user.
TEST_F(StudioToolsTest, AskReviewShowsTheDistinctFilesInFirstSeenOrder) {
  auto r = Call("ask_review",
                CardArgs(kDataset, {ImageFile(2), ImageFile(2), ImageFile(1), ImageFile(2)}));
  EXPECT_EQ(r.failure_code, "");
  EXPECT_EQ(r.content, R"({"status":"the review is shown below your answer"})");
  ASSERT_TRUE(r.review.has_value());
  EXPECT_EQ(r.review->dataset_id, kDataset);
  EXPECT_EQ(r.review->file_ids, (std::vector<std::string>{ImageFile(2), ImageFile(1)}));
  EXPECT_FALSE(r.pending.has_value());
  auto seen = Seen(3);
  EXPECT_EQ(seen[0]["procedure"], "/ostrel.v1.DatasetService/GetDataset");
  std::set<std::string> read;
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(seen[i]["procedure"], "/ostrel.v1.DatasetService/GetAsset");
    read.insert(seen[i]["request"]["assetId"]);
  }
  EXPECT_EQ(read, (std::set<std::string>{ImageFile(1), ImageFile(2)}));
  ExpectNothingSent();
}

TEST_F(StudioToolsTest, AskReviewReadsEveryOneOfFiftyDistinctFiles) {
  std::vector<std::string> ids = Ids(50);
  for (int i = 0; i < 10; ++i) ids.push_back(ImageFile(i));  // 60 ids, 50 distinct
  auto r = Call("ask_review", CardArgs(kDataset, ids));
  ASSERT_TRUE(r.review.has_value()) << r.content;
  EXPECT_EQ(r.review->file_ids, Ids(50));
  std::set<std::string> read;
  for (const json& s : Seen(51)) {
    if (s["procedure"] == "/ostrel.v1.DatasetService/GetAsset")
      read.insert(s["request"]["assetId"]);
  }
  EXPECT_EQ(read.size(), 50u);
  ExpectNothingSent();
}

// One file too many, an empty list, a missing list and an unknown key are all errors of the call
// for ask_review. For ask_upload just the excess is tried, since a card without files is allowed
// there.
TEST_F(StudioToolsTest, CardsRefuseTooManyOrNoFilesAsInvalidArguments) {
  const std::string cases[] = {
      CardArgs(kDataset, Ids(51)),
      CardArgs(kDataset, {}),
      std::string(R"({"dataset_id":")") + kDataset + R"("})",
      std::string(R"({"dataset_id":")") + kDataset + R"(","file_ids":["a"],"extra":1})",
  };
  for (const std::string& args : cases) ExpectInvalid("ask_review", args);
  // ask_upload exists only when there are local files to name, so sources_ has to be set before
  // the call. The map can stay empty, because the number of ids is refused before any name is
  // needed.
  sources_ = std::make_shared<NamedSourceFiles>(std::map<std::string, std::string>{});
  ExpectInvalid("ask_upload", CardArgs(kDataset, Ids(51)));
}

// The dataset is judged first, and a wrong one costs a single request. The files are then all
// read, so that one refusal can name every file that does not fit.
TEST_F(StudioToolsTest, AskReviewRefusals) {
  struct Case {
    std::string name;
    std::string dataset;
    std::vector<std::string> ids;
    size_t requests;  // what the stand-in sees before the refusal
    std::string code;
    std::string message;
  };
  const std::string outside =
      "This item does not belong to the dataset or organization named. Look it up again in the "
      "dataset.";
  // In the third case four files are read, and the three bad ones are named in the order given:
  // one missing, one of another dataset and one PDF. Where a read itself fails, that failure is
  // reported instead of the list, and with two failures the code of the earlier id leads, as the
  // last two cases show by swapping them.
  const Case cases[] = {
      {"a document dataset",
       kScansDataset,
       {ImageFile(1)},
       1,
       "not_image_dataset",
       "Only the files of an image dataset can be reviewed."},
      {"another organization's dataset",
       kForeignDataset,
       {ImageFile(1)},
       1,
       "outside_scope",
       outside},
      {"files that cannot be reviewed, in the order given",
       kDataset,
       {kMissingFile, ImageFile(1), kForeignFile, kFile},
       5,
       "outside_scope",
       std::string("These are not image files of the dataset: ") + kMissingFile + ", " +
           kForeignFile + ", " + kFile + ". List the dataset's files again."},
      // Failed reads fail the call joined in the order of the ids: the first one's code leads.
      {"failed reads, forbidden first",
       kDataset,
       {ImageFile(1), kForbiddenFile, kMissingFile, kUnavailableFile},
       5,
       "forbidden",
       "The user may not do this in the organization's Studio."},
      {"failed reads, unavailable first",
       kDataset,
       {kUnavailableFile, kForbiddenFile},
       3,
       "studio_unavailable",
       "Ostrel Cloud did not complete the call. Try again later, or say Studio is unavailable."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Call("ask_review", CardArgs(c.dataset, c.ids));
    EXPECT_EQ(r.failure_code, c.code);
    EXPECT_EQ(r.content, (json{{"error", c.message}}.dump()));
    EXPECT_FALSE(r.review.has_value());
    // The failed reads answer with their own statuses.
    for (size_t i = 0; i < c.requests; ++i) {
      json seen = cloud_->NextRequest();
      // The dataset must come before the files. Which file is read at which place is left open.
      EXPECT_EQ(seen["procedure"], i == 0 ? "/ostrel.v1.DatasetService/GetDataset"
                                          : "/ostrel.v1.DatasetService/GetAsset");
    }
    ExpectNothingSent();
  }
}

// Without file_ids the card is empty and the user chooses the files. With them each distinct id is
// shown with its local name, in the order of first appearance: local-2, local-1, local-2 becomes
// local-2, local-1.
TEST_F(StudioToolsTest, AskUploadNamesTheProposedFilesOrShowsAnEmptyCard) {
  sources_ = std::make_shared<NamedSourceFiles>(
      std::map<std::string, std::string>{{"local-1", "a.pdf"}, {"local-2", "b.png"}});
  auto empty = Call("ask_upload", std::string(R"({"dataset_id":")") + kDataset + R"("})");
  EXPECT_EQ(empty.failure_code, "");
  EXPECT_EQ(empty.content, R"({"status":"the upload card is shown below your answer"})");
  ASSERT_TRUE(empty.upload.has_value());
  EXPECT_EQ(*empty.upload, (agent::Upload{kDataset, "Cars <&>", {}}));
  // The dataset is all that is asked of the cloud, since the names of the files come from
  // sources_.
  EXPECT_EQ(Seen(1)[0]["procedure"], "/ostrel.v1.DatasetService/GetDataset");

  // A document dataset takes an upload card too.
  auto named = Call("ask_upload", CardArgs(kScansDataset, {"local-2", "local-1", "local-2"}));
  ASSERT_TRUE(named.upload.has_value()) << named.content;
  EXPECT_EQ(*named.upload,
            (agent::Upload{kScansDataset, "Scans", {{"local-2", "b.png"}, {"local-1", "a.pdf"}}}));
  Seen(1);
  ExpectNothingSent();
}

TEST_F(StudioToolsTest, AskUploadRefusesFilesItCannotName) {
  // Kept under its own type beside sources_, because the base type has no asked().
  auto files =
      std::make_shared<NamedSourceFiles>(std::map<std::string, std::string>{{"local-1", "a.pdf"}});
  sources_ = files;
  auto r = Call("ask_upload", CardArgs(kDataset, {"local-1", "cloud:9", "gone"}));
  EXPECT_EQ(r.failure_code, "unknown_files");
  // Each file that cannot be named is listed with its own reason, while local-1, which has a name,
  // is not mentioned. One bad id is enough to show no card at all.
  EXPECT_EQ(r.content,
            (json{{"error",
                   "These files cannot be proposed: cloud:9: No such file here. gone: No such file "
                   "here. Propose only files of the organization's sources on this computer."}}
                 .dump()));
  EXPECT_FALSE(r.upload.has_value());
  // All three ids were asked about, so the tool does not stop at the first failure. The same count
  // after the next call shows that a foreign dataset is refused before any name is looked up.
  EXPECT_EQ(files->asked(), 3);

  // Another organization's dataset is refused before any file is named.
  auto foreign = Call("ask_upload", CardArgs(kForeignDataset, {"local-1"}));
  EXPECT_EQ(foreign.failure_code, "outside_scope");
  EXPECT_FALSE(foreign.upload.has_value());
  EXPECT_EQ(files->asked(), 3);
  // One read of a dataset for each of the two calls.
  Seen(2);
  ExpectNothingSent();
}

}  // namespace
}  // namespace ostrel::studio

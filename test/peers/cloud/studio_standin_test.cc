// The five Studio clients of the cloud client (Datasets, Exports, Automation, Training, Models)
// against the stand-in cloud served by the Connect peer from the same schema files: every one of
// their calls, the organization header, the cloud's refusals with their details, paging, and
// presence kept on the wire.
#include <gmock/gmock.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "buf/validate/validate.pb.h"
#include "cloud/client.h"
#include "cloud/pages.h"
#include "standin.h"

namespace ostrel::cloud {
namespace {

using ::testing::ElementsAre;
using json = nlohmann::json;

constexpr char kOrg[] = "6f0b2c1e-3a4d-4e5f-8a9b-0c1d2e3f4a5b";
// Used only as the organization of the context, to differ from the one named in the request.
constexpr char kOtherOrg[] = "7a1c2d3e-4f50-4617-8293-a4b5c6d7e8f9";
constexpr char kDataset[] = "1c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f";
constexpr char kId[] = "0d9c8b7a-6f5e-4d3c-9b2a-1f0e9d8c7b6a";
// Records the stand-in answers in a particular way.
constexpr char kPagedAsset[] = "2b3c4d5e-6f70-4182-93a4-b5c6d7e8f901";
constexpr char kNoRunDataset[] = "3c4d5e6f-7081-4293-a4b5-c6d7e8f90a12";

// Returns the bare token; the transport puts "Bearer " before it, as the authorization check in
// the first test shows.
class FixedToken : public Credentials {
 public:
  base::Result<std::string> Token(const base::Context&) override { return "studio-token"; }
};

class StudioStandInTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { cloud_ = new peers::StandIn(); }
  static void TearDownTestSuite() {
    delete cloud_;
    cloud_ = nullptr;
  }

  // The client as the engine makes it, over the bearer transport.
  Client MakeClient() {
    // New builds the client from credentials and a version, so the authorization and version
    // headers seen in the log come from the real transport and not from a test class.
    auto client = New({.api = cloud_->base_url(),
                       .credentials = std::make_shared<FixedToken>(),
                       .desktop_version = "1.2.3"});
    EXPECT_TRUE(client.has_value());
    return *client;
  }

  static peers::StandIn* cloud_;
  // The organization travels in the context, not in the client. The transport reads it from there
  // for each call and sends it as the ostrel-organization header.
  base::Context org_ctx_ = WithOrganization(base::Context::Background(), kOrg);
};

peers::StandIn* StudioStandInTest::cloud_ = nullptr;

// Reads `text`, with $ORG, $DS and $ID replaced, as a request of type M.
template <typename M>
M Request(std::string text) {
  for (auto [from, to] : {std::pair<std::string_view, std::string_view>{"$ORG", kOrg},
                          {"$DS", kDataset},
                          {"$ID", kId}}) {
    // Each search starts again at the beginning of the text. It ends because the ids put in
    // contain no dollar sign: "$ORG" gives way to 36 characters that cannot match again.
    for (size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), to);
  }
  M m;
  auto st = google::protobuf::util::JsonStringToMessage(text, &m);
  EXPECT_TRUE(st.ok()) << text << ": " << st.ToString();
  return m;
}

// Hides the client, request and response types behind `run`, so that calls of all five services
// fit in one vector. `run` keeps only success or the error; the content of an answer is checked in
// other tests.
struct Call {
  std::string procedure;
  json request;  // as the stand-in must have read it
  std::function<base::Status(const base::Context&)> run;
};

template <typename C, typename Req, typename Resp>
Call Make(const char* procedure, const C& client,
          base::Result<Resp> (C::*method)(const base::Context&, const Req&) const,
          std::string text) {
  Req req = Request<Req>(text);
  std::string sent;
  EXPECT_TRUE(google::protobuf::util::MessageToJsonString(req, &sent).ok());
  // Captures copies, because `run` is called after Make and EveryStudioCall have returned and the
  // client they were given from there is gone.
  return {procedure, json::parse(sent), [client, method, req](const base::Context& ctx) {
            auto resp = (client.*method)(ctx, req);
            // Both returns must have the type base::Status, as the lambda's return type is deduced
            // from them; hence the explicit conversion.
            if (!resp) return base::Status(base::Fail(resp.error()));
            return base::Status();
          }};
}

// Gives one call for each method of the five Studio clients. A method added to a client needs an
// entry here and a higher number in the sum at the end of the next test.
std::vector<Call> EveryStudioCall(const Client& client) {
  using D = v1::DatasetServiceClient;
  using E = v1::ExportServiceClient;
  using A = v1::AutomationServiceClient;
  using T = v1::TrainingServiceClient;
  using M = v1::ModelCatalogServiceClient;
  const D d = client.Datasets();
  const E e = client.Exports();
  const A a = client.Automation();
  const T t = client.Training();
  const M m = client.Models();
  // These pieces hold fields without the outer braces, so that an entry can add its own: "{" + od
  // + "}" is a whole request, and a piece starting with a comma extends it. The $ names are still
  // in place and are replaced when Request reads the finished text.
  const std::string od = R"("organizationId": "$ORG", "datasetId": "$DS")";
  const std::string ot = R"("organizationId": "$ORG", "trainingModelId": "$ID")";
  const std::string oda = od + R"(, "assetId": "$ID")";
  // Some values are chosen to show that nothing is lost on the way: a negative coordinate, the
  // page index 0 inside a list, the seed 4294967295, which is the largest unsigned 32-bit number,
  // and markdown with an accented letter. The \n in the markdown is an escape for the JSON parser,
  // since a raw string leaves it untouched.
  return {
      Make("/ostrel.v1.DatasetService/ListDatasets", d, &D::ListDatasets,
           R"({"organizationId": "$ORG", "pagination": {"limit": 100}})"),
      Make("/ostrel.v1.DatasetService/CreateDataset", d, &D::CreateDataset,
           R"({"organizationId": "$ORG", "name": "Cats", "type": "DATASET_TYPE_IMAGE",
               "requestId": "$ID"})"),
      Make("/ostrel.v1.DatasetService/GetDataset", d, &D::GetDataset, "{" + od + "}"),
      Make("/ostrel.v1.DatasetService/UpdateDataset", d, &D::UpdateDataset,
           "{" + od + R"(, "name": "Dogs"})"),
      Make("/ostrel.v1.DatasetService/DeleteDataset", d, &D::DeleteDataset, "{" + od + "}"),
      Make("/ostrel.v1.DatasetService/ListDatasetSnapshots", d, &D::ListDatasetSnapshots,
           "{" + od + "}"),
      Make("/ostrel.v1.DatasetService/CreateDatasetSnapshot", d, &D::CreateDatasetSnapshot,
           "{" + od + R"(, "requestId": "$ID"})"),
      Make("/ostrel.v1.DatasetService/GetDatasetSnapshot", d, &D::GetDatasetSnapshot,
           "{" + od + R"(, "snapshotId": "$ID"})"),
      Make("/ostrel.v1.DatasetService/DeleteDatasetSnapshot", d, &D::DeleteDatasetSnapshot,
           "{" + od + R"(, "snapshotId": "$ID"})"),
      Make("/ostrel.v1.DatasetService/ListAssets", d, &D::ListAssets,
           "{" + od + R"(, "reviewStatuses": ["ASSET_REVIEW_STATUS_PENDING_REVIEW"]})"),
      Make("/ostrel.v1.DatasetService/GetAsset", d, &D::GetAsset, R"({"assetId": "$ID"})"),
      Make("/ostrel.v1.DatasetService/BatchUpdateAssetReviewStatus", d,
           &D::BatchUpdateAssetReviewStatus,
           "{" + od + R"(, "assetIds": ["$ID"], "reviewStatus": "ASSET_REVIEW_STATUS_APPROVED"})"),
      Make("/ostrel.v1.DatasetService/BatchDeleteAssets", d, &D::BatchDeleteAssets,
           "{" + od + R"(, "assetIds": ["$ID"]})"),
      Make("/ostrel.v1.DatasetService/ListLabels", d, &D::ListLabels, "{" + od + "}"),
      Make("/ostrel.v1.DatasetService/CreateLabel", d, &D::CreateLabel,
           "{" + od + R"(, "name": "cat", "color": "#a1B2c3"})"),
      Make("/ostrel.v1.DatasetService/UpdateLabel", d, &D::UpdateLabel,
           R"({"labelId": "$ID", "color": "#abc"})"),
      Make("/ostrel.v1.DatasetService/DeleteLabel", d, &D::DeleteLabel, R"({"labelId": "$ID"})"),
      Make("/ostrel.v1.DatasetService/ListAnnotations", d, &D::ListAnnotations,
           R"({"assetId": "$ID"})"),
      Make("/ostrel.v1.DatasetService/ListAssetAnnotations", d, &D::ListAssetAnnotations,
           "{" + od + R"(, "assetIds": ["$ID"]})"),
      Make("/ostrel.v1.DatasetService/CreateAnnotation", d, &D::CreateAnnotation,
           R"({"assetId": "$ID", "labelId": "$ID", "boundingBox": {"x": -2, "width": 1.5,
               "height": 1}, "source": "ANNOTATION_SOURCE_MANUAL"})"),
      Make("/ostrel.v1.DatasetService/UpdateAnnotation", d, &D::UpdateAnnotation,
           R"({"annotationId": "$ID", "polygon": {"points": [0, 0, 4, 0, 4, 4]}})"),
      Make("/ostrel.v1.DatasetService/DeleteAnnotation", d, &D::DeleteAnnotation,
           R"({"annotationId": "$ID"})"),
      Make("/ostrel.v1.ExportService/ListExports", e, &E::ListExports, "{" + od + "}"),
      Make("/ostrel.v1.ExportService/CreateExport", e, &E::CreateExport,
           "{" + od + R"(, "format": "EXPORT_FORMAT_MARKDOWN_ZIP", "snapshotId": "$ID"})"),
      Make("/ostrel.v1.ExportService/GetExport", e, &E::GetExport, R"({"exportId": "$ID"})"),
      Make("/ostrel.v1.ExportService/DeleteExport", e, &E::DeleteExport, R"({"exportId": "$ID"})"),
      Make("/ostrel.v1.AutomationService/SegmentAtPoint", a, &A::SegmentAtPoint,
           "{" + oda + R"(, "points": [{"x": 1, "y": 2}, {"x": 3, "y": 4, "negative": true}]})"),
      Make("/ostrel.v1.AutomationService/PreviewAutoAnnotateRun", a, &A::PreviewAutoAnnotateRun,
           "{" + od + R"(, "labelIds": ["$ID"], "scope": "AUTO_ANNOTATE_SCOPE_ALL",
               "conflictPolicy": "AUTO_ANNOTATE_CONFLICT_POLICY_SKIP"})"),
      Make("/ostrel.v1.AutomationService/CreateAutoAnnotateRun", a, &A::CreateAutoAnnotateRun,
           "{" + od + R"(, "labelIds": ["$ID"], "scope": "AUTO_ANNOTATE_SCOPE_UNANNOTATED_ONLY",
               "confidenceThreshold": 0.5, "requestId": "$ID"})"),
      Make("/ostrel.v1.AutomationService/GetAutoAnnotateRunForDataset", a,
           &A::GetAutoAnnotateRunForDataset, "{" + od + "}"),
      Make("/ostrel.v1.AutomationService/ListDocumentPages", a, &A::ListDocumentPages,
           "{" + oda + R"(, "pagination": {"cursor": "2", "limit": 1}})"),
      Make("/ostrel.v1.AutomationService/UpdateDocumentPage", a, &A::UpdateDocumentPage,
           "{" + oda + R"(, "pageIndex": 3, "markdown": "# Titolo\n\nPagina è"})"),
      Make("/ostrel.v1.AutomationService/GetOcrJobForAsset", a, &A::GetOcrJobForAsset,
           "{" + oda + "}"),
      Make("/ostrel.v1.AutomationService/RetryOcrJob", a, &A::RetryOcrJob,
           "{" + oda + R"(, "pageIndices": [0, 999]})"),
      Make("/ostrel.v1.AutomationService/PreviewRetryOcr", a, &A::PreviewRetryOcr,
           "{" + od + R"(, "assetIds": ["$ID"]})"),
      Make("/ostrel.v1.TrainingService/ListTrainingBaseModels", t, &T::ListTrainingBaseModels,
           R"({"organizationId": "$ORG", "task": "TRAINING_MODEL_TASK_DETECT"})"),
      Make("/ostrel.v1.TrainingService/ListTrainingModels", t, &T::ListTrainingModels,
           R"({"organizationId": "$ORG"})"),
      Make("/ostrel.v1.TrainingService/CreateTrainingModel", t, &T::CreateTrainingModel,
           R"({"organizationId": "$ORG", "name": "Detector", "task": "TRAINING_MODEL_TASK_DETECT",
               "requestId": "$ID"})"),
      Make("/ostrel.v1.TrainingService/GetTrainingModel", t, &T::GetTrainingModel, "{" + ot + "}"),
      Make("/ostrel.v1.TrainingService/UpdateTrainingModel", t, &T::UpdateTrainingModel,
           "{" + ot + R"(, "name": "Detector 2"})"),
      Make("/ostrel.v1.TrainingService/DeleteTrainingModel", t, &T::DeleteTrainingModel,
           "{" + ot + "}"),
      Make("/ostrel.v1.TrainingService/StartTrainingRun", t, &T::StartTrainingRun,
           "{" + ot + R"(, "datasetId": "$DS", "snapshotId": "$ID", "config": {
               "computeProfile": "TRAINING_COMPUTE_PROFILE_CPU", "rfDetr": {"epochs": 100,
               "batchSize": 16, "seed": 4294967295, "validationPercent": 40}}})"),
      Make("/ostrel.v1.TrainingService/ListTrainingRuns", t, &T::ListTrainingRuns, "{" + ot + "}"),
      Make("/ostrel.v1.TrainingService/GetTrainingRun", t, &T::GetTrainingRun,
           "{" + ot + R"(, "runId": "$ID"})"),
      Make("/ostrel.v1.TrainingService/CancelTrainingRun", t, &T::CancelTrainingRun,
           "{" + ot + R"(, "runId": "$ID"})"),
      Make("/ostrel.v1.TrainingService/ListTrainingModelVersions", t, &T::ListTrainingModelVersions,
           "{" + ot + "}"),
      Make("/ostrel.v1.TrainingService/GetTrainingModelVersionDownload", t,
           &T::GetTrainingModelVersionDownload, "{" + ot + R"(, "versionId": "$ID"})"),
      Make("/ostrel.v1.ModelCatalogService/ListCatalogModels", m, &M::ListCatalogModels,
           R"({"organizationId": "$ORG"})"),
      Make("/ostrel.v1.ModelCatalogService/GetCatalogModel", m, &M::GetCatalogModel,
           R"({"organizationId": "$ORG", "modelId": "chat-large"})"),
  };
}

TEST_F(StudioStandInTest, EveryCallReachesItsProcedureUnderTheOrganization) {
  Client client = MakeClient();
  auto calls = EveryStudioCall(client);
  std::set<std::string> procedures;
  for (const Call& call : calls) {
    auto done = call.run(org_ctx_);
    EXPECT_TRUE(done.has_value()) << call.procedure << ": " << done.error().Message();
    // Read directly after its call, so that the entry belongs to this `call`.
    json seen = cloud_->NextRequest();
    EXPECT_EQ(seen["procedure"], call.procedure);
    EXPECT_EQ(seen["method"], "POST");
    EXPECT_EQ(seen["status"], 200) << call.procedure;
    EXPECT_EQ(seen["request"], call.request) << call.procedure;
    const json& h = seen["headers"];
    EXPECT_EQ(h.value("ostrel-organization", ""), kOrg) << call.procedure;
    EXPECT_EQ(h.value("authorization", ""), "Bearer studio-token");
    EXPECT_EQ(h.value("ostrel-desktop-version", ""), "1.2.3");
    EXPECT_EQ(h.value("content-type", ""), "application/proto");
    procedures.insert(call.procedure);
  }
  // A set drops duplicates, so equal sizes mean that no procedure is listed twice.
  EXPECT_EQ(procedures.size(), calls.size());
  // The terms are the methods of Datasets, Exports, Automation, Training and Models, 49 together.
  // The sum guards against an entry being removed from the list unnoticed.
  EXPECT_EQ(calls.size(), 22u + 4u + 9u + 12u + 2u);
}

TEST_F(StudioStandInTest, WithoutTheOrganizationMarkNoHeaderIsSent) {
  Client client = MakeClient();
  // GetExportRequest names only the export, so the header is the one place from which the cloud
  // can learn the organization.
  v1::GetExportRequest get;
  get.set_export_id(kId);
  // The client does not stop a call without the mark: it is sent without the header, and the
  // refusal is the cloud's.
  auto unmarked = client.Exports().GetExport(base::Context::Background(), get);
  ASSERT_FALSE(unmarked.has_value());
  EXPECT_EQ(unmarked.error().code(), base::Code::kFailedPrecondition);
  EXPECT_EQ(unmarked.error().rpc_message(),
            "organization_required: the call names no organization");
  json seen = cloud_->NextRequest();
  EXPECT_FALSE(seen["headers"].contains("ostrel-organization"));
  // Connect carries failed_precondition as HTTP status 400; the code itself travels in the body of
  // the error.
  EXPECT_EQ(seen["status"], 400);

  // The header names the marked organization, whatever the request names.
  v1::ListDatasetsRequest list;
  list.set_organization_id(kOrg);
  // The request says kOrg and the context kOtherOrg. The client does not reconcile the two, and
  // the cloud refuses the mismatch.
  auto other = client.Datasets().ListDatasets(
      WithOrganization(base::Context::Background(), kOtherOrg), list);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().code(), base::Code::kPermissionDenied);
  EXPECT_EQ(cloud_->NextRequest()["headers"]["ostrel-organization"], kOtherOrg);

  // The same request as the first one, now with the mark, succeeds: the context alone made the
  // difference.
  auto marked = client.Exports().GetExport(org_ctx_, get);
  ASSERT_TRUE(marked.has_value()) << marked.error().Message();
  // protobuf adds the underscore to export_ because export is a C++ keyword.
  EXPECT_EQ(marked->export_().id(), kId);
  EXPECT_EQ(marked->export_().download_url(), "https://files.example.com/e.zip");
  // An optional count that is absent is told apart from one that came, so a caller must ask has_
  // before showing a number.
  EXPECT_TRUE(marked->export_().has_asset_count());
  EXPECT_FALSE(marked->export_().has_annotation_count());
  EXPECT_EQ(cloud_->NextRequest()["headers"]["ostrel-organization"], kOrg);
}

TEST_F(StudioStandInTest, CloudErrorComesBackWithItsDetails) {
  Client client = MakeClient();
  v1::CreateDatasetRequest req;
  req.set_organization_id(kOrg);
  req.set_name("Taken");
  req.set_type(v1::DATASET_TYPE_DOCUMENT);
  auto resp = client.Datasets().CreateDataset(org_ctx_, req);
  ASSERT_FALSE(resp.has_value());
  const base::Error& e = resp.error();
  EXPECT_EQ(e.code(), base::Code::kAlreadyExists);
  EXPECT_TRUE(e.remote());
  EXPECT_EQ(e.rpc_message(), "dataset_name_taken: a dataset has this name");
  ASSERT_EQ(e.details().size(), 1u);
  // The detail is the dataset that already has the name, so a caller can read it from the error
  // without another call.
  EXPECT_EQ(e.details()[0].type, "ostrel.v1.Dataset");
  v1::Dataset existing;
  ASSERT_TRUE(existing.ParseFromString(e.details()[0].value));
  EXPECT_EQ(existing.name(), "Taken");
  EXPECT_EQ(existing.type(), v1::DATASET_TYPE_DOCUMENT);
  // Connect carries already_exists as HTTP status 409.
  EXPECT_EQ(cloud_->NextRequest()["status"], 409);
}

TEST_F(StudioStandInTest, ARuleBreakingRequestIsSentAsItIsAndTheCloudRefusesIt) {
  Client client = MakeClient();
  v1::CreateAutoAnnotateRunRequest req;
  req.set_organization_id(kOrg);
  req.set_dataset_id(kDataset);
  req.add_label_ids(kId);
  // The request breaks three rules at once: the label is given twice (repeated.unique), the scope
  // is left at its zero value (enum.not_in), and 0.04 lies outside the allowed range
  // (float.gte_lte).
  req.add_label_ids(kId);
  req.set_confidence_threshold(0.04f);
  auto resp = client.Automation().CreateAutoAnnotateRun(org_ctx_, req);
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().code(), base::Code::kInvalidArgument);
  EXPECT_EQ(resp.error().rpc_message(), "invalid_request: the request breaks the schema's rules");
  ASSERT_EQ(resp.error().details().size(), 1u);
  EXPECT_EQ(resp.error().details()[0].type, "buf.validate.Violations");
  buf::validate::Violations violations;
  ASSERT_TRUE(violations.ParseFromString(resp.error().details()[0].value));
  // Ignores the order in which the violations come but still counts them, so a rule reported twice
  // would fail the comparison.
  std::multiset<std::string> rules;
  for (const auto& v : violations.violations()) rules.insert(v.rule_id());
  EXPECT_EQ(rules, (std::multiset<std::string>{"enum.not_in", "float.gte_lte", "repeated.unique"}));

  json seen = cloud_->NextRequest();
  EXPECT_EQ(seen["status"], 400);
  const json& sent = seen["request"];
  EXPECT_EQ(sent["labelIds"], json::array({kId, kId}));
  EXPECT_FALSE(sent.contains("scope"));
  // Read back as a float, since 0.04 has no exact binary form and its float and double values
  // differ.
  EXPECT_FLOAT_EQ(sent["confidenceThreshold"].get<float>(), 0.04f);
}

TEST_F(StudioStandInTest, AllPagesWalksThreePagesOfAnnotations) {
  Client client = MakeClient();
  // Made once and used for each page. The lambda passes org_ctx_ every time, so that all three
  // requests carry the organization header.
  auto datasets = client.Datasets();
  auto all = AllPages<v1::Annotation>(
      0, [&](const v1::PaginationRequest& page) -> base::Result<Page<v1::Annotation>> {
        v1::ListAnnotationsRequest req;
        req.set_asset_id(kPagedAsset);
        *req.mutable_pagination() = page;
        auto resp = datasets.ListAnnotations(org_ctx_, req);
        if (!resp) return base::Fail(resp.error());
        return Page<v1::Annotation>::Take(resp->mutable_annotations(), resp->pagination());
      });
  ASSERT_TRUE(all.has_value()) << all.error().Message();
  ASSERT_EQ(all->size(), 8u);
  for (size_t i = 0; i < all->size(); ++i) {
    const v1::Annotation& a = (*all)[i];
    EXPECT_EQ(
        a.id(), "00000000-0000-4000-8000-" + [&] {
          // Twelve hexadecimal digits and the closing zero byte fill the 13 characters. For i = 0
          // the number 1000 gives 0000000003e8, and for i = 7 the number 1007 gives 0000000003ef.
          // A page out of order or read twice would therefore break the ids.
          char hex[13];
          snprintf(hex, sizeof hex, "%012zx", 1000 + i);
          return std::string(hex);
        }());
    // Boxes and polygons alternate, starting with a box, so item 0 below has a box and item 7 a
    // polygon. data_case() tells which member of the oneof is set.
    EXPECT_EQ(a.data_case(), i % 2 == 0 ? v1::Annotation::kBoundingBox : v1::Annotation::kPolygon);
    EXPECT_EQ(a.source(), v1::ANNOTATION_SOURCE_AI);
    // Only the first annotation carries a confidence, though all of them come from the same
    // source; the others must read as absent and not as 0.
    EXPECT_EQ(a.has_confidence(), i == 0);
  }
  EXPECT_FLOAT_EQ((*all)[0].confidence(), 0.75f);
  EXPECT_EQ((*all)[0].model_version(), "detector-3");
  EXPECT_EQ((*all)[0].bounding_box().height(), 20);
  // Three corners, each as x and then y: (0, 0), (7, 0) and (7, 7).
  EXPECT_THAT((*all)[7].polygon().points(), ElementsAre(0, 0, 7, 0, 7, 7));
  std::vector<json> pages;
  for (int i = 0; i < 3; ++i) pages.push_back(cloud_->NextRequest()["request"]["pagination"]);
  // The first request has no cursor key at all, not an empty one. A limit of 0 given to AllPages
  // still asks for 100 items a page.
  EXPECT_EQ(pages[0], json({{"limit", 100}}));
  EXPECT_EQ(pages[1], json({{"cursor", "page-2"}, {"limit", 100}}));
  EXPECT_EQ(pages[2], json({{"cursor", "page-3"}, {"limit", 100}}));
}

TEST_F(StudioStandInTest, ADatasetWithoutARunAnswersWithoutOne) {
  Client client = MakeClient();
  v1::GetAutoAnnotateRunForDatasetRequest req;
  req.set_organization_id(kOrg);
  req.set_dataset_id(kNoRunDataset);
  auto none = client.Automation().GetAutoAnnotateRunForDataset(org_ctx_, req);
  ASSERT_TRUE(none.has_value()) << none.error().Message();
  // Having no run is a success with the field absent, not an error, so callers must ask has_run()
  // to tell.
  EXPECT_FALSE(none->has_run());
  // Reading an unset message field gives protobuf's default message, so this is valid without a
  // run and yields the zero status.
  EXPECT_EQ(none->run().status(), v1::AUTO_ANNOTATE_STATUS_UNSPECIFIED);
  // Takes the entry out of the log although nothing in it is checked, to keep the log in step with
  // the calls.
  cloud_->NextRequest();

  req.set_dataset_id(kDataset);
  auto some = client.Automation().GetAutoAnnotateRunForDataset(org_ctx_, req);
  ASSERT_TRUE(some.has_value()) << some.error().Message();
  ASSERT_TRUE(some->has_run());
  EXPECT_EQ(some->run().status(), v1::AUTO_ANNOTATE_STATUS_RUNNING);
  EXPECT_EQ(some->run().asset_processed(), 4);
  // Progress can be known before the total is: 4 assets are processed while the total is absent,
  // so no percentage can be worked out from this answer.
  EXPECT_FALSE(some->run().has_asset_total());
  ASSERT_TRUE(some->run().has_confidence_threshold());
  EXPECT_FLOAT_EQ(some->run().confidence_threshold(), 0.5f);
  cloud_->NextRequest();
}

TEST_F(StudioStandInTest, PresenceIsKeptBothWays) {
  Client client = MakeClient();
  v1::ListDatasetsRequest list;
  list.set_organization_id(kOrg);
  auto datasets = client.Datasets().ListDatasets(org_ctx_, list);
  ASSERT_TRUE(datasets.has_value()) << datasets.error().Message();
  ASSERT_EQ(datasets->datasets_size(), 2);
  // The first dataset has no counts, while the second has counts with a total of 0. Both would
  // read as 0 through total(), and only has_asset_counts() separates unknown from empty.
  EXPECT_FALSE(datasets->datasets(0).has_asset_counts());
  EXPECT_FALSE(datasets->datasets(0).has_description());
  EXPECT_TRUE(datasets->datasets(1).has_asset_counts());
  EXPECT_EQ(datasets->datasets(1).asset_counts().total(), 0);
  EXPECT_TRUE(datasets->datasets(1).has_description());
  EXPECT_EQ(datasets->datasets(1).type(), v1::DATASET_TYPE_DOCUMENT);
  cloud_->NextRequest();

  v1::UpdateDatasetRequest update;
  update.set_organization_id(kOrg);
  update.set_dataset_id(kDataset);
  // Set to an empty string, which asks the cloud to clear the vocabulary, whereas the name and
  // description are not touched and so are not sent.
  update.set_vocabulary("");
  auto updated = client.Datasets().UpdateDataset(org_ctx_, update);
  ASSERT_TRUE(updated.has_value()) << updated.error().Message();
  EXPECT_EQ(updated->dataset().name(), "unset");
  EXPECT_EQ(updated->dataset().description(), "unset");
  EXPECT_EQ(updated->dataset().vocabulary(), "");
  EXPECT_EQ(cloud_->NextRequest()["request"],
            json({{"organizationId", kOrg}, {"datasetId", kDataset}, {"vocabulary", ""}}));

  v1::ListCatalogModelsRequest catalog;
  catalog.set_organization_id(kOrg);
  auto models = client.Models().ListCatalogModels(org_ctx_, catalog);
  ASSERT_TRUE(models.has_value()) << models.error().Message();
  ASSERT_EQ(models->models_size(), 2);
  EXPECT_TRUE(models->models(0).chat());
  EXPECT_THAT(models->models(0).input_modalities(), ElementsAre("text", "image"));
  EXPECT_EQ(models->models(0).input_units_per_million_tokens(), 30);
  EXPECT_FALSE(models->models(1).chat());
  // The default model is named by its id beside the list, not by a mark on a model.
  EXPECT_EQ(models->default_chat_model_id(), "chat-large");
  cloud_->NextRequest();
}

}  // namespace
}  // namespace ostrel::cloud

// The wire form of the Studio messages of ostrel.v1 (datasets, files, labels, annotations,
// versions, exports, automation, document pages, training, the model catalog): the files, their
// types in order, the five services and their procedures, and what goes on the wire.
#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cloud/wire_test.h"
#include "ostrel/v1/annotation.pb.h"
#include "ostrel/v1/asset.pb.h"
#include "ostrel/v1/auto_annotate.pb.h"
#include "ostrel/v1/automation_service.connect.h"
#include "ostrel/v1/dataset.pb.h"
#include "ostrel/v1/dataset_service.connect.h"
#include "ostrel/v1/dataset_snapshot.pb.h"
#include "ostrel/v1/document.pb.h"
#include "ostrel/v1/export.pb.h"
#include "ostrel/v1/export_service.connect.h"
#include "ostrel/v1/label.pb.h"
#include "ostrel/v1/model_catalog.pb.h"
#include "ostrel/v1/model_catalog_service.connect.h"
#include "ostrel/v1/training.pb.h"
#include "ostrel/v1/training_service.connect.h"
#include "rpc/procedure.h"

namespace ostrel::cloud {
namespace {

namespace pb = google::protobuf;
using wire::Hex;
using wire::RoundTrip;

// Referring to these tables keeps the generated files in the program: a linker may leave out an
// object of a static library that nothing refers to, and its file would then be missing from the
// descriptor pool. The names are the paths with their signs escaped in hex, _2f for a slash, _5f
// for an underscore and _2e for a dot. A new proto file needs an entry here and one in Want.
const void* const kLinked[] = {
    &descriptor_table_ostrel_2fv1_2fdataset_2eproto,
    &descriptor_table_ostrel_2fv1_2fdataset_5fservice_2eproto,
    &descriptor_table_ostrel_2fv1_2fasset_2eproto,
    &descriptor_table_ostrel_2fv1_2flabel_2eproto,
    &descriptor_table_ostrel_2fv1_2fannotation_2eproto,
    &descriptor_table_ostrel_2fv1_2fdataset_5fsnapshot_2eproto,
    &descriptor_table_ostrel_2fv1_2fexport_2eproto,
    &descriptor_table_ostrel_2fv1_2fexport_5fservice_2eproto,
    &descriptor_table_ostrel_2fv1_2fauto_5fannotate_2eproto,
    &descriptor_table_ostrel_2fv1_2fdocument_2eproto,
    &descriptor_table_ostrel_2fv1_2fautomation_5fservice_2eproto,
    &descriptor_table_ostrel_2fv1_2ftraining_2eproto,
    &descriptor_table_ostrel_2fv1_2ftraining_5fservice_2eproto,
    &descriptor_table_ostrel_2fv1_2fmodel_5fcatalog_2eproto,
    &descriptor_table_ostrel_2fv1_2fmodel_5fcatalog_5fservice_2eproto,
};

// Turns a short name into the path under which the file is registered: "label" becomes
// "ostrel/v1/label.proto".
std::string Path(const std::string& name) { return "ostrel/v1/" + name + ".proto"; }

// Gives null when no file of that name is linked in. The first test asserts that each file is
// there; the later ones use the result without checking.
const pb::FileDescriptor* File(const std::string& name) {
  return pb::DescriptorPool::generated_pool()->FindFileByName(Path(name));
}

// Messages and enums are vectors because their order of declaration is compared. Imports are a
// set, so their order in the file does not matter.
struct Contents {
  std::vector<std::string> messages;
  std::vector<std::string> enums;
  std::set<std::string> imports;
};

// Want copies these on its first call, which comes from a running test and so after they have been
// initialized.
const std::string kValidate = "buf/validate/validate.proto";
const std::string kTimestamp = "google/protobuf/timestamp.proto";

// The expected files, keyed by short name. The map is built once and never destroyed, so no
// destructor runs at exit. Loops over it go by name, not in the order written here. Service files
// declare no types of their own, so their first two lists are empty.
const std::map<std::string, Contents>& Want() {
  static const auto* want = new std::map<std::string, Contents>{
      {"dataset",
       {{"Dataset", "DatasetAssetCounts", "ListDatasetsRequest", "ListDatasetsResponse",
         "CreateDatasetRequest", "CreateDatasetResponse", "GetDatasetRequest", "GetDatasetResponse",
         "UpdateDatasetRequest", "UpdateDatasetResponse", "DeleteDatasetRequest",
         "DeleteDatasetResponse"},
        {"DatasetType"},
        {Path("common"), Path("sharing"), kValidate, kTimestamp}}},
      {"dataset_service",
       {{},
        {},
        {Path("annotation"), Path("asset"), Path("dataset"), Path("dataset_snapshot"),
         Path("label")}}},
      {"asset",
       {{"Asset", "ListAssetsRequest", "ListAssetsResponse", "GetAssetRequest", "GetAssetResponse",
         "BatchUpdateAssetReviewStatusRequest", "BatchUpdateAssetReviewStatusResponse",
         "BatchDeleteAssetsRequest", "BatchDeleteAssetsResponse"},
        {"AssetReviewStatus", "AssetAnnotationPresence"},
        {Path("common"), Path("document"), kValidate, kTimestamp}}},
      {"label",
       {{"Label", "ListLabelsRequest", "ListLabelsResponse", "CreateLabelRequest",
         "CreateLabelResponse", "UpdateLabelRequest", "UpdateLabelResponse", "DeleteLabelRequest",
         "DeleteLabelResponse"},
        {},
        {Path("common"), kValidate}}},
      {"annotation",
       {{"BoundingBoxData", "PolygonData", "Annotation", "ListAnnotationsRequest",
         "ListAnnotationsResponse", "ListAssetAnnotationsRequest", "ListAssetAnnotationsResponse",
         "CreateAnnotationRequest", "CreateAnnotationResponse", "UpdateAnnotationRequest",
         "UpdateAnnotationResponse", "DeleteAnnotationRequest", "DeleteAnnotationResponse",
         "PointPrompt", "SegmentAtPointRequest", "SegmentAtPointResponse", "SegmentedObject"},
        {"AnnotationSource"},
        {Path("common"), kValidate}}},
      {"dataset_snapshot",
       {{"DatasetSnapshot", "ListDatasetSnapshotsRequest", "ListDatasetSnapshotsResponse",
         "CreateDatasetSnapshotRequest", "CreateDatasetSnapshotResponse",
         "GetDatasetSnapshotRequest", "GetDatasetSnapshotResponse", "DeleteDatasetSnapshotRequest",
         "DeleteDatasetSnapshotResponse"},
        {"DatasetSnapshotStatus"},
        {Path("common"), kValidate, kTimestamp}}},
      {"export",
       {{"Export", "CreateExportRequest", "CreateExportResponse", "GetExportRequest",
         "GetExportResponse", "ListExportsRequest", "ListExportsResponse", "DeleteExportRequest",
         "DeleteExportResponse"},
        {"ExportStatus", "ExportFormat"},
        {Path("common"), kValidate, kTimestamp}}},
      {"export_service", {{}, {}, {Path("export")}}},
      {"auto_annotate",
       {{"AutoAnnotateRun", "CreateAutoAnnotateRunRequest", "CreateAutoAnnotateRunResponse",
         "PreviewAutoAnnotateRunRequest", "PreviewAutoAnnotateRunResponse",
         "GetAutoAnnotateRunForDatasetRequest", "GetAutoAnnotateRunForDatasetResponse"},
        {"AutoAnnotateStatus", "AutoAnnotateScope", "AutoAnnotateConflictPolicy"},
        {kValidate, kTimestamp}}},
      {"document",
       {{"OcrPageState", "OcrJob", "DocumentImage", "DocumentPage", "ListDocumentPagesRequest",
         "ListDocumentPagesResponse", "UpdateDocumentPageRequest", "UpdateDocumentPageResponse",
         "GetOcrJobForAssetRequest", "GetOcrJobForAssetResponse", "RetryOcrJobRequest",
         "RetryOcrJobResponse", "PreviewRetryOcrRequest", "PreviewRetryOcrResponse"},
        {"OcrJobStatus", "OcrPageStatus"},
        {Path("common"), kValidate}}},
      {"automation_service",
       {{}, {}, {Path("annotation"), Path("auto_annotate"), Path("document")}}},
      {"training",
       {{"TrainingModel",
         "TrainingRunSummary",
         "TrainingBaseModel",
         "ListTrainingBaseModelsRequest",
         "ListTrainingBaseModelsResponse",
         "TrainingConfig",
         "RfDetrTrainingConfig",
         "TrainingMetrics",
         "TrainingRun",
         "TrainingModelVersion",
         "ListTrainingModelsRequest",
         "ListTrainingModelsResponse",
         "CreateTrainingModelRequest",
         "CreateTrainingModelResponse",
         "UpdateTrainingModelRequest",
         "UpdateTrainingModelResponse",
         "GetTrainingModelRequest",
         "GetTrainingModelResponse",
         "DeleteTrainingModelRequest",
         "DeleteTrainingModelResponse",
         "StartTrainingRunRequest",
         "StartTrainingRunResponse",
         "ListTrainingRunsRequest",
         "ListTrainingRunsResponse",
         "GetTrainingRunRequest",
         "GetTrainingRunResponse",
         "CancelTrainingRunRequest",
         "CancelTrainingRunResponse",
         "ListTrainingModelVersionsRequest",
         "ListTrainingModelVersionsResponse",
         "GetTrainingModelVersionDownloadRequest",
         "GetTrainingModelVersionDownloadResponse"},
        {"TrainingModelTask", "TrainingComputeProfile", "TrainingStatus", "TrainingPhase"},
        {Path("common"), Path("sharing"), kValidate, kTimestamp}}},
      {"training_service", {{}, {}, {Path("training")}}},
      {"model_catalog",
       {{"CatalogModel", "CatalogBenchmark", "ListCatalogModelsRequest",
         "ListCatalogModelsResponse", "GetCatalogModelRequest", "GetCatalogModelResponse"},
        {},
        {Path("common"), kValidate, kTimestamp}}},
      {"model_catalog_service", {{}, {}, {Path("model_catalog")}}},
  };
  return *want;
}

TEST(StudioSchemaTest, FilesHoldTheirTypesInOrderAndImportWhatTheyUse) {
  // Reading the entries at run time makes sure kLinked, and with it the generated files, is really
  // used.
  for (const void* table : kLinked) EXPECT_NE(table, nullptr);
  // Both lists have to grow together: a file added to only one of them stops the test here.
  ASSERT_EQ(Want().size(), std::size(kLinked));
  for (const auto& [name, w] : Want()) {
    const auto* f = File(name);
    ASSERT_NE(f, nullptr) << name;
    EXPECT_EQ(f->package(), "ostrel.v1");
    std::vector<std::string> messages, enums;
    // Only types at the top level of the file are counted. Nested ones, such as the entry type
    // protobuf makes for a map field, do not appear in Want.
    for (int i = 0; i < f->message_type_count(); ++i)
      messages.push_back(std::string(f->message_type(i)->name()));
    for (int i = 0; i < f->enum_type_count(); ++i)
      enums.push_back(std::string(f->enum_type(i)->name()));
    std::set<std::string> imports;
    // These are the direct imports; what an imported file imports in turn is not among them.
    for (int i = 0; i < f->dependency_count(); ++i)
      imports.insert(std::string(f->dependency(i)->name()));
    EXPECT_EQ(messages, w.messages) << name;
    EXPECT_EQ(enums, w.enums) << name;
    EXPECT_EQ(imports, w.imports) << name;
    // The file's name decides: one ending in "_service" holds exactly one service, and the others
    // hold none.
    EXPECT_EQ(f->service_count(), name.ends_with("_service") ? 1 : 0) << name;
  }
}

// Field numbers of a message, in declaration order, so that a skipped number or a moved field
// shows.
std::vector<int> Numbers(const pb::Descriptor* d) {
  std::vector<int> out;
  // Members of a one-of are fields of the message too, so their numbers appear in the list.
  for (int i = 0; i < d->field_count(); ++i) out.push_back(d->field(i)->number());
  return out;
}

TEST(StudioSchemaTest, RecordsKeepTheirNumbersAndLeaveTheSkippedOnesFree) {
  using ::testing::ElementsAre;
  // The wire carries numbers and not names, so a field that changes its number can no longer be
  // read from messages already encoded. The gaps are part of the expectation: Dataset has no 5, 8
  // or 13, and a field put into one of them fails here.
  EXPECT_THAT(Numbers(v1::Dataset::descriptor()), ElementsAre(1, 2, 3, 4, 6, 7, 9, 10, 11, 12, 14));
  EXPECT_THAT(Numbers(v1::Asset::descriptor()),
              ElementsAre(1, 2, 3, 4, 5, 6, 7, 10, 13, 14, 15, 16, 17, 18));
  EXPECT_THAT(Numbers(v1::ListAssetsRequest::descriptor()), ElementsAre(1, 2, 3, 5, 6, 10, 12));
  EXPECT_THAT(Numbers(v1::Label::descriptor()), ElementsAre(1, 2, 3, 4, 7));
  EXPECT_THAT(Numbers(v1::Annotation::descriptor()), ElementsAre(1, 2, 3, 6, 7, 8, 9, 10));
  EXPECT_THAT(Numbers(v1::SegmentAtPointRequest::descriptor()), ElementsAre(1, 2, 3, 5, 6, 7));
  EXPECT_THAT(Numbers(v1::DatasetSnapshot::descriptor()),
              ElementsAre(1, 2, 3, 5, 6, 7, 8, 9, 10, 13, 14, 18, 19, 20));
  EXPECT_THAT(Numbers(v1::Export::descriptor()),
              ElementsAre(1, 2, 4, 5, 6, 7, 8, 9, 10, 13, 14, 15, 16));
  EXPECT_THAT(Numbers(v1::AutoAnnotateRun::descriptor()),
              ElementsAre(1, 2, 4, 5, 6, 7, 8, 9, 10, 13, 14, 15, 16));
  EXPECT_THAT(Numbers(v1::PreviewAutoAnnotateRunResponse::descriptor()), ElementsAre(1, 2, 5, 6));
  EXPECT_THAT(Numbers(v1::OcrJob::descriptor()), ElementsAre(1, 2, 3, 4, 9, 10, 11, 12));
  // A message need not begin at 1: this one starts at 2, and TrainingConfig below at 6.
  EXPECT_THAT(Numbers(v1::DocumentPage::descriptor()), ElementsAre(2, 3, 4, 12));
  EXPECT_THAT(Numbers(v1::TrainingModel::descriptor()),
              ElementsAre(1, 2, 3, 4, 5, 7, 8, 9, 10, 11, 13, 14));
  EXPECT_THAT(Numbers(v1::TrainingConfig::descriptor()), ElementsAre(6, 7));
  EXPECT_THAT(Numbers(v1::TrainingMetrics::descriptor()), ElementsAre(1, 7));
  EXPECT_THAT(Numbers(v1::TrainingModelVersion::descriptor()), ElementsAre(1, 3, 4, 5, 7, 8, 9));
  EXPECT_THAT(Numbers(v1::CatalogModel::descriptor()),
              ElementsAre(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 20));
  // The skipped numbers are not declared as reserved, so the proto compiler would accept a new
  // field on one of them. For the messages listed above it is the list that shows such a field.
  for (const auto& [name, w] : Want()) {
    const auto* f = File(name);
    for (int i = 0; i < f->message_type_count(); ++i) {
      EXPECT_EQ(f->message_type(i)->reserved_range_count(), 0) << f->message_type(i)->name();
    }
  }
}

// Collects the services from the descriptors and compares them with the written list, then checks
// that the generated procedures agree with the descriptors.
TEST(StudioSchemaTest, TheFiveServicesHaveTheirProceduresInOrder) {
  const std::map<std::string, std::vector<std::string>> want = {
      {"DatasetService",
       {"ListDatasets",
        "CreateDataset",
        "GetDataset",
        "UpdateDataset",
        "DeleteDataset",
        "ListDatasetSnapshots",
        "CreateDatasetSnapshot",
        "GetDatasetSnapshot",
        "DeleteDatasetSnapshot",
        "ListAssets",
        "GetAsset",
        "BatchUpdateAssetReviewStatus",
        "BatchDeleteAssets",
        "ListLabels",
        "CreateLabel",
        "UpdateLabel",
        "DeleteLabel",
        "ListAnnotations",
        "ListAssetAnnotations",
        "CreateAnnotation",
        "UpdateAnnotation",
        "DeleteAnnotation"}},
      {"ExportService", {"ListExports", "CreateExport", "GetExport", "DeleteExport"}},
      {"AutomationService",
       {"SegmentAtPoint", "PreviewAutoAnnotateRun", "CreateAutoAnnotateRun",
        "GetAutoAnnotateRunForDataset", "ListDocumentPages", "UpdateDocumentPage",
        "GetOcrJobForAsset", "RetryOcrJob", "PreviewRetryOcr"}},
      {"TrainingService",
       {"ListTrainingBaseModels", "ListTrainingModels", "CreateTrainingModel", "GetTrainingModel",
        "UpdateTrainingModel", "DeleteTrainingModel", "StartTrainingRun", "ListTrainingRuns",
        "GetTrainingRun", "CancelTrainingRun", "ListTrainingModelVersions",
        "GetTrainingModelVersionDownload"}},
      {"ModelCatalogService", {"ListCatalogModels", "GetCatalogModel"}},
  };
  // Filled in order of declaration within each service, so a procedure that moves shows as a
  // difference.
  std::map<std::string, std::vector<std::string>> got;
  for (const auto& [name, w] : Want()) {
    const auto* f = File(name);
    for (int s = 0; s < f->service_count(); ++s) {
      const auto* service = f->service(s);
      for (int m = 0; m < service->method_count(); ++m) {
        const auto* method = service->method(m);
        got[std::string(service->name())].push_back(std::string(method->name()));
        // Each procedure has a request and a response named after it: GetAsset takes
        // GetAssetRequest and returns GetAssetResponse.
        EXPECT_EQ(method->input_type()->name(), std::string(method->name()) + "Request");
        EXPECT_EQ(method->output_type()->name(), std::string(method->name()) + "Response");
        // Asks whether the option is present, not what it says, so even an explicit "unknown"
        // would fail. Connect lets a client send a procedure marked as free of side effects as a
        // GET; none is marked so here.
        EXPECT_FALSE(method->options().has_idempotency_level()) << method->full_name();
        // Derives the procedure from the descriptor. Its path is made of the package, the service
        // and the method, as in "/ostrel.v1.ExportService/GetExport".
        rpc::Procedure p = rpc::Procedure::Of(method);
        EXPECT_EQ(p.path,
                  "/ostrel.v1." + std::string(service->name()) + "/" + std::string(method->name()));
        EXPECT_EQ(p.stream_type, rpc::StreamType::kUnary) << p.path;
      }
    }
  }
  // Comparing the whole maps finds a service or procedure too many as well as one missing.
  EXPECT_EQ(got, want);
  // The generated clients' own procedures.
  EXPECT_EQ(v1::DatasetServiceProcedures::ListAnnotations().path,
            "/ostrel.v1.DatasetService/ListAnnotations");
  EXPECT_EQ(v1::ExportServiceProcedures::DeleteExport().path,
            "/ostrel.v1.ExportService/DeleteExport");
  EXPECT_EQ(v1::AutomationServiceProcedures::GetAutoAnnotateRunForDataset().path,
            "/ostrel.v1.AutomationService/GetAutoAnnotateRunForDataset");
  EXPECT_EQ(v1::TrainingServiceProcedures::GetTrainingModelVersionDownload().path,
            "/ostrel.v1.TrainingService/GetTrainingModelVersionDownload");
  EXPECT_EQ(v1::ModelCatalogServiceProcedures::GetCatalogModel().path,
            "/ostrel.v1.ModelCatalogService/GetCatalogModel");
  // Compares addresses: the pool holds a single descriptor for each method, so the generated
  // client must point to that very object.
  EXPECT_EQ(v1::ModelCatalogServiceProcedures::GetCatalogModel().method,
            pb::DescriptorPool::generated_pool()->FindMethodByName(
                "ostrel.v1.ModelCatalogService.GetCatalogModel"));
}

// Finds the messages without fields by their descriptors, so a field added to one of them, or a
// new message without fields, changes the list.
TEST(StudioSchemaTest, MessagesWithoutFieldsEncodeToNothing) {
  std::vector<std::string> empty;
  // Has to outlive the messages made from it, so it is declared outside the loops.
  pb::DynamicMessageFactory factory;
  for (const auto& [name, w] : Want()) {
    const auto* f = File(name);
    for (int i = 0; i < f->message_type_count(); ++i) {
      const auto* type = f->message_type(i);
      if (type->field_count() != 0) continue;
      empty.push_back(std::string(type->name()));
      // The factory makes a message from its descriptor alone, without naming the C++ type. The
      // prototype stays with the factory, while the copy from New belongs to the caller.
      std::unique_ptr<pb::Message> m(factory.GetPrototype(type)->New());
      EXPECT_EQ(m->SerializeAsString(), "") << type->full_name();
    }
  }
  // The names are collected file by file in the order of Want's keys, which says nothing about the
  // schema, so the order is not compared.
  EXPECT_THAT(empty, ::testing::UnorderedElementsAre(
                         "DeleteDatasetResponse", "BatchDeleteAssetsResponse",
                         "DeleteLabelResponse", "DeleteAnnotationResponse",
                         "DeleteDatasetSnapshotResponse", "DeleteExportResponse",
                         "DeleteTrainingModelResponse", "CancelTrainingRunResponse"));
  EXPECT_EQ(v1::DeleteExportResponse().SerializeAsString(), "");
  // This message and the next do have fields. With none of them set they also encode to nothing.
  EXPECT_EQ(v1::ListAssetsRequest().SerializeAsString(), "");
  EXPECT_EQ(v1::GetAutoAnnotateRunForDatasetResponse().SerializeAsString(), "");
}

// Tells a field that was never set from one set to its zero value, on the wire and after decoding.
// Each tag in the expected bytes is the field number times 8 plus the wire type, which is 0 for a
// varint, 1 for 8 fixed bytes, 2 for data with a length and 5 for 4 fixed bytes.
TEST(StudioSchemaTest, OptionalFieldsKeepTheirPresence) {
  // A dataset without counts is not one with counts of 0.
  v1::Dataset no_counts, zero_counts;
  no_counts.set_id("d");
  zero_counts.set_id("d");
  // Asking for the mutable message is enough to make it present, even though nothing is set in it.
  zero_counts.mutable_asset_counts();
  // 0a is field 1 with a length, followed by the length 1 and the letter "d".
  EXPECT_EQ(Hex(no_counts.SerializeAsString()), "0a 01 64");
  // 4a is 9 * 8 + 2, the counts in field 9, and the length 0 says that they are there but empty.
  EXPECT_EQ(Hex(zero_counts.SerializeAsString()), "0a 01 64 4a 00");
  EXPECT_FALSE(RoundTrip(no_counts).has_asset_counts());
  EXPECT_TRUE(RoundTrip(zero_counts).has_asset_counts());
  // Reading an absent message gives its defaults, so the total alone cannot tell the two datasets
  // apart; only has_asset_counts can.
  EXPECT_EQ(RoundTrip(no_counts).asset_counts().total(), 0);

  // A version without asset_count is not one with 0; both read as 0.
  v1::DatasetSnapshot no_count, zero_count;
  zero_count.set_asset_count(0);
  EXPECT_EQ(no_count.SerializeAsString(), "");
  // 38 is 7 * 8 + 0, field 7 as a varint, and 00 is its value. Without presence a zero would be
  // left out.
  EXPECT_EQ(Hex(zero_count.SerializeAsString()), "38 00");
  EXPECT_FALSE(RoundTrip(no_count).has_asset_count());
  EXPECT_TRUE(RoundTrip(zero_count).has_asset_count());
  EXPECT_EQ(RoundTrip(no_count).asset_count(), 0);
  zero_count.set_approved_label_count(0);
  // Field 20 gives the tag 160, which no longer fits in 7 bits and so takes two bytes, a0 01.
  EXPECT_EQ(Hex(zero_count.SerializeAsString()), "38 00 a0 01 00");

  // Only vocabulary present: name and description stay off the wire.
  v1::UpdateDatasetRequest vocabulary;
  vocabulary.set_vocabulary("");
  // 2a is field 5 with a length of 0. An empty vocabulary is sent, so the receiver can tell it
  // from one that was not given.
  EXPECT_EQ(Hex(vocabulary.SerializeAsString()), "2a 00");
  auto back = RoundTrip(vocabulary);
  EXPECT_TRUE(back.has_vocabulary());
  EXPECT_FALSE(back.has_name());
  EXPECT_FALSE(back.has_description());

  v1::UpdateLabelRequest label;
  label.set_name("");
  // 12 is field 2, the name, with a length of 0.
  EXPECT_EQ(Hex(label.SerializeAsString()), "12 00");
  EXPECT_FALSE(RoundTrip(label).has_color());

  v1::CreateAnnotationRequest annotation;
  annotation.set_confidence(0);
  // 35 is 6 * 8 + 5: a float in field 6, which takes four bytes even when it is zero.
  EXPECT_EQ(Hex(annotation.SerializeAsString()), "35 00 00 00 00");
  EXPECT_FALSE(RoundTrip(v1::CreateAnnotationRequest()).has_confidence());

  v1::OcrJob job;
  EXPECT_FALSE(RoundTrip(job).has_total_page_count());
  job.set_total_page_count(0);
  // 50 is field 10 as a varint, with the value 0.
  EXPECT_EQ(Hex(job.SerializeAsString()), "50 00");

  v1::Export e;
  e.set_snapshot_version(0);
  e.mutable_expires_at();
  // The bytes follow the field numbers and not the order of the calls: 6a 00 is the empty
  // expires_at in field 13, and 80 01 00 is snapshot_version 0 in field 16.
  EXPECT_EQ(Hex(e.SerializeAsString()), "6a 00 80 01 00");
  EXPECT_TRUE(RoundTrip(e).has_expires_at());
  EXPECT_FALSE(RoundTrip(e).has_archive_bytes());

  v1::GetAutoAnnotateRunForDatasetResponse no_run, run;
  run.mutable_run();
  EXPECT_FALSE(RoundTrip(no_run).has_run());
  EXPECT_TRUE(RoundTrip(run).has_run());
  // An empty run in field 1 is still a run, which is how the response differs from one for a
  // dataset without any.
  EXPECT_EQ(Hex(run.SerializeAsString()), "0a 00");

  v1::AutoAnnotateRun threshold;
  threshold.set_confidence_threshold(0.5f);
  // 7d is field 15 as a float. 0.5 is 3f000000 in hex and goes out with its lowest byte first.
  EXPECT_EQ(Hex(threshold.SerializeAsString()), "7d 00 00 00 3f");
}

// Setting one member of a one-of clears the other, so at most one of them reaches the wire. The
// number of the member on the wire tells the reader which shape it is.
TEST(StudioSchemaTest, OneOfMembersAreExclusiveAndCarryTheirNumbers) {
  v1::Annotation a;
  a.mutable_bounding_box()->set_width(1);
  EXPECT_EQ(a.data_case(), v1::Annotation::kBoundingBox);
  // 32 05 is the box in field 6 with five bytes inside: 1d, its width in field 3 as a float, and
  // 1.0 as 00 00 80 3f.
  EXPECT_EQ(Hex(a.SerializeAsString()), "32 05 1d 00 00 80 3f");
  a.mutable_polygon()->add_points(1);
  EXPECT_EQ(a.data_case(), v1::Annotation::kPolygon);
  EXPECT_FALSE(a.has_bounding_box());
  EXPECT_EQ(a.bounding_box().width(), 0);  // an unset member reads as its zero value
  // 3a 06 is the polygon in field 7. Its points are packed, so one tag, 0a, and one length, 04,
  // cover the whole list instead of a tag for each point. Nothing of the box remains.
  EXPECT_EQ(Hex(a.SerializeAsString()), "3a 06 0a 04 00 00 80 3f");
  EXPECT_EQ(RoundTrip(a).data_case(), v1::Annotation::kPolygon);
  EXPECT_EQ(v1::Annotation().data_case(), v1::Annotation::DATA_NOT_SET);

  v1::CreateAnnotationRequest create;
  create.mutable_polygon();
  // An empty polygon still selects its member: field 4 with the length 0. Asking for the box
  // afterwards replaces it with field 3.
  EXPECT_EQ(Hex(create.SerializeAsString()), "22 00");
  create.mutable_bounding_box();
  EXPECT_EQ(Hex(create.SerializeAsString()), "1a 00");
  EXPECT_EQ(RoundTrip(create).data_case(), v1::CreateAnnotationRequest::kBoundingBox);

  // An empty one-of keeps the annotation's shape.
  v1::UpdateAnnotationRequest update;
  // With only the id set, the decoded message still reports that no shape was sent.
  update.set_annotation_id("a");
  EXPECT_EQ(RoundTrip(update).data_case(), v1::UpdateAnnotationRequest::DATA_NOT_SET);
  update.mutable_polygon()->add_points(2);
  EXPECT_EQ(RoundTrip(update).data_case(), v1::UpdateAnnotationRequest::kPolygon);

  v1::TrainingConfig config;
  EXPECT_EQ(config.trainer_case(), v1::TrainingConfig::TRAINER_NOT_SET);
  config.mutable_rf_detr()->set_epochs(5);
  config.set_compute_profile(v1::TRAINING_COMPUTE_PROFILE_CPU);
  // compute_profile is set last but comes first, as field 6 with the value 1. The trainer follows
  // in field 7, two bytes long, with epochs 5 in its field 1. Only the trainer belongs to the
  // one-of, so setting the profile leaves it alone.
  EXPECT_EQ(Hex(config.SerializeAsString()), "30 01 3a 02 08 05");
  EXPECT_EQ(RoundTrip(config).trainer_case(), v1::TrainingConfig::kRfDetr);
}

// Pins fields to their numbers through the encoded bytes. Numbers shows which numbers a message
// uses but not which field has which, so two fields of like type that traded numbers would show
// only here.
TEST(StudioSchemaTest, FieldNumbersAreTheWireForm) {
  v1::Asset asset;
  asset.set_height(2);
  asset.set_text_extraction_status(v1::OCR_JOB_STATUS_PAUSED);
  // 80 01 is the tag of field 16 and holds 6, the paused status; 90 01 is the tag of field 18 and
  // holds the height 2.
  EXPECT_EQ(Hex(asset.SerializeAsString()), "80 01 06 90 01 02");

  v1::ListAssetsRequest list;
  list.add_review_statuses(v1::ASSET_REVIEW_STATUS_APPROVED);
  list.set_name_query("x");
  list.set_has_annotations(v1::ASSET_ANNOTATION_PRESENCE_NONE);
  // Field 6 holds the annotation filter with the value 1. Field 10 is the packed list of statuses,
  // one byte long, with 3 for approved. Field 12 is the text "x".
  EXPECT_EQ(Hex(list.SerializeAsString()), "30 01 52 01 03 62 01 78");

  v1::Dataset dataset;
  dataset.set_vocabulary("v");
  dataset.set_type(v1::DATASET_TYPE_DOCUMENT);
  // Field 7 holds the type 2, and field 14 the vocabulary "v".
  EXPECT_EQ(Hex(dataset.SerializeAsString()), "38 02 72 01 76");

  v1::RetryOcrJobRequest retry;
  retry.add_page_indices(3);
  retry.add_page_indices(999);
  // The packed list in field 5 is three bytes long for two numbers: 3 takes one byte, while 999 is
  // 7 * 128 + 103 and goes out as e7 07, the low seven bits first with the top bit set to say that
  // more follows.
  EXPECT_EQ(Hex(retry.SerializeAsString()), "2a 03 03 e7 07");

  v1::CatalogModel model;
  model.set_chat(true);
  model.add_input_modalities("image");
  // 42 05 is field 8 with the five letters of "image"; a0 01 01 is field 20 with the value true.
  EXPECT_EQ(Hex(model.SerializeAsString()), "42 05 69 6d 61 67 65 a0 01 01");

  v1::TrainingMetrics metrics;
  (*metrics.mutable_values())["m"] = 0.5;
  // A map is sent as one small message per entry, with the key in field 1 and the value in field
  // 2. Here the entry has 12 bytes, three for "m" and nine for the double 0.5. A single entry is
  // used because the order of several is not fixed on the wire.
  EXPECT_EQ(Hex(metrics.SerializeAsString()), "3a 0c 0a 01 6d 11 00 00 00 00 00 00 e0 3f");

  v1::SegmentAtPointRequest segment;
  segment.add_points()->set_negative(true);
  segment.mutable_box();
  // The point is field 6 and holds only its field 3, set to true. The box is empty but present in
  // field 7.
  EXPECT_EQ(Hex(segment.SerializeAsString()), "32 02 18 01 3a 00");

  struct EnumCase {
    int got;
    int want;
  };
  // One name from each enum that Want lists. The loop further down only checks that the numbers
  // run on without gaps, so two names that traded places within an enum would pass it; these pairs
  // tie a name to its number.
  const EnumCase numbers[] = {
      {v1::DATASET_TYPE_DOCUMENT, 2},
      {v1::ASSET_REVIEW_STATUS_REJECTED, 4},
      {v1::ASSET_ANNOTATION_PRESENCE_AT_LEAST_ONE, 2},
      {v1::ANNOTATION_SOURCE_AI, 2},
      {v1::DATASET_SNAPSHOT_STATUS_FAILED, 4},
      {v1::EXPORT_STATUS_EXPIRED, 5},
      {v1::EXPORT_FORMAT_MARKDOWN_ZIP, 3},
      {v1::AUTO_ANNOTATE_STATUS_FAILED, 4},
      {v1::AUTO_ANNOTATE_SCOPE_ALL, 2},
      {v1::AUTO_ANNOTATE_CONFLICT_POLICY_DUPLICATE, 3},
      {v1::OCR_JOB_STATUS_PAUSED, 6},
      {v1::OCR_PAGE_STATUS_FAILED, 4},
      {v1::TRAINING_MODEL_TASK_DETECT, 1},
      {v1::TRAINING_COMPUTE_PROFILE_CPU, 1},
      {v1::TRAINING_STATUS_CANCELED, 6},
      {v1::TRAINING_PHASE_UPLOADING, 5},
  };
  for (const auto& c : numbers) EXPECT_EQ(c.got, c.want);
  for (const auto& [name, w] : Want()) {
    const auto* f = File(name);
    for (int i = 0; i < f->enum_type_count(); ++i) {
      const auto* e = f->enum_type(i);
      // An enum field that was never set reads as 0, so that number must stand for "not specified"
      // and not for a real state.
      EXPECT_EQ(e->value(0)->number(), 0);
      EXPECT_TRUE(e->value(0)->name().ends_with("_UNSPECIFIED")) << e->full_name();
      // The numbers follow the order of declaration from 0, so a gap, a second name for the same
      // number or a value inserted in the middle with a number of its own fails here.
      for (int v = 0; v < e->value_count(); ++v) EXPECT_EQ(e->value(v)->number(), v);
    }
  }
}

// The getters of an absent message return a shared default instance, so a chain of them can be
// followed without a null check at each step. Reading this way does not make the message present.
TEST(StudioSchemaTest, AbsentMessagesReadAsZeroValues) {
  v1::GetAssetResponse asset;
  // Two absent messages in a row, the asset and its upload time, still end in a zero.
  EXPECT_EQ(asset.asset().uploaded_at().seconds(), 0);
  EXPECT_EQ(asset.asset().review_status(), v1::ASSET_REVIEW_STATUS_UNSPECIFIED);
  v1::TrainingModel model;
  EXPECT_EQ(model.latest_run().status(), v1::TRAINING_STATUS_UNSPECIFIED);
  EXPECT_EQ(model.owner().name(), "");
  v1::TrainingRun run;
  // The same holds through a one-of: with no trainer set, its getter gives the defaults.
  EXPECT_EQ(run.config().rf_detr().epochs(), 0);
  v1::CatalogModel catalog;
  EXPECT_EQ(catalog.description().it(), "");
}

}  // namespace
}  // namespace ostrel::cloud

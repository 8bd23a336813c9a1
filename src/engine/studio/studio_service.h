// The engine API's StudioService: the app's Studio screens over the signed-in organization's
// cloud datasets, files, labels, versions, exports, automatic annotation, review and trained
// models. It keeps nothing between calls: every call takes a fresh bundle of cloud clients
// from the account hub and marks its context with the organization.
//
//   auto studio = std::make_shared<studio::StudioService>(
//       [hub](const base::Context& c) { return hub->Studio(c); }, temp / "files");
//   v1::Register(server, *studio);
//
// Each procedure's handler lives in the file of its screen (datasets.cc, training.cc, ...).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "engine/account/account_service.h"
#include "ostrel/engine/v1/studio_service.connect.h"
#include "ostrel/v1/auto_annotate.pb.h"
#include "ostrel/v1/dataset.pb.h"

namespace ostrel::engine::studio {

// The signed-in organization's Studio clients, or why there are none.
using Organization = std::function<base::Result<account::OrgStudio>(const base::Context&)>;

// Unauthenticated "sign in with your Ostrel AI account" is the hub's ErrSignedOut.
// InvalidArgument "a new dataset needs its kind".
const base::Error& ErrDatasetKind();
// NotFound "the label is not in the dataset".
const base::Error& ErrLabelNotFound();
// FailedPrecondition "not_image_dataset: only image datasets can be reviewed".
const base::Error& ErrNotImageDataset();
// NotFound "the file is not in the dataset".
const base::Error& ErrFileNotFound();

// Engine AutoAnnotateExisting to the cloud's conflict policy; UNSPECIFIED has no entry.
const std::map<ostrel::engine::v1::AutoAnnotateExisting, ostrel::v1::AutoAnnotateConflictPolicy>&
ExistingPolicies();
// Engine DatasetKind to the cloud's DatasetType; UNSPECIFIED has no entry.
const std::map<ostrel::engine::v1::DatasetKind, ostrel::v1::DatasetType>& DatasetTypes();
// A table's value, or 0 when the table lacks the key.
ostrel::v1::AutoAnnotateConflictPolicy ExistingPolicy(ostrel::engine::v1::AutoAnnotateExisting e);

// One call's organization: the context every cloud call of the call runs under, and the
// bundle whose `organization` every cloud request names.
struct Frame {
  base::Context ctx;
  account::OrgStudio org;
};

class StudioService : public ostrel::engine::v1::StudioServiceHandler {
 public:
  // `opened` is the folder that opened dataset files are written to.
  StudioService(Organization organization, std::string opened)
      : organization_(std::move(organization)), opened_(std::move(opened)) {}

  // The signed-in organization's bundle and a child of `ctx` that carries its id on every
  // cloud call; the hub's error, unchanged, when there is none.
  base::Result<Frame> WithOrganization(const base::Context& ctx) const;

  const std::string& opened() const { return opened_; }

  // Datasets.
  base::Result<ostrel::engine::v1::ListDatasetsResponse> ListDatasets(
      const base::Context& ctx, const ostrel::engine::v1::ListDatasetsRequest& req) override;
  base::Result<ostrel::engine::v1::GetDatasetResponse> GetDataset(
      const base::Context& ctx, const ostrel::engine::v1::GetDatasetRequest& req) override;

  // Trained models and training.
  base::Result<ostrel::engine::v1::ListTrainedModelsResponse> ListTrainedModels(
      const base::Context& ctx, const ostrel::engine::v1::ListTrainedModelsRequest& req) override;
  base::Result<ostrel::engine::v1::GetTrainedModelResponse> GetTrainedModel(
      const base::Context& ctx, const ostrel::engine::v1::GetTrainedModelRequest& req) override;
  base::Result<ostrel::engine::v1::GetTrainingOptionsResponse> GetTrainingOptions(
      const base::Context& ctx, const ostrel::engine::v1::GetTrainingOptionsRequest& req) override;
  base::Result<ostrel::engine::v1::SaveTrainedModelResponse> SaveTrainedModel(
      const base::Context& ctx, const ostrel::engine::v1::SaveTrainedModelRequest& req) override;
  base::Result<ostrel::engine::v1::DeleteTrainedModelResponse> DeleteTrainedModel(
      const base::Context& ctx, const ostrel::engine::v1::DeleteTrainedModelRequest& req) override;
  base::Result<ostrel::engine::v1::SetTrainedModelSharedResponse> SetTrainedModelShared(
      const base::Context& ctx,
      const ostrel::engine::v1::SetTrainedModelSharedRequest& req) override;
  base::Result<ostrel::engine::v1::StartTrainingResponse> StartTraining(
      const base::Context& ctx, const ostrel::engine::v1::StartTrainingRequest& req) override;
  base::Result<ostrel::engine::v1::GetTrainingRunResponse> GetTrainingRun(
      const base::Context& ctx, const ostrel::engine::v1::GetTrainingRunRequest& req) override;
  base::Result<ostrel::engine::v1::CancelTrainingResponse> CancelTraining(
      const base::Context& ctx, const ostrel::engine::v1::CancelTrainingRequest& req) override;
  base::Result<ostrel::engine::v1::GetModelVersionLinkResponse> GetModelVersionLink(
      const base::Context& ctx, const ostrel::engine::v1::GetModelVersionLinkRequest& req) override;

  // Uploads from this computer.
  base::Status AddDatasetFiles(
      const base::Context& ctx, const ostrel::engine::v1::AddDatasetFilesRequest& req,
      rpc::ServerStream<ostrel::engine::v1::AddDatasetFilesResponse>& stream) override;

  // Automatic annotation.
  base::Result<ostrel::engine::v1::PreviewAutoAnnotateResponse> PreviewAutoAnnotate(
      const base::Context& ctx, const ostrel::engine::v1::PreviewAutoAnnotateRequest& req) override;
  base::Result<ostrel::engine::v1::StartAutoAnnotateResponse> StartAutoAnnotate(
      const base::Context& ctx, const ostrel::engine::v1::StartAutoAnnotateRequest& req) override;
  base::Result<ostrel::engine::v1::GetAutoAnnotateResponse> GetAutoAnnotate(
      const base::Context& ctx, const ostrel::engine::v1::GetAutoAnnotateRequest& req) override;

  // Datasets, labels, versions and exports changed.
  base::Result<ostrel::engine::v1::SaveDatasetResponse> SaveDataset(
      const base::Context& ctx, const ostrel::engine::v1::SaveDatasetRequest& req) override;
  base::Result<ostrel::engine::v1::DeleteDatasetResponse> DeleteDataset(
      const base::Context& ctx, const ostrel::engine::v1::DeleteDatasetRequest& req) override;
  base::Result<ostrel::engine::v1::SetDatasetSharedResponse> SetDatasetShared(
      const base::Context& ctx, const ostrel::engine::v1::SetDatasetSharedRequest& req) override;
  base::Result<ostrel::engine::v1::SaveLabelResponse> SaveLabel(
      const base::Context& ctx, const ostrel::engine::v1::SaveLabelRequest& req) override;
  base::Result<ostrel::engine::v1::DeleteLabelsResponse> DeleteLabels(
      const base::Context& ctx, const ostrel::engine::v1::DeleteLabelsRequest& req) override;
  base::Result<ostrel::engine::v1::CreateDatasetVersionResponse> CreateDatasetVersion(
      const base::Context& ctx,
      const ostrel::engine::v1::CreateDatasetVersionRequest& req) override;
  base::Result<ostrel::engine::v1::DeleteDatasetVersionResponse> DeleteDatasetVersion(
      const base::Context& ctx,
      const ostrel::engine::v1::DeleteDatasetVersionRequest& req) override;
  base::Result<ostrel::engine::v1::ListExportsResponse> ListExports(
      const base::Context& ctx, const ostrel::engine::v1::ListExportsRequest& req) override;
  base::Result<ostrel::engine::v1::CreateExportResponse> CreateExport(
      const base::Context& ctx, const ostrel::engine::v1::CreateExportRequest& req) override;
  base::Result<ostrel::engine::v1::GetExportLinkResponse> GetExportLink(
      const base::Context& ctx, const ostrel::engine::v1::GetExportLinkRequest& req) override;
  base::Result<ostrel::engine::v1::DeleteExportResponse> DeleteExport(
      const base::Context& ctx, const ostrel::engine::v1::DeleteExportRequest& req) override;

  // Dataset files.
  base::Result<ostrel::engine::v1::ListDatasetFilesResponse> ListDatasetFiles(
      const base::Context& ctx, const ostrel::engine::v1::ListDatasetFilesRequest& req) override;
  base::Status UpdateDatasetFiles(
      const base::Context& ctx, const ostrel::engine::v1::UpdateDatasetFilesRequest& req,
      rpc::ServerStream<ostrel::engine::v1::UpdateDatasetFilesResponse>& stream) override;
  base::Result<ostrel::engine::v1::PreviewRetryReadingResponse> PreviewRetryReading(
      const base::Context& ctx, const ostrel::engine::v1::PreviewRetryReadingRequest& req) override;
  base::Result<ostrel::engine::v1::ListDocumentPagesResponse> ListDocumentPages(
      const base::Context& ctx, const ostrel::engine::v1::ListDocumentPagesRequest& req) override;
  base::Result<ostrel::engine::v1::UpdateDocumentPageResponse> UpdateDocumentPage(
      const base::Context& ctx, const ostrel::engine::v1::UpdateDocumentPageRequest& req) override;
  base::Result<ostrel::engine::v1::OpenDatasetFileResponse> OpenDatasetFile(
      const base::Context& ctx, const ostrel::engine::v1::OpenDatasetFileRequest& req) override;

  // Review.
  base::Result<ostrel::engine::v1::GetReviewResponse> GetReview(
      const base::Context& ctx, const ostrel::engine::v1::GetReviewRequest& req) override;
  base::Result<ostrel::engine::v1::GetReviewFileResponse> GetReviewFile(
      const base::Context& ctx, const ostrel::engine::v1::GetReviewFileRequest& req) override;
  base::Result<ostrel::engine::v1::SegmentAtPointResponse> SegmentAtPoint(
      const base::Context& ctx, const ostrel::engine::v1::SegmentAtPointRequest& req) override;
  base::Result<ostrel::engine::v1::SaveReviewResponse> SaveReview(
      const base::Context& ctx, const ostrel::engine::v1::SaveReviewRequest& req) override;

 private:
  const Organization organization_;
  const std::string opened_;
};

}  // namespace ostrel::engine::studio

// Automatic annotation: the estimate, the start and the dataset's latest run.
#include <string>

#include "engine/studio/exports.h"
#include "engine/studio/studio_service.h"

namespace ostrel::engine::studio {

namespace ev1 = ostrel::engine::v1;
namespace cv1 = ostrel::v1;

namespace {

// Only an explicit ALL reaches files that already have annotations. An unset or unknown scope
// falls to unannotated files, so a request that leaves the field out cannot widen the run.
cv1::AutoAnnotateScope CloudScope(ev1::AutoAnnotateScope s) {
  return s == ev1::AUTO_ANNOTATE_SCOPE_ALL ? cv1::AUTO_ANNOTATE_SCOPE_ALL
                                           : cv1::AUTO_ANNOTATE_SCOPE_UNANNOTATED_ONLY;
}

// What the estimate and the start both send: the settings in the cloud's terms.
template <typename CloudRequest>
void SetSettings(CloudRequest& out, const std::string& organization,
                 const ev1::AutoAnnotateSettings& s) {
  out.set_organization_id(organization);
  out.set_dataset_id(s.dataset_id());
  *out.mutable_label_ids() = s.label_ids();
  // Both callers go through here, so an estimate and a run started from the same settings name the
  // same files and treat existing annotations alike. A setting that changes either belongs here,
  // not in one caller.
  out.set_scope(CloudScope(s.scope()));
  out.set_conflict_policy(ExistingPolicy(s.existing()));
}

}  // namespace

base::Result<ev1::PreviewAutoAnnotateResponse> StudioService::PreviewAutoAnnotate(
    const base::Context& ctx, const ev1::PreviewAutoAnnotateRequest& req) {
  auto frame = WithOrganization(ctx);
  if (!frame) return base::Fail(std::move(frame.error()));
  cv1::PreviewAutoAnnotateRunRequest preview;
  // The confidence is left out of the estimate; StartAutoAnnotate adds it to its own request.
  SetSettings(preview, frame->org.organization, req.settings());
  auto estimate = frame->org.automation.PreviewAutoAnnotateRun(frame->ctx, preview);
  if (!estimate) return base::Fail(std::move(estimate.error()));
  ev1::PreviewAutoAnnotateResponse resp;
  resp.set_file_count(estimate->asset_count());
  // What the cloud counts as conflicting assets is reported to the caller as the files that are
  // annotated already.
  resp.set_annotated_file_count(estimate->conflicting_asset_count());
  resp.set_credit_units(estimate->estimated_credit_units());
  return resp;
}

base::Result<ev1::StartAutoAnnotateResponse> StudioService::StartAutoAnnotate(
    const base::Context& ctx, const ev1::StartAutoAnnotateRequest& req) {
  auto frame = WithOrganization(ctx);
  if (!frame) return base::Fail(std::move(frame.error()));
  cv1::CreateAutoAnnotateRunRequest create;
  SetSettings(create, frame->org.organization, req.settings());
  create.set_confidence_threshold(req.settings().confidence());
  // The id comes from the caller and is passed on unchanged, so a start sent again with the same
  // id reaches the cloud under that id.
  create.set_request_id(req.request_id());
  auto created = frame->org.automation.CreateAutoAnnotateRun(frame->ctx, create);
  if (!created) return base::Fail(std::move(created.error()));
  // The run is set on the response in either case: without one in the answer, the converter gets
  // null and its result is still stored. GetAutoAnnotate differs here.
  ev1::StartAutoAnnotateResponse resp;
  *resp.mutable_run() = EngineAutoAnnotate(created->has_run() ? &created->run() : nullptr);
  return resp;
}

base::Result<ev1::GetAutoAnnotateResponse> StudioService::GetAutoAnnotate(
    const base::Context& ctx, const ev1::GetAutoAnnotateRequest& req) {
  auto frame = WithOrganization(ctx);
  if (!frame) return base::Fail(std::move(frame.error()));
  cv1::GetAutoAnnotateRunForDatasetRequest get;
  get.set_organization_id(frame->org.organization);
  get.set_dataset_id(req.dataset_id());
  auto got = frame->org.automation.GetAutoAnnotateRunForDataset(frame->ctx, get);
  if (!got) return base::Fail(std::move(got.error()));
  ev1::GetAutoAnnotateResponse resp;
  // A dataset without a run is no error. The field stays unset, so the caller can tell "no run"
  // from a run with default values through has_run.
  if (got->has_run()) *resp.mutable_run() = EngineAutoAnnotate(&got->run());
  return resp;
}

}  // namespace ostrel::engine::studio

// Trained models and their training runs, over the cloud's training service.
#include <algorithm>
#include <optional>

#include "base/log.h"
#include "cloud/organization_access.h"
#include "cloud/pages.h"
#include "cloud/readings.h"
#include "engine/studio/studio_service.h"
#include "ostrel/v1/billing.pb.h"
#include "ostrel/v1/training.pb.h"

namespace ostrel::engine::studio {

namespace ev1 = ostrel::engine::v1;
namespace cv1 = ostrel::v1;

namespace {

// Zero stands for "no time": a run that has not started has a started_at_ms of 0.
int64_t Millis(bool present, const google::protobuf::Timestamp& t) {
  return present ? cloud::UnixMillis(t) : 0;
}

// Queued, running and canceling runs are still in progress.
bool InProgress(int status) {
  // Takes an int because it is asked about the cloud's status and about the engine's, which
  // EngineRun casts from it. The engine's RunStatus must therefore keep the cloud's numbers.
  return status == cv1::TRAINING_STATUS_QUEUED || status == cv1::TRAINING_STATUS_RUNNING ||
         status == cv1::TRAINING_STATUS_CANCELING;
}

// Converts the summary alone. active_run is left unset here, and the handlers that know the run
// fill it in afterwards.
ev1::TrainedModel EngineModel(const cv1::TrainingModel& m) {
  ev1::TrainedModel out;
  out.set_id(m.id());
  out.set_name(m.name());
  out.set_description(m.description());
  out.set_version_count(m.version_count());
  // A model that was never trained keeps the status field unset.
  if (m.has_latest_run()) {
    // Cast by number with no table between, so a status added on one side needs the same number on
    // the other.
    out.set_latest_run_status(static_cast<ev1::RunStatus>(m.latest_run().status()));
  }
  out.set_owner_name(m.owner().name());
  out.set_updated_at_ms(Millis(m.has_updated_at(), m.updated_at()));
  out.set_default_base_model_id(m.default_base_model_id());
  out.set_mine(cloud::OwnItem(m.access()));
  out.set_shared(cloud::SharedWithOrganization(m.organization_access()));
  return out;
}

ev1::TrainedModelVersion EngineModelVersion(const cv1::TrainingModelVersion& v) {
  ev1::TrainedModelVersion out;
  out.set_id(v.id());
  out.set_version(v.version());
  out.set_run_id(v.run_id());
  out.set_base_model_id(v.base_model_id());
  if (v.has_metrics()) {
    // Copies the metrics map as it is, so names the engine does not know pass through to the app.
    out.mutable_metrics()->insert(v.metrics().values().begin(), v.metrics().values().end());
  }
  out.set_size_bytes(v.archive_bytes());
  out.set_created_at_ms(Millis(v.has_created_at(), v.created_at()));
  return out;
}

// The cloud's step becomes the epoch, and its snapshot becomes the dataset version. Status and
// phase are cast by number, so both pairs of enums must stay aligned.
ev1::TrainingRun EngineRun(const cv1::TrainingRun& r) {
  ev1::TrainingRun out;
  out.set_id(r.id());
  out.set_status(static_cast<ev1::RunStatus>(r.status()));
  out.set_phase(static_cast<ev1::RunPhase>(r.phase()));
  out.set_epoch(r.step());
  out.set_dataset_id(r.dataset_id());
  out.set_dataset_version_id(r.snapshot_id());
  out.set_dataset_version(r.snapshot_version());
  ev1::TrainingSettings* settings = out.mutable_settings();  // present even when empty
  // Only this kind of configuration is read; a run with another one gets settings that are present
  // but hold defaults.
  if (r.config().has_rf_detr()) {
    const cv1::RfDetrTrainingConfig& c = r.config().rf_detr();
    settings->set_base_model_id(c.base_model_id());
    settings->set_epochs(c.epochs());
    settings->set_batch_size(c.batch_size());
    settings->set_validation_percent(c.validation_percent());
    settings->set_seed(c.seed());
  }
  out.set_failure_code(r.failure_code());
  out.set_charged_credit_units(r.charged_credit_units());
  out.set_created_at_ms(Millis(r.has_created_at(), r.created_at()));
  out.set_started_at_ms(Millis(r.has_started_at(), r.started_at()));
  out.set_completed_at_ms(Millis(r.has_completed_at(), r.completed_at()));
  return out;
}

// The model's run in progress; none when there is none or it cannot be read, so that one
// unreadable run does not fail a whole list.
std::optional<ev1::TrainingRun> ActiveRun(const Frame& frame, const cv1::TrainingModel& m) {
  // Looks at the latest run only, and returns before any request when that run is finished, so
  // idle models cost no extra call.
  if (!m.has_latest_run() || !InProgress(m.latest_run().status())) return std::nullopt;
  cv1::GetTrainingRunRequest req;
  req.set_organization_id(frame.org.organization);
  req.set_training_model_id(m.id());
  req.set_run_id(m.latest_run().id());
  auto resp = frame.org.training.GetTrainingRun(frame.ctx, req);
  if (!resp) {
    // The failure ends here as a warning, and the caller cannot tell it from a model without a run
    // in progress.
    base::LogWarn("active training run not read",
                  {{"run_id", m.latest_run().id()}, {"error", resp.error().Message()}});
    return std::nullopt;
  }
  return EngineRun(resp->run());
}

// Reads one model afresh from the cloud; an error goes to the caller as it came.
base::Result<cv1::TrainingModel> ReadModel(const Frame& frame, const std::string& id) {
  cv1::GetTrainingModelRequest req;
  req.set_organization_id(frame.org.organization);
  req.set_training_model_id(id);
  auto resp = frame.org.training.GetTrainingModel(frame.ctx, req);
  if (!resp) return base::Fail(std::move(resp.error()));
  // The response is local and not used again, so the model is moved out instead of copied.
  return std::move(*resp->mutable_training_model());
}

}  // namespace

base::Result<ev1::ListTrainedModelsResponse> StudioService::ListTrainedModels(
    const base::Context& ctx, const ev1::ListTrainedModelsRequest&) {
  auto frame = WithOrganization(ctx);
  if (!frame) return base::Fail(std::move(frame.error()));
  // The callback turns one cloud page into a Page, and the context and organization are the same
  // for every page. It captures the frame by reference, so the frame must outlive the whole read.
  auto models = cloud::AllPages<cv1::TrainingModel>(
      0, [&](const cv1::PaginationRequest& page) -> base::Result<cloud::Page<cv1::TrainingModel>> {
        cv1::ListTrainingModelsRequest req;
        req.set_organization_id(frame->org.organization);
        *req.mutable_pagination() = page;
        auto resp = frame->org.training.ListTrainingModels(frame->ctx, req);
        if (!resp) return base::Fail(std::move(resp.error()));
        return cloud::Page<cv1::TrainingModel>::Take(resp->mutable_training_models(),
                                                     resp->pagination());
      });
  if (!models) return base::Fail(std::move(models.error()));
  ev1::ListTrainedModelsResponse resp;
  for (const auto& m : *models) {
    ev1::TrainedModel* out = resp.add_models();
    *out = EngineModel(m);
    // One further request for each model in progress, made one after another: with 30 models of
    // which 2 are training, 2 more calls. If such a read fails, the model stays in the list with
    // its latest_run_status but without active_run.
    if (auto run = ActiveRun(*frame, m)) *out->mutable_active_run() = std::move(*run);
  }
  return resp;
}

// Joins three reads: the model, its versions and its runs. Unlike in ListTrainedModels, a run list
// that cannot be read fails the whole call.
base::Result<ev1::GetTrainedModelResponse> StudioService::GetTrainedModel(
    const base::Context& ctx, const ev1::GetTrainedModelRequest& req) {
  auto frame = WithOrganization(ctx);
  if (!frame) return base::Fail(std::move(frame.error()));
  // Comes first, so a model that cannot be read ends the call before its lists are asked for.
  auto model = ReadModel(*frame, req.id());
  if (!model) return base::Fail(std::move(model.error()));
  auto versions = cloud::AllPages<cv1::TrainingModelVersion>(
      0,
      [&](const cv1::PaginationRequest& page)
          -> base::Result<cloud::Page<cv1::TrainingModelVersion>> {
        cv1::ListTrainingModelVersionsRequest list;
        list.set_organization_id(frame->org.organization);
        list.set_training_model_id(req.id());
        *list.mutable_pagination() = page;
        auto resp = frame->org.training.ListTrainingModelVersions(frame->ctx, list);
        if (!resp) return base::Fail(std::move(resp.error()));
        return cloud::Page<cv1::TrainingModelVersion>::Take(resp->mutable_versions(),
                                                            resp->pagination());
      });
  if (!versions) return base::Fail(std::move(versions.error()));
  auto runs = cloud::AllPages<cv1::TrainingRun>(
      0, [&](const cv1::PaginationRequest& page) -> base::Result<cloud::Page<cv1::TrainingRun>> {
        cv1::ListTrainingRunsRequest list;
        list.set_organization_id(frame->org.organization);
        list.set_training_model_id(req.id());
        *list.mutable_pagination() = page;
        auto resp = frame->org.training.ListTrainingRuns(frame->ctx, list);
        if (!resp) return base::Fail(std::move(resp.error()));
        return cloud::Page<cv1::TrainingRun>::Take(resp->mutable_runs(), resp->pagination());
      });
  if (!runs) return base::Fail(std::move(runs.error()));

  ev1::GetTrainedModelResponse resp;
  ev1::TrainedModel* out = resp.mutable_model();
  *out = EngineModel(*model);
  // Replaces the model's own count with the number of versions just read, so the count and the
  // list agree: a summary saying 3 beside a list of 4 comes out as 4.
  out->set_version_count(static_cast<int32_t>(versions->size()));

  std::vector<ev1::TrainedModelVersion> engine_versions;
  for (const auto& v : *versions) engine_versions.push_back(EngineModelVersion(v));
  // Highest version first, whatever order the cloud's pages had: 1, 3, 2 becomes 3, 2, 1.
  std::sort(engine_versions.begin(), engine_versions.end(),
            [](const auto& a, const auto& b) { return a.version() > b.version(); });
  for (auto& v : engine_versions) *resp.add_versions() = std::move(v);

  std::vector<ev1::TrainingRun> engine_runs;
  for (const auto& r : *runs) engine_runs.push_back(EngineRun(r));
  // Newest first, which the choice of the front element below relies on. A run without a creation
  // time counts as 0 and so sorts behind the dated ones.
  std::sort(engine_runs.begin(), engine_runs.end(),
            [](const auto& a, const auto& b) { return a.created_at_ms() > b.created_at_ms(); });
  // The newest run says how the model stands, over the summary the model carries.
  if (!engine_runs.empty()) {
    // A reference into the vector, so it must be used before the loop at the end moves the runs
    // out.
    const ev1::TrainingRun& newest = engine_runs.front();
    out->set_latest_run_status(newest.status());
    // Copied, not moved, because the same run also goes into the list. If the summary said running
    // but the newest run has since completed, the status becomes completed and active_run stays
    // unset.
    if (InProgress(newest.status())) *out->mutable_active_run() = newest;
  }
  for (auto& r : engine_runs) *resp.add_runs() = std::move(r);
  return resp;
}

// Puts together the base models and the price of training. Both reads must succeed, so the app
// does not get models without a price.
base::Result<ev1::GetTrainingOptionsResponse> StudioService::GetTrainingOptions(
    const base::Context& ctx, const ev1::GetTrainingOptionsRequest&) {
  auto frame = WithOrganization(ctx);
  if (!frame) return base::Fail(std::move(frame.error()));
  cv1::ListTrainingBaseModelsRequest list;
  list.set_organization_id(frame->org.organization);
  // The same task that SaveTrainedModel gives a new model, so the base models offered are for the
  // kind of model created there. The two must change together.
  list.set_task(cv1::TRAINING_MODEL_TASK_DETECT);
  auto bases = frame->org.training.ListTrainingBaseModels(frame->ctx, list);
  if (!bases) return base::Fail(std::move(bases.error()));
  // The request names no organization; only the frame's context carries it.
  auto catalog = frame->org.billing.GetBillingCatalog(frame->ctx, cv1::GetBillingCatalogRequest());
  if (!catalog) return base::Fail(std::move(catalog.error()));

  ev1::GetTrainingOptionsResponse resp;
  for (const auto& b : bases->base_models()) {
    ev1::BaseModel* out = resp.add_base_models();
    out->set_id(b.id());
    out->set_name(b.name());
  }
  resp.set_default_base_model_id(bases->default_base_model_id());
  // A protobuf getter on an absent submessage returns defaults, so a catalog without action costs
  // gives 0 here and not an error.
  resp.set_credit_units_per_minute(catalog->catalog().action_costs().training_per_minute_units());
  return resp;
}

// An empty id means create and any other id means update; both answer with the model as the cloud
// returned it.
base::Result<ev1::SaveTrainedModelResponse> StudioService::SaveTrainedModel(
    const base::Context& ctx, const ev1::SaveTrainedModelRequest& req) {
  auto frame = WithOrganization(ctx);
  if (!frame) return base::Fail(std::move(frame.error()));
  ev1::SaveTrainedModelResponse resp;
  if (req.id().empty()) {
    cv1::CreateTrainingModelRequest create;
    create.set_organization_id(frame->org.organization);
    create.set_name(req.name());
    create.set_description(req.description());
    create.set_task(cv1::TRAINING_MODEL_TASK_DETECT);
    // Only the create request carries the caller's request id; the update has none.
    create.set_request_id(req.request_id());
    auto created = frame->org.training.CreateTrainingModel(frame->ctx, create);
    if (!created) return base::Fail(std::move(created.error()));
    *resp.mutable_model() = EngineModel(created->training_model());
    return resp;
  }
  cv1::UpdateTrainingModelRequest update;
  update.set_organization_id(frame->org.organization);
  update.set_training_model_id(req.id());
  // Name and description are both sent whatever they hold, so an empty description in the request
  // goes out as an empty one.
  update.set_name(req.name());
  update.set_description(req.description());
  auto updated = frame->org.training.UpdateTrainingModel(frame->ctx, update);
  if (!updated) return base::Fail(std::move(updated.error()));
  *resp.mutable_model() = EngineModel(updated->training_model());
  return resp;
}

// The response is empty, so success is told only by the absence of an error.
base::Result<ev1::DeleteTrainedModelResponse> StudioService::DeleteTrainedModel(
    const base::Context& ctx, const ev1::DeleteTrainedModelRequest& req) {
  auto frame = WithOrganization(ctx);
  if (!frame) return base::Fail(std::move(frame.error()));
  cv1::DeleteTrainingModelRequest del;
  del.set_organization_id(frame->org.organization);
  del.set_training_model_id(req.id());
  auto deleted = frame->org.training.DeleteTrainingModel(frame->ctx, del);
  if (!deleted) return base::Fail(std::move(deleted.error()));
  return ev1::DeleteTrainedModelResponse();
}

// Changes the access and then reads the model again, so that the answer shows the state the cloud
// now holds and not the one asked for.
base::Result<ev1::SetTrainedModelSharedResponse> StudioService::SetTrainedModelShared(
    const base::Context& ctx, const ev1::SetTrainedModelSharedRequest& req) {
  auto frame = WithOrganization(ctx);
  if (!frame) return base::Fail(std::move(frame.error()));
  cv1::ShareableItem item;
  item.set_training_model_id(req.id());
  // A shared version belongs to skills alone.
  auto shared = cloud::SetOrganizationAccess(
      frame->ctx, frame->org.sharing, frame->org.organization, item,
      req.shared() ? cv1::ORGANIZATION_ACCESS_VIEW : cv1::ORGANIZATION_ACCESS_NONE, std::nullopt);
  if (!shared) return base::Fail(std::move(shared.error()));
  // A failure here comes after the access was already changed, so an error from this call does not
  // prove that sharing stayed as it was.
  auto model = ReadModel(*frame, req.id());
  if (!model) return base::Fail(std::move(model.error()));
  ev1::SetTrainedModelSharedResponse resp;
  *resp.mutable_model() = EngineModel(*model);
  return resp;
}

// Sends the settings as given, with no range check here; a refusal by the cloud is the caller's
// answer.
base::Result<ev1::StartTrainingResponse> StudioService::StartTraining(
    const base::Context& ctx, const ev1::StartTrainingRequest& req) {
  auto frame = WithOrganization(ctx);
  if (!frame) return base::Fail(std::move(frame.error()));
  cv1::StartTrainingRunRequest start;
  start.set_organization_id(frame->org.organization);
  start.set_training_model_id(req.model_id());
  start.set_dataset_id(req.dataset_id());
  start.set_snapshot_id(req.dataset_version_id());
  cv1::TrainingConfig* config = start.mutable_config();
  // Fixed for every run; the engine's settings have no part in it.
  config->set_compute_profile(cv1::TRAINING_COMPUTE_PROFILE_CPU);
  // Taking the mutable message also marks it as present, and that presence is what EngineRun tests
  // when it reads a run's settings back.
  cv1::RfDetrTrainingConfig* rf = config->mutable_rf_detr();
  // If the request has no settings this is the default message, so zeros and an empty base model
  // id are sent.
  const ev1::TrainingSettings& s = req.settings();
  rf->set_epochs(s.epochs());
  rf->set_batch_size(s.batch_size());
  rf->set_seed(s.seed());
  rf->set_validation_percent(s.validation_percent());
  rf->set_base_model_id(s.base_model_id());
  start.set_request_id(req.request_id());
  auto started = frame->org.training.StartTrainingRun(frame->ctx, start);
  if (!started) return base::Fail(std::move(started.error()));
  ev1::StartTrainingResponse resp;
  *resp.mutable_run() = EngineRun(started->run());
  return resp;
}

// Returns the run together with its metrics, which the run lists of the other handlers do not
// carry.
base::Result<ev1::GetTrainingRunResponse> StudioService::GetTrainingRun(
    const base::Context& ctx, const ev1::GetTrainingRunRequest& req) {
  auto frame = WithOrganization(ctx);
  if (!frame) return base::Fail(std::move(frame.error()));
  cv1::GetTrainingRunRequest get;
  get.set_organization_id(frame->org.organization);
  get.set_training_model_id(req.model_id());
  get.set_run_id(req.id());
  auto run = frame->org.training.GetTrainingRun(frame->ctx, get);
  if (!run) return base::Fail(std::move(run.error()));
  ev1::GetTrainingRunResponse resp;
  *resp.mutable_run() = EngineRun(run->run());
  std::vector<ev1::EpochMetrics> metrics;
  for (const auto& m : run->metrics()) {
    ev1::EpochMetrics e;
    // The cloud's step is the epoch here too, as in EngineRun, so a metrics entry can be matched
    // with the run's current epoch.
    e.set_epoch(m.step());
    e.mutable_values()->insert(m.values().begin(), m.values().end());
    metrics.push_back(std::move(e));
  }
  // Oldest epoch first, the reverse of the run and version lists, so the values can be read as a
  // course over time.
  std::sort(metrics.begin(), metrics.end(),
            [](const auto& a, const auto& b) { return a.epoch() < b.epoch(); });
  for (auto& m : metrics) *resp.add_metrics() = std::move(m);
  return resp;
}

// Only passes the request on and drops the run in the cloud's answer. A run that is canceling
// still counts as in progress, so it can go on showing as active; the caller learns its end from
// GetTrainingRun.
base::Result<ev1::CancelTrainingResponse> StudioService::CancelTraining(
    const base::Context& ctx, const ev1::CancelTrainingRequest& req) {
  auto frame = WithOrganization(ctx);
  if (!frame) return base::Fail(std::move(frame.error()));
  cv1::CancelTrainingRunRequest cancel;
  cancel.set_organization_id(frame->org.organization);
  cancel.set_training_model_id(req.model_id());
  cancel.set_run_id(req.id());
  auto canceled = frame->org.training.CancelTrainingRun(frame->ctx, cancel);
  if (!canceled) return base::Fail(std::move(canceled.error()));
  return ev1::CancelTrainingResponse();
}

base::Result<ev1::GetModelVersionLinkResponse> StudioService::GetModelVersionLink(
    const base::Context& ctx, const ev1::GetModelVersionLinkRequest& req) {
  auto frame = WithOrganization(ctx);
  if (!frame) return base::Fail(std::move(frame.error()));
  cv1::GetTrainingModelVersionDownloadRequest get;
  get.set_organization_id(frame->org.organization);
  get.set_training_model_id(req.model_id());
  // The request's id is the version's id, while model_id names the model it belongs to.
  get.set_version_id(req.id());
  auto link = frame->org.training.GetTrainingModelVersionDownload(frame->ctx, get);
  if (!link) return base::Fail(std::move(link.error()));
  ev1::GetModelVersionLinkResponse resp;
  // Hands over the address alone; the archive itself is not fetched here.
  resp.set_url(link->download_url());
  return resp;
}

}  // namespace ostrel::engine::studio

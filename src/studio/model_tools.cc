/*
 * Answers the Studio's reads of trained models and cancels training runs. MakeGetModels picks one
 * of three reads by which ids are filled in, and each read builds requests for the toolset's
 * organization, turns the answers into view structs and hands those to Result. LookUpModel is the
 * shared check that a model belongs to the organization; reading one model and canceling a run
 * both pass through it first. Nothing is kept between calls, so a cancel that waited for approval
 * does its lookups again when it is called with allowed set. A failed service call ends the tool
 * with that call's error, without a partial result.
 */
#include "studio/model_tools.h"

#include <optional>
#include <utility>
#include <vector>

#include "studio/schema.h"
#include "studio/views.h"

namespace ostrel::studio {
namespace {

// Page puts this limit on the lists of models, versions and runs alike.
constexpr int kModelPageSize = 50;

// An empty string means the argument was left out; MakeGetModels chooses the read by testing for
// that.
struct GetModelsArguments {
  std::string model_id;
  std::string run_id;
  std::string cursor;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("model_id", &GetModelsArguments::model_id),
                        json::Field("run_id", &GetModelsArguments::run_id),
                        json::Field("cursor", &GetModelsArguments::cursor));
  }
};

struct BaseView {
  std::string id;
  std::string name;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("id", &BaseView::id), json::Field("name", &BaseView::name));
  }
};

// metrics is optional so that a version without any leaves the key out, rather than showing zeros
// that would read as measured values.
struct ModelVersionView {
  std::string id;
  int32_t version = 0;
  std::string run_id;
  std::string base_model_id;
  std::optional<MetricsView> metrics;
  static constexpr auto JsonFields() {
    using V = ModelVersionView;
    return json::Fields(json::Field("id", &V::id), json::Field("version", &V::version),
                        json::Field("run_id", &V::run_id),
                        json::Field("base_model_id", &V::base_model_id, json::kOmitEmpty),
                        json::Field("metrics", &V::metrics, json::kOmitEmpty));
  }
};

// next_cursor belongs to models alone; base_models comes whole with each page.
struct ModelList {
  std::vector<ModelView> models;
  std::string next_cursor;
  std::vector<BaseView> base_models;
  std::string default_base_model_id;
  static constexpr auto JsonFields() {
    return json::Fields(
        json::Field("models", &ModelList::models),
        json::Field("next_cursor", &ModelList::next_cursor, json::kOmitEmpty),
        json::Field("base_models", &ModelList::base_models),
        json::Field("default_base_model_id", &ModelList::default_base_model_id, json::kOmitEmpty));
  }
};

struct ModelRead {
  ModelView model;
  std::vector<ModelVersionView> versions;
  std::vector<RunView> runs;
  std::string next_cursor;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("model", &ModelRead::model),
                        json::Field("versions", &ModelRead::versions),
                        json::Field("runs", &ModelRead::runs),
                        json::Field("next_cursor", &ModelRead::next_cursor, json::kOmitEmpty));
  }
};

struct RunRead {
  RunView run;
  static constexpr auto JsonFields() { return json::Fields(json::Field("run", &RunRead::run)); }
};

// The cursor is taken by value and moved into the request, so a caller's string is copied once.
// Called without one, it asks for the start of a list.
v1::PaginationRequest Page(std::string cursor = {}) {
  v1::PaginationRequest p;
  p.set_cursor(std::move(cursor));
  p.set_limit(kModelPageSize);
  return p;
}

// Makes two calls, one for a page of models and one for the base models, and fails if either does.
// Following the cursor advances the models only; the base models are fetched again each time.
base::Result<agent::ToolResult> ListModels(const base::Context& ctx, const ToolsetRecord& t,
                                           const std::string& cursor) {
  auto training = t.options.cloud.Training();
  v1::ListTrainingModelsRequest models_req;
  models_req.set_organization_id(t.options.organization);
  *models_req.mutable_pagination() = Page(cursor);
  auto models = training.ListTrainingModels(ctx, models_req);
  if (!models) return base::Fail(models.error());
  v1::ListTrainingBaseModelsRequest bases_req;
  bases_req.set_organization_id(t.options.organization);
  // Asks for detection bases only, the same task train_model gives the models it creates, so a
  // base listed here fits that tool's base_model_id.
  bases_req.set_task(v1::TRAINING_MODEL_TASK_DETECT);
  auto bases = training.ListTrainingBaseModels(ctx, bases_req);
  if (!bases) return base::Fail(bases.error());
  // Designated initializers must follow the order in which the fields are declared, so moving a
  // field of ModelList can break this line. The two vectors start empty and are filled below.
  ModelList list{.next_cursor = models->pagination().next_cursor(),
                 .default_base_model_id = bases->default_base_model_id()};
  for (const auto& m : models->training_models()) list.models.push_back(ViewModel(m));
  for (const auto& b : bases->base_models()) list.base_models.push_back({b.id(), b.name()});
  return Result(list);
}

// Looks the model up first, so another organization's id is refused before its versions or runs
// are asked for. The cursor goes to the runs request, because next_cursor is taken from the runs'
// answer; giving it to the versions would mix up two separate lists.
base::Result<agent::ToolResult> ReadModel(const base::Context& ctx, const ToolsetRecord& t,
                                          const std::string& model_id, const std::string& cursor) {
  auto model = LookUpModel(ctx, t, model_id);
  if (!model) return base::Fail(model.error());
  auto training = t.options.cloud.Training();
  v1::ListTrainingModelVersionsRequest versions_req;
  versions_req.set_organization_id(t.options.organization);
  versions_req.set_training_model_id(model->id());
  *versions_req.mutable_pagination() = Page();
  auto versions = training.ListTrainingModelVersions(ctx, versions_req);
  if (!versions) return base::Fail(versions.error());
  v1::ListTrainingRunsRequest runs_req;
  runs_req.set_organization_id(t.options.organization);
  runs_req.set_training_model_id(model->id());
  *runs_req.mutable_pagination() = Page(cursor);
  auto runs = training.ListTrainingRuns(ctx, runs_req);
  if (!runs) return base::Fail(runs.error());
  ModelRead read{.model = ViewModel(*model), .next_cursor = runs->pagination().next_cursor()};
  for (const auto& v : versions->versions()) {
    ModelVersionView view{.id = v.id(),
                          .version = v.version(),
                          .run_id = v.run_id(),
                          .base_model_id = v.base_model_id()};
    // Without this check, reading an absent protobuf message gives a default one, and the view
    // would show metrics the version doesn't have.
    if (v.has_metrics()) view.metrics = ViewMetrics(v.metrics());
    read.versions.push_back(std::move(view));
  }
  for (const auto& r : runs->runs()) {
    RunView view = ViewRun(r);
    view.config.reset();  // the settings are read with the one run
    read.runs.push_back(std::move(view));
  }
  return Result(read);
}

// Works from the ids directly, without LookUpModel, and keeps the run's config, which ReadModel
// drops from its list. This is the read to use for the settings of a run.
base::Result<agent::ToolResult> ReadRun(const base::Context& ctx, const ToolsetRecord& t,
                                        const std::string& model_id, const std::string& run_id) {
  v1::GetTrainingRunRequest req;
  req.set_organization_id(t.options.organization);
  req.set_training_model_id(model_id);
  req.set_run_id(run_id);
  auto answer = t.options.cloud.Training().GetTrainingRun(ctx, req);
  if (!answer) return base::Fail(answer.error());
  // The run must name the model that was asked for: with model_id "a", an answer whose run belongs
  // to "b" gives ErrOutside(). An answer without a run is refused the same way, so an empty view
  // is never returned as a real run.
  if (!answer->has_run() || answer->run().training_model_id() != model_id) {
    return base::Fail(ErrOutside());
  }
  RunRead read{.run = ViewRun(answer->run())};
  // The answer carries these metrics beside the run, not inside it, so ViewRun can't see them and
  // they are appended afterwards.
  for (const auto& m : answer->metrics()) read.run.metrics.push_back(ViewMetrics(m));
  return Result(read);
}

struct CancelArguments {
  std::string model_id;
  std::string run_id;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("model_id", &CancelArguments::model_id),
                        json::Field("run_id", &CancelArguments::run_id));
  }
};

struct Canceled {
  std::string canceled_run_id;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("canceled_run_id", &Canceled::canceled_run_id));
  }
};

// Checks the model, then that the run is the model's own, and only then looks at allowed. A wrong
// id is thus refused at once instead of being put to the user, and the approval can show the
// model's name. The approved call takes the same path from the top and goes on to the cancel.
base::Result<agent::ToolResult> CancelTraining(const base::Context& ctx, const ToolsetRecord& t,
                                               std::string_view raw, bool allowed) {
  CancelArguments a;
  if (auto s = Decode(raw, &a); !s) return base::Fail(s.error());
  auto model = LookUpModel(ctx, t, a.model_id);
  if (!model) return base::Fail(model.error());
  auto training = t.options.cloud.Training();
  v1::GetTrainingRunRequest run_req;
  run_req.set_organization_id(t.options.organization);
  run_req.set_training_model_id(model->id());
  run_req.set_run_id(a.run_id);
  auto run = training.GetTrainingRun(ctx, run_req);
  if (!run) return base::Fail(run.error());
  // Covers an answer without a run too: its training_model_id reads as empty, which differs from
  // the id of the model found.
  if (run->run().training_model_id() != model->id()) return base::Fail(ErrOutside());
  // Must stay ahead of the cancel request. Unlike train_model, which asks only in some turns, this
  // has no other condition. The last argument is nullopt because there is no cost to show.
  if (!allowed) {
    return Pending("cancel_training", "Cancel a training", raw, model->name(), true, std::nullopt);
  }
  v1::CancelTrainingRunRequest req;
  req.set_organization_id(t.options.organization);
  req.set_training_model_id(model->id());
  req.set_run_id(a.run_id);
  if (auto done = training.CancelTrainingRun(ctx, req); !done) return base::Fail(done.error());
  // Echoes the id from the arguments; the run's status after the cancel isn't read here,
  // get_models shows it.
  return Result(Canceled{a.run_id});
}

}  // namespace

// Sends the organization with the request and compares it again on the answer, so a model is
// accepted only when both agree. A failed call returns its own error, which callers can tell from
// ErrOutside(). Callers go on with the id and name of the model returned.
base::Result<v1::TrainingModel> LookUpModel(const base::Context& ctx, const ToolsetRecord& toolset,
                                            const std::string& model_id) {
  v1::GetTrainingModelRequest req;
  req.set_organization_id(toolset.options.organization);
  req.set_training_model_id(model_id);
  auto answer = toolset.options.cloud.Training().GetTrainingModel(ctx, req);
  if (!answer) return base::Fail(answer.error());
  if (!answer->has_training_model() ||
      answer->training_model().organization_id() != toolset.options.organization) {
    return base::Fail(ErrOutside());
  }
  // The answer is local and not used again, so the model is moved out rather than copied.
  return std::move(*answer->mutable_training_model());
}

StudioTool MakeGetModels() {
  static const toolcatalog::Definition kDefinition{
      .name = "get_models",
      .title = "Read trained models",
      .description =
          "Read the organization's trained models, with the base models training starts "
          "from; with model_id, one model with its versions and training runs; with "
          "model_id and run_id, one run with its settings and metrics, whose status tells "
          "whether it is done.",
      .arguments = toolcatalog::Object(
          {{"model_id", TextArgument("A trained model to read.")},
           {"run_id", TextArgument("A training run of the model to read.")},
           {"cursor", TextArgument("The next_cursor of the previous page, to list on.")}})};
  return {.definition = kDefinition,
          .run = [](const base::Context& ctx, const ToolsetRecord* toolset, std::string_view raw,
                    bool) -> base::Result<agent::ToolResult> {
            GetModelsArguments args;
            if (auto s = Decode(raw, &args); !s) return base::Fail(s.error());
            // Only a call with neither id lists models. A run_id alone, say "r1", passes this test
            // and meets the refusal below, since a run can't be requested without its model.
            if (args.model_id.empty() && args.run_id.empty()) {
              return ListModels(ctx, *toolset, args.cursor);
            }
            if (args.model_id.empty()) {
              return base::Fail(Refusal(kInvalidArguments, "A run is read with its model_id."));
            }
            // The cursor is ignored here, as one run has no pages. This test must come before
            // ReadModel, which would silently drop the run_id.
            if (!args.run_id.empty()) return ReadRun(ctx, *toolset, args.model_id, args.run_id);
            return ReadModel(ctx, *toolset, args.model_id, args.cursor);
          }};
}

// Both ids are required by the schema. The lambda passes allowed on unchanged, and CancelTraining
// decides whether to wait; the tool keeps no record of an earlier call.
StudioTool MakeCancelTraining() {
  static const toolcatalog::Definition kDefinition{
      .name = "cancel_training",
      .title = "Cancel a training",
      .description = "Cancel a training run of a model.",
      .arguments =
          toolcatalog::Object({{"model_id", TextArgument("The trained model.")},
                               {"run_id", TextArgument("The model's training run to cancel.")}},
                              {"model_id", "run_id"})};
  return {.definition = kDefinition,
          .run = [](const base::Context& ctx, const ToolsetRecord* toolset, std::string_view raw,
                    bool allowed) { return CancelTraining(ctx, *toolset, raw, allowed); }};
}

}  // namespace ostrel::studio

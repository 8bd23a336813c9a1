/*
 * Starts the two Studio jobs that use credits: training a detection model and annotating a dataset
 * automatically. Both tools decode the raw arguments, refuse bad ones, look up the dataset, and
 * then either return a pending approval with a cost or send the request that starts the job. The
 * approval step must stay ahead of every request that creates something, because an approved call
 * runs again from the top with allowed set. No state is kept between the two calls. Both jobs run
 * on after the tool returns, so the result describes a job that was started, not one that is
 * finished.
 */
#include "studio/model_writes.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/run.h"
#include "studio/dataset_tools.h"
#include "studio/model_tools.h"
#include "studio/schema.h"
#include "studio/views.h"

namespace ostrel::studio {
namespace {

// ---- train_model ----

constexpr int32_t kDefaultBatchSize = 4;
// This default and the batch size above are also stated in words in MakeTrainModel's argument
// texts, so a change has to be made in both places.
constexpr int32_t kDefaultValidationPercent = 20;

// In batch_size and validation_percent, 0 stands for left out. That works because the schema's
// lowest values are 1 and 10, so 0 is never a valid choice. Lowering a minimum to 0 would make
// that choice turn into the default.
struct TrainArguments {
  std::string dataset_id;
  std::string version_id;
  std::string model_id;
  std::string name;
  std::string base_model_id;
  int32_t epochs = 0;
  int32_t batch_size = 0;
  int32_t validation_percent = 0;
  static constexpr auto JsonFields() {
    using A = TrainArguments;
    return json::Fields(
        json::Field("dataset_id", &A::dataset_id), json::Field("version_id", &A::version_id),
        json::Field("model_id", &A::model_id), json::Field("name", &A::name),
        json::Field("base_model_id", &A::base_model_id), json::Field("epochs", &A::epochs),
        json::Field("batch_size", &A::batch_size),
        json::Field("validation_percent", &A::validation_percent));
  }
};

// model_id is returned beside the run because a newly created model has an id the caller can't
// know yet.
struct TrainingStarted {
  std::string model_id;
  RunView run;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("model_id", &TrainingStarted::model_id),
                        json::Field("run", &TrainingStarted::run));
  }
};

// The cost of an approval card: training is priced per minute.
base::Result<agent::Cost> TrainingPrice(const base::Context& ctx, const ToolsetRecord& t) {
  // If the catalog can't be read, TrainModel fails rather than asking for approval without a
  // price. The figure is a rate, marked by per_minute, not a total for the run.
  auto answer = t.options.cloud.Billing().GetBillingCatalog(ctx, v1::GetBillingCatalogRequest());
  if (!answer) return base::Fail(answer.error());
  return agent::Cost{.credit_units = answer->catalog().action_costs().training_per_minute_units(),
                     .per_minute = true};
}

// Validates everything before it creates anything: arguments, dataset, version, then the model if
// one is given. After that comes the approval, then a new model if only a name was given, and last
// the run. Moving a check below the model's creation could leave a new model behind for a call
// that is then refused.
base::Result<agent::ToolResult> TrainModel(const base::Context& ctx, const ToolsetRecord& t,
                                           std::string_view raw, bool allowed) {
  TrainArguments a;
  if (auto s = Decode(raw, &a); !s) return base::Fail(s.error());
  // Exactly one of the two must be filled in. Both empty compares true with true, both given
  // compares false with false, and either way the call is refused; one of each passes.
  if (a.model_id.empty() == a.name.empty()) {
    return base::Fail(
        Refusal(kInvalidArguments, "Give model_id to train a model again, or name to create one."));
  }
  auto dataset = LookUpDataset(ctx, t, a.dataset_id);
  if (!dataset) return base::Fail(dataset.error());
  if (dataset->type() != v1::DATASET_TYPE_IMAGE) {
    return base::Fail(Refusal(kNotTrainable, "Training reads image datasets only."));
  }
  const std::string& org = t.options.organization;
  auto datasets = t.options.cloud.Datasets();
  v1::GetDatasetSnapshotRequest version_req;
  version_req.set_organization_id(org);
  version_req.set_dataset_id(dataset->id());
  version_req.set_snapshot_id(a.version_id);
  auto version = datasets.GetDatasetSnapshot(ctx, version_req);
  if (!version) return base::Fail(version.error());
  // Any other status is refused, which includes a capture that is still going on and one that
  // failed.
  if (version->snapshot().status() != v1::DATASET_SNAPSHOT_STATUS_SUCCEEDED) {
    return base::Fail(Refusal(kNotReady,
                              "The dataset version is not ready: training needs a version whose "
                              "capture succeeded."));
  }
  std::string model_name = a.name;
  // The lookup does more than find the name for the approval: it refuses another organization's
  // model before a run is requested on it, so it is needed even when no approval follows.
  if (!a.model_id.empty()) {
    auto model = LookUpModel(ctx, t, a.model_id);
    if (!model) return base::Fail(model.error());
    model_name = model->name();
  }
  // Asks only when the turn has read third-party text and the call isn't yet approved; otherwise
  // training starts directly. It has to come before CreateTrainingModel, or a model would exist
  // while the user is still deciding, and the approved call would ask for it a second time.
  if (!allowed && agent::ReadThirdParty(ctx)) {
    auto price = TrainingPrice(ctx, t);
    if (!price) return base::Fail(price.error());
    return Pending("train_model", "Train a model", raw, Target(dataset->name(), {model_name}),
                   false, *price);
  }
  auto training = t.options.cloud.Training();
  std::string model_id = a.model_id;
  // Reached with an empty id only when a name was given, as the check at the top guarantees.
  if (model_id.empty()) {
    v1::CreateTrainingModelRequest req;
    req.set_organization_id(org);
    req.set_name(a.name);
    req.set_task(v1::TRAINING_MODEL_TASK_DETECT);
    req.set_default_base_model_id(a.base_model_id);
    // Built from the name and not from the raw arguments, so two calls that differ only in epochs
    // hand over the same parts for the model. The run's id below uses the raw text, so there they
    // differ.
    req.set_request_id(t.RequestID({"train_model", "model", a.name}));
    auto created = training.CreateTrainingModel(ctx, req);
    if (!created) return base::Fail(created.error());
    model_id = created->training_model().id();
  }
  v1::StartTrainingRunRequest req;
  req.set_organization_id(org);
  req.set_training_model_id(model_id);
  req.set_dataset_id(dataset->id());
  req.set_snapshot_id(a.version_id);
  v1::TrainingConfig* config = req.mutable_config();
  config->set_compute_profile(v1::TRAINING_COMPUTE_PROFILE_CPU);
  v1::RfDetrTrainingConfig* trainer = config->mutable_rf_detr();
  // Passed on as given, even when empty; no base model is filled in here.
  trainer->set_base_model_id(a.base_model_id);
  trainer->set_epochs(a.epochs);
  // A batch_size of 8 is sent as 8 and a 0 as 4; in the same way, a validation_percent of 0 is
  // sent as 20.
  trainer->set_batch_size(a.batch_size != 0 ? a.batch_size : kDefaultBatchSize);
  trainer->set_validation_percent(a.validation_percent != 0 ? a.validation_percent
                                                            : kDefaultValidationPercent);
  req.set_request_id(t.RequestID({"train_model", raw}));
  auto started = training.StartTrainingRun(ctx, req);
  if (!started) return base::Fail(started.error());
  return Result(TrainingStarted{.model_id = model_id, .run = ViewRun(started->run())});
}

// ---- auto_annotate ----

struct AutoAnnotateArguments {
  // start is false when left out, so a call that doesn't mention it only gets an estimate.
  // confidence_threshold is optional rather than 0, so that leaving it out can be told from a
  // number given.
  std::string dataset_id;
  std::vector<std::string> label_ids;
  std::string scope;
  std::string conflict;
  std::optional<float> confidence_threshold;
  bool start = false;
  static constexpr auto JsonFields() {
    using A = AutoAnnotateArguments;
    return json::Fields(json::Field("dataset_id", &A::dataset_id),
                        json::Field("label_ids", &A::label_ids), json::Field("scope", &A::scope),
                        json::Field("conflict", &A::conflict),
                        json::Field("confidence_threshold", &A::confidence_threshold),
                        json::Field("start", &A::start));
  }
};

// Holds credits as a double because the service counts in tenths of a credit. images_to_annotate
// is the count of billable images and can differ from images.
struct Estimate {
  int64_t already_annotated = 0;
  double estimated_credits = 0;
  int64_t images = 0;
  int64_t images_to_annotate = 0;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("already_annotated", &Estimate::already_annotated),
                        json::Field("estimated_credits", &Estimate::estimated_credits),
                        json::Field("images", &Estimate::images),
                        json::Field("images_to_annotate", &Estimate::images_to_annotate));
  }
};

struct AutoAnnotateStarted {
  std::optional<AutoAnnotateView> auto_annotate;  // null when the answer holds no run
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("auto_annotate", &AutoAnnotateStarted::auto_annotate));
  }
};

// An empty word gives nullopt here, unlike in ConflictOf: scope is a required argument and has no
// default.
std::optional<v1::AutoAnnotateScope> ScopeOf(std::string_view word) {
  if (word == "unannotated") return v1::AUTO_ANNOTATE_SCOPE_UNANNOTATED_ONLY;
  if (word == "all") return v1::AUTO_ANNOTATE_SCOPE_ALL;
  return std::nullopt;
}

std::optional<v1::AutoAnnotateConflictPolicy> ConflictOf(std::string_view word) {
  // An empty word means skip, as the argument's text promises, so a call that leaves conflict out
  // leaves existing annotations alone.
  if (word.empty() || word == "skip") return v1::AUTO_ANNOTATE_CONFLICT_POLICY_SKIP;
  if (word == "overwrite") return v1::AUTO_ANNOTATE_CONFLICT_POLICY_OVERWRITE;
  if (word == "duplicate") return v1::AUTO_ANNOTATE_CONFLICT_POLICY_DUPLICATE;
  return std::nullopt;
}

// Ends in one of three ways. Without start it returns an estimate, approved or not. With start and
// a reason to ask, it returns a pending approval that carries the estimated cost. Otherwise it
// creates the run. For example, start with scope "all" and conflict "overwrite" waits when allowed
// is false and runs when it is true.
base::Result<agent::ToolResult> AutoAnnotate(const base::Context& ctx, const ToolsetRecord& t,
                                             std::string_view raw, bool allowed) {
  AutoAnnotateArguments a;
  if (auto s = Decode(raw, &a); !s) return base::Fail(s.error());
  auto scope = ScopeOf(a.scope);
  auto conflict = ConflictOf(a.conflict);
  // Comes before the first service call, and also guards the dereferences of scope and conflict
  // below.
  if (!scope || !conflict || a.label_ids.empty()) return base::Fail(llm::kErrInvalidToolArguments);
  auto dataset = LookUpDataset(ctx, t, a.dataset_id);
  if (!dataset) return base::Fail(dataset.error());
  // Overwriting counts only with scope all, since images without annotations have nothing to lose.
  // With scope "unannotated", conflict "overwrite" doesn't by itself call for approval.
  const bool overwrites = *scope == v1::AUTO_ANNOTATE_SCOPE_ALL &&
                          *conflict == v1::AUTO_ANNOTATE_CONFLICT_POLICY_OVERWRITE;
  // An overwrite asks in every unapproved call; other runs ask only after third-party text was
  // read in the turn.
  const bool asks = !allowed && (overwrites || agent::ReadThirdParty(ctx));
  // The estimate and the run are asked for the same images.
  auto describe = [&](auto& req) {
    // The parameter is auto because the preview and the create request are different types with
    // the same setters. A field that changes which images are chosen belongs here, or the cost
    // shown would not match the run.
    req.set_organization_id(t.options.organization);
    req.set_dataset_id(dataset->id());
    for (const auto& id : a.label_ids) req.add_label_ids(id);
    req.set_scope(*scope);
    req.set_conflict_policy(*conflict);
  };
  auto automation = t.options.cloud.Automation();
  // One preview serves both the estimate and the approval's cost. An approved start skips it.
  if (!a.start || asks) {
    v1::PreviewAutoAnnotateRunRequest req;
    describe(req);
    auto preview = automation.PreviewAutoAnnotateRun(ctx, req);
    if (!preview) return base::Fail(preview.error());
    if (!a.start) {
      // Ten units make one credit, so 25 units are shown as 2.5. The cast comes before the
      // division; dividing the integers would give 2.
      return Result(
          Estimate{.already_annotated = preview->conflicting_asset_count(),
                   .estimated_credits = static_cast<double>(preview->estimated_credit_units()) / 10,
                   .images = preview->asset_count(),
                   .images_to_annotate = preview->billable_asset_count()});
    }
    // Here the cost stays in units, undivided, as agent::Cost takes them. The overwrites flag is
    // passed along, where train_model passes false and cancel_training true.
    return Pending("auto_annotate", "Annotate a dataset automatically", raw, dataset->name(),
                   overwrites, agent::Cost{.credit_units = preview->estimated_credit_units()});
  }
  v1::CreateAutoAnnotateRunRequest req;
  describe(req);
  // Left unset when the caller gave none, so the 0.5 named in the argument's text is not applied
  // here.
  if (a.confidence_threshold) req.set_confidence_threshold(*a.confidence_threshold);
  req.set_request_id(t.RequestID({"auto_annotate", raw}));
  auto run = automation.CreateAutoAnnotateRun(ctx, req);
  if (!run) return base::Fail(run.error());
  // An absent run is passed as a null pointer. Without the has_run test, run() would return a
  // default message that looks like a started run with empty fields.
  return Result(AutoAnnotateStarted{ViewAutoAnnotate(run->has_run() ? &run->run() : nullptr)});
}

}  // namespace

StudioTool MakeAutoAnnotate() {
  // Built once, on the first call, and reused by later ones.
  static const toolcatalog::Definition kDefinition{
      .name = "auto_annotate",
      .title = "Annotate a dataset automatically",
      .description =
          "Annotate the images of a dataset automatically with labels of the dataset. "
          "Without start, it estimates how many images it would annotate and the credits it "
          "would use; with start, it starts the run, which uses credits and runs on after "
          "the call: get_dataset shows its progress. With scope all, conflict says what "
          "happens to images already annotated with a label: skip them, overwrite their "
          "annotations of it, or add more. It looks for each label by its name, and "
          "understands names in English only: a label named in another language finds "
          "nothing, so suggest an English name before starting.",
      .arguments = toolcatalog::Object(
          {{"dataset_id", TextArgument("The dataset's ID.")},
           {"label_ids", ListArgument("The labels to annotate.", 100, TextArgument(""))},
           {"scope", toolcatalog::Enum("Images without annotations only, or all of them.",
                                       {"unannotated", "all"})},
           {"conflict", toolcatalog::Enum("With scope all, what happens to images already "
                                          "annotated with a label; skip when left out.",
                                          {"skip", "overwrite", "duplicate"})},
           {"confidence_threshold",
            NumberArgument("How sure an annotation must be to be kept; 0.5 when left out.", 0.05,
                           0.95)},
           {"start",
            [] {
              // The schema is built in a lambda called on the spot, because its fields are set one
              // by one inside an initializer list.
              toolcatalog::Schema s;
              s.type = "boolean";
              s.description = "Start the run, rather than estimate it.";
              return s;
            }()}},
          {"dataset_id", "label_ids", "scope"})};
  // The toolset pointer is dereferenced without a test, so a call must come with a record.
  return {.definition = kDefinition,
          .run = [](const base::Context& ctx, const ToolsetRecord* toolset, std::string_view raw,
                    bool allowed) { return AutoAnnotate(ctx, *toolset, raw, allowed); }};
}

// The required list can't express that either model_id or name is needed, so both are optional in
// the schema and TrainModel refuses the wrong combinations.
StudioTool MakeTrainModel() {
  static const toolcatalog::Definition kDefinition{
      .name = "train_model",
      .title = "Train a model",
      .description =
          "Train a detection model on a ready version of an image dataset, which reads its "
          "approved images and needs at least two with annotations: a new version of the "
          "model given, or of a new model with the name given. Training runs on in Ostrel "
          "Cloud after the call and uses credits for the time it takes; get_models shows "
          "its progress.",
      .arguments = toolcatalog::Object(
          {{"dataset_id", TextArgument("The dataset's ID.")},
           {"version_id", TextArgument("A ready version of the image dataset.")},
           {"model_id",
            TextArgument("The trained model to train again; leave it out to create one.")},
           {"name", TextArgument("The new model's name, up to 120 characters.")},
           {"base_model_id", TextArgument("The base model to start from, from get_models; "
                                          "the model's default when left out.")},
           {"epochs", IntegerArgument("How many times training goes through the images: "
                                      "more takes longer.",
                                      1, 100)},
           {"batch_size", IntegerArgument("Images per training step, 4 when left out.", 1, 16)},
           {"validation_percent",
            IntegerArgument("The share of images kept to measure the model, 20 when left out.", 10,
                            40)}},
          {"dataset_id", "version_id", "epochs"})};
  return {.definition = kDefinition,
          .run = [](const base::Context& ctx, const ToolsetRecord* toolset, std::string_view raw,
                    bool allowed) { return TrainModel(ctx, *toolset, raw, allowed); }};
}

}  // namespace ostrel::studio

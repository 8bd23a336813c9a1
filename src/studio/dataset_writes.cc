/*
 * Runs the tools that create or change datasets, labels, versions and exports, set the review
 * status of files, and fetch download links. Each tool pairs a Make function, which holds the
 * definition shown to the model, with a handler that decodes the raw JSON into an argument struct,
 * tests it, calls a cloud service and wraps the view of the reply in a result struct. The calls
 * that create something carry a request ID built by the toolset from the tool's name and its
 * arguments. Handlers keep no state between calls, and the first error ends a call; steps the
 * service has already carried out are not undone here.
 */
#include "studio/dataset_writes.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "studio/dataset_tools.h"
#include "studio/schema.h"
#include "studio/views.h"

namespace ostrel::studio {
namespace {

using toolcatalog::Schema;

// ---- save_dataset ----

struct SaveDatasetArguments {
  // Selects the path in SaveDataset: empty creates a dataset, anything else changes the one it
  // names.
  std::string dataset_id;
  // The optional fields tell "not given" from "given as empty", so a description can be cleared
  // with an empty text while one left out stays as it is.
  std::optional<std::string> name;  // an empty text given counts as given
  std::optional<std::string> description;
  std::optional<std::string> type;
  std::optional<std::string> vocabulary;
  static constexpr auto JsonFields() {
    using A = SaveDatasetArguments;
    return json::Fields(json::Field("dataset_id", &A::dataset_id), json::Field("name", &A::name),
                        json::Field("description", &A::description), json::Field("type", &A::type),
                        json::Field("vocabulary", &A::vocabulary));
  }
};

struct DatasetSaved {
  DatasetView dataset;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("dataset", &DatasetSaved::dataset));
  }
};

// Changes an existing dataset, and also finishes a creation that came with a vocabulary.
// LookUpDataset runs first, so a dataset of another organization is refused before the update is
// sent.
base::Result<agent::ToolResult> ChangeDataset(const base::Context& ctx, const ToolsetRecord& t,
                                              const SaveDatasetArguments& a) {
  auto dataset = LookUpDataset(ctx, t, a.dataset_id);
  if (!dataset) return base::Fail(dataset.error());
  // Repeating the current type is accepted, so a caller may send back everything it knows: "image"
  // for an image dataset passes, "document" is refused. Without the test a requested change of
  // type would go unnoticed, since the update request below carries no type.
  if (a.type && *a.type != Word(dataset->type(), "DATASET_TYPE_")) {
    return base::Fail(Refusal(kInvalidArguments,
                              "A dataset's type does not change: create another dataset instead."));
  }
  v1::UpdateDatasetRequest req;
  req.set_organization_id(t.options.organization);
  req.set_dataset_id(dataset->id());
  // Only the fields that were given are set on the request; an unset one is not part of the
  // change.
  if (a.name) req.set_name(*a.name);
  if (a.description) req.set_description(*a.description);
  if (a.vocabulary) req.set_vocabulary(*a.vocabulary);
  auto answer = t.options.cloud.Datasets().UpdateDataset(ctx, req);
  if (!answer) return base::Fail(answer.error());
  return Result(DatasetSaved{ViewDataset(answer->dataset())});
}

// Creates a dataset, or hands over to ChangeDataset when dataset_id is given. Name and type are
// demanded here rather than in the schema, because a change needs neither.
base::Result<agent::ToolResult> SaveDataset(const base::Context& ctx, const ToolsetRecord& t,
                                            std::string_view raw) {
  SaveDatasetArguments a;
  if (auto s = Decode(raw, &a); !s) return base::Fail(s.error());
  if (!a.dataset_id.empty()) return ChangeDataset(ctx, t, a);
  std::optional<v1::DatasetType> type;
  // An optional without a value compares unequal to a word, so a missing type and an unknown one
  // both leave type empty and meet the same refusal below.
  if (a.type == "image") type = v1::DATASET_TYPE_IMAGE;
  if (a.type == "document") type = v1::DATASET_TYPE_DOCUMENT;
  if (!type || !a.name) {
    return base::Fail(Refusal(kInvalidArguments, "A new dataset needs its name and its type."));
  }
  v1::CreateDatasetRequest req;
  req.set_organization_id(t.options.organization);
  req.set_name(*a.name);
  if (a.description) req.set_description(*a.description);
  req.set_type(*type);
  // Built from the whole raw text, so any difference in the arguments, even in spacing, gives
  // RequestID a different part to work from.
  req.set_request_id(t.RequestID({"save_dataset", raw}));
  auto answer = t.options.cloud.Datasets().CreateDataset(ctx, req);
  if (!answer) return base::Fail(answer.error());
  // The create request is sent without the vocabulary, so a given one takes a second step; without
  // one the reply to the creation is already the final state.
  if (!a.vocabulary) return Result(DatasetSaved{ViewDataset(answer->dataset())});
  // The fields not named here stay without a value, so ChangeDataset skips its type test and sends
  // the vocabulary alone. If this step fails its error is returned, though the dataset exists by
  // then.
  return ChangeDataset(ctx, t, {.dataset_id = answer->dataset().id(), .vocabulary = a.vocabulary});
}

// ---- review_dataset_files ----

struct ReviewArguments {
  std::string dataset_id;
  std::vector<std::string> file_ids;
  std::string review_status;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("dataset_id", &ReviewArguments::dataset_id),
                        json::Field("file_ids", &ReviewArguments::file_ids),
                        json::Field("review_status", &ReviewArguments::review_status));
  }
};

struct Reviewed {
  std::string review_status;
  int32_t updated = 0;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("review_status", &Reviewed::review_status),
                        json::Field("updated", &Reviewed::updated));
  }
};

// Sets one status on all the listed files with a single request, so there is no loop here that
// could stop halfway.
base::Result<agent::ToolResult> ReviewDatasetFiles(const base::Context& ctx, const ToolsetRecord& t,
                                                   std::string_view raw) {
  ReviewArguments a;
  if (auto s = Decode(raw, &a); !s) return base::Fail(s.error());
  auto status = ReviewStatusOf(a.review_status);
  // An unknown status word or an empty list of files is refused before a request is built.
  if (!status || a.file_ids.empty()) return base::Fail(llm::kErrInvalidToolArguments);
  v1::BatchUpdateAssetReviewStatusRequest req;
  req.set_organization_id(t.options.organization);
  req.set_dataset_id(a.dataset_id);
  for (const auto& id : a.file_ids) req.add_asset_ids(id);
  req.set_review_status(*status);
  auto answer = t.options.cloud.Datasets().BatchUpdateAssetReviewStatus(ctx, req);
  if (!answer) return base::Fail(answer.error());
  // The status is the caller's own word sent back, while updated is the count the service reports
  // and not the length of file_ids.
  return Result(Reviewed{a.review_status, answer->updated_count()});
}

// ---- get_download_link ----

struct LinkArguments {
  // The four IDs form two pairs, dataset_id with export_id and model_id with version_id. An ID
  // left out and an empty one are treated alike.
  std::string dataset_id;
  std::string export_id;
  std::string model_id;
  std::string version_id;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("dataset_id", &LinkArguments::dataset_id),
                        json::Field("export_id", &LinkArguments::export_id),
                        json::Field("model_id", &LinkArguments::model_id),
                        json::Field("version_id", &LinkArguments::version_id));
  }
};

// expires_at is left out of the JSON when empty, as it is for model versions, whose link is
// returned without a time.
struct Link {
  std::string url;
  std::string expires_at;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("url", &Link::url),
                        json::Field("expires_at", &Link::expires_at, json::kOmitEmpty));
  }
};

base::Result<agent::ToolResult> GetDownloadLink(const base::Context& ctx, const ToolsetRecord& t,
                                                std::string_view raw) {
  LinkArguments a;
  if (auto s = Decode(raw, &a); !s) return base::Fail(s.error());
  // Exactly one pair must be complete and the other wholly empty. For example, dataset_id and
  // export_id together with a model_id match neither branch and reach the refusal at the end, so
  // the handler never has to guess which file is meant.
  if (!a.dataset_id.empty() && !a.export_id.empty() && a.model_id.empty() && a.version_id.empty()) {
    v1::GetExportRequest req;
    req.set_export_id(a.export_id);
    auto answer = t.options.cloud.Exports().GetExport(ctx, req);
    if (!answer) return base::Fail(answer.error());
    // Refers into answer, so it is valid only as long as answer is. The accessor ends in an
    // underscore because export is a C++ keyword.
    const v1::Export& e = answer->export_();
    if (e.dataset_id() != a.dataset_id) return base::Fail(ErrOutside());
    // An export without a link is reported with its status word, so the caller can tell one still
    // being made from one that failed.
    if (e.download_url().empty()) {
      return base::Fail(Refusal(kNotReady, "The export is " + Word(e.status(), "EXPORT_STATUS_") +
                                               ": only a succeeded export that has not expired "
                                               "downloads."));
    }
    // The presence test keeps an unset expiry from being read as protobuf's default timestamp,
    // which is the start of 1970.
    return Result(Link{e.download_url(), Moment(e.has_expires_at() ? &e.expires_at() : nullptr)});
  }
  if (a.dataset_id.empty() && a.export_id.empty() && !a.model_id.empty() && !a.version_id.empty()) {
    v1::GetTrainingModelVersionDownloadRequest req;
    req.set_organization_id(t.options.organization);
    req.set_training_model_id(a.model_id);
    req.set_version_id(a.version_id);
    auto answer = t.options.cloud.Training().GetTrainingModelVersionDownload(ctx, req);
    if (!answer) return base::Fail(answer.error());
    return Result(Link{.url = answer->download_url()});
  }
  return base::Fail(
      Refusal(kInvalidArguments, "Give dataset_id and export_id, or model_id and version_id."));
}

// ---- save_labels ----

struct LabelArgument {
  // Plain strings serve here, so empty means "not given": an empty id creates a label, and on a
  // change an empty name or color leaves the old one. This differs from SaveDatasetArguments,
  // where an empty text is a value.
  std::string id;
  std::string name;
  std::string color;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("id", &LabelArgument::id),
                        json::Field("name", &LabelArgument::name),
                        json::Field("color", &LabelArgument::color));
  }
};

struct SaveLabelsArguments {
  std::string dataset_id;
  std::vector<LabelArgument> labels;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("dataset_id", &SaveLabelsArguments::dataset_id),
                        json::Field("labels", &SaveLabelsArguments::labels));
  }
};

// Holds one entry for each label of the request, in the same order, so a caller can match new IDs
// to the labels it sent.
struct SavedLabels {
  std::vector<LabelView> labels;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("labels", &SavedLabels::labels));
  }
};

// Walks the labels in order and sends one request for each, an update when it has an id and a
// creation when it has none. An error at the third label ends the call with that error, while the
// first two are already saved.
base::Result<agent::ToolResult> SaveLabels(const base::Context& ctx, const ToolsetRecord& t,
                                           std::string_view raw) {
  SaveLabelsArguments a;
  if (auto s = Decode(raw, &a); !s) return base::Fail(s.error());
  if (a.labels.empty()) return base::Fail(Refusal(kInvalidArguments, "Give at least one label."));
  // Serves three ends: it checks the dataset's organization, supplies the IDs that may be changed,
  // and gives the count from which default colors go on. It is read once, so labels created in the
  // loop are not added to it.
  auto existing = LookUpDatasetLabels(ctx, t, a.dataset_id);
  if (!existing) return base::Fail(existing.error());
  auto datasets = t.options.cloud.Datasets();
  SavedLabels saved;
  for (size_t i = 0; i < a.labels.size(); ++i) {
    const LabelArgument& l = a.labels[i];
    v1::Label label;
    if (!l.id.empty()) {
      // The update request names the label alone, without its dataset, so this search is what ties
      // the id to the given dataset. Dropping it would let a call change labels elsewhere.
      bool known = std::any_of(existing->begin(), existing->end(),
                               [&](const v1::Label& e) { return e.id() == l.id; });
      if (!known) return base::Fail(ErrOutside());
      v1::UpdateLabelRequest req;
      req.set_label_id(l.id);
      if (!l.name.empty()) req.set_name(l.name);
      if (!l.color.empty()) req.set_color(l.color);
      auto answer = datasets.UpdateLabel(ctx, req);
      if (!answer) return base::Fail(answer.error());
      label = answer->label();
    } else {
      // Default colors continue after the labels the dataset already has: with 3 existing labels,
      // the first two of the request take indexes 3 and 4. The remainder wraps around to the start
      // of the palette when it runs out. The index i counts updated labels too, so an update
      // between two creations skips a color.
      std::string color =
          l.color.empty() ? std::string(kLabelColors[(existing->size() + i) % kLabelColors.size()])
                          : l.color;
      v1::CreateLabelRequest req;
      req.set_organization_id(t.options.organization);
      req.set_dataset_id(a.dataset_id);
      req.set_name(l.name);
      req.set_color(color);
      // Uses the color as given, not the chosen one: the chosen color depends on how many labels
      // exist, so it could differ when the same request is repeated after a label was added.
      req.set_request_id(t.RequestID({"save_labels", a.dataset_id, l.name, l.color}));
      auto answer = datasets.CreateLabel(ctx, req);
      if (!answer) return base::Fail(answer.error());
      label = answer->label();
    }
    saved.labels.push_back(ViewLabel(label));
  }
  return Result(saved);
}

// ---- create_dataset_version ----

struct DatasetArgument {
  std::string dataset_id;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("dataset_id", &DatasetArgument::dataset_id));
  }
};

// The version is returned as it stands when the service replies, which may be before its capture
// has finished.
struct VersionMade {
  VersionView version;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("version", &VersionMade::version));
  }
};

base::Result<agent::ToolResult> CreateDatasetVersion(const base::Context& ctx,
                                                     const ToolsetRecord& t, std::string_view raw) {
  DatasetArgument a;
  if (auto s = Decode(raw, &a); !s) return base::Fail(s.error());
  // Only the check matters here; the dataset that was read is dropped.
  if (auto d = LookUpDataset(ctx, t, a.dataset_id); !d) return base::Fail(d.error());
  v1::CreateDatasetSnapshotRequest req;
  req.set_organization_id(t.options.organization);
  req.set_dataset_id(a.dataset_id);
  req.set_request_id(t.RequestID({"create_dataset_version", a.dataset_id}));
  auto answer = t.options.cloud.Datasets().CreateDatasetSnapshot(ctx, req);
  if (!answer) return base::Fail(answer.error());
  return Result(VersionMade{ViewVersion(answer->snapshot())});
}

// ---- create_export ----

struct ExportArguments {
  std::string dataset_id;
  std::string format;
  std::string version_id;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("dataset_id", &ExportArguments::dataset_id),
                        json::Field("format", &ExportArguments::format),
                        json::Field("version_id", &ExportArguments::version_id));
  }
};

struct ExportMade {
  // Named with an underscore because export is a C++ keyword; the JSON key is plain "export".
  ExportView export_;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("export", &ExportMade::export_));
  }
};

// Maps the tool's word to the service's enum. The words have to match those listed in
// MakeCreateExport: one that is listed there but missing here would be offered to the model and
// then refused by CreateExport.
std::optional<v1::ExportFormat> Format(std::string_view word) {
  if (word == "coco") return v1::EXPORT_FORMAT_COCO;
  if (word == "llm_wiki") return v1::EXPORT_FORMAT_LLM_WIKI;
  if (word == "markdown_zip") return v1::EXPORT_FORMAT_MARKDOWN_ZIP;
  return std::nullopt;
}

base::Result<agent::ToolResult> CreateExport(const base::Context& ctx, const ToolsetRecord& t,
                                             std::string_view raw) {
  ExportArguments a;
  if (auto s = Decode(raw, &a); !s) return base::Fail(s.error());
  // Tested before the lookup, so an unknown format costs no call to the service.
  auto format = Format(a.format);
  if (!format) return base::Fail(llm::kErrInvalidToolArguments);
  if (auto d = LookUpDataset(ctx, t, a.dataset_id); !d) return base::Fail(d.error());
  v1::CreateExportRequest req;
  req.set_organization_id(t.options.organization);
  req.set_dataset_id(a.dataset_id);
  req.set_format(*format);
  req.set_request_id(t.RequestID({"create_export", raw}));
  // Left unset when no version is given, which exports the dataset as it is now. What the tool
  // calls a version is a snapshot in the service's requests.
  if (!a.version_id.empty()) req.set_snapshot_id(a.version_id);
  auto answer = t.options.cloud.Exports().CreateExport(ctx, req);
  if (!answer) return base::Fail(answer.error());
  return Result(ExportMade{ViewExport(answer->export_())});
}

}  // namespace

StudioTool MakeSaveDataset() {
  // No argument is marked as required, since creating needs name and type while changing needs
  // dataset_id; SaveDataset enforces this itself.
  static const toolcatalog::Definition kDefinition{
      .name = "save_dataset",
      .title = "Save a dataset",
      .description =
          "Create a dataset with its name and type, or, with dataset_id, change a "
          "dataset's name, description, or vocabulary: the names and terms its recordings "
          "speak, which their transcription spells as given. A dataset's type does not "
          "change.",
      .arguments = toolcatalog::Object(
          {{"dataset_id", TextArgument("The dataset to change; leave it out to create one.")},
           {"name", TextArgument("The dataset's name, up to 255 characters.")},
           {"description", TextArgument("What the dataset holds, up to 2000 characters.")},
           {"type", toolcatalog::Enum("Images, for annotation and training, or documents "
                                      "and recordings, for their text. Required to create "
                                      "a dataset.",
                                      {"image", "document"})},
           {"vocabulary", TextArgument("Names and terms spoken in the dataset's "
                                       "recordings, up to 2000 characters.")}})};
  return {.definition = kDefinition,
          .run = [](const base::Context& ctx, const ToolsetRecord* toolset, std::string_view raw,
                    bool) { return SaveDataset(ctx, *toolset, raw); }};
}

StudioTool MakeReviewDatasetFiles() {
  // Each status word listed here must be one that ReviewStatusOf knows, or ReviewDatasetFiles
  // refuses a call that follows the schema.
  static const toolcatalog::Definition kDefinition{
      .name = "review_dataset_files",
      .title = "Review dataset files",
      .description =
          "Set the review status of up to 100 files of a dataset at once. "
          "Training reads approved images only.",
      .arguments = toolcatalog::Object(
          {{"dataset_id", TextArgument("The dataset's ID.")},
           {"file_ids", ListArgument("The files of the dataset.", 100, TextArgument(""))},
           {"review_status",
            toolcatalog::Enum("The files' new review status.",
                              {"approved", "rejected", "pending_review", "unannotated"})}},
          {"dataset_id", "file_ids", "review_status"})};
  return {.definition = kDefinition,
          .run = [](const base::Context& ctx, const ToolsetRecord* toolset, std::string_view raw,
                    bool) { return ReviewDatasetFiles(ctx, *toolset, raw); }};
}

StudioTool MakeGetDownloadLink() {
  // The schema leaves all four IDs optional and does not express the two pairs, so the description
  // explains them and GetDownloadLink enforces them.
  static const toolcatalog::Definition kDefinition{
      .name = "get_download_link",
      .title = "Get a download link",
      .description =
          "Get a temporary link that downloads a ready export of a dataset, with "
          "dataset_id and export_id, or a version of a trained model, with model_id and "
          "version_id. Give it to the user only when they ask for the file.",
      .arguments =
          toolcatalog::Object({{"dataset_id", TextArgument("The dataset of the export.")},
                               {"export_id", TextArgument("The export to download.")},
                               {"model_id", TextArgument("The trained model of the version.")},
                               {"version_id", TextArgument("The model version to download.")}})};
  return {.definition = kDefinition,
          .run = [](const base::Context& ctx, const ToolsetRecord* toolset, std::string_view raw,
                    bool) { return GetDownloadLink(ctx, *toolset, raw); }};
}

StudioTool MakeSaveLabels() {
  static const toolcatalog::Definition kDefinition = [] {
    // Built first because it is the element type of the labels list below. It marks nothing as
    // required: the id decides between change and creation, and a missing color is filled in by
    // SaveLabels.
    Schema label = toolcatalog::Object(
        {{"id", TextArgument("The label to change; leave it out to create one.")},
         {"name", TextArgument("The label's name, up to 255 characters.")},
         {"color", TextArgument("A color as #rrggbb; one is chosen when left out.")}});
    return toolcatalog::Definition{.name = "save_labels",
                                   .title = "Save labels",
                                   .description =
                                       "Create labels in a dataset, or rename or recolor its "
                                       "labels: a label with an id changes, one without is "
                                       "created.",
                                   .arguments = toolcatalog::Object(
                                       {{"dataset_id", TextArgument("The dataset's ID.")},
                                        {"labels", ListArgument("The labels to save.", 50, label)}},
                                       {"dataset_id", "labels"})};
  }();
  return {.definition = kDefinition,
          .run = [](const base::Context& ctx, const ToolsetRecord* toolset, std::string_view raw,
                    bool) { return SaveLabels(ctx, *toolset, raw); }};
}

StudioTool MakeCreateDatasetVersion() {
  // The description sends the model to get_dataset for progress, because the handler returns
  // without waiting for the capture.
  static const toolcatalog::Definition kDefinition{
      .name = "create_dataset_version",
      .title = "Create a dataset version",
      .description =
          "Capture a version of a dataset as it is now, which keeps its files, labels "
          "and annotations unchanged: training reads versions, and exports may. The "
          "capture runs on after the call; get_dataset shows when the version is ready.",
      .arguments =
          toolcatalog::Object({{"dataset_id", TextArgument("The dataset's ID.")}}, {"dataset_id"})};
  return {.definition = kDefinition,
          .run = [](const base::Context& ctx, const ToolsetRecord* toolset, std::string_view raw,
                    bool) { return CreateDatasetVersion(ctx, *toolset, raw); }};
}

StudioTool MakeCreateExport() {
  // A format added here also needs a line in Format. The description says which formats suit which
  // type of dataset; CreateExport itself does not compare the two.
  static const toolcatalog::Definition kDefinition{
      .name = "create_export",
      .title = "Export a dataset",
      .description =
          "Export a dataset, as it is now or one of its versions, to an archive: coco, the "
          "images with their annotations, for image datasets; markdown_zip, the text of "
          "each document, or llm_wiki, a wiki of the documents for other assistants, for "
          "document datasets. The export runs on after the call; get_dataset shows when it "
          "is ready.",
      .arguments = toolcatalog::Object(
          {{"dataset_id", TextArgument("The dataset's ID.")},
           {"format",
            toolcatalog::Enum("The archive's format.", {"coco", "markdown_zip", "llm_wiki"})},
           {"version_id", TextArgument("A ready version of the dataset to export instead "
                                       "of the dataset as it is now.")}},
          {"dataset_id", "format"})};
  return {.definition = kDefinition,
          .run = [](const base::Context& ctx, const ToolsetRecord* toolset, std::string_view raw,
                    bool) { return CreateExport(ctx, *toolset, raw); }};
}

}  // namespace ostrel::studio

/*
 * Deleting takes two passes through the same code. DeleteFromStudio decodes the arguments and has
 * Resolve look the target up in the cloud, which yields a Deletion: the text for the card and a
 * closure that performs the delete. Without approval the closure is dropped and a pending result
 * goes back; with approval the lookups run again and the closure runs within the same call. The
 * closures hold the context, and some the toolset, by reference, so a Deletion must not outlive
 * the call that made it.
 */
#include "studio/delete_tool.h"

#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "studio/dataset_tools.h"
#include "studio/file_tools.h"
#include "studio/model_tools.h"
#include "studio/schema.h"
#include "studio/views.h"

namespace ostrel::studio {
namespace {

// The pending result and the tool's definition both take the name and title from here, so the card
// and the catalog cannot drift apart.
constexpr std::string_view kTool = "delete_from_studio";
constexpr std::string_view kTitle = "Delete from Studio";
// Only this many files are read to name them on the card; the rest are counted.
constexpr size_t kNamedFiles = 3;

// Which fields count depends on the kind: dataset_id is ignored for a model and for a dataset, and
// reassign_to_label_id is read for a label alone.
struct DeleteArguments {
  std::string kind;
  std::vector<std::string> ids;
  std::optional<std::string> dataset_id;
  std::optional<std::string> reassign_to_label_id;
  static constexpr auto JsonFields() {
    return json::Fields(
        json::Field("kind", &DeleteArguments::kind), json::Field("ids", &DeleteArguments::ids),
        json::Field("dataset_id", &DeleteArguments::dataset_id),
        json::Field("reassign_to_label_id", &DeleteArguments::reassign_to_label_id));
  }
};

// The answer repeats the kind and the ids as they were asked for; nothing in it comes from the
// cloud's reply.
struct Deleted {
  std::string deleted;
  std::vector<std::string> ids;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("deleted", &Deleted::deleted),
                        json::Field("ids", &Deleted::ids));
  }
};

// What the approval card names, and the delete that runs once the user approves.
struct Deletion {
  std::string target;
  // Unset work until approval: building it sends nothing, and dropping it leaves the target
  // untouched.
  std::function<base::Status()> run;
};

// Runs one delete call of a generated client, keeping only its failure.
template <typename Answer>
base::Status Done(base::Result<Answer> answer) {
  if (!answer) return base::Fail(answer.error());
  return {};
}

// One name per id: the first few files are read and checked against the dataset, every later
// id stands for itself.
base::Result<std::vector<std::string>> FileNames(const base::Context& ctx, const ToolsetRecord& t,
                                                 const std::string& dataset_id,
                                                 const std::vector<std::string>& ids) {
  std::vector<std::string> names;
  names.reserve(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    // With five ids, indices 0 to 2 cost one lookup each and indices 3 and 4 go in as plain ids,
    // so the list still has five entries.
    if (i >= kNamedFiles) {
      names.push_back(ids[i]);
      continue;
    }
    auto file = LookUpFile(ctx, t, dataset_id, ids[i]);
    // One unreadable or foreign file among those looked up fails the whole deletion, before a card
    // is shown or anything is deleted.
    if (!file) return base::Fail(file.error());
    names.push_back(file->name());
  }
  return names;
}

// A model is found by its id without a dataset, which is why Resolve comes here before it asks for
// a dataset_id.
base::Result<Deletion> ModelDeletion(const base::Context& ctx, const ToolsetRecord& t,
                                     const std::string& id) {
  auto model = LookUpModel(ctx, t, id);
  if (!model) return base::Fail(model.error());
  v1::DeleteTrainingModelRequest req;
  req.set_organization_id(t.options.organization);
  req.set_training_model_id(model->id());
  // The request is copied into the closure because this function's locals are gone when it runs;
  // the toolset and the context belong to the caller and are only referred to.
  return Deletion{Target(model->name(), {}), [&t, &ctx, req] {
                    return Done(t.options.cloud.Training().DeleteTrainingModel(ctx, req));
                  }};
}

base::Result<Deletion> LabelDeletion(const base::Context& ctx, const ToolsetRecord& t,
                                     const v1::Dataset& dataset, const DeleteArguments& a) {
  // The delete request below names a label id and no dataset, so finding the id among this
  // dataset's labels is what ties the two together.
  auto labels = LookUpLabels(ctx, t, dataset.id());
  if (!labels) return base::Fail(labels.error());
  // The pointer returned points into labels and is good only inside this function; the closure
  // therefore carries a request with copied ids.
  auto find = [&](const std::string& id) -> const v1::Label* {
    for (const auto& l : *labels) {
      if (l.id() == id) return &l;
    }
    return nullptr;
  };
  const v1::Label* label = find(a.ids[0]);
  if (label == nullptr) return base::Fail(ErrOutside());
  // The label that takes over the annotations has to be in the same dataset. When none is given,
  // the check is skipped and the field stays unset in the request.
  if (a.reassign_to_label_id && find(*a.reassign_to_label_id) == nullptr) {
    return base::Fail(ErrOutside());
  }
  v1::DeleteLabelRequest req;
  req.set_label_id(label->id());
  if (a.reassign_to_label_id) req.set_reassign_to_label_id(*a.reassign_to_label_id);
  return Deletion{Target(dataset.name(), {label->name()}), [&t, &ctx, req] {
                    return Done(t.options.cloud.Datasets().DeleteLabel(ctx, req));
                  }};
}

base::Result<Deletion> Resolve(const base::Context& ctx, const ToolsetRecord& t,
                               const DeleteArguments& a) {
  // Needs at least one id, which DeleteFromStudio has checked. Kinds other than file use this
  // first id alone.
  const std::string& id = a.ids[0];
  if (a.kind == "model") return ModelDeletion(ctx, t, id);
  // For a dataset the id is itself the dataset, and a dataset_id sent along is ignored.
  std::optional<std::string> dataset_id = a.kind == "dataset" ? id : a.dataset_id;
  if (!dataset_id) {
    return base::Fail(Refusal(kInvalidArguments, "Give the dataset_id of what to delete."));
  }
  // Each kind below relies on this lookup: it supplies the name for the card and the dataset id
  // the requests or comparisons use.
  auto dataset = LookUpDataset(ctx, t, *dataset_id);
  if (!dataset) return base::Fail(dataset.error());
  const std::string& org = t.options.organization;
  // The closures copy this client, since the local ends with this function.
  auto datasets = t.options.cloud.Datasets();
  if (a.kind == "dataset") {
    v1::DeleteDatasetRequest req;
    req.set_organization_id(org);
    req.set_dataset_id(dataset->id());
    return Deletion{Target(dataset->name(), {}),
                    [datasets, &ctx, req] { return Done(datasets.DeleteDataset(ctx, req)); }};
  }
  if (a.kind == "file") {
    auto names = FileNames(ctx, t, dataset->id(), a.ids);
    if (!names) return base::Fail(names.error());
    v1::BatchDeleteAssetsRequest req;
    req.set_organization_id(org);
    req.set_dataset_id(dataset->id());
    // The batch takes every id, not only those read by name for the card.
    for (const auto& file : a.ids) req.add_asset_ids(file);
    return Deletion{Target(dataset->name(), *names),
                    [datasets, &ctx, req] { return Done(datasets.BatchDeleteAssets(ctx, req)); }};
  }
  if (a.kind == "label") return LabelDeletion(ctx, t, *dataset, a);
  if (a.kind == "version") {
    // The version is read for two reasons: a missing one fails before the card is shown, and its
    // number names it there, so version 3 appears as "v3".
    v1::GetDatasetSnapshotRequest get;
    get.set_organization_id(org);
    get.set_dataset_id(dataset->id());
    get.set_snapshot_id(id);
    auto version = datasets.GetDatasetSnapshot(ctx, get);
    if (!version) return base::Fail(version.error());
    v1::DeleteDatasetSnapshotRequest req;
    req.set_organization_id(org);
    req.set_dataset_id(dataset->id());
    req.set_snapshot_id(id);
    return Deletion{
        Target(dataset->name(), {"v" + std::to_string(version->snapshot().version())}),
        [datasets, &ctx, req] { return Done(datasets.DeleteDatasetSnapshot(ctx, req)); }};
  }
  if (a.kind == "export") {
    auto exports = t.options.cloud.Exports();
    v1::GetExportRequest get;
    get.set_export_id(id);
    auto answer = exports.GetExport(ctx, get);
    if (!answer) return base::Fail(answer.error());
    // An export is fetched by its id alone, so this comparison is what keeps one of another
    // dataset from being deleted under the dataset named.
    if (answer->export_().dataset_id() != dataset->id()) return base::Fail(ErrOutside());
    v1::DeleteExportRequest req;
    req.set_export_id(answer->export_().id());
    return Deletion{Target(dataset->name(), {ExportFormatName(answer->export_().format())}),
                    [exports, &ctx, req] { return Done(exports.DeleteExport(ctx, req)); }};
  }
  // Reached by an unknown kind whose dataset was found; without a dataset_id such a kind is
  // refused earlier with the message asking for one.
  return base::Fail(llm::kErrInvalidToolArguments);
}

base::Result<agent::ToolResult> DeleteFromStudio(const base::Context& ctx, const ToolsetRecord& t,
                                                 std::string_view raw, bool allowed) {
  DeleteArguments a;
  if (auto s = Decode(raw, &a); !s) return base::Fail(s.error());
  // Refusing an empty list here is what makes ids[0] valid in Resolve and LabelDeletion. Two files
  // pass, while two labels are refused.
  if (a.ids.empty() || (a.kind != "file" && a.ids.size() != 1)) {
    return base::Fail(Refusal(kInvalidArguments,
                              "Give up to 100 files of one dataset, or one item of another kind."));
  }
  // The approved repeat resolves again, so what changed since the card was shown is told now.
  auto deletion = Resolve(ctx, t, a);
  if (!deletion) return base::Fail(deletion.error());
  // The raw arguments go into the pending result unchanged. No cost is attached to a delete, hence
  // the nullopt.
  if (!allowed) {
    return Pending(kTool, kTitle, raw, std::move(deletion->target), true, std::nullopt);
  }
  // The closure runs before this function returns, so the context and toolset it refers to are
  // still alive.
  if (auto done = deletion->run(); !done) return base::Fail(done.error());
  return Result(Deleted{a.kind, a.ids});
}

}  // namespace

// Formats without a case of their own, including values added to the enum later, go to Word
// together with the enum's prefix.
std::string ExportFormatName(v1::ExportFormat format) {
  switch (format) {
    case v1::EXPORT_FORMAT_COCO:
      return "COCO";
    case v1::EXPORT_FORMAT_LLM_WIKI:
      return "LLM wiki";
    case v1::EXPORT_FORMAT_MARKDOWN_ZIP:
      return "Markdown";
    default:
      return Word(format, "EXPORT_FORMAT_");
  }
}

StudioTool MakeDeleteFromStudio() {
  // Built once, on the first call. The schema requires just kind and ids, because whether
  // dataset_id is needed depends on the kind; Resolve checks that.
  static const toolcatalog::Definition kDefinition{
      .name = std::string(kTool),
      .title = std::string(kTitle),
      .description =
          "Delete a dataset, files of a dataset, a label, a dataset version, an "
          "export, or a trained model. What is deleted cannot be recovered.",
      .arguments = toolcatalog::Object(
          {{"kind", toolcatalog::Enum("What to delete.",
                                      {"dataset", "file", "label", "version", "export", "model"})},
           {"ids", ListArgument("What to delete: up to 100 files of one dataset, or one "
                                "item of another kind.",
                                100, TextArgument(""))},
           {"dataset_id", TextArgument("The dataset of the files, label, version, or export.")},
           {"reassign_to_label_id",
            TextArgument("For a label: another label of the dataset its annotations move to, "
                         "rather than being deleted with it.")}},
          {"kind", "ids"})};
  // The lambda captures nothing and dereferences the toolset, so the caller must pass one that is
  // not null.
  return {.definition = kDefinition,
          .run = [](const base::Context& ctx, const ToolsetRecord* toolset, std::string_view raw,
                    bool allowed) { return DeleteFromStudio(ctx, *toolset, raw, allowed); }};
}

}  // namespace ostrel::studio

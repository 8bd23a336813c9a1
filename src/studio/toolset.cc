/*
 * Assembles the Studio toolset of a turn from tools that are built once per process. Toolset puts
 * the options and a random seed in an immutable record, composes the prompt, handles the user's
 * decision and hands out one of four shared tool lists. The shared tools hold nothing of a turn:
 * bind puts the record in the context, and the wrapper made by AgentTool reads it back when a tool
 * runs. A tool must therefore run under a context that bind made, or the call fails with
 * kErrNoTurn.
 */
#include "studio/toolset.h"

#include <utility>

#include "agent/run.h"
#include "studio/cards.h"
#include "studio/dataset_tools.h"
#include "studio/dataset_writes.h"
#include "studio/delete_tool.h"
#include "studio/file_tools.h"
#include "studio/file_writes.h"
#include "studio/model_tools.h"
#include "studio/model_writes.h"

namespace ostrel::studio {
namespace {

// One row of the tool table. `write` drops the tool from read-only turns, and `needs_sources`
// drops it when there are no local source files; a row with both set needs a writable turn with
// sources.
struct Entry {
  ToolMaker make;
  bool write;
  bool needs_sources;
};

// The tools in the order they are offered: read tools first.
// clang-format off
constexpr Entry kTools[] = {
    {MakeListDatasets, false, false},
    {MakeGetDataset, false, false},
    {MakeListDatasetFiles, false, false},
    {MakeGetDatasetFile, false, false},
    {MakeReadDocumentPage, false, false},
    {MakeGetModels, false, false},
    {MakeGetDownloadLink, true, false},
    {MakeSaveDataset, true, false},
    {MakeAskUpload, true, true},
    {MakeAskReview, true, false},
    {MakeReviewDatasetFiles, true, false},
    {MakeSaveLabels, true, false},
    {MakeSaveAnnotations, true, false},
    {MakeUpdateDocumentPage, true, false},
    {MakeRetryOcr, true, false},
    {MakeAutoAnnotate, true, false},
    {MakeCreateDatasetVersion, true, false},
    {MakeCreateExport, true, false},
    {MakeTrainModel, true, false},
    {MakeDeleteFromStudio, true, false},
    {MakeCancelTraining, true, false},
};
// clang-format on

const base::ContextKey<std::shared_ptr<const ToolsetRecord>> kRecordKey;

// Wraps a Studio tool as an agent tool. `allowed` is fixed in the closure, so whether a call
// counts as approved depends on which wrapper runs, not on anything in the model's arguments.
agent::Tool AgentTool(StudioTool tool, bool allowed) {
  agent::Tool t;
  t.stage = std::string(kStageUsingStudio);
  t.named_detail = true;
  t.definition = std::move(tool.definition);
  t.execute = [run = std::move(tool.run), allowed](
                  const base::Context& ctx,
                  std::string_view arguments) -> base::Result<agent::ToolResult> {
    const auto* record = ctx.Value(kRecordKey);
    if (record == nullptr) return base::Fail(kErrNoTurn);
    // The body gets the context that carries the organization, so its cloud calls run under the
    // turn's organization without the body setting it.
    base::Context org_ctx = cloud::WithOrganization(ctx, (*record)->options.organization);
    auto result = run(org_ctx, record->get(), arguments, allowed);
    if (result) return result;
    // Failures of the bodies pass through here, so a body can return a plain error and leave its
    // wording to Failed.
    return Failed(org_ctx, result.error());
  };
  return t;
}

// The tools of a list, in their order, as the model is offered them.
std::vector<StudioTool> Tools(bool read_only, bool sources) {
  std::vector<StudioTool> tools;
  for (const Entry& e : kTools) {
    // get_download_link is marked as a write in the table, so a read-only turn does not get it
    // either.
    if (e.write && read_only) continue;
    if (e.needs_sources && !sources) continue;
    tools.push_back(e.make());
  }
  return tools;
}

// The deferred tools of each list, built once: nothing of a turn is in them.
std::shared_ptr<const std::vector<agent::Tool>> SharedTools(bool read_only, bool sources) {
  auto build = [](bool read_only, bool sources) {
    auto tools = std::make_shared<std::vector<agent::Tool>>();
    for (StudioTool& tool : Tools(read_only, sources)) {
      tools->push_back(AgentTool(std::move(tool), false));
    }
    return std::shared_ptr<const std::vector<agent::Tool>>(std::move(tools));
  };
  // Initialized on the first call, and once even when several threads arrive together, as C++
  // guarantees for local statics. The first index is read_only and the second is sources, with
  // false as 0: a writable turn with sources takes kLists[0][1].
  static const std::shared_ptr<const std::vector<agent::Tool>> kLists[2][2] = {
      {build(false, false), build(false, true)}, {build(true, false), build(true, true)}};
  return kLists[read_only][sources];
}

}  // namespace

const std::string_view kStudioSection =
    "# Studio\n"
    "Studio holds the organization's datasets of images and documents, with their labels, "
    "annotations, versions and exports, and the detection models trained on them. Its tools "
    "work in the organization the user works in. Tell the user about Studio by the names of its "
    "datasets, files, labels and models, not by their IDs. Coordinates are pixels of the "
    "original image, from its top-left corner. Say what an image shows only after you see it "
    "with get_dataset_file, never from its name or from other files. Before you suggest a next "
    "step in Studio, such as creating a dataset, a version or an export, or training a model, "
    "check with Studio's tools whether it already exists or was done, and suggest only what is "
    "still missing.";

// Starts with a space because it is appended straight to the section before it; the upload
// paragraph does the same.
const std::string_view kWriteParagraph =
    " What Studio's tools create is the user's, in their organization, and private until they "
    "share it. Creating and changing, annotations included, run at once; deleting anything, "
    "annotations included, canceling a training and automatic annotation that replaces "
    "annotations wait for the user's approval, and so does starting work that uses credits "
    "after the turn read text from outside Ostrel. Before starting work that uses the "
    "organization's credits, say so, with the estimate when a tool gives one. Do not wait for "
    "work that runs on after its call: read its progress later. When automatic annotation has "
    "finished or you drew annotations yourself, ask the user to review the files most likely "
    "wrong with ask_review: those that stand out from most of the dataset, such as those with "
    "low confidence, with no annotations, or with several times the usual count, leaving out "
    "files like most others. When the user asks to review or check files themselves, call "
    "ask_review with them, 50 at a time, instead of listing them.";

const std::string_view kUploadParagraph =
    " Files reach a dataset only through the upload card the user fills: to add files to a "
    "dataset, call ask_upload with it. When the user names files of the sources on this "
    "computer, find them with the search tools and propose them by their IDs; otherwise call it "
    "without files, and the user picks them in the card.";

agent::Toolset Toolset(ToolsetOptions options) {
  // The options are moved into the record, so the code below reads them through `o` and must not
  // use `options` again.
  auto record = std::make_shared<const ToolsetRecord>(
      ToolsetRecord{.options = std::move(options), .seed = base::Uuid::NewRandom()});
  const ToolsetOptions& o = record->options;
  bool sources = o.sources != nullptr;

  agent::Toolset set;
  set.prompt = std::string(kStudioSection);
  if (!o.read_only) {
    set.prompt += kWriteParagraph;
    if (sources) set.prompt += kUploadParagraph;
  }
  // A decision with a connector id belongs to a connector's call and is left alone here, as is any
  // decision in a read-only turn.
  if (o.decision && o.decision->call.connector_id.empty() && !o.read_only) {
    const agent::Decision& d = *o.decision;
    for (StudioTool& tool : Tools(o.read_only, sources)) {
      // The name is looked up among the tools this turn offers. For another name, such as
      // ask_upload without sources, neither the prefetch nor the note is set.
      if (tool.definition.name != d.call.tool) continue;
      if (d.allow) {
        // This wrapper is the one made with allowed = true, and it carries the recorded arguments
        // unchanged. The same tool in the deferred list stays at false, so a later call by the
        // model can ask for approval again.
        set.prefetch = agent::Prefetch({agent::PrefetchCall{
            .tool = AgentTool(std::move(tool), true), .arguments = d.call.arguments}});
      } else {
        set.context = agent::DeclinedNote(d.call);
      }
      // The tool may have been moved from by now, and one decision concerns one tool, so the
      // search ends.
      break;
    }
  }
  set.deferred = agent::ToolList::Shared(SharedTools(o.read_only, sources));
  // The closure shares ownership of the record, which keeps it alive after Toolset returns.
  // Binding stores another shared pointer, so contexts bound from one toolset see the same seed.
  set.bind = [record = std::move(record)](const base::Context& ctx) {
    return base::WithValue(ctx, kRecordKey, record);
  };
  return set;
}

}  // namespace ostrel::studio

/*
 * Serves two read-only tools from the cloud services, along with the shared lookups that fetch a
 * dataset or its labels for a toolset's organization. A call enters through the run callback of
 * its StudioTool, which decodes the raw JSON arguments, sends requests built from toolset.options
 * and turns the replies into views for the result. LookUpDataset compares the organization of the
 * dataset it gets back, while LookUpLabels makes no such comparison, so GetDataset calls
 * LookUpDataset first and LookUpDatasetLabels joins the two in that order. A failed step ends the
 * call with its error, without a partial result.
 */
#include "studio/dataset_tools.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "cloud/pages.h"
#include "studio/schema.h"
#include "studio/views.h"
#include "toolcatalog/schema.h"

namespace ostrel::studio {
namespace {

using toolcatalog::Schema;

// Items asked for on the one page that list_datasets and get_dataset read.
constexpr int kToolPageSize = 50;

// The default empty cursor asks for the first page; only list_datasets passes one on from its
// arguments.
v1::PaginationRequest OnePage(std::string cursor = {}) {
  v1::PaginationRequest p;
  p.set_cursor(std::move(cursor));
  p.set_limit(kToolPageSize);
  return p;
}

struct ListDatasetsArguments {
  std::string cursor;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("cursor", &ListDatasetsArguments::cursor));
  }
};

// An empty next_cursor is left out of the JSON, so the key appears just when there is a further
// page to ask for.
struct DatasetList {
  std::vector<DatasetView> datasets;
  std::string next_cursor;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("datasets", &DatasetList::datasets),
                        json::Field("next_cursor", &DatasetList::next_cursor, json::kOmitEmpty));
  }
};

struct GetDatasetArguments {
  std::string dataset_id;
  std::vector<std::string> include;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("dataset_id", &GetDatasetArguments::dataset_id),
                        json::Field("include", &GetDatasetArguments::include));
  }
};

// The three lists are left out of the JSON when empty, so a list that was not requested and one
// that was requested but has no entries look the same to the caller.
struct DatasetRead {
  DatasetView dataset;
  std::vector<LabelView> labels;
  std::vector<VersionView> versions;
  std::vector<ExportView> exports;
  std::optional<AutoAnnotateView> auto_annotate;
  static constexpr auto JsonFields() {
    return json::Fields(
        json::Field("dataset", &DatasetRead::dataset),
        json::Field("labels", &DatasetRead::labels, json::kOmitEmpty),
        json::Field("versions", &DatasetRead::versions, json::kOmitEmpty),
        json::Field("exports", &DatasetRead::exports, json::kOmitEmpty),
        json::Field("auto_annotate", &DatasetRead::auto_annotate, json::kOmitEmpty));
  }
};

base::Result<agent::ToolResult> GetDataset(const base::Context& ctx, const ToolsetRecord& t,
                                           std::string_view raw) {
  GetDatasetArguments args;
  if (auto s = Decode(raw, &args); !s) return base::Fail(s.error());
  // This has to precede the sections below: it is the step that checks the dataset's organization,
  // and LookUpLabels relies on its caller for that.
  auto dataset = LookUpDataset(ctx, t, args.dataset_id);
  if (!dataset) return base::Fail(dataset.error());
  DatasetRead read{.dataset = ViewDataset(*dataset)};
  const std::string& org = t.options.organization;
  // Labels are gathered over several pages up to kLabelLimit, whereas versions and exports below
  // get a single page each.
  if (Includes(args.include, "labels")) {
    auto labels = LookUpLabels(ctx, t, args.dataset_id);
    if (!labels) return base::Fail(labels.error());
    for (const auto& l : *labels) read.labels.push_back(ViewLabel(l));
  }
  if (Includes(args.include, "versions")) {
    // DatasetRead carries no cursor for this list, so versions beyond the page of up to 50 do not
    // show in the result; the same holds for exports.
    v1::ListDatasetSnapshotsRequest req;
    req.set_organization_id(org);
    req.set_dataset_id(args.dataset_id);
    *req.mutable_pagination() = OnePage();
    auto answer = t.options.cloud.Datasets().ListDatasetSnapshots(ctx, req);
    if (!answer) return base::Fail(answer.error());
    for (const auto& s : answer->snapshots()) read.versions.push_back(ViewVersion(s));
  }
  if (Includes(args.include, "exports")) {
    v1::ListExportsRequest req;
    req.set_organization_id(org);
    req.set_dataset_id(args.dataset_id);
    *req.mutable_pagination() = OnePage();
    auto answer = t.options.cloud.Exports().ListExports(ctx, req);
    if (!answer) return base::Fail(answer.error());
    for (const auto& e : answer->exports()) read.exports.push_back(ViewExport(e));
  }
  if (Includes(args.include, "auto_annotate")) {
    v1::GetAutoAnnotateRunForDatasetRequest req;
    req.set_organization_id(org);
    req.set_dataset_id(args.dataset_id);
    auto answer = t.options.cloud.Automation().GetAutoAnnotateRunForDataset(ctx, req);
    if (!answer) return base::Fail(answer.error());
    // has_run() is asked first because protobuf's run() returns a default instance for an unset
    // field, which would pass for a run with empty fields. The null pointer stands for a dataset
    // without a run.
    read.auto_annotate = ViewAutoAnnotate(answer->has_run() ? &answer->run() : nullptr);
  }
  return Result(read);
}

}  // namespace

base::Result<v1::Dataset> LookUpDataset(const base::Context& ctx, const ToolsetRecord& toolset,
                                        const std::string& dataset_id) {
  v1::GetDatasetRequest req;
  req.set_organization_id(toolset.options.organization);
  req.set_dataset_id(dataset_id);
  auto answer = toolset.options.cloud.Datasets().GetDataset(ctx, req);
  if (!answer) return base::Fail(answer.error());
  // The request already names the organization, yet the reply is compared too, so a dataset of
  // another organization is refused even if the service returns it.
  if (answer->dataset().organization_id() != toolset.options.organization) {
    return base::Fail(ErrOutside());
  }
  // Moves the message out of the reply, which is discarded on return, instead of copying it.
  return std::move(*answer->mutable_dataset());
}

base::Result<std::vector<v1::Label>> LookUpLabels(const base::Context& ctx,
                                                  const ToolsetRecord& toolset,
                                                  const std::string& dataset_id) {
  auto datasets = toolset.options.cloud.Datasets();
  // The lambda fetches one page for each call from AllPages and captures the locals by reference,
  // so it must not outlive this function. A failed page is returned as an error from the lambda.
  return cloud::AllPages<v1::Label>(
      kLabelLimit, [&](const v1::PaginationRequest& page) -> base::Result<cloud::Page<v1::Label>> {
        v1::ListLabelsRequest req;
        req.set_organization_id(toolset.options.organization);
        req.set_dataset_id(dataset_id);
        *req.mutable_pagination() = page;
        auto answer = datasets.ListLabels(ctx, req);
        if (!answer) return base::Fail(answer.error());
        return cloud::Page<v1::Label>::Take(answer->mutable_labels(), answer->pagination());
      });
}

base::Result<std::vector<v1::Label>> LookUpDatasetLabels(const base::Context& ctx,
                                                         const ToolsetRecord& toolset,
                                                         const std::string& dataset_id) {
  if (auto d = LookUpDataset(ctx, toolset, dataset_id); !d) return base::Fail(d.error());
  return LookUpLabels(ctx, toolset, dataset_id);
}

StudioTool MakeListDatasets() {
  static const toolcatalog::Definition kDefinition{
      .name = "list_datasets",
      .title = "List datasets",
      .description =
          "List the organization's datasets in Studio, with their type and how "
          "many files they hold and wait for review.",
      .arguments = toolcatalog::Object(
          {{"cursor", TextArgument("The next_cursor of the previous page, to list on.")}})};
  // The callback uses toolset without a null test, so it has to be given a record. The unnamed
  // bool is ignored.
  return {.definition = kDefinition,
          .run = [](const base::Context& ctx, const ToolsetRecord* toolset, std::string_view raw,
                    bool) -> base::Result<agent::ToolResult> {
            ListDatasetsArguments args;
            if (auto s = Decode(raw, &args); !s) return base::Fail(s.error());
            v1::ListDatasetsRequest req;
            req.set_organization_id(toolset->options.organization);
            *req.mutable_pagination() = OnePage(args.cursor);
            auto answer = toolset->options.cloud.Datasets().ListDatasets(ctx, req);
            if (!answer) return base::Fail(answer.error());
            DatasetList list{.next_cursor = answer->pagination().next_cursor()};
            for (const auto& d : answer->datasets()) list.datasets.push_back(ViewDataset(d));
            return Result(list);
          }};
}

StudioTool MakeGetDataset() {
  // A lambda builds the definition because the include schema is filled in field by field; as a
  // local static it is built once, on the first call.
  static const toolcatalog::Definition kDefinition = [] {
    Schema include;
    include.type = "array";
    include.description = "What to read beside the dataset.";
    // Equals the number of words in the enum below, so each can be asked for once. A new section
    // needs its word there, a higher limit here and a branch in GetDataset.
    include.max_items = 4;
    include.items =
        Schema::Share(toolcatalog::Enum("", {"labels", "versions", "exports", "auto_annotate"}));
    return toolcatalog::Definition{
        .name = "get_dataset",
        .title = "Read a dataset",
        .description =
            "Read a dataset and, on request, its labels, its versions, its "
            "exports, and its latest automatic annotation. The status of "
            "versions, exports and automatic annotation tells whether their "
            "work is done.",
        .arguments = toolcatalog::Object(
            {{"dataset_id", TextArgument("The dataset's ID.")}, {"include", include}},
            {"dataset_id"})};
  }();
  return {.definition = kDefinition,
          .run = [](const base::Context& ctx, const ToolsetRecord* toolset, std::string_view raw,
                    bool) { return GetDataset(ctx, *toolset, raw); }};
}

}  // namespace ostrel::studio

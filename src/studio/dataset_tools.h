// The Studio tools that read datasets as a whole (list_datasets, get_dataset), and the lookups
// that every tool uses to read a dataset and its labels with the organization checked.
//
//   auto d = LookUpDataset(ctx, *toolset, dataset_id);   // ErrOutside() for another org's
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "ostrel/v1/dataset.pb.h"
#include "ostrel/v1/label.pb.h"
#include "studio/toolset.h"

namespace ostrel::studio {

// The most labels a lookup gathers (the last page is kept whole).
inline constexpr int kLabelLimit = 1000;

// The dataset, refused with ErrOutside() when it belongs to another organization.
base::Result<v1::Dataset> LookUpDataset(const base::Context& ctx, const ToolsetRecord& toolset,
                                        const std::string& dataset_id);
// Every label of the dataset, up to about kLabelLimit.
base::Result<std::vector<v1::Label>> LookUpLabels(const base::Context& ctx,
                                                  const ToolsetRecord& toolset,
                                                  const std::string& dataset_id);
// The labels of a dataset whose organization was checked first.
base::Result<std::vector<v1::Label>> LookUpDatasetLabels(const base::Context& ctx,
                                                         const ToolsetRecord& toolset,
                                                         const std::string& dataset_id);

StudioTool MakeListDatasets();
StudioTool MakeGetDataset();

}  // namespace ostrel::studio

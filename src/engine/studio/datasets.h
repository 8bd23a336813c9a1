// The cloud's datasets, labels and versions in the engine's form, and the whole label list of
// a dataset; the dataset, management and review procedures share them.
//
//   auto labels = DatasetLabels(frame.ctx, dataset_id, frame.org);
//   for (const auto& l : *labels) *resp.add_labels() = EngineLabel(&l);
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "engine/account/account_service.h"
#include "ostrel/engine/v1/studio_service.pb.h"
#include "ostrel/v1/dataset.pb.h"
#include "ostrel/v1/dataset_snapshot.pb.h"
#include "ostrel/v1/label.pb.h"

namespace ostrel::engine::studio {

inline constexpr base::ErrorKind kErrNoDataset{"the cloud answered without the dataset"};

// Each takes a cloud message that may be absent (null): the engine message of defaults.
ostrel::engine::v1::Dataset EngineDataset(const ostrel::v1::Dataset* d);
ostrel::engine::v1::DatasetLabel EngineLabel(const ostrel::v1::Label* l);
ostrel::engine::v1::DatasetVersion EngineVersion(const ostrel::v1::DatasetSnapshot* s);

// The cloud's answer for the dataset of the organization; its failure as it stands, and an
// answer without the dataset as Internal "the engine could not complete the request" caused by
// kErrNoDataset. `ctx` is the frame's context, marked with the organization.
base::Result<ostrel::v1::GetDatasetResponse> CloudDataset(const base::Context& ctx,
                                                          const std::string& dataset_id,
                                                          const account::OrgStudio& org);

// Every label of the dataset in the cloud's order, all pages; the first failing page's error.
// `ctx` is the frame's context, marked with the organization.
base::Result<std::vector<ostrel::v1::Label>> DatasetLabels(const base::Context& ctx,
                                                           const std::string& dataset_id,
                                                           const account::OrgStudio& org);

}  // namespace ostrel::engine::studio

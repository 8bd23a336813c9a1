// One dataset file and its annotations as the review screen and the file screens see them: the
// lookup that insists on the file's dataset, the whole annotation list, and the conversions
// from the cloud's messages.
//
//   auto asset = DatasetFile(frame.ctx, frame.org, dataset_id, file_id);  // ErrFileNotFound()
//   auto annotations = FileAnnotations(frame.ctx, frame.org, asset->id());
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "engine/account/account_service.h"
#include "ostrel/engine/v1/studio_service.pb.h"
#include "ostrel/v1/annotation.pb.h"
#include "ostrel/v1/asset.pb.h"

namespace ostrel::engine::studio {

// The largest review image or opened file held in memory.
inline constexpr size_t kMaxFileBytes = 64 << 20;

// The file, or ErrFileNotFound() when the cloud knows no such file or it belongs to another
// dataset (the two look the same to the caller).
base::Result<ostrel::v1::Asset> DatasetFile(const base::Context& ctx, const account::OrgStudio& org,
                                            const std::string& dataset_id,
                                            const std::string& file_id);

// Every annotation of the file, all pages, in the cloud's order.
base::Result<std::vector<ostrel::v1::Annotation>> CloudAnnotations(const base::Context& ctx,
                                                                   const account::OrgStudio& org,
                                                                   const std::string& file_id);
// The same, in the engine's form.
base::Result<std::vector<ostrel::engine::v1::Annotation>> FileAnnotations(
    const base::Context& ctx, const account::OrgStudio& org, const std::string& file_id);

ostrel::engine::v1::Annotation EngineAnnotation(const ostrel::v1::Annotation& a);
ostrel::engine::v1::ReviewFile EngineReviewFile(const ostrel::v1::Asset& a);

// The files of the ids that are in the dataset, in the ids' order, read 8 at a time; unknown
// files are left out. When any read fails otherwise: every such error joined, in the ids' order.
base::Result<std::vector<ostrel::engine::v1::ReviewFile>> ReviewFiles(
    const base::Context& ctx, const account::OrgStudio& org, const std::string& dataset_id,
    const std::vector<std::string>& file_ids);

}  // namespace ostrel::engine::studio

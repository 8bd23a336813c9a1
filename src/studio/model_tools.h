// The Studio tools of detection models: get_models reads: the organization's trained models
// with the base models training starts from, one model with its versions and runs, or one run
// with its settings and metrics; the cancel of a training run (cancel_training); and the lookup
// of one model with its organization checked.
//
//   auto m = LookUpModel(ctx, *toolset, model_id);   // ErrOutside() for another org's
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "ostrel/v1/training.pb.h"
#include "studio/toolset.h"

namespace ostrel::studio {

// The model, refused with ErrOutside() when the answer holds none or another organization's.
base::Result<v1::TrainingModel> LookUpModel(const base::Context& ctx, const ToolsetRecord& toolset,
                                            const std::string& model_id);

StudioTool MakeGetModels();
// Every cancel waits for the user's approval first.
StudioTool MakeCancelTraining();

}  // namespace ostrel::studio

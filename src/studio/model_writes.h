// The Studio tools that start work which spends the organization's credits: train_model (a
// training run, of a model it creates first when named) and auto_annotate (estimates or starts
// automatic annotation of a dataset). After outside text was read in the turn both wait for the
// user, with the cost; auto_annotate also waits before it overwrites annotations.
//
//   StudioTool tool = MakeTrainModel(toolset);
#pragma once

#include <memory>

#include "studio/toolset.h"

namespace ostrel::studio {

StudioTool MakeAutoAnnotate();
StudioTool MakeTrainModel();

}  // namespace ostrel::studio

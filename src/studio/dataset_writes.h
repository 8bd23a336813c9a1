// The Studio tools that shape a dataset as a whole without asking the user first: datasets and
// labels saved, review statuses set, versions captured, exports made, and download links of
// ready exports and model versions.
// Each creating call carries the turn's request id for its identifying parts.
#pragma once

#include <array>
#include <memory>
#include <string_view>

#include "studio/toolset.h"

namespace ostrel::studio {

// The colours given in turn to new labels that come without one.
inline constexpr std::array<std::string_view, 8> kLabelColors{
    "#e6194b", "#3cb44b", "#4363d8", "#f58231", "#911eb4", "#46f0f0", "#f032e6", "#bcf60c"};

StudioTool MakeSaveDataset();
StudioTool MakeReviewDatasetFiles();
StudioTool MakeGetDownloadLink();
StudioTool MakeSaveLabels();
StudioTool MakeCreateDatasetVersion();
StudioTool MakeCreateExport();

}  // namespace ostrel::studio

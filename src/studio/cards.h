// The two Studio tools that hand work to the user in a card below the answer instead of doing
// it: ask_review (review image files of a dataset one at a time) and ask_upload (pick files of
// this computer and upload them to a dataset). Both end the turn.
//
//   StudioTool review = MakeAskReview(toolset);
//   StudioTool upload = MakeAskUpload(toolset);  // only with toolset->options.sources
#pragma once

#include <memory>

#include "studio/toolset.h"

namespace ostrel::studio {

// The most files one card names.
inline constexpr size_t kCardFiles = 50;
// The file reads of one ask_review that run at a time.
inline constexpr size_t kReviewReads = 8;

StudioTool MakeAskReview();
StudioTool MakeAskUpload();

}  // namespace ostrel::studio

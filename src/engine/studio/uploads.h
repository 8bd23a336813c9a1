// Uploads of files picked on this computer: what the app is told when one file does not go.
//
//   UploadOutcome why = UploadOutcomeOf(asset.error());  // {UPLOAD_STATE_FAILED, "busy"}
#pragma once

#include <string>

#include "base/error.h"
#include "ostrel/engine/v1/studio_service.pb.h"

namespace ostrel::engine::studio {

// Upload workers of one stream.
inline constexpr int kParallelUploads = 4;

struct UploadOutcome {
  ostrel::engine::v1::UploadState state;
  std::string reason;  // a lower-case code the app knows
  bool operator==(const UploadOutcome&) const = default;
};

// Skipped with the skip's reason, or failed with a code for the cloud's refusal.
UploadOutcome UploadOutcomeOf(const base::Error& error);

}  // namespace ostrel::engine::studio

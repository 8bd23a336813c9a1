// Switching an item's sharing with the whole organization on or off.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "ostrel/v1/sharing.pb.h"
#include "ostrel/v1/sharing_service.connect.h"

namespace ostrel::cloud {

// A sharing answer without its state: updating from it would drop every grant of the item, so
// nothing is updated.
inline constexpr base::ErrorKind kNoSharing{"the cloud answered no sharing state for the item"};

// Sets what the whole organization may do with one item (a dataset, a trained model, a skill or
// a cloud source): ORGANIZATION_ACCESS_VIEW to share it, ORGANIZATION_ACCESS_NONE to stop. An
// update carries the item's whole sharing state, so the grants to members and groups are read
// first and sent back unchanged, in their order. `version` is the skill version to share (none
// otherwise). The first failing call's error is the result; when the read fails nothing changes.
base::Status SetOrganizationAccess(const base::Context& ctx,
                                   const v1::SharingServiceClient& sharing,
                                   const std::string& organization_id,
                                   const v1::ShareableItem& item, v1::OrganizationAccess access,
                                   std::optional<int32_t> version);

}  // namespace ostrel::cloud

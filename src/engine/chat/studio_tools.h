// The Studio tools of a turn: offered only while an organization is signed in, with the turn's
// model, the resolver of the local files an upload card may propose, and the person's decision
// on a pending Studio call (never one of a connected app).
//
//   auto options = chat::StudioOptions(accounts, organization_id, model_id, files, decision);
//   if (options) toolsets.push_back(studio::Toolset(std::move(*options)));
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "agent/types.h"
#include "engine/account/account_service.h"
#include "engine/studio/studio_files.h"
#include "studio/toolset.h"

namespace ostrel::engine::chat {

// For the signed-in organization `organization_id`; none when it is empty (signed out).
std::optional<::ostrel::studio::ToolsetOptions> StudioOptions(
    const std::shared_ptr<account::AccountService>& accounts, std::string organization_id,
    std::string model_id, std::shared_ptr<studio::StudioFiles> files,
    const std::optional<agent::Decision>& decision);

}  // namespace ostrel::engine::chat

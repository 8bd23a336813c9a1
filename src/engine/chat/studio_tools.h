// The Studio tools of a turn: offered only while an organization is signed in, with the turn's
// model, the resolver of the local files an upload card may propose, and the person's decision
// on a pending Studio call (never one of a connected app).
//
//   auto options = chat::StudioOptions(ctx, accounts, model_id, files, decision);
//   if (options) toolsets.push_back(studio::Toolset(std::move(*options)));
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "agent/types.h"
#include "base/context.h"
#include "engine/account/account_service.h"
#include "engine/studio/studio_files.h"
#include "studio/toolset.h"

namespace ostrel::engine::chat {

// None when no organization is signed in.
std::optional<::ostrel::studio::ToolsetOptions> StudioOptions(
    const base::Context& ctx, const std::shared_ptr<account::AccountService>& accounts,
    std::string model_id, std::shared_ptr<studio::StudioFiles> files,
    const std::optional<agent::Decision>& decision);

}  // namespace ostrel::engine::chat

#include "engine/chat/studio_tools.h"

#include <utility>

namespace ostrel::engine::chat {

std::optional<::ostrel::studio::ToolsetOptions> StudioOptions(
    const base::Context& ctx, const std::shared_ptr<account::AccountService>& accounts,
    std::string model_id, std::shared_ptr<studio::StudioFiles> files,
    const std::optional<agent::Decision>& decision) {
  auto organization = accounts->SignedInOrganization(ctx);
  if (!organization) return std::nullopt;
  ::ostrel::studio::ToolsetOptions options{.cloud = accounts->cloud(),
                                           .organization = std::move(*organization),
                                           .model = std::move(model_id),
                                           .sources = std::move(files)};
  // A decision on a connected app's call is the connected apps' alone.
  if (decision && decision->call.connector_id.empty()) options.decision = decision;
  return options;
}

}  // namespace ostrel::engine::chat

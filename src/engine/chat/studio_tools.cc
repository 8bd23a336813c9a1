/*
 * Gathers the account's cloud, an organization, a model and the studio files into toolset options,
 * giving none without an organization and passing a decision on only when its call has no
 * connector id.
 */
#include "engine/chat/studio_tools.h"

#include <utility>

namespace ostrel::engine::chat {

std::optional<::ostrel::studio::ToolsetOptions> StudioOptions(
    const std::shared_ptr<account::AccountService>& accounts, std::string organization_id,
    std::string model_id, std::shared_ptr<studio::StudioFiles> files,
    const std::optional<agent::Decision>& decision) {
  // Tested first, because the move below leaves organization_id in an unspecified state.
  if (organization_id.empty()) return std::nullopt;
  ::ostrel::studio::ToolsetOptions options{.cloud = accounts->cloud(),
                                           .organization = std::move(organization_id),
                                           .model = std::move(model_id),
                                           .sources = std::move(files)};
  // A decision on a connected app's call is the connected apps' alone.
  if (decision && decision->call.connector_id.empty()) options.decision = decision;
  return options;
}

}  // namespace ostrel::engine::chat

// The connected-app tools of a turn: the organization's connectors read from the cloud, their
// calls made through the cloud, paying with the current organization.
//
//   auto options = chat::ConnectorOptions(ctx, accounts, connectors, {org_id, user}, decision);
//   if (options) toolsets.push_back(connector::Toolset(*options));
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "agent/types.h"
#include "base/context.h"
#include "cloud/client.h"
#include "cloud/connectors.h"
#include "connector/connector.h"
#include "engine/account/account_service.h"
#include "engine/connectors/connectors_service.h"
#include "engine/kept_reads.h"

namespace ostrel::engine::chat {

// connector::Caller over the cloud's CallConnectorTool.
class CloudConnectorCaller : public connector::Caller {
 public:
  CloudConnectorCaller(cloud::Client client, cloud::Organization organization)
      : caller_(std::move(client), std::move(organization)) {}
  base::Result<connector::Result> Call(const base::Context& ctx, const std::string& server_id,
                                       const std::string& tool, std::string_view arguments,
                                       const connector::Resume& resume) const override;

 private:
  cloud::ConnectorCaller caller_;
};

// The servers as the connector toolset takes them.
std::vector<connector::Server> ConnectorToolServers(
    const std::vector<cloud::ConnectorServer>& read);

// The options of the connected-app toolset for the signed-in organization and user of `key`,
// the servers read through `connectors` (kept a few seconds), or from the cloud itself when it
// is null; none signed out (an empty organization) or when the connectors cannot be read
// (logged).
std::optional<connector::ToolsetOptions> ConnectorOptions(
    const base::Context& ctx, std::shared_ptr<account::AccountService> accounts,
    connectors::ConnectorsService* connectors, const KeptKey& key,
    std::optional<agent::Decision> decision);

}  // namespace ostrel::engine::chat

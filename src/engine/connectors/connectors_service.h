// The engine API's ConnectorsService: the organization's connectors (remote tool servers kept by
// the cloud), their tools and permissions, and the person's sign-in to one. Every call goes to
// the cloud for the signed-in organization; two facts per connector are remembered for the life
// of the process: the failure shown to the app, and the sign-in state seen at the last listing.
// The servers each turn offers are kept a few seconds, and dropped by every change made here.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "cloud/connectors.h"
#include "engine/account/account_service.h"
#include "engine/kept_reads.h"
#include "ostrel/engine/v1/connectors_service.connect.h"

namespace ostrel::engine::connectors {

inline constexpr std::string_view kSignInExpired = "sign_in_expired";
inline constexpr std::string_view kConnectorUnavailable = "connector_unavailable";

class ConnectorsService : public ostrel::engine::v1::ConnectorsServiceHandler {
 public:
  explicit ConnectorsService(std::shared_ptr<account::AccountService> accounts,
                             std::shared_ptr<base::Clock> clock = base::Clock::Real())
      : accounts_(std::move(accounts)),
        servers_(std::make_shared<KeptReads<cloud::ConnectorsRead>>(kKeptReadLifetime,
                                                                    std::move(clock))) {}

  // The connectors a turn offers (cloud::ConnectorServers) for the organization and user of
  // `key`, kept a few seconds.
  base::Result<std::shared_ptr<const cloud::ConnectorsRead>> Servers(const base::Context& ctx,
                                                                     const KeptKey& key);

  // For the chat service, when the person always allows a connector tool.
  base::Status SetToolPermission(const base::Context& ctx, const std::string& organization_id,
                                 const std::string& connector_id, const std::string& tool,
                                 ostrel::engine::v1::ToolPermission permission);

  base::Result<ostrel::engine::v1::ListConnectorsResponse> ListConnectors(
      const base::Context& ctx, const ostrel::engine::v1::ListConnectorsRequest& req) override;
  base::Result<ostrel::engine::v1::SetConnectorEnabledResponse> SetConnectorEnabled(
      const base::Context& ctx, const ostrel::engine::v1::SetConnectorEnabledRequest& req) override;
  base::Result<ostrel::engine::v1::ListConnectorToolsResponse> ListConnectorTools(
      const base::Context& ctx, const ostrel::engine::v1::ListConnectorToolsRequest& req) override;
  base::Result<ostrel::engine::v1::SetToolPermissionResponse> SetToolPermission(
      const base::Context& ctx, const ostrel::engine::v1::SetToolPermissionRequest& req) override;
  base::Result<ostrel::engine::v1::ConnectorsServiceSignInResponse> SignIn(
      const base::Context& ctx,
      const ostrel::engine::v1::ConnectorsServiceSignInRequest& req) override;
  base::Result<ostrel::engine::v1::ConnectorsServiceSignOutResponse> SignOut(
      const base::Context& ctx,
      const ostrel::engine::v1::ConnectorsServiceSignOutRequest& req) override;

 private:
  // The failure code after a listing saw the connector's sign-in state.
  std::string NoteSignIn(const std::string& connector_id, bool signed_in);
  // Updates the failure after reading the connector's tools.
  void NoteToolsRead(const std::string& connector_id, const base::Status& read);
  // Whether the person may add connectors: owner or admin of the organization.
  base::Result<bool> CanAdd(const base::Context& ctx, const std::string& organization_id);

  // Shared with connector sign-ins still waiting for the browser.
  struct Remembered {
    std::mutex mu;  // guards failures and signed_in
    std::map<std::string, std::string> failures;
    std::map<std::string, bool> signed_in;
    void Forget(const std::string& connector_id);
  };

  const std::shared_ptr<account::AccountService> accounts_;
  const std::shared_ptr<Remembered> remembered_ = std::make_shared<Remembered>();
  // Shared with connector sign-ins still waiting for the browser, which drop it when done.
  const std::shared_ptr<KeptReads<cloud::ConnectorsRead>> servers_;
};

}  // namespace ostrel::engine::connectors

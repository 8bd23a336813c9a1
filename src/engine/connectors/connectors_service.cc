/*
 * Serves the app's connector requests by calling the cloud, mostly for the signed-in organization.
 * Two pieces of state last between calls: remembered_ holds sign-in states and failures by
 * connector, and servers_ holds the connector servers read by key. ListConnectors and
 * ListConnectorTools update the failures, and ListConnectors reports them. Calls that change a
 * preference, a permission or a sign-in drop servers_, so that stale servers are not used
 * afterwards.
 */
#include "engine/connectors/connectors_service.h"

#include <utility>

#include "cloud/connector_return.h"
#include "cloud/pages.h"
#include "engine/errors.h"

namespace ostrel::engine::connectors {

namespace ev1 = ostrel::engine::v1;
namespace cv1 = ostrel::v1;

// Records the new sign-in state and returns the failure to show, empty when there is none. Only a
// change from signed in to signed out counts as expired: true then false gives kSignInExpired, a
// further false keeps it, and true clears it. A connector first seen signed out gets no failure.
std::string ConnectorsService::NoteSignIn(const std::string& connector_id, bool signed_in) {
  Remembered& r = *remembered_;
  std::lock_guard lock(r.mu);
  auto seen = r.signed_in.find(connector_id);
  if (seen != r.signed_in.end() && seen->second && !signed_in) {
    r.failures[connector_id] = kSignInExpired;
  }
  // Being signed in disproves only an expired sign-in; kConnectorUnavailable stays until a read of
  // the tools succeeds.
  if (signed_in) {
    auto failure = r.failures.find(connector_id);
    if (failure != r.failures.end() && failure->second == kSignInExpired) {
      r.failures.erase(failure);
    }
  }
  r.signed_in[connector_id] = signed_in;
  auto failure = r.failures.find(connector_id);
  return failure == r.failures.end() ? std::string() : failure->second;
}

// A successful read clears whatever failure was remembered, an expired sign-in included. Errors
// other than kConnectorUnavailable leave the remembered failure as it was.
void ConnectorsService::NoteToolsRead(const std::string& connector_id, const base::Status& read) {
  Remembered& r = *remembered_;
  std::lock_guard lock(r.mu);
  if (read) {
    r.failures.erase(connector_id);
  } else if (ErrorCode(read.error()) == kConnectorUnavailable) {
    r.failures[connector_id] = kConnectorUnavailable;
  }
}

// Drops the sign-in state too, so the next listing treats the connector as first seen. Takes the
// lock itself, so it must not be called with mu held.
void ConnectorsService::Remembered::Forget(const std::string& connector_id) {
  std::lock_guard lock(mu);
  failures.erase(connector_id);
  signed_in.erase(connector_id);
}

// An organization missing from the account's list gives false, not an error.
base::Result<bool> ConnectorsService::CanAdd(const base::Context& ctx,
                                             const std::string& organization_id) {
  auto organizations = accounts_->Organizations(ctx);
  if (!organizations) return base::Fail(std::move(organizations.error()));
  for (const auto& o : *organizations) {
    if (o.id() == organization_id) {
      return o.caller_role() == cv1::MEMBERSHIP_ROLE_OWNER ||
             o.caller_role() == cv1::MEMBERSHIP_ROLE_ADMIN;
    }
  }
  return false;
}

base::Result<std::shared_ptr<const cloud::ConnectorsRead>> ConnectorsService::Servers(
    const base::Context& ctx, const KeptKey& key) {
  // The lambda borrows ctx and key, so it is valid only during this call.
  return servers_->Get(
      key, [&] { return cloud::ConnectorServers(ctx, accounts_->cloud(), key.organization); });
}

base::Result<ev1::ListConnectorsResponse> ConnectorsService::ListConnectors(
    const base::Context& ctx, const ev1::ListConnectorsRequest&) {
  auto organization = accounts_->SignedInOrganization(ctx);
  if (!organization) return base::Fail(std::move(organization.error()));
  auto client = accounts_->cloud().Connectors();
  auto listed = cloud::AllPages<cv1::Connector>(
      0, [&](const cv1::PaginationRequest& page) -> base::Result<cloud::Page<cv1::Connector>> {
        cv1::ListConnectorsRequest req;
        req.set_organization_id(*organization);
        *req.mutable_pagination() = page;
        auto resp = client.ListConnectors(ctx, req);
        if (!resp) return base::Fail(std::move(resp.error()));
        return cloud::Page<cv1::Connector>::Take(resp->mutable_connectors(), resp->pagination());
      });
  if (!listed) return base::Fail(std::move(listed.error()));
  // Asked before the loop, so a listing that fails here leaves the remembered sign-in states
  // untouched.
  auto can_add = CanAdd(ctx, *organization);
  if (!can_add) return base::Fail(std::move(can_add.error()));

  ev1::ListConnectorsResponse resp;
  for (const auto& c : *listed) {
    // Listing has a side effect: it compares each connector's sign-in state with that of the
    // previous listing.
    std::string failure = NoteSignIn(c.id(), c.signed_in());
    auto* out = resp.add_connectors();
    out->set_id(c.id());
    out->set_name(c.name());
    out->set_url(c.url());
    out->set_icon(c.icon());
    out->set_connected(c.connected());
    out->set_disabled(c.disabled());
    out->set_needs_sign_in(c.authentication() != cv1::CONNECTOR_AUTHENTICATION_NONE);
    out->set_signed_in(c.signed_in());
    out->set_listing(c.listing());
    out->set_failing(!failure.empty());
    out->set_failure_code(failure);
  }
  resp.set_can_add(*can_add);
  return resp;
}

base::Result<ev1::SetConnectorEnabledResponse> ConnectorsService::SetConnectorEnabled(
    const base::Context& ctx, const ev1::SetConnectorEnabledRequest& req) {
  auto organization = accounts_->SignedInOrganization(ctx);
  if (!organization) return base::Fail(std::move(organization.error()));
  cv1::SetConnectorPreferenceRequest out;
  out.set_organization_id(*organization);
  out.set_connector_id(req.connector_id());
  // The app speaks of enabled, the cloud of disabled: enabled = true is sent as disabled = false.
  out.set_disabled(!req.enabled());
  auto resp = accounts_->cloud().Connectors().SetConnectorPreference(ctx, out);
  // Dropped before the result is checked, because a call that reports an error may still have
  // taken effect in the cloud.
  servers_->Drop();
  if (!resp) return base::Fail(std::move(resp.error()));
  return ev1::SetConnectorEnabledResponse();
}

base::Result<ev1::ListConnectorToolsResponse> ConnectorsService::ListConnectorTools(
    const base::Context& ctx, const ev1::ListConnectorToolsRequest& req) {
  auto organization = accounts_->SignedInOrganization(ctx);
  if (!organization) return base::Fail(std::move(organization.error()));
  cv1::ListConnectorToolsRequest out;
  out.set_organization_id(*organization);
  out.set_connector_id(req.connector_id());
  auto listed = accounts_->cloud().Connectors().ListConnectorTools(ctx, out);
  // Noted before the early return, since a failed read is what marks the connector unavailable.
  NoteToolsRead(req.connector_id(),
                listed ? base::Status() : base::Status(base::Fail(listed.error())));
  if (!listed) return base::Fail(std::move(listed.error()));
  ev1::ListConnectorToolsResponse resp;
  for (const auto& t : listed->tools()) {
    auto* tool = resp.add_tools();
    tool->set_name(t.name());
    tool->set_title(t.title());
    tool->set_description(t.description());
    tool->set_read_only(t.read_only());
    tool->set_destructive(t.destructive());
    // Both schemas number the permissions alike: allow 1, ask 2, off 3.
    tool->set_permission(static_cast<ev1::ToolPermission>(t.permission()));
    tool->set_default_permission(static_cast<ev1::ToolPermission>(t.default_permission()));
  }
  return resp;
}

// Takes the organization from its caller and does not check the permission's number; the request
// handler below does both before calling it.
base::Status ConnectorsService::SetToolPermission(const base::Context& ctx,
                                                  const std::string& organization_id,
                                                  const std::string& connector_id,
                                                  const std::string& tool,
                                                  ev1::ToolPermission permission) {
  cv1::SetConnectorToolPermissionRequest out;
  out.set_organization_id(organization_id);
  out.set_connector_id(connector_id);
  out.add_tools(tool);
  // The cast relies on the two schemas numbering the permissions alike, as in ListConnectorTools.
  out.set_permission(static_cast<cv1::ConnectorToolPermission>(permission));
  auto resp = accounts_->cloud().Connectors().SetConnectorToolPermission(ctx, out);
  servers_->Drop();
  if (!resp) return base::Fail(std::move(resp.error()));
  return {};
}

base::Result<ev1::SetToolPermissionResponse> ConnectorsService::SetToolPermission(
    const base::Context& ctx, const ev1::SetToolPermissionRequest& req) {
  // A number the schema does not name would reach the cloud as a permission nobody chose.
  if (!ev1::ToolPermission_IsValid(req.permission())) {
    return base::Fail(
        base::Error::Rpc(base::Code::kInvalidArgument, "the permission must be allow, ask or off"));
  }
  auto organization = accounts_->SignedInOrganization(ctx);
  if (!organization) return base::Fail(std::move(organization.error()));
  if (auto s =
          SetToolPermission(ctx, *organization, req.connector_id(), req.tool(), req.permission());
      !s) {
    return base::Fail(s.error());
  }
  return ev1::SetToolPermissionResponse();
}

base::Result<ev1::ConnectorsServiceSignInResponse> ConnectorsService::SignIn(
    const base::Context& ctx, const ev1::ConnectorsServiceSignInRequest& req) {
  auto organization = accounts_->SignedInOrganization(ctx);
  if (!organization) return base::Fail(std::move(organization.error()));
  cloud::ConnectorSignInRequest sign_in;
  sign_in.organization_id = *organization;
  sign_in.connector_id = req.connector_id();
  sign_in.scopes.assign(req.scopes().begin(), req.scopes().end());
  // Runs once the sign-in completes, possibly long after this method has returned. It captures
  // copies of the two pointers and the id, not `this` or `req`, so it does not depend on the
  // request still existing.
  sign_in.on_completed = [remembered = remembered_, servers = servers_, id = req.connector_id()] {
    remembered->Forget(id);
    servers->Drop();
  };
  auto started =
      cloud::StartConnectorSignIn(ctx, accounts_->cloud().Connectors(), std::move(sign_in));
  if (!started) return base::Fail(std::move(started.error()));
  ev1::ConnectorsServiceSignInResponse resp;
  // The app gets just the address to open; the sign-in is not complete yet at this point.
  resp.set_authorization_url((*started)->url());
  return resp;
}

base::Result<ev1::ConnectorsServiceSignOutResponse> ConnectorsService::SignOut(
    const base::Context& ctx, const ev1::ConnectorsServiceSignOutRequest& req) {
  auto organization = accounts_->SignedInOrganization(ctx);
  if (!organization) return base::Fail(std::move(organization.error()));
  cv1::DisconnectConnectorRequest out;
  out.set_organization_id(*organization);
  out.set_connector_id(req.connector_id());
  auto resp = accounts_->cloud().Connectors().DisconnectConnector(ctx, out);
  servers_->Drop();
  if (!resp) return base::Fail(std::move(resp.error()));
  // Forgotten only after success, so a failed sign-out keeps the remembered state. Without this
  // the next listing would see signed in turn to signed out and report kSignInExpired for a
  // sign-out the person asked for.
  remembered_->Forget(req.connector_id());
  return ev1::ConnectorsServiceSignOutResponse();
}

}  // namespace ostrel::engine::connectors

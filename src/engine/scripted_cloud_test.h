// The cloud of the engine's tests: the fake cloud with a person, their organizations (answered
// a few per page), the billing catalog and the organization's connectors, all set by the test.
#pragma once

#include <boost/url.hpp>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "fakecloud/fake_cloud.h"
#include "ostrel/v1/account_service.connect.h"
#include "ostrel/v1/billing_service.connect.h"
#include "ostrel/v1/connector_service.connect.h"
#include "ostrel/v1/organization_service.connect.h"

namespace ostrel::engine::testing {

inline constexpr char kOrgA[] = "0a000000-0000-4000-8000-00000000000a";
inline constexpr char kOrgB[] = "0b000000-0000-4000-8000-00000000000b";
inline constexpr char kOrgC[] = "0c000000-0000-4000-8000-00000000000c";
inline constexpr char kConnector[] = "c0000000-0000-4000-8000-000000000001";

// The profile is present in the result even when the legal name is empty, because taking it as
// mutable creates it.
inline ostrel::v1::Organization Org(const std::string& id, const std::string& name,
                                    ostrel::v1::MembershipRole role,
                                    ostrel::v1::BuyerType buyer = ostrel::v1::BUYER_TYPE_BUSINESS,
                                    const std::string& legal_name = "") {
  ostrel::v1::Organization o;
  o.set_id(id);
  o.set_name(name);
  o.set_caller_role(role);
  o.set_buyer_type(buyer);
  o.mutable_profile()->set_legal_name(legal_name);
  return o;
}

// One object answers four services from one shared state. Setters replace that state and handlers
// read or change it, each under the same mutex, so a test can change the answers while the cloud
// runs. The handlers ignore the call's context, and so answer alike whoever calls.
class ScriptedCloud : public ostrel::v1::AccountServiceHandler,
                      public ostrel::v1::OrganizationServiceHandler,
                      public ostrel::v1::BillingServiceHandler,
                      public ostrel::v1::ConnectorServiceHandler {
 public:
  // The starting person has accepted the terms and has an onboarding time, one second after the
  // epoch, which makes that field present. SetUser replaces the whole person, so a test that wants
  // only one field changed starts from user().
  ScriptedCloud() {
    user_.set_id("u-1");
    user_.set_name("Ada");
    user_.set_email("ada@example.com");
    user_.set_language("en");
    user_.set_theme("dark");
    user_.set_terms_accepted(true);
    user_.mutable_onboarded_at()->set_seconds(1);
  }

  // Registers every service on the fake cloud, before it starts. The issuer authorizes every
  // sign-in: its authorization address answers with the address the browser returns to.
  void Mount(fakecloud::FakeCloud& cloud) {
    // A redirect_uri of R with a state of S is answered with the body R?code=granted&state=S and
    // status 200, not an HTTP redirect. The state goes back unchanged so that the client can match
    // it to its request. The query is appended with a question mark, so R must not carry a query
    // of its own.
    cloud.Handle("/issuer/authorize", [](const base::Context&, const fakecloud::Received& r) {
      std::string redirect, state;
      if (auto url = boost::urls::parse_uri_reference(r.target)) {
        // The params view yields decoded values, so the redirect comes out as a plain address,
        // ready to open.
        for (auto param : url->params()) {
          if (param.key == "redirect_uri") redirect = param.value;
          if (param.key == "state") state = param.value;
        }
      }
      return fakecloud::Answer{.status = 200,
                               .body = redirect + "?code=granted&state=" + state,
                               .content_type = "text/plain"};
    });
    // Each cast picks the Register overload of one service. The bare object would fit all four and
    // make the call ambiguous.
    ostrel::v1::Register(cloud.rpc(), static_cast<ostrel::v1::AccountServiceHandler&>(*this));
    ostrel::v1::Register(cloud.rpc(), static_cast<ostrel::v1::OrganizationServiceHandler&>(*this));
    ostrel::v1::Register(cloud.rpc(), static_cast<ostrel::v1::BillingServiceHandler&>(*this));
    ostrel::v1::Register(cloud.rpc(), static_cast<ostrel::v1::ConnectorServiceHandler&>(*this));
  }

  void SetUser(ostrel::v1::User user) {
    std::lock_guard lock(mu_);
    user_ = std::move(user);
  }
  // Returns a copy, which stays valid after the lock is released and doesn't follow later changes.
  ostrel::v1::User user() {
    std::lock_guard lock(mu_);
    return user_;
  }
  // The page size must be at least 1: with 0 each page would be empty and repeat its own cursor,
  // and a client following cursors would never finish.
  void SetOrganizations(std::vector<ostrel::v1::Organization> orgs, int per_page = 2) {
    std::lock_guard lock(mu_);
    orgs_ = std::move(orgs);
    per_page_ = per_page;
  }
  void SetConnectors(std::vector<ostrel::v1::Connector> connectors) {
    std::lock_guard lock(mu_);
    connectors_ = std::move(connectors);
  }
  // The answer of the next ListConnectorTools calls: tools, or the error when set.
  void SetTools(std::vector<ostrel::v1::ConnectorTool> tools,
                std::optional<base::Error> error = std::nullopt) {
    // Both values are replaced together, so a call without an error also clears the error set
    // before.
    std::lock_guard lock(mu_);
    tools_ = std::move(tools);
    tools_error_ = std::move(error);
  }

  // The catalog's credit units of an OCR page and of an audio minute.
  void SetCosts(int64_t ocr_page_units, int64_t audio_minute_units) {
    std::lock_guard lock(mu_);
    ocr_page_units_ = ocr_page_units;
    audio_minute_units_ = audio_minute_units;
  }

  // OrganizationService: a few organizations per page, the cursor the offset of the next.
  base::Result<ostrel::v1::ListOrganizationsResponse> ListOrganizations(
      const base::Context&, const ostrel::v1::ListOrganizationsRequest& req) override {
    std::lock_guard lock(mu_);
    // An empty cursor means the first page. Any other must be a number, as the cursors handed out
    // here are, since stoul throws on other text.
    size_t from = req.pagination().cursor().empty() ? 0 : std::stoul(req.pagination().cursor());
    ostrel::v1::ListOrganizationsResponse resp;
    // Five organizations at 2 per page go out as 0 to 1 with cursor 2, then 2 to 3 with cursor 4,
    // then 4 alone. An offset past the end gives an empty page.
    size_t to = std::min(orgs_.size(), from + per_page_);
    for (size_t i = from; i < to; ++i) *resp.add_organizations() = orgs_[i];
    // The last page carries no cursor, which is how the client knows to stop.
    if (to < orgs_.size()) resp.mutable_pagination()->set_next_cursor(std::to_string(to));
    return resp;
  }
  base::Result<ostrel::v1::GetOrganizationResponse> GetOrganization(
      const base::Context&, const ostrel::v1::GetOrganizationRequest& req) override {
    std::lock_guard lock(mu_);
    for (const auto& o : orgs_) {
      if (o.id() == req.organization_id()) {
        ostrel::v1::GetOrganizationResponse resp;
        *resp.mutable_organization() = o;
        return resp;
      }
    }
    // An unknown id is an RPC error with the not-found code, not an empty response.
    return base::Fail(base::Error::Rpc(base::Code::kNotFound, "organization not found"));
  }

  // The organization's members, one per page; a failure when set.
  void SetMembers(std::vector<ostrel::v1::Membership> members,
                  std::optional<base::Error> error = std::nullopt) {
    // Leaving out the error makes listing work again after a failure.
    std::lock_guard lock(mu_);
    members_ = std::move(members);
    members_error_ = std::move(error);
  }
  base::Result<ostrel::v1::ListMembershipsResponse> ListMemberships(
      const base::Context&, const ostrel::v1::ListMembershipsRequest& req) override {
    std::lock_guard lock(mu_);
    // The error comes before the paging, so it fails each page for as long as it is set, whatever
    // members are there.
    if (members_error_) return base::Fail(*members_error_);
    size_t from = req.pagination().cursor().empty() ? 0 : std::stoul(req.pagination().cursor());
    ostrel::v1::ListMembershipsResponse resp;
    // Three members take three calls, with cursors 1 and 2 and then none, so a client that reads
    // only the first page sees one member. An empty list gives one empty page without a cursor.
    // The organization asked for is not looked at.
    if (from < members_.size()) *resp.add_memberships() = members_[from];
    if (from + 1 < members_.size()) {
      resp.mutable_pagination()->set_next_cursor(std::to_string(from + 1));
    }
    return resp;
  }

  // Saves the profile of the organization, or fails with the error when set.
  base::Result<ostrel::v1::UpdateOrganizationResponse> UpdateOrganization(
      const base::Context&, const ostrel::v1::UpdateOrganizationRequest& req) override {
    std::lock_guard lock(mu_);
    // Failing before the loop leaves the stored profile as it was.
    if (update_error_) return base::Fail(*update_error_);
    ostrel::v1::UpdateOrganizationResponse resp;
    for (auto& o : orgs_) {
      // An id that matches nothing ends in success with no organization in the response, unlike
      // GetOrganization.
      if (o.id() != req.organization_id()) continue;
      // The profile is replaced as a whole, not merged: a field the request leaves out is lost.
      // Later ListOrganizations and GetOrganization calls answer with the new profile.
      if (req.has_profile()) *o.mutable_profile() = req.profile();
      *resp.mutable_organization() = o;
    }
    return resp;
  }
  // The error stays for all later updates until this is called with nullopt.
  void FailUpdates(std::optional<base::Error> error) {
    std::lock_guard lock(mu_);
    update_error_ = std::move(error);
  }

  // AccountService.
  base::Result<ostrel::v1::GetMeResponse> GetMe(const base::Context&,
                                                const ostrel::v1::GetMeRequest&) override {
    std::lock_guard lock(mu_);
    ostrel::v1::GetMeResponse resp;
    *resp.mutable_user() = user_;
    return resp;
  }
  base::Result<ostrel::v1::UpdateUserSettingsResponse> UpdateUserSettings(
      const base::Context&, const ostrel::v1::UpdateUserSettingsRequest& req) override {
    std::lock_guard lock(mu_);
    // Only the settings present in the request change, so sending a theme alone keeps the
    // language. GetMe shows the result.
    if (req.has_language()) user_.set_language(req.language());
    if (req.has_theme()) user_.set_theme(req.theme());
    return ostrel::v1::UpdateUserSettingsResponse();
  }
  base::Result<ostrel::v1::UpdateUserProfileResponse> UpdateUserProfile(
      const base::Context&, const ostrel::v1::UpdateUserProfileRequest& req) override {
    std::lock_guard lock(mu_);
    // Both fields are written whether or not the request set them, so an unset name or about
    // clears the stored one.
    user_.set_name(req.name());
    user_.set_about(req.about());
    return ostrel::v1::UpdateUserProfileResponse();
  }

  // BillingService.
  base::Result<ostrel::v1::GetBillingCatalogResponse> GetBillingCatalog(
      const base::Context&, const ostrel::v1::GetBillingCatalogRequest&) override {
    ostrel::v1::GetBillingCatalogResponse resp;
    auto* costs = resp.mutable_catalog()->mutable_action_costs();
    std::lock_guard lock(mu_);
    costs->set_ocr_page_units(ocr_page_units_);
    costs->set_audio_minute_units(audio_minute_units_);
    // These two costs are fixed, while the two above follow SetCosts.
    costs->set_magic_select_units(7);
    costs->set_training_per_minute_units(11);
    return resp;
  }
  base::Result<ostrel::v1::GetUsageAllowanceResponse> GetUsageAllowance(
      const base::Context&, const ostrel::v1::GetUsageAllowanceRequest&) override {
    ostrel::v1::GetUsageAllowanceResponse resp;
    // Fixed figures: 250 of 1000 units used leaves 750, a quarter spent.
    resp.set_limit_credit_units(1000);
    resp.set_used_credit_units(250);
    resp.mutable_resets_at()->set_seconds(1'900'000'000);
    return resp;
  }

  // ConnectorService: the connectors one per page.
  base::Result<ostrel::v1::ListConnectorsResponse> ListConnectors(
      const base::Context&, const ostrel::v1::ListConnectorsRequest& req) override {
    std::lock_guard lock(mu_);
    // The same one-per-page walk as ListMemberships: the cursor is the index of the next
    // connector.
    size_t from = req.pagination().cursor().empty() ? 0 : std::stoul(req.pagination().cursor());
    ostrel::v1::ListConnectorsResponse resp;
    if (from < connectors_.size()) *resp.add_connectors() = connectors_[from];
    if (from + 1 < connectors_.size()) {
      resp.mutable_pagination()->set_next_cursor(std::to_string(from + 1));
    }
    return resp;
  }
  base::Result<ostrel::v1::ListConnectorToolsResponse> ListConnectorTools(
      const base::Context&, const ostrel::v1::ListConnectorToolsRequest&) override {
    std::lock_guard lock(mu_);
    // The error wins over the tools. Without one, the same tools are answered whichever connector
    // is asked about.
    if (tools_error_) return base::Fail(*tools_error_);
    ostrel::v1::ListConnectorToolsResponse resp;
    for (const auto& t : tools_) *resp.add_tools() = t;
    return resp;
  }
  // Accepted without being stored, so a later ListConnectors still answers what SetConnectors
  // gave. The same holds for the tool permission below.
  base::Result<ostrel::v1::SetConnectorPreferenceResponse> SetConnectorPreference(
      const base::Context&, const ostrel::v1::SetConnectorPreferenceRequest&) override {
    return ostrel::v1::SetConnectorPreferenceResponse();
  }
  base::Result<ostrel::v1::SetConnectorToolPermissionResponse> SetConnectorToolPermission(
      const base::Context&, const ostrel::v1::SetConnectorToolPermissionRequest&) override {
    return ostrel::v1::SetConnectorToolPermissionResponse();
  }
  // The authorization address is the redirect itself with a completion, so a test can act as
  // the browser by opening it.
  base::Result<ostrel::v1::StartConnectorAuthorizationResponse> StartConnectorAuthorization(
      const base::Context&, const ostrel::v1::StartConnectorAuthorizationRequest& req) override {
    ostrel::v1::StartConnectorAuthorizationResponse resp;
    // A redirect of R gives R?completion= followed by forty letters k, so here too R must have no
    // query of its own.
    resp.set_authorization_url(req.app_redirect_uri() + "?completion=" + std::string(40, 'k'));
    return resp;
  }
  // Any completion is accepted: it isn't compared with the one handed out above, and the
  // connectors stay as they were.
  base::Result<ostrel::v1::CompleteConnectorAuthorizationResponse> CompleteConnectorAuthorization(
      const base::Context&, const ostrel::v1::CompleteConnectorAuthorizationRequest&) override {
    return ostrel::v1::CompleteConnectorAuthorizationResponse();
  }
  // The connector remains in the list after this. A test that needs it gone sets the connectors
  // anew.
  base::Result<ostrel::v1::DisconnectConnectorResponse> DisconnectConnector(
      const base::Context&, const ostrel::v1::DisconnectConnectorRequest&) override {
    return ostrel::v1::DisconnectConnectorResponse();
  }

 private:
  // The mutex isn't recursive, so a handler must read the fields directly and not call a locking
  // method such as user().
  std::mutex mu_;  // guards everything below
  ostrel::v1::User user_;
  std::vector<ostrel::v1::Organization> orgs_;
  size_t per_page_ = 2;
  std::vector<ostrel::v1::Connector> connectors_;
  std::vector<ostrel::v1::ConnectorTool> tools_;
  std::optional<base::Error> tools_error_;
  std::optional<base::Error> update_error_;
  std::vector<ostrel::v1::Membership> members_;
  std::optional<base::Error> members_error_;
  // By default the four catalog costs are 3, 5, 7 and 11, all different, so a client that mixes up
  // two of them shows a wrong number.
  int64_t ocr_page_units_ = 3;
  int64_t audio_minute_units_ = 5;
};

}  // namespace ostrel::engine::testing

// The account hub and the engine API's AccountService: the person's account and sign-in, the
// organization the engine works for, and that organization's cloud clients for the other
// services. The choice of organization and the signed-in user's id live in the table `settings`;
// the sign-in itself lives in the cloud client's session, its refresh token in the keychain.
//
//   auto hub = account::AccountService::New(ctx, store, cloud, console);
//   (*hub)->SetHooks({.signed_out = ..., .signing_out = ..., .changed = ...});  // at start-up
//   v1::Register(server, **hub);
//   auto owner = (*hub)->CurrentOwner(ctx);
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "cloud/client.h"
#include "engine/kept_reads.h"
#include "engine/owner.h"
#include "engine/store.h"
#include "ostrel/engine/v1/account_service.connect.h"
#include "ostrel/v1/billing.pb.h"
#include "ostrel/v1/organization.pb.h"
#include "ostrel/v1/user.pb.h"

namespace ostrel::engine::account {

// A second sign-in while one runs, or a sign-out during a sign-in (and the other way round).
inline constexpr std::string_view kSignInRunningTag = "sign_in_running";

// The hooks that start-up sets before serving; an unset one is skipped.
struct Hooks {
  std::function<void()> signed_out;                       // after a sign-out
  std::function<void(const base::Context&)> signing_out;  // first step of a sign-out
  std::function<void()> changed;                          // the account or its choice changed
};

// The organization's cloud clients for skills, made anew per call.
struct OrgSkills {
  ostrel::v1::SkillServiceClient skills;
  ostrel::v1::SharingServiceClient sharing;
  std::string organization;
};

// The organization's cloud clients for Studio, made anew per call; `cloud` is the client itself
// for the calls the bundle has no client of its own for (uploads, the session).
struct OrgStudio {
  ostrel::v1::DatasetServiceClient datasets;
  ostrel::v1::TrainingServiceClient training;
  ostrel::v1::AutomationServiceClient automation;
  ostrel::v1::BillingServiceClient billing;
  ostrel::v1::ExportServiceClient exports;
  ostrel::v1::SharingServiceClient sharing;
  std::string organization;
  cloud::Client cloud;
};

// The person's and the organization's profiles as the cloud has them.
struct Profiles {
  ostrel::v1::User user;
  ostrel::v1::Organization organization;
};

class AccountService : public ostrel::engine::v1::AccountServiceHandler {
 public:
  // Makes the table `settings` when it is missing.
  static base::Result<std::shared_ptr<AccountService>> New(
      const base::Context& ctx, std::shared_ptr<Store> store, cloud::Client cloud,
      std::string console, std::shared_ptr<base::Clock> clock = base::Clock::Real());

  AccountService(std::shared_ptr<Store> store, cloud::Client cloud, std::string console,
                 std::shared_ptr<base::Clock> clock = base::Clock::Real());

  // Set once at start-up, before serving.
  void SetHooks(Hooks hooks) { hooks_ = std::move(hooks); }

  // The chosen organization: the saved one (not checked against the cloud), else the account's
  // choice; FailedPrecondition "no_organization: ..." when the person belongs to none.
  base::Result<std::string> CurrentOrganization(const base::Context& ctx);
  // The current organization and the signed-in user.
  base::Result<Owner> CurrentOwner(const base::Context& ctx);
  // The current organization, but ErrSignedOut while the session is signed out.
  base::Result<std::string> SignedInOrganization(const base::Context& ctx);
  base::Result<OrgSkills> Skills(const base::Context& ctx);
  // The skill and sharing clients for an organization already read, such as a turn's.
  OrgSkills SkillsOf(std::string organization);
  base::Result<OrgStudio> Studio(const base::Context& ctx);
  // A setting of the table `settings`; kNoRows when it has none.
  base::Result<std::string> LoadSetting(const base::Context& ctx, std::string_view key);
  // Sends the person's current name with the new about text.
  base::Status SaveAbout(const base::Context& ctx, const std::string& about);
  // Changes the organization's profile in the cloud.
  base::Status UpdateOrganization(const base::Context& ctx,
                                  const ostrel::v1::UpdateOrganizationRequest& req);
  // The profiles as turns read them, kept a few seconds; SaveAbout and UpdateOrganization
  // drop them.
  KeptReads<Profiles>& profiles() { return profiles_; }
  // The catalog's action costs; nullopt when the cloud gives none.
  base::Result<std::optional<ostrel::v1::ActionCreditCosts>> Costs(const base::Context& ctx);
  // The person's account as the cloud has it, with the organization chosen (and saved when the
  // saved one is gone).
  base::Result<ostrel::engine::v1::Account> ReadAccount(const base::Context& ctx);

  // Every organization of the person, all pages.
  base::Result<std::vector<ostrel::v1::Organization>> Organizations(const base::Context& ctx);

  const cloud::Client& cloud() const { return cloud_; }

  // The engine API.
  base::Result<ostrel::engine::v1::GetAccountResponse> GetAccount(
      const base::Context& ctx, const ostrel::engine::v1::GetAccountRequest& req) override;
  base::Status SignIn(const base::Context& ctx, const ostrel::engine::v1::SignInRequest& req,
                      rpc::ServerStream<ostrel::engine::v1::SignInResponse>& stream) override;
  base::Result<ostrel::engine::v1::SignOutResponse> SignOut(
      const base::Context& ctx, const ostrel::engine::v1::SignOutRequest& req) override;
  base::Result<ostrel::engine::v1::SetOrganizationResponse> SetOrganization(
      const base::Context& ctx, const ostrel::engine::v1::SetOrganizationRequest& req) override;
  base::Result<ostrel::engine::v1::GetUsageResponse> GetUsage(
      const base::Context& ctx, const ostrel::engine::v1::GetUsageRequest& req) override;
  base::Result<ostrel::engine::v1::GetCostsResponse> GetCosts(
      const base::Context& ctx, const ostrel::engine::v1::GetCostsRequest& req) override;
  base::Result<ostrel::engine::v1::UpdateSettingsResponse> UpdateSettings(
      const base::Context& ctx, const ostrel::engine::v1::UpdateSettingsRequest& req) override;
  base::Result<ostrel::engine::v1::UpdateProfileResponse> UpdateProfile(
      const base::Context& ctx, const ostrel::engine::v1::UpdateProfileRequest& req) override;

 private:
  void Changed() const;
  // Whether the client has a session that holds no sign-in.
  bool SessionSignedOut(const base::Context& ctx) const;

  const std::shared_ptr<Store> store_;
  const cloud::Client cloud_;
  const std::string console_;
  Hooks hooks_;
  KeptReads<Profiles> profiles_;

  // A sign-in or a sign-out in progress; at most one of either at a time.
  enum class Busy { kNo, kSigningIn, kSigningOut };
  std::mutex busy_mu_;  // guards busy_
  Busy busy_ = Busy::kNo;

  friend class BusyMark;
};

// Whether an error means the person must sign in first: the cloud's ErrSignedOut, or any error
// with code Unauthenticated or FailedPrecondition.
bool NotSignedIn(const base::Error& err);

}  // namespace ostrel::engine::account

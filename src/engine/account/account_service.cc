/*
 * Answers the account calls by joining the cloud client, which holds the session, with a local
 * settings table, which holds the user id and the chosen organization's id. ReadAccount brings the
 * two into step: it reads the person and their organizations from the cloud, saves the user id and
 * repairs the choice. CurrentOrganization and CurrentOwner answer from the settings and fall back
 * to ReadAccount when a row is missing. Sign-in and sign-out exclude each other through BusyMark,
 * and the changed hook tells the rest of the engine when the account or the choice may differ.
 */
#include "engine/account/account_service.h"

#include <google/protobuf/util/time_util.h>

#include <chrono>
#include <utility>

#include "cloud/errors.h"
#include "cloud/pages.h"
#include "engine/api_tables.h"
#include "engine/errors.h"
#include "engine/settings.h"

namespace ostrel::engine::account {

namespace ev1 = ostrel::engine::v1;
namespace cv1 = ostrel::v1;

namespace {

// Bounds only the cloud sign-in itself; the account read that follows runs under the caller's
// context.
constexpr auto kSignInLimit = std::chrono::minutes(10);

}  // namespace

// Holds the account's busy state for as long as it lives, once taken.
class BusyMark {
 public:
  // Constructing takes nothing, so that Take can hand a refusal back to the caller.
  explicit BusyMark(AccountService& hub) : hub_(hub) {}
  // Takes the state, or gives the refusal that the running sign-in or sign-out makes.
  std::optional<base::Error> Take(AccountService::Busy what) {
    // The check and the change happen under one lock, so two callers cannot both find the state
    // free.
    std::lock_guard lock(hub_.busy_mu_);
    if (hub_.busy_ != AccountService::Busy::kNo) {
      bool in = hub_.busy_ == AccountService::Busy::kSigningIn;
      bool asking_in = what == AccountService::Busy::kSigningIn;
      return Failed(base::Code::kFailedPrecondition, kSignInRunningTag,
                    in ? (asking_in ? "a sign-in is already running"
                                    : "a sign-in is running: cancel it before signing out")
                       : "a sign-out is running");
    }
    hub_.busy_ = what;
    // Set only on success: a refused mark must not clear the state that belongs to the running
    // call when it is destroyed.
    taken_ = true;
    return std::nullopt;
  }
  ~BusyMark() {
    if (!taken_) return;
    std::lock_guard lock(hub_.busy_mu_);
    hub_.busy_ = AccountService::Busy::kNo;
  }

 private:
  AccountService& hub_;
  bool taken_ = false;
};

// Matches the session's own error first, then goes by code. An error that carries no code and is
// not the session's gives false.
bool NotSignedIn(const base::Error& err) {
  if (err.Is(cloud::kErrSignedOut)) return true;
  auto code = err.code();
  return code &&
         (*code == base::Code::kUnauthenticated || *code == base::Code::kFailedPrecondition);
}

base::Result<std::shared_ptr<AccountService>> AccountService::New(
    const base::Context& ctx, std::shared_ptr<Store> store, cloud::Client cloud,
    std::string console, std::shared_ptr<base::Clock> clock) {
  // Made before the service exists, because its methods read and write settings without checking
  // for the table.
  if (auto s = MakeSettingsTable(ctx, *store); !s) return base::Fail(s.error());
  return std::make_shared<AccountService>(std::move(store), std::move(cloud), std::move(console),
                                          std::move(clock));
}

AccountService::AccountService(std::shared_ptr<Store> store, cloud::Client cloud,
                               std::string console, std::shared_ptr<base::Clock> clock)
    : store_(std::move(store)),
      cloud_(std::move(cloud)),
      console_(std::move(console)),
      profiles_(kKeptReadLifetime, std::move(clock)) {}

void AccountService::Changed() const {
  if (hooks_.changed) hooks_.changed();
}

// A client without a session object does not count as signed out, so its calls go on to the cloud
// and are judged there.
bool AccountService::SessionSignedOut(const base::Context& ctx) const {
  return cloud_.session() != nullptr && !cloud_.SignedIn(ctx);
}

base::Result<std::vector<cv1::Organization>> AccountService::Organizations(
    const base::Context& ctx) {
  auto organizations = cloud_.Organizations();
  // Walked page by page: a person in more organizations than one page holds keeps them all.
  return cloud::AllPages<cv1::Organization>(
      0, [&](const cv1::PaginationRequest& page) -> base::Result<cloud::Page<cv1::Organization>> {
        cv1::ListOrganizationsRequest req;
        *req.mutable_pagination() = page;
        auto resp = organizations.ListOrganizations(ctx, req);
        if (!resp) return base::Fail(std::move(resp.error()));
        return cloud::Page<cv1::Organization>::Take(resp->mutable_organizations(),
                                                    resp->pagination());
      });
}

// Gathers the account from several cloud reads and has side effects: it saves the user id, and it
// saves a new organization choice when the old one is missing or no longer valid. A failed read of
// the person or the list fails the whole call, before anything is saved.
base::Result<ev1::Account> AccountService::ReadAccount(const base::Context& ctx) {
  auto me = cloud_.Accounts().GetMe(ctx, cv1::GetMeRequest());
  if (!me) return base::Fail(std::move(me.error()));
  auto organizations = Organizations(ctx);
  if (!organizations) return base::Fail(std::move(organizations.error()));
  // Refers into the response, so me must stay alive and unmoved until the end of the method.
  const cv1::User& user = me->user();
  // Lets CurrentOwner name the user later without asking the cloud.
  if (auto s = SaveSetting(ctx, *store_, kUserSetting, user.id()); !s) {
    return base::Fail(s.error());
  }

  ev1::Account account;
  account.set_name(user.name());
  account.set_email(user.email());
  account.set_language(user.language());
  account.set_theme(user.theme());
  for (const auto& o : *organizations) {
    auto* out = account.add_organizations();
    out->set_id(o.id());
    out->set_name(o.name());
    out->set_role(RoleOf(o.caller_role()));
    out->set_business(o.buyer_type() == cv1::BUYER_TYPE_BUSINESS);
  }

  // Points into the organizations list, which must not change from here on. It stays null only
  // when the list is empty.
  const cv1::Organization* chosen = nullptr;
  if (!organizations->empty()) {
    auto saved = engine::LoadSetting(ctx, *store_, kOrganizationSetting);
    // A missing row is normal before the first choice. Any other error stops here, so that a
    // failed read does not lead to the saved choice being overwritten.
    if (!saved && !saved.error().Is(kNoRows)) return base::Fail(std::move(saved.error()));
    if (saved) {
      for (const auto& o : *organizations) {
        if (o.id() == *saved) chosen = &o;
      }
    }
    // Reached when nothing is saved or when the person has left the saved organization: with "b"
    // saved and a list of "a" and "c", "a" is chosen and saved.
    if (chosen == nullptr) {
      chosen = &organizations->front();
      if (auto s = SaveSetting(ctx, *store_, kOrganizationSetting, chosen->id()); !s) {
        return base::Fail(s.error());
      }
      // Called after the save, so a hook that reads the setting finds the new choice.
      Changed();
    }
    account.set_organization_id(chosen->id());
  }
  account.set_setup_finished(user.has_onboarded_at() && user.terms_accepted() &&
                             !organizations->empty());

  if (chosen != nullptr) {
    cv1::GetOrganizationRequest req;
    req.set_organization_id(chosen->id());
    // The profile hints are shown only when the organization could be read.
    if (auto got = cloud_.Organizations().GetOrganization(ctx, req)) {
      const cv1::Organization& o = got->organization();
      account.set_about_missing(user.about().empty());
      bool manages = o.caller_role() == cv1::MEMBERSHIP_ROLE_OWNER ||
                     o.caller_role() == cv1::MEMBERSHIP_ROLE_ADMIN;
      // Asked only of owners and admins of a business organization, and only while its legal name
      // is empty.
      account.set_organization_profile_missing(o.buyer_type() == cv1::BUYER_TYPE_BUSINESS &&
                                               manages && o.profile().legal_name().empty());
    }
  }
  return account;
}

// A saved choice is returned without a cloud call, so membership is not checked again here;
// ReadAccount does that. Only a missing row leads to the cloud.
base::Result<std::string> AccountService::CurrentOrganization(const base::Context& ctx) {
  auto saved = engine::LoadSetting(ctx, *store_, kOrganizationSetting);
  if (saved) return saved;
  if (!saved.error().Is(kNoRows)) return saved;
  auto account = ReadAccount(ctx);
  if (!account) return base::Fail(std::move(account.error()));
  // Empty here means that the person's list of organizations was empty, since ReadAccount
  // otherwise picks one.
  if (account->organization_id().empty()) {
    return base::Fail(Failed(base::Code::kFailedPrecondition, "no_organization",
                             "the account belongs to no organization: create one in Console"));
  }
  return account->organization_id();
}

base::Result<Owner> AccountService::CurrentOwner(const base::Context& ctx) {
  // The organization comes first because its fallback, ReadAccount, also saves the user id that is
  // loaded next.
  auto organization = CurrentOrganization(ctx);
  if (!organization) return base::Fail(std::move(organization.error()));
  auto user = engine::LoadSetting(ctx, *store_, kUserSetting);
  // Happens when the organization is saved but the user id is not. ReadAccount writes the id, so
  // the load is repeated.
  if (!user && user.error().Is(kNoRows)) {
    if (auto account = ReadAccount(ctx); !account) return base::Fail(std::move(account.error()));
    user = engine::LoadSetting(ctx, *store_, kUserSetting);
  }
  if (!user) return base::Fail(std::move(user.error()));
  return Owner{std::move(*user), std::move(*organization)};
}

base::Result<std::string> AccountService::SignedInOrganization(const base::Context& ctx) {
  // Checked first because the saved organization would still be found after the session has ended.
  if (SessionSignedOut(ctx)) return base::Fail(ErrSignedOut());
  return CurrentOrganization(ctx);
}

base::Result<OrgSkills> AccountService::Skills(const base::Context& ctx) {
  auto organization = SignedInOrganization(ctx);
  if (!organization) return base::Fail(std::move(organization.error()));
  return SkillsOf(std::move(*organization));
}

// Makes no check of session or membership: the caller vouches for the organization it passes.
OrgSkills AccountService::SkillsOf(std::string organization) {
  return OrgSkills{cloud_.Skills(), cloud_.Sharing(), std::move(organization)};
}

base::Result<OrgStudio> AccountService::Studio(const base::Context& ctx) {
  auto organization = SignedInOrganization(ctx);
  if (!organization) return base::Fail(std::move(organization.error()));
  return OrgStudio{cloud_.Datasets(), cloud_.Training(), cloud_.Automation(),      cloud_.Billing(),
                   cloud_.Exports(),  cloud_.Sharing(),  std::move(*organization), cloud_};
}

base::Result<std::string> AccountService::LoadSetting(const base::Context& ctx,
                                                      std::string_view key) {
  // The engine:: prefix is needed, as the plain name would find this method instead of the free
  // function.
  return engine::LoadSetting(ctx, *store_, key);
}

base::Status AccountService::SaveAbout(const base::Context& ctx, const std::string& about) {
  // The update request carries the name beside the text, so the current name is read and sent back
  // unchanged.
  auto me = cloud_.Accounts().GetMe(ctx, cv1::GetMeRequest());
  if (!me) return base::Fail(std::move(me.error()));
  cv1::UpdateUserProfileRequest req;
  req.set_name(me->user().name());
  req.set_about(about);
  auto resp = cloud_.Accounts().UpdateUserProfile(ctx, req);
  // Dropped after the write, failed or not, so no read made before it is kept.
  profiles_.Drop();
  if (!resp) return base::Fail(std::move(resp.error()));
  return {};
}

base::Status AccountService::UpdateOrganization(const base::Context& ctx,
                                                const cv1::UpdateOrganizationRequest& req) {
  auto resp = cloud_.Organizations().UpdateOrganization(ctx, req);
  // Dropped before the result is looked at: a call that failed, by a timeout for example, may
  // still have taken effect in the cloud.
  profiles_.Drop();
  if (!resp) return base::Fail(std::move(resp.error()));
  return {};
}

// Has three outcomes: an error when the catalog cannot be read, an empty optional when it names no
// action costs, and the costs.
base::Result<std::optional<cv1::ActionCreditCosts>> AccountService::Costs(
    const base::Context& ctx) {
  auto resp = cloud_.Billing().GetBillingCatalog(ctx, cv1::GetBillingCatalogRequest());
  if (!resp) return base::Fail(std::move(resp.error()));
  if (!resp->has_catalog() || !resp->catalog().has_action_costs()) {
    return std::optional<cv1::ActionCreditCosts>();
  }
  return std::optional<cv1::ActionCreditCosts>(resp->catalog().action_costs());
}

base::Result<ev1::GetAccountResponse> AccountService::GetAccount(const base::Context& ctx,
                                                                 const ev1::GetAccountRequest&) {
  ev1::GetAccountResponse resp;
  resp.set_console_url(console_);
  // Being signed out is an answer here and not a failure: the response then has the console
  // address and no account. The check below gives the same answer when the session turns out to be
  // signed out during the read.
  if (SessionSignedOut(ctx)) return resp;
  auto account = ReadAccount(ctx);
  if (!account) {
    if (account.error().Is(cloud::kErrSignedOut)) return resp;
    return base::Fail(CloudFailure(ctx, account.error()));
  }
  *resp.mutable_account() = std::move(*account);
  return resp;
}

base::Status AccountService::SignIn(const base::Context& ctx, const ev1::SignInRequest&,
                                    rpc::ServerStream<ev1::SignInResponse>& stream) {
  // Declared first so that it is destroyed last: the timeout is cancelled before another sign-in
  // or sign-out can start.
  BusyMark mark(*this);
  if (auto refused = mark.Take(Busy::kSigningIn)) return base::Fail(*refused);
  auto [limited, cancel] = base::WithTimeout(ctx, kSignInLimit);
  base::ScopedCancel end(cancel);
  std::optional<base::Error> send_error;
  base::Status signed_in = cloud_.SignIn(limited, [&](const std::string& address) {
    ev1::SignInResponse event;
    event.set_authorization_url(address);
    // If the address cannot reach the caller, nobody can complete the sign-in, so the wait is
    // cancelled instead of running to its limit.
    if (auto s = stream.Send(event); !s) {
      send_error = s.error();
      cancel();
    }
  });
  // Looked at before signed_in, whose error would then only tell of the cancellation and hide the
  // failed send.
  if (send_error) return base::Fail(*send_error);
  if (!signed_in) return base::Fail(CloudFailure(limited, signed_in.error()));

  auto account = ReadAccount(ctx);
  if (!account) return base::Fail(CloudFailure(ctx, account.error()));
  // Needed even though ReadAccount may have called it: that happens only when a new organization
  // was chosen, not when the saved one still holds.
  Changed();
  ev1::SignInResponse event;
  *event.mutable_account() = std::move(*account);
  return stream.Send(event);
}

base::Result<ev1::SignOutResponse> AccountService::SignOut(const base::Context& ctx,
                                                           const ev1::SignOutRequest&) {
  // A sign-out racing a sign-in would leave either one half done: refused while one runs.
  BusyMark mark(*this);
  if (auto refused = mark.Take(Busy::kSigningOut)) return base::Fail(*refused);
  // Runs while the session is still in place, the last moment for work that needs it.
  if (hooks_.signing_out) hooks_.signing_out(ctx);
  // Reports the change on each return below, failures included, because the session may be gone
  // even then. It is declared after mark, so the hook runs while the busy state is still held.
  struct AtEnd {
    const AccountService* hub;
    ~AtEnd() { hub->Changed(); }
  } at_end{this};
  // The session forgets the token and deletes it from the keychain even when the revocation
  // fails.
  if (auto s = cloud_.SignOut(ctx); !s) return base::Fail(Internal(s.error()));
  // Without this, CurrentOrganization and CurrentOwner would go on answering with the ids of the
  // person who signed out.
  for (auto key : {kOrganizationSetting, kUserSetting}) {
    if (auto s = DeleteSetting(ctx, *store_, key); !s) return base::Fail(Internal(s.error()));
  }
  // Called only after a complete sign-out, unlike the changed hook.
  if (hooks_.signed_out) hooks_.signed_out();
  return ev1::SignOutResponse();
}

base::Result<ev1::SetOrganizationResponse> AccountService::SetOrganization(
    const base::Context& ctx, const ev1::SetOrganizationRequest& req) {
  // Reads the list afresh, so membership is checked against the cloud's present state and not a
  // saved one.
  auto account = ReadAccount(ctx);
  if (!account) return base::Fail(CloudFailure(ctx, account.error()));
  bool member = false;
  for (const auto& o : account->organizations()) member = member || o.id() == req.organization_id();
  if (!member) {
    return base::Fail(
        base::Error::Rpc(base::Code::kNotFound, "the person does not belong to this organization"));
  }
  if (auto s = SaveSetting(ctx, *store_, kOrganizationSetting, req.organization_id()); !s) {
    return base::Fail(Internal(s.error()));
  }
  // The account was read before the switch, so its id is replaced here instead of reading
  // everything again.
  account->set_organization_id(req.organization_id());
  Changed();
  ev1::SetOrganizationResponse resp;
  *resp.mutable_account() = std::move(*account);
  return resp;
}

base::Result<ev1::GetUsageResponse> AccountService::GetUsage(const base::Context& ctx,
                                                             const ev1::GetUsageRequest&) {
  auto organization = CurrentOrganization(ctx);
  if (!organization) return base::Fail(CloudFailure(ctx, organization.error()));
  cv1::GetUsageAllowanceRequest req;
  req.set_organization_id(*organization);
  auto got = cloud_.Billing().GetUsageAllowance(ctx, req);
  if (!got) return base::Fail(CloudFailure(ctx, got.error()));
  ev1::GetUsageResponse resp;
  resp.set_limit_credit_units(got->limit_credit_units());
  resp.set_used_credit_units(got->used_credit_units());
  resp.set_resets_at_ms(
      google::protobuf::util::TimeUtil::TimestampToMilliseconds(got->resets_at()));
  return resp;
}

base::Result<ev1::GetCostsResponse> AccountService::GetCosts(const base::Context& ctx,
                                                             const ev1::GetCostsRequest&) {
  auto costs = Costs(ctx);
  if (!costs) return base::Fail(CloudFailure(ctx, costs.error()));
  ev1::GetCostsResponse resp;
  // With no costs in the catalog the fields stay unset and the call still succeeds.
  if (*costs) {
    resp.set_ocr_page_units((*costs)->ocr_page_units());
    resp.set_audio_minute_units((*costs)->audio_minute_units());
    resp.set_magic_select_units((*costs)->magic_select_units());
    resp.set_training_minute_units((*costs)->training_per_minute_units());
  }
  return resp;
}

namespace {

// InvalidArgument is the cloud's verdict on the person's input: passed on as it is.
base::Error InputOrCloudFailure(const base::Context& ctx, const base::Error& err) {
  // An error without a code never equals this one, so it is handled as a cloud failure.
  if (err.code() == base::Code::kInvalidArgument) return err;
  return CloudFailure(ctx, err);
}

}  // namespace

base::Result<ev1::UpdateSettingsResponse> AccountService::UpdateSettings(
    const base::Context& ctx, const ev1::UpdateSettingsRequest& req) {
  cv1::UpdateUserSettingsRequest out;
  // Only the fields that the caller set are passed on, so changing the theme alone sends no
  // language.
  if (req.has_language()) out.set_language(req.language());
  if (req.has_theme()) out.set_theme(req.theme());
  auto resp = cloud_.Accounts().UpdateUserSettings(ctx, out);
  if (!resp) return base::Fail(InputOrCloudFailure(ctx, resp.error()));
  return ev1::UpdateSettingsResponse();
}

base::Result<ev1::UpdateProfileResponse> AccountService::UpdateProfile(
    const base::Context& ctx, const ev1::UpdateProfileRequest& req) {
  // Goes through SaveAbout, which keeps the name and drops the kept profile reads.
  if (auto s = SaveAbout(ctx, req.about()); !s) {
    return base::Fail(InputOrCloudFailure(ctx, s.error()));
  }
  return ev1::UpdateProfileResponse();
}

}  // namespace ostrel::engine::account

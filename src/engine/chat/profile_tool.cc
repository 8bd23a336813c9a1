/*
 * Reads what a chat turn knows of the user and their organization, then builds a save_profile tool
 * around the gaps. The read result steers what follows: an empty about text and an empty
 * organization name decide which arguments the schema offers, what the prompt asks for and what
 * the tool accepts when it runs. The organization as read travels along, both for the caller's
 * role and as the base that sent values are laid over. A refused save comes back to the model as a
 * tool result, while undecodable arguments come back as an error.
 */
#include "engine/chat/profile_tool.h"

#include "agent/run.h"
#include "base/log.h"
#include "json/json.h"
#include "llm/content.h"
#include "llm/model.h"
#include "toolcatalog/schema.h"

namespace ostrel::engine::chat {

namespace {

namespace cv1 = ostrel::v1;
using toolcatalog::Schema;

// An unset field means the model did not send it, so the stored value stays. A field that is set
// overwrites, even with an empty string or list.
struct ProfileArguments {
  std::optional<std::string> about;
  std::optional<std::string> organization;
  std::optional<std::vector<std::string>> other_names;
  std::optional<std::string> tax_id;
  std::optional<std::string> description;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("about", &ProfileArguments::about),
                        json::Field("organization", &ProfileArguments::organization),
                        json::Field("other_names", &ProfileArguments::other_names),
                        json::Field("tax_id", &ProfileArguments::tax_id),
                        json::Field("description", &ProfileArguments::description));
  }
};

struct Saved {
  std::string status = "saved";
  static constexpr auto JsonFields() { return json::Fields(json::Field("status", &Saved::status)); }
};

Schema Text(std::string description, int64_t max_length) {
  Schema s;
  s.type = "string";
  s.description = std::move(description);
  s.max_length = max_length;
  return s;
}

// `describe` adds the four organization fields together. None is marked required, so the model may
// send a subset, such as the tax ID alone.
Schema Arguments(bool about, bool describe) {
  std::map<std::string, Schema> properties;
  if (about) properties["about"] = Text("What the user does or uses Ostrel for, in a line.", 500);
  if (describe) {
    properties["organization"] = Text("The name the organization's documents give it.", 255);
    Schema names;
    names.type = "array";
    names.description = "Other names and abbreviations the organization goes by.";
    names.max_items = 10;
    names.items = Schema::Share(Text("A name.", 255));
    properties["other_names"] = std::move(names);
    properties["tax_id"] = Text("The organization's tax ID.", 32);
    properties["description"] = Text("What the organization does, in a line.", 500);
  }
  return toolcatalog::Object(std::move(properties));
}

// The schema of each combination, built once: a turn that offers the tool shares it.
const toolcatalog::SharedSchema& ArgumentsOf(bool about, bool describe) {
  // The flags index the table as 0 or 1, so about without describe is kArguments[1][0].
  // ProfileToolset returns before it would ask for [0][0]. C++ initializes a local static once,
  // even when several threads arrive together.
  static const toolcatalog::SharedSchema kArguments[2][2] = {
      {Arguments(false, false), Arguments(false, true)},
      {Arguments(true, false), Arguments(true, true)}};
  return kArguments[about][describe];
}

// Logs the error's message but gives the model fixed wording. An error with no RPC inside gets the
// general sentence, as does a code other than kPermissionDenied.
agent::ToolResult NotSaved(const base::Error& err) {
  base::LogWarn("profile not saved", {{"error", err.Message()}});
  const base::Error* rpc = err.FindRpc();
  std::string reason = rpc != nullptr && rpc->code() == base::Code::kPermissionDenied
                           ? "only an owner or admin of the organization can change its profile."
                           : "the profile cannot be saved right now; the user can try again later.";
  return agent::Failure("not_saved", "Not saved: " + reason);
}

}  // namespace

index::Profile ReadProfile(const base::Context& ctx, account::AccountService& accounts,
                           const KeptKey& key, std::optional<cv1::Organization>* read) {
  // What was read when a part failed: used by this turn, kept for none.
  std::optional<cv1::User> me;
  std::optional<cv1::Organization> org;
  auto kept = accounts.profiles().Get(key, [&]() -> base::Result<account::Profiles> {
    // Both reads are tried before either error is returned, so a failed user read still leaves the
    // organization in `org`, and the other way round.
    const cloud::Client& client = accounts.cloud();
    auto got_me = client.Accounts().GetMe(ctx, cv1::GetMeRequest());
    if (got_me) {
      me = std::move(*got_me->mutable_user());
    } else {
      base::LogWarn("user profile not read", {{"error", got_me.error().Message()}});
    }
    cv1::GetOrganizationRequest req;
    req.set_organization_id(key.organization);
    auto got_org = client.Organizations().GetOrganization(ctx, req);
    if (got_org) {
      org = std::move(*got_org->mutable_organization());
    } else {
      base::LogWarn("organization profile not read", {{"error", got_org.error().Message()}});
    }
    if (!got_me) return base::Fail(std::move(got_me.error()));
    if (!got_org) return base::Fail(std::move(got_org.error()));
    // The moves leave `me` and `org` without usable contents, which is why they are filled again
    // from `kept` below. That assignment also serves a call answered from the kept value, where
    // this function did not run.
    return account::Profiles{std::move(*me), std::move(*org)};
  });
  if (kept) {
    me = (*kept)->user;
    org = (*kept)->organization;
  }
  index::Profile p;
  if (me) p.about = me->about();
  if (org) {
    const cv1::OrganizationProfile& profile = org->profile();
    p.organization = profile.legal_name();
    p.other_names.assign(profile.other_names().begin(), profile.other_names().end());
    p.tax_id = profile.tax_id();
    p.description = profile.description();
    // The fields above are copied out before this move. A null `read` is allowed for a caller that
    // wants the profile alone.
    if (read != nullptr) *read = std::move(*org);
  }
  return p;
}

std::optional<agent::Toolset> ProfileToolset(std::shared_ptr<account::AccountService> accounts,
                                             const std::string& organization_id, bool sources,
                                             const index::Profile& profile,
                                             const cv1::Organization& organization) {
  bool admin = organization.caller_role() == cv1::MEMBERSHIP_ROLE_OWNER ||
               organization.caller_role() == cv1::MEMBERSHIP_ROLE_ADMIN;
  // The legal name alone decides: an organization with a tax ID but no name is offered all four
  // fields, and a named one without a tax ID is offered none of them.
  bool describe = organization.buyer_type() == cv1::BUYER_TYPE_BUSINESS && admin &&
                  profile.organization.empty();
  bool about = profile.about.empty();
  if (!about && !describe) return std::nullopt;

  std::string missing;
  if (about) missing = "what they do or use Ostrel for, in a line";
  if (describe) {
    if (!missing.empty()) missing += ", and ";
    missing +=
        "who their organization is: the name its documents give it, other names, its tax ID, "
        "and what it does, in a line";
  }
  // The hint names find_documents, so it is added only when the turn has the source tools.
  std::string hint = describe && sources ? ", such as the organization most of their recent "
                                           "documents name, which find_documents with no filter "
                                           "shows"
                                         : "";
  agent::Toolset ts;
  ts.prompt = "# Profile\nThe user's profile lacks " + missing +
              ". Fill it in only when the user asks to. Save values the user already stated with "
              "save_profile; ask with ask_user fields only for those still missing, after "
              "answering the request, each field starting with what you already know" +
              hint + ".";

  agent::Tool tool;
  tool.definition = {.name = "save_profile",
                     .title = "Save profile",
                     .description =
                         "Save what the user sent of their profile. Pass only the "
                         "values they sent; the others stay as they are.",
                     .arguments = ArgumentsOf(about, describe)};
  tool.stage = std::string(agent::kStageAnalyzing);
  // The tool runs after this function has returned, so the lambda holds copies of the id and
  // profile and a share of the accounts service, not references to the parameters.
  std::string org_id = organization_id;
  cv1::OrganizationProfile current = organization.profile();
  tool.execute = [accounts, about, describe, org_id, current](
                     const base::Context& ctx,
                     std::string_view raw) -> base::Result<agent::ToolResult> {
    ProfileArguments args;
    // Returned as an error, unlike NotSaved below, which makes a successful Result that carries
    // the failure for the model.
    if (auto s = llm::DecodeArguments(raw, &args); !s) return base::Fail(std::move(s.error()));
    // An about text sent although it was not offered is dropped, so this call does not replace the
    // one on record.
    if (!about) args.about.reset();
    if (about && args.about) {
      if (auto s = accounts->SaveAbout(ctx, *args.about); !s) return NotSaved(s.error());
    }
    if (describe && (args.organization || args.other_names || args.tax_id || args.description)) {
      cv1::UpdateOrganizationRequest update;
      update.set_organization_id(org_id);
      // The request carries a whole profile, so it starts from the copy taken when the tool was
      // made: sending a description alone still sends the tax ID and names on record.
      cv1::OrganizationProfile* p = update.mutable_profile();
      *p = current;
      if (args.organization) p->set_legal_name(*args.organization);
      // The list is replaced, not added to: with ALP on record, sending A and B leaves A and B.
      if (args.other_names) {
        p->clear_other_names();
        for (const auto& n : *args.other_names) p->add_other_names(n);
      }
      if (args.tax_id) p->set_tax_id(*args.tax_id);
      if (args.description) p->set_description(*args.description);
      if (auto s = accounts->UpdateOrganization(ctx, update); !s) return NotSaved(s.error());
    }
    agent::ToolResult r;
    r.content = llm::ContentJSON(Saved{}).value_or("{}");
    return r;
  };
  ts.tools.push_back(std::move(tool));
  return ts;
}

}  // namespace ostrel::engine::chat

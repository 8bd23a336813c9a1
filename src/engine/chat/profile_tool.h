// The person's and the organization's profile in a turn: what the profiles say, read from the
// cloud, and the tool "save_profile" that fills in what is missing when the person asks to.
//
//   std::optional<ostrel::v1::Organization> organization;
//   index::Profile profile = chat::ReadProfile(ctx, *accounts, {org_id, user}, &organization);
//   if (organization) {
//     if (auto ts = chat::ProfileToolset(accounts, org_id, sources, profile, *organization)) ...
//   }
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "agent/types.h"
#include "base/context.h"
#include "cloud/client.h"
#include "engine/account/account_service.h"
#include "engine/kept_reads.h"
#include "index/profile.h"

namespace ostrel::engine::chat {

// The person's about text and the organization `key.organization`'s profile (its legal name,
// other names, tax ID and description), keeping the organization as read in `read` (left as it
// is when unread) for the turn's profile tool. A part that cannot be read is logged and counts
// as empty; a read of both parts is kept a few seconds by the account hub, for `key`.
index::Profile ReadProfile(const base::Context& ctx, account::AccountService& accounts,
                           const KeptKey& key, std::optional<ostrel::v1::Organization>* read);

// The profile tool, when the profile lacks what the person can tell: their about text, or
// (for an owner or admin of a business without a name on record) the organization's profile,
// from the organization `organization_id` as read. `sources` tells whether the turn has the
// source tools.
std::optional<agent::Toolset> ProfileToolset(std::shared_ptr<account::AccountService> accounts,
                                             const std::string& organization_id, bool sources,
                                             const index::Profile& profile,
                                             const ostrel::v1::Organization& organization);

}  // namespace ostrel::engine::chat

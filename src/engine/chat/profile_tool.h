// The person's and the organization's profile in a turn: what the profiles say, read from the
// cloud, and the tool "save_profile" that fills in what is missing when the person asks to.
//
//   index::Profile profile = chat::ReadProfile(ctx, client, organization_id);
//   if (auto ts = chat::ProfileToolset(ctx, accounts, sources_present, profile)) ...
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "agent/types.h"
#include "base/context.h"
#include "cloud/client.h"
#include "engine/account/account_service.h"
#include "index/profile.h"

namespace ostrel::engine::chat {

// The person's about text and the organization's profile (its legal name, other names, tax ID
// and description); a part that cannot be read is logged and counts as empty.
index::Profile ReadProfile(const base::Context& ctx, const cloud::Client& client,
                           const std::string& organization_id);
// The same, keeping the organization as read in `read` (left as it is when unread), so the
// turn's profile tool needs no second read of it.
index::Profile ReadProfile(const base::Context& ctx, const cloud::Client& client,
                           const std::string& organization_id,
                           std::optional<ostrel::v1::Organization>* read);

// The profile tool, when the profile lacks what the person can tell: their about text, or
// (for an owner or admin of a business without a name on record) the organization's profile.
// None without a signed-in organization that can be read. `sources` tells whether the turn
// has the source tools.
std::optional<agent::Toolset> ProfileToolset(const base::Context& ctx,
                                             std::shared_ptr<account::AccountService> accounts,
                                             bool sources, const index::Profile& profile);
// The same from the organization `organization_id` as already read.
std::optional<agent::Toolset> ProfileToolset(std::shared_ptr<account::AccountService> accounts,
                                             const std::string& organization_id, bool sources,
                                             const index::Profile& profile,
                                             const ostrel::v1::Organization& organization);

}  // namespace ostrel::engine::chat

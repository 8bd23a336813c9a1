// What the rest of the engine asks of the sync service, which keeps the person's records in step
// with the cloud's and caches each organization's members. The sync service implements it; the
// chat service holds it for sharing conversations and for the names of their owners.
//
//   if (auto s = sync->SyncOnce(ctx, owner); !s) return s;
//   auto members = sync->ListMembers(ctx, organization_id);
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "engine/owner.h"
#include "ostrel/v1/membership.pb.h"

namespace ostrel::engine {

class SyncService {
 public:
  virtual ~SyncService() = default;

  // One push and pull of the owner's records under the sync lock (waiting for a running sync),
  // whether or not the sync loop is paused; the sync's failure comes back unchanged.
  virtual base::Status SyncOnce(const base::Context& ctx, const Owner& owner) = 0;
  // Every membership of the organization, read from the cloud; on success it replaces the
  // organization's entry of the members cache, on failure the cache stays as it was.
  virtual base::Result<std::vector<ostrel::v1::Membership>> ListMembers(
      const base::Context& ctx, const std::string& organization_id) = 0;
  // The member's display name from the members cache; empty when unknown.
  virtual std::string MemberName(const std::string& organization_id,
                                 const std::string& user_id) = 0;
};

}  // namespace ostrel::engine

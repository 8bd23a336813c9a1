/*
 * Changes the organization's access to an item in two calls, a read and then an update. The item's
 * grants travel from the first answer into the second request, so the read has to succeed before
 * the update is built.
 */
#include "cloud/organization_access.h"

namespace ostrel::cloud {

base::Status SetOrganizationAccess(const base::Context& ctx,
                                   const v1::SharingServiceClient& sharing,
                                   const std::string& organization_id,
                                   const v1::ShareableItem& item, v1::OrganizationAccess access,
                                   std::optional<int32_t> version) {
  v1::GetSharingRequest get;
  get.set_organization_id(organization_id);
  *get.mutable_item() = item;
  auto current = sharing.GetSharing(ctx, get);
  if (!current) return base::Fail(std::move(current.error()));
  if (!current->has_sharing()) return base::Fail(kNoSharing);

  // The shares are moved out of `current` below, so they can't be read from it afterwards.
  v1::UpdateSharingRequest update;
  update.set_organization_id(organization_id);
  *update.mutable_item() = item;
  update.set_organization_access(access);
  *update.mutable_shares() = std::move(*current->mutable_sharing()->mutable_shares());
  // Without a version the field stays unset instead of being sent as 0.
  if (version) update.set_shared_version(*version);
  auto updated = sharing.UpdateSharing(ctx, update);
  if (!updated) return base::Fail(std::move(updated.error()));
  return {};
}

}  // namespace ostrel::cloud

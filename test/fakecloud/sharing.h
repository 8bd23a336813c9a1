// The fake cloud's ostrel.v1 SharingService, each procedure a Script that tests set and read.
//
//   fakecloud::SharingService sharing;          // outlives the cloud that serves it
//   v1::Register(cloud.rpc(), sharing);         // before Start
//   sharing.get_sharing.Answer(response);
#pragma once

#include "fakecloud/script.h"
#include "ostrel/v1/sharing_service.connect.h"

namespace ostrel::fakecloud {

class SharingService : public v1::SharingServiceHandler {
 public:
  base::Result<v1::GetSharingResponse> GetSharing(const base::Context& ctx,
                                                  const v1::GetSharingRequest& request) override {
    return get_sharing(ctx, request);
  }
  base::Result<v1::UpdateSharingResponse> UpdateSharing(
      const base::Context& ctx, const v1::UpdateSharingRequest& request) override {
    return update_sharing(ctx, request);
  }
  base::Result<v1::ListOrganizationItemsResponse> ListOrganizationItems(
      const base::Context& ctx, const v1::ListOrganizationItemsRequest& request) override {
    return list_organization_items(ctx, request);
  }

  Script<v1::GetSharingRequest, v1::GetSharingResponse> get_sharing;
  Script<v1::UpdateSharingRequest, v1::UpdateSharingResponse> update_sharing;
  Script<v1::ListOrganizationItemsRequest, v1::ListOrganizationItemsResponse>
      list_organization_items;
};

}  // namespace ostrel::fakecloud

// The cloud side of the syncer over the cloud client's record service client.
//
//   sync::RecordServiceCloud cloud(client.Records());
//   sync::Syncer{.cloud = cloud, .local = local, .organization_id = org}.Sync(ctx, counts);
#pragma once

#include <utility>

#include "ostrel/v2/record_service.connect.h"
#include "sync/syncer.h"

namespace ostrel::sync {

class RecordServiceCloud : public Cloud {
 public:
  explicit RecordServiceCloud(v2::RecordServiceClient client) : client_(std::move(client)) {}

  base::Result<v2::PutRecordsResponse> PutRecords(const base::Context& ctx,
                                                  const v2::PutRecordsRequest& request) override {
    return client_.PutRecords(ctx, request);
  }
  base::Result<v2::DeleteRecordsResponse> DeleteRecords(
      const base::Context& ctx, const v2::DeleteRecordsRequest& request) override {
    return client_.DeleteRecords(ctx, request);
  }
  base::Result<v2::ListChangesResponse> ListChanges(
      const base::Context& ctx, const v2::ListChangesRequest& request) override {
    return client_.ListChanges(ctx, request);
  }

 private:
  v2::RecordServiceClient client_;
};

}  // namespace ostrel::sync

// One organization's content-addressed store of sealed derived data in the cloud, and the cost
// estimate of indexing objects.
//
//   cloud::Objects objects(client, organization_id);
//   auto got = objects.Get(ctx, id);            // found=false for a missing object
//   auto put = objects.Put(ctx, object_id, {part_id, sealed}, {file_id, page_count});
//   if (!put && put.error().Is(ingest::kErrExists)) ...  // stored before
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cloud/client.h"
#include "ingest/markers.h"
#include "ingest/sealed.h"
#include "ostrel/v2/ingest_service.pb.h"

namespace ostrel::cloud {

struct FoundObject {
  std::string data;
  bool found = false;
};

class Objects {
 public:
  Objects(Client client, std::string organization)
      : client_(std::move(client)), organization_(std::move(organization)) {}

  // The object's data; found=false (no error) when the cloud does not hold it.
  base::Result<FoundObject> Get(const base::Context& ctx, const std::string& id) const;
  // Stores `part` of the object `object_id`, whose vectors come from `file` (an empty id: from
  // no file); ingest::kErrExists when the part is there already.
  base::Status Put(const base::Context& ctx, const std::string& object_id, const ingest::Part& part,
                   const ingest::FilePages& file) const;
  // Marks the objects used; returns the ids the store no longer holds.
  base::Result<std::vector<std::string>> Touch(const base::Context& ctx,
                                               const std::vector<std::string>& ids) const;
  // What indexing `objects` would cost; nullopt when the cloud gives no estimate.
  base::Result<std::optional<v2::IndexEstimate>> Estimate(const base::Context& ctx,
                                           const std::vector<v2::ObjectWork>& objects) const;

 private:
  Client client_;
  std::string organization_;
};

}  // namespace ostrel::cloud

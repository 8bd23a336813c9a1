/*
 * Each method fills a request with the organization id, makes one call through a client built from
 * client_.Connect(), and turns the answer into a base::Result or base::Status. Errors go to the
 * caller as they came, except two that CloudSaid picks out: Get turns a not-found into a normal
 * empty answer, and Put turns an already-exists into ingest::kErrExists.
 */
#include "cloud/objects.h"

#include <utility>

#include "ostrel/v2/ingest_service.connect.h"

namespace ostrel::cloud {
namespace {

// Requires remote() as well as the code, so a local error with the same code is not taken for the
// cloud's answer.
bool CloudSaid(const base::Error& error, base::Code code) {
  return error.remote() && error.code() == code;
}

}  // namespace

base::Result<FoundObject> Objects::Get(const base::Context& ctx, const std::string& id) const {
  v2::GetObjectRequest req;
  req.set_organization_id(organization_);
  req.set_id(id);
  auto resp = v2::IngestServiceClient(client_.Connect()).GetObject(ctx, req);
  if (!resp) {
    // Callers must test `found`, since an object stored with empty data has the same `data` as a
    // missing one.
    if (CloudSaid(resp.error(), base::Code::kNotFound)) return FoundObject{};
    return base::Fail(std::move(resp.error()));
  }
  return FoundObject{.data = std::move(*resp->mutable_data()), .found = true};
}

base::Status Objects::Put(const base::Context& ctx, const std::string& object_id,
                          const ingest::Part& part, const ingest::FilePages& file) const {
  v2::PutObjectRequest req;
  req.set_organization_id(organization_);
  req.set_id(part.id);
  req.set_object_id(object_id);
  req.set_data(part.data);
  req.set_file_id(file.id);
  req.set_page_count(static_cast<int32_t>(file.page_count));
  auto resp = v2::IngestServiceClient(client_.Connect()).PutObject(ctx, req);
  if (!resp) {
    if (CloudSaid(resp.error(), base::Code::kAlreadyExists)) {
      // The cloud's error stays attached as the cause.
      return base::Fail(base::Error(ingest::kErrExists).CausedBy(std::move(resp.error())));
    }
    return base::Fail(std::move(resp.error()));
  }
  return {};
}

base::Result<std::vector<std::string>> Objects::Touch(const base::Context& ctx,
                                                      const std::vector<std::string>& ids) const {
  v2::TouchObjectsRequest req;
  req.set_organization_id(organization_);
  req.mutable_ids()->Add(ids.begin(), ids.end());
  auto resp = v2::IngestServiceClient(client_.Connect()).TouchObjects(ctx, req);
  if (!resp) return base::Fail(std::move(resp.error()));
  // An empty vector means that no id was reported missing.
  return std::vector<std::string>(resp->missing_ids().begin(), resp->missing_ids().end());
}

base::Result<std::optional<v2::IndexEstimate>> Objects::Estimate(
    const base::Context& ctx, const std::vector<v2::ObjectWork>& objects) const {
  v2::EstimateObjectsRequest req;
  req.set_organization_id(organization_);
  req.mutable_objects()->Add(objects.begin(), objects.end());
  auto resp = v2::IngestServiceClient(client_.Connect()).EstimateObjects(ctx, req);
  if (!resp) return base::Fail(std::move(resp.error()));
  // Checked first because mutable_estimate() would create a default estimate, which would pass for
  // a real one.
  if (!resp->has_estimate()) return std::optional<v2::IndexEstimate>();
  return std::optional<v2::IndexEstimate>(std::move(*resp->mutable_estimate()));
}

}  // namespace ostrel::cloud

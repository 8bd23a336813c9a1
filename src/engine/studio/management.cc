// Datasets, labels, versions and exports as the Studio screens change them.
#include <algorithm>

#include "cloud/organization_access.h"
#include "cloud/pages.h"
#include "cloud/readings.h"
#include "engine/studio/datasets.h"
#include "engine/studio/exports.h"
#include "engine/studio/studio_service.h"

namespace ostrel::engine::studio {

namespace ev1 = ostrel::engine::v1;
namespace cv1 = ostrel::v1;

// The id chooses the path: with one, the dataset is renamed and redescribed; without one, a new
// dataset is created. The kind and the request id are read only on creation, so a kind sent with
// an update has no effect.
base::Result<ev1::SaveDatasetResponse> StudioService::SaveDataset(
    const base::Context& ctx, const ev1::SaveDatasetRequest& req) {
  auto frame = WithOrganization(ctx);
  if (!frame) return base::Fail(std::move(frame.error()));
  // A reference into the frame, which must therefore outlive it. Cloud calls take the frame's
  // context, not the caller's.
  const account::OrgStudio& org = frame->org;
  ev1::SaveDatasetResponse resp;
  if (!req.id().empty()) {
    // Both texts always go, so an empty description clears it; the vocabulary stays.
    cv1::UpdateDatasetRequest update;
    update.set_organization_id(org.organization);
    update.set_dataset_id(req.id());
    update.set_name(req.name());
    update.set_description(req.description());
    auto updated = org.datasets.UpdateDataset(frame->ctx, update);
    if (!updated) return base::Fail(std::move(updated.error()));
    *resp.mutable_dataset() = EngineDataset(updated->has_dataset() ? &updated->dataset() : nullptr);
    return resp;
  }
  // The kind is looked up before the request is built, so an unknown one fails here without a
  // create call to the cloud.
  auto type = DatasetTypes().find(req.kind());
  if (type == DatasetTypes().end()) return base::Fail(ErrDatasetKind());
  cv1::CreateDatasetRequest create;
  create.set_organization_id(org.organization);
  create.set_name(req.name());
  create.set_description(req.description());
  create.set_type(type->second);
  create.set_request_id(req.request_id());
  auto created = org.datasets.CreateDataset(frame->ctx, create);
  if (!created) return base::Fail(std::move(created.error()));
  *resp.mutable_dataset() = EngineDataset(created->has_dataset() ? &created->dataset() : nullptr);
  return resp;
}

// The cloud's error is passed on as it is, so deleting a dataset it reports as not found fails,
// unlike in DeleteLabels.
base::Result<ev1::DeleteDatasetResponse> StudioService::DeleteDataset(
    const base::Context& ctx, const ev1::DeleteDatasetRequest& req) {
  auto frame = WithOrganization(ctx);
  if (!frame) return base::Fail(std::move(frame.error()));
  cv1::DeleteDatasetRequest del;
  del.set_organization_id(frame->org.organization);
  del.set_dataset_id(req.id());
  if (auto done = frame->org.datasets.DeleteDataset(frame->ctx, del); !done) {
    return base::Fail(std::move(done.error()));
  }
  return ev1::DeleteDatasetResponse();
}

// Takes two steps, because the answer must hold the whole dataset: change the organization's
// access, then read the dataset again. Shared means view access for the organization, and not
// shared means none.
base::Result<ev1::SetDatasetSharedResponse> StudioService::SetDatasetShared(
    const base::Context& ctx, const ev1::SetDatasetSharedRequest& req) {
  auto frame = WithOrganization(ctx);
  if (!frame) return base::Fail(std::move(frame.error()));
  const account::OrgStudio& org = frame->org;
  cv1::ShareableItem item;
  item.set_dataset_id(req.id());
  if (auto set = cloud::SetOrganizationAccess(
          frame->ctx, org.sharing, org.organization, item,
          req.shared() ? cv1::ORGANIZATION_ACCESS_VIEW : cv1::ORGANIZATION_ACCESS_NONE,
          std::nullopt);
      !set) {
    return base::Fail(std::move(set.error()));
  }
  // A failed read-back leaves the sharing changed; the app reads the dataset again.
  auto dataset = CloudDataset(frame->ctx, req.id(), org);
  if (!dataset) return base::Fail(std::move(dataset.error()));
  ev1::SetDatasetSharedResponse resp;
  *resp.mutable_dataset() = EngineDataset(&dataset->dataset());
  return resp;
}

// An empty id creates the label in the dataset named by the request. Any other id updates an
// existing label, but only after it is found among that dataset's labels, so an update costs a
// read before the write.
base::Result<ev1::SaveLabelResponse> StudioService::SaveLabel(const base::Context& ctx,
                                                              const ev1::SaveLabelRequest& req) {
  auto frame = WithOrganization(ctx);
  if (!frame) return base::Fail(std::move(frame.error()));
  const account::OrgStudio& org = frame->org;
  ev1::SaveLabelResponse resp;
  if (req.id().empty()) {
    cv1::CreateLabelRequest create;
    create.set_organization_id(org.organization);
    create.set_dataset_id(req.dataset_id());
    create.set_name(req.name());
    create.set_color(req.color());
    create.set_request_id(req.request_id());
    auto created = org.datasets.CreateLabel(frame->ctx, create);
    if (!created) return base::Fail(std::move(created.error()));
    *resp.mutable_label() = EngineLabel(created->has_label() ? &created->label() : nullptr);
    return resp;
  }
  // The label must be the dataset's: the cloud's update names neither dataset nor organization.
  auto labels = DatasetLabels(frame->ctx, req.dataset_id(), org);
  if (!labels) return base::Fail(std::move(labels.error()));
  auto found = std::find_if(labels->begin(), labels->end(),
                            [&](const cv1::Label& l) { return l.id() == req.id(); });
  // An id from another dataset ends here as not found, before anything is changed.
  if (found == labels->end()) return base::Fail(ErrLabelNotFound());
  cv1::UpdateLabelRequest update;
  update.set_label_id(req.id());
  update.set_name(req.name());
  update.set_color(req.color());
  auto updated = org.datasets.UpdateLabel(frame->ctx, update);
  if (!updated) return base::Fail(std::move(updated.error()));
  *resp.mutable_label() = EngineLabel(updated->has_label() ? &updated->label() : nullptr);
  // The count comes from the list read before the update and replaces whatever EngineLabel took
  // from the update's answer. `found` points into `labels`, so the list must stay alive and
  // unchanged up to here.
  resp.mutable_label()->set_annotation_count(found->usage_count());
  return resp;
}

// Checks everything it can first, then deletes the labels one at a time, with no undo. If the ids
// are a, b, c and b fails, a is already gone and c is untouched; a second call with the same ids
// skips a, since it is no longer listed, and goes on with b.
base::Result<ev1::DeleteLabelsResponse> StudioService::DeleteLabels(
    const base::Context& ctx, const ev1::DeleteLabelsRequest& req) {
  auto frame = WithOrganization(ctx);
  if (!frame) return base::Fail(std::move(frame.error()));
  const account::OrgStudio& org = frame->org;
  auto labels = DatasetLabels(frame->ctx, req.dataset_id(), org);
  if (!labels) return base::Fail(std::move(labels.error()));
  // Looks in the list read once above, which the deletions do not update. An id given twice
  // therefore passes the second time too, and a not-found answer from the cloud is then accepted
  // below.
  auto known = [&](const std::string& id) {
    return std::any_of(labels->begin(), labels->end(),
                       [&](const cv1::Label& l) { return l.id() == id; });
  };
  // Both checks on the label that takes over the annotations run before the first deletion, so a
  // bad choice leaves every label in place. Inside the loop the same mistake would show only after
  // some labels were gone.
  if (req.has_reassign_to_label_id()) {
    if (!known(req.reassign_to_label_id())) return base::Fail(ErrLabelNotFound());
    if (std::find(req.ids().begin(), req.ids().end(), req.reassign_to_label_id()) !=
        req.ids().end()) {
      return base::Fail(base::Error::Rpc(base::Code::kInvalidArgument,
                                         "a deleted label cannot take the annotations"));
    }
  }
  for (const std::string& id : req.ids()) {
    // The delete request carries only the label's id, neither dataset nor organization, so this
    // test is what keeps the call to labels of the requested dataset. Ids not listed there are
    // passed over without an error.
    if (!known(id)) continue;
    cv1::DeleteLabelRequest del;
    del.set_label_id(id);
    if (req.has_reassign_to_label_id()) del.set_reassign_to_label_id(req.reassign_to_label_id());
    auto done = org.datasets.DeleteLabel(frame->ctx, del);
    // Already gone is what was asked.
    if (!done && done.error().code() != base::Code::kNotFound) {
      return base::Fail(std::move(done.error()));
    }
  }
  return ev1::DeleteLabelsResponse();
}

// What the app calls a version is a snapshot in the cloud. The dataset is named by the request,
// and the new snapshot comes back through EngineVersion, which gets null when the cloud's answer
// has none.
base::Result<ev1::CreateDatasetVersionResponse> StudioService::CreateDatasetVersion(
    const base::Context& ctx, const ev1::CreateDatasetVersionRequest& req) {
  auto frame = WithOrganization(ctx);
  if (!frame) return base::Fail(std::move(frame.error()));
  cv1::CreateDatasetSnapshotRequest create;
  create.set_organization_id(frame->org.organization);
  create.set_dataset_id(req.dataset_id());
  create.set_request_id(req.request_id());
  auto created = frame->org.datasets.CreateDatasetSnapshot(frame->ctx, create);
  if (!created) return base::Fail(std::move(created.error()));
  ev1::CreateDatasetVersionResponse resp;
  *resp.mutable_version() = EngineVersion(created->has_snapshot() ? &created->snapshot() : nullptr);
  return resp;
}

base::Result<ev1::DeleteDatasetVersionResponse> StudioService::DeleteDatasetVersion(
    const base::Context& ctx, const ev1::DeleteDatasetVersionRequest& req) {
  auto frame = WithOrganization(ctx);
  if (!frame) return base::Fail(std::move(frame.error()));
  cv1::DeleteDatasetSnapshotRequest del;
  del.set_organization_id(frame->org.organization);
  del.set_dataset_id(req.dataset_id());
  // The version's id is the cloud's snapshot id, the same one that CreateExport sends on as its
  // snapshot.
  del.set_snapshot_id(req.id());
  if (auto done = frame->org.datasets.DeleteDatasetSnapshot(frame->ctx, del); !done) {
    return base::Fail(std::move(done.error()));
  }
  return ev1::DeleteDatasetVersionResponse();
}

// Collects the dataset's exports from all pages before converting and sorting them, since the
// order has to hold across pages and not just within one.
base::Result<ev1::ListExportsResponse> StudioService::ListExports(
    const base::Context& ctx, const ev1::ListExportsRequest& req) {
  auto frame = WithOrganization(ctx);
  if (!frame) return base::Fail(std::move(frame.error()));
  const account::OrgStudio& org = frame->org;
  // The callback fetches one page: it repeats the organization and dataset in every request and
  // changes only the pagination. It captures the frame, org and req by reference, which works
  // because AllPages finishes before they go out of scope.
  auto exports = cloud::AllPages<cv1::Export>(
      0, [&](const cv1::PaginationRequest& page) -> base::Result<cloud::Page<cv1::Export>> {
        cv1::ListExportsRequest list;
        list.set_organization_id(org.organization);
        list.set_dataset_id(req.dataset_id());
        *list.mutable_pagination() = page;
        auto resp = org.exports.ListExports(frame->ctx, list);
        if (!resp) return base::Fail(std::move(resp.error()));
        return cloud::Page<cv1::Export>::Take(resp->mutable_exports(), resp->pagination());
      });
  if (!exports) return base::Fail(std::move(exports.error()));
  std::vector<ev1::DatasetExport> out;
  out.reserve(exports->size());
  for (const auto& e : *exports) out.push_back(EngineExport(&e));
  // Newest first, by the converted time. An export without a creation time counts as 0, so times
  // of 3000, 0 and 5000 come out as 5000, 3000, 0. The sort is not stable: exports made in the
  // same millisecond may come in either order.
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.created_at_ms() > b.created_at_ms(); });
  ev1::ListExportsResponse resp;
  for (auto& e : out) *resp.add_exports() = std::move(e);
  return resp;
}

// Starts an export and returns it as the cloud first reports it. A pending or running one reads as
// preparing, and its address is asked for separately through GetExportLink.
base::Result<ev1::CreateExportResponse> StudioService::CreateExport(
    const base::Context& ctx, const ev1::CreateExportRequest& req) {
  auto frame = WithOrganization(ctx);
  if (!frame) return base::Fail(std::move(frame.error()));
  cv1::CreateExportRequest create;
  create.set_organization_id(frame->org.organization);
  create.set_dataset_id(req.dataset_id());
  // Cast by number, the reverse of the cast in EngineExport, so the two format enums must keep
  // equal numbers.
  create.set_format(static_cast<cv1::ExportFormat>(req.format()));
  create.set_request_id(req.request_id());
  // Without a version the snapshot field stays unset instead of being sent as an empty id.
  if (!req.version_id().empty()) create.set_snapshot_id(req.version_id());
  auto created = frame->org.exports.CreateExport(frame->ctx, create);
  if (!created) return base::Fail(std::move(created.error()));
  ev1::CreateExportResponse resp;
  *resp.mutable_export_() = EngineExport(created->has_export_() ? &created->export_() : nullptr);
  return resp;
}

// Reads the export anew on each call, so the status and the address come from the same answer. The
// app gets the export in any state, but the address stays empty until the status is ready.
base::Result<ev1::GetExportLinkResponse> StudioService::GetExportLink(
    const base::Context& ctx, const ev1::GetExportLinkRequest& req) {
  auto frame = WithOrganization(ctx);
  if (!frame) return base::Fail(std::move(frame.error()));
  cv1::GetExportRequest get;
  get.set_export_id(req.export_id());
  auto got = frame->org.exports.GetExport(frame->ctx, get);
  if (!got) return base::Fail(std::move(got.error()));
  // If the cloud's answer has no export, EngineExport gives the default message, whose status is
  // not ready, so no address is set.
  ev1::GetExportLinkResponse resp;
  *resp.mutable_export_() = EngineExport(got->has_export_() ? &got->export_() : nullptr);
  // An address of an export that is not ready would fetch nothing useful.
  if (resp.export_().status() == ev1::EXPORT_STATUS_READY)
    resp.set_url(got->export_().download_url());
  return resp;
}

// Names the export by its id alone. As with datasets, a not-found error goes back to the caller.
base::Result<ev1::DeleteExportResponse> StudioService::DeleteExport(
    const base::Context& ctx, const ev1::DeleteExportRequest& req) {
  auto frame = WithOrganization(ctx);
  if (!frame) return base::Fail(std::move(frame.error()));
  cv1::DeleteExportRequest del;
  del.set_export_id(req.id());
  if (auto done = frame->org.exports.DeleteExport(frame->ctx, del); !done) {
    return base::Fail(std::move(done.error()));
  }
  return ev1::DeleteExportResponse();
}

}  // namespace ostrel::engine::studio

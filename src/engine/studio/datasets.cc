/*
 * Converts the cloud's datasets, labels and snapshots into the engine's messages and answers the
 * procedures that list datasets and show one of them. The converters only copy fields and make no
 * calls, so other procedures can use them on messages they already hold. CloudDataset and
 * DatasetLabels do the reading and expect a context and organization taken from the same frame.
 * Lists are gathered over all pages before a response is built, so a failing page gives an error
 * and not a shortened list.
 */
#include "engine/studio/datasets.h"

#include <algorithm>

#include "cloud/pages.h"
#include "cloud/readings.h"
#include "engine/errors.h"
#include "engine/studio/studio_service.h"

namespace ostrel::engine::studio {

namespace ev1 = ostrel::engine::v1;
namespace cv1 = ostrel::v1;

namespace {

// Pending and running are both shown as preparing, since in either case the version is not there
// yet. A status this code does not know becomes unspecified rather than being taken for ready or
// failed.
ev1::VersionStatus VersionStatus(cv1::DatasetSnapshotStatus s) {
  switch (s) {
    case cv1::DATASET_SNAPSHOT_STATUS_PENDING:
    case cv1::DATASET_SNAPSHOT_STATUS_RUNNING:
      return ev1::VERSION_STATUS_PREPARING;
    case cv1::DATASET_SNAPSHOT_STATUS_SUCCEEDED:
      return ev1::VERSION_STATUS_READY;
    case cv1::DATASET_SNAPSHOT_STATUS_FAILED:
      return ev1::VERSION_STATUS_FAILED;
    default:
      return ev1::VERSION_STATUS_UNSPECIFIED;
  }
}

}  // namespace

ev1::Dataset EngineDataset(const cv1::Dataset* d) {
  ev1::Dataset out;
  // Null gives the message of defaults, so callers can pass on an absent submessage without a
  // check of their own. EngineLabel and EngineVersion do the same.
  if (d == nullptr) return out;
  out.set_id(d->id());
  out.set_name(d->name());
  out.set_description(d->description());
  switch (d->type()) {
    case cv1::DATASET_TYPE_IMAGE:
      out.set_kind(ev1::DATASET_KIND_IMAGE);
      break;
    case cv1::DATASET_TYPE_DOCUMENT:
      out.set_kind(ev1::DATASET_KIND_DOCUMENT);
      break;
    // A type other than these two leaves the kind unset, and the dataset is still listed.
    default:
      break;
  }
  // Counts, owner and update time are copied only when the cloud sent them. Reading an absent
  // submessage would yield zeros and empty text that look like real values.
  if (d->has_asset_counts()) {
    out.set_file_count(d->asset_counts().total());
    out.set_pending_review_count(d->asset_counts().pending_review());
  }
  if (d->has_owner()) out.set_owner_name(d->owner().name());
  if (d->has_updated_at()) out.set_updated_at_ms(cloud::UnixMillis(d->updated_at()));
  out.set_mine(cloud::OwnItem(d->access()));
  out.set_shared(cloud::SharedWithOrganization(d->organization_access()));
  return out;
}

ev1::DatasetLabel EngineLabel(const cv1::Label* l) {
  ev1::DatasetLabel out;
  if (l == nullptr) return out;
  out.set_id(l->id());
  out.set_name(l->name());
  out.set_color(l->color());
  // The cloud's usage count of a label is what the engine shows as its number of annotations.
  out.set_annotation_count(l->usage_count());
  return out;
}

ev1::DatasetVersion EngineVersion(const cv1::DatasetSnapshot* s) {
  ev1::DatasetVersion out;
  if (s == nullptr) return out;
  out.set_id(s->id());
  out.set_version(s->version());
  out.set_status(VersionStatus(s->status()));
  out.set_file_count(s->asset_count());
  out.set_annotation_count(s->annotation_count());
  out.set_approved_file_count(s->approved_asset_count());
  out.set_approved_label_count(s->approved_label_count());
  if (s->has_created_at()) out.set_created_at_ms(cloud::UnixMillis(s->created_at()));
  return out;
}

// Reads one dataset and makes sure that the answer holds one, so callers can use dataset() on
// success without checking has_dataset again. ListDatasetFiles relies on this when it reads the
// type.
base::Result<cv1::GetDatasetResponse> CloudDataset(const base::Context& ctx,
                                                   const std::string& dataset_id,
                                                   const account::OrgStudio& org) {
  cv1::GetDatasetRequest req;
  req.set_organization_id(org.organization);
  req.set_dataset_id(dataset_id);
  auto got = org.datasets.GetDataset(ctx, req);
  if (!got) return got;
  // Read as defaults it would name no dataset: no id to send files to, no type to check.
  if (!got->has_dataset()) return base::Fail(Internal(base::Error(kErrNoDataset)));
  return got;
}

base::Result<std::vector<cv1::Label>> DatasetLabels(const base::Context& ctx,
                                                    const std::string& dataset_id,
                                                    const account::OrgStudio& org) {
  return cloud::AllPages<cv1::Label>(
      0, [&](const cv1::PaginationRequest& page) -> base::Result<cloud::Page<cv1::Label>> {
        // The request is built anew for each page; only the pagination handed in by AllPages
        // differs from one call to the next.
        cv1::ListLabelsRequest req;
        req.set_organization_id(org.organization);
        req.set_dataset_id(dataset_id);
        *req.mutable_pagination() = page;
        auto resp = org.datasets.ListLabels(ctx, req);
        if (!resp) return base::Fail(std::move(resp.error()));
        return cloud::Page<cv1::Label>::Take(resp->mutable_labels(), resp->pagination());
      });
}

// Returns all datasets of the organization at once, in the order the cloud gives them. The request
// carries nothing that is used, so its parameter has no name.
base::Result<ev1::ListDatasetsResponse> StudioService::ListDatasets(
    const base::Context& ctx, const ev1::ListDatasetsRequest&) {
  auto frame = WithOrganization(ctx);
  if (!frame) return base::Fail(std::move(frame.error()));
  const account::OrgStudio& org = frame->org;
  auto datasets = cloud::AllPages<cv1::Dataset>(
      0, [&](const cv1::PaginationRequest& page) -> base::Result<cloud::Page<cv1::Dataset>> {
        cv1::ListDatasetsRequest req;
        req.set_organization_id(org.organization);
        *req.mutable_pagination() = page;
        auto resp = org.datasets.ListDatasets(frame->ctx, req);
        if (!resp) return base::Fail(std::move(resp.error()));
        return cloud::Page<cv1::Dataset>::Take(resp->mutable_datasets(), resp->pagination());
      });
  if (!datasets) return base::Fail(std::move(datasets.error()));
  ev1::ListDatasetsResponse resp;
  for (const auto& d : *datasets) *resp.add_datasets() = EngineDataset(&d);
  return resp;
}

// Gathers a dataset with its labels and its versions through three reads, one after the other. The
// response is put together only after all three have succeeded, so the caller gets everything or
// an error.
base::Result<ev1::GetDatasetResponse> StudioService::GetDataset(const base::Context& ctx,
                                                                const ev1::GetDatasetRequest& req) {
  auto frame = WithOrganization(ctx);
  if (!frame) return base::Fail(std::move(frame.error()));
  const account::OrgStudio& org = frame->org;
  // Read first, so an unknown dataset fails here before its labels and snapshots are asked for.
  auto dataset = CloudDataset(frame->ctx, req.id(), org);
  if (!dataset) return base::Fail(std::move(dataset.error()));
  auto labels = DatasetLabels(frame->ctx, req.id(), org);
  if (!labels) return base::Fail(std::move(labels.error()));
  auto snapshots = cloud::AllPages<cv1::DatasetSnapshot>(
      0,
      [&](const cv1::PaginationRequest& page) -> base::Result<cloud::Page<cv1::DatasetSnapshot>> {
        cv1::ListDatasetSnapshotsRequest list;
        list.set_organization_id(org.organization);
        list.set_dataset_id(req.id());
        *list.mutable_pagination() = page;
        auto resp = org.datasets.ListDatasetSnapshots(frame->ctx, list);
        if (!resp) return base::Fail(std::move(resp.error()));
        return cloud::Page<cv1::DatasetSnapshot>::Take(resp->mutable_snapshots(),
                                                       resp->pagination());
      });
  if (!snapshots) return base::Fail(std::move(snapshots.error()));

  ev1::GetDatasetResponse resp;
  *resp.mutable_dataset() = EngineDataset(&dataset->dataset());
  for (const auto& l : *labels) *resp.add_labels() = EngineLabel(&l);
  // Collected in a vector first, because the versions are sorted before they go into the response.
  std::vector<ev1::DatasetVersion> versions;
  versions.reserve(snapshots->size());
  for (const auto& s : *snapshots) versions.push_back(EngineVersion(&s));
  // Highest version number first, whatever order the cloud listed them in: 1, 3, 2 becomes 3, 2,
  // 1.
  std::sort(versions.begin(), versions.end(),
            [](const auto& a, const auto& b) { return a.version() > b.version(); });
  // The messages are moved, so versions holds nothing of use after this loop.
  for (auto& v : versions) *resp.add_versions() = std::move(v);
  return resp;
}

}  // namespace ostrel::engine::studio

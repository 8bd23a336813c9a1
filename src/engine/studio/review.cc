/*
 * Serves the review screen: reads a dataset's files, labels, annotations and images from the cloud
 * and saves a person's changes back. The StudioService methods first call WithOrganization and
 * then work with the context and organization of the frame it returns. LookUpFile leads from a
 * file id to an asset of the given dataset; DatasetFile turns its empty answer into an error,
 * while ReviewFiles leaves that file out. A save checks the request against the existing
 * annotations, writes the annotations, then the status, and finally reads both again for the
 * answer.
 */
#include "engine/studio/review.h"

#include <cmath>
#include <optional>

#include "base/task_group.h"
#include "cloud/pages.h"
#include "engine/errors.h"
#include "engine/studio/datasets.h"
#include "engine/studio/pictures.h"
#include "engine/studio/studio_service.h"

namespace ostrel::engine::studio {

namespace ev1 = ostrel::engine::v1;
namespace cv1 = ostrel::v1;

namespace {

// Reads in flight at once when a review opens its files.
constexpr size_t kReviewReads = 8;
// The most numbers the cloud takes in one polygon.
constexpr int kCloudPolygonNumbers = 10000;

// The file, or none when the cloud knows no such file in this dataset.
base::Result<std::optional<cv1::Asset>> LookUpFile(const base::Context& ctx,
                                                   const account::OrgStudio& org,
                                                   const std::string& dataset_id,
                                                   const std::string& file_id) {
  cv1::GetAssetRequest req;
  req.set_asset_id(file_id);
  auto resp = org.datasets.GetAsset(ctx, req);
  if (!resp) {
    // Only not-found becomes an empty answer. Other errors go up, so that a failed connection is
    // not taken for a missing file.
    if (resp.error().code() == base::Code::kNotFound) return std::nullopt;
    return base::Fail(std::move(resp.error()));
  }
  // The request names the file by its id alone, so the dataset has to be compared here. Without
  // this a file of another dataset would be returned as if it were in this one.
  if (resp->asset().dataset_id() != dataset_id) return std::nullopt;
  return std::move(*resp->mutable_asset());
}

// The numbers pass through unchanged here and in EngineBox, so both sides must use the same units
// and origin.
cv1::BoundingBoxData CloudBox(const ev1::Box& b) {
  cv1::BoundingBoxData out;
  out.set_x(b.x());
  out.set_y(b.y());
  out.set_width(b.width());
  out.set_height(b.height());
  return out;
}

ev1::Box EngineBox(const cv1::BoundingBoxData& b) {
  ev1::Box out;
  out.set_x(b.x());
  out.set_y(b.y());
  out.set_width(b.width());
  out.set_height(b.height());
  return out;
}

// The points are one flat list of floats, which is why the limit above counts numbers and not
// points.
cv1::PolygonData CloudPolygon(const ev1::Polygon& p) {
  cv1::PolygonData out;
  out.mutable_points()->CopyFrom(p.points());
  return out;
}

base::Error Refused(std::string message) {
  return base::Error::Rpc(base::Code::kInvalidArgument, std::move(message));
}

// A polygon the cloud would refuse: more numbers than it takes, or one that is not finite.
bool CloudRefuses(const ev1::Polygon& p) {
  // Exactly 10000 numbers pass and 10001 are refused. The size is tested first, so an oversized
  // polygon is refused without a walk through it.
  if (p.points_size() > kCloudPolygonNumbers) return true;
  for (float v : p.points()) {
    // NaN and both infinities are refused.
    if (!std::isfinite(v)) return true;
  }
  return false;
}

// Refuses, before anything is written, a save that the cloud would refuse halfway: a change of
// an annotation that is not on the file, a new annotation without a shape, or a polygon the
// cloud does not take.
base::Status CheckChanges(const std::vector<cv1::Annotation>& existing,
                          const ev1::SaveReviewRequest& req) {
  // Only changed ids must be on the file. Deleted ids are not checked, because SaveAnnotations
  // passes over those that are not in the same list.
  for (const auto& c : req.changed()) {
    bool found = false;
    for (const auto& e : existing) found = found || e.id() == c.id();
    if (!found) {
      return base::Fail(
          base::Error::Rpc(base::Code::kNotFound, "the annotation is not on the file"));
    }
  }
  for (const auto& a : req.added()) {
    // SaveAnnotations relies on this check: it takes a new annotation without a box to have a
    // polygon.
    if (a.geometry_case() == ev1::NewAnnotation::GEOMETRY_NOT_SET) {
      return base::Fail(Refused("a new annotation needs a box or a polygon"));
    }
    if (a.has_polygon() && CloudRefuses(a.polygon())) {
      return base::Fail(Refused("a polygon takes at most 10000 finite numbers"));
    }
  }
  // A change may leave its shape out, for instance to set only a label, so a missing shape is no
  // error here.
  for (const auto& c : req.changed()) {
    if (c.has_polygon() && CloudRefuses(c.polygon())) {
      return base::Fail(Refused("a polygon takes at most 10000 finite numbers"));
    }
  }
  return {};
}

base::Status SaveAnnotations(const base::Context& ctx, const account::OrgStudio& org,
                             const std::string& file_id,
                             const std::vector<cv1::Annotation>& existing,
                             const ev1::SaveReviewRequest& req) {
  // Expects a request that CheckChanges has passed. Additions go first, then changes, then
  // deletions, one call at a time; the first failed call ends the save, and what was written
  // before it stays written.
  for (const auto& a : req.added()) {
    cv1::CreateAnnotationRequest create;
    create.set_asset_id(file_id);
    create.set_label_id(a.label_id());
    create.set_source(cv1::ANNOTATION_SOURCE_MANUAL);
    create.set_request_id(a.request_id());
    if (a.has_box()) {
      *create.mutable_bounding_box() = CloudBox(a.box());
    } else {
      *create.mutable_polygon() = CloudPolygon(a.polygon());
    }
    if (auto done = org.datasets.CreateAnnotation(ctx, create); !done) {
      return base::Fail(std::move(done.error()));
    }
  }
  for (const auto& c : req.changed()) {
    cv1::UpdateAnnotationRequest update;
    update.set_annotation_id(c.id());
    // Only the fields present in the request are set on the update, so a change of the label alone
    // carries no box or polygon.
    if (c.has_label_id()) update.set_label_id(c.label_id());
    if (c.has_box()) *update.mutable_bounding_box() = CloudBox(c.box());
    if (c.has_polygon()) *update.mutable_polygon() = CloudPolygon(c.polygon());
    if (auto done = org.datasets.UpdateAnnotation(ctx, update); !done) {
      return base::Fail(std::move(done.error()));
    }
  }
  for (const auto& id : req.deleted()) {
    // The list was read before this save began. An annotation that was already gone by then is
    // skipped, so sending the same deletion again in a later save does not fail.
    bool on_file = false;
    for (const auto& e : existing) on_file = on_file || e.id() == id;
    if (!on_file) continue;
    cv1::DeleteAnnotationRequest del;
    del.set_annotation_id(id);
    if (auto done = org.datasets.DeleteAnnotation(ctx, del); !done) {
      return base::Fail(std::move(done.error()));
    }
  }
  return {};
}

}  // namespace

base::Result<cv1::Asset> DatasetFile(const base::Context& ctx, const account::OrgStudio& org,
                                     const std::string& dataset_id, const std::string& file_id) {
  auto file = LookUpFile(ctx, org, dataset_id, file_id);
  if (!file) return base::Fail(std::move(file.error()));
  // Two layers are unwrapped: the outer result says whether the lookup worked, the inner optional
  // whether the file was found.
  if (!*file) return base::Fail(ErrFileNotFound());
  return std::move(**file);
}

base::Result<std::vector<cv1::Annotation>> CloudAnnotations(const base::Context& ctx,
                                                            const account::OrgStudio& org,
                                                            const std::string& file_id) {
  return cloud::AllPages<cv1::Annotation>(
      0, [&](const cv1::PaginationRequest& page) -> base::Result<cloud::Page<cv1::Annotation>> {
        // A new request is built for each page, with the same file id and the pagination handed
        // in. A failed page passes its error to AllPages.
        cv1::ListAnnotationsRequest req;
        req.set_asset_id(file_id);
        *req.mutable_pagination() = page;
        auto resp = org.datasets.ListAnnotations(ctx, req);
        if (!resp) return base::Fail(std::move(resp.error()));
        return cloud::Page<cv1::Annotation>::Take(resp->mutable_annotations(), resp->pagination());
      });
}

base::Result<std::vector<ev1::Annotation>> FileAnnotations(const base::Context& ctx,
                                                           const account::OrgStudio& org,
                                                           const std::string& file_id) {
  auto cloud = CloudAnnotations(ctx, org, file_id);
  if (!cloud) return base::Fail(std::move(cloud.error()));
  std::vector<ev1::Annotation> out;
  out.reserve(cloud->size());
  for (const auto& a : *cloud) out.push_back(EngineAnnotation(a));
  return out;
}

ev1::Annotation EngineAnnotation(const cv1::Annotation& a) {
  ev1::Annotation out;
  out.set_id(a.id());
  out.set_label_id(a.label_id());
  // The annotations that SaveAnnotations creates have the manual source, so they come back with
  // this false.
  out.set_by_model(a.source() == cv1::ANNOTATION_SOURCE_AI);
  // Left unset when the cloud gives none, so a reader can tell a missing confidence from a
  // confidence of 0.
  if (a.has_confidence()) out.set_confidence(a.confidence());
  // Whatever has no box is given as a polygon; mutable_polygon() marks the polygon as set even
  // when its list of points is empty.
  if (a.has_bounding_box()) {
    *out.mutable_box() = EngineBox(a.bounding_box());
  } else {
    out.mutable_polygon()->mutable_points()->CopyFrom(a.polygon().points());
  }
  return out;
}

ev1::ReviewFile EngineReviewFile(const cv1::Asset& a) {
  ev1::ReviewFile out;
  out.set_id(a.id());
  out.set_name(a.name());
  // The status is converted by number, here and in the opposite direction in SaveReview, so the
  // two enums must give the same number to the same status.
  out.set_status(static_cast<ev1::ReviewStatus>(a.review_status()));
  return out;
}

base::Result<std::vector<ev1::ReviewFile>> ReviewFiles(const base::Context& ctx,
                                                       const account::OrgStudio& org,
                                                       const std::string& dataset_id,
                                                       const std::vector<std::string>& file_ids) {
  // Both vectors have one entry per id from the start. Tasks finish in no fixed order, and writing
  // by index keeps the ids' order without a lock.
  std::vector<std::optional<ev1::ReviewFile>> files(file_ids.size());
  std::vector<std::optional<base::Error>> errors(file_ids.size());
  base::Status waited;
  {
    base::TaskGroup group(ctx, kReviewReads);
    for (size_t i = 0; i < file_ids.size(); ++i) {
      // Each task writes only its own entries; one failure does not stop the other reads.
      group.Go([&, i](const base::Context&) -> base::Status {
        // The lookup has three outcomes: an error fills errors[i], a found file fills files[i],
        // and an unknown file leaves both empty.
        auto file = LookUpFile(ctx, org, dataset_id, file_ids[i]);
        if (!file) {
          errors[i] = std::move(file.error());
        } else if (*file) {
          files[i] = EngineReviewFile(**file);
        }
        return {};
      });
    }
    // The entries may be read only after this wait, when no task can still be writing to them.
    waited = group.Wait();
  }
  std::vector<base::Error> failed;
  for (auto& e : errors) {
    if (e) failed.push_back(std::move(*e));
  }
  // Reads the group never started because the call ended are failures too, not unknown files.
  if (!waited) failed.push_back(std::move(waited.error()));
  // One error fails the whole call, even if other files were read. With three ids, the second
  // unknown and the third failing, the caller gets the third's error and not the first file.
  if (!failed.empty()) return base::Fail(base::Error::Join(std::move(failed)));
  std::vector<ev1::ReviewFile> out;
  for (auto& f : files) {
    // Unknown files leave no gap: for ids a, b and c with b unknown, the result is a and c.
    // Callers must match files by id, not by position.
    if (f) out.push_back(std::move(*f));
  }
  return out;
}

base::Result<ev1::GetReviewResponse> StudioService::GetReview(const base::Context& ctx,
                                                              const ev1::GetReviewRequest& req) {
  auto frame = WithOrganization(ctx);
  if (!frame) return base::Fail(std::move(frame.error()));
  const account::OrgStudio& org = frame->org;
  auto dataset = CloudDataset(frame->ctx, req.dataset_id(), org);
  if (!dataset) return base::Fail(std::move(dataset.error()));
  // The type is checked before the labels and files are read, so a dataset of another type costs
  // no further calls.
  if (dataset->dataset().type() != cv1::DATASET_TYPE_IMAGE) return base::Fail(ErrNotImageDataset());
  auto labels = DatasetLabels(frame->ctx, req.dataset_id(), org);
  if (!labels) return base::Fail(std::move(labels.error()));
  auto files = ReviewFiles(frame->ctx, org, req.dataset_id(),
                           {req.file_ids().begin(), req.file_ids().end()});
  if (!files) return base::Fail(std::move(files.error()));
  ev1::GetReviewResponse resp;
  *resp.mutable_dataset() = EngineDataset(&dataset->dataset());
  for (const auto& l : *labels) *resp.add_labels() = EngineLabel(&l);
  for (auto& f : *files) *resp.add_files() = std::move(f);
  return resp;
}

base::Result<ev1::GetReviewFileResponse> StudioService::GetReviewFile(
    const base::Context& ctx, const ev1::GetReviewFileRequest& req) {
  auto frame = WithOrganization(ctx);
  if (!frame) return base::Fail(std::move(frame.error()));
  auto file = DatasetFile(frame->ctx, frame->org, req.dataset_id(), req.file_id());
  if (!file) return base::Fail(std::move(file.error()));
  // Without an address there is nothing to download. This gets its own error before the
  // annotations are read, so the caller can tell it from a failed download.
  if (file->url().empty()) {
    return base::Fail(
        Failed(base::Code::kFailedPrecondition, "image_not_ready", "the image is not ready"));
  }
  auto annotations = FileAnnotations(frame->ctx, frame->org, file->id());
  if (!annotations) return base::Fail(std::move(annotations.error()));
  // The limit is 64 << 20, which is 67,108,864 bytes. The read holds the whole image in memory.
  auto image = ReadPicture(frame->ctx, frame->org.cloud, file->url(), kMaxFileBytes);
  if (!image) {
    // Whatever went wrong in the download, the caller sees this one message and code; the cause in
    // image.error() is dropped.
    return base::Fail(base::Error::Rpc(base::Code::kUnavailable, "the image could not be read"));
  }
  ev1::GetReviewFileResponse resp;
  *resp.mutable_file() = EngineReviewFile(*file);
  for (auto& a : *annotations) *resp.add_annotations() = std::move(a);
  resp.set_image(std::move(image->bytes));
  // The type comes from the downloaded bytes, while width and height come from the cloud's record
  // of the file and are not measured on the image.
  resp.set_image_type(std::move(image->type));
  resp.set_width(file->width());
  resp.set_height(file->height());
  return resp;
}

base::Result<ev1::SegmentAtPointResponse> StudioService::SegmentAtPoint(
    const base::Context& ctx, const ev1::SegmentAtPointRequest& req) {
  auto frame = WithOrganization(ctx);
  if (!frame) return base::Fail(std::move(frame.error()));
  cv1::SegmentAtPointRequest seg;
  seg.set_organization_id(frame->org.organization);
  seg.set_dataset_id(req.dataset_id());
  seg.set_asset_id(req.file_id());
  for (const auto& c : req.clicks()) {
    cv1::PointPrompt* p = seg.add_points();
    p->set_x(c.x());
    p->set_y(c.y());
    // Positive and negative clicks share one list and keep the order of the request; the flag
    // alone sets them apart.
    p->set_negative(c.negative());
  }
  if (req.has_box()) *seg.mutable_box() = CloudBox(req.box());
  seg.set_request_id(req.request_id());
  auto answer = frame->org.automation.SegmentAtPoint(frame->ctx, seg);
  if (!answer) return base::Fail(std::move(answer.error()));
  ev1::SegmentAtPointResponse resp;
  // Finding no object is a success with an empty response, so callers must test for the polygon
  // before they use it.
  if (!answer->has_object()) return resp;
  const cv1::SegmentedObject& object = answer->object();
  resp.mutable_polygon()->mutable_points()->CopyFrom(object.polygon().points());
  *resp.mutable_box() = EngineBox(object.bounding_box());
  resp.set_confidence(object.confidence());
  return resp;
}

base::Result<ev1::SaveReviewResponse> StudioService::SaveReview(const base::Context& ctx,
                                                                const ev1::SaveReviewRequest& req) {
  auto frame = WithOrganization(ctx);
  if (!frame) return base::Fail(std::move(frame.error()));
  const account::OrgStudio& org = frame->org;
  // Besides finding the file, this makes sure it belongs to the dataset before its id is used for
  // any write.
  auto file = DatasetFile(frame->ctx, org, req.dataset_id(), req.file_id());
  if (!file) return base::Fail(std::move(file.error()));
  // This one list serves both the check of the changed ids and the choice of deletions to send.
  auto existing = CloudAnnotations(frame->ctx, org, req.file_id());
  if (!existing) return base::Fail(std::move(existing.error()));
  if (auto checked = CheckChanges(*existing, req); !checked) {
    return base::Fail(std::move(checked.error()));
  }
  if (auto saved = SaveAnnotations(frame->ctx, org, req.file_id(), *existing, req); !saved) {
    return base::Fail(std::move(saved.error()));
  }
  // An unspecified status means that the review status stays as it is. The status is written after
  // the annotations, so a save that fails among them does not mark the file with the new status.
  if (req.status() != ev1::REVIEW_STATUS_UNSPECIFIED) {
    cv1::BatchUpdateAssetReviewStatusRequest status;
    status.set_organization_id(org.organization);
    status.set_dataset_id(req.dataset_id());
    status.add_asset_ids(req.file_id());
    status.set_review_status(static_cast<cv1::AssetReviewStatus>(req.status()));
    if (auto done = org.datasets.BatchUpdateAssetReviewStatus(frame->ctx, status); !done) {
      return base::Fail(std::move(done.error()));
    }
  }
  // The file and its annotations are read again, because the answers to the writes are not kept.
  // New annotations reach the caller with their cloud ids only through this second read.
  auto now = DatasetFile(frame->ctx, org, req.dataset_id(), req.file_id());
  if (!now) return base::Fail(std::move(now.error()));
  auto annotations = FileAnnotations(frame->ctx, org, req.file_id());
  if (!annotations) return base::Fail(std::move(annotations.error()));
  ev1::SaveReviewResponse resp;
  *resp.mutable_file() = EngineReviewFile(*now);
  for (auto& a : *annotations) *resp.add_annotations() = std::move(a);
  return resp;
}

}  // namespace ostrel::engine::studio

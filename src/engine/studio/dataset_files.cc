/*
 * Lists a dataset's files, changes or re-reads a selection of them, reads and edits the pages of a
 * document, and opens a local copy of one file. Each procedure first takes a frame from
 * WithOrganization and makes its cloud calls with the frame's context and organization. Listing
 * converts one page of assets and then adds annotations and thumbnails by position, so the
 * response's files must keep the order of the assets. Changes and re-reading estimates first
 * resolve the selection to a full list of ids and then work through it in batches, while
 * re-reading itself goes file by file. Progress of a change is streamed as one running event whose
 * counters grow.
 */
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/uuid.h"
#include "cloud/pages.h"
#include "cloud/readings.h"
#include "cloud/transfer.h"
#include "engine/errors.h"
#include "engine/studio/datasets.h"
#include "engine/studio/opened_file.h"
#include "engine/studio/pictures.h"
#include "engine/studio/review.h"
#include "engine/studio/studio_service.h"

namespace ostrel::engine::studio {

namespace ev1 = ostrel::engine::v1;
namespace cv1 = ostrel::v1;

namespace {

// Files per listed page.
constexpr int kFilesPage = 50;
// Files per change request.
constexpr size_t kChangeBatch = 100;
// Files per re-reading estimate.
constexpr size_t kRetryPreviewLimit = 1000;
// Pages per listed page of a document.
constexpr int kDocumentPagesPage = 10;

// The media type is matched case-sensitively by prefix, except for PDF, which must match exactly.
// So "image/png" is an image, while "text/plain", an empty type or "application/pdf" followed by
// parameters is a document.
ev1::FileKind FileKind(const std::string& media_type) {
  if (media_type.starts_with("image/")) return ev1::FILE_KIND_IMAGE;
  if (media_type == "application/pdf") return ev1::FILE_KIND_PDF;
  if (media_type.starts_with("audio/")) return ev1::FILE_KIND_AUDIO;
  return ev1::FILE_KIND_DOCUMENT;
}

// A null filter leaves the filter fields unset and the query covers the whole dataset.
// ListDatasetFiles uses it for one page and SelectedFiles for all pages, so a selection by filter
// picks the files that the same filter lists.
cv1::ListAssetsRequest AssetQuery(const std::string& dataset_id, const ev1::FileFilter* filter,
                                  const cv1::PaginationRequest& page,
                                  const account::OrgStudio& org) {
  cv1::ListAssetsRequest req;
  req.set_organization_id(org.organization);
  req.set_dataset_id(dataset_id);
  *req.mutable_pagination() = page;
  if (filter != nullptr) {
    req.mutable_label_ids()->CopyFrom(filter->label_ids());
    // The cast carries the number over unchanged, so the engine's and the cloud's enums must give
    // the same number to the same meaning. The same holds for the review statuses below and for
    // the reading status in EngineFile.
    req.set_has_annotations(static_cast<cv1::AssetAnnotationPresence>(filter->annotations()));
    for (int s : filter->statuses()) {
      req.add_review_statuses(static_cast<cv1::AssetReviewStatus>(s));
    }
    req.set_name_query(filter->name_query());
  }
  return req;
}

// Fills what the asset itself tells. Annotations and thumbnails stay empty here; ListDatasetFiles
// adds them afterwards for image datasets.
ev1::DatasetFile EngineFile(const cv1::Asset& a) {
  ev1::DatasetFile out;
  *out.mutable_file() = EngineReviewFile(a);
  out.set_kind(FileKind(a.mime_type()));
  out.set_width(a.width());
  out.set_height(a.height());
  out.set_page_count(a.page_count());
  out.set_reading_status(static_cast<ev1::ReadingStatus>(a.text_extraction_status()));
  out.set_size_bytes(a.size_bytes());
  // Without an upload time the field stays unset instead of showing the start of the Unix epoch as
  // a real date.
  if (a.has_uploaded_at()) out.set_created_at_ms(cloud::UnixMillis(a.uploaded_at()));
  return out;
}

// Reads the annotations of a whole listed page with one request and hands each to its file.
// Requires resp.files(i) to be made from assets[i], since the index found in one is used in the
// other.
base::Status ReadAnnotations(const base::Context& ctx, const account::OrgStudio& org,
                             const std::string& dataset_id, const std::vector<cv1::Asset>& assets,
                             ev1::ListDatasetFilesResponse& resp) {
  cv1::ListAssetAnnotationsRequest req;
  req.set_organization_id(org.organization);
  req.set_dataset_id(dataset_id);
  for (const auto& a : assets) req.add_asset_ids(a.id());
  auto answer = org.datasets.ListAssetAnnotations(ctx, req);
  if (!answer) return base::Fail(std::move(answer.error()));
  for (const auto& annotation : answer->annotations()) {
    // The answer is one flat list, so the owner is looked up by id for each annotation. A page
    // holds at most the requested 50 files, which keeps the plain search short. An annotation
    // whose asset is not on the page is dropped.
    for (size_t i = 0; i < assets.size(); ++i) {
      if (assets[i].id() == annotation.asset_id()) {
        *resp.mutable_files(static_cast<int>(i))->add_annotations() = EngineAnnotation(annotation);
        break;
      }
    }
  }
  return {};
}

// Adds thumbnails where they can be had. It returns nothing, because a picture that cannot be read
// leaves its file without a thumbnail and does not fail the listing. As in ReadAnnotations, the
// response's files must stand in the order of the assets.
void ReadThumbnailsInto(const base::Context& ctx, const account::OrgStudio& org,
                        const std::vector<cv1::Asset>& assets,
                        ev1::ListDatasetFilesResponse& resp) {
  std::vector<ThumbnailSource> sources;
  // places[k] is the index in the response of the file behind sources[k]. With files image, PDF,
  // image, the sources are the first and the third, and places is {0, 2}.
  std::vector<int> places;
  for (size_t i = 0; i < assets.size(); ++i) {
    const cv1::Asset& a = assets[i];
    // An image without a thumbnail of its own is read from its full address; one with neither
    // address is skipped below.
    const std::string& address = a.thumbnail_url().empty() ? a.url() : a.thumbnail_url();
    if (FileKind(a.mime_type()) != ev1::FILE_KIND_IMAGE || address.empty()) continue;
    sources.push_back({.file_id = a.id(), .address = address});
    places.push_back(static_cast<int>(i));
  }
  auto thumbs = ReadThumbnails(ctx, org.cloud, sources);
  // The results line up with the sources, not with the files, so places leads back to the right
  // file. An empty result is passed over.
  for (size_t i = 0; i < thumbs.size(); ++i) {
    if (!thumbs[i]) continue;
    ev1::DatasetFile* file = resp.mutable_files(places[i]);
    file->set_thumbnail(std::move(thumbs[i]->bytes));
    file->set_thumbnail_type(std::move(thumbs[i]->type));
  }
}

// The ids that the request's selection names: a filter's files, all pages; the ids as given;
// none without either.
template <typename Req>
base::Result<std::vector<std::string>> SelectedFiles(const base::Context& ctx,
                                                     const account::OrgStudio& org,
                                                     const Req& req) {
  // Ids are looked at first and are taken as they come, with repeats and without asking the cloud
  // whether they exist.
  if (req.has_ids())
    return std::vector<std::string>(req.ids().ids().begin(), req.ids().ids().end());
  // A request that selects nothing yields no files rather than the whole dataset, so a delete
  // without a selection deletes nothing.
  if (!req.has_filter()) return std::vector<std::string>{};
  // All pages are read before the caller changes the first file. Changing while paging could move
  // files in or out of the filter, for example when a filter on pending files is used to approve
  // them, and later pages would then skip some.
  auto assets = cloud::AllPages<cv1::Asset>(
      0, [&](const cv1::PaginationRequest& page) -> base::Result<cloud::Page<cv1::Asset>> {
        auto resp =
            org.datasets.ListAssets(ctx, AssetQuery(req.dataset_id(), &req.filter(), page, org));
        if (!resp) return base::Fail(std::move(resp.error()));
        return cloud::Page<cv1::Asset>::Take(resp->mutable_assets(), resp->pagination());
      });
  if (!assets) return base::Fail(std::move(assets.error()));
  std::vector<std::string> ids;
  ids.reserve(assets->size());
  for (const auto& a : *assets) ids.push_back(a.id());
  return ids;
}

// Applies one action to one batch with a single cloud request. The caller sees one result for the
// whole batch and cannot tell which of its files were at fault.
base::Status ChangeFiles(const base::Context& ctx, const account::OrgStudio& org,
                         const std::string& dataset_id, std::span<const std::string> ids,
                         ev1::FileAction action) {
  // Deleting has a request of its own; the other actions handled here are changes of the review
  // status.
  if (action == ev1::FILE_ACTION_DELETE) {
    cv1::BatchDeleteAssetsRequest req;
    req.set_organization_id(org.organization);
    req.set_dataset_id(dataset_id);
    for (const auto& id : ids) req.add_asset_ids(id);
    auto done = org.datasets.BatchDeleteAssets(ctx, req);
    if (!done) return base::Fail(std::move(done.error()));
    return {};
  }
  cv1::BatchUpdateAssetReviewStatusRequest req;
  req.set_organization_id(org.organization);
  req.set_dataset_id(dataset_id);
  for (const auto& id : ids) req.add_asset_ids(id);
  // FILE_ACTION_RETRY_READING does not come this way: UpdateDatasetFiles hands it to RetryReading
  // before any batch is made.
  switch (action) {
    case ev1::FILE_ACTION_APPROVE:
      req.set_review_status(cv1::ASSET_REVIEW_STATUS_APPROVED);
      break;
    case ev1::FILE_ACTION_REJECT:
      req.set_review_status(cv1::ASSET_REVIEW_STATUS_REJECTED);
      break;
    case ev1::FILE_ACTION_TO_REVIEW:
      req.set_review_status(cv1::ASSET_REVIEW_STATUS_PENDING_REVIEW);
      break;
    default:
      break;
  }
  auto done = org.datasets.BatchUpdateAssetReviewStatus(ctx, req);
  if (!done) return base::Fail(std::move(done.error()));
  return {};
}

// Asks for a new reading of each file with its own request and sends the event after each one. The
// event arrives with its total set and its counters at zero, and is the same message throughout,
// so its counts add up.
base::Status RetryReading(const base::Context& ctx, const account::OrgStudio& org,
                          const ev1::UpdateDatasetFilesRequest& req,
                          const std::vector<std::string>& ids,
                          ev1::UpdateDatasetFilesResponse& event,
                          rpc::ServerStream<ev1::UpdateDatasetFilesResponse>& stream) {
  // Validation has made sure the request id is a UUID.
  auto space = base::Uuid::Parse(req.request_id());
  // The parsed UUID is the namespace from which the id of each file's request is derived. A
  // name-based UUID depends only on the namespace and the name, so the same request id and file
  // give the same result, while two files of one request get different ones.
  if (!space) return base::Fail(std::move(space.error()));
  for (const auto& id : ids) {
    cv1::RetryOcrJobRequest retry;
    retry.set_organization_id(org.organization);
    retry.set_dataset_id(req.dataset_id());
    retry.set_asset_id(id);
    // The same request sent again repeats the same per-file ids, so the cloud runs each once.
    retry.set_request_id(base::Uuid::NewSha1(*space, id).String());
    auto done = org.automation.RetryOcrJob(ctx, retry);
    if (!done) {
      // When the call itself has ended, its status is returned and the file is not counted as
      // failed. Without this check the loop would go on through the remaining ids and log a
      // warning for each.
      if (auto ended = ctx.Check(); !ended) return ended;
      base::LogWarn("document reading not retried", {{"file", id}, {"error", done.error()}});
      event.set_failed(event.failed() + 1);
    }
    // Done counts the files dealt with, failed ones included. For three files of which the second
    // fails, the events read done 1 failed 0, done 2 failed 1, done 3 failed 1, so done reaches
    // the total in any finished run.
    event.set_done(event.done() + 1);
    if (auto sent = stream.Send(event); !sent) return sent;
  }
  return {};
}

}  // namespace

// Returns one page of files. The dataset is read first, because its type decides whether
// annotations and thumbnails are fetched, and a failure to read it ends the call before anything
// is listed.
base::Result<ev1::ListDatasetFilesResponse> StudioService::ListDatasetFiles(
    const base::Context& ctx, const ev1::ListDatasetFilesRequest& req) {
  auto frame = WithOrganization(ctx);
  if (!frame) return base::Fail(std::move(frame.error()));
  const account::OrgStudio& org = frame->org;
  auto dataset = CloudDataset(frame->ctx, req.dataset_id(), org);
  if (!dataset) return base::Fail(std::move(dataset.error()));
  cv1::PaginationRequest page;
  page.set_cursor(req.cursor());
  page.set_limit(kFilesPage);
  auto listed = org.datasets.ListAssets(
      frame->ctx,
      AssetQuery(req.dataset_id(), req.has_filter() ? &req.filter() : nullptr, page, org));
  if (!listed) return base::Fail(std::move(listed.error()));

  ev1::ListDatasetFilesResponse resp;
  resp.set_next_cursor(listed->pagination().next_cursor());
  // The total is set only when the cloud gave one, so an unknown total is not shown as zero files.
  if (listed->pagination().has_total_count()) {
    resp.set_total_count(listed->pagination().total_count());
  }
  // This vector fixes the order that the response's files share; ReadAnnotations and
  // ReadThumbnailsInto both depend on it. Do not sort or filter one without the other.
  std::vector<cv1::Asset> assets(listed->assets().begin(), listed->assets().end());
  for (const auto& a : assets) *resp.add_files() = EngineFile(a);
  // Only image datasets carry annotations and thumbnails here. An empty page is skipped too, as
  // there would be no asset to ask about.
  if (!assets.empty() && dataset->dataset().type() == cv1::DATASET_TYPE_IMAGE) {
    // Unlike a missing thumbnail, a failure here fails the listing: files shown without their
    // annotations would look unannotated.
    if (auto read = ReadAnnotations(frame->ctx, org, req.dataset_id(), assets, resp); !read) {
      return base::Fail(std::move(read.error()));
    }
    ReadThumbnailsInto(frame->ctx, org, assets, resp);
  }
  return resp;
}

// Streams the progress of one action over the selected files. A batch that fails is counted and
// the rest goes on, so an OK status does not mean that all files were changed; the failed count
// tells that.
base::Status StudioService::UpdateDatasetFiles(
    const base::Context& ctx, const ev1::UpdateDatasetFilesRequest& req,
    rpc::ServerStream<ev1::UpdateDatasetFilesResponse>& stream) {
  auto frame = WithOrganization(ctx);
  if (!frame) return base::Fail(std::move(frame.error()));
  const account::OrgStudio& org = frame->org;
  auto ids = SelectedFiles(frame->ctx, org, req);
  if (!ids) return base::Fail(std::move(ids.error()));
  ev1::UpdateDatasetFilesResponse event;
  event.set_total(static_cast<int32_t>(ids->size()));
  // Sent before any work, so the caller knows the total at once. For an empty selection this is
  // the only event, and the call then ends with success.
  if (auto sent = stream.Send(event); !sent) return sent;
  if (req.action() == ev1::FILE_ACTION_RETRY_READING) {
    return RetryReading(frame->ctx, org, req, *ids, event, stream);
  }
  // With 250 ids the batches start at 0, 100 and 200 and hold 100, 100 and 50 files.
  for (size_t at = 0; at < ids->size(); at += kChangeBatch) {
    // The span points into ids without copying, so the vector must not change while the loop runs.
    std::span<const std::string> batch(ids->data() + at, std::min(kChangeBatch, ids->size() - at));
    auto changed = ChangeFiles(frame->ctx, org, req.dataset_id(), batch, req.action());
    if (!changed) {
      // An ended call stops here with its own status. Batches sent before stay changed, as nothing
      // is rolled back.
      if (auto ended = frame->ctx.Check(); !ended) return ended;
      base::LogWarn("dataset files not changed", {{"dataset", req.dataset_id()},
                                                  {"count", static_cast<int64_t>(batch.size())},
                                                  {"error", changed.error()}});
      // The whole batch counts as failed, since ChangeFiles reports no single files. It is added
      // to done as well, as in RetryReading.
      event.set_failed(event.failed() + static_cast<int32_t>(batch.size()));
    }
    event.set_done(event.done() + static_cast<int32_t>(batch.size()));
    if (auto sent = stream.Send(event); !sent) return sent;
  }
  return {};
}

// Estimates what re-reading the selection would take, using the same SelectedFiles as the action
// itself. One failing part fails the whole estimate, because a partial sum would understate the
// cost.
base::Result<ev1::PreviewRetryReadingResponse> StudioService::PreviewRetryReading(
    const base::Context& ctx, const ev1::PreviewRetryReadingRequest& req) {
  auto frame = WithOrganization(ctx);
  if (!frame) return base::Fail(std::move(frame.error()));
  const account::OrgStudio& org = frame->org;
  auto ids = SelectedFiles(frame->ctx, org, req);
  if (!ids) return base::Fail(std::move(ids.error()));
  ev1::PreviewRetryReadingResponse resp;
  // The estimate is asked for in parts and summed: 2500 ids give requests for 1000, 1000 and 500
  // files. An empty selection asks nothing and returns zeros.
  for (size_t at = 0; at < ids->size(); at += kRetryPreviewLimit) {
    cv1::PreviewRetryOcrRequest preview;
    preview.set_organization_id(org.organization);
    preview.set_dataset_id(req.dataset_id());
    size_t end = std::min(ids->size(), at + kRetryPreviewLimit);
    for (size_t i = at; i < end; ++i) preview.add_asset_ids((*ids)[i]);
    auto answer = org.automation.PreviewRetryOcr(frame->ctx, preview);
    if (!answer) return base::Fail(std::move(answer.error()));
    resp.set_file_count(resp.file_count() + answer->asset_count());
    resp.set_credit_units(resp.credit_units() + answer->estimated_credit_units());
  }
  return resp;
}

// Returns one page of the listing, with up to 10 document pages. The caller passes next_cursor
// back as the cursor to go on.
base::Result<ev1::ListDocumentPagesResponse> StudioService::ListDocumentPages(
    const base::Context& ctx, const ev1::ListDocumentPagesRequest& req) {
  auto frame = WithOrganization(ctx);
  if (!frame) return base::Fail(std::move(frame.error()));
  cv1::ListDocumentPagesRequest list;
  list.set_organization_id(frame->org.organization);
  list.set_dataset_id(req.dataset_id());
  list.set_asset_id(req.file_id());
  list.mutable_pagination()->set_cursor(req.cursor());
  list.mutable_pagination()->set_limit(kDocumentPagesPage);
  auto answer = frame->org.automation.ListDocumentPages(frame->ctx, list);
  if (!answer) return base::Fail(std::move(answer.error()));
  ev1::ListDocumentPagesResponse resp;
  for (const auto& p : answer->pages()) {
    ev1::DocumentPage* page = resp.add_pages();
    page->set_index(p.page_index());
    page->set_markdown(p.markdown());
  }
  resp.set_next_cursor(answer->pagination().next_cursor());
  return resp;
}

base::Result<ev1::UpdateDocumentPageResponse> StudioService::UpdateDocumentPage(
    const base::Context& ctx, const ev1::UpdateDocumentPageRequest& req) {
  auto frame = WithOrganization(ctx);
  if (!frame) return base::Fail(std::move(frame.error()));
  cv1::UpdateDocumentPageRequest update;
  update.set_organization_id(frame->org.organization);
  update.set_dataset_id(req.dataset_id());
  update.set_asset_id(req.file_id());
  update.set_page_index(req.index());
  update.set_markdown(req.markdown());
  auto answer = frame->org.automation.UpdateDocumentPage(frame->ctx, update);
  if (!answer) return base::Fail(std::move(answer.error()));
  ev1::UpdateDocumentPageResponse resp;
  // The page is filled from the cloud's answer and not from the request, so the caller sees the
  // text as the cloud reports it after the change.
  resp.mutable_page()->set_index(answer->page().page_index());
  resp.mutable_page()->set_markdown(answer->page().markdown());
  return resp;
}

// Looks up the file, fetches its bytes into memory with kMaxFileBytes as the limit, writes them to
// a local copy and returns that copy's path. Nothing is written unless the whole fetch succeeded.
base::Result<ev1::OpenDatasetFileResponse> StudioService::OpenDatasetFile(
    const base::Context& ctx, const ev1::OpenDatasetFileRequest& req) {
  auto frame = WithOrganization(ctx);
  if (!frame) return base::Fail(std::move(frame.error()));
  auto file = DatasetFile(frame->ctx, frame->org, req.dataset_id(), req.file_id());
  if (!file) return base::Fail(std::move(file.error()));
  auto bytes = cloud::Fetch(frame->ctx, frame->org.cloud, file->url(), kMaxFileBytes);
  if (!bytes) return base::Fail(CloudFailure(ctx, bytes.error()));
  // The folder is named by the request's id, which validation has checked is a UUID, never by
  // what the cloud answered.
  std::string name =
      OpenedName(file->name(), req.file_id(), file->mime_type(), MediaTypeTable::System());
  auto path = WriteOpenedCopy(opened(), req.file_id(), name, *bytes);
  // A failed write is a fault on this machine, so it is reported as Internal, while a failed fetch
  // goes through CloudFailure.
  if (!path) return base::Fail(Internal(path.error()));
  ev1::OpenDatasetFileResponse resp;
  resp.set_path(std::move(*path));
  return resp;
}

}  // namespace ostrel::engine::studio

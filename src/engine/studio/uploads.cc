// AddDatasetFiles: picked files and folders to a dataset, four at a time, one event per change
// of a file's state with the running totals.
#include "engine/studio/uploads.h"

#include <array>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/log.h"
#include "base/task_group.h"
#include "cloud/errors.h"
#include "cloud/transfer.h"
#include "engine/studio/datasets.h"
#include "engine/studio/expand_paths.h"
#include "engine/studio/studio_service.h"
#include "studio/upload.h"

namespace ostrel::engine::studio {

namespace ev1 = ostrel::engine::v1;
namespace cv1 = ostrel::v1;

namespace {

// The cloud's codes for files it cannot read that the app knows by name.
constexpr std::array<std::string_view, 5> kInvalidFileCodes = {
    "invalid_image", "invalid_pdf", "invalid_audio", "invalid_document", "too_many_pages"};

// One stream's events: counted, copied with the totals, and sent one at a time. After the
// first failed send nothing more is sent, but counting goes on.
class UploadProgress {
 public:
  UploadProgress(rpc::ServerStream<ev1::AddDatasetFilesResponse>& stream, int32_t total)
      : stream_(stream) {
    totals_.set_total(total);
  }

  void Send(const std::string& path, ev1::UploadState state, const std::string& file_id = "",
            const std::string& reason = "") {
    std::lock_guard lock(mu_);
    if (state == ev1::UPLOAD_STATE_ADDED) totals_.set_added(totals_.added() + 1);
    if (state == ev1::UPLOAD_STATE_SKIPPED) totals_.set_skipped(totals_.skipped() + 1);
    if (state == ev1::UPLOAD_STATE_FAILED) totals_.set_failed(totals_.failed() + 1);
    if (err_) return;
    ev1::AddDatasetFilesResponse event = totals_;
    event.set_path(path);
    event.set_name(path.substr(path.rfind('/') + 1));
    event.set_state(state);
    event.set_file_id(file_id);
    event.set_reason(reason);
    if (auto sent = stream_.Send(event); !sent) err_ = std::move(sent.error());
  }

  std::optional<base::Error> err() {
    std::lock_guard lock(mu_);
    return err_;
  }

 private:
  rpc::ServerStream<ev1::AddDatasetFilesResponse>& stream_;
  std::mutex mu_;  // guards totals_, err_ and the stream
  ev1::AddDatasetFilesResponse totals_;
  std::optional<base::Error> err_;
};

}  // namespace

UploadOutcome UploadOutcomeOf(const base::Error& error) {
  constexpr auto kFailed = ev1::UPLOAD_STATE_FAILED;
  if (error.Is(ostrel::studio::kSkippedFile)) {
    return {ev1::UPLOAD_STATE_SKIPPED, std::string(ostrel::studio::SkipReason(error))};
  }
  if (error.Is(cloud::kErrInvalidFile)) {
    std::string code = cloud::InvalidFileCode(error);
    for (std::string_view known : kInvalidFileCodes) {
      if (code == known) return {kFailed, code};
    }
    return {kFailed, "invalid_file"};
  }
  static const std::array<std::pair<const base::ErrorKind*, const char*>, 6> kinds = {{
      {&cloud::kErrFileTooLarge, "too_large"},
      {&cloud::kErrFileType, "unsupported_type"},
      {&cloud::kErrStorageLimit, "storage_limit"},
      {&cloud::kErrStorageUnmeasured, "storage_unmeasured"},
      {&cloud::kErrUploadBusy, "busy"},
      {&cloud::kErrSignedOut, "signed_out"},
  }};
  for (const auto& [kind, reason] : kinds) {
    if (error.Is(*kind)) return {kFailed, reason};
  }
  switch (error.code().value_or(base::Code::kOk)) {
    case base::Code::kNotFound:
      return {kFailed, "not_found"};
    case base::Code::kPermissionDenied:
      return {kFailed, "permission_denied"};
    case base::Code::kUnauthenticated:
      return {kFailed, "signed_out"};
    default:
      return {kFailed, "upload_failed"};
  }
}

base::Status StudioService::AddDatasetFiles(
    const base::Context& ctx, const ev1::AddDatasetFilesRequest& req,
    rpc::ServerStream<ev1::AddDatasetFilesResponse>& stream) {
  for (const std::string& path : req.paths()) {
    if (!path.starts_with('/')) {
      return base::Fail(
          base::Error::Rpc(base::Code::kInvalidArgument, "every path must be absolute"));
    }
  }
  auto frame = WithOrganization(ctx);
  if (!frame) return base::Fail(std::move(frame.error()));
  const account::OrgStudio& org = frame->org;
  auto got = CloudDataset(frame->ctx, req.dataset_id(), org);
  if (!got) return base::Fail(std::move(got.error()));
  const cv1::Dataset& dataset = got->dataset();

  ExpandedPaths found = ExpandPaths({req.paths().begin(), req.paths().end()});
  UploadProgress progress(stream,
                          static_cast<int32_t>(found.files.size() + found.unreadable.size()));
  for (const std::string& path : found.unreadable) {
    progress.Send(path, ev1::UPLOAD_STATE_SKIPPED, "", "unreadable");
  }
  for (const std::string& path : found.files) progress.Send(path, ev1::UPLOAD_STATE_QUEUED);

  {
    // Files start in the order found; once the client has gone, those not started are skipped.
    base::TaskGroup group(frame->ctx, kParallelUploads);
    for (const std::string& path : found.files) {
      // A file that does not go is reported; it is no reason to stop the others.
      group.Go([&](const base::Context& c) -> base::Status {
        progress.Send(path, ev1::UPLOAD_STATE_UPLOADING);
        auto asset = ostrel::studio::UploadFile(c, org.cloud, dataset, path);
        // The client has gone: what is in flight is not reported.
        if (ctx.Done()) return {};
        if (asset) {
          progress.Send(path, ev1::UPLOAD_STATE_ADDED, asset->id());
          return {};
        }
        UploadOutcome outcome = UploadOutcomeOf(asset.error());
        base::LogWarn("dataset file not uploaded",
                      {{"dataset", dataset.id()}, {"failure_code", outcome.reason}});
        progress.Send(path, outcome.state, "", outcome.reason);
        return {};
      });
    }
    (void)group.Wait();
  }
  if (auto ended = ctx.Err()) return base::Fail(std::move(*ended));
  if (auto failed = progress.err()) return base::Fail(std::move(*failed));
  return {};
}

}  // namespace ostrel::engine::studio

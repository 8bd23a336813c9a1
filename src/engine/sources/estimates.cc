// The estimates shown before a folder becomes a source or files join a dataset, and the pages
// of cloud-storage documents.
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "cloud/objects.h"
#include "engine/errors.h"
#include "engine/sources/cloud_messages.h"
#include "engine/sources/folders.h"
#include "engine/sources/sources_service.h"

namespace ostrel::engine::sources {

namespace ev1 = ostrel::engine::v1;
namespace cv1 = ostrel::v1;
namespace cv2 = ostrel::v2;

namespace {

// Sums of 32-bit counts wrap as the cloud's int32 fields would, without overflowing.
int32_t Add32(int32_t a, int32_t b) {
  // Adding as uint32_t is defined modulo 2^32, where signed overflow would be undefined:
  // 2147483647 + 1 comes out as -2147483648.
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

// The work of one file, or of every file of a folder, as the folder's walk finds them.
base::Result<std::vector<index::FileWork>> CountPath(const base::Context& ctx,
                                                     const index::Index& index,
                                                     const std::string& path) {
  // The null argument stands where a progress callback would go. Of the walk's result only the
  // work list is passed on; its list of skipped files is dropped.
  auto counted = index.CountFolder(ctx, path, nullptr);
  if (!counted) return base::Fail(std::move(counted.error()));
  return std::move(counted->files);
}

}  // namespace

// Whichever lookup fails, the caller gets Unauthenticated with its own refusal text, and the
// underlying error survives only as the cause.
base::Result<std::pair<std::string, std::shared_ptr<index::Index>>> SourcesService::SignedIn(
    const base::Context& ctx, std::string_view refusal) {
  auto organization = options_.accounts->SignedInOrganization(ctx);
  // Without an organization the index is not looked up; the organization's error takes its place,
  // so the single check below covers both failures.
  auto index = organization
                   ? Current(ctx)
                   : base::Result<std::shared_ptr<index::Index>>(base::Fail(organization.error()));
  if (!index) {
    return base::Fail(base::Error::Rpc(base::Code::kUnauthenticated, std::string(refusal))
                          .CausedBy(index.error()));
  }
  return std::pair(std::move(*organization), std::move(*index));
}

base::Result<ev1::EstimateFolderResponse> SourcesService::EstimateFolderOf(
    const base::Context& ctx, const std::string& path, const EstimateProgress& progress) {
  // Checked before the sign-in, so an unusable path is reported as such to a signed-out person
  // too.
  if (auto s = CheckFolder(path); !s) return base::Fail(std::move(s.error()));
  auto signed_in = SignedIn(ctx, "sign in with your Ostrel AI account to add folders");
  if (!signed_in) return base::Fail(std::move(signed_in.error()));
  // These names refer into signed_in, whose shared_ptr keeps the index alive for the whole walk.
  const auto& [organization, local] = *signed_in;
  int found = 0;
  std::optional<base::Error> progress_failed;
  // The callback returns nothing, so it cannot hand a failed progress call to the walk. The first
  // failure is kept until the walk returns; later calls still update found but report no more
  // progress.
  auto counted = local->CountFolder(ctx, path, [&](int done, int total) {
    found = total;
    if (progress_failed) return;
    if (auto s = progress(done, total); !s) progress_failed = std::move(s.error());
  });
  if (!counted) return base::Fail(std::move(counted.error()));
  // The walk's own error takes precedence over a progress error. After either one the cloud is not
  // asked for an estimate.
  if (progress_failed) return base::Fail(std::move(*progress_failed));

  std::vector<cv2::ObjectWork> work;
  work.reserve(counted->files.size());
  for (const index::FileWork& f : counted->files) {
    cv2::ObjectWork& w = work.emplace_back();
    w.set_id(f.file_id);
    w.set_pages(f.pages);
    w.set_ocr_pages(f.ocr_pages);
    w.set_audio_minutes(f.audio_minutes);
  }
  auto estimate = cloud::Objects(options_.accounts->cloud(), organization).Estimate(ctx, work);
  if (!estimate) return base::Fail(std::move(estimate.error()));

  ev1::EstimateFolderResponse resp;
  // Here counted_files is the size of the work list, while the progress messages of EstimateFolder
  // put the walk's running done count in the same field.
  resp.set_counted_files(static_cast<uint32_t>(counted->files.size()));
  resp.set_found_files(static_cast<uint32_t>(found));
  // The call can succeed without an estimate. The field then stays unset, and the counts and the
  // skipped files still go out.
  if (*estimate) *resp.mutable_estimate() = IndexEstimateOf(**estimate);
  for (const index::SkippedFiles& s : counted->skipped) {
    ev1::SkippedFiles* out = resp.add_skipped();
    out->set_reason(s.reason);
    out->set_extension(s.extension);
    out->set_files(static_cast<uint32_t>(s.files));
    for (const std::string& e : s.examples) out->add_examples(e);
  }
  return resp;
}

// Streams throttled progress messages holding only the two counts, then one last message with the
// estimate and the skipped files. A failure ends the stream with its status instead of that last
// message.
base::Status SourcesService::EstimateFolder(
    const base::Context& ctx, const ev1::EstimateFolderRequest& req,
    rpc::ServerStream<ev1::EstimateFolderResponse>& stream) {
  // Empty until a message has been sent, so the first progress call goes out at once.
  std::optional<std::chrono::steady_clock::time_point> last_sent;
  // With a gap of 250 ms, calls at 0, 100 and 260 ms send the first and the third: the second
  // comes too early, and the gap is measured from the last message sent, not from the last call.
  auto progress = [&](int done, int found) -> base::Status {
    auto now = std::chrono::steady_clock::now();
    // The last file's message always goes out.
    if (last_sent && now - *last_sent < kEstimateProgressInterval && done < found) return {};
    last_sent = now;
    ev1::EstimateFolderResponse m;
    m.set_counted_files(static_cast<uint32_t>(done));
    m.set_found_files(static_cast<uint32_t>(found));
    return stream.Send(m);
  };
  auto estimate = EstimateFolderOf(ctx, req.path(), progress);
  if (!estimate) return base::Fail(std::move(estimate.error()));
  return stream.Send(*estimate);
}

base::Result<ev1::EstimateFilesResponse> SourcesService::EstimateFiles(
    const base::Context& ctx, const ev1::EstimateFilesRequest& req) {
  // The whole list is checked before the sign-in and before any counting, so one relative path
  // refuses the request.
  for (const std::string& path : req.paths()) {
    if (!index::IsAbsolutePath(path)) {
      return base::Fail(
          base::Error::Rpc(base::Code::kInvalidArgument, "the files must be absolute paths"));
    }
  }
  auto signed_in = SignedIn(ctx, "sign in with your Ostrel AI account to estimate files");
  if (!signed_in) return base::Fail(std::move(signed_in.error()));
  const auto& [organization, local] = *signed_in;
  ev1::EstimateFilesResponse resp;
  // Without a dataset id the type check is skipped and the files are estimated as they are.
  if (!req.dataset_id().empty()) {
    cv1::GetDatasetRequest get;
    get.set_organization_id(organization);
    get.set_dataset_id(req.dataset_id());
    auto dataset = options_.accounts->cloud().Datasets().GetDataset(ctx, get);
    if (!dataset) return base::Fail(CloudFailure(ctx, dataset.error()));
    // Only document datasets are read by OCR and transcription.
    if (!dataset->has_dataset() || dataset->dataset().type() != cv1::DATASET_TYPE_DOCUMENT) {
      // An empty estimate, not an error: both counts stay at zero and no file is counted.
      return resp;
    }
  }
  // Fetched before the files are counted, so a failure here costs no walk.
  auto costs = options_.accounts->Costs(ctx);
  if (!costs) return base::Fail(CloudFailure(ctx, costs.error()));

  int32_t ocr_pages = 0;
  int32_t audio_minutes = 0;
  // Every path is counted on its own and added, so a path listed twice counts twice. One path that
  // fails ends the whole estimate.
  for (const std::string& path : req.paths()) {
    auto counted = CountPath(ctx, *local, path);
    if (!counted) return base::Fail(std::move(counted.error()));
    for (const index::FileWork& f : *counted) {
      ocr_pages = Add32(ocr_pages, f.ocr_pages);
      audio_minutes = Add32(audio_minutes, f.audio_minutes);
    }
  }
  resp.set_ocr_pages(ocr_pages);
  resp.set_audio_minutes(audio_minutes);
  // Without costs the page and minute counts are still returned and credit_units stays unset. At 2
  // units a page and 3 a minute, 10 pages and 5 minutes give 20 + 15 = 35.
  if (*costs) {
    resp.set_credit_units((*costs)->ocr_page_units() * ocr_pages +
                          (*costs)->audio_minute_units() * audio_minutes);
  }
  return resp;
}

base::Result<ev1::GetPageResponse> SourcesService::CloudPage(const base::Context& ctx,
                                                             const ev1::GetPageRequest& req) {
  auto organization = options_.accounts->SignedInOrganization(ctx);
  if (!organization) return base::Fail(std::move(organization.error()));
  const base::Error not_found = base::Error::Rpc(base::Code::kNotFound, "page not found");
  // Pages are numbered from 1 in the request and from 0 in the cloud call. Widening first lets
  // page 0 become -1, caught below, instead of wrapping; the upper bound keeps the later cast to
  // int32_t exact.
  int64_t page = static_cast<int64_t>(req.page()) - 1;
  if (page < 0 || page > std::numeric_limits<int32_t>::max()) return base::Fail(not_found);
  cv2::ReadCloudPagesRequest read;
  read.set_organization_id(*organization);
  // GetPage sends only ids accepted by IsCloudID here. The prefix must be present, since substr
  // throws when the id is shorter than it.
  read.set_document_id(req.file_id().substr(index::kCloudPrefix.size()));
  read.add_page_indices(static_cast<int32_t>(page));
  auto pages = options_.accounts->cloud().CloudSearch().ReadCloudPages(ctx, read);
  if (!pages) {
    // These three codes all become the same "page not found", with the cloud's error as the cause;
    // other errors pass through unchanged.
    auto code = pages.error().code();
    if (code == base::Code::kInvalidArgument || code == base::Code::kNotFound ||
        code == base::Code::kOutOfRange) {
      return base::Fail(not_found.CausedBy(pages.error()));
    }
    return base::Fail(std::move(pages.error()));
  }
  // A successful reply without pages also means not found, and this check makes the access to
  // pages(0) below valid.
  if (pages->pages().empty()) return base::Fail(not_found);
  ev1::GetPageResponse resp;
  resp.set_text(pages->pages(0).markdown());
  return resp;
}

}  // namespace ostrel::engine::sources

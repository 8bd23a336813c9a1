/*
 * Manages local folder sources in the current organization's index and serves their files, cards
 * and pages. Request handlers get the index through Current and turn its errors into RPC errors.
 * AddSource checks and stores a folder without scanning it; AcceptSource starts the first scan,
 * and ScanAll passes over sources still marked estimated. Scans run on detached threads under the
 * registry's scan context, so a handler returns before its scan ends and a failed scan shows only
 * in the log.
 */
#include "engine/sources/sources_service.h"

#include <cstdint>
#include <limits>
#include <thread>
#include <utility>

#include "base/log.h"
#include "engine/errors.h"
#include "engine/local_index.h"
#include "engine/sources/convert.h"
#include "engine/sources/folders.h"
#include "index/errors.h"

namespace ostrel::engine::sources {

namespace ev1 = ostrel::engine::v1;

namespace {

// Handlers also use this when there is no current index, with the lookup's error attached as the
// cause.
base::Error NotFound(std::string message) {
  return base::Error::Rpc(base::Code::kNotFound, std::move(message));
}

}  // namespace

base::Result<std::shared_ptr<index::Index>> SourcesService::Current(const base::Context& ctx) {
  auto index = options_.indexes->Current(ctx);
  if (!index) return base::Fail(std::move(index.error()));
  // The registry hands out a more general index type. One that is not a LocalIndex casts to null
  // and is reported as kErrNoLocalIndex.
  auto local = std::dynamic_pointer_cast<LocalIndex>(*index);
  if (!local) return base::Fail(kErrNoLocalIndex);
  return local->local();
}

void SourcesService::Scan(const std::shared_ptr<index::Index>& index,
                          const std::string& source_id) {
  // Taken before the thread starts, so the scan belongs to the registry's state at the time of the
  // call. It is not a request's context, so the scan can go on after the request is answered.
  base::Context scans = options_.indexes->ScanContext();
  // The thread is detached and may outlive the caller, so it captures its own copies of the index
  // pointer, the id and the context.
  std::thread([index, source_id, scans] {
    base::Status s = index->Scan(scans, source_id);
    // These endings are normal and go unlogged: success, any error once the context is done,
    // kErrScanning, and kErrNotFound for a source that is gone.
    if (s || scans.Done() || s.error().Is(index::kErrScanning) ||
        s.error().Is(index::kErrNotFound)) {
      return;
    }
    // Only a warning, as the folder may come back; RescanEvery tries accepted sources again at
    // each interval.
    if (s.error().Is(index::kErrUnavailable)) {
      base::LogWarn("source folder unavailable", {{"source", source_id}, {"error", s.error()}});
      return;
    }
    base::LogError("source scan failed", {{"source", source_id}, {"error", s.error()}});
  }).detach();
}

void SourcesService::ScanAll(const std::shared_ptr<index::Index>& index) {
  base::Context scans = options_.indexes->ScanContext();
  auto sources = index->Sources(scans);
  if (!sources) {
    // A sign-out or the stop ended the scans: nothing went wrong.
    if (scans.Done()) return;
    base::LogError("sources not listed", {{"error", sources.error()}});
    return;
  }
  for (const index::Source& s : *sources) {
    // An estimated source waits for AcceptSource. Each of the others gets a thread of its own, so
    // a slow folder does not hold up the next.
    if (!s.estimated) Scan(index, s.id);
  }
}

// Blocks its caller until the run context ends. It sleeps first, so the first round comes one
// interval after the call, and a round only starts scans without waiting for them.
void SourcesService::RescanEvery(std::chrono::milliseconds interval) {
  while (options_.run.SleepFor(interval)) {
    for (const auto& open : options_.indexes->All()) {
      if (auto local = std::dynamic_pointer_cast<LocalIndex>(open)) ScanAll(local->local());
    }
  }
}

base::Result<ev1::ListSourcesResponse> SourcesService::ListSources(const base::Context& ctx,
                                                                   const ev1::ListSourcesRequest&) {
  ev1::ListSourcesResponse resp;
  auto index = Current(ctx);
  if (!index) {
    // A signed-out person gets an empty list, not an error; other failures to find the index are
    // internal errors.
    if (account::NotSignedIn(index.error())) return resp;
    return base::Fail(Internal(index.error()));
  }
  auto sources = (*index)->Sources(ctx);
  if (!sources) return base::Fail(Internal(sources.error()));
  for (const index::Source& s : *sources) *resp.add_sources() = ToSource(s);
  return resp;
}

base::Result<std::shared_ptr<index::Index>> SourcesService::CheckNewSource(
    const base::Context& ctx, const std::string& path) {
  if (auto s = CheckFolder(path); !s) return base::Fail(std::move(s.error()));
  auto index = Current(ctx);
  if (!index) {
    return base::Fail(base::Error::Rpc(base::Code::kUnauthenticated,
                                       "sign in with your Ostrel AI account to add folders")
                          .CausedBy(index.error()));
  }
  auto sources = (*index)->Sources(ctx);
  if (!sources) return base::Fail(Internal(sources.error()));
  // The list includes sources not yet accepted, so a folder still waiting for acceptance blocks an
  // overlapping one too.
  if (auto s = CheckOverlap(path, *sources); !s) return base::Fail(std::move(s.error()));
  // Returned so that AddSource inserts into the very index that was checked, even if the current
  // one changes in between.
  return *index;
}

base::Result<ev1::AddSourceResponse> SourcesService::AddSource(const base::Context& ctx,
                                                               const ev1::AddSourceRequest& req) {
  // Two additions never check and insert at the same time.
  std::lock_guard lock(adding_);
  auto index = CheckNewSource(ctx, req.path());
  if (!index) return base::Fail(std::move(index.error()));
  auto id = (*index)->AddSource(ctx, req.path());
  if (!id) return base::Fail(Internal(id.error()));
  ev1::AddSourceResponse resp;
  // The reply is built from the request and the new id, without reading the source back. It is
  // marked estimated because no scan runs before AcceptSource.
  resp.mutable_source()->set_id(*id);
  resp.mutable_source()->set_path(req.path());
  resp.mutable_source()->set_estimated(true);
  return resp;
}

base::Result<ev1::AcceptSourceResponse> SourcesService::AcceptSource(
    const base::Context& ctx, const ev1::AcceptSourceRequest& req) {
  auto index = Current(ctx);
  if (!index) return base::Fail(NotFound("source not found").CausedBy(index.error()));
  if (auto s = (*index)->AcceptSource(ctx, req.id()); !s) {
    if (s.error().Is(index::kErrNotFound)) return base::Fail(NotFound("source not found"));
    return base::Fail(Internal(s.error()));
  }
  // Started only once the acceptance has succeeded; the reply does not wait for the scan.
  Scan(*index, req.id());
  return ev1::AcceptSourceResponse();
}

base::Result<ev1::RemoveSourceResponse> SourcesService::RemoveSource(
    const base::Context& ctx, const ev1::RemoveSourceRequest& req) {
  auto index = Current(ctx);
  if (!index) return base::Fail(NotFound("source not found").CausedBy(index.error()));
  if (auto s = (*index)->RemoveSource(ctx, req.id()); !s) {
    if (s.error().Is(index::kErrNotFound)) return base::Fail(NotFound("source not found"));
    return base::Fail(Internal(s.error()));
  }
  return ev1::RemoveSourceResponse();
}

base::Result<ev1::ScanSourceResponse> SourcesService::ScanSource(
    const base::Context& ctx, const ev1::ScanSourceRequest& req) {
  auto index = Current(ctx);
  if (!index) return base::Fail(NotFound("source not found").CausedBy(index.error()));
  (*index)->SendAgain(ctx, req.id());
  // The reply says only that a scan was started. How it ends is known later, and then only through
  // the log.
  Scan(*index, req.id());
  return ev1::ScanSourceResponse();
}

base::Result<ev1::ListSourceFilesResponse> SourcesService::ListSourceFiles(
    const base::Context& ctx, const ev1::ListSourceFilesRequest& req) {
  auto index = Current(ctx);
  if (!index) return base::Fail(NotFound("source not found").CausedBy(index.error()));
  auto files = (*index)->SourceFiles(ctx, req.source_id());
  if (!files) return base::Fail(Internal(files.error()));
  ev1::ListSourceFilesResponse resp;
  for (const index::SourceFile& f : *files) *resp.add_files() = ToSourceFile(f);
  return resp;
}

base::Result<ev1::GetFileCardResponse> SourcesService::GetFileCard(
    const base::Context& ctx, const ev1::GetFileCardRequest& req) {
  auto index = Current(ctx);
  if (!index) return base::Fail(NotFound("file not found").CausedBy(index.error()));
  auto card = (*index)->FileCard(ctx, req.file_id());
  if (!card) return base::Fail(Internal(card.error()));
  ev1::GetFileCardResponse resp;
  // A file without a card is a normal answer: the field stays unset and the call succeeds.
  if (*card) *resp.mutable_card() = ToFileCard(**card);
  return resp;
}

base::Result<ev1::GetPageResponse> SourcesService::GetPage(const base::Context& ctx,
                                                           const ev1::GetPageRequest& req) {
  // Decided before the index lookup, so pages of cloud documents need no local index here.
  if (index::IsCloudID(req.file_id())) return CloudPage(ctx, req);
  auto index = Current(ctx);
  if (!index) return base::Fail(NotFound("page not found").CausedBy(index.error()));
  // Page 1 becomes index 0. Page 0 becomes -1 in 64 bits and is refused below, as is an index too
  // large for int32_t.
  int64_t page = static_cast<int64_t>(req.page()) - 1;
  if (page < 0 || page > std::numeric_limits<int32_t>::max()) {
    return base::Fail(NotFound("page not found"));
  }
  // PageTexts takes a list of pages; with just one asked for, the first text returned is the
  // answer.
  const int32_t pages[] = {static_cast<int32_t>(page)};
  auto texts = (*index)->PageTexts(ctx, req.file_id(), pages);
  if (!texts) {
    if (texts.error().Is(index::kErrNotFound)) return base::Fail(NotFound("page not found"));
    return base::Fail(Internal(texts.error()));
  }
  ev1::GetPageResponse resp;
  if (!texts->empty()) resp.set_text(std::move(texts->front()));
  return resp;
}

// Both callbacks hold the shared pointer, so the service lives at least as long as either of them.
std::shared_ptr<manage::Sources> ForManagement(std::shared_ptr<SourcesService> service) {
  auto out = std::make_shared<manage::Sources>();
  out->service = service;
  // Hands on only the outcome and drops the index. The check runs without the adding_ lock and
  // reserves nothing, which is why AddSource repeats it under the lock.
  out->check_new_source = [service](const base::Context& ctx,
                                    const std::string& path) -> base::Status {
    auto index = service->CheckNewSource(ctx, path);
    if (!index) return base::Fail(std::move(index.error()));
    return {};
  };
  out->estimate_folder = [service](const base::Context& ctx, const std::string& path) {
    // EstimateFolderOf calls progress without testing it, and an empty std::function would throw,
    // so a callback that does nothing and succeeds is passed.
    return service->EstimateFolderOf(ctx, path, [](int, int) -> base::Status { return {}; });
  };
  return out;
}

}  // namespace ostrel::engine::sources

// The engine API's SourcesService: the person's local folder sources (held in the current
// organization's local index), their files, cards and pages, the estimates shown before a
// folder becomes a source, and the cloud accounts and cloud sources (CloudSources).
//
//   auto sources = std::make_shared<SourcesService>(SourcesOptions{...});
//   v1::Register(server, *sources);
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "engine/account/account_service.h"
#include "engine/index_registry.h"
#include "engine/sources/cloud_sources.h"
#include "index/index.h"
#include "manage/manage.h"
#include "ostrel/engine/v1/sources_service.connect.h"

namespace ostrel::engine::sources {

// The period of the background rescan of every accepted source.
inline constexpr std::chrono::minutes kRescanInterval{15};
// The least gap between two progress messages of one folder estimate, but for the last file.
inline constexpr std::chrono::milliseconds kEstimateProgressInterval{250};

// Told (files handled, files found) after each file of a folder estimate.
using EstimateProgress = std::function<base::Status(int done, int found)>;

struct SourcesOptions {
  // The engine's run context: background scans never outlive it.
  base::Context run;
  // The current organization's index and the context of scans.
  std::shared_ptr<Indexes> indexes;
  // The signed-in organization, credit costs and the cloud client.
  std::shared_ptr<account::AccountService> accounts;
  std::shared_ptr<CloudSources> cloud;
};

class SourcesService : public ostrel::engine::v1::SourcesServiceHandler {
 public:
  explicit SourcesService(SourcesOptions options) : options_(std::move(options)) {}

  // The current index when `path` may become a new source: an absolute folder that is not a
  // source, inside one, or holding one. Also for the management tools.
  base::Result<std::shared_ptr<index::Index>> CheckNewSource(const base::Context& ctx,
                                                             const std::string& path);
  // The estimate of indexing a folder; `progress` is told after each file.
  base::Result<ostrel::engine::v1::EstimateFolderResponse> EstimateFolderOf(
      const base::Context& ctx, const std::string& path, const EstimateProgress& progress);
  // Starts a scan of every accepted source of `index`, each on a task of its own.
  void ScanAll(const std::shared_ptr<index::Index>& index);
  // Scans every open index's sources once per `interval` until the run context ends.
  void RescanEvery(std::chrono::milliseconds interval);

  base::Result<ostrel::engine::v1::ListSourcesResponse> ListSources(
      const base::Context& ctx, const ostrel::engine::v1::ListSourcesRequest& req) override;
  base::Result<ostrel::engine::v1::AddSourceResponse> AddSource(
      const base::Context& ctx, const ostrel::engine::v1::AddSourceRequest& req) override;
  base::Result<ostrel::engine::v1::AcceptSourceResponse> AcceptSource(
      const base::Context& ctx, const ostrel::engine::v1::AcceptSourceRequest& req) override;
  base::Result<ostrel::engine::v1::RemoveSourceResponse> RemoveSource(
      const base::Context& ctx, const ostrel::engine::v1::RemoveSourceRequest& req) override;
  base::Result<ostrel::engine::v1::ScanSourceResponse> ScanSource(
      const base::Context& ctx, const ostrel::engine::v1::ScanSourceRequest& req) override;
  base::Result<ostrel::engine::v1::GetPageResponse> GetPage(
      const base::Context& ctx, const ostrel::engine::v1::GetPageRequest& req) override;
  base::Result<ostrel::engine::v1::ListSourceFilesResponse> ListSourceFiles(
      const base::Context& ctx, const ostrel::engine::v1::ListSourceFilesRequest& req) override;
  base::Result<ostrel::engine::v1::GetFileCardResponse> GetFileCard(
      const base::Context& ctx, const ostrel::engine::v1::GetFileCardRequest& req) override;
  base::Status EstimateFolder(
      const base::Context& ctx, const ostrel::engine::v1::EstimateFolderRequest& req,
      rpc::ServerStream<ostrel::engine::v1::EstimateFolderResponse>& stream) override;
  base::Result<ostrel::engine::v1::EstimateFilesResponse> EstimateFiles(
      const base::Context& ctx, const ostrel::engine::v1::EstimateFilesRequest& req) override;

  base::Result<ostrel::engine::v1::ListCloudSourcesResponse> ListCloudSources(
      const base::Context& ctx, const ostrel::engine::v1::ListCloudSourcesRequest& req) override {
    return options_.cloud->ListCloudSources(ctx, req);
  }
  base::Result<ostrel::engine::v1::ListCloudAccountsResponse> ListCloudAccounts(
      const base::Context& ctx, const ostrel::engine::v1::ListCloudAccountsRequest& req) override {
    return options_.cloud->ListCloudAccounts(ctx, req);
  }
  base::Result<ostrel::engine::v1::ConnectCloudAccountResponse> ConnectCloudAccount(
      const base::Context& ctx,
      const ostrel::engine::v1::ConnectCloudAccountRequest& req) override {
    return options_.cloud->ConnectCloudAccount(ctx, req);
  }
  base::Result<ostrel::engine::v1::DisconnectCloudAccountResponse> DisconnectCloudAccount(
      const base::Context& ctx,
      const ostrel::engine::v1::DisconnectCloudAccountRequest& req) override {
    return options_.cloud->DisconnectCloudAccount(ctx, req);
  }
  base::Result<ostrel::engine::v1::ListCloudFoldersResponse> ListCloudFolders(
      const base::Context& ctx, const ostrel::engine::v1::ListCloudFoldersRequest& req) override {
    return options_.cloud->ListCloudFolders(ctx, req);
  }
  base::Result<ostrel::engine::v1::AddCloudSourceResponse> AddCloudSource(
      const base::Context& ctx, const ostrel::engine::v1::AddCloudSourceRequest& req) override {
    return options_.cloud->AddCloudSource(ctx, req);
  }
  base::Result<ostrel::engine::v1::GetCloudSourceResponse> GetCloudSource(
      const base::Context& ctx, const ostrel::engine::v1::GetCloudSourceRequest& req) override {
    return options_.cloud->GetCloudSource(ctx, req);
  }
  base::Result<ostrel::engine::v1::AcceptCloudSourceResponse> AcceptCloudSource(
      const base::Context& ctx, const ostrel::engine::v1::AcceptCloudSourceRequest& req) override {
    return options_.cloud->AcceptCloudSource(ctx, req);
  }
  base::Result<ostrel::engine::v1::RemoveCloudSourceResponse> RemoveCloudSource(
      const base::Context& ctx, const ostrel::engine::v1::RemoveCloudSourceRequest& req) override {
    return options_.cloud->RemoveCloudSource(ctx, req);
  }
  base::Result<ostrel::engine::v1::SetCloudSourcePausedResponse> SetCloudSourcePaused(
      const base::Context& ctx,
      const ostrel::engine::v1::SetCloudSourcePausedRequest& req) override {
    return options_.cloud->SetCloudSourcePaused(ctx, req);
  }
  base::Result<ostrel::engine::v1::SetCloudSourceSharedResponse> SetCloudSourceShared(
      const base::Context& ctx,
      const ostrel::engine::v1::SetCloudSourceSharedRequest& req) override {
    return options_.cloud->SetCloudSourceShared(ctx, req);
  }

 private:
  // The current organization's local index.
  base::Result<std::shared_ptr<index::Index>> Current(const base::Context& ctx);
  // The signed-in organization and its index; Unauthenticated with `refusal` without either.
  base::Result<std::pair<std::string, std::shared_ptr<index::Index>>> SignedIn(
      const base::Context& ctx, std::string_view refusal);
  // Starts a scan of one source under the registry's scan context of this moment.
  void Scan(const std::shared_ptr<index::Index>& index, const std::string& source_id);
  // One page of a cloud-storage document ("cloud:" and its id).
  base::Result<ostrel::engine::v1::GetPageResponse> CloudPage(
      const base::Context& ctx, const ostrel::engine::v1::GetPageRequest& req);

  const SourcesOptions options_;
  std::mutex adding_;  // held for the whole of one AddSource
};

// The service as the management tools use it: its procedures, the folder check and the
// estimate of a folder (without progress).
std::shared_ptr<manage::Sources> ForManagement(std::shared_ptr<SourcesService> service);

}  // namespace ostrel::engine::sources

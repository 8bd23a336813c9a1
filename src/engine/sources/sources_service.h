// The engine API's SourcesService: the person's local folder sources (held in the current
// organization's local index), their files, cards and pages, the estimates shown before a
// folder becomes a source, and the cloud accounts and cloud sources (CloudSources).
//
//   auto sources = std::make_shared<SourcesService>(SourcesOptions{...});
//   v1::Register(server, *sources);
#pragma once

#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "engine/account/account_service.h"
#include "engine/index_registry.h"
#include "engine/sources/cloud_sources.h"
#include "ostrel/engine/v1/sources_service.connect.h"

namespace ostrel::engine::sources {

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
  const SourcesOptions options_;
};

}  // namespace ostrel::engine::sources

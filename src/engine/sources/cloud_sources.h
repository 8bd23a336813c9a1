// The cloud half of the engine API's SourcesService: the person's cloud storage accounts and
// the cloud sources that the cloud reads and indexes itself. Every call reads or changes the
// cloud's state under the signed-in organization; the engine keeps nothing of them but the
// sources each chat turn searches, a few seconds, dropped by every change made here.
//
//   auto cloud = std::make_shared<CloudSources>(CloudSourcesOptions{.cloud = c, .accounts = hub});
//   auto sources = std::make_shared<SourcesService>(SourcesOptions{..., .cloud = cloud});
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "cloud/client.h"
#include "engine/account/account_service.h"
#include "engine/kept_reads.h"
#include "index/retrieval.h"
#include "ostrel/engine/v1/sources_service.pb.h"

namespace ostrel::engine::sources {

struct CloudSourcesOptions {
  cloud::Client cloud;
  // The signed-in organization.
  std::shared_ptr<account::AccountService> accounts;
  std::shared_ptr<base::Clock> clock = base::Clock::Real();
};

// The two lists answer empty lists while nobody is signed in or the account has no
// organization; every other call answers the account hub's error then. Cloud source ids are
// taken with or without "cloud:" and sent without it. A cloud refusal is the answer as the cloud
// gave it, for the RPC server to re-issue with its code and message.
class CloudSources {
 public:
  explicit CloudSources(CloudSourcesOptions options)
      : options_(std::move(options)), scope_(kKeptReadLifetime, options_.clock) {}

  // The cloud sources a chat turn searches (cloudindex::Sources) for the organization and user
  // of `key`, kept a few seconds.
  base::Result<std::shared_ptr<const std::vector<index::Searchable>>> Scope(
      const base::Context& ctx, const KeptKey& key);

  base::Result<ostrel::engine::v1::ListCloudSourcesResponse> ListCloudSources(
      const base::Context& ctx, const ostrel::engine::v1::ListCloudSourcesRequest& req);
  base::Result<ostrel::engine::v1::ListCloudAccountsResponse> ListCloudAccounts(
      const base::Context& ctx, const ostrel::engine::v1::ListCloudAccountsRequest& req);
  base::Result<ostrel::engine::v1::ConnectCloudAccountResponse> ConnectCloudAccount(
      const base::Context& ctx, const ostrel::engine::v1::ConnectCloudAccountRequest& req);
  base::Result<ostrel::engine::v1::DisconnectCloudAccountResponse> DisconnectCloudAccount(
      const base::Context& ctx, const ostrel::engine::v1::DisconnectCloudAccountRequest& req);
  base::Result<ostrel::engine::v1::ListCloudFoldersResponse> ListCloudFolders(
      const base::Context& ctx, const ostrel::engine::v1::ListCloudFoldersRequest& req);
  base::Result<ostrel::engine::v1::AddCloudSourceResponse> AddCloudSource(
      const base::Context& ctx, const ostrel::engine::v1::AddCloudSourceRequest& req);
  base::Result<ostrel::engine::v1::GetCloudSourceResponse> GetCloudSource(
      const base::Context& ctx, const ostrel::engine::v1::GetCloudSourceRequest& req);
  base::Result<ostrel::engine::v1::AcceptCloudSourceResponse> AcceptCloudSource(
      const base::Context& ctx, const ostrel::engine::v1::AcceptCloudSourceRequest& req);
  base::Result<ostrel::engine::v1::RemoveCloudSourceResponse> RemoveCloudSource(
      const base::Context& ctx, const ostrel::engine::v1::RemoveCloudSourceRequest& req);
  base::Result<ostrel::engine::v1::SetCloudSourcePausedResponse> SetCloudSourcePaused(
      const base::Context& ctx, const ostrel::engine::v1::SetCloudSourcePausedRequest& req);
  base::Result<ostrel::engine::v1::SetCloudSourceSharedResponse> SetCloudSourceShared(
      const base::Context& ctx, const ostrel::engine::v1::SetCloudSourceSharedRequest& req);

 private:
  // GetCloudSource of the cloud: the source as the engine shows it.
  base::Result<ostrel::engine::v1::CloudSource> Get(const base::Context& ctx,
                                                    const std::string& organization_id,
                                                    const std::string& source_id);

  const CloudSourcesOptions options_;
  KeptReads<std::vector<index::Searchable>> scope_;
};

}  // namespace ostrel::engine::sources

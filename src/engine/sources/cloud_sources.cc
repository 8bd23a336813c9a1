/*
 * Answers the engine's cloud storage calls by forwarding them to the cloud. Each API call first
 * asks the account hub for the signed-in organization, puts it into the cloud request beside the
 * caller's ids, and converts the reply with the functions of cloud_messages. Disconnecting an
 * account, or adding, accepting, removing, pausing or sharing a source, also drops scope_, the
 * kept list of searchable sources, before the cloud's result is checked. Scope reads that list and
 * works from the organization in its key instead of asking the hub.
 */
#include "engine/sources/cloud_sources.h"

#include <optional>
#include <utility>

#include "cloud/cloud_storage.h"
#include "cloud/organization_access.h"
#include "cloudindex/cloudindex.h"
#include "engine/api_tables.h"
#include "engine/errors.h"
#include "engine/sources/account_connect.h"
#include "engine/sources/cloud_messages.h"

namespace ostrel::engine::sources {

namespace ev1 = ostrel::engine::v1;
namespace v1 = ostrel::v1;
namespace v2 = ostrel::v2;

namespace {

inline constexpr base::ErrorKind kNoSourceRecord{"the cloud answered without the source"};

// The source of a cloud answer that should carry one; its absence is the engine's failure.
template <typename Resp>
base::Result<ev1::CloudSource> SourceOf(base::Result<Resp> resp) {
  // The cloud's own error goes on unchanged; only a successful answer is checked for its source.
  if (!resp) return base::Fail(std::move(resp.error()));
  // Reading an unset protobuf message field yields a default instance, so without this check the
  // caller would get a blank source as if it were real.
  if (!resp->has_source()) return base::Fail(Internal(base::Error(kNoSourceRecord)));
  return CloudSourceOf(resp->source());
}

}  // namespace

base::Result<ev1::ListCloudSourcesResponse> CloudSources::ListCloudSources(
    const base::Context& ctx, const ev1::ListCloudSourcesRequest&) {
  auto organization = options_.accounts->SignedInOrganization(ctx);
  if (!organization) {
    // Only the errors that account::NotSignedIn accepts turn into an empty list, and the cloud is
    // not called then. Any other hub error is returned, so a failed lookup does not look like
    // having no sources.
    if (account::NotSignedIn(organization.error())) return ev1::ListCloudSourcesResponse();
    return base::Fail(std::move(organization.error()));
  }
  v2::ListCloudSourcesRequest out;
  out.set_organization_id(*organization);
  auto resp = options_.cloud.CloudSources().ListCloudSources(ctx, out);
  if (!resp) return base::Fail(std::move(resp.error()));
  ev1::ListCloudSourcesResponse answer;
  for (const auto& s : resp->sources()) *answer.add_sources() = CloudSourceOf(s);
  return answer;
}

base::Result<ev1::ListCloudAccountsResponse> CloudSources::ListCloudAccounts(
    const base::Context& ctx, const ev1::ListCloudAccountsRequest&) {
  auto organization = options_.accounts->SignedInOrganization(ctx);
  if (!organization) {
    // The same rule as in ListCloudSources; the providers are empty then as well as the accounts.
    if (account::NotSignedIn(organization.error())) return ev1::ListCloudAccountsResponse();
    return base::Fail(std::move(organization.error()));
  }
  v2::ListCloudAccountsRequest out;
  out.set_organization_id(*organization);
  auto resp = options_.cloud.CloudSources().ListCloudAccounts(ctx, out);
  if (!resp) return base::Fail(std::move(resp.error()));
  ev1::ListCloudAccountsResponse answer;
  for (const auto& a : resp->accounts()) *answer.add_accounts() = CloudAccountOf(a);
  // Protobuf iterates a repeated enum field as ints, hence the cast back before the table lookup.
  for (int p : resp->providers()) {
    answer.add_providers(CloudProviderOf(static_cast<v2::CloudProvider>(p)));
  }
  return answer;
}

base::Result<ev1::ConnectCloudAccountResponse> CloudSources::ConnectCloudAccount(
    const base::Context& ctx, const ev1::ConnectCloudAccountRequest& req) {
  auto organization = options_.accounts->SignedInOrganization(ctx);
  if (!organization) return base::Fail(std::move(organization.error()));
  // A provider without a cloud counterpart goes as 0, which the cloud refuses.
  auto sign_in = StartAccountConnect(ctx, options_.cloud.CloudSources(), *organization,
                                     CloudProviderFor(req.provider()));
  if (!sign_in) return base::Fail(std::move(sign_in.error()));
  ev1::ConnectCloudAccountResponse answer;
  // The answer goes out as soon as the address is known. The sign-in's outcome is not read here,
  // so a later refusal of the completion does not show in this response; the account list tells
  // whether the account arrived.
  answer.set_authorization_url((*sign_in)->url());
  return answer;
}

base::Result<ev1::DisconnectCloudAccountResponse> CloudSources::DisconnectCloudAccount(
    const base::Context& ctx, const ev1::DisconnectCloudAccountRequest& req) {
  auto organization = options_.accounts->SignedInOrganization(ctx);
  if (!organization) return base::Fail(std::move(organization.error()));
  v2::DisconnectCloudAccountRequest out;
  out.set_organization_id(*organization);
  out.set_account_id(req.account_id());
  auto resp = options_.cloud.CloudSources().DisconnectCloudAccount(ctx, out);
  // Dropped before the error check on purpose of order: a call that reports failure, such as a
  // lost reply, may still have taken effect in the cloud, and the kept list would then be stale.
  // The other changing calls below keep the same order.
  scope_.Drop();
  if (!resp) return base::Fail(std::move(resp.error()));
  return ev1::DisconnectCloudAccountResponse();
}

base::Result<ev1::ListCloudFoldersResponse> CloudSources::ListCloudFolders(
    const base::Context& ctx, const ev1::ListCloudFoldersRequest& req) {
  auto organization = options_.accounts->SignedInOrganization(ctx);
  if (!organization) return base::Fail(std::move(organization.error()));
  v2::ListCloudFoldersRequest out;
  out.set_organization_id(*organization);
  out.set_account_id(req.account_id());
  // The parent and the search text are passed on as given, empty ones included; what they select
  // is up to the cloud.
  out.set_parent_id(req.parent_id());
  out.set_text(req.text());
  auto resp = options_.cloud.CloudSources().ListCloudFolders(ctx, out);
  if (!resp) return base::Fail(std::move(resp.error()));
  ev1::ListCloudFoldersResponse answer;
  for (const auto& p : resp->places()) *answer.add_folders() = CloudFolderOf(p);
  return answer;
}

base::Result<ev1::AddCloudSourceResponse> CloudSources::AddCloudSource(
    const base::Context& ctx, const ev1::AddCloudSourceRequest& req) {
  auto organization = options_.accounts->SignedInOrganization(ctx);
  if (!organization) return base::Fail(std::move(organization.error()));
  v2::CreateCloudSourceRequest out;
  out.set_organization_id(*organization);
  out.set_account_id(req.account_id());
  // The engine's folder is the cloud's place: this takes an id that ListCloudFolders gave out, as
  // CloudFolderOf copies place ids unchanged.
  out.set_place_id(req.folder_id());
  auto source = SourceOf(options_.cloud.CloudSources().CreateCloudSource(ctx, out));
  // The drop comes after the cloud call has returned. Dropped earlier, the list could be read
  // again and kept without the new source.
  scope_.Drop();
  if (!source) return base::Fail(std::move(source.error()));
  ev1::AddCloudSourceResponse answer;
  *answer.mutable_source() = std::move(*source);
  return answer;
}

base::Result<ev1::GetCloudSourceResponse> CloudSources::GetCloudSource(
    const base::Context& ctx, const ev1::GetCloudSourceRequest& req) {
  auto organization = options_.accounts->SignedInOrganization(ctx);
  if (!organization) return base::Fail(std::move(organization.error()));
  // "cloud:abc" and "abc" both ask for "abc"; the source in the answer carries the prefix again
  // through CloudSourceOf.
  auto source = Get(ctx, *organization, cloud::WithoutCloudPrefix(req.id()));
  if (!source) return base::Fail(std::move(source.error()));
  ev1::GetCloudSourceResponse answer;
  *answer.mutable_source() = std::move(*source);
  return answer;
}

base::Result<ev1::AcceptCloudSourceResponse> CloudSources::AcceptCloudSource(
    const base::Context& ctx, const ev1::AcceptCloudSourceRequest& req) {
  auto organization = options_.accounts->SignedInOrganization(ctx);
  if (!organization) return base::Fail(std::move(organization.error()));
  v2::StartCloudSourceIndexingRequest out;
  out.set_organization_id(*organization);
  out.set_source_id(cloud::WithoutCloudPrefix(req.id()));
  // Accepting a source is what starts its indexing. The reply already carries the updated source,
  // so no second read is needed.
  auto source = SourceOf(options_.cloud.CloudSources().StartCloudSourceIndexing(ctx, out));
  scope_.Drop();
  if (!source) return base::Fail(std::move(source.error()));
  ev1::AcceptCloudSourceResponse answer;
  *answer.mutable_source() = std::move(*source);
  return answer;
}

base::Result<ev1::RemoveCloudSourceResponse> CloudSources::RemoveCloudSource(
    const base::Context& ctx, const ev1::RemoveCloudSourceRequest& req) {
  auto organization = options_.accounts->SignedInOrganization(ctx);
  if (!organization) return base::Fail(std::move(organization.error()));
  v2::DeleteCloudSourceRequest out;
  out.set_organization_id(*organization);
  out.set_source_id(cloud::WithoutCloudPrefix(req.id()));
  auto resp = options_.cloud.CloudSources().DeleteCloudSource(ctx, out);
  // A removed source must not stay in the list that chat turns search, so it goes without waiting
  // for the kept time to run out.
  scope_.Drop();
  if (!resp) return base::Fail(std::move(resp.error()));
  return ev1::RemoveCloudSourceResponse();
}

base::Result<ev1::SetCloudSourcePausedResponse> CloudSources::SetCloudSourcePaused(
    const base::Context& ctx, const ev1::SetCloudSourcePausedRequest& req) {
  auto organization = options_.accounts->SignedInOrganization(ctx);
  if (!organization) return base::Fail(std::move(organization.error()));
  v2::SetCloudSourcePausedRequest out;
  out.set_organization_id(*organization);
  out.set_source_id(cloud::WithoutCloudPrefix(req.id()));
  // Sets the given value and does not toggle, so repeating a request asks for the same state
  // again.
  out.set_paused(req.paused());
  auto source = SourceOf(options_.cloud.CloudSources().SetCloudSourcePaused(ctx, out));
  scope_.Drop();
  if (!source) return base::Fail(std::move(source.error()));
  ev1::SetCloudSourcePausedResponse answer;
  *answer.mutable_source() = std::move(*source);
  return answer;
}

base::Result<ev1::SetCloudSourceSharedResponse> CloudSources::SetCloudSourceShared(
    const base::Context& ctx, const ev1::SetCloudSourceSharedRequest& req) {
  auto organization = options_.accounts->SignedInOrganization(ctx);
  if (!organization) return base::Fail(std::move(organization.error()));
  // Stripped once and used for both cloud calls, the access change and the read after it.
  const std::string source_id = cloud::WithoutCloudPrefix(req.id());
  v1::ShareableItem item;
  item.set_cloud_source_id(source_id);
  // Sharing is one access level for the whole organization: true sets VIEW and false sets NONE.
  auto shared = cloud::SetOrganizationAccess(
      ctx, options_.cloud.Sharing(), *organization, item,
      req.shared() ? v1::ORGANIZATION_ACCESS_VIEW : v1::ORGANIZATION_ACCESS_NONE, std::nullopt);
  scope_.Drop();
  if (!shared) return base::Fail(std::move(shared.error()));
  // The source is read again because it has to show the new access. If only this read fails, the
  // caller gets its error although the access has already changed.
  auto source = Get(ctx, *organization, source_id);
  if (!source) return base::Fail(std::move(source.error()));
  ev1::SetCloudSourceSharedResponse answer;
  *answer.mutable_source() = std::move(*source);
  return answer;
}

// The loader runs inside this call and borrows ctx and key by reference. It reads by organization
// alone, while the list is kept under the whole key. The result is a shared pointer to a const
// list, so a chat turn that holds one can finish with it after a change has dropped the kept copy.
base::Result<std::shared_ptr<const std::vector<index::Searchable>>> CloudSources::Scope(
    const base::Context& ctx, const KeptKey& key) {
  return scope_.Get(key,
                    [&] { return cloudindex::Sources(ctx, options_.cloud, key.organization); });
}

// Expects the id without its prefix, so callers strip it first. It neither reads nor drops scope_.
base::Result<ev1::CloudSource> CloudSources::Get(const base::Context& ctx,
                                                 const std::string& organization_id,
                                                 const std::string& source_id) {
  v2::GetCloudSourceRequest out;
  out.set_organization_id(organization_id);
  out.set_source_id(source_id);
  return SourceOf(options_.cloud.CloudSources().GetCloudSource(ctx, out));
}

}  // namespace ostrel::engine::sources

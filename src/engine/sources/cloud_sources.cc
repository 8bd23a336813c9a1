#include "engine/sources/cloud_sources.h"

namespace ostrel::engine::sources {

namespace ev1 = ostrel::engine::v1;

namespace {

base::Error NotYet(std::string_view procedure) {
  return base::Error::Rpc(
      base::Code::kUnimplemented,
      "ostrel.engine.v1.SourcesService." + std::string(procedure) + " is not implemented");
}

}  // namespace

base::Result<ev1::ListCloudSourcesResponse> CloudSources::ListCloudSources(
    const base::Context&, const ev1::ListCloudSourcesRequest&) {
  return base::Fail(NotYet("ListCloudSources"));
}

base::Result<ev1::ListCloudAccountsResponse> CloudSources::ListCloudAccounts(
    const base::Context&, const ev1::ListCloudAccountsRequest&) {
  return base::Fail(NotYet("ListCloudAccounts"));
}

base::Result<ev1::ConnectCloudAccountResponse> CloudSources::ConnectCloudAccount(
    const base::Context&, const ev1::ConnectCloudAccountRequest&) {
  return base::Fail(NotYet("ConnectCloudAccount"));
}

base::Result<ev1::DisconnectCloudAccountResponse> CloudSources::DisconnectCloudAccount(
    const base::Context&, const ev1::DisconnectCloudAccountRequest&) {
  return base::Fail(NotYet("DisconnectCloudAccount"));
}

base::Result<ev1::ListCloudFoldersResponse> CloudSources::ListCloudFolders(
    const base::Context&, const ev1::ListCloudFoldersRequest&) {
  return base::Fail(NotYet("ListCloudFolders"));
}

base::Result<ev1::AddCloudSourceResponse> CloudSources::AddCloudSource(
    const base::Context&, const ev1::AddCloudSourceRequest&) {
  return base::Fail(NotYet("AddCloudSource"));
}

base::Result<ev1::GetCloudSourceResponse> CloudSources::GetCloudSource(
    const base::Context&, const ev1::GetCloudSourceRequest&) {
  return base::Fail(NotYet("GetCloudSource"));
}

base::Result<ev1::AcceptCloudSourceResponse> CloudSources::AcceptCloudSource(
    const base::Context&, const ev1::AcceptCloudSourceRequest&) {
  return base::Fail(NotYet("AcceptCloudSource"));
}

base::Result<ev1::RemoveCloudSourceResponse> CloudSources::RemoveCloudSource(
    const base::Context&, const ev1::RemoveCloudSourceRequest&) {
  return base::Fail(NotYet("RemoveCloudSource"));
}

base::Result<ev1::SetCloudSourcePausedResponse> CloudSources::SetCloudSourcePaused(
    const base::Context&, const ev1::SetCloudSourcePausedRequest&) {
  return base::Fail(NotYet("SetCloudSourcePaused"));
}

base::Result<ev1::SetCloudSourceSharedResponse> CloudSources::SetCloudSourceShared(
    const base::Context&, const ev1::SetCloudSourceSharedRequest&) {
  return base::Fail(NotYet("SetCloudSourceShared"));
}

}  // namespace ostrel::engine::sources

// The fake cloud's ostrel.v2 services, each procedure a Script that tests set and read.
//
//   fakecloud::V2Cloud v2cloud;                 // outlives the cloud that serves it
//   v2cloud.Register(cloud.rpc());              // before Start
//   v2cloud.ingest.get_object.Fail(base::Error::Rpc(base::Code::kNotFound, "gone"));
//   v2cloud.ingest.convert_file.Events({page_count, page});
#pragma once

#include "fakecloud/script.h"
#include "ostrel/v2/cloud_search_service.connect.h"
#include "ostrel/v2/cloud_source_service.connect.h"
#include "ostrel/v2/connector_service.connect.h"
#include "ostrel/v2/ingest_service.connect.h"
#include "ostrel/v2/record_service.connect.h"
#include "ostrel/v2/schedule_run_service.connect.h"
#include "ostrel/v2/web_service.connect.h"

namespace ostrel::fakecloud {

// Serves seven ostrel.v2 services whose handlers hold no logic: an override hands its context and
// request to the script of the same procedure, and what the script returns goes back as the reply,
// failures included. The scripts are the services' state, public so that a test sets them
// directly, and nothing here carries data from one procedure to another. Two procedures stream
// their responses and use a StreamScript; the others answer once through a Script. V2Cloud owns
// one object of each service and registers them together on one server.
class IngestService : public v2::IngestServiceHandler {
 public:
  // The responses leave through `stream` while the call runs, and the returned Status tells how it
  // ended. That is why this override passes a third argument and returns a Status instead of a
  // Result with a message in it.
  base::Status ConvertFile(const base::Context& ctx, const v2::ConvertFileRequest& request,
                           rpc::ServerStream<v2::ConvertFileResponse>& stream) override {
    return convert_file(ctx, request, stream);
  }
  base::Result<v2::GetObjectResponse> GetObject(const base::Context& ctx,
                                                const v2::GetObjectRequest& request) override {
    // The Result is passed on as it is, so after get_object.Fail with kNotFound the caller
    // receives that error and no response message.
    return get_object(ctx, request);
  }
  base::Result<v2::PutObjectResponse> PutObject(const base::Context& ctx,
                                                const v2::PutObjectRequest& request) override {
    return put_object(ctx, request);
  }
  base::Result<v2::TouchObjectsResponse> TouchObjects(
      const base::Context& ctx, const v2::TouchObjectsRequest& request) override {
    return touch_objects(ctx, request);
  }
  base::Result<v2::EstimateObjectsResponse> EstimateObjects(
      const base::Context& ctx, const v2::EstimateObjectsRequest& request) override {
    return estimate_objects(ctx, request);
  }

  // The scripts, one per procedure.
  StreamScript<v2::ConvertFileRequest, v2::ConvertFileResponse> convert_file;
  Script<v2::GetObjectRequest, v2::GetObjectResponse> get_object;
  // Stores nothing for get_object to find. A test that writes an object and reads it back has to
  // script both sides, for example with two callbacks over one map.
  Script<v2::PutObjectRequest, v2::PutObjectResponse> put_object;
  Script<v2::TouchObjectsRequest, v2::TouchObjectsResponse> touch_objects;
  Script<v2::EstimateObjectsRequest, v2::EstimateObjectsResponse> estimate_objects;
};

// Has a single entry point for connector tools, so one script receives the calls for all of them.
// A test that uses several tools tells them apart by the request inside its callback.
class ConnectorService : public v2::ConnectorServiceHandler {
 public:
  base::Result<v2::CallConnectorToolResponse> CallConnectorTool(
      const base::Context& ctx, const v2::CallConnectorToolRequest& request) override {
    return call_connector_tool(ctx, request);
  }

  // The scripts, one per procedure.
  Script<v2::CallConnectorToolRequest, v2::CallConnectorToolResponse> call_connector_tool;
};

// Wraps the one search procedure; the query is not evaluated here, so the results are whatever the
// script gives, even when they do not fit the request.
class WebService : public v2::WebServiceHandler {
 public:
  base::Result<v2::SearchResponse> Search(const base::Context& ctx,
                                          const v2::SearchRequest& request) override {
    return search(ctx, request);
  }

  // The scripts, one per procedure.
  Script<v2::SearchRequest, v2::SearchResponse> search;
};

// Scripts can be filled by hand or in part by VersionedRecords::Mount, which sets put_records and
// delete_records and leaves the other five alone. Mount's callbacks hold a pointer to that
// VersionedRecords, so it must live for as long as calls can arrive here. Setting either script
// again after Mount takes that procedure away from the version bookkeeping.
class RecordService : public v2::RecordServiceHandler {
 public:
  // With VersionedRecords mounted, a version conflict is no rpc error: the call succeeds and the
  // conflict is marked on the result of that record, while the other records in the request are
  // still written. For a record at version 2, an expected version of 1 yields a conflict with
  // version 2, and an expected version of 2 yields version 3. An unknown record counts as version
  // 0, so its first write expects 0 and gets 1.
  base::Result<v2::PutRecordsResponse> PutRecords(const base::Context& ctx,
                                                  const v2::PutRecordsRequest& request) override {
    return put_records(ctx, request);
  }
  // With VersionedRecords mounted, deleting an unknown id is a conflict even when the expected
  // version is 0, unlike a put, which takes 0 to mean a new record. The conflict result carries no
  // version here. After a deletion the count starts over, so the next put of that id expects 0
  // again.
  base::Result<v2::DeleteRecordsResponse> DeleteRecords(
      const base::Context& ctx, const v2::DeleteRecordsRequest& request) override {
    return delete_records(ctx, request);
  }
  // Not fed by put_records, even with VersionedRecords mounted: an accepted write shows up in this
  // list when the test scripts it, and not otherwise.
  base::Result<v2::ListChangesResponse> ListChanges(
      const base::Context& ctx, const v2::ListChangesRequest& request) override {
    return list_changes(ctx, request);
  }
  base::Status WatchChanges(const base::Context& ctx, const v2::WatchChangesRequest& request,
                            rpc::ServerStream<v2::WatchChangesResponse>& stream) override {
    // The call stays open for as long as the script runs, and its return ends the stream with the
    // returned Status. The script also receives the context, through which it can learn that the
    // call was cancelled.
    return watch_changes(ctx, request, stream);
  }
  base::Result<v2::ShareConversationResponse> ShareConversation(
      const base::Context& ctx, const v2::ShareConversationRequest& request) override {
    return share_conversation(ctx, request);
  }
  base::Result<v2::RemoveParticipantsResponse> RemoveParticipants(
      const base::Context& ctx, const v2::RemoveParticipantsRequest& request) override {
    return remove_participants(ctx, request);
  }
  base::Result<v2::ListParticipantsResponse> ListParticipants(
      const base::Context& ctx, const v2::ListParticipantsRequest& request) override {
    return list_participants(ctx, request);
  }

  // The scripts, one per procedure.
  Script<v2::PutRecordsRequest, v2::PutRecordsResponse> put_records;
  Script<v2::DeleteRecordsRequest, v2::DeleteRecordsResponse> delete_records;
  Script<v2::ListChangesRequest, v2::ListChangesResponse> list_changes;
  // Separate from list_changes: a cursor announced on this stream does not alter what list_changes
  // answers, so a test of the whole path from hint to fetched change sets both.
  StreamScript<v2::WatchChangesRequest, v2::WatchChangesResponse> watch_changes;
  Script<v2::ShareConversationRequest, v2::ShareConversationResponse> share_conversation;
  Script<v2::RemoveParticipantsRequest, v2::RemoveParticipantsResponse> remove_participants;
  Script<v2::ListParticipantsRequest, v2::ListParticipantsResponse> list_participants;
};

// Keeps no record of runs: nothing checks that a renewed or completed run was ever started, or
// that it is completed once. A test that depends on such rules puts them into callbacks that share
// a map under a mutex, as VersionedRecords does for puts and deletes.
class ScheduleRunService : public v2::ScheduleRunServiceHandler {
 public:
  base::Result<v2::ListSchedulesResponse> ListSchedules(
      const base::Context& ctx, const v2::ListSchedulesRequest& request) override {
    return list_schedules(ctx, request);
  }
  base::Result<v2::StartRunResponse> StartRun(const base::Context& ctx,
                                              const v2::StartRunRequest& request) override {
    return start_run(ctx, request);
  }
  base::Result<v2::RenewRunResponse> RenewRun(const base::Context& ctx,
                                              const v2::RenewRunRequest& request) override {
    return renew_run(ctx, request);
  }
  base::Result<v2::CompleteRunResponse> CompleteRun(
      const base::Context& ctx, const v2::CompleteRunRequest& request) override {
    return complete_run(ctx, request);
  }

  // The scripts, one per procedure.
  Script<v2::ListSchedulesRequest, v2::ListSchedulesResponse> list_schedules;
  Script<v2::StartRunRequest, v2::StartRunResponse> start_run;
  Script<v2::RenewRunRequest, v2::RenewRunResponse> renew_run;
  Script<v2::CompleteRunRequest, v2::CompleteRunResponse> complete_run;
};

// Searches no index and holds no documents. A document id returned by search_cloud means nothing
// to get_cloud_document or read_cloud_pages unless the test scripts them with matching answers.
class CloudSearchService : public v2::CloudSearchServiceHandler {
 public:
  base::Result<v2::ListCloudScopeResponse> ListCloudScope(
      const base::Context& ctx, const v2::ListCloudScopeRequest& request) override {
    return list_cloud_scope(ctx, request);
  }
  base::Result<v2::SearchCloudResponse> SearchCloud(
      const base::Context& ctx, const v2::SearchCloudRequest& request) override {
    return search_cloud(ctx, request);
  }
  base::Result<v2::GetCloudDocumentResponse> GetCloudDocument(
      const base::Context& ctx, const v2::GetCloudDocumentRequest& request) override {
    return get_cloud_document(ctx, request);
  }
  // Page ranges and limits in the request are not applied here; the script's answer is returned in
  // full, so a test of paging must pick the pages in its callback.
  base::Result<v2::ReadCloudPagesResponse> ReadCloudPages(
      const base::Context& ctx, const v2::ReadCloudPagesRequest& request) override {
    return read_cloud_pages(ctx, request);
  }
  base::Result<v2::ListCloudFilesResponse> ListCloudFiles(
      const base::Context& ctx, const v2::ListCloudFilesRequest& request) override {
    return list_cloud_files(ctx, request);
  }
  base::Result<v2::FindCloudDocumentsResponse> FindCloudDocuments(
      const base::Context& ctx, const v2::FindCloudDocumentsRequest& request) override {
    return find_cloud_documents(ctx, request);
  }
  base::Result<v2::GetCloudEntityResponse> GetCloudEntity(
      const base::Context& ctx, const v2::GetCloudEntityRequest& request) override {
    return get_cloud_entity(ctx, request);
  }

  // The scripts, one per procedure.
  Script<v2::ListCloudScopeRequest, v2::ListCloudScopeResponse> list_cloud_scope;
  Script<v2::SearchCloudRequest, v2::SearchCloudResponse> search_cloud;
  Script<v2::GetCloudDocumentRequest, v2::GetCloudDocumentResponse> get_cloud_document;
  Script<v2::ReadCloudPagesRequest, v2::ReadCloudPagesResponse> read_cloud_pages;
  Script<v2::ListCloudFilesRequest, v2::ListCloudFilesResponse> list_cloud_files;
  Script<v2::FindCloudDocumentsRequest, v2::FindCloudDocumentsResponse> find_cloud_documents;
  Script<v2::GetCloudEntityRequest, v2::GetCloudEntityResponse> get_cloud_entity;
};

// Imposes no order between the steps: completing an authorization works without a start, and a
// source can be created without an account. A test that needs the sequence enforced does so in its
// scripts.
class CloudSourceService : public v2::CloudSourceServiceHandler {
 public:
  base::Result<v2::ListCloudAccountsResponse> ListCloudAccounts(
      const base::Context& ctx, const v2::ListCloudAccountsRequest& request) override {
    return list_cloud_accounts(ctx, request);
  }
  base::Result<v2::StartCloudAccountAuthorizationResponse> StartCloudAccountAuthorization(
      const base::Context& ctx, const v2::StartCloudAccountAuthorizationRequest& request) override {
    return start_cloud_account_authorization(ctx, request);
  }
  base::Result<v2::CompleteCloudAccountAuthorizationResponse> CompleteCloudAccountAuthorization(
      const base::Context& ctx,
      const v2::CompleteCloudAccountAuthorizationRequest& request) override {
    return complete_cloud_account_authorization(ctx, request);
  }
  base::Result<v2::DisconnectCloudAccountResponse> DisconnectCloudAccount(
      const base::Context& ctx, const v2::DisconnectCloudAccountRequest& request) override {
    return disconnect_cloud_account(ctx, request);
  }
  base::Result<v2::ListCloudFoldersResponse> ListCloudFolders(
      const base::Context& ctx, const v2::ListCloudFoldersRequest& request) override {
    return list_cloud_folders(ctx, request);
  }
  base::Result<v2::CreateCloudSourceResponse> CreateCloudSource(
      const base::Context& ctx, const v2::CreateCloudSourceRequest& request) override {
    return create_cloud_source(ctx, request);
  }
  base::Result<v2::DeleteCloudSourceResponse> DeleteCloudSource(
      const base::Context& ctx, const v2::DeleteCloudSourceRequest& request) override {
    return delete_cloud_source(ctx, request);
  }
  base::Result<v2::GetCloudSourceResponse> GetCloudSource(
      const base::Context& ctx, const v2::GetCloudSourceRequest& request) override {
    return get_cloud_source(ctx, request);
  }
  base::Result<v2::ListCloudSourcesResponse> ListCloudSources(
      const base::Context& ctx, const v2::ListCloudSourcesRequest& request) override {
    return list_cloud_sources(ctx, request);
  }
  base::Result<v2::StartCloudSourceIndexingResponse> StartCloudSourceIndexing(
      const base::Context& ctx, const v2::StartCloudSourceIndexingRequest& request) override {
    return start_cloud_source_indexing(ctx, request);
  }
  // Changes no state that get_cloud_source or list_cloud_sources would report, so a client that
  // reads the source back after pausing it sees what those scripts say.
  base::Result<v2::SetCloudSourcePausedResponse> SetCloudSourcePaused(
      const base::Context& ctx, const v2::SetCloudSourcePausedRequest& request) override {
    return set_cloud_source_paused(ctx, request);
  }

  // The scripts, one per procedure.
  Script<v2::ListCloudAccountsRequest, v2::ListCloudAccountsResponse> list_cloud_accounts;
  Script<v2::StartCloudAccountAuthorizationRequest, v2::StartCloudAccountAuthorizationResponse>
      start_cloud_account_authorization;
  Script<v2::CompleteCloudAccountAuthorizationRequest,
         v2::CompleteCloudAccountAuthorizationResponse>
      complete_cloud_account_authorization;
  Script<v2::DisconnectCloudAccountRequest, v2::DisconnectCloudAccountResponse>
      disconnect_cloud_account;
  Script<v2::ListCloudFoldersRequest, v2::ListCloudFoldersResponse> list_cloud_folders;
  Script<v2::CreateCloudSourceRequest, v2::CreateCloudSourceResponse> create_cloud_source;
  Script<v2::DeleteCloudSourceRequest, v2::DeleteCloudSourceResponse> delete_cloud_source;
  Script<v2::GetCloudSourceRequest, v2::GetCloudSourceResponse> get_cloud_source;
  Script<v2::ListCloudSourcesRequest, v2::ListCloudSourcesResponse> list_cloud_sources;
  Script<v2::StartCloudSourceIndexingRequest, v2::StartCloudSourceIndexingResponse>
      start_cloud_source_indexing;
  Script<v2::SetCloudSourcePausedRequest, v2::SetCloudSourcePausedResponse> set_cloud_source_paused;
};

// Every ostrel.v2 service but inference.
struct V2Cloud {
  // Held by value, so the services live exactly as long as this struct. Scripts must be set on the
  // same V2Cloud object that was registered; those of another object are separate.
  IngestService ingest;
  ConnectorService connectors;
  WebService web;
  RecordService records;
  ScheduleRunService schedule_runs;
  CloudSearchService cloud_search;
  CloudSourceService cloud_sources;

  // Lists the members by hand: a service added to the struct is not served until it also gets a
  // line here. The function's name is the same for each call, and the type of the second argument
  // selects the service.
  void Register(rpc::Server& server) {
    v2::Register(server, ingest);
    v2::Register(server, connectors);
    v2::Register(server, web);
    v2::Register(server, records);
    v2::Register(server, schedule_runs);
    v2::Register(server, cloud_search);
    v2::Register(server, cloud_sources);
  }
};

}  // namespace ostrel::fakecloud

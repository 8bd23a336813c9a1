// The engine API's ChatService: a question becomes a turn that is recorded in the state store,
// answered by the agent over the turn's toolsets with two cloud completers, streamed to the
// app, stored, announced on the activity stream and followed by suggestions. A turn runs on
// its own context, so the app closing its stream never stops it; only StopTurn (or deleting
// its conversation) does.
//
//   auto chat = std::make_shared<chat::ChatService>(chat::ChatOptions{...});
//   v1::Register(server, *chat);
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/run.h"
#include "agent/types.h"
#include "base/context.h"
#include "base/error.h"
#include "connector/listing.h"
#include "engine/account/account_service.h"
#include "engine/chat/activity.h"
#include "engine/chat/answer.h"
#include "engine/chat/documents.h"
#include "engine/chat/model_catalog.h"
#include "engine/chat/sharing.h"
#include "engine/chat/turn_stream.h"
#include "engine/conversation_files.h"
#include "engine/index_registry.h"
#include "engine/kept_reads.h"
#include "engine/models.h"
#include "engine/owner.h"
#include "engine/skills/skills_service.h"
#include "engine/store.h"
#include "engine/studio/studio_files.h"
#include "engine/sync_service.h"
#include "http/workers.h"
#include "index/index.h"
#include "index/retrieval.h"
#include "manage/manage.h"
#include "ostrel/engine/v1/chat_service.connect.h"
#include "retrieval/multi.h"

namespace ostrel::engine::connectors {
class ConnectorsService;
}
namespace ostrel::engine::sources {
class CloudSources;
}

namespace ostrel::engine::chat {

inline constexpr size_t kMaxQuestionRunes = 20000;
inline constexpr int kMaxAttachments = 10;
// How long a turn's finishing writes (store, announce, suggestions) may take once its agent
// has returned; a stop does not end them.
inline constexpr auto kFinishLimit = std::chrono::seconds(60);
inline constexpr int kMaxSkillNames = 5;
// How long a turn waits for the organization's cloud sources.
inline constexpr std::chrono::seconds kCloudScopeTimeout{3};

struct ChatOptions {
  std::shared_ptr<Store> store;
  std::shared_ptr<account::AccountService> accounts;
  // The turn's completers: a model id (empty: the cloud's default) and the reasoning flag.
  ModelFactory model;
  // The current organization's index, or why there is none.
  std::function<base::Result<std::shared_ptr<Index>>(const base::Context&)> index;
  // Sets a connector tool's permission when the person always allows it; may be null.
  // Also keeps the connectors each turn offers a few seconds; null: read by every turn.
  std::shared_ptr<connectors::ConnectorsService> connectors;
  // Keeps the cloud sources each turn searches a few seconds; null: read by every turn.
  std::shared_ptr<sources::CloudSources> cloud_sources;
  // The sync service, for sharing and the names of conversations' owners; null (tests):
  // sharing is unavailable.
  std::shared_ptr<SyncService> sync;
  // Makes the document tools and renders documents; null (tests): no document tools.
  std::shared_ptr<DocumentWriter> documents;
  // The agent's built-in tools (tests script them); null: the build's own.
  const agent::Builtins* builtins = nullptr;
  // Called with the turn id once the agent has returned, before the turn is stored; tests
  // hold a turn there. May be null.
  std::function<void(const std::string&)> answered;
  // Offers each turn its skills; may be null.
  std::shared_ptr<skills::SkillsService> skills;
};

class ChatService : public v1::ChatServiceHandler {
 public:
  explicit ChatService(ChatOptions options);
  ChatService(const ChatService&) = delete;
  ChatService& operator=(const ChatService&) = delete;

  base::Status SendMessage(const base::Context& ctx, const v1::SendMessageRequest& req,
                           rpc::ServerStream<v1::SendMessageResponse>& stream) override;
  base::Status WatchActivity(const base::Context& ctx, const v1::WatchActivityRequest& req,
                             rpc::ServerStream<v1::WatchActivityResponse>& stream) override;
  base::Result<v1::ListRunningTurnsResponse> ListRunningTurns(
      const base::Context& ctx, const v1::ListRunningTurnsRequest& req) override;
  base::Result<v1::StopTurnResponse> StopTurn(const base::Context& ctx,
                                              const v1::StopTurnRequest& req) override;
  base::Result<v1::ListConversationsResponse> ListConversations(
      const base::Context& ctx, const v1::ListConversationsRequest& req) override;
  base::Result<v1::GetConversationResponse> GetConversation(
      const base::Context& ctx, const v1::GetConversationRequest& req) override;
  base::Result<v1::StartReviewResponse> StartReview(const base::Context& ctx,
                                                    const v1::StartReviewRequest& req) override;
  base::Result<v1::DeleteConversationResponse> DeleteConversation(
      const base::Context& ctx, const v1::DeleteConversationRequest& req) override;
  base::Result<v1::ListModelsResponse> ListModels(const base::Context& ctx,
                                                  const v1::ListModelsRequest& req) override;
  base::Result<v1::RenderDocumentResponse> RenderDocument(
      const base::Context& ctx, const v1::RenderDocumentRequest& req) override;
  base::Result<v1::ListParticipantsResponse> ListParticipants(
      const base::Context& ctx, const v1::ListParticipantsRequest& req) override;
  base::Result<v1::ShareConversationResponse> ShareConversation(
      const base::Context& ctx, const v1::ShareConversationRequest& req) override;
  base::Result<v1::RemoveParticipantsResponse> RemoveParticipants(
      const base::Context& ctx, const v1::RemoveParticipantsRequest& req) override;

  // The schedule service's hook: a turn with no stream and no files, run unattended.
  base::Status AskScheduled(const base::Context& ctx, const Owner& owner,
                            const v1::SendMessageRequest& req);
  // The sync service's hooks: an answer as its Finished message, and a finished turn announced.
  v1::Finished Finished(const base::Context& ctx, const agent::Answer& answer);
  void Announce(const base::Context& ctx, const Owner& owner, v1::TurnFinished finished);

  Activity& activity() { return activity_; }

  // The services the management tools call (their per-turn fields are ignored). Set once at
  // start-up, before the engine serves and its background loops start.
  void SetManage(manage::ManageOptions services) {
    manage_ = std::make_unique<manage::ManageTools>(std::move(services));
  }
  // The management toolset of a turn: none when no service is set. The connectors are left out
  // unless an organization is signed in.
  std::vector<agent::Toolset> ManageToolsets(bool signed_in, std::string time_zone,
                                             std::optional<agent::Decision> decision,
                                             std::vector<std::string> too_long);

 private:
  struct RunningTurn {
    std::string conversation_id;
    base::CancelFunc stop;
    std::atomic<bool> stopped{false};
  };

  base::Status RunTurn(const base::Context& ctx, const Owner& owner,
                       const v1::SendMessageRequest& req, TurnStream& out,
                       const std::vector<SentFile>& files, const std::vector<std::string>& too_long,
                       bool scheduled);
  // The agent's decision on the pending call that the request's decision answers; nullopt
  // when that turn has none. Runs under deciding_.
  base::Result<std::optional<agent::Decision>> Approval(const base::Context& ctx,
                                                        const Owner& owner,
                                                        const std::string& conversation_id,
                                                        const v1::Decision& decision);
  struct TurnInputs {
    std::string turn_id;
    std::string question;
    std::string source_id;  // the source the request chose; empty for all
    std::string model_id;
    std::optional<agent::Decision> decision;
    // The question and the earlier messages of the user: addresses the web tools may read.
    std::vector<std::string> user_text;
    std::vector<std::string> skill_names;  // picked for the message
  };
  // The toolsets for the signed-in organization and user `account` (an empty organization:
  // signed out).
  base::Result<std::vector<agent::Toolset>> Toolsets(const base::Context& ctx, const Owner& owner,
                                                     const KeptKey& account,
                                                     const std::string& conversation_id,
                                                     const TurnInputs& in);
  // Where a turn searches, and the sources it offers.
  struct Locations {
    std::vector<index::Searchable> searchables;
    std::vector<retrieval::Location> locations;
  };
  base::Result<Locations> SearchLocations(const base::Context& ctx,
                                          const std::shared_ptr<index::Index>& local,
                                          const KeptKey& account, const std::string& source_id,
                                          const std::vector<std::string>& attached);
  // The organization's cloud sources as kept (read afresh without a keeper), or the error of a
  // listing not had within kCloudScopeTimeout.
  base::Result<std::shared_ptr<const std::vector<index::Searchable>>> CloudScope(
      const base::Context& ctx, const KeptKey& account);
  // The same; none (logged as "cloud sources not searched") when they cannot be listed in time.
  std::vector<index::Searchable> CloudSources(const base::Context& ctx, const KeptKey& account);
  // The current organization's index file; null (logged as "sources not searched" when `warn`)
  // when there is none.
  std::shared_ptr<index::Index> LocalIndexOf(const base::Context& ctx, bool warn);
  // NotFound for a chosen source that does not exist, InvalidArgument for a model the
  // organization does not offer. `user`: the one signed in, empty when unknown.
  base::Status CheckChoices(const base::Context& ctx, const v1::SendMessageRequest& req,
                            const std::string& user);
  // The history the agent reads: the messages after those the (renewed) summary covers.
  std::pair<std::vector<llm::Message>, std::string> CompactHistory(
      const base::Context& ctx, const Owner& owner, const std::string& conversation_id,
      const std::string& model_id, std::vector<llm::Message> messages);
  void Suggest(const base::Context& ctx, const Owner& owner, const std::string& turn_id,
               const v1::SendMessageRequest& req, const std::string& question,
               const std::string& answer, TurnStream& out);
  // Path and page count of a citation of this computer, from the index and the attachments.
  void Locate(const base::Context& ctx, v1::Citation& citation);
  std::shared_ptr<llm::Completer> Completer(const std::string& model_id, bool think);
  // The current owner and their row of the conversation, for sharing: refused signed out.
  base::Result<std::pair<Owner, LocalConversation>> SharedConversation(
      const base::Context& ctx, const std::string& conversation_id);
  // The same, refused unless the person started the conversation.
  base::Result<std::pair<Owner, LocalConversation>> OwnConversation(
      const base::Context& ctx, const std::string& conversation_id);
  base::Status SharingAvailable() const;
  // Sets the stopped flag, then cancels: the runner then tells a stop from a failure.
  void Stop(RunningTurn& turn);

  const ChatOptions options_;
  // Names the local files an upload card proposes and finds their paths, over the current index.
  const std::shared_ptr<studio::StudioFiles> studio_files_;
  std::unique_ptr<manage::ManageTools> manage_;  // null: no management tools
  Activity activity_;
  std::mutex deciding_;  // held from a decision's approval through its AddTurn
  // The connected apps' tools as the last turn listed them.
  const std::shared_ptr<connector::ListingCache> connector_listings_ =
      std::make_shared<connector::ListingCache>();

  // The catalog a turn's image test reads, kept a few seconds for a burst of turns.
  CatalogCache catalogs_{kCatalogLifetime};

  std::mutex running_mu_;  // guards running_
  std::map<std::string, std::shared_ptr<RunningTurn>> running_;
  // Names new conversations beside their turns; a thread kept between turns costs less than
  // one started for each, and a burst of new conversations keeps as many as it used.
  http::Workers title_workers_{64, std::chrono::seconds(5)};
};

// The failure code of a failed turn: "signed_out", the error's failure tag,
// "cloud_unreachable", or empty.
std::string TurnFailureCode(const base::Error& err);
// Whether the cloud could not be reached: a broken connection or a stream cut short; never a
// cancellation or a passed deadline.
bool CloudUnreachable(const base::Error& err);

}  // namespace ostrel::engine::chat

// The conversations and turns of the state store, always of one owner: every operation touches
// only that user's rows. Writes the cloud must learn of raise `dirty` and send the store's
// change signal once they are committed.
//
//   auto id = CreateConversation(ctx, store, owner, "Invoices of March");
//   auto turn = AddTurn(ctx, store, owner, *id, {.question = "Which are unpaid?"});
//   auto messages = History(ctx, store, owner, *id);
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/types.h"
#include "base/context.h"
#include "base/error.h"
#include "engine/conversation_files.h"
#include "engine/owner.h"
#include "engine/store.h"
#include "llm/message.h"
#include "ostrel/engine/v1/chat_service.pb.h"

namespace ostrel::engine {

// No row of this owner has the id.
inline constexpr base::ErrorKind kErrNotFound{"not found"};

// A new conversation of the owner; returns its id.
base::Result<std::string> CreateConversation(const base::Context& ctx, Store& store,
                                             const Owner& owner, const std::string& title);

// Renames a conversation; its updated_at stays. `placed` as for db::Database::Write.
base::Status SetTitle(const base::Context& ctx, Store& store, const Owner& owner,
                      const std::string& id, const std::string& title,
                      const std::function<void()>& placed = {});

// Deletes a conversation with its turns and files, queues the deletion of what was pushed of
// the person's own conversation, and remembers the id as deleted (also for an unknown id).
base::Status DeleteConversation(const base::Context& ctx, Store& store, const Owner& owner,
                                const std::string& id);

// The question and answer of every answered turn that did not fail, in order: a "user" then an
// "assistant" message per turn.
base::Result<std::vector<llm::Message>> History(const base::Context& ctx, Store& store,
                                                const Owner& owner,
                                                const std::string& conversation_id);

// kErrNotFound when the conversation is not the owner's.
base::Result<agent::History> HistorySummary(const base::Context& ctx, Store& store,
                                            const Owner& owner, const std::string& conversation_id);
// Not synced: no dirty change, no change signal.
base::Status SaveHistorySummary(const base::Context& ctx, Store& store, const Owner& owner,
                                const std::string& conversation_id, const agent::History& history);

struct NewTurn {
  std::string question;
  std::string model_id;
  int mode = 0;  // the engine API's Mode
  std::vector<std::string> skill_names;
  // The files sent with the question, written with the turn.
  std::vector<SentFile> files;
};

// Adds an unanswered turn, with its files, at the end of the conversation; returns its id.
// kErrNotFound, with nothing written, when the conversation is not the owner's in the owner's
// organization.
base::Result<std::string> AddTurn(const base::Context& ctx, Store& store, const Owner& owner,
                                  const std::string& conversation_id, const NewTurn& turn);

struct StartedConversation {
  std::string conversation_id;
  std::string turn_id;
};

// A new conversation with its first turn and its files, in one transaction (one commit for
// the writes): what createConversation and then addTurn write.
base::Result<StartedConversation> StartConversation(const base::Context& ctx, Store& store,
                                                    const Owner& owner, const std::string& title,
                                                    const NewTurn& turn);

// Whether the person was removed from the conversation; false for an unknown one.
base::Result<bool> Removed(const base::Context& ctx, Store& store, const Owner& owner,
                           const std::string& conversation_id);

// The id of the last turn; empty when there is none.
base::Result<std::string> LatestTurn(const base::Context& ctx, Store& store, const Owner& owner,
                                     const std::string& conversation_id);

// The follow-up suggestions of a turn.
base::Status SetSuggestions(const base::Context& ctx, Store& store, const Owner& owner,
                            const std::string& turn_id,
                            const std::vector<std::string>& suggestions);

// A conversation as listed: owner_id is the owner's user id when another person owns it.
struct ListedConversation {
  ostrel::engine::v1::Conversation conversation;
  std::string owner_id;
};

// A list of conversations shared with every caller that reads it until the store's next write.
class ConversationList {
 public:
  explicit ConversationList(std::shared_ptr<const std::vector<ListedConversation>> rows)
      : rows_(std::move(rows)) {}
  size_t size() const { return rows_->size(); }
  bool empty() const { return rows_->empty(); }
  const ListedConversation& operator[](size_t i) const { return (*rows_)[i]; }
  auto begin() const { return rows_->begin(); }
  auto end() const { return rows_->end(); }

 private:
  std::shared_ptr<const std::vector<ListedConversation>> rows_;
};

// The owner's conversations in the owner's organization, newest first; `waits` when the last
// turn's result waits for the person. Read once and kept until the store's next write, as the
// app asks it after every change it shows.
base::Result<ConversationList> ListConversations(const base::Context& ctx, Store& store,
                                                 const Owner& owner);
// Its two statements, for a baseline of the same SQL run bare: the conversations of user ?1
// whose last turn may wait (with the result when SQLite cannot read it), then those of
// organization ?1 and user ?2, newest first.
const std::string& WaitingConversationsSql();
extern const char kListConversationsSql[];

// A conversation and its turns in order, rebuilt from their columns and stored results;
// kErrNotFound when the owner has no such conversation.
struct StoredConversation {
  ostrel::engine::v1::Conversation conversation;
  std::vector<ostrel::engine::v1::Turn> turns;
};
base::Result<StoredConversation> GetConversation(const base::Context& ctx, Store& store,
                                                 const Owner& owner, const std::string& id);

// Every document of every turn of the conversation, in order.
base::Result<std::vector<agent::Document>> ConversationDocuments(
    const base::Context& ctx, Store& store, const Owner& owner, const std::string& conversation_id);

// Stores a turn's result and steps, answered now.
base::Status FinishTurn(const base::Context& ctx, Store& store, const Owner& owner,
                        const std::string& turn_id, const ostrel::engine::v1::Finished& finished,
                        const std::vector<ostrel::engine::v1::Step>& steps);

struct NewReview {
  std::string id;  // the conversation's id, chosen by the caller: a repeat changes nothing
  std::string title;
  std::string question;
  std::string answer;
  ostrel::engine::v1::Review review;
};
// A conversation of one answered turn that holds only the review; nothing when it exists.
base::Status StartReview(const base::Context& ctx, Store& store, const Owner& owner,
                         const NewReview& review);

// The tool call the turn waits on, if any; none for an unknown turn.
base::Result<std::optional<ostrel::engine::v1::PendingCall>> PendingCall(
    const base::Context& ctx, Store& store, const Owner& owner, const std::string& conversation_id,
    const std::string& turn_id);

// Milliseconds since the Unix epoch on the context's clock.
int64_t NowMs(const base::Context& ctx);

}  // namespace ostrel::engine

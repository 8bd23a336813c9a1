/*
 * Runs a chat turn from the question to a stored and streamed answer, and serves the conversation,
 * activity and document calls around it. SendMessage checks the request and attaches its files,
 * then RunTurn writes the turn, gathers the toolsets, runs the agent and stores the result;
 * AskScheduled enters RunTurn directly, without a stream. The map running_, guarded by
 * running_mu_, holds what is needed to cancel a turn, so StopTurn and DeleteConversation can end
 * it from another call. The lock deciding_ keeps two decisions on one pending call apart, and
 * activity_ carries turn starts and ends to the watchers.
 */
#include "engine/chat/chat_service.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <utility>

#include "agent/builder.h"
#include "agent/events.h"
#include "agent/oneshot.h"
#include "base/log.h"
#include "base/utf8.h"
#include "cloud/errors.h"
#include "cloud/inference.h"
#include "cloudindex/cloudindex.h"
#include "connector/connector.h"
#include "engine/chat/attached_files.h"
#include "engine/chat/connected_apps.h"
#include "engine/chat/model_catalog.h"
#include "engine/chat/profile_tool.h"
#include "engine/chat/progress.h"
#include "engine/chat/studio_tools.h"
#include "engine/chat/web_tools.h"
#include "engine/connectors/connectors_service.h"
#include "engine/conversations.h"
#include "engine/errors.h"
#include "engine/local_index.h"
#include "engine/sources/cloud_sources.h"
#include "http/client.h"
#include "index/entity.h"
#include "index/errors.h"
#include "index/local.h"
#include "index/schema.h"
#include "index/toolset.h"
#include "retrieval/multi.h"
#include "runes/runes.h"
#include "studio/toolset.h"

namespace ostrel::engine::chat {

namespace {

using base::Code;
using base::Error;

Error RpcError(Code code, std::string message) { return Error::Rpc(code, std::move(message)); }

// Set once, by the first of: the title's write holding its place in the store's queue, the
// title's job ending.
struct TitlePlaced {
  std::once_flag once;
  std::promise<void> promise;
  void Set() {
    // Both the store's callback and the end of the title job call Set, and a second set_value on a
    // promise throws, so only the first call gets through.
    std::call_once(once, [this] { promise.set_value(); });
  }
};

std::chrono::year_month_day Today() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // The C library counts years from 1900 and months from 0: tm_year 125 with tm_mon 2 is March
  // 2025. The date is that of the computer's own time zone.
  return std::chrono::year_month_day(std::chrono::year(local.tm_year + 1900),
                                     std::chrono::month(static_cast<unsigned>(local.tm_mon + 1)),
                                     std::chrono::day(static_cast<unsigned>(local.tm_mday)));
}

// The question, then what the user wrote in the earlier messages.
std::vector<std::string> UserTexts(const std::string& question,
                                   const std::vector<llm::Message>& history) {
  // RunTurn passes the history left after compaction, so messages already folded into the summary
  // are not among these texts.
  std::vector<std::string> texts{question};
  for (const llm::Message& m : history) {
    if (m.role == "user") texts.push_back(m.content);
  }
  return texts;
}

}  // namespace

// InvalidArgument "attachment_unreadable" with the file as an AttachedFile detail.
Error AttachmentUnreadable(const std::string& path) {
  v1::AttachedFile file;
  file.set_name(std::filesystem::path(path).filename().string());
  file.set_path(path);
  std::string value;
  if (!file.SerializeToString(&value)) {
    return Internal(Error("the detail of an unreadable attachment was not made"));
  }
  // The detail carries the message's full type name next to its bytes, so that the receiver knows
  // which type to parse them as.
  return Error::Rpc(Code::kInvalidArgument,
                    "attachment_unreadable: a file sent with the question cannot be read",
                    {base::ErrorDetail{file.GetDescriptor()->full_name(), value}});
}

bool CloudUnreachable(const Error& err) {
  // A canceled call or one that ran out of time says nothing about the connection, so both are
  // ruled out before the transport is looked at.
  if (err.Is(base::kCanceled) || err.Is(base::kDeadlineExceeded)) return false;
  if (err.Is(http::kTransportFailed)) return true;
  const Error* rpc = err.FindRpc();
  // An error sent by the other side proves that the cloud was reached, whatever its code.
  if (rpc == nullptr || rpc->remote()) return false;
  // Made on this side of the connection: the transport broke (Unavailable) or the stream
  // ended before its end message (Internal protocol error).
  return rpc->code() == Code::kUnavailable || rpc->code() == Code::kInternal;
}

// The order matters: signed out comes first, then a tag the error carries itself, and only an
// untagged error is tested for a broken connection. An empty result means that no known cause
// fits.
std::string TurnFailureCode(const Error& err) {
  if (err.Is(cloud::kErrSignedOut)) return "signed_out";
  if (std::string tag = ErrorCode(err); !tag.empty()) return tag;
  if (CloudUnreachable(err)) return "cloud_unreachable";
  return "";
}

ChatService::ChatService(ChatOptions options)
    : options_(std::move(options)),
      studio_files_(std::make_shared<studio::StudioFiles>(
          [this](const base::Context& ctx) -> base::Result<std::shared_ptr<index::Index>> {
            // The index is looked up at each call and not kept here, so Studio files are resolved
            // in the index that is open at that moment. The lambda holds `this`, so it must not be
            // called after the service is gone.
            std::shared_ptr<index::Index> local = LocalIndexOf(ctx, /*warn=*/false);
            if (!local) return base::Fail(Error(kErrNoLocalIndex));
            return local;
          })) {}

std::shared_ptr<llm::Completer> ChatService::Completer(const std::string& model_id, bool think) {
  return std::shared_ptr<llm::Completer>(options_.model(model_id, think));
}

void ChatService::Stop(RunningTurn& turn) {
  // The flag is set before the cancellation. The other way round, the agent could return with the
  // cancel error while the flag is still false, and RunTurn would report a failure where the user
  // pressed stop.
  turn.stopped.store(true);
  turn.stop();
}

// ---- SendMessage and the turn ----

base::Status ChatService::SendMessage(const base::Context& ctx, const v1::SendMessageRequest& req,
                                      rpc::ServerStream<v1::SendMessageResponse>& stream) {
  std::string_view question = runes::TrimSpace(req.text());
  // Counted in characters after trimming, not in bytes: a question of spaces alone counts 0 and is
  // refused, and a letter that takes two bytes in UTF-8 counts as one.
  size_t runes = base::RuneCount(question);
  if (runes < 1 || runes > kMaxQuestionRunes) {
    return base::Fail(Failed(Code::kInvalidArgument, "question_length",
                             "the question must have 1 to 20,000 characters"));
  }
  if (req.skill_names_size() > kMaxSkillNames) {
    return base::Fail(
        Failed(Code::kInvalidArgument, "too_many_skills", "a question follows at most 5 skills"));
  }
  if (!options_.accounts->cloud().SignedIn(ctx)) {
    return base::Fail(
        RpcError(Code::kUnauthenticated, "sign in with your Ostrel AI account to chat"));
  }
  // These checks come before the files are attached, because attaching does real work and can
  // itself fail for lack of credits.
  if (req.attachments_size() > kMaxAttachments) {
    return base::Fail(
        Failed(Code::kInvalidArgument, "too_many_files", "a question sends at most 10 files"));
  }
  std::vector<SentFile> files;
  std::vector<std::string> too_long;
  for (const std::string& path : req.attachments()) {
    if (!index::IsAbsolutePath(path)) {
      return base::Fail(
          RpcError(Code::kInvalidArgument, "attachments are absolute paths of files"));
    }
    auto index = options_.index
                     ? options_.index(ctx)
                     : base::Result<std::shared_ptr<Index>>(base::Fail(Error(kErrNoLocalIndex)));
    if (!index) {
      return base::Fail(
          RpcError(Code::kUnauthenticated, "sign in with your Ostrel AI account to send files"));
    }
    // An index of another type gives null here and becomes kErrNoLocalIndex, which none of the
    // special cases below match, so the question is refused with the file named as unreadable.
    auto local = std::dynamic_pointer_cast<LocalIndex>(*index);
    auto attached = local ? local->local()->Attach(ctx, path)
                          : base::Result<index::Attachment>(base::Fail(Error(kErrNoLocalIndex)));
    if (attached) {
      files.push_back({path, attached->id, attached->page_count});
      continue;
    }
    const Error& err = attached.error();
    // Too long to read whole: the question goes on, and the management tools hear of it.
    if (err.Is(index::kErrAttachmentTooLong)) {
      too_long.push_back(path);
      continue;
    }
    if (err.Is(cloud::kErrSignedOut)) {
      return base::Fail(
          RpcError(Code::kUnauthenticated, "sign in with your Ostrel AI account to read " +
                                               std::filesystem::path(path).filename().string()));
    }
    if (err.Is(index::kErrNoUsage)) {
      // Kept apart from the unreadable case so that the app can tell missing credits from a bad
      // file.
      return base::Fail(Failed(Code::kFailedPrecondition, "insufficient_credits", err.Message()));
    }
    base::LogWarn("attachment not read", {{"error", err.Message()}});
    // One unreadable file refuses the whole question, and the error names the first one that
    // failed. No turn has been written at this point.
    return base::Fail(AttachmentUnreadable(path));
  }
  auto owner = options_.accounts->CurrentOwner(ctx);
  // The choices are checked before a missing owner is reported, so a source that does not exist is
  // still answered as such. An empty user tells CheckChoices to keep none of its reads.
  if (auto s = CheckChoices(ctx, req, owner ? owner->user : std::string()); !s) return s;
  if (!owner) return base::Fail(CloudFailure(ctx, owner.error()));
  TurnStream out(&stream);
  return RunTurn(ctx, *owner, req, out, files, too_long, false);
}

// A chosen source or model that does not exist would let the turn run without documents, or
// fail only at the cloud: both are refused before anything is written. What cannot be checked
// now (the cloud not reached) is left to the turn.
base::Status ChatService::CheckChoices(const base::Context& ctx, const v1::SendMessageRequest& req,
                                       const std::string& user) {
  const std::string& source_id = req.source_id();
  bool cloud_source = source_id.size() > 5 && source_id.starts_with("cloud:");
  if (!source_id.empty() && !cloud_source) {
    auto local = LocalIndexOf(ctx, false);
    // Without a local index no source of this computer can exist, so the answer is "not found" and
    // not an internal error.
    if (!local) return base::Fail(RpcError(Code::kNotFound, "source not found"));
    auto sources = local->Sources(ctx);
    if (!sources) return base::Fail(Internal(sources.error()));
    if (std::none_of(sources->begin(), sources->end(),
                     [&](const index::Source& s) { return s.id == source_id; })) {
      return base::Fail(RpcError(Code::kNotFound, "source not found"));
    }
  }
  // A local source was checked above and an empty model id means no particular model was chosen,
  // so nothing is left that would need the organization.
  if (!cloud_source && req.model_id().empty()) return {};
  auto organization = options_.accounts->SignedInOrganization(ctx);
  // Signed out or not readable: the cloud choices cannot be checked, so the question is let
  // through to the turn.
  if (!organization) return {};
  // The reads the turn makes next, kept for it: the check costs the turn no cloud call of its
  // own. Without a user nothing is kept, and each is read afresh.
  const KeptKey account{*organization, user};
  if (cloud_source) {
    // Unread (the cloud not reached in time): left to the turn.
    auto listed = CloudScope(ctx, account);
    if (listed && std::none_of((*listed)->begin(), (*listed)->end(),
                               [&](const index::Searchable& s) { return s.id == source_id; })) {
      return base::Fail(RpcError(Code::kNotFound, "source not found"));
    }
  }
  if (!req.model_id().empty()) {
    auto offered =
        catalogs_.OffersForChat(ctx, options_.accounts->cloud(), account, req.model_id());
    // Only a clear no refuses the question. A failed catalog read leaves `offered` in error and
    // passes, like an unread source list above.
    if (offered && !*offered) {
      return base::Fail(RpcError(Code::kInvalidArgument,
                                 "the model is not one of the organization's chat models"));
    }
  }
  return {};
}

// Skips what SendMessage checks, CheckChoices included, and sends no files. The last argument
// marks the turn as scheduled: it gets no management tools, the agent runs as unattended, and the
// announcement says that it was scheduled.
base::Status ChatService::AskScheduled(const base::Context& ctx, const Owner& owner,
                                       const v1::SendMessageRequest& req) {
  TurnStream none(nullptr);
  return RunTurn(ctx, owner, req, none, {}, {}, true);
}

// The step numbers give the logical order; steps 5 and 8 begin earlier than their numbers say. The
// local guards matter as much as the steps, since they undo things in reverse order on each early
// return: the turn leaves running_, the title job is released, then waited for, and last the
// turn's context is canceled.
base::Status ChatService::RunTurn(const base::Context& ctx, const Owner& owner,
                                  const v1::SendMessageRequest& req, TurnStream& out,
                                  const std::vector<SentFile>& files,
                                  const std::vector<std::string>& too_long, bool scheduled) {
  Store& store = *options_.store;
  std::string question(runes::TrimSpace(req.text()));

  // 1. The conversation.
  std::string conversation_id = req.conversation_id();
  bool new_conversation = conversation_id.empty();
  const NewTurn new_turn{.question = question,
                         .model_id = req.model_id(),
                         .mode = static_cast<int>(req.mode()),
                         .skill_names = {req.skill_names().begin(), req.skill_names().end()},
                         .files = files};
  // 5, made first for the title's call: the turn's own context, the request's values, not its
  // end.
  auto [turn_ctx, cancel] = base::WithCancel(base::WithoutCancel(ctx));
  // The agent does not stop when the app closes its stream, only when `cancel` is called, by Stop
  // or at the end of this method. Writes made with the plain `ctx` before the agent runs still end
  // with the request.
  base::ScopedCancel end_turn(cancel);

  // 8, begun first: a new conversation is named beside the turn; its title precedes Finished.
  // The model is asked at once, while the conversation is written (in a burst of turns that
  // write waits for the commits ahead of it), and the title is stored and sent once the
  // conversation is there and Started has gone out; a conversation that could not be written
  // gets none.
  std::future<void> title_task;
  std::future<void> title_placed;
  // Carries the conversation's id to the title job, which may be running on another thread before
  // the conversation exists. The title gate below fulfils it on each way out.
  auto written = std::make_shared<std::promise<std::string>>();
  std::function<void()> title_job;
  if (new_conversation) {
    auto named = std::make_shared<std::promise<void>>();
    title_task = named->get_future();
    auto placed = std::make_shared<TitlePlaced>();
    title_placed = placed->promise.get_future();
    auto name = [this, turn_ctx, owner, question, &out, placed,
                 conversation = written->get_future().share()] {
      auto completer = Completer("", false);
      auto title = agent::Title(turn_ctx, *completer, question);
      // Blocks until the title gate hands over an id. The model has been asked by then, so its
      // time overlaps with the writing of the conversation. An empty id means that no turn was
      // started.
      const std::string& conversation_id = conversation.get();
      if (!title || conversation_id.empty()) return;
      if (auto s = SetTitle(turn_ctx, *options_.store, owner, conversation_id, *title,
                            [placed] { placed->Set(); });
          !s) {
        base::LogError("chat title not saved", {{"error", s.error().Message()}});
        return;
      }
      // Sent only after it was saved, so the app is not shown a title that the store does not
      // hold.
      v1::SendMessageResponse r;
      r.set_title(*title);
      out.Send(r);
    };
    title_job = [name = std::move(name), named, placed] {
      name();
      // A job that returns early, for lack of a title or a conversation, never reaches the write
      // that calls Set. Without this line wait_title_placed would block for good.
      placed->Set();
      named->set_value();
    };
    // No thread to be had: named on this one once Started is out, before the turn goes on.
    if (title_workers_.Run(title_job)) title_job = nullptr;
  }
  // A job still held here never ran (no thread, and the turn ended before Started): nothing to
  // wait for.
  auto wait_title = [&] {
    // get() empties the future, so when step 15 has waited already, the guard's second call at the
    // end does nothing.
    if (title_task.valid() && !title_job) title_task.get();
  };
  // Until the title's write holds its place: a write queued after it commits with it or later.
  auto wait_title_placed = [&] {
    if (title_placed.valid() && !title_job) title_placed.wait();
  };
  struct JoinTitle {
    std::function<void()> fn;
    // The title job uses `out` by reference and sends on it, so it must have ended before this
    // method returns and the stream goes away.
    ~JoinTitle() { fn(); }
  } join_title_on_exit{wait_title};
  // Opened once Started is out; a way out before that ends the title's call and writes none.
  struct TitleGate {
    std::shared_ptr<std::promise<std::string>> written;
    base::CancelFunc& cancel;
    bool open = false;
    void Open(const std::string& conversation_id) {
      written->set_value(conversation_id);
      open = true;
    }
    // Declared after join_title_on_exit and so destroyed before it. A job blocked on the
    // conversation's id needs the empty one from here first; in the opposite order the join would
    // wait for a job that cannot end.
    ~TitleGate() {
      if (open) return;
      cancel();
      written->set_value("");
    }
  } title_gate{written, cancel};

  // A new conversation is written with its turn and files, in one commit.
  std::optional<std::string> started_turn;
  if (new_conversation) {
    auto started =
        StartConversation(ctx, store, owner, agent::ConversationTitle(question), new_turn);
    if (!started) return base::Fail(Internal(started.error()));
    conversation_id = started->conversation_id;
    started_turn = started->turn_id;
  } else {
    // For an existing conversation this is asked before anything is written, so a refused question
    // leaves no turn behind.
    auto removed = Removed(ctx, store, owner, conversation_id);
    if (!removed) return base::Fail(Internal(removed.error()));
    if (*removed) {
      return base::Fail(Failed(Code::kFailedPrecondition, "conversation_removed",
                               "you no longer take part in this conversation"));
    }
  }

  // 2. The earlier messages. A new conversation has none, and reading them after its turn is
  // written could fail and leave that turn unanswered.
  base::Result<std::vector<llm::Message>> history = std::vector<llm::Message>{};
  // Read before AddTurn, so the new question is not part of its own history; the agent gets it
  // separately as run.question.
  if (!new_conversation) history = History(ctx, store, owner, conversation_id);
  if (!history) return base::Fail(Internal(history.error()));

  // 3 and 4. A decision and the turn it leads to are one step for a pending call.
  std::unique_lock deciding(deciding_, std::defer_lock);
  std::optional<agent::Decision> decision;
  if (req.has_decision() && !new_conversation) {
    // Held from the check until the new turn is written. If two decisions on turn A arrive
    // together, the first adds turn B, and the second then finds B as the latest turn and is
    // refused. Without the lock both could approve the same call. A decision sent with a new
    // conversation is ignored, as nothing can be pending there.
    deciding.lock();
    auto approved = Approval(ctx, owner, conversation_id, req.decision());
    if (!approved) return base::Fail(approved.error());
    decision = std::move(*approved);
  }
  auto turn_id = started_turn ? base::Result<std::string>(*started_turn)
                              : AddTurn(ctx, store, owner, conversation_id, new_turn);
  if (deciding.owns_lock()) deciding.unlock();
  if (!turn_id) {
    // The conversation does not exist for this owner, which is the caller's error and not an
    // internal one.
    if (turn_id.error().Is(kErrNotFound)) {
      return base::Fail(RpcError(Code::kNotFound, "conversation not found"));
    }
    return base::Fail(Internal(turn_id.error()));
  }

  // 6. Running until every way out.
  auto running = std::make_shared<RunningTurn>();
  running->conversation_id = conversation_id;
  running->stop = cancel;
  {
    std::lock_guard lock(running_mu_);
    // Registered before Started goes out: the app can send StopTurn as soon as it has the id, and
    // the turn must already be found then.
    running_[*turn_id] = running;
  }
  auto forget = [&, id = *turn_id] {
    std::lock_guard lock(running_mu_);
    running_.erase(id);
  };
  struct Forget {
    std::function<void()> fn;
    // Step 16 removes the turn earlier on the normal way out. Erasing an id that is gone does
    // nothing, so running this twice does no harm.
    ~Forget() { fn(); }
  } forget_on_exit{forget};

  // 7. Started.
  {
    v1::SendMessageResponse started;
    started.mutable_started()->set_conversation_id(conversation_id);
    started.mutable_started()->set_turn_id(*turn_id);
    out.Send(started);
    v1::WatchActivityResponse event;
    event.mutable_turn_started()->set_conversation_id(conversation_id);
    event.mutable_turn_started()->set_turn_id(*turn_id);
    activity_.Publish(event);
  }

  // 8. The title may go out from now on.
  title_gate.Open(conversation_id);
  // The gate has to be open first, since the job would otherwise block this very thread waiting
  // for the id. Clearing title_job as it runs makes the later waits look at the futures again, and
  // the job has fulfilled both by then.
  if (title_job) std::exchange(title_job, nullptr)();

  // 9. The history the agent reads.
  auto [messages, summary] =
      CompactHistory(turn_ctx, owner, conversation_id, req.model_id(), std::move(*history));

  // 10. The toolsets, all for the organization signed in now, read once.
  auto signed_in = options_.accounts->SignedInOrganization(turn_ctx);
  // An empty organization stands for signed out. Cloud sources and the profile are then left out,
  // while the attached files and local sources are still offered.
  const KeptKey account{signed_in ? *signed_in : std::string(), owner.user};
  auto toolsets = Toolsets(turn_ctx, owner, account, conversation_id,
                           {.turn_id = *turn_id,
                            .question = question,
                            .source_id = req.source_id(),
                            .model_id = req.model_id(),
                            .decision = decision,
                            .user_text = UserTexts(question, messages),
                            .skill_names = {req.skill_names().begin(), req.skill_names().end()}});
  // The management tools: never in a scheduled turn, which nobody watches.
  if (toolsets && !scheduled) {
    for (agent::Toolset& ts :
         ManageToolsets(!account.organization.empty(), req.time_zone(), decision, too_long)) {
      toolsets->push_back(std::move(ts));
    }
  }
  if (toolsets && options_.documents) {
    toolsets->push_back(
        DocumentToolsets(turn_ctx, store, owner, conversation_id, *options_.documents));
  }

  // 11. A turn whose tools could not be had ends failed, unannounced.
  if (!toolsets) {
    wait_title();
    v1::Finished f;
    f.set_failed(true);
    // The turn may be here because it was stopped, which has canceled turn_ctx. The failed result
    // still has to be stored, so the write runs without that cancellation and under its own time
    // limit.
    auto [store_ctx, release] = base::WithTimeout(base::WithoutCancel(turn_ctx), kFinishLimit);
    base::ScopedCancel end_store(release);
    if (running->stopped.load()) {
      f.set_failure_code("stopped");
    } else {
      base::LogError("chat turn not started", {{"error", toolsets.error().Message()}});
    }
    if (auto s = FinishTurn(store_ctx, store, owner, *turn_id, f, {}); !s) {
      return base::Fail(Internal(s.error()));
    }
    v1::SendMessageResponse r;
    *r.mutable_finished() = std::move(f);
    out.Send(r);
    return {};
  }

  // 12. The agent, its events translated for the app.
  TurnProgress progress(out, [this, turn_ctx](const std::vector<agent::EventSource>& sources) {
    return StepSources(turn_ctx, sources,
                       [this](const base::Context& c, v1::Citation& cit) { Locate(c, cit); });
  });
  // The agent's events reach `progress` by reference. It therefore has to live beyond the run, and
  // its collected steps are stored with the result in step 15.
  base::Context agent_ctx = agent::WithEvents(
      turn_ctx, [&progress](const agent::Event& event) { progress.OnEvent(event); });
  agent::RunOptions run;
  // Two completers for the same model: `plain` is made without thinking, and `llm` thinks unless
  // the question was sent in fast mode.
  run.plain = Completer(req.model_id(), false);
  run.llm = Completer(req.model_id(), req.mode() != v1::MODE_FAST);
  run.question = question;
  run.history = std::move(messages);
  run.summary = std::move(summary);
  run.today = Today();
  run.toolsets = std::move(*toolsets);
  run.plans = true;
  run.unattended = scheduled;
  agent::RunResult result = options_.builtins
                                ? agent::RunWith(agent_ctx, std::move(run), *options_.builtins)
                                : agent::Run(agent_ctx, std::move(run));

  if (options_.answered) options_.answered(*turn_id);

  // 13. The title first: the result's write is queued behind the title's, so the two commit
  // together when they meet in the queue, the title never after the result. The answer there
  // is is kept: a stop from now on ends nothing, so the finishing writes run without the turn's
  // cancellation, bounded by their own time.
  wait_title_placed();
  // A stop counts only if it ended the run. When the agent returned a full answer just before the
  // stop arrived, there is no error and the turn finishes as a normal one.
  bool stopped = result.error.has_value() && running->stopped.load();
  auto [end_ctx, release_end] = base::WithTimeout(base::WithoutCancel(turn_ctx), kFinishLimit);
  base::ScopedCancel end_finish(release_end);

  // 14. The result.
  v1::Finished finished = Finished(end_ctx, result.answer);
  bool empty = runes::TrimSpace(finished.answer()).empty();
  // A stopped turn keeps what it has: half an answer or a finished document gives failed = false
  // with the code "stopped", nothing at all gives failed = true. A run that broke with another
  // error is failed even if some text exists. Without an error, only a blank answer fails, and
  // then with no code.
  if (stopped) {
    finished.set_failure_code("stopped");
    finished.set_failed(empty && finished.documents_size() == 0);
  } else if (result.error) {
    finished.set_failed(true);
    finished.set_failure_code(TurnFailureCode(*result.error));
    base::LogError("chat turn failed",
                   {{"error", result.error->Message()}, {"failure_code", finished.failure_code()}});
  } else {
    finished.set_failed(empty);
  }

  // 15. Stored with its steps; the title is out before Finished.
  if (auto s = FinishTurn(end_ctx, store, owner, *turn_id, finished, progress.Steps()); !s) {
    return base::Fail(Internal(s.error()));
  }
  wait_title();

  // 16. Out of the running map, then Finished with the documents cut.
  forget();
  {
    // The turn has left running_ by now, so an app that lists the running turns on receiving
    // Finished no longer sees it. The message gets a copy, because cutting the documents must not
    // touch `finished`, which is read again below.
    v1::SendMessageResponse r;
    *r.mutable_finished() = finished;
    CutDocuments(*r.mutable_finished());
    out.Send(r);
  }

  // 17. Announced.
  bool waits = Waits(result.answer);
  v1::TurnFinished announced;
  announced.set_conversation_id(conversation_id);
  announced.set_turn_id(*turn_id);
  announced.set_failed(finished.failed());
  announced.set_scheduled(scheduled);
  announced.set_waits(waits);
  Announce(end_ctx, owner, announced);

  // 18. Suggestions for an answer that is complete.
  if (finished.failed() || stopped || waits) return {};
  // Runs on end_ctx: it shares one kFinishLimit with the storing and announcing above, and
  // StopTurn no longer reaches it. A failure in here is logged and leaves the result as it is.
  Suggest(end_ctx, owner, *turn_id, req, question, finished.answer(), out);
  return {};
}

// Turns the user's decision into the call the agent may go on with. An empty result means that the
// turn has no pending call, and the question then runs as an ordinary one; an error ends the
// request before a turn is added. The caller holds deciding_ so that the latest turn stays the
// latest.
base::Result<std::optional<agent::Decision>> ChatService::Approval(
    const base::Context& ctx, const Owner& owner, const std::string& conversation_id,
    const v1::Decision& decision) {
  Store& store = *options_.store;
  auto latest = LatestTurn(ctx, store, owner, conversation_id);
  if (!latest) return base::Fail(Internal(latest.error()));
  // Only the newest answer can be decided on. If turn B has followed turn A, a decision that names
  // A is refused, even if A's call was never answered.
  if (decision.turn_id() != *latest) {
    return base::Fail(
        RpcError(Code::kFailedPrecondition, "the decision answers an earlier answer"));
  }
  auto pending = PendingCall(ctx, store, owner, conversation_id, *latest);
  if (!pending) return base::Fail(pending.error());
  if (!*pending) return std::optional<agent::Decision>();
  const v1::PendingCall& call = **pending;
  if (decision.kind() == v1::Decision::KIND_ALLOW_ALWAYS) {
    // A call without a connector id is one of Ostrel's own tools, and no standing permission is
    // kept for those.
    if (call.connector_id().empty()) {
      return base::Fail(Failed(Code::kInvalidArgument, "ostrel_tool_allowed_once",
                               "Ostrel's own tools are allowed one call at a time"));
    }
    auto organization = options_.accounts->CurrentOrganization(ctx);
    if (!organization) return base::Fail(CloudFailure(ctx, organization.error()));
    if (!options_.connectors) {
      return base::Fail(Internal(Error("the connectors service is not available")));
    }
    // The permission is saved before the decision is returned. If saving fails, the call is not
    // run either, so "always" cannot quietly turn into "once".
    if (auto s = options_.connectors->SetToolPermission(ctx, *organization, call.connector_id(),
                                                        call.tool(), v1::TOOL_PERMISSION_ALLOW);
        !s) {
      return base::Fail(CloudFailure(ctx, s.error()));
    }
  }
  agent::Decision d;
  // The call is rebuilt from the stored turn, not from the request. The app sends the turn's id,
  // the kind and a content, so the arguments that run are those that were stored with the answer.
  d.call.connector_id = call.connector_id();
  d.call.connector_name = call.connector_name();
  d.call.tool = call.tool();
  d.call.title = call.title();
  d.call.arguments = call.arguments();
  d.call.destructive = call.destructive();
  d.call.proposal = call.proposal();
  d.call.target = call.target();
  d.call.sign_in = call.sign_in();
  d.call.scopes.assign(call.scopes().begin(), call.scopes().end());
  if (call.has_input()) {
    d.call.input = agent::PendingInput{
        .key = call.input().key(),
        .mode = call.input().mode(),
        .message = call.input().message(),
        .schema = call.input().schema(),
        .url = call.input().url(),
        .request_state = call.input().request_state(),
    };
  }
  // Any kind other than the two that allow, an unset one included, is a refusal.
  d.allow = decision.kind() == v1::Decision::KIND_ALLOW_ONCE ||
            decision.kind() == v1::Decision::KIND_ALLOW_ALWAYS;
  d.content = decision.content();
  return std::optional<agent::Decision>(std::move(d));
}

// Returns the messages that the summary does not cover, together with the summary. Failures here
// do not end the turn: an unreadable summary gives the whole history with no summary, and a failed
// compaction falls back to the summary stored before.
std::pair<std::vector<llm::Message>, std::string> ChatService::CompactHistory(
    const base::Context& ctx, const Owner& owner, const std::string& conversation_id,
    const std::string& model_id, std::vector<llm::Message> messages) {
  Store& store = *options_.store;
  auto stored = HistorySummary(ctx, store, owner, conversation_id);
  if (!stored) {
    base::LogWarn("conversation summary not read", {{"error", stored.error().Message()}});
    return {std::move(messages), ""};
  }
  agent::History history = *stored;
  auto completer = Completer(model_id, false);
  auto compacted = agent::Compact(ctx, *completer, history, messages);
  if (!compacted) {
    base::LogWarn("conversation not summarized", {{"error", compacted.error().Message()}});
  } else {
    // Written only when compaction changed something. If saving fails, this turn still uses the
    // new summary.
    if (*compacted != history) {
      if (auto s = SaveHistorySummary(ctx, store, owner, conversation_id, *compacted); !s) {
        base::LogWarn("conversation summary not saved", {{"error", s.error().Message()}});
      }
    }
    history = *compacted;
  }
  // `summarized` counts messages from the oldest. With 12 messages and 8 summarized, the last 4
  // are returned. The clamp keeps a count below 0 or above the size from erasing outside the list:
  // 15 of 12 erases all 12.
  size_t count = static_cast<size_t>(
      std::clamp<int64_t>(history.summarized, 0, static_cast<int64_t>(messages.size())));
  messages.erase(messages.begin(), messages.begin() + static_cast<ptrdiff_t>(count));
  return {std::move(messages), history.summary};
}

// Gives null alike for no index function, an index that cannot be had and an index of another
// type. `warn` changes only the log: callers that can go on without local files pass false.
std::shared_ptr<index::Index> ChatService::LocalIndexOf(const base::Context& ctx, bool warn) {
  auto index = options_.index
                   ? options_.index(ctx)
                   : base::Result<std::shared_ptr<Index>>(base::Fail(Error(kErrNoLocalIndex)));
  if (!index) {
    if (warn) base::LogWarn("sources not searched", {{"error", index.error().Message()}});
    return nullptr;
  }
  auto local = std::dynamic_pointer_cast<LocalIndex>(*index);
  if (!local) {
    if (warn) base::LogWarn("sources not searched", {{"error", Error(kErrNoLocalIndex).Message()}});
    return nullptr;
  }
  return local->local();
}

// Collects the tools for one turn. Errors from the conversation's files, the local sources or the
// skills fail the turn in step 11, while an unreachable cloud only makes its sources drop out. All
// parts use the same `account`, so a change of organization during the turn does not mix two
// organizations' tools here.
base::Result<std::vector<agent::Toolset>> ChatService::Toolsets(const base::Context& ctx,
                                                                const Owner& owner,
                                                                const KeptKey& account,
                                                                const std::string& conversation_id,
                                                                const TurnInputs& in) {
  bool vision = catalogs_.ReadsImages(ctx, options_.accounts->cloud(), account, in.model_id);
  auto files = ConversationFiles(ctx, *options_.store, owner, conversation_id);
  if (!files) return base::Fail(files.error());
  std::shared_ptr<index::Index> local = LocalIndexOf(ctx, /*warn=*/true);
  std::optional<agent::Toolset> files_toolset = FilesToolset(local, *files, in.turn_id, vision);
  std::vector<std::string> attached;
  for (const AttachedFile& f : *files) {
    // Keeps each id once, in the order of first attachment; the same file may have been sent in
    // several turns.
    if (std::find(attached.begin(), attached.end(), f.id) == attached.end()) {
      attached.push_back(f.id);
    }
  }
  auto located = SearchLocations(ctx, local, account, in.source_id, attached);
  if (!located) return base::Fail(located.error());
  std::shared_ptr<index::Retrieval> retrieval;
  if (!located->locations.empty()) {
    cloud::Organization current = [hub = options_.accounts](const base::Context& c) {
      return hub->CurrentOrganization(c);
    };
    retrieval = retrieval::Multi(std::move(located->locations),
                                 cloud::Reranker(options_.accounts->cloud(), std::move(current)));
  }
  // A local index is a location even when it holds no source, so a retrieval alone does not prove
  // that there is something to search.
  bool sources = retrieval && !located->searchables.empty();

  // A decision on a connected app's call goes to the connected apps alone; any other decision
  // belongs to the Studio tools.
  std::optional<agent::Decision> connector_decision;
  if (in.decision && !in.decision->call.connector_id.empty()) connector_decision = in.decision;

  index::Profile profile;
  std::optional<ostrel::v1::Organization> organization_read;
  // Signed out, the profile keeps its default and organization_read stays unset, which also leaves
  // out the profile tool at the end.
  if (!account.organization.empty()) {
    profile = ReadProfile(ctx, *options_.accounts, account, &organization_read);
  }

  // The profile note, the attached files, the sources, then skills, the web, Studio for a
  // signed-in organization, and last the connected apps.
  std::vector<agent::Toolset> toolsets;
  if (std::string note = profile.Note(); !note.empty()) {
    toolsets.push_back(agent::Toolset{.context = std::move(note)});
  }
  if (files_toolset) toolsets.push_back(std::move(*files_toolset));
  if (sources) {
    std::string company = index::CompanySummary(ctx, *retrieval, profile);
    // The searchables are moved away here, so code after this has to use `sources`, worked out
    // before. Prefetching is on only when the user chose a source.
    toolsets.push_back(index::Toolset(retrieval, {.sources = std::move(located->searchables),
                                                  .profile = profile,
                                                  .company = std::move(company),
                                                  .question = in.question,
                                                  .prefetch = !in.source_id.empty(),
                                                  .vision = vision}));
  }
  if (options_.skills) {
    auto offered = options_.skills->Toolset(ctx, owner, account, in.skill_names);
    if (!offered) return base::Fail(std::move(offered.error()));
    for (agent::Toolset& ts : *offered) toolsets.push_back(std::move(ts));
  }
  toolsets.push_back(WebToolset(options_.accounts, in.question, in.user_text));
  if (auto studio = StudioOptions(options_.accounts, account.organization, in.model_id,
                                  studio_files_, in.decision)) {
    toolsets.push_back(::ostrel::studio::Toolset(std::move(*studio)));
  }
  if (auto connectors = ConnectorOptions(ctx, options_.accounts, options_.connectors.get(), account,
                                         std::move(connector_decision))) {
    // The listings belong to the service, so turns share them instead of each starting with its
    // own.
    connectors->listings = connector_listings_;
    toolsets.push_back(connector::Toolset(*connectors));
  }
  if (organization_read) {
    if (auto tool = ProfileToolset(options_.accounts, account.organization, sources, profile,
                                   *organization_read)) {
      toolsets.push_back(std::move(*tool));
    }
  }
  return toolsets;
}

std::vector<agent::Toolset> ChatService::ManageToolsets(bool signed_in, std::string time_zone,
                                                        std::optional<agent::Decision> decision,
                                                        std::vector<std::string> too_long) {
  std::vector<agent::Toolset> out;
  // With no manager set, or when it offers nothing, the turn goes on without management tools.
  if (!manage_) return out;
  if (auto ts = manage_->Toolset(signed_in, std::move(time_zone), std::move(decision),
                                 std::move(too_long))) {
    out.push_back(std::move(*ts));
  }
  return out;
}

// Decides where a turn searches. No chosen source means this computer and the cloud, an id such as
// "cloud:abc" the cloud alone, and another id this computer alone. The lists run in parallel:
// `searchables` is what the agent is told of, `locations` is where the queries go.
base::Result<ChatService::Locations> ChatService::SearchLocations(
    const base::Context& ctx, const std::shared_ptr<index::Index>& local, const KeptKey& account,
    const std::string& source_id, const std::vector<std::string>& attached) {
  Locations out;
  bool cloud_source = source_id.size() > 5 && source_id.starts_with("cloud:");
  if (local && !cloud_source) {
    auto searchables = index::SearchableSources(ctx, *local);
    if (!searchables) return base::Fail(std::move(searchables.error()));
    out.searchables = std::move(*searchables);
    if (!attached.empty()) {
      out.searchables.push_back({std::string(index::kAttachmentsSource), "Attached files", false});
    }
    // Comes after the attached files were added, so choosing a source takes them off the list too.
    // Bind below still receives their ids.
    if (!source_id.empty()) {
      std::erase_if(out.searchables, [&](const index::Searchable& s) { return s.id != source_id; });
    }
    out.locations.push_back({std::string(retrieval::kThisComputer), "",
                             index::Bind(local, source_id, attached), retrieval::kLocalTimeout});
  }
  // A chosen source of this computer is searched there alone.
  if ((source_id.empty() || cloud_source) && !account.organization.empty()) {
    // Empty when the cloud could not be read, so the search goes on with this computer only
    // instead of failing the turn.
    std::vector<index::Searchable> cloud_sources = CloudSources(ctx, account);
    if (cloud_source) {
      std::erase_if(cloud_sources, [&](const index::Searchable& s) { return s.id != source_id; });
    }
    // A chosen cloud source that is not in the list adds no location, and the turn then has no
    // source search at all.
    if (!cloud_sources.empty()) {
      for (index::Searchable& s : cloud_sources) out.searchables.push_back(std::move(s));
      out.locations.push_back(
          {std::string(retrieval::kCloudStorage), std::string(index::kCloudPrefix),
           cloudindex::New(options_.accounts->cloud(), account.organization, source_id),
           retrieval::kCloudTimeout});
    }
  }
  // The only location is never timed out.
  if (out.locations.size() == 1) out.locations[0].timeout = std::chrono::milliseconds(0);
  return out;
}

base::Result<std::shared_ptr<const std::vector<index::Searchable>>> ChatService::CloudScope(
    const base::Context& ctx, const KeptKey& account) {
  // The limit covers both ways of reading below, so a slow cloud cannot hold up the check of a
  // question or the start of a turn for longer than that.
  auto [listing, cancel] = base::WithTimeout(ctx, kCloudScopeTimeout);
  base::ScopedCancel end(cancel);
  if (options_.cloud_sources) return options_.cloud_sources->Scope(listing, account);
  auto read = cloudindex::Sources(listing, options_.accounts->cloud(), account.organization);
  if (!read) return base::Fail(std::move(read.error()));
  return std::make_shared<const std::vector<index::Searchable>>(std::move(*read));
}

std::vector<index::Searchable> ChatService::CloudSources(const base::Context& ctx,
                                                         const KeptKey& account) {
  auto scope = CloudScope(ctx, account);
  // Copied, because the listing is shared and constant while SearchLocations erases from its list
  // and moves entries out of it.
  if (scope) return **scope;
  base::LogWarn("cloud sources not searched", {{"error", scope.error().Message()}});
  return {};
}

void ChatService::Suggest(const base::Context& ctx, const Owner& owner, const std::string& turn_id,
                          const v1::SendMessageRequest& req, const std::string& question,
                          const std::string& answer, TurnStream& out) {
  auto completer = Completer(req.model_id(), false);
  auto suggestions = agent::Suggestions(ctx, *completer, question, answer);
  if (!suggestions) {
    base::LogWarn("no suggestions", {{"error", suggestions.error().Message()}});
    return;
  }
  if (suggestions->empty()) return;
  // Saved before they are sent. When saving fails the app gets none, so what it shows matches what
  // the conversation holds later.
  if (auto s = SetSuggestions(ctx, *options_.store, owner, turn_id, *suggestions); !s) {
    base::LogWarn("suggestions not saved", {{"error", s.error().Message()}});
    return;
  }
  v1::SendMessageResponse r;
  for (const auto& q : *suggestions) r.mutable_suggestions()->add_questions(q);
  out.Send(r);
}

void ChatService::Locate(const base::Context& ctx, v1::Citation& citation) {
  // An attached file's row holds the path the person sent; the index holds its own files'.
  if (auto attached = AttachedFileOf(ctx, *options_.store, citation.file_id())) {
    citation.set_path(attached->path);
    citation.set_page_count(static_cast<uint32_t>(attached->page_count));
    return;
  }
  std::shared_ptr<index::Index> local = LocalIndexOf(ctx, /*warn=*/false);
  // Each miss in this method leaves the citation as it was, without a path or page count; a
  // missing file is not an error for the answer that cites it.
  if (!local) return;
  auto file = local->GetFile(ctx, citation.file_id());
  // An attachment no row keeps any more has no path the person would know.
  if (!file || file->path.starts_with("attachment:")) return;
  citation.set_path(file->path);
  citation.set_page_count(static_cast<uint32_t>(file->page_count));
}

v1::Finished ChatService::Finished(const base::Context& ctx, const agent::Answer& answer) {
  return FinishedMessage(
      ctx, answer, [this](const base::Context& c, v1::Citation& cit) { Locate(c, cit); },
      [files = studio_files_](const base::Context& c,
                              const std::string& id) -> std::optional<ResolvedFile> {
        auto resolved = files->Resolve(c, id);
        // A file that cannot be resolved gives no value instead of an error, so the rest of the
        // answer is still built.
        if (!resolved) return std::nullopt;
        return std::move(*resolved);
      });
}

// Reads the title only now, after RunTurn has waited for the title job, so a new conversation is
// announced under its final name. If the conversation was deleted meanwhile, no row is found and
// nothing is published.
void ChatService::Announce(const base::Context& ctx, const Owner& owner,
                           v1::TurnFinished finished) {
  auto title = options_.store->db().Read(ctx, [&](db::Conn& c) -> base::Result<std::string> {
    auto stmt = c.Query("SELECT title FROM conversations WHERE id = ? AND user_id = ?",
                        finished.conversation_id(), owner.user);
    if (!stmt) return base::Fail(stmt.error());
    auto row = stmt->Step();
    if (!row) return base::Fail(row.error());
    if (!*row) return base::Fail(kErrNotFound);
    return stmt->Text(0);
  });
  if (!title) {
    base::LogWarn("finished turn not announced", {{"error", title.error().Message()}});
    return;
  }
  finished.set_conversation_title(*title);
  v1::WatchActivityResponse event;
  *event.mutable_turn_finished() = std::move(finished);
  activity_.Publish(event);
}

// ---- Activity and running turns ----

base::Status ChatService::WatchActivity(const base::Context& ctx, const v1::WatchActivityRequest&,
                                        rpc::ServerStream<v1::WatchActivityResponse>& stream) {
  // Subscribed before the headers go out: once the app sees the stream open, events published from
  // then on are already queued for it.
  auto subscription = activity_.Subscribe();
  if (auto s = stream.SendHeaders(); !s) return s;
  // Ends when the queue gives no further event, for instance because the request is over, and that
  // counts as success.
  while (auto event = subscription->queue().Next(ctx)) {
    if (auto s = stream.Send(*event); !s) return s;
  }
  return {};
}

base::Result<v1::ListRunningTurnsResponse> ChatService::ListRunningTurns(
    const base::Context&, const v1::ListRunningTurnsRequest&) {
  v1::ListRunningTurnsResponse r;
  std::lock_guard lock(running_mu_);
  for (const auto& [id, turn] : running_) r.add_turn_ids(id);
  return r;
}

base::Result<v1::StopTurnResponse> ChatService::StopTurn(const base::Context&,
                                                         const v1::StopTurnRequest& req) {
  std::shared_ptr<RunningTurn> turn;
  {
    std::lock_guard lock(running_mu_);
    auto it = running_.find(req.turn_id());
    // The shared pointer keeps the turn alive after the lock is released, even if it finishes and
    // leaves the map. Stop then runs without running_mu_, which the turn itself needs in order to
    // leave.
    if (it != running_.end()) turn = it->second;
  }
  // A turn that is unknown or already finished is no error, so stopping twice, or just too late,
  // still succeeds.
  if (turn) Stop(*turn);
  return v1::StopTurnResponse();
}

// ---- Conversations ----

base::Result<v1::ListConversationsResponse> ChatService::ListConversations(
    const base::Context& ctx, const v1::ListConversationsRequest&) {
  v1::ListConversationsResponse r;
  auto owner = options_.accounts->CurrentOwner(ctx);
  // Signed out, the app gets an empty list and not an error.
  if (!owner) return r;
  auto listed = engine::ListConversations(ctx, *options_.store, *owner);
  if (!listed) return base::Fail(Internal(listed.error()));
  std::set<std::string> running;
  {
    std::lock_guard lock(running_mu_);
    // Conversation ids are copied out under the lock, so building the list below does not hold up
    // turns that start or end.
    for (const auto& [id, turn] : running_) running.insert(turn->conversation_id);
  }
  r.mutable_conversations()->Reserve(static_cast<int>(listed->size()));
  for (const auto& l : *listed) {
    v1::Conversation* c = r.add_conversations();
    *c = l.conversation;
    c->set_running(running.contains(c->id()));
    // A name is looked up only for a conversation with an owner id, and only when a sync service
    // exists to know the members.
    if (!l.owner_id.empty() && options_.sync) {
      c->set_owner_name(options_.sync->MemberName(owner->organization, l.owner_id));
    }
  }
  return r;
}

base::Result<v1::GetConversationResponse> ChatService::GetConversation(
    const base::Context& ctx, const v1::GetConversationRequest& req) {
  auto owner = options_.accounts->CurrentOwner(ctx);
  // Signed out gives the same answer as an unknown conversation.
  if (!owner) return base::Fail(RpcError(Code::kNotFound, "conversation not found"));
  auto stored = engine::GetConversation(ctx, *options_.store, *owner, req.id());
  if (!stored) {
    if (stored.error().Is(kErrNotFound)) {
      return base::Fail(RpcError(Code::kNotFound, "conversation not found"));
    }
    return base::Fail(Internal(stored.error()));
  }
  auto files = ConversationFiles(ctx, *options_.store, *owner, req.id());
  if (!files) return base::Fail(Internal(files.error()));
  std::map<std::string, std::vector<const AttachedFile*>> by_turn;
  // Stores pointers into `files`, which must stay unchanged until the response is built.
  for (const AttachedFile& f : *files) by_turn[f.turn_id].push_back(&f);
  // The pages the index could not read, for a file it knows; 0 when it cannot tell.
  std::shared_ptr<index::Index> local = files->empty() ? nullptr : LocalIndexOf(ctx, false);
  auto unread = [&](const AttachedFile& f) -> uint32_t {
    if (!local) return 0;
    auto got = local->GetFile(ctx, f.id);
    if (!got) return 0;
    // Clamped before the cast, since a negative count would otherwise wrap round to a huge
    // unsigned number.
    return static_cast<uint32_t>(std::clamp<int64_t>(got->pages_without_text, 0, UINT32_MAX));
  };
  v1::GetConversationResponse r;
  *r.mutable_conversation() = std::move(stored->conversation);
  std::lock_guard lock(running_mu_);
  for (v1::Turn& turn : stored->turns) {
    // Indexing the map gives an empty list for a turn without files. The turn's id is read here
    // and below before the turn is moved into the response.
    for (const AttachedFile* f : by_turn[turn.id()]) {
      v1::AttachedFile* a = turn.add_attachments();
      a->set_name(f->name);
      a->set_path(f->path);
      a->set_unread_pages(unread(*f));
    }
    turn.set_running(running_.contains(turn.id()));
    *r.add_turns() = std::move(turn);
  }
  return r;
}

base::Result<v1::DeleteConversationResponse> ChatService::DeleteConversation(
    const base::Context& ctx, const v1::DeleteConversationRequest& req) {
  auto owner = options_.accounts->CurrentOwner(ctx);
  if (!owner) return base::Fail(RpcError(Code::kNotFound, "conversation not found"));
  // Deleted first: if that fails, the running turns are left to go on.
  if (auto s = engine::DeleteConversation(ctx, *options_.store, *owner, req.id()); !s) {
    return base::Fail(Internal(s.error()));
  }
  std::vector<std::shared_ptr<RunningTurn>> stop;
  {
    std::lock_guard lock(running_mu_);
    for (const auto& [id, turn] : running_) {
      // Only collected under the lock and stopped after it, as in StopTurn.
      if (turn->conversation_id == req.id()) stop.push_back(turn);
    }
  }
  for (auto& turn : stop) Stop(*turn);
  return v1::DeleteConversationResponse();
}

base::Result<v1::ListModelsResponse> ChatService::ListModels(const base::Context& ctx,
                                                             const v1::ListModelsRequest&) {
  auto organization = options_.accounts->SignedInOrganization(ctx);
  // Signed out, there are no models to offer, so the list is empty instead of an error.
  if (!organization) return v1::ListModelsResponse();
  return ChatModels(ctx, options_.accounts->cloud(), *organization);
}

base::Result<v1::RenderDocumentResponse> ChatService::RenderDocument(
    const base::Context& ctx, const v1::RenderDocumentRequest& req) {
  auto owner = options_.accounts->CurrentOwner(ctx);
  if (!owner) return base::Fail(RpcError(Code::kNotFound, "document not found"));
  auto documents = ConversationDocuments(ctx, *options_.store, *owner, req.conversation_id());
  if (!documents) return base::Fail(Internal(documents.error()));
  // Searched among the documents of this owner's conversation only, so a document id from
  // elsewhere is "not found".
  auto found = std::find_if(documents->begin(), documents->end(),
                            [&](const agent::Document& d) { return d.id == req.document_id(); });
  if (found == documents->end()) return base::Fail(RpcError(Code::kNotFound, "document not found"));
  if (!options_.documents) {
    return base::Fail(RpcError(Code::kUnimplemented, "documents are not rendered by this engine"));
  }
  auto data = options_.documents->Render(ctx, req.format(), *found);
  if (!data) {
    // A request that was canceled or ran out of time returns that as its error; only other
    // failures of rendering count as internal.
    if (auto ended = ctx.Err()) return base::Fail(*ended);
    return base::Fail(Internal(data.error()));
  }
  v1::RenderDocumentResponse r;
  r.set_data(std::move(*data));
  return r;
}

base::Result<v1::StartReviewResponse> ChatService::StartReview(const base::Context& ctx,
                                                               const v1::StartReviewRequest& req) {
  std::string question(runes::TrimSpace(req.question()));
  std::string answer(runes::TrimSpace(req.answer()));
  // Checked after trimming, so text made of spaces alone is refused as well.
  if (question.empty() || answer.empty()) {
    return base::Fail(
        RpcError(Code::kInvalidArgument, "the question and the answer must have text"));
  }
  auto owner = options_.accounts->CurrentOwner(ctx);
  if (!owner) return base::Fail(CloudFailure(ctx, owner.error()));
  // The caller picks the id: request_id names the review and is returned as the conversation's id.
  // The title comes from the question in the same way as the first title of a new conversation.
  NewReview review{.id = req.request_id(),
                   .title = agent::ConversationTitle(question),
                   .question = question,
                   .answer = answer};
  review.review.set_dataset_id(req.dataset_id());
  for (const auto& id : req.file_ids()) review.review.add_file_ids(id);
  if (auto s = engine::StartReview(ctx, *options_.store, *owner, review); !s) {
    return base::Fail(Internal(s.error()));
  }
  v1::StartReviewResponse r;
  r.set_conversation_id(req.request_id());
  return r;
}

}  // namespace ostrel::engine::chat

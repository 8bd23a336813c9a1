// The chat service over the real state store, the account hub and the cloud adapters, against
// the fake cloud with its scripted model.
#include "engine/chat/chat_service.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "cloud/errors.h"
#include "engine/chat/chat_fixture_test.h"
#include "engine/connectors/connectors_service.h"
#include "engine/conversations.h"

namespace ostrel::engine::chat {
namespace {

namespace fs = std::filesystem;
namespace cv1 = ostrel::v1;
using namespace std::chrono_literals;
using engine::testing::kOrgA;
using engine::testing::Org;
using testing::AppStream;
using testing::ChatTest;
using testing::Kinds;
using testing::Question;

// Send returns once the turn is over, so the whole stream is checked as a finished list of events.
// Kinds turns that list into a string of letters, such as S for Started, T for the title, F for
// Finished and G for the suggestions, which lets order be tested by position.
TEST_F(ChatTest, AQuestionStreamsItsTurnInOrderAndIsStoredAnnouncedAndSuggested) {
  // Subscribed before the question is sent: the turn's two events wait in this queue and are read
  // at the end of the test.
  auto watcher = chat_->activity().Subscribe();
  AppStream app;
  ASSERT_TRUE(Send(Question("  What do the invoices total?  "), app));
  auto events = app.events();
  std::string kinds = Kinds(events);
  // Started first, a title before Finished, Finished once, suggestions last.
  ASSERT_GE(kinds.size(), 5u) << kinds;
  EXPECT_EQ(kinds.front(), 'S') << kinds;
  EXPECT_EQ(kinds.back(), 'G') << kinds;
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), 'F'), 1) << kinds;
  EXPECT_LT(kinds.find('T'), kinds.find('F')) << kinds;
  EXPECT_NE(kinds.find('p'), std::string::npos) << kinds;
  EXPECT_NE(kinds.find('t'), std::string::npos) << kinds;
  // With G last and F just before it, nothing may be streamed between Finished and the
  // suggestions.
  EXPECT_EQ(kinds[kinds.size() - 2], 'F') << kinds;

  const auto& started = events.front().started();
  v1::Finished finished;
  std::string last_text;
  bool calculated = false;
  for (const auto& e : events) {
    if (e.has_finished()) finished = e.finished();
    // Overwritten rather than appended: the last text event must by itself equal the finished
    // answer, so a text event carries the answer so far and not a piece to be joined on.
    if (e.event_case() == v1::SendMessageResponse::kText) last_text = e.text();
    if (e.has_step() && e.step().stage() == "calculating") calculated = true;
    if (e.has_title()) {
      EXPECT_EQ(e.title(), "Invoice totals");
    }
  }
  EXPECT_TRUE(calculated);
  EXPECT_FALSE(finished.failed());
  EXPECT_EQ(finished.answer(), "The invoices total 2000 EUR.");
  EXPECT_EQ(last_text, finished.answer());
  EXPECT_EQ(events.back().suggestions().questions_size(), 2);

  auto got = chat_->GetConversation(ctx_, [&] {
    v1::GetConversationRequest r;
    r.set_id(started.conversation_id());
    return r;
  }());
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->conversation().title(), "Invoice totals");
  ASSERT_EQ(got->turns_size(), 1);
  const v1::Turn& turn = got->turns(0);
  EXPECT_EQ(turn.id(), started.turn_id());
  // The question was sent with two spaces on either side; it is stored trimmed.
  EXPECT_EQ(turn.question(), "What do the invoices total?");
  EXPECT_EQ(turn.answer(), finished.answer());
  EXPECT_FALSE(turn.running());
  EXPECT_EQ(turn.suggestions_size(), 2);
  EXPECT_FALSE(turn.steps().empty());
  // A stored step still marked as not done would show the app a finished turn that seems to be
  // working.
  for (const auto& s : turn.steps()) EXPECT_TRUE(s.done());

  // The queue hands events out in the order they were published, so the start has to come before
  // the finish.
  auto first = watcher->queue().Next(ctx_);
  auto second = watcher->queue().Next(ctx_);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->turn_started().turn_id(), started.turn_id());
  EXPECT_EQ(second->turn_finished().turn_id(), started.turn_id());
  EXPECT_EQ(second->turn_finished().conversation_title(), "Invoice totals");
  EXPECT_FALSE(second->turn_finished().failed());
  EXPECT_FALSE(second->turn_finished().scheduled());

  // A second question in the conversation reads the first as history and gets no new title.
  AppStream again;
  ASSERT_TRUE(Send(Question("And in March?", started.conversation_id()), again));
  EXPECT_EQ(Kinds(again.events()).find('T'), std::string::npos);
  EXPECT_EQ(Conversations(), 1u);
}

// Holds the store's one writer until released, as a burst of other turns' commits would.
class HeldWriter {
 public:
  // Returns only once the thread is inside its write, so that a turn sent afterwards is sure to
  // queue behind it. The thread owns the promise: should Write fail before its callback runs, the
  // promise goes with the thread's closure, which also ends the wait, and the EXPECT reports the
  // error.
  explicit HeldWriter(Store& store) {
    std::promise<void> holding;
    auto held = holding.get_future();
    thread_ = std::thread([&store, holding = std::move(holding), this]() mutable {
      // The background context keeps the write independent of the test's own context: cancelling a
      // turn does not let the writer go, only Release does.
      auto s = store.db().Write(base::Context::Background(), [&](db::Conn&) -> base::Status {
        holding.set_value();
        released_.wait();
        return {};
      });
      EXPECT_TRUE(s.has_value()) << s.error().Message();
    });
    held.wait();
  }
  // Destroying a thread that is still joinable terminates the program, so the destructor releases
  // and joins it while the members the thread reads are still alive.
  ~HeldWriter() { Release(); }
  void Release() {
    // Makes a second call harmless: after an explicit Release the destructor finds the thread
    // joined and leaves, where setting the promise again would throw.
    if (!thread_.joinable()) return;
    release_.set_value();
    thread_.join();
  }

 private:
  std::promise<void> release_;
  // Must stay declared after release_, since members are initialized in the order of declaration
  // and this one takes its future from that promise.
  std::shared_future<void> released_ = release_.get_future().share();
  std::thread thread_;
};

// The model names a new conversation while its first commit still waits; the title is stored
// and sent once the conversation is written, after Started.
TEST_F(ChatTest, TheTitleIsAskedForWhileTheConversationWaitsToBeWritten) {
  HeldWriter writer(*store_);
  AppStream app;
  auto sent = SendAsync(Question("What do the invoices total?"), app);
  // Polls for up to 20 seconds (4,000 waits of 5 ms) and goes on as soon as the model has been
  // called once.
  for (int i = 0; i < 4000 && model_.calls() == 0; ++i) std::this_thread::sleep_for(5ms);
  // Exactly one call: the title's. The agent's own calls have to wait until the turn is written,
  // so a second call here would mean that answering began too early.
  EXPECT_EQ(model_.calls(), 1) << "the title was not asked for before the write";
  // Started names a conversation and a turn, so it is held back until both exist in the store.
  EXPECT_TRUE(app.events().empty());
  writer.Release();
  ASSERT_TRUE(sent.get());
  std::string kinds = Kinds(app.events());
  ASSERT_FALSE(kinds.empty());
  EXPECT_EQ(kinds.front(), 'S') << kinds;
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), 'T'), 1) << kinds;
  EXPECT_LT(kinds.find('T'), kinds.find('F')) << kinds;
  auto listed = chat_->ListConversations(ctx_, {});
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->conversations_size(), 1);
  EXPECT_EQ(listed->conversations(0).title(), "Invoice totals");
}

// A new conversation that is never written gets no title, stored or sent.
TEST_F(ChatTest, AConversationNeverWrittenGetsNoTitle) {
  HeldWriter writer(*store_);
  AppStream app;
  auto [ctx, cancel] = base::WithCancel(ctx_);
  // Calls SendMessage directly because it needs a context that the test can cancel. The lambda
  // keeps its own copy of that context and uses the rest by reference.
  auto sent = std::async(std::launch::async, [&, ctx = ctx] {
    rpc::ServerStream<v1::SendMessageResponse> stream(app);
    return chat_->SendMessage(ctx, Question("What do the invoices total?"), stream);
  });
  for (int i = 0; i < 4000 && model_.calls() == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(model_.calls(), 1);
  // Has to come before Release: once the writer is free the conversation could be committed, and
  // from then on the app's leaving no longer ends the turn.
  cancel();  // the app leaves before the write had its turn
  writer.Release();
  EXPECT_FALSE(sent.get().has_value());
  EXPECT_TRUE(app.events().empty()) << Kinds(app.events());
  EXPECT_EQ(Conversations(), 0u);
  // Still the one title call from before the cancel: the agent was never asked, and neither were
  // the suggestions.
  EXPECT_EQ(model_.calls(), 1);
}

TEST_F(ChatTest, AdmissionRefusesWithItsTagsAndStoresNothing) {
  // Exactly kMaxQuestionRunes letters of one byte. The "too long" case adds one letter of two
  // bytes, which makes 20,001 code points in 20,002 bytes.
  std::string at_limit(20000, 'a');
  struct Case {
    std::string name;
    v1::SendMessageRequest req;
    base::Code code;
    std::string message;
  } cases[] = {
      {"blank", Question(" \n\t "), base::Code::kInvalidArgument,
       "question_length: the question must have 1 to 20,000 characters"},
      {"too long", Question(at_limit + "\xc3\xa9"), base::Code::kInvalidArgument,
       "question_length: the question must have 1 to 20,000 characters"},
      {"skills", Question("q"), base::Code::kInvalidArgument,
       "too_many_skills: a question follows at most 5 skills"},
      {"files", Question("q"), base::Code::kInvalidArgument,
       "too_many_files: a question sends at most 10 files"},
      {"relative", Question("q"), base::Code::kInvalidArgument,
       "attachments are absolute paths of files"},
      {"no index", Question("q"), base::Code::kUnauthenticated,
       "sign in with your Ostrel AI account to send files"},
      {"unknown conversation", Question("q", "00000000-0000-4000-8000-000000000001"),
       base::Code::kNotFound, "conversation not found"},
  };
  // The cases are completed by position, so inserting or moving one means changing these indices
  // too. Six names are one more than kMaxSkillNames, and the eleven paths on the next line are one
  // more than kMaxAttachments.
  for (int i = 0; i < 6; ++i) cases[2].req.add_skill_names("s" + std::to_string(i));
  for (int i = 0; i < 11; ++i) cases[3].req.add_attachments("/f" + std::to_string(i));
  // Files are checked one by one: the relative path is refused before the index is asked.
  cases[4].req.add_attachments("relative.pdf");
  cases[4].req.add_attachments("/later.pdf");
  // An absolute path passes the path check, so this request gets as far as the index and is
  // refused for the lack of one.
  cases[5].req.add_attachments("/tmp/invoice.pdf");
  for (const auto& c : cases) {
    AppStream app;
    auto s = Send(c.req, app);
    ASSERT_FALSE(s.has_value()) << c.name;
    EXPECT_EQ(s.error().code(), c.code) << c.name;
    EXPECT_EQ(s.error().rpc_message(), c.message) << c.name;
    EXPECT_TRUE(app.events().empty()) << c.name;
  }
  EXPECT_EQ(Conversations(), 0u);

  // Exactly 20,000 code points (some of two bytes) are accepted.
  AppStream app;
  std::string wide;
  // 10,000 rounds of one letter of one byte and one of two give 20,000 code points in 30,000
  // bytes; a limit counted in bytes would refuse this question.
  for (int i = 0; i < 10000; ++i) wide += "a\xc3\xa9";
  ASSERT_TRUE(Send(Question(wide), app));
  EXPECT_EQ(Conversations(), 1u);

  // Signed out: nobody to chat as.
  ASSERT_TRUE(hub_->cloud().SignOut(ctx_));
  AppStream signed_out;
  auto s = Send(Question("q"), signed_out);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().code(), base::Code::kUnauthenticated);
  EXPECT_EQ(s.error().rpc_message(), "sign in with your Ostrel AI account to chat");
}

TEST_F(ChatTest, StopTurnEndsARunningTurnAsStopped) {
  // The held model keeps the turn running for as long as the test needs. It is not released before
  // the stop, so only StopTurn can end the turn.
  model_.Hold();
  AppStream app;
  auto done = SendAsync(Question("Count the invoices"), app);
  WaitUntilModelWaits(1);
  std::string turn_id = app.WaitFor(v1::SendMessageResponse::kStarted).started().turn_id();
  auto running = chat_->ListRunningTurns(ctx_, {});
  ASSERT_EQ(running->turn_ids_size(), 1);
  EXPECT_EQ(running->turn_ids(0), turn_id);
  v1::StopTurnRequest stop;
  stop.set_turn_id(turn_id);
  ASSERT_TRUE(chat_->StopTurn(ctx_, stop));
  // A stopped turn is still a successful call: the stop is told in the Finished event, not in the
  // status of SendMessage.
  ASSERT_TRUE(done.get());
  v1::Finished f = app.WaitFor(v1::SendMessageResponse::kFinished).finished();
  EXPECT_EQ(f.failure_code(), "stopped");
  EXPECT_TRUE(f.failed());  // nothing was written
  EXPECT_EQ(Kinds(app.events()).find('G'), std::string::npos);
  // The turn has left the running list by the time SendMessage returns, so the app can trust the
  // list straight after the stream ends.
  EXPECT_EQ(chat_->ListRunningTurns(ctx_, {})->turn_ids_size(), 0);
  // Stopping it again, or an unknown turn, is no error.
  EXPECT_TRUE(chat_->StopTurn(ctx_, stop));
}

TEST_F(ChatTest, ATurnStoppedMidAnswerKeepsWhatWasWrittenAndIsNotFailed) {
  model_.SetScript({.expressions = {}, .pieces = 4, .stall = true});
  AppStream app;
  auto done = SendAsync(Question("What do the invoices total?"), app);
  std::string turn_id = app.WaitFor(v1::SendMessageResponse::kStarted).started().turn_id();
  // Waiting for written text before the stop is what makes this case differ from a stop with no
  // text. Both end with the code "stopped", but a turn with some answer is not counted as failed.
  ASSERT_FALSE(app.WaitFor(v1::SendMessageResponse::kText).text().empty());
  v1::StopTurnRequest stop;
  stop.set_turn_id(turn_id);
  ASSERT_TRUE(chat_->StopTurn(ctx_, stop));
  ASSERT_TRUE(done.get());
  v1::Finished f = app.WaitFor(v1::SendMessageResponse::kFinished).finished();
  EXPECT_EQ(f.failure_code(), "stopped");
  EXPECT_FALSE(f.failed());
  EXPECT_FALSE(f.answer().empty());
  auto got = chat_->GetConversation(ctx_, [&] {
    v1::GetConversationRequest r;
    // Started is the first event of a stream, so the new conversation's id is read from there.
    r.set_id(app.events()[0].started().conversation_id());
    return r;
  }());
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->turns(0).failed());
  EXPECT_EQ(got->turns(0).failure_code(), "stopped");
  EXPECT_EQ(got->turns(0).answer(), f.answer());
}

TEST_F(ChatTest, AStopAfterTheAnswerKeepsTheAnswer) {
  // The stop lands between the agent's return and the store.
  answered_ = [this](const std::string& turn_id) {
    v1::StopTurnRequest stop;
    stop.set_turn_id(turn_id);
    EXPECT_TRUE(chat_->StopTurn(ctx_, stop));
  };
  AppStream app;
  ASSERT_TRUE(Send(Question("What do the invoices total?"), app));
  v1::Finished f = app.WaitFor(v1::SendMessageResponse::kFinished).finished();
  EXPECT_EQ(f.answer(), "The invoices total 2000 EUR.");
  EXPECT_FALSE(f.failed());
  auto got = chat_->GetConversation(ctx_, [&] {
    v1::GetConversationRequest r;
    r.set_id(app.events()[0].started().conversation_id());
    return r;
  }());
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->turns_size(), 1);
  EXPECT_EQ(got->turns(0).answer(), "The invoices total 2000 EUR.");
  EXPECT_FALSE(got->turns(0).failed());
  // A stop that comes after the answer leaves no trace, unlike one in the middle of it, which is
  // stored with the code "stopped".
  EXPECT_TRUE(got->turns(0).failure_code().empty());
  EXPECT_EQ(chat_->ListRunningTurns(ctx_, {})->turn_ids_size(), 0);
}

TEST_F(ChatTest, TheModeChoosesReasoningAndAnUnknownModeReasons) {
  struct Case {
    int mode;
    v2::Reasoning answer_reasoning;
  } cases[] = {{v1::MODE_FAST, v2::REASONING_NONE},
               {v1::MODE_THINK, v2::REASONING_LOW},
               {v1::MODE_UNSPECIFIED, v2::REASONING_LOW},
               {7, v2::REASONING_LOW}};
  for (const auto& c : cases) {
    // The fake cloud keeps the requests of the earlier cases too; starting from this count limits
    // the checks to the turn sent below.
    size_t before = cloud_.CountOn("/ostrel.v2.InferenceService/Complete");
    AppStream app;
    auto req = Question("What do the invoices total?");
    req.set_mode(static_cast<v1::Mode>(c.mode));
    ASSERT_TRUE(Send(req, app)) << c.mode;
    auto received = cloud_.ReceivedOn("/ostrel.v2.InferenceService/Complete");
    bool seen = false;
    for (size_t i = before; i < received.size(); ++i) {
      // The answer's calls offer tools; the title and suggestions never reason.
      std::string body = received[i].body;
      v2::CompleteRequest r;
      // A streamed Connect message starts with a five-byte envelope, one byte of flags and four of
      // length, and the protobuf follows it. Offered tools tell the answer's calls from the
      // title's and the suggestions'.
      if (body.size() > 5 && r.ParseFromString(body.substr(5)) && r.tools_size() > 0) {
        EXPECT_EQ(r.reasoning(), c.answer_reasoning) << c.mode;
        seen = true;
      } else if (body.size() > 5 && r.tools_size() == 0) {
        EXPECT_EQ(r.reasoning(), v2::REASONING_NONE) << c.mode;
      }
    }
    // Without this the case would pass when no answer call was found at all.
    EXPECT_TRUE(seen) << c.mode;
  }
}

TEST_F(ChatTest, AScheduledTurnStreamsNothingAndIsAnnouncedAsScheduled) {
  auto watcher = chat_->activity().Subscribe();
  // Takes the owner as an argument and has no stream, so the outcome is read from the activity
  // events and the store.
  ASSERT_TRUE(chat_->AskScheduled(ctx_, owner_, Question("Weekly invoice total")));
  auto started = watcher->queue().Next(ctx_);
  auto finished = watcher->queue().Next(ctx_);
  ASSERT_TRUE(started && finished);
  EXPECT_TRUE(finished->turn_finished().scheduled());
  EXPECT_FALSE(finished->turn_finished().failed());
  auto got = chat_->GetConversation(ctx_, [&] {
    v1::GetConversationRequest r;
    r.set_id(finished->turn_finished().conversation_id());
    return r;
  }());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->turns(0).answer(), "The invoices total 2000 EUR.");
}

// Whether each answer call so far offered the deferred management tools: find_tools, and the
// connectors' tools among those it finds (Studio's deferred tools come with find_tools too).
std::vector<bool> FindsTools(const fakecloud::FakeCloud& cloud) {
  std::vector<bool> out;
  for (const auto& received : cloud.ReceivedOn("/ostrel.v2.InferenceService/Complete")) {
    v2::CompleteRequest r;
    // The size is tested first because substr throws when asked to start past the end, and the
    // message is parsed before its tools are counted.
    if (received.body.size() <= 5 || !r.ParseFromString(received.body.substr(5)) ||
        r.tools_size() == 0) {
      continue;
    }
    bool found = false;
    for (const auto& t : r.tools()) found = found || t.name() == "find_tools";
    bool listed = false;
    for (const auto& m : r.messages()) {
      listed = listed || m.content().find("list_connectors") != std::string::npos;
    }
    out.push_back(found && listed);
  }
  return out;
}

TEST_F(ChatTest, TheManagementToolsAreOfferedToAskedTurnsNeverToScheduledOnes) {
  chat_->SetManage({.connectors = std::make_shared<connectors::ConnectorsService>(hub_)});
  ASSERT_TRUE(chat_->AskScheduled(ctx_, owner_, Question("Weekly invoice total")));
  std::vector<bool> scheduled = FindsTools(cloud_);
  // An empty list would let the loop below pass without checking anything.
  ASSERT_FALSE(scheduled.empty());
  for (bool found : scheduled) EXPECT_FALSE(found);
  AppStream app;
  ASSERT_TRUE(Send(Question("What do the invoices total?"), app));
  // Reads the whole history again, so the scheduled turn's entries come first. If there were two
  // of them and four in all, the loop would check entries 2 and 3.
  std::vector<bool> all = FindsTools(cloud_);
  ASSERT_GT(all.size(), scheduled.size());
  for (size_t i = scheduled.size(); i < all.size(); ++i) EXPECT_TRUE(all[i]);
}

TEST_F(ChatTest, TheAppClosingItsStreamDoesNotStopTheTurn) {
  auto watcher = chat_->activity().Subscribe();
  AppStream app;
  app.broken_after = 1;  // only Started arrives
  // Succeeds although the stream broke after one event: a failed send to the app is not an error
  // of the turn.
  ASSERT_TRUE(Send(Question("What do the invoices total?"), app));
  ASSERT_EQ(Kinds(app.events()), "S");
  auto got = chat_->GetConversation(ctx_, [&] {
    v1::GetConversationRequest r;
    r.set_id(app.events()[0].started().conversation_id());
    return r;
  }());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->turns(0).answer(), "The invoices total 2000 EUR.");
  // The suggestions are made and stored even though the app could no longer receive them; it finds
  // them when it opens the conversation again.
  EXPECT_EQ(got->turns(0).suggestions_size(), 2);
  (void)watcher->queue().Next(ctx_);
  EXPECT_TRUE(watcher->queue().Next(ctx_)->has_turn_finished());
}

TEST_F(ChatTest, ACloudFailingMidAnswerFailsTheTurnNotTheCall) {
  model_.SetScript({.expressions = {}, .cut = true});
  AppStream app;
  // The question was already stored when the cloud failed, so the call succeeds and the failure is
  // carried by Finished and by the stored turn.
  ASSERT_TRUE(Send(Question("What do the invoices total?"), app));
  v1::Finished f = app.WaitFor(v1::SendMessageResponse::kFinished).finished();
  EXPECT_TRUE(f.failed());
  EXPECT_EQ(Kinds(app.events()).find('G'), std::string::npos);
  auto got = chat_->GetConversation(ctx_, [&] {
    v1::GetConversationRequest r;
    r.set_id(app.events()[0].started().conversation_id());
    return r;
  }());
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->turns(0).failed());
}

TEST_F(ChatTest, DecisionsAnswerTheLatestPendingCallOnce) {
  auto [conversation, turn] = PendingTurn("");
  auto decide = [&](v1::Decision::Kind kind, const std::string& turn_id) {
    auto req = Question("Go ahead", conversation);
    req.mutable_decision()->set_turn_id(turn_id);
    req.mutable_decision()->set_kind(kind);
    return req;
  };
  // The engine's own tools are never allowed for good.
  AppStream always;
  // This refusal must leave the call pending, since the two decisions below still answer the same
  // turn.
  auto s = Send(decide(v1::Decision::KIND_ALLOW_ALWAYS, turn), always);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().rpc_message(),
            "ostrel_tool_allowed_once: Ostrel's own tools are allowed one call at a time");

  // Two decisions on the one pending call at once: the second finds a newer turn.
  model_.Hold();
  AppStream a, b;
  // Both name the same turn, and either may win. deciding_ is held from the approval until the new
  // turn is added, so the loser sees that turn and finds that its own is no longer the latest.
  auto first = SendAsync(decide(v1::Decision::KIND_ALLOW_ONCE, turn), a);
  auto second = SendAsync(decide(v1::Decision::KIND_DENY, turn), b);
  // One of them is refused before anything streams; the other runs.
  std::future<base::Status>* refused = nullptr;
  AppStream* refused_app = nullptr;
  for (int i = 0; i < 4000 && !refused; ++i) {
    if (first.wait_for(0ms) == std::future_status::ready) refused = &first, refused_app = &a;
    if (second.wait_for(0ms) == std::future_status::ready) refused = &second, refused_app = &b;
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_NE(refused, nullptr);
  auto refusal = refused->get();
  ASSERT_FALSE(refusal.has_value());
  EXPECT_EQ(refusal.error().code(), base::Code::kFailedPrecondition);
  EXPECT_EQ(refusal.error().rpc_message(), "the decision answers an earlier answer");
  EXPECT_TRUE(refused_app->events().empty());
  model_.Release();
  // Picks the future that was not refused, whichever of the two that is.
  EXPECT_TRUE((refused == &first ? second : first).get());
  model_.Release();
  auto got = chat_->GetConversation(ctx_, [&] {
    v1::GetConversationRequest r;
    r.set_id(conversation);
    return r;
  }());
  // The pending turn and the one decision that ran; neither refused decision left a turn behind.
  EXPECT_EQ(got->turns_size(), 2);
}

TEST_F(ChatTest, DeletingAConversationStopsItsRunningTurn) {
  model_.Hold();
  AppStream app;
  auto done = SendAsync(Question("Count the invoices"), app);
  WaitUntilModelWaits(1);
  std::string conversation =
      app.WaitFor(v1::SendMessageResponse::kStarted).started().conversation_id();
  v1::DeleteConversationRequest del;
  del.set_id(conversation);
  // The model is still held here, so the wait below ends only because deleting the conversation
  // cancels its turn.
  ASSERT_TRUE(chat_->DeleteConversation(ctx_, del));
  // The turn ends as stopped; its row went with the conversation, so storing it fails.
  (void)done.get();
  EXPECT_EQ(chat_->ListRunningTurns(ctx_, {})->turn_ids_size(), 0);
  EXPECT_EQ(Conversations(), 0u);
}

TEST_F(ChatTest, WatchersThatNeverReadMissEventsAndSlowNoTurn) {
  std::vector<std::unique_ptr<Activity::Subscription>> idle;
  for (int i = 0; i < 100; ++i) idle.push_back(chat_->activity().Subscribe());
  // Each turn publishes two events: nine turns overflow every queue of 16.
  std::string conversation;
  for (int i = 0; i < 9; ++i) {
    AppStream app;
    ASSERT_TRUE(Send(Question("Total " + std::to_string(i), conversation), app));
    // Empty for the first question, which starts the conversation; the other eight continue it.
    conversation = app.events()[0].started().conversation_id();
  }
  // On a cancelled context Next still hands out what is queued and then returns nothing instead of
  // waiting, which lets the loop below count what a queue holds.
  auto [ended, cancel] = base::WithCancel(ctx_);
  cancel();
  for (auto* sub : {idle.front().get(), idle.back().get()}) {
    int kept = 0;
    while (sub->queue().Next(ended)) ++kept;
    // Nine turns publish 18 events, of which a queue that is never read keeps 16; the other two
    // are dropped and no turn waits for room.
    EXPECT_EQ(kept, static_cast<int>(kActivityQueue));
  }
}

TEST_F(ChatTest, AFinishedTurnOfAnotherUsersConversationIsNotAnnounced) {
  auto watcher = chat_->activity().Subscribe();
  auto conv = CreateConversation(ctx_, *store_, owner_, "Mine");
  v1::TurnFinished f;
  f.set_conversation_id(*conv);
  // Same organization but another user, so the user alone decides. It is announced first: if it
  // were published, it would be the first event read and a second would remain in the queue.
  chat_->Announce(ctx_, Owner{"someone-else", owner_.organization}, f);
  chat_->Announce(ctx_, owner_, f);
  auto event = watcher->queue().Next(ctx_);
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->turn_finished().conversation_title(), "Mine");
  auto [ended, cancel] = base::WithCancel(ctx_);
  cancel();
  // The cancelled context turns an empty queue into an immediate empty result, which shows that
  // just one of the two calls was published.
  EXPECT_FALSE(watcher->queue().Next(ended).has_value());
}

// The same kUnavailable code gives two results. Raised on this side it means the cloud was not
// reached; marked remote, the cloud itself answered "busy", so it was reached and the code stays
// empty. A remote error's tag is the part before the colon, as in "insufficient_credits: none
// left".
TEST(TurnFailureCodeTest, SignedOutTagsAndUnreachableCloud) {
  struct Case {
    base::Error err;
    std::string want;
  } cases[] = {
      {base::Error(cloud::kErrSignedOut), "signed_out"},
      {base::Error::Rpc(base::Code::kResourceExhausted, "insufficient_credits: none left")
           .MarkRemote(),
       "insufficient_credits"},
      {base::Error::Rpc(base::Code::kUnavailable, "connection refused"), "cloud_unreachable"},
      {base::Error::Rpc(base::Code::kUnavailable, "busy").MarkRemote(), ""},
      {base::Error(base::kCanceled), ""},
      {base::Error(base::kDeadlineExceeded), ""},
      {base::Error("model said no"), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TurnFailureCode(c.err), c.want) << c.err.Message();
}

}  // namespace
}  // namespace ostrel::engine::chat

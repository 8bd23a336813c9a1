/*
 * Drives the three model adapters through a real client against a fake cloud whose
 * InferenceService each test scripts. A test sets the script on inference_, makes a call, then
 * checks the returned value or error and the requests that the handler kept. Together the tests
 * fix how requests are filled, how a stream becomes one answer, and how the cloud's refusals
 * become llm errors. Two things are counted throughout: how often the organization was asked, and
 * how many requests reached the cloud.
 */
#include "cloud/inference.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "cloud/client.h"
#include "cloud/errors.h"
#include "fakecloud/fake_cloud.h"
#include "ingest/markers.h"
#include "llm/model.h"
#include "ostrel/v2/inference_service.connect.h"

namespace ostrel::cloud {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr char kOrg[] = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr char kComplete[] = "/ostrel.v2.InferenceService/Complete";
constexpr char kEmbed[] = "/ostrel.v2.InferenceService/Embed";
constexpr char kRerank[] = "/ostrel.v2.InferenceService/Rerank";

// Gives the same token at each call, so these tests need no sign-in. The token shows up again as
// "Bearer tok" in the first test.
class StaticToken : public Credentials {
 public:
  base::Result<std::string> Token(const base::Context&) override { return std::string("tok"); }
};

// The cloud's InferenceService as each test scripts it; it keeps every request.
class Inference : public v2::InferenceServiceHandler {
 public:
  using CompleteFn =
      std::function<base::Status(const base::Context&, rpc::ServerStream<v2::CompleteResponse>&)>;

  base::Status Complete(const base::Context& ctx, const v2::CompleteRequest& request,
                        rpc::ServerStream<v2::CompleteResponse>& stream) override {
    // The script is copied under the lock and run after its release: a script may block, as in the
    // cancellation test, and holding the lock meanwhile would stall the other calls.
    CompleteFn fn;
    {
      std::lock_guard lock(mu_);
      completes.push_back(request);
      fn = complete;
    }
    return fn(ctx, stream);
  }
  base::Result<v2::EmbedResponse> Embed(const base::Context&,
                                        const v2::EmbedRequest& request) override {
    std::lock_guard lock(mu_);
    embeds.push_back(request);
    // Returned as a copy, so the same answer or failure serves every call until a test sets
    // another.
    return embed;
  }
  base::Result<v2::RerankResponse> Rerank(const base::Context&,
                                          const v2::RerankRequest& request) override {
    std::lock_guard lock(mu_);
    reranks.push_back(request);
    return rerank;
  }

  // Guards the scripts and the kept requests inside the handlers. The tests read the requests
  // without it, after the call has returned.
  std::mutex mu_;
  // Set before the call.
  CompleteFn complete;
  base::Result<v2::EmbedResponse> embed;
  base::Result<v2::RerankResponse> rerank;
  std::vector<v2::CompleteRequest> completes;
  std::vector<v2::EmbedRequest> embeds;
  std::vector<v2::RerankRequest> reranks;
};

v2::CompleteResponse Text(std::string text) {
  v2::CompleteResponse r;
  r.set_text(std::move(text));
  return r;
}

// The event that completes an answer; the adapter stops reading at the first one.
v2::CompleteResponse Final(std::string content) {
  v2::CompleteResponse r;
  r.mutable_message()->set_role(v2::ROLE_ASSISTANT);
  r.mutable_message()->set_content(std::move(content));
  return r;
}

// A stream of these events, then `end` (success: a clean end).
Inference::CompleteFn Events(std::vector<v2::CompleteResponse> events, base::Status end = {}) {
  // The script owns its events and goes through them from the start for each request, so one
  // assignment can serve several calls.
  return [events = std::move(events), end](const base::Context&,
                                           rpc::ServerStream<v2::CompleteResponse>& stream) {
    for (const auto& e : events) {
      // A failed send means that the client is gone, so the rest is not sent.
      if (auto s = stream.Send(e); !s) return s;
    }
    return end;
  };
}

// Built on this side, the error is not yet remote; it becomes so when the client receives it as
// the cloud's answer. InferenceErrorTest relies on that difference.
base::Error Cloud(base::Code code, std::string message) {
  return base::Error::Rpc(code, std::move(message));
}

class InferenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The service is registered before the cloud starts, and the client is made last, because it
    // needs the address of the running cloud.
    v2::Register(cloud_.rpc(), inference_);
    ASSERT_TRUE(cloud_.Start());
    auto c = New(Options{.api = cloud_.url(), .credentials = std::make_shared<StaticToken>()});
    ASSERT_TRUE(c) << c.error().Message();
    client_.emplace(std::move(*c));
  }

  // Counts its calls, so that a test can show that one model call asks for the paying organization
  // once, or that a refusal came from here.
  Organization Org() {
    return [this](const base::Context&) -> base::Result<std::string> {
      ++organization_asked_;
      return std::string(kOrg);
    };
  }

  // Makes a new completer for each call, as the model and `think` are fixed when it is built.
  base::Result<llm::Message> Complete(const base::Context& ctx,
                                      std::vector<llm::Message> messages = {{"user", "hi"}},
                                      std::vector<llm::Tool> tools = {},
                                      std::vector<llm::CompleteOption> options = {},
                                      bool think = false) {
    auto completer = cloud::Completer(*client_, Org(), "model-a", think);
    return completer->Complete(ctx, messages, tools, options);
  }

  Inference inference_;  // outlives the cloud that serves it
  fakecloud::FakeCloud cloud_;
  // Empty until SetUp has the cloud's address. Declared after the cloud, so it is destroyed before
  // it.
  std::optional<Client> client_;
  int organization_asked_ = 0;
  base::Context ctx_ = base::Context::Background();
};

// Sends one message of each role, with an image, a tool call and a tool's answer, and follows
// every field to the cloud; then follows the final message back.
TEST_F(InferenceTest, CompleteSendsTheRequestAndReturnsTheFinalMessage) {
  v2::CompleteResponse final = Final("Here.");
  auto* call = final.mutable_message()->add_tool_calls();
  call->set_id("c1");
  call->set_name("search");
  call->set_arguments(R"({"q":"x"})");
  // A tool call id and an image on the answer have no place in an assistant's message here; the
  // comparison below fails if either gets through.
  final.mutable_message()->set_tool_call_id("ignored");
  final.mutable_message()->add_images()->set_data("ignored");
  // The two pieces spell the same text as the final message, but no watch is set, so they are
  // dropped.
  inference_.complete = Events({Text("He"), Text("re."), final});

  std::vector<llm::Message> messages = {
      {.role = "system", .content = "be brief"},
      {.role = "user", .content = "look", .images = {{.mime = "image/gif", .data = "GIF89a"}}},
      {.role = "assistant",
       .tool_calls = {{.id = "c0", .type = "ignored", .function = {"read", R"({"p":1})"}}}},
      {.role = "tool", .content = "text", .tool_call_id = "c0"},
      {.role = "developer", .content = "odd"},
  };
  std::vector<llm::Tool> tools = {
      {.type = "ignored", .function = {"search", "Searches.", R"({"type":"object"})"}}};
  auto answer = Complete(ctx_, messages, tools);
  ASSERT_TRUE(answer) << answer.error().Message();

  // Compares the whole message, so a field that should have stayed empty fails the test too.
  EXPECT_EQ(*answer, (llm::Message{.role = "assistant",
                                   .content = "Here.",
                                   .tool_calls = {{.id = "c1",
                                                   .type = "function",
                                                   .function = {"search", R"({"q":"x"})"}}}}));
  EXPECT_EQ(organization_asked_, 1);
  ASSERT_EQ(inference_.completes.size(), 1u);
  const v2::CompleteRequest& req = inference_.completes[0];
  EXPECT_EQ(req.organization_id(), kOrg);
  EXPECT_EQ(req.model_id(), "model-a");
  EXPECT_FALSE(req.tools_optional());
  EXPECT_EQ(req.reasoning(), v2::REASONING_NONE);
  // The context has no indexing mark, so no file is named.
  EXPECT_EQ(req.file_id(), "");
  ASSERT_EQ(req.messages_size(), 5);
  EXPECT_EQ(req.messages(0).role(), v2::ROLE_SYSTEM);
  EXPECT_EQ(req.messages(0).content(), "be brief");
  EXPECT_EQ(req.messages(1).role(), v2::ROLE_USER);
  ASSERT_EQ(req.messages(1).images_size(), 1);
  EXPECT_EQ(req.messages(1).images(0).media_type(), "image/gif");  // sent as given
  EXPECT_EQ(req.messages(1).images(0).data(), "GIF89a");
  EXPECT_EQ(req.messages(2).role(), v2::ROLE_ASSISTANT);
  ASSERT_EQ(req.messages(2).tool_calls_size(), 1);
  EXPECT_EQ(req.messages(2).tool_calls(0).id(), "c0");
  EXPECT_EQ(req.messages(2).tool_calls(0).name(), "read");
  EXPECT_EQ(req.messages(2).tool_calls(0).arguments(), R"({"p":1})");
  EXPECT_EQ(req.messages(3).role(), v2::ROLE_TOOL);
  EXPECT_EQ(req.messages(3).tool_call_id(), "c0");
  // The unknown role "developer" is sent as unspecified; the adapter does not refuse it.
  EXPECT_EQ(req.messages(4).role(), v2::ROLE_UNSPECIFIED);
  ASSERT_EQ(req.tools_size(), 1);
  EXPECT_EQ(req.tools(0).name(), "search");
  EXPECT_EQ(req.tools(0).description(), "Searches.");
  EXPECT_EQ(req.tools(0).parameters(), R"({"type":"object"})");
  EXPECT_EQ(cloud_.ReceivedOn(kComplete)[0].headers.Value("Authorization"), "Bearer tok");
}

// Options 0 and 5 are numbers without a meaning to the adapter. Alone they leave tools_optional
// false; beside kOptionalTools they do not hide it. Reasoning depends on `think` only.
TEST_F(InferenceTest, CompleteOptionsAndReasoning) {
  struct Case {
    std::vector<llm::CompleteOption> options;
    bool think;
    bool tools_optional;
    v2::Reasoning reasoning;
  } cases[] = {
      {{llm::CompleteOption::kOptionalTools}, false, true, v2::REASONING_NONE},
      {{static_cast<llm::CompleteOption>(0), static_cast<llm::CompleteOption>(5)},
       true,
       false,
       v2::REASONING_LOW},
      {{static_cast<llm::CompleteOption>(5), llm::CompleteOption::kOptionalTools},
       true,
       true,
       v2::REASONING_LOW},
  };
  inference_.complete = Events({Final("ok")});
  for (const Case& c : cases) {
    ASSERT_TRUE(Complete(ctx_, {{"user", "hi"}}, {}, c.options, c.think));
    // Each call adds a request, so the last one belongs to this case.
    EXPECT_EQ(inference_.completes.back().tools_optional(), c.tools_optional);
    EXPECT_EQ(inference_.completes.back().reasoning(), c.reasoning);
  }
}

// Five events come before the message, but the watch is called three times: the unset event and
// the empty text do not reach it. Each call gets the whole text so far, not the new piece.
TEST_F(InferenceTest, StreamedTextReachesTheWatchInOrder) {
  inference_.complete =
      Events({Text("Hel"), v2::CompleteResponse(), Text("lo"), Text(""), Text(" you"),
              Final("Hello you")});
  std::vector<std::string> seen;
  // The view is copied into `seen` at once, since the text behind it goes on growing after the
  // call.
  auto ctx = llm::WithContentWatch(ctx_, [&](std::string_view text) { seen.emplace_back(text); });
  auto answer = Complete(ctx);
  ASSERT_TRUE(answer) << answer.error().Message();
  EXPECT_THAT(seen, ElementsAre("Hel", "Hello", "Hello you"));
  EXPECT_EQ(answer->content, "Hello you");

  // Without a watch the text is dropped and the answer still comes.
  auto unwatched = Complete(ctx_);
  ASSERT_TRUE(unwatched) << unwatched.error().Message();
  EXPECT_EQ(unwatched->content, "Hello you");
}

// A final message with empty content is a complete answer. What makes a completion invalid is a
// stream without a message, as in the next test.
TEST_F(InferenceTest, AnEmptyAnswerIsReturnedAsItIs) {
  inference_.complete = Events({Final("")});
  auto answer = Complete(ctx_);
  ASSERT_TRUE(answer) << answer.error().Message();
  EXPECT_EQ(*answer, (llm::Message{.role = "assistant"}));
}

// The stream ends cleanly, so there is no error of the cloud to report; the adapter still refuses
// to pass off the streamed text as an answer.
TEST_F(InferenceTest, AStreamWithoutAMessageIsAnInvalidCompletion) {
  inference_.complete = Events({Text("partial"), Text(" answer")});
  auto answer = Complete(ctx_);
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().Is(llm::kErrInvalidCompletion));
  EXPECT_EQ(answer.error().Message(), "LLM inference did not return a complete answer");
}

// Neither the second message nor the failure at the end changes the result, and "late" does not
// reach the watch, since reading stops at the first message.
TEST_F(InferenceTest, EventsAfterTheMessageAreNotRead) {
  inference_.complete = Events({Final("first"), Text("late"), Final("second")},
                               base::Fail(Cloud(base::Code::kInternal, "late failure")));
  std::vector<std::string> seen;
  auto ctx = llm::WithContentWatch(ctx_, [&](std::string_view text) { seen.emplace_back(text); });
  auto answer = Complete(ctx);
  ASSERT_TRUE(answer) << answer.error().Message();
  EXPECT_EQ(answer->content, "first");
  EXPECT_TRUE(seen.empty());
}

// Each of the six errors is sent twice, once at the opening and once after some text, and both
// have to map alike. That makes twelve calls, and the count at the end shows twelve requests.
TEST_F(InferenceTest, CompleteErrorsAreMapped) {
  struct Case {
    const char* name;
    base::Error cloud;
    // The rate limit shares its code with the token limit and differs only by the prefix of its
    // message; it stays unmapped, so the caller does not take it for an answer that was too long.
    const base::ErrorKind* kind;  // null: the cloud's error unchanged
    std::string message;
  } cases[] = {
      {"unauthenticated", Cloud(base::Code::kUnauthenticated, "token expired"), &kErrSignedOut,
       "not signed in with an Ostrel AI account"},
      {"invalid argument", Cloud(base::Code::kInvalidArgument, "messages: too many"),
       &llm::kErrRequestRejected,
       "LLM provider rejected the request: invalid_argument: messages: too many"},
      {"token limit", Cloud(base::Code::kResourceExhausted, "output: 8192 tokens"),
       &llm::kErrTokenLimit,
       "LLM inference reached its token limit: resource_exhausted: output: 8192 tokens"},
      {"rate limited", Cloud(base::Code::kResourceExhausted, "rate_limited: slow down"), nullptr,
       "resource_exhausted: rate_limited: slow down"},
      {"unavailable", Cloud(base::Code::kUnavailable, "overloaded"), nullptr,
       "unavailable: overloaded"},
      {"deadline", Cloud(base::Code::kDeadlineExceeded, "too slow"), nullptr,
       "deadline_exceeded: too slow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool midstream : {false, true}) {
      SCOPED_TRACE(midstream ? "after text" : "at once");
      inference_.complete =
          Events(midstream ? std::vector{Text("so")} : std::vector<v2::CompleteResponse>{},
                 base::Fail(c.cloud));
      auto answer = Complete(ctx_);
      ASSERT_FALSE(answer);
      const base::Error& e = answer.error();
      EXPECT_EQ(e.Message(), c.message);
      if (c.kind != nullptr) {
        EXPECT_TRUE(e.Is(*c.kind));
      }
      // The cloud's own error stays inside.
      ASSERT_NE(e.FindRpc(), nullptr);
      // Mapped or not, the cloud's code can still be read, so callers may decide by kind or by
      // code.
      EXPECT_EQ(e.code(), c.cloud.code());
      EXPECT_TRUE(e.remote());
      // These streams end without a message as well, but the failure has to win over "no complete
      // answer".
      EXPECT_FALSE(e.Is(llm::kErrInvalidCompletion));
    }
  }
  EXPECT_EQ(cloud_.CountOn(kComplete), 2 * std::size(cases));  // never retried
}

TEST(InferenceErrorTest, SignedOutAndLocalErrorsPassUnchanged) {
  // The added "token: " has to survive: a signed-out error that was wrapped again would lose it
  // from its text.
  base::Error signed_out = base::Error(kErrSignedOut).Wrap("token");
  EXPECT_EQ(InferenceError(signed_out).Message(), "token: not signed in with an Ostrel AI account");
  // An answer past the local size bound is no token limit.
  base::Error local = base::Error::Rpc(base::Code::kResourceExhausted, "message too large");
  // Same code as the token limit, but made on this side and so not remote, which is why it passes
  // unchanged.
  base::Error mapped = InferenceError(local);
  EXPECT_FALSE(mapped.Is(llm::kErrTokenLimit));
  EXPECT_EQ(mapped.Message(), local.Message());
  // A cancellation keeps its kind, so the caller can still tell it from a failed call.
  base::Error canceled(base::kCanceled);
  EXPECT_TRUE(InferenceError(canceled).Is(base::kCanceled));
}

// All three adapters ask before they send: three refusals, and nothing at the cloud.
TEST_F(InferenceTest, AnOrganizationRefusalSendsNothing) {
  Organization refuse = [this](const base::Context&) -> base::Result<std::string> {
    ++organization_asked_;
    return base::Fail("no organization chosen");
  };
  std::vector<llm::Message> messages = {{"user", "hi"}};
  std::vector<std::string> texts = {"a"};
  auto answer = cloud::Completer(*client_, refuse, "", false)->Complete(ctx_, messages, {}, {});
  auto vectors = cloud::Embedder(*client_, refuse)->Embed(ctx_, texts, 1024);
  auto scores = cloud::Reranker(*client_, refuse)->Rerank(ctx_, "q", texts);
  ASSERT_FALSE(answer);
  ASSERT_FALSE(vectors);
  ASSERT_FALSE(scores);
  for (const base::Error& e : {answer.error(), vectors.error(), scores.error()}) {
    // The refusal comes back word for word; the file converter, by contrast, puts "the file was
    // not sent" before it.
    EXPECT_EQ(e.Message(), "no organization chosen");
  }
  EXPECT_EQ(organization_asked_, 3);
  EXPECT_TRUE(cloud_.received().empty());
}

TEST_F(InferenceTest, ACanceledCompletionEndsWithTheCancellation) {
  // The cloud sends some text, then holds the stream open until the test is done with it
  // (the handler may still run after this test's body, so it owns what it waits on).
  struct Hold {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto hold = std::make_shared<Hold>();
  inference_.complete = [hold](const base::Context& ctx,
                               rpc::ServerStream<v2::CompleteResponse>& stream) -> base::Status {
    // This one piece makes the watch run, and the watch cancels the call.
    if (auto s = stream.Send(Text("one")); !s) return s;
    std::unique_lock lock(hold->mu);
    // Keeps the stream open with no message sent, so that the completion cannot end by a normal
    // close before the cancellation.
    ctx.Wait(lock, hold->cv, [&] { return hold->done; });
    return {};
  };
  auto canceled = base::WithCancel(ctx_);
  base::CancelFunc cancel = canceled.second;
  // Cancels from inside the watch, that is, while Complete is in the middle of reading the stream.
  auto watched = llm::WithContentWatch(canceled.first, [cancel](std::string_view) { cancel(); });
  auto answer = Complete(watched);
  {
    // Set under the lock, so that the handler cannot miss the wake-up between testing `done` and
    // going to sleep.
    std::lock_guard lock(hold->mu);
    hold->done = true;
  }
  hold->cv.notify_all();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().code(), base::Code::kCanceled) << answer.error().Message();
  // The cancellation is this side's own and not an answer of the cloud.
  EXPECT_FALSE(answer.error().remote());
  // No message came, but the stream's status is read first, so the cancellation is what the caller
  // sees.
  EXPECT_FALSE(answer.error().Is(llm::kErrInvalidCompletion));
}

// The dimensions are given apart from the vectors, so a test can claim 768 for a vector of one
// number.
v2::EmbedResponse Vectors(std::vector<std::vector<float>> vectors, int dimensions,
                          std::string model = "embed-1") {
  v2::EmbedResponse r;
  r.set_model(std::move(model));
  r.set_dimensions(dimensions);
  for (const auto& v : vectors) r.add_vectors()->mutable_values()->Add(v.begin(), v.end());
  return r;
}

// The values are exact in binary, so they can be compared for equality after the trip.
TEST_F(InferenceTest, EmbedReturnsTheVectorsInOrder) {
  inference_.embed = Vectors({{1, 0, 0}, {0, 0.5f, 0}}, 3);
  std::vector<std::string> texts = {"first", "second"};
  auto vectors = cloud::Embedder(*client_, Org())->Embed(ctx_, texts, 3);
  ASSERT_TRUE(vectors) << vectors.error().Message();
  EXPECT_THAT(*vectors, ElementsAre(ElementsAre(1, 0, 0), ElementsAre(0, 0.5f, 0)));
  ASSERT_EQ(inference_.embeds.size(), 1u);
  EXPECT_EQ(inference_.embeds[0].organization_id(), kOrg);
  EXPECT_THAT(inference_.embeds[0].inputs(), ElementsAre("first", "second"));
  // No files are named, because the context has no page marks.
  EXPECT_EQ(inference_.embeds[0].files_size(), 0);
}

// The two marks go to different calls: the indexing mark names the file on a completion, the page
// marks name file, page count and page key on an embedding.
TEST_F(InferenceTest, TheIndexingMarksNameTheFileAndPages) {
  const std::string file(64, 'f'), key1(64, '1'), key2(64, '2');
  inference_.complete = Events({Final("card")});
  ASSERT_TRUE(Complete(ingest::WithIndexing(ctx_, file)));
  EXPECT_EQ(inference_.completes.back().file_id(), file);

  inference_.embed = Vectors({{1}, {1}}, 1);
  std::vector<std::string> texts = {"a", "b"};
  auto marked =
      ingest::WithIndexedPages(ctx_, {{.file = {.id = file, .page_count = 7}, .key = key1},
                                      {.file = {.id = file, .page_count = 7}, .key = key2}});
  ASSERT_TRUE(cloud::Embedder(*client_, Org())->Embed(marked, texts, 1));
  const v2::EmbedRequest& sent = inference_.embeds.back();
  // Two pages of one file stay two entries in the order of the marks; they are not merged by file
  // id.
  ASSERT_EQ(sent.files_size(), 2);
  EXPECT_EQ(sent.files(0).id(), file);
  EXPECT_EQ(sent.files(0).page_count(), 7);
  EXPECT_EQ(sent.files(0).page_key(), key1);
  EXPECT_EQ(sent.files(1).page_key(), key2);
}

TEST_F(InferenceTest, EmbedSendsTheBatchAsGiven) {
  // The caller batches; the adapter neither splits nor limits.
  std::vector<std::string> texts(llm::kMaxEmbeddingInputs + 1, "t");
  // One vector for each text, as the adapter refuses an answer with any other number.
  std::vector<std::vector<float>> answer(texts.size(), std::vector<float>{1});
  inference_.embed = Vectors(answer, 1);
  auto vectors = cloud::Embedder(*client_, Org())->Embed(ctx_, texts, 1);
  ASSERT_TRUE(vectors) << vectors.error().Message();
  EXPECT_EQ(vectors->size(), texts.size());
  // A single request shows that the batch was not split.
  EXPECT_EQ(cloud_.CountOn(kEmbed), 1u);
  EXPECT_EQ(inference_.embeds[0].inputs_size(), static_cast<int>(texts.size()));
}

// The second answer is wrong twice, with one vector for three texts and 768 dimensions instead of
// 1024. The message about dimensions has to win, since it points to the model as the cause.
TEST_F(InferenceTest, EmbedRefusesAnAnswerThatDoesNotFit) {
  struct Case {
    const char* name;
    v2::EmbedResponse answer;
    int dimensions;
    std::string message;
  } cases[] = {
      {"fewer vectors", Vectors({{1, 0}, {0, 1}}, 2), 2,
       "Ostrel Cloud returned 2 vectors for 3 inputs"},
      {"other dimensions first", Vectors({{1}}, 768, "embed-small"), 1024,
       "Ostrel Cloud embeds with embed-small at 768 dimensions, not 1024"},
  };
  std::vector<std::string> texts = {"a", "b", "c"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    inference_.embed = c.answer;
    auto vectors = cloud::Embedder(*client_, Org())->Embed(ctx_, texts, c.dimensions);
    ASSERT_FALSE(vectors);
    EXPECT_EQ(vectors.error().Message(), c.message);
  }
}

// Embedding and reranking share the mapping of completion; one refusal on each is enough to show
// that the error passes through it.
TEST_F(InferenceTest, EmbedAndRerankErrorsAreMapped) {
  inference_.embed = base::Fail(Cloud(base::Code::kUnauthenticated, "who"));
  inference_.rerank = base::Fail(Cloud(base::Code::kInvalidArgument, "query: empty"));
  std::vector<std::string> texts = {"a"};
  auto vectors = cloud::Embedder(*client_, Org())->Embed(ctx_, texts, 1);
  ASSERT_FALSE(vectors);
  EXPECT_TRUE(vectors.error().Is(kErrSignedOut));
  // The empty query is sent as it is; the refusal comes from the cloud, not from the adapter.
  auto scores = cloud::Reranker(*client_, Org())->Rerank(ctx_, "", texts);
  ASSERT_FALSE(scores);
  EXPECT_TRUE(scores.error().Is(llm::kErrRequestRejected));
  EXPECT_EQ(scores.error().code(), base::Code::kInvalidArgument);
}

// Three scores for two passages come back as three, and -1.5 is not cut to a range: the adapter
// does not interpret scores. The numbers are exact in binary, so widening float to double leaves
// them equal.
TEST_F(InferenceTest, RerankReturnsTheScoresAsSent) {
  v2::RerankResponse answer;
  for (float s : {0.25f, 0.75f, -1.5f}) answer.add_scores(s);  // one more than the passages
  inference_.rerank = answer;
  std::vector<std::string> passages = {"cats", "dogs"};
  auto scores = cloud::Reranker(*client_, Org())->Rerank(ctx_, "pets", passages);
  ASSERT_TRUE(scores) << scores.error().Message();
  EXPECT_THAT(*scores, ElementsAre(0.25, 0.75, -1.5));
  ASSERT_EQ(inference_.reranks.size(), 1u);
  EXPECT_EQ(inference_.reranks[0].organization_id(), kOrg);
  EXPECT_EQ(inference_.reranks[0].query(), "pets");
  EXPECT_THAT(inference_.reranks[0].passages(), ElementsAre("cats", "dogs"));
}

}  // namespace
}  // namespace ostrel::cloud

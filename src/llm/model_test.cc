/*
 * Checks the small helpers around the completer interface (the content watch kept in a context,
 * option lookup, query text, embedding validity, error kinds) and then the scripted completer that
 * other tests lean on. The helper tests are plain calls with fixed inputs. The completer tests
 * queue steps first and then make calls, because each call takes the next step in order, and
 * finally read back what was recorded.
 */
#include "llm/model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "llm/scripted_completer.h"

namespace ostrel::llm {
namespace {

TEST(ContentWatch, TravelsInTheContext) {
  base::Context root = base::Context::Background();
  EXPECT_FALSE(ContentWatch(root));
  std::vector<std::string> seen;
  // The callback holds a reference to `seen`, so that vector has to outlive each context that
  // carries the watch.
  base::Context ctx = WithContentWatch(root, [&](std::string_view t) { seen.emplace_back(t); });
  ContentWatchFunc watch = ContentWatch(ctx);
  ASSERT_TRUE(watch);
  watch("a");
  EXPECT_EQ(seen, std::vector<std::string>{"a"});
  auto [child, cancel] = base::WithCancel(ctx);
  EXPECT_TRUE(ContentWatch(child));
  // Canceling the child leaves the root as it was: a watch reaches derived contexts, never the
  // parent.
  cancel();
  EXPECT_FALSE(ContentWatch(root));
}

TEST(ToolsOptional, FindsTheOptionAnywhere) {
  EXPECT_FALSE(ToolsOptional({}));
  // The wanted option sits second, so a lookup that read the first element alone would fail here.
  std::vector<CompleteOption> opts = {static_cast<CompleteOption>(7),
                                      CompleteOption::kOptionalTools};
  EXPECT_TRUE(ToolsOptional(opts));
}

TEST(EmbeddingQuery, PrefixesTheInstruction) {
  EXPECT_EQ(EmbeddingQuery("vat rate"),
            "Instruct: Given a question, retrieve document passages that provide evidence to "
            "answer it.\nQuery: vat rate");
}

TEST(ValidEmbedding, Cases) {
  std::vector<float> good(1024, 0.0f);
  // One nonzero component is enough: this vector passes, while the all-zero one of the same length
  // below is refused.
  good[3] = 0.5f;
  EXPECT_TRUE(ValidEmbedding(good, 1024));
  EXPECT_FALSE(ValidEmbedding(std::vector<float>(1024, 0.0f), 1024));
  std::vector<float> nan = good;
  nan[10] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FALSE(ValidEmbedding(nan, 1024));
  std::vector<float> inf = good;
  inf[0] = std::numeric_limits<float>::infinity();
  EXPECT_FALSE(ValidEmbedding(inf, 1024));
  // The values here are finite and nonzero, so the length, one short and then one over, is the
  // sole reason to refuse.
  EXPECT_FALSE(ValidEmbedding(std::vector<float>(1023, 1.0f), 1024));
  EXPECT_FALSE(ValidEmbedding(std::vector<float>(1025, 1.0f), 1024));
}

TEST(ErrorKinds, KeepTheirTextsAndMatchThroughWraps) {
  // Wrapping adds context to the error but must keep its kind, since callers branch on `Is` and
  // not on the text.
  base::Error e = base::Error(kErrTokenLimit).Wrap("complete");
  EXPECT_TRUE(e.Is(kErrTokenLimit));
  EXPECT_FALSE(e.Is(kErrInvalidCompletion));
  EXPECT_EQ(base::Error(kErrInvalidCompletion).Message(),
            "LLM inference did not return a complete answer");
  EXPECT_EQ(base::Error(kErrRequestRejected).Message(), "LLM provider rejected the request");
  EXPECT_EQ(base::Error(kErrInvalidToolArguments).Message(), "invalid tool arguments");
}

TEST(ScriptedCompleter, ReplaysRepliesAndRecordsCalls) {
  ScriptedCompleter llm;
  llm.AddCalls({ScriptedCompleter::MakeCall("c1", "search", R"({"q":"x"})")});
  llm.Add({ScriptedCompleter::Text("Hello world"), {"Hel", "lo ", "world"}, std::nullopt});
  llm.AddError(base::Error(kErrInvalidCompletion));

  std::vector<std::string> streamed;
  base::Context ctx = WithContentWatch(base::Context::Background(),
                                       [&](std::string_view t) { streamed.emplace_back(t); });
  std::vector<Message> msgs = {{.role = "user", .content = "hi"}};
  std::vector<Tool> tools = {{.function = {.name = "search"}}};
  std::vector<CompleteOption> opts = {CompleteOption::kOptionalTools};

  auto first = llm.Complete(ctx, msgs, tools, opts);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->tool_calls.size(), 1u);
  EXPECT_EQ(first->tool_calls[0].function.arguments, R"({"q":"x"})");
  // The first reply has tool calls but neither content nor chunks, so the watch has nothing to
  // receive.
  EXPECT_TRUE(streamed.empty());

  auto second = llm.Complete(ctx, msgs, {}, {});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->content, "Hello world");
  // The watch gets the text so far and not the bare chunk: "Hel", then "Hel" + "lo ", then the
  // whole.
  EXPECT_EQ(streamed, (std::vector<std::string>{"Hel", "Hello ", "Hello world"}));

  auto third = llm.Complete(ctx, msgs, {}, {});
  ASSERT_FALSE(third);
  EXPECT_TRUE(third.error().Is(kErrInvalidCompletion));

  auto fourth = llm.Complete(ctx, msgs, {}, {});
  ASSERT_FALSE(fourth);  // the script ran out

  auto calls = llm.calls();
  // Failed calls are recorded too: two replies, one scripted error and one call past the end make
  // 4.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].messages, msgs);
  EXPECT_EQ(calls[0].tools, tools);
  EXPECT_EQ(calls[0].options, opts);
  EXPECT_TRUE(calls[1].tools.empty());
  EXPECT_EQ(llm.remaining(), 0u);
}

TEST(ScriptedCompleter, EndsWithTheContextAndRunsHandlers) {
  ScriptedCompleter llm;
  llm.AddText("never");
  llm.AddHandler([](const base::Context&, const ScriptedCompleter::Call& call) {
    return ScriptedCompleter::Text("saw " + std::to_string(call.messages.size()));
  });
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  // The canceled call still uses up the "never" step, which is why the next call reaches the
  // handler.
  auto r = llm.Complete(ctx, {}, {}, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::kCanceled));
  std::vector<Message> two(2);
  auto h = llm.Complete(base::Context::Background(), two, {}, {});
  ASSERT_TRUE(h);
  EXPECT_EQ(h->content, "saw 2");
}

}  // namespace
}  // namespace ostrel::llm

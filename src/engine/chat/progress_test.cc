/*
 * Runs agent events through a real TurnProgress and TurnStream into a sink that records what would
 * reach the app. The tests then compare the recorded messages, and the steps kept, with the events
 * put in. Failing sends can be switched on to see what a closed stream does.
 */
#include "engine/chat/progress.h"

#include <gtest/gtest.h>

#include "rpc/interceptor.h"

namespace ostrel::engine::chat {
namespace {

// The app's end of the stream: keeps what it receives; fails every send once `broken`.
class Received : public rpc::MessageSink {
 public:
  base::Status Send(const rpc::Message& m) override {
    if (broken) return base::Fail(base::Error::Rpc(base::Code::kUnavailable, "gone"));
    // Copies the message, as the sender's own is a local that is gone after the call.
    events.emplace_back().CopyFrom(m);
    return {};
  }
  std::vector<v1::SendMessageResponse> events;
  bool broken = false;
};

// Members are built in the order declared and each takes the one before it, so reordering them
// would hand out objects not yet made.
struct Fixture {
  Received received;
  TurnStream::Stream stream{received};
  TurnStream out{&stream};
  TurnProgress progress{out, [](const std::vector<agent::EventSource>& sources) {
                          google::protobuf::RepeatedPtrField<v1::Citation> out;
                          for (const auto& s : sources) out.Add()->set_file_id(s.document_id);
                          return out;
                        }};
};

TEST(ProgressTest, AStepKeepsWhatALaterEventLeavesEmptyAndRepeatsSendNothing) {
  Fixture f;
  f.progress.OnEvent({.stage = "searching",
                      .detail = "invoices",
                      .sources = {{.document_id = "d1", .page_numbers = {1}}},
                      .step = 2});
  f.progress.OnEvent({.stage = "searching", .step = 2, .result = "3 found"});
  f.progress.OnEvent({.stage = "searching", .step = 2, .result = "3 found"});
  f.progress.OnEvent({.stage = "searching", .step = 2, .done = true, .failed = true});
  f.progress.OnEvent({.stage = "searching", .step = 2});
  // Three of the five events change the step: the first, the one bringing the result, and the one
  // setting done and failed. The last leaves those flags false, but they stay set, so it counts as
  // a repeat.
  ASSERT_EQ(f.received.events.size(), 3u);
  const v1::Step& second = f.received.events[1].step();
  EXPECT_EQ(second.detail(), "invoices");
  EXPECT_EQ(second.result(), "3 found");
  ASSERT_EQ(second.sources_size(), 1);
  EXPECT_EQ(second.sources(0).file_id(), "d1");
  const v1::Step& last = f.received.events[2].step();
  EXPECT_TRUE(last.done());
  EXPECT_TRUE(last.failed());
  // Events without a step change no step.
  f.progress.OnEvent({.stage = "thinking"});
  EXPECT_EQ(f.received.events.size(), 3u);
}

TEST(ProgressTest, TextHoldsTheWholeAnswerSoFarAndADiscardClearsIt) {
  Fixture f;
  agent::Answer so_far{.text = "First block."};
  f.progress.OnEvent({.stage = "writing", .writing = "Sec"});
  f.progress.OnEvent({.stage = "writing", .answer = so_far});
  f.progress.OnEvent({.stage = "writing", .answer = so_far, .writing = "Second"});
  f.progress.OnEvent({.stage = "writing", .discard = true});
  f.progress.OnEvent({.stage = "writing", .writing = "Again"});
  std::vector<std::string> texts;
  for (const auto& e : f.received.events) {
    ASSERT_EQ(e.event_case(), v1::SendMessageResponse::kText);
    texts.push_back(e.text());
  }
  // "Sec" gives way to the finished block, and "Second" then follows that block after a blank
  // line. The discard sends an empty text and forgets the block, so "Again" stands alone.
  EXPECT_EQ(texts, (std::vector<std::string>{"Sec", "First block.", "First block.\n\nSecond", "",
                                             "Again"}));
}

TEST(ProgressTest, APlanEventSendsOnlyThePlan) {
  Fixture f;
  // The event also names step 4, which is passed over because a plan ends the handling.
  f.progress.OnEvent({.step = 4, .plan = {{"Read", "done"}, {"Answer", "running"}}});
  ASSERT_EQ(f.received.events.size(), 1u);
  ASSERT_EQ(f.received.events[0].plan().steps_size(), 2);
  EXPECT_EQ(f.received.events[0].plan().steps(1).status(), "running");
  EXPECT_TRUE(f.progress.Steps().empty());
}

TEST(ProgressTest, StepsAreKeptByNumberAndAClosedStreamDropsLaterEvents) {
  Fixture f;
  f.progress.OnEvent({.stage = "b", .step = 3});
  f.received.broken = true;
  f.progress.OnEvent({.stage = "a", .step = 1});
  f.received.broken = false;
  f.progress.OnEvent({.stage = "c", .step = 2});
  EXPECT_EQ(f.received.events.size(), 1u);  // closed after the failed send
  // The sink works again by the third event, yet nothing more arrives. The steps are kept all the
  // same, and their numbers 1, 2, 3 give the order a, c, b.
  auto steps = f.progress.Steps();
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[0].stage(), "a");
  EXPECT_EQ(steps[1].stage(), "c");
  EXPECT_EQ(steps[2].stage(), "b");
}

}  // namespace
}  // namespace ostrel::engine::chat

#include "agent/writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/events.h"
#include "base/clock.h"

namespace ostrel::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(SplitBlocksTest, Cases) {
  struct Case {
    std::string text;
    std::vector<std::string> blocks;
    std::string rest;
  };
  std::vector<Case> cases = {
      {"First para.\n\nSecond", {"First para."}, "Second"},
      {"Only one.\n", {}, "Only one.\n"},
      {"# Title\n\nBody text.\n\nMore", {"# Title\n\nBody text."}, "More"},
      {"# A\n\n## B\n\nPara.\n\n", {"# A\n\n## B\n\nPara."}, ""},
      {"```\ncode\n\nmore code\n```\n\nafter", {"```\ncode\n\nmore code\n```"}, "after"},
      {"a\n\n\n\nb\n\n", {"a", "b"}, ""},
      {"line one\nline two\n\n", {"line one\nline two"}, ""},
      {"# Heading\n\nstill typ", {}, "# Heading\n\nstill typ"},
      {"# Heading\n\n", {}, "# Heading"},
      {"~~~\nx\n\ny\n", {"~~~\nx"}, "y\n"},
      {"", {}, ""},
  };
  for (const Case& c : cases) {
    SplitResult r = SplitBlocks(c.text);
    EXPECT_EQ(r.blocks, c.blocks) << c.text;
    EXPECT_EQ(r.rest, c.rest) << c.text;
  }
}

TEST(SplitBlocksTest, IncrementalFeedMatchesWholeText) {
  std::string text =
      "# Intro\n\nSome text [S1].\nMore.\n\n```py\nx = 1\n\ny = 2\n```\n\n- a\n- b\n\n\ntail";
  for (size_t step : {1u, 3u, 7u}) {
    BlockSplitter s;
    std::vector<std::string> blocks;
    for (size_t n = 0; n <= text.size(); n += step) {
      s.Feed(std::string_view(text).substr(0, n), &blocks);
    }
    s.Feed(text, &blocks);
    SplitResult whole = SplitBlocks(text);
    EXPECT_EQ(blocks, whole.blocks);
    EXPECT_EQ(s.Rest(text), whole.rest);
  }
}

TEST(IsHeadingTest, Cases) {
  EXPECT_TRUE(IsHeading("# A"));
  EXPECT_TRUE(IsHeading("# A\n  ## B"));
  EXPECT_FALSE(IsHeading("# A\nbody"));
  EXPECT_FALSE(IsHeading("# A\n\n## B"));
  EXPECT_FALSE(IsHeading(""));
}

TEST(WritingTextTest, Cases) {
  struct Case {
    std::string in, out;
  };
  std::vector<Case> cases = {
      {"The total is 5 [S1", "The total is 5"},
      {"The total is 5 [S1] and", "The total is 5 and"},
      {"Rows [S1:2, S3; scan:0] done", "Rows done"},
      {"Link [label](x) ", "Link [label](x)"},
      {"Text [" + std::string(40, 'a'), "Text"},
      {"Text [" + std::string(41, 'a'), "Text [" + std::string(41, 'a')},
      // Forty code points of two bytes each still count as forty.
      {"Text [" +
           [] {
             std::string s;
             for (int i = 0; i < 40; ++i) s += "é";
             return s;
           }(),
       "Text"},
      {"a [b]\n[c", "a [b]\n"},
      {"a [b\nc", "a [b\nc"},
  };
  for (const Case& c : cases) EXPECT_EQ(WritingText(c.in), c.out) << c.in;
}

// A builder that keeps the blocks it gets; Full after `limit` blocks.
class FakeBuilder : public AnswerBuilder {
 public:
  explicit FakeBuilder(size_t limit) : limit_(limit) {}
  void Add(std::string_view markdown) override {
    if (blocks_.size() >= limit_) {
      full_ = true;
      return;
    }
    blocks_.emplace_back(markdown);
  }
  Answer Result() const override {
    Answer a;
    for (const auto& b : blocks_) {
      AnswerBlock block;
      block.markdown = b;
      a.blocks.push_back(block);
      a.text += (a.text.empty() ? "" : "\n\n") + b;
    }
    return a;
  }
  bool Full() const override { return full_; }

 private:
  size_t limit_;
  std::vector<std::string> blocks_;
  bool full_ = false;
};

class WriterTest : public ::testing::Test {
 protected:
  WriterTest()
      : clock_(std::make_shared<base::FakeClock>()),
        writer_([this](Event e) { events_.push_back(std::move(e)); },
                [this] {
                  ++builders_;
                  return std::make_unique<FakeBuilder>(limit_);
                },
                clock_) {}

  std::shared_ptr<base::FakeClock> clock_;
  std::vector<Event> events_;
  int builders_ = 0;
  size_t limit_ = 40;
  Writer writer_;
};

TEST_F(WriterTest, ThrottlesUnfinishedTextAndShowsBlocksAtOnce) {
  writer_.Update(2, "Hel");
  ASSERT_EQ(events_.size(), 1u);  // the first unfinished text is shown at once
  EXPECT_EQ(events_[0].stage, "writing");
  EXPECT_EQ(events_[0].step, 2);
  EXPECT_EQ(events_[0].writing, "Hel");
  EXPECT_FALSE(events_[0].answer.has_value());

  clock_->Advance(std::chrono::milliseconds(50));
  writer_.Update(2, "Hello wor");
  clock_->Advance(std::chrono::milliseconds(50));
  writer_.Update(2, "Hello world");
  EXPECT_EQ(events_.size(), 1u);

  clock_->Advance(std::chrono::milliseconds(100));  // 200 ms since the last shown event
  writer_.Update(2, "Hello world.");
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(events_[1].writing, "Hello world.");

  clock_->Advance(std::chrono::milliseconds(10));
  writer_.Update(2, "Hello world.\n\nNext");
  ASSERT_EQ(events_.size(), 3u);  // a finished block is reported without waiting
  ASSERT_TRUE(events_[2].answer.has_value());
  ASSERT_EQ(events_[2].answer->blocks.size(), 1u);
  EXPECT_EQ(events_[2].answer->blocks[0].markdown, "Hello world.");
  EXPECT_EQ(events_[2].writing, "Next");
}

TEST_F(WriterTest, UnchangedShownTextIsNotRepeated) {
  writer_.Update(1, "Sum [S");
  clock_->Advance(std::chrono::seconds(1));
  writer_.Update(1, "Sum [S1");  // shown text is still "Sum"
  EXPECT_EQ(events_.size(), 1u);
  clock_->Advance(std::chrono::seconds(1));
  writer_.Update(1, "Sum [S1] is");
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(events_[1].writing, "Sum is");
}

TEST_F(WriterTest, TextThatStartsOverDiscardsAndRebuilds) {
  writer_.Update(3, "First try.\n\nmore");
  ASSERT_EQ(builders_, 1);
  size_t before = events_.size();
  writer_.Update(4, "Second");
  ASSERT_EQ(builders_, 2);
  ASSERT_GE(events_.size(), before + 1);
  const Event& discard = events_[before];
  EXPECT_EQ(discard.stage, "writing");
  EXPECT_EQ(discard.step, 3);
  EXPECT_TRUE(discard.discard);
  EXPECT_FALSE(discard.done);
  Answer a = writer_.Finish(4, "Second answer.");
  ASSERT_EQ(a.blocks.size(), 1u);
  EXPECT_EQ(a.blocks[0].markdown, "Second answer.");
}

TEST_F(WriterTest, FinishTurnsTheLastParagraphIntoABlock) {
  writer_.Update(1, "One.\n\nTwo");
  Answer a = writer_.Finish(1, "One.\n\nTwo ends here [S1");
  ASSERT_EQ(a.blocks.size(), 2u);
  EXPECT_EQ(a.blocks[1].markdown, "Two ends here");
  const Event& last = events_.back();
  EXPECT_TRUE(last.answer.has_value());
  EXPECT_EQ(last.writing, "");
}

TEST_F(WriterTest, FinishWithBlankRestAddsNothing) {
  Answer a = writer_.Finish(1, "Done.\n\n  \n");
  ASSERT_EQ(a.blocks.size(), 1u);
  EXPECT_FALSE(writer_.full());
}

TEST_F(WriterTest, FullBuilderIsReported) {
  limit_ = 0;
  Writer w([](Event) {}, [this] { return std::make_unique<FakeBuilder>(limit_); }, clock_);
  Answer a = w.Finish(1, "Too long.");
  EXPECT_THAT(a.blocks, IsEmpty());
  EXPECT_TRUE(w.full());
}

TEST_F(WriterTest, ResetBeforeAnyTextEmitsNothing) {
  writer_.Reset(true);
  writer_.Reset(false);
  EXPECT_THAT(events_, IsEmpty());
}

TEST_F(WriterTest, ResetKeepingShowsAFinishedThinkingStep) {
  writer_.Update(5, "Let me look [S2] up");
  writer_.Reset(true);
  const Event& e = events_.back();
  EXPECT_EQ(e.stage, "thinking");
  EXPECT_EQ(e.step, 5);
  EXPECT_TRUE(e.done);
  EXPECT_TRUE(e.discard);
  EXPECT_EQ(e.result, "Let me look up");
  EXPECT_FALSE(writer_.started());
  EXPECT_EQ(writer_.text(), "");
  // After a reset the first text is shown at once again.
  size_t n = events_.size();
  writer_.Update(6, "New");
  EXPECT_EQ(events_.size(), n + 1);
}

TEST_F(WriterTest, GrowShowsWhatUpdateShows) {
  const std::string text = "# Title\n\nSum [S1] is 5.\n\nNext [S2";
  auto stream = [&](bool grow) {
    auto clock = std::make_shared<base::FakeClock>();
    std::vector<Event> events;
    Writer w([&](Event e) { events.push_back(std::move(e)); },
             [] { return std::make_unique<FakeBuilder>(40); }, clock);
    for (size_t n = 1; n <= text.size(); ++n) {
      clock->Advance(std::chrono::milliseconds(70));
      std::string_view part = std::string_view(text).substr(0, n);
      grow ? w.Grow(1, part) : w.Update(1, part);
    }
    Answer a = w.Finish(1, text);
    return std::make_pair(events, a);
  };
  auto [grown, grown_answer] = stream(true);
  auto [updated, updated_answer] = stream(false);
  EXPECT_GT(grown.size(), 3u);
  EXPECT_EQ(grown, updated);
  EXPECT_EQ(grown_answer, updated_answer);
  ASSERT_EQ(grown_answer.blocks.size(), 2u);
  EXPECT_EQ(grown_answer.blocks[1].markdown, "Next");
}

TEST_F(WriterTest, GrowWithAShorterTextStartsOver) {
  writer_.Grow(1, "First try.\n\nmore");
  size_t before = events_.size();
  writer_.Grow(2, "Sec");
  ASSERT_EQ(builders_, 2);
  ASSERT_EQ(events_.size(), before + 2);
  EXPECT_TRUE(events_[before].discard);
  EXPECT_EQ(events_[before].step, 1);
  EXPECT_EQ(events_[before + 1].writing, "Sec");
  EXPECT_EQ(writer_.text(), "Sec");
}

TEST(EventsTest, StepStampsEventsOfTheTool) {
  std::vector<Event> got;
  base::Context ctx =
      WithEvents(base::Context::Background(), [&](const Event& e) { got.push_back(e); });
  Event e;
  e.step = 99;
  e.stage = "planning";
  EmitEvent(WithStep(ctx, 4), e);
  EmitEvent(ctx, e);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].step, 4);
  EXPECT_EQ(got[1].step, 99);
  // Without a sink nothing happens and the context is kept.
  EmitEvent(WithStep(base::Context::Background(), 3), e);
  EXPECT_EQ(got.size(), 2u);
}

TEST(EventsTest, SourcesGroupPagesByDocument) {
  std::vector<SourcePage> pages(4);
  pages[0].citation.document_id = "d1";
  pages[0].document_name = "One.pdf";
  pages[0].citation.page_index = 3;
  pages[0].kind = "index";
  pages[1] = pages[0];
  pages[2].citation.document_id = "d2";
  pages[2].document_name = "Two";
  pages[2].citation.page_index = 0;
  pages[3] = pages[0];
  pages[3].citation.page_index = 5;
  std::vector<EventSource> s = EventSources(pages);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].document_id, "d1");
  EXPECT_EQ(s[0].document_name, "One.pdf");
  EXPECT_EQ(s[0].kind, "index");
  EXPECT_THAT(s[0].page_numbers, ElementsAre(4, 4, 6));
  EXPECT_THAT(s[1].page_numbers, ElementsAre(1));
}

}  // namespace
}  // namespace ostrel::agent

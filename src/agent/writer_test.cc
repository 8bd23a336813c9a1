/*
 * Exercises the path from streamed markdown to emitted events. Text that keeps growing is split
 * into finished blocks and an unfinished rest, the blocks go to an AnswerBuilder, and the rest is
 * shown without its citation markers and at a limited rate. A fake builder and a hand-driven clock
 * make single rules visible; later tests stream whole answers through both Writer and a simple
 * model that splits everything again on every delta, and compare the events one by one. The last
 * tests check marker parsing against regular expressions and the helpers that stamp and group
 * event data.
 */
#include "agent/writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/builder.h"
#include "agent/events.h"
#include "agent/evidence.h"
#include "base/clock.h"
#include "runes/runes.h"

namespace ostrel::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Fixes the rules of the split: a blank line ends a block, runs of blank lines count as one, and a
// heading is held back until the paragraph after it is finished, so that the two travel together.
TEST(SplitBlocksTest, Cases) {
  struct Case {
    std::string text;
    std::vector<std::string> blocks;
    std::string rest;
  };
  // The rest keeps a single trailing newline ("Only one.\n") but loses the blank line after a lone
  // heading ("# Heading\n\n" leaves "# Heading"). Blank lines inside a backtick fence do not split
  // it, while a line of tildes opens no fence: "~~~\nx" is cut off at its blank line.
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

// Feed takes the whole text so far, not just the new bytes, and appends to the vector only the
// blocks finished since the last call.
TEST(SplitBlocksTest, IncrementalFeedMatchesWholeText) {
  std::string text =
      "# Intro\n\nSome text [S1].\nMore.\n\n```py\nx = 1\n\ny = 2\n```\n\n- a\n- b\n\n\ntail";
  for (size_t step : {1u, 3u, 7u}) {
    BlockSplitter s;
    std::vector<std::string> blocks;
    for (size_t n = 0; n <= text.size(); n += step) {
      s.Feed(std::string_view(text).substr(0, n), &blocks);
    }
    // Steps of 3 or 7 can stop short of the end, so the full text is fed once more. With step 1
    // the loop has already fed it, and this repeated call must add no block twice.
    s.Feed(text, &blocks);
    SplitResult whole = SplitBlocks(text);
    EXPECT_EQ(blocks, whole.blocks);
    EXPECT_EQ(s.Rest(text), whole.rest);
  }
}

TEST(SplitBlocksTest, FeedFindsLineEndsAnywhereInTheNewBytes) {
  // Lines and paragraphs of every length up to 40 bytes, fed in stretches on both sides of the
  // sizes read a word at a time.
  std::string text;
  for (size_t n = 1; n <= 40; ++n) {
    // The letter changes with the length, so a wrongly cut line shows up in the comparison: n = 3
    // gives "ddd", n = 4 gives "eeee".
    text += std::string(n, static_cast<char>('a' + n % 26));
    // Every third line ends in a single newline and joins the next one: "ddd\neeee" is one
    // paragraph. This places both single and double line ends at many different offsets.
    text += n % 3 == 0 ? "\n" : "\n\n";
  }
  text += "tail";
  const SplitResult whole = SplitBlocks(text);
  for (size_t step : {2u, 5u, 8u, 9u, 15u, 16u, 17u, 23u, 24u, 31u, 32u, 33u, 40u}) {
    BlockSplitter s;
    std::vector<std::string> blocks;
    // Stops before the full length, so the call after the loop always brings new bytes and
    // finishes the last stretch, whatever its size.
    for (size_t n = step; n < text.size(); n += step) {
      s.Feed(std::string_view(text).substr(0, n), &blocks);
    }
    s.Feed(text, &blocks);
    EXPECT_EQ(blocks, whole.blocks) << step;
    EXPECT_EQ(s.Rest(text), whole.rest) << step;
  }
}

// True only if every line is a heading. Indentation is accepted, but a body line, a blank line
// between two headings or an empty text makes it false.
TEST(IsHeadingTest, Cases) {
  EXPECT_TRUE(IsHeading("# A"));
  EXPECT_TRUE(IsHeading("# A\n  ## B"));
  EXPECT_FALSE(IsHeading("# A\nbody"));
  EXPECT_FALSE(IsHeading("# A\n\n## B"));
  EXPECT_FALSE(IsHeading(""));
}

// What a reader may see of an unfinished rest: complete citation markers vanish together with the
// space before them, an open bracket at the end is hidden because it may still become a marker,
// and trailing spaces go.
TEST(WritingTextTest, Cases) {
  struct Case {
    std::string in, out;
  };
  // An open bracket is hidden only up to 40 code points after it; with 41 it is taken for ordinary
  // text and shown. It must also stand on the last line: "a [b\nc" stays whole, whereas "a
  // [b]\n[c" loses just "[c" and keeps its newline.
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
    // Full means that a block was refused, not that the limit was reached: with limit 1 the first
    // Add leaves full_ false and the second sets it, dropping its block.
    if (blocks_.size() >= limit_) {
      full_ = true;
      return;
    }
    blocks_.emplace_back(markdown);
  }
  // Builds the answer anew from the kept blocks on each call, so it can be asked for after every
  // Add. The text joins the blocks with blank lines, with none before the first.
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

// Records what the writer emits and how many builders it asks for; a second builder is the sign
// that the text was started over.
class WriterTest : public ::testing::Test {
 protected:
  WriterTest()
      : clock_(std::make_shared<base::FakeClock>()),
        writer_([this](Event e) { events_.push_back(std::move(e)); },
                [this] {
                  ++builders_;
                  // limit_ is read when a builder is made, so changing it later does not affect a
                  // builder already in use.
                  return std::make_unique<FakeBuilder>(limit_);
                },
                clock_) {}

  std::shared_ptr<base::FakeClock> clock_;
  std::vector<Event> events_;
  int builders_ = 0;
  size_t limit_ = 40;
  // Declared last because members are initialised in this order: the constructor hands clock_ to
  // the writer, and the callbacks use the events, count and limit above. It is also destroyed
  // first, while those still exist.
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
  // Only 100 ms have passed since "Hel" was shown, so both updates are held back. Nothing is
  // queued: the next event carries the newest text, not the skipped ones.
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
  // The same event carries the finished block in its answer and the start of the next paragraph as
  // unfinished text.
  EXPECT_EQ(events_[2].writing, "Next");
}

TEST_F(WriterTest, UnchangedShownTextIsNotRepeated) {
  writer_.Update(1, "Sum [S");
  // A full second is well past the interval, so only the unchanged visible text can be what
  // suppresses the event.
  clock_->Advance(std::chrono::seconds(1));
  writer_.Update(1, "Sum [S1");  // shown text is still "Sum"
  EXPECT_EQ(events_.size(), 1u);
  clock_->Advance(std::chrono::seconds(1));
  writer_.Update(1, "Sum [S1] is");
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(events_[1].writing, "Sum is");
}

// "Second" does not continue "First try.", so the writer gives up what it has shown and begins
// again with a fresh builder.
TEST_F(WriterTest, TextThatStartsOverDiscardsAndRebuilds) {
  writer_.Update(3, "First try.\n\nmore");
  ASSERT_EQ(builders_, 1);
  size_t before = events_.size();
  writer_.Update(4, "Second");
  ASSERT_EQ(builders_, 2);
  ASSERT_GE(events_.size(), before + 1);
  const Event& discard = events_[before];
  EXPECT_EQ(discard.stage, "writing");
  // The discard event names the step whose text is withdrawn (3), not the step of the update that
  // caused it (4).
  EXPECT_EQ(discard.step, 3);
  EXPECT_TRUE(discard.discard);
  EXPECT_FALSE(discard.done);
  Answer a = writer_.Finish(4, "Second answer.");
  // A single block proves that "First try." did not survive in the answer.
  ASSERT_EQ(a.blocks.size(), 1u);
  EXPECT_EQ(a.blocks[0].markdown, "Second answer.");
}

// Finish treats the end of the text like the end of a paragraph, after cutting the unfinished
// marker "[S1". The last event therefore has an answer and no unfinished text.
TEST_F(WriterTest, FinishTurnsTheLastParagraphIntoABlock) {
  writer_.Update(1, "One.\n\nTwo");
  Answer a = writer_.Finish(1, "One.\n\nTwo ends here [S1");
  ASSERT_EQ(a.blocks.size(), 2u);
  EXPECT_EQ(a.blocks[1].markdown, "Two ends here");
  const Event& last = events_.back();
  EXPECT_TRUE(last.answer.has_value());
  EXPECT_EQ(last.writing, "");
}

// Finish also works with no Update before it, and a rest of nothing but whitespace makes no block.
TEST_F(WriterTest, FinishWithBlankRestAddsNothing) {
  Answer a = writer_.Finish(1, "Done.\n\n  \n");
  ASSERT_EQ(a.blocks.size(), 1u);
  EXPECT_FALSE(writer_.full());
}

TEST_F(WriterTest, FullBuilderIsReported) {
  // With limit 0 the builder refuses its first block, so the answer stays empty and full() is the
  // only trace of the lost text.
  limit_ = 0;
  Writer w([](Event) {}, [this] { return std::make_unique<FakeBuilder>(limit_); }, clock_);
  Answer a = w.Finish(1, "Too long.");
  EXPECT_THAT(a.blocks, IsEmpty());
  EXPECT_TRUE(w.full());
}

// Neither form of Reset has anything to withdraw or keep here, so no event may appear.
TEST_F(WriterTest, ResetBeforeAnyTextEmitsNothing) {
  writer_.Reset(true);
  writer_.Reset(false);
  EXPECT_THAT(events_, IsEmpty());
}

// Reset(true) withdraws the text as an answer but keeps it as the result of a finished thinking
// step, with its citation markers removed and the step number of the last update.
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
  // The clock has not moved since the previous event, so showing this proves that Reset also
  // cleared the waiting time.
  writer_.Update(6, "New");
  EXPECT_EQ(events_.size(), n + 1);
}

// Grow is the variant for text that continues the previous one. Streaming the same text through
// both, byte by byte, must give equal events and answers.
TEST_F(WriterTest, GrowShowsWhatUpdateShows) {
  const std::string text = "# Title\n\nSum [S1] is 5.\n\nNext [S2";
  auto stream = [&](bool grow) {
    auto clock = std::make_shared<base::FakeClock>();
    std::vector<Event> events;
    Writer w([&](Event e) { events.push_back(std::move(e)); },
             [] { return std::make_unique<FakeBuilder>(40); }, clock);
    for (size_t n = 1; n <= text.size(); ++n) {
      // Steps of 70 ms make unfinished text due on the third delta after a shown event (210 ms),
      // so both held-back and shown deltas occur.
      clock->Advance(std::chrono::milliseconds(70));
      std::string_view part = std::string_view(text).substr(0, n);
      grow ? w.Grow(1, part) : w.Update(1, part);
    }
    Answer a = w.Finish(1, text);
    return std::make_pair(events, a);
  };
  auto [grown, grown_answer] = stream(true);
  auto [updated, updated_answer] = stream(false);
  // Guards against a comparison that passes only because both streams emitted next to nothing.
  EXPECT_GT(grown.size(), 3u);
  EXPECT_EQ(grown, updated);
  EXPECT_EQ(grown_answer, updated_answer);
  ASSERT_EQ(grown_answer.blocks.size(), 2u);
  EXPECT_EQ(grown_answer.blocks[1].markdown, "Next");
}

// Grow recognises a restart by length: "Sec" is shorter than the 16 bytes before it. Exactly two
// events follow, the discard for the old step and the new text, which does not wait for the
// interval.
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

TEST_F(WriterTest, UnfinishedTextIsDueAtTheFirstDeltaAtOrAfterTheInterval) {
  // One delta every 8 ms: the interval ends exactly on the 25th delta after each shown event,
  // and with 7 ms steps on the 29th (196 ms after 28 is not enough).
  for (int ms : {8, 7}) {
    events_.clear();
    // Drops the text of the previous round so that the next "a" is shown at once; the events this
    // causes are cleared before counting starts.
    writer_.Reset(false);
    events_.clear();
    std::string text = "a";
    writer_.Update(1, text);  // shown at once
    std::vector<int> shown_at_delta;
    for (int delta = 1; delta <= 100; ++delta) {
      clock_->Advance(std::chrono::milliseconds(ms));
      text += "b";
      size_t before = events_.size();
      writer_.Grow(1, text);
      if (events_.size() > before) shown_at_delta.push_back(delta);
    }
    // Rounds the division up: (200 + 7) / 8 = 25 and (200 + 6) / 7 = 29.
    int every = (200 + ms - 1) / ms;
    std::vector<int> want;
    // The interval restarts at the event actually shown, not on a fixed 200 ms grid. With 7 ms
    // steps the third event thus comes at delta 87, although 600 ms have already passed at delta
    // 86.
    for (int d = every; d <= 100; d += every) want.push_back(d);
    EXPECT_EQ(shown_at_delta, want) << ms << " ms";
  }
}

TEST(WriterRealClockTest, ShowsUnfinishedTextOnceTheIntervalPassed) {
  const std::shared_ptr<base::Clock>& clock = base::Clock::Real();
  std::vector<Event> events;
  Writer writer([&](const Event& e) { events.push_back(e); },
                [] { return std::make_unique<FakeBuilder>(40); }, clock);
  writer.Update(1, "a");
  ASSERT_EQ(events.size(), 1u);
  auto shown = clock->Now();  // at or after the writer's own reading
  // Well before the interval ends nothing is shown (unless this machine stalled for it).
  writer.Grow(1, "ab");
  if (clock->Now() - shown < std::chrono::milliseconds(150)) {
    EXPECT_EQ(events.size(), 1u);
  }
  // If a stall let "ab" through, the interval runs from that event, so the waiting time is
  // measured again from here.
  if (events.size() > 1) shown = clock->Now();
  // The first delta after it ends is shown, however little after.
  const auto due = shown + kWritingInterval;
  // Bounds the busy wait, so a much longer interval would fail the assertion below instead of
  // spinning on.
  const auto give_up = shown + std::chrono::seconds(10);
  while (clock->Now() < due && clock->Now() < give_up) {
  }
  ASSERT_GE(clock->Now(), due);
  size_t before = events.size();
  writer.Grow(1, "abc");
  ASSERT_EQ(events.size(), before + 1);
  EXPECT_EQ(events.back().writing, "abc");
}

// The writer's rules, applied to the whole text on every delta: what the writer must emit.
class NaiveWriter {
 public:
  NaiveWriter(std::unique_ptr<AnswerBuilder> builder, std::shared_ptr<base::Clock> clock)
      : builder_(std::move(builder)), clock_(std::move(clock)) {}

  // Expects one text that only grows. A text with fewer blocks than were already handed over would
  // put the start of the range below past its end.
  void Write(int64_t step, std::string_view text, bool final) {
    SplitResult r = SplitBlocks(text);
    std::vector<std::string> blocks(r.blocks.begin() + static_cast<ptrdiff_t>(handed_),
                                    r.blocks.end());
    handed_ = r.blocks.size();
    // At the end the rest becomes a block of its own, without its unfinished marker, unless only
    // whitespace is left.
    if (final) {
      std::string last(WithoutUnfinishedMarker(r.rest));
      if (!runes::TrimSpace(last).empty()) blocks.push_back(last);
    }
    Event e;
    e.stage = "writing";
    e.step = step;
    e.writing = final ? std::string() : WritingText(r.rest);
    // New blocks are emitted regardless of the time. Without them an event needs both an elapsed
    // interval and a changed visible text, and this holds for the final call too.
    if (!blocks.empty()) {
      for (const std::string& b : blocks) builder_->Add(b);
      e.answer = builder_->Result();
    } else if (clock_->Now() - shown_at_ < kWritingInterval || e.writing == shown_) {
      return;
    }
    shown_ = e.writing;
    // Events with blocks restart the interval as well. The early return above leaves shown_ and
    // shown_at_ alone, so skipped text does not delay the next event.
    shown_at_ = clock_->Now();
    events.push_back(std::move(e));
  }

  std::vector<Event> events;

 private:
  std::unique_ptr<AnswerBuilder> builder_;
  std::shared_ptr<base::Clock> clock_;
  size_t handed_ = 0;
  std::string shown_;
  // Starts at the epoch, so on a clock set well after it the first visible text is due
  // immediately.
  base::Clock::time_point shown_at_{};
};

// Calls each with the text so far after every delta of `size` bytes, moved forward to a code
// point boundary.
template <typename Each>
void StreamInDeltas(const std::string& text, size_t size, Each each) {
  size_t at = 0;
  // An empty text makes no call at all, so in that case only the final call after streaming is
  // tested.
  while (at < text.size()) {
    // Cutting "è" (C3 A8) after its first byte would hand over half a character: A8 & 0xC0 is
    // 0x80, so the end moves on past it.
    at = std::min(text.size(), at + size);
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
    each(std::string_view(text).substr(0, at));
  }
}

// Compares Writer with the model using the real answer builder, on texts with fences, tables,
// Windows line ends, multi-byte characters and markers cut off at the end.
TEST(WriterStreamTest, DeltasOfAnySizeGiveTheEventsOfTheNaiveResplit) {
  // Just under 2000 bytes in one paragraph, so even deltas of 1000 bytes end in the middle of it.
  std::string long_paragraph;
  for (int i = 0; i < 60; ++i)
    long_paragraph += "La voce " + std::to_string(i) + " costa 12,50 EUR [S1]. ";
  const std::vector<std::string> answers = {
      "Il totale è 1.234,56 EUR [S1:0], con IVA [S2].\n\nLa scadenza è il 30 settembre [S2",
      "# Titolo\n\n## Sotto\n\nTesto [S1; scan:0].\n\n- a [S3:2]\n- b\n\n| x | y |\n|---|---|\n"
      "| 1 | 2 [S1] |\n\nfine",
      "```\ncode [S1]\n\nmore\n```\n\nafter the fence\n\n   \n\t\nlast [scan: 1",
      "Windows lines\r\n\r\nnext\r\nline [ S1 , S2 ]\r\n\r\n",
      long_paragraph + "\n\n" + long_paragraph + "\n\n# Only a heading\n\n",
      "Sans fin de ligne [S1] et [S2:",
      "",
  };
  Evidence evidence;
  for (const std::string& text : answers) {
    for (size_t size : {1u, 4u, 1000u}) {
      // Each writer has its own clock, and both move by the same 45 ms after a delta. Unfinished
      // text is then due on the fifth delta after a shown event (225 ms), not the fourth (180 ms).
      auto writer_clock = std::make_shared<base::FakeClock>();
      auto naive_clock = std::make_shared<base::FakeClock>();
      std::vector<Event> events;
      Writer writer([&](const Event& e) { events.push_back(e); },
                    [&] { return NewAnswerBuilder(evidence, "domanda"); }, writer_clock);
      NaiveWriter naive(NewAnswerBuilder(evidence, "domanda"), naive_clock);
      StreamInDeltas(text, size, [&](std::string_view so_far) {
        writer.Grow(3, so_far);
        naive.Write(3, so_far, false);
        writer_clock->Advance(std::chrono::milliseconds(45));
        naive_clock->Advance(std::chrono::milliseconds(45));
      });
      Answer answer = writer.Finish(3, text);
      naive.Write(3, text, true);
      EXPECT_EQ(events, naive.events) << size << " bytes: " << text;
      // The empty text yields no event, and a last event need not carry an answer, so there may be
      // nothing to compare with.
      if (!naive.events.empty() && naive.events.back().answer) {
        EXPECT_EQ(answer, *naive.events.back().answer) << size << " bytes: " << text;
      }
    }
  }
}

TEST(WriterRealClockTest, QuietDeltasWithinTheIntervalGiveTheEventsOfTheNaiveResplit) {
  // On the real clock, deltas of 4 to 16 bytes that end no line well within the interval take the
  // writer's shortest path.
  const std::string text =
      "Il totale è 1.234,56 EUR [S1:0], con IVA [S2].\n\n- a [S3:2]\n- b\n\n| x | y |\n|---|---|\n"
      "| 1 | 2 [S1] |\n\n## Fine\n\nLa scadenza è il 30 settembre, più o meno [S2";
  const std::shared_ptr<base::Clock>& clock = base::Clock::Real();
  Evidence evidence;
  for (size_t size : {4u, 5u, 7u, 8u, 9u, 15u, 16u}) {
    const auto start = clock->Now();
    std::vector<Event> events;
    Writer writer([&](const Event& e) { events.push_back(e); },
                  [&] { return NewAnswerBuilder(evidence, "domanda"); }, clock);
    // A clock that stands still: after the first event only blocks are shown.
    NaiveWriter naive(NewAnswerBuilder(evidence, "domanda"), std::make_shared<base::FakeClock>());
    StreamInDeltas(text, size, [&](std::string_view so_far) {
      writer.Grow(3, so_far);
      naive.Write(3, so_far, false);
      // Checked after every delta, since the writer must hold the full text even when it shows
      // nothing.
      EXPECT_EQ(writer.text(), so_far) << size;
    });
    Answer answer = writer.Finish(3, text);
    naive.Write(3, text, true);
    ASSERT_FALSE(naive.events.empty());
    ASSERT_TRUE(naive.events.back().answer.has_value());
    // The answer depends on the blocks alone, so it must match however slow the run was; the
    // events are compared only when the run stayed within the interval.
    EXPECT_EQ(answer, *naive.events.back().answer) << size;
    // The paragraph, the list, the table, and the heading together with the paragraph after it.
    EXPECT_EQ(answer.blocks.size(), 4u) << size;
    // Unless this machine stalled for most of the interval.
    if (clock->Now() - start < std::chrono::milliseconds(150)) {
      EXPECT_EQ(events, naive.events) << size;
    }
  }
}

// Texts with markers, near-markers and broken ones.
const std::vector<std::string>& MarkerTexts() {
  static const std::vector<std::string> texts = {
      "Total 5 [S1].",
      "a \t [S12:3] b [scan:0][scan: 7]",
      "[ S1 , S2 ; scan:3 ] end",
      "[S1,\nS2]\n[S3 ]",
      "no [s1] [S] [S1:] [S1:x] [scan:] [scan 1] [S1,] [,S1] [S1;;S2] [S1 S2]",
      "nested [[S1]] and [x [S2]]",
      "[S1:2:3] [S1::2] [S01:007]",
      "è [S1]\xC3 [S2]",
      "  [S1]  [S2]",
      "[S1",
      "",
  };
  return texts;
}

// Runs the hand-written parser and the regular expressions over the same texts and compares
// position, matched text, list and references, so a marker missed or wrongly accepted by either
// side shows.
TEST(CitationMarkerTest, FoundWhereTheRegexFindsIt) {
  const std::vector<std::string>& texts = MarkerTexts();
  static const RE2 reference(R"((S\d+)(?::(\d+))?|scan:\s*(\d+))");
  for (const std::string& text : texts) {
    std::vector<std::string> want, got;
    re2::StringPiece g[2];
    size_t pos = 0;
    while (pos <= text.size() &&
           CitationMarker().Match(text, pos, text.size(), RE2::UNANCHORED, g, 2)) {
      // The match points into text, so the difference of the pointers is its byte offset,
      // comparable with the parser's start.
      size_t start = static_cast<size_t>(g[0].data() - text.data());
      std::string refs;
      re2::StringPiece list = g[1], page, passage, scan;
      // Takes one reference off the front of the list per turn. Groups that did not take part come
      // back empty: "S12:3" gives "<S12|3|>" and "scan: 7" gives "<||7>".
      while (RE2::FindAndConsume(&list, reference, &page, &passage, &scan)) {
        refs +=
            "<" + std::string(page) + "|" + std::string(passage) + "|" + std::string(scan) + ">";
      }
      want.push_back(std::to_string(start) + ":" + std::string(g[0]) + ":" + std::string(g[1]) +
                     ":" + refs);
      pos = start + g[0].size();
    }
    pos = 0;
    while (auto m = FindCitationMarker(text, pos)) {
      std::string refs;
      MarkerReference r;
      // NextReference moves the view it is given forward; working on a copy leaves m->references
      // whole for the comparison below.
      for (std::string_view list = m->references; NextReference(&list, &r);) {
        refs += "<" + std::string(r.page) + "|" + std::string(r.passage) + "|" +
                std::string(r.scan) + ">";
      }
      got.push_back(std::to_string(m->start) + ":" + text.substr(m->start, m->end - m->start) +
                    ":" + std::string(m->references) + ":" + refs);
      pos = m->end;
    }
    EXPECT_EQ(got, want) << text;
  }
}

// Covers the form of the search that also appends the references to a vector: it must deliver the
// same ones as reading each marker's list afterwards.
TEST(CitationMarkerTest, ReferencesReadWithTheMarkerAreThoseOfItsList) {
  auto show = [](const MarkerReference& r) {
    return "<" + std::string(r.page) + "|" + std::string(r.passage) + "|" + std::string(r.scan) +
           ">";
  };
  for (const std::string& text : MarkerTexts()) {
    std::vector<std::string> want;
    size_t pos = 0;
    while (auto m = FindCitationMarker(text, pos)) {
      MarkerReference r;
      for (std::string_view list = m->references; NextReference(&list, &r);) {
        want.push_back(std::to_string(m->start) + show(r));
      }
      pos = m->end;
    }
    // What the vector held before stays; a failed candidate leaves nothing behind.
    std::vector<MarkerReference> refs = {MarkerReference{"S99", "", ""}};
    std::vector<std::string> got;
    pos = 0;
    while (auto m = FindCitationMarker(text, pos, &refs)) {
      // refs[0] is the entry put there beforehand, so the new ones start one past those already
      // copied. After "[ S1 , S2 ; scan:3 ]" as first marker, refs holds 4 entries and indexes 1
      // to 3 are read.
      for (size_t i = got.size() + 1; i < refs.size(); ++i) {
        got.push_back(std::to_string(m->start) + show(refs[i]));
      }
      pos = m->end;
    }
    ASSERT_FALSE(refs.empty()) << text;
    EXPECT_EQ(refs[0].page, "S99") << text;
    // Also covers the last search, which finds no marker: references it read on the way must be
    // gone again.
    EXPECT_EQ(refs.size(), got.size() + 1) << text;
    EXPECT_EQ(got, want) << text;
  }
}

// A step set on the context replaces the event's own number, 99 becoming 4; without one the event
// keeps what it has. The original context is unaffected by WithStep.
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
  // The same page twice: EventSources does not merge duplicates, so its number appears two times
  // in the result.
  pages[1] = pages[0];
  pages[2].citation.document_id = "d2";
  pages[2].document_name = "Two";
  pages[2].citation.page_index = 0;
  // Returns to d1 after d2, so grouping must find the earlier entry and not just compare
  // neighbours. Documents stay in the order of their first page.
  pages[3] = pages[0];
  pages[3].citation.page_index = 5;
  std::vector<EventSource> s = EventSources(pages);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].document_id, "d1");
  EXPECT_EQ(s[0].document_name, "One.pdf");
  EXPECT_EQ(s[0].kind, "index");
  // Page indexes count from 0 and page numbers from 1: indexes 3, 3 and 5 become 4, 4 and 6.
  EXPECT_THAT(s[0].page_numbers, ElementsAre(4, 4, 6));
  EXPECT_THAT(s[1].page_numbers, ElementsAre(1));
}

}  // namespace
}  // namespace ostrel::agent

// The answer writer: receives the model's answer text while it streams, cuts it into finished
// Markdown blocks, hands each block to the answer builder once, and reports "writing" events,
// throttling those that only carry unfinished text.
#pragma once

#include <time.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/line_words.h"
#include "agent/types.h"
#include "base/clock.h"

namespace re2 {
class RE2;
}

namespace ostrel::agent {

// A citation of pages or scans such as [S1], [S2:3] or [scan:0], several joined by "," or ";",
// with the blanks before it; group 1 holds the references.
const re2::RE2& CitationMarker();

// The first match of CitationMarker in text at or after pos, found without the regex engine:
// [start, end) is the match, references its group 1.
struct MarkerMatch {
  size_t start = 0;
  size_t end = 0;
  std::string_view references;
};
std::optional<MarkerMatch> FindCitationMarker(std::string_view text, size_t pos = 0);

// One reference of a marker's list: a page "S<n>" with an optional passage, or a scan.
struct MarkerReference {
  std::string_view page;     // "S1"; empty for a scan
  std::string_view passage;  // "3" of "S1:3"; may be empty
  std::string_view scan;     // "0" of "scan:0"
};
// The same, appending the marker's references to *references as NextReference would take them
// off its list, so that the marker is read once.
std::optional<MarkerMatch> FindCitationMarker(std::string_view text, size_t pos,
                                              std::vector<MarkerReference>* references);
// Takes the first reference off a MarkerMatch's references into *ref; false when none is left.
bool NextReference(std::string_view* references, MarkerReference* ref);

// Least time between two writing events that carry only unfinished text.
inline constexpr std::chrono::milliseconds kWritingInterval{200};

// Code points of all accepted block texts of one answer.
inline constexpr size_t kMaxAnswerTextRunes = 16000;

// The answer builder as the writer and the turn use it: one per answer text.
class AnswerBuilder {
 public:
  virtual ~AnswerBuilder() = default;
  // Adds one finished block, or drops it.
  virtual void Add(std::string_view markdown) = 0;
  // A copy of the answer built so far.
  virtual Answer Result() const = 0;
  // Whether the answer reached a limit, so every further block is dropped.
  virtual bool Full() const = 0;
  // Result without the copy, into an answer the caller keeps: *out receives the blocks,
  // citations, scans and text so far for an event to carry, and Restore takes them back from it
  // before the builder is used again.
  virtual void Lend(Answer* out) { *out = Result(); }
  virtual void Restore(Answer* /*lent*/) {}
};

using BuilderFactory = std::function<std::unique_ptr<AnswerBuilder>()>;

// Cuts text into finished blocks and the unfinished rest (see Writer for the rules).
struct SplitResult {
  std::vector<std::string> blocks;
  std::string rest;
};
SplitResult SplitBlocks(std::string_view text);

// True when every line of the block, trimmed, is non-empty and begins with "#".
bool IsHeading(std::string_view block);

// Unfinished text as it may be shown: a half-typed citation marker at the end and every complete
// citation marker removed, trailing blanks and tabs trimmed.
std::string WritingText(std::string_view unfinished);
// WritingText appended to *out.
void AppendWritingText(std::string_view unfinished, std::string* out);

// The text with a citation marker still being typed at its very end removed.
std::string_view WithoutUnfinishedMarker(std::string_view text);

// The incremental form of SplitBlocks: each call consumes only the lines that completed since
// the last one, so streaming a text costs time linear in its length.
class BlockSplitter {
 public:
  // `text` extends the text of the previous call. Appends the blocks it finished.
  void Feed(std::string_view text, std::vector<std::string>* finished);
  // The same, handing each finished block to the builder; returns how many it handed. The
  // caller may tell that no "\n" lies between the end of the last text and `clean`, so that
  // those bytes are not looked at again.
  size_t Feed(std::string_view text, AnswerBuilder* builder, size_t clean = 0);
  // The unfinished rest of `text` (the text of the last Feed).
  std::string Rest(std::string_view text) const;
  // The same, as a view of `text`, or of *buffer where held headings join it.
  std::string_view Rest(std::string_view text, std::string* buffer) const;
  // Marks everything up to `end` as handed over: the rest is empty.
  void Close(size_t end);
  void Clear() { *this = BlockSplitter(); }

 private:
  template <typename Hand>
  void Lines(std::string_view text, Hand&& hand);

  static constexpr size_t kNone = static_cast<size_t>(-1);
  size_t next_line_ = 0;      // start of the first line not consumed yet
  size_t scanned_ = 0;        // no "\n" between next_line_ and here
  bool fence_ = false;        // inside a ``` fence
  std::string held_heading_;  // headings waiting for the block they open
  size_t block_start_ = kNone;
  size_t block_end_ = 0;  // end of the block's last line, before its "\n"
};

class Writer {
 public:
  // Receives each event; what it keeps, it copies.
  using Emit = std::function<void(const Event&)>;

  Writer(Emit emit, BuilderFactory new_builder, std::shared_ptr<base::Clock> clock);

  // The whole text streamed so far for the writing step `step`. A text that does not extend the
  // last one withdraws what was shown and starts over.
  void Update(int64_t step, std::string_view text) { Write(step, text, false, false); }
  // As Update, for a text known to extend the last one (a content watch within one model call):
  // only its new bytes are read. A shorter text is taken as Update takes it.
  void Grow(int64_t step, std::string_view text) {
    if (!GrowQuietly(step, text)) Write(step, text, false, true);
  }
  // The final text: its last paragraph becomes a block too. Returns the answer built.
  Answer Finish(int64_t step, std::string_view text);
  // Withdraws what was shown; with keep, the text is shown as a finished thinking step.
  void Reset(bool keep);

  bool started() const { return started_; }
  int64_t step() const { return step_; }
  const std::string& text() const { return text_; }
  // Whether the builder dropped blocks at its limits.
  bool full() const { return build_->Full(); }

  // A clock_gettime.
  using ClockRead = int (*)(clockid_t, timespec*);

 private:
  // The kernel's clock `id` in nanoseconds, on the real clock.
  int64_t KernelNanos(clockid_t id) const {
    timespec ts{};
    clock_read_(id, &ts);
    return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
  }
  // Most deltas of a stream: 4 to 16 new bytes that end no line, while the coarse wall clock is
  // well before the end of the interval, so that nothing is shown. Inlined where Grow is called,
  // since that is all such a delta costs; false, with nothing changed, where Write must take it.
  bool GrowQuietly(int64_t step, std::string_view text) {
    const size_t had = text_.size();
    if (clock_read_ == nullptr || text.size() < had + 4 || text.size() > had + 16) return false;
    const char* from = text.data() + had;
    const size_t n = text.size() - had;
    if (n >= 8 ? WordsHaveLineEnd<uint64_t>(from, n) : WordsHaveLineEnd<uint32_t>(from, n)) {
      return false;
    }
    if (KernelNanos(CLOCK_REALTIME_COARSE) >= coarse_due_) return false;
    step_ = step;
    started_ = true;
    // The size handed to the operation is not used: this library may hand the grown capacity.
    text_.resize_and_overwrite(had + n, [&](char* p, size_t) {
      if (n >= 8) {
        CopyWords<uint64_t>(from, n, p + had);
      } else {
        CopyWords<uint32_t>(from, n, p + had);
      }
      return had + n;
    });
    return true;
  }
  void Write(int64_t step, std::string_view text, bool final, bool grows);
  // Hands the blocks that the text finished to the builder and emits them in blocks_event_;
  // false when it finished none. No "\n" lies between the text fed last and `clean`.
  bool HandBlocks(bool final, size_t clean);
  // Emits the unfinished text in shown_ unless it is what was shown last.
  void ShowWriting(bool final);
  // Notes the time an event was shown.
  void Shown(base::Clock::time_point at);
  // The clock's time.
  base::Clock::time_point Now() const;

  Emit emit_;
  BuilderFactory new_builder_;
  std::shared_ptr<base::Clock> clock_;
  // On the process's real clock, how far ahead of its coarse time a deadline is seen as not
  // reached without the precise time; zero on other clocks.
  base::Clock::duration coarse_margin_;
  // The kernel's entry for the real clock's two readings; null on other clocks.
  ClockRead clock_read_;
  std::unique_ptr<AnswerBuilder> build_;
  BlockSplitter splitter_;
  int64_t step_ = 0;
  std::string text_;
  int blocks_ = 0;
  // The last writing event of unfinished text alone; kept so that its text needs no copy.
  Event shown_;
  // The event that carries blocks; its answer is lent by the builder for each event.
  Event blocks_event_;
  // Whether blocks_event_ holds the text shown last, else shown_.
  bool blocks_shown_last_ = false;
  base::Clock::time_point shown_at_{};
  // Until the coarse wall clock (in nanoseconds) reaches this, the next interval has not ended.
  int64_t coarse_due_ = 0;
  // Reused from call to call.
  std::string rest_;
  std::string writing_;
  bool started_ = false;
};

}  // namespace ostrel::agent

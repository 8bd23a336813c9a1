#include "agent/writer.h"

#include <re2/re2.h>

#include <algorithm>
#include <utility>

#include "runes/runes.h"

namespace ostrel::agent {

const RE2& CitationMarker() {
  static const RE2* re = new RE2(
      R"([ \t]*\[\s*((?:S\d+(?::\d+)?|scan:\s*\d+)(?:\s*[,;]\s*(?:S\d+(?::\d+)?|scan:\s*\d+))*)\s*\])");
  return *re;
}

namespace {

// Up to this many code points may follow the "[" of a marker still being typed.
constexpr int kUnfinishedMarkerRunes = 40;

bool IsBlankOrTab(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimSpace(std::string_view s) { return runes::TrimSpace(s); }

bool IsBlank(std::string_view s) { return runes::TrimSpace(s).empty(); }

bool StartsFence(std::string_view line) {
  std::string_view t = TrimSpace(line);
  return t.size() >= 3 && t.starts_with("```");
}

void AppendJoined(std::string* out, std::string_view sep, std::string_view part) {
  if (part.empty()) return;
  if (!out->empty()) out->append(sep);
  out->append(part);
}

}  // namespace

std::string_view WithoutUnfinishedMarker(std::string_view text) {
  // The marker's "[" is the last bracket of the text, with no "]" or line break after it and at
  // most kUnfinishedMarkerRunes code points up to the end.
  int runes = 0;
  size_t i = text.size();
  while (i > 0) {
    char c = text[i - 1];
    if (c == '[') break;
    if (c == ']' || c == '\n') return text;
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80 && ++runes > kUnfinishedMarkerRunes) {
      return text;
    }
    --i;
  }
  if (i == 0) return text;
  size_t start = i - 1;
  while (start > 0 && IsBlankOrTab(text[start - 1])) --start;
  return text.substr(0, start);
}

std::string WritingText(std::string_view unfinished) {
  std::string out(WithoutUnfinishedMarker(unfinished));
  RE2::GlobalReplace(&out, CitationMarker(), "");
  size_t end = out.size();
  while (end > 0 && IsBlankOrTab(out[end - 1])) --end;
  out.resize(end);
  return out;
}

bool IsHeading(std::string_view block) {
  if (block.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t nl = block.find('\n', start);
    std::string_view line =
        block.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    std::string_view t = TrimSpace(line);
    if (t.empty() || t[0] != '#') return false;
    if (nl == std::string_view::npos) return true;
    start = nl + 1;
  }
}

void BlockSplitter::Feed(std::string_view text, std::vector<std::string>* finished) {
  // Every line that a "\n" ends is consumed; the last line may still grow.
  while (true) {
    // The last line is not searched again on every call.
    size_t nl = text.find('\n', std::max(next_line_, scanned_));
    if (nl == std::string_view::npos) {
      scanned_ = text.size();
      break;
    }
    size_t start = next_line_;
    std::string_view line = text.substr(start, nl - start);
    next_line_ = nl + 1;
    if (StartsFence(line)) fence_ = !fence_;
    if (fence_ || !IsBlank(line)) {
      if (block_start_ == kNone) block_start_ = start;
      block_end_ = nl;
      continue;
    }
    if (block_start_ == kNone) continue;
    std::string_view block = text.substr(block_start_, block_end_ - block_start_);
    block_start_ = kNone;
    if (IsHeading(block)) {
      AppendJoined(&held_heading_, "\n\n", block);
      continue;
    }
    std::string done = std::move(held_heading_);
    held_heading_.clear();
    AppendJoined(&done, "\n\n", block);
    finished->push_back(std::move(done));
  }
}

std::string BlockSplitter::Rest(std::string_view text) const {
  size_t start = block_start_ == kNone ? next_line_ : block_start_;
  std::string rest = held_heading_;
  AppendJoined(&rest, "\n\n", text.substr(std::min(start, text.size())));
  return rest;
}

void BlockSplitter::Close(size_t end) {
  next_line_ = end;
  scanned_ = end;
  block_start_ = kNone;
  held_heading_.clear();
}

SplitResult SplitBlocks(std::string_view text) {
  SplitResult r;
  BlockSplitter s;
  s.Feed(text, &r.blocks);
  r.rest = s.Rest(text);
  return r;
}

Writer::Writer(Emit emit, BuilderFactory new_builder, std::shared_ptr<base::Clock> clock)
    : emit_(std::move(emit)),
      new_builder_(std::move(new_builder)),
      clock_(std::move(clock)),
      build_(new_builder_()) {}

Answer Writer::Finish(int64_t step, std::string_view text) {
  Write(step, text, true, false);
  return build_->Result();
}

void Writer::Write(int64_t step, std::string_view text, bool final, bool grows) {
  // A text known to grow is not compared again: only its new bytes are read.
  if (!(grows && text.size() >= text_.size()) && !text.starts_with(text_)) Reset(false);
  step_ = step;
  text_.append(text.substr(text_.size()));
  started_ = true;

  std::vector<std::string> finished;
  splitter_.Feed(text_, &finished);
  if (final) {
    std::string rest = splitter_.Rest(text_);
    std::string_view last = WithoutUnfinishedMarker(rest);
    if (!IsBlank(last)) finished.emplace_back(last);
    // The text is complete: nothing of it may be handed over again.
    splitter_.Close(text_.size());
  }
  bool handed = !finished.empty();
  for (const std::string& block : finished) {
    build_->Add(block);
    ++blocks_;
  }

  if (handed) {
    Event e;
    e.stage = "writing";
    e.step = step_;
    // The event carries the answer so far on loan: it is not copied for every block.
    e.answer = build_->Lend();
    e.writing = final ? std::string() : WritingText(splitter_.Rest(text_));
    Show(e);
    build_->Restore(std::move(*e.answer));
    return;
  }
  // Unfinished text alone is shown at most once per interval; look at the clock first so that a
  // fast stream does not rebuild the text it would not show.
  if (clock_->Now() - shown_at_ < kWritingInterval) return;
  std::string writing = final ? std::string() : WritingText(splitter_.Rest(text_));
  if (writing == shown_) return;
  Event e;
  e.stage = "writing";
  e.step = step_;
  e.writing = std::move(writing);
  Show(e);
}

void Writer::Show(const Event& event) {
  shown_ = event.writing;
  shown_at_ = clock_->Now();
  emit_(event);
}

void Writer::Reset(bool keep) {
  if (started_) {
    Event e;
    e.stage = "writing";
    e.step = step_;
    e.discard = true;
    if (keep) {
      e.stage = "thinking";
      e.done = true;
      e.result = WritingText(text_);
    }
    emit_(e);
  }
  build_ = new_builder_();
  splitter_.Clear();
  step_ = 0;
  text_.clear();
  blocks_ = 0;
  shown_.clear();
  shown_at_ = {};
  started_ = false;
}

}  // namespace ostrel::agent

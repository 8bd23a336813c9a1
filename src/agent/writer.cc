#include "agent/writer.h"

#include <dlfcn.h>
#include <re2/re2.h>
#include <time.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <utility>

#include "agent/line_words.h"
#include "runes/runes.h"

namespace ostrel::agent {

const RE2& CitationMarker() {
  static const RE2* re = new RE2(
      R"([ \t]*\[\s*((?:S\d+(?::\d+)?|scan:\s*\d+)(?:\s*[,;]\s*(?:S\d+(?::\d+)?|scan:\s*\d+))*)\s*\])");
  return *re;
}

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The blanks of the regex engine's \s.
bool IsRegexSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && IsRegexSpace(s[i])) ++i;
  return i;
}

size_t SkipDigits(std::string_view s, size_t i) {
  while (i < s.size() && IsDigit(s[i])) ++i;
  return i;
}

// One reference ("S1", "S1:2", "scan: 3") at i: its end, or npos. `ref` gets its parts.
size_t ReadReference(std::string_view s, size_t i, MarkerReference* ref) {
  if (i + 1 < s.size() && s[i] == 'S' && IsDigit(s[i + 1])) {
    size_t end = SkipDigits(s, i + 1);
    MarkerReference r{s.substr(i, end - i), {}, {}};
    if (end + 1 < s.size() && s[end] == ':' && IsDigit(s[end + 1])) {
      size_t p = SkipDigits(s, end + 1);
      r.passage = s.substr(end + 1, p - end - 1);
      end = p;
    }
    if (ref != nullptr) *ref = r;
    return end;
  }
  if (s.substr(i).starts_with("scan:")) {
    size_t d = SkipSpace(s, i + 5);
    size_t end = SkipDigits(s, d);
    if (end == d) return std::string_view::npos;
    if (ref != nullptr) *ref = MarkerReference{{}, {}, s.substr(d, end - d)};
    return end;
  }
  return std::string_view::npos;
}

// The marker whose "[" is at b: its end and references, if it is one. With refs, each reference
// is appended as it is read; refs is left as it was when there is no marker.
std::optional<MarkerMatch> MarkerAt(std::string_view text, size_t b,
                                    std::vector<MarkerReference>* refs) {
  const size_t kept = refs == nullptr ? 0 : refs->size();
  MarkerReference ref;
  MarkerReference* read = refs == nullptr ? nullptr : &ref;
  auto fail = [&] {
    if (refs != nullptr) refs->resize(kept);
    return std::nullopt;
  };
  size_t first = SkipSpace(text, b + 1);
  size_t end = ReadReference(text, first, read);
  while (true) {
    if (end == std::string_view::npos) return fail();
    if (refs != nullptr) refs->push_back(ref);
    size_t j = SkipSpace(text, end);
    if (j < text.size() && text[j] == ']') {
      return MarkerMatch{b, j + 1, text.substr(first, end - first)};
    }
    if (j >= text.size() || (text[j] != ',' && text[j] != ';')) return fail();
    end = ReadReference(text, SkipSpace(text, j + 1), read);
  }
}

// The first "\n" among the n (sizeof(Word) <= n <= 2 * sizeof(Word)) bytes at p, read as two
// overlapping words; n when there is none.
template <typename Word>
[[gnu::always_inline]] inline size_t FirstLineEnd(const char* p, size_t n) {
  Word a;
  Word b;
  ReadWords(p, n, &a, &b);
  if (Word bits = LineEndBits(a)) return static_cast<size_t>(std::countr_zero(bits)) / 8;
  if (Word bits = LineEndBits(b)) {
    return n - sizeof b + static_cast<size_t>(std::countr_zero(bits)) / 8;
  }
  return n;
}

// The first "\n" among the n (1 to 16) bytes at p; n when there is none.
[[gnu::always_inline]] inline size_t ShortLineEnd(const char* p, size_t n) {
  if (n >= 8) return FirstLineEnd<uint64_t>(p, n);
  if (n >= 4) return FirstLineEnd<uint32_t>(p, n);
  // The bytes at 0, n / 2 and n - 1 are all of one to three, in order, read without a loop: the
  // first of them that is a "\n" is the first line end.
  const size_t mid = n / 2;
  const uint32_t w = uint32_t{static_cast<unsigned char>(p[0])} |
                     uint32_t{static_cast<unsigned char>(p[mid])} << 8 |
                     uint32_t{static_cast<unsigned char>(p[n - 1])} << 16;
  const uint32_t bits = LineEndBits(w);
  if (bits == 0) return n;
  switch (std::countr_zero(bits) / 8) {
    case 0:
      return 0;
    case 1:
      return mid;
    default:
      return n - 1;
  }
}

// The first "\n" at or after from. A delta is a few bytes: up to 32 are looked at a word at a
// time, a longer stretch by memchr. Inlined: it runs for every line the stream ends.
[[gnu::always_inline]] inline size_t FindLineEnd(std::string_view text, size_t from) {
  if (from >= text.size()) return std::string_view::npos;
  const char* p = text.data() + from;
  const size_t n = text.size() - from;
  if (n > 32) {
    const void* nl = std::memchr(p, '\n', n);
    return nl == nullptr ? std::string_view::npos
                         : static_cast<size_t>(static_cast<const char*>(nl) - text.data());
  }
  size_t at;
  if (n > 16) {
    at = FirstLineEnd<uint64_t>(p, 16);
    if (at == 16) at = 16 + ShortLineEnd(p + 16, n - 16);
  } else {
    at = ShortLineEnd(p, n);
  }
  return at == n ? std::string_view::npos : from + at;
}

// Appends the bytes to *out and tells where among them the first "\n" is, or npos. A delta is a
// few bytes: those are moved and looked at a word at a time, without a call.
size_t AppendBytes(std::string_view bytes, std::string* out) {
  const size_t n = bytes.size();
  if (n > 16) {
    out->append(bytes);
    return bytes.find('\n');
  }
  bool line_end = false;
  const size_t size = out->size() + n;
  // The size handed to the operation is not used: this library may hand the grown capacity.
  out->resize_and_overwrite(size, [&](char* p, size_t) {
    char* to = p + size - n;
    const char* from = bytes.data();
    if (n >= 8) {
      line_end = CopyWords<uint64_t>(from, n, to);
    } else if (n >= 4) {
      line_end = CopyWords<uint32_t>(from, n, to);
    } else {
      for (size_t i = 0; i < n; ++i) {
        to[i] = from[i];
        line_end |= from[i] == '\n';
      }
    }
    return size;
  });
  // Found in the bytes handed, which are not the ones just written.
  return line_end ? ShortLineEnd(bytes.data(), n) : std::string_view::npos;
}

// How far the coarse wall clock may trail the precise one and still tell that a time is not
// reached, or zero where it is not looked at. It trails by a tick, by a few when the
// timekeeping tick is late; the margin is twelve ticks, at least 50 ms, on a clock of ticks up
// to 10 ms.
base::Clock::duration CoarseMargin() {
  static const base::Clock::duration margin = [] {
    timespec res{};
    if (clock_getres(CLOCK_REALTIME_COARSE, &res) != 0 || res.tv_sec != 0 ||
        res.tv_nsec > 10'000'000) {
      return base::Clock::duration::zero();
    }
    return std::max<base::Clock::duration>(std::chrono::milliseconds(50),
                                           12 * std::chrono::nanoseconds(res.tv_nsec));
  }();
  return margin;
}

// The kernel's clock_gettime. The C library's costs about half as much again as the read
// itself, so the kernel's own entry is called where it has one.
Writer::ClockRead KernelClock() {
  static const Writer::ClockRead read = [] {
    if (void* vdso = dlopen("linux-vdso.so.1", RTLD_LAZY | RTLD_LOCAL | RTLD_NOLOAD)) {
      if (void* f = dlsym(vdso, "__vdso_clock_gettime")) {
        return reinterpret_cast<Writer::ClockRead>(f);
      }
    }
    return static_cast<Writer::ClockRead>(&clock_gettime);
  }();
  return read;
}

int64_t Nanos(base::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Up to this many code points may follow the "[" of a marker still being typed.
constexpr int kUnfinishedMarkerRunes = 40;

bool IsBlankOrTab(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimSpace(std::string_view s) { return runes::TrimSpace(s); }

// Whether s begins with a character other than a blank, seen without decoding: the ASCII white
// space is tab to carriage return, and the blank.
[[gnu::always_inline]] inline bool OpensWithAsciiNonSpace(std::string_view s) {
  if (s.empty()) return false;
  const auto c = static_cast<unsigned char>(s[0]);
  return c < 0x80 && c != ' ' && (c < '\t' || c > '\r');
}

bool IsBlank(std::string_view s) {
  return s.empty() || (!OpensWithAsciiNonSpace(s) && runes::TrimSpace(s).empty());
}

bool StartsFence(std::string_view line) {
  if (OpensWithAsciiNonSpace(line)) return line.starts_with("```");
  std::string_view t = TrimSpace(line);
  return t.size() >= 3 && t.starts_with("```");
}

void AppendJoined(std::string* out, std::string_view sep, std::string_view part) {
  if (part.empty()) return;
  if (!out->empty()) out->append(sep);
  out->append(part);
}

}  // namespace

std::optional<MarkerMatch> FindCitationMarker(std::string_view text, size_t pos) {
  return FindCitationMarker(text, pos, nullptr);
}

std::optional<MarkerMatch> FindCitationMarker(std::string_view text, size_t pos,
                                              std::vector<MarkerReference>* references) {
  for (size_t b = text.find('[', pos); b != std::string_view::npos; b = text.find('[', b + 1)) {
    std::optional<MarkerMatch> m = MarkerAt(text, b, references);
    if (!m) continue;
    // The blanks before the "[" belong to the marker, back to where the search began.
    while (m->start > pos && IsBlankOrTab(text[m->start - 1])) --m->start;
    return m;
  }
  return std::nullopt;
}

bool NextReference(std::string_view* references, MarkerReference* ref) {
  size_t i = 0;
  while (i < references->size() && !((*references)[i] == 'S' || (*references)[i] == 's')) ++i;
  while (i < references->size()) {
    size_t end = ReadReference(*references, i, ref);
    if (end != std::string_view::npos) {
      references->remove_prefix(end);
      return true;
    }
    ++i;
  }
  references->remove_prefix(references->size());
  return false;
}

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

void AppendWritingText(std::string_view unfinished, std::string* out) {
  std::string_view text = WithoutUnfinishedMarker(unfinished);
  const size_t begin = out->size();
  size_t done = 0;
  for (auto m = FindCitationMarker(text); m; m = FindCitationMarker(text, done)) {
    out->append(text.substr(done, m->start - done));
    done = m->end;
  }
  out->append(text.substr(done));
  size_t end = out->size();
  while (end > begin && IsBlankOrTab((*out)[end - 1])) --end;
  out->resize(end);
}

std::string WritingText(std::string_view unfinished) {
  std::string out;
  AppendWritingText(unfinished, &out);
  return out;
}

bool IsHeading(std::string_view block) {
  if (block.empty()) return false;
  // Most blocks open with a character that tells at once.
  if (OpensWithAsciiNonSpace(block) && block[0] != '#') return false;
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

template <typename Hand>
void BlockSplitter::Lines(std::string_view text, Hand&& hand) {
  // Every line that a "\n" ends is consumed; the last line may still grow.
  while (true) {
    // The last line is not searched again on every call.
    size_t nl = FindLineEnd(text, std::max(next_line_, scanned_));
    if (nl == std::string_view::npos) {
      scanned_ = text.size();
      break;
    }
    size_t start = next_line_;
    std::string_view line = text.substr(start, nl - start);
    next_line_ = nl + 1;
    // Most lines open with a character that settles both questions at once.
    const bool plain = OpensWithAsciiNonSpace(line);
    if (plain ? line.starts_with("```") : StartsFence(line)) fence_ = !fence_;
    if (fence_ || plain || !IsBlank(line)) {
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
    // A block is handed as a view of the text, unless headings wait to open it.
    if (held_heading_.empty()) {
      hand(block);
      continue;
    }
    AppendJoined(&held_heading_, "\n\n", block);
    hand(std::string_view(held_heading_));
    held_heading_.clear();
  }
}

void BlockSplitter::Feed(std::string_view text, std::vector<std::string>* finished) {
  Lines(text, [&](std::string_view block) { finished->emplace_back(block); });
}

size_t BlockSplitter::Feed(std::string_view text, AnswerBuilder* builder, size_t clean) {
  scanned_ = std::max(scanned_, std::min(clean, text.size()));
  size_t handed = 0;
  Lines(text, [&](std::string_view block) {
    builder->Add(block);
    ++handed;
  });
  return handed;
}

std::string BlockSplitter::Rest(std::string_view text) const {
  std::string buffer;
  return std::string(Rest(text, &buffer));
}

std::string_view BlockSplitter::Rest(std::string_view text, std::string* buffer) const {
  size_t start = block_start_ == kNone ? next_line_ : block_start_;
  std::string_view tail = text.substr(std::min(start, text.size()));
  if (held_heading_.empty()) return tail;
  *buffer = held_heading_;
  AppendJoined(buffer, "\n\n", tail);
  return *buffer;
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
      coarse_margin_(clock_ == base::Clock::Real() ? CoarseMargin()
                                                   : base::Clock::duration::zero()),
      clock_read_(coarse_margin_ != base::Clock::duration::zero() ? KernelClock() : nullptr),
      build_(new_builder_()) {
  shown_.stage = "writing";
  blocks_event_.stage = "writing";
  blocks_event_.answer.emplace();
}

Answer Writer::Finish(int64_t step, std::string_view text) {
  Write(step, text, true, false);
  return build_->Result();
}

void Writer::Write(int64_t step, std::string_view text, bool final, bool grows) {
  // A text known to grow is not compared again: only its new bytes are read.
  if (!(grows && text.size() >= text_.size()) && !text.starts_with(text_)) [[unlikely]] {
    Reset(false);
  }
  step_ = step;
  started_ = true;
  // Only a line end among the new bytes can finish a block; the bytes before the first hold none.
  const size_t clean = text_.size();
  const size_t line_end = AppendBytes(text.substr(clean), &text_);
  if (final || line_end != std::string_view::npos) [[unlikely]] {
    if (HandBlocks(final, line_end == std::string_view::npos ? clean : clean + line_end)) return;
  }
  // Unfinished text alone is shown at most once per interval; look at the clock first so that a
  // fast stream does not rebuild the text it would not show. Reading the real clock costs more
  // than the rest of a delta's work, so a deadline well ahead of the coarse wall clock is not
  // reached; near it the precise clock decides, so the answer is the one Now() gives.
  if (clock_read_ != nullptr && KernelNanos(CLOCK_REALTIME_COARSE) < coarse_due_) [[likely]] {
    return;
  }
  if (Now() < shown_at_ + kWritingInterval) return;
  ShowWriting(final);
}

base::Clock::time_point Writer::Now() const {
  // The process's real clock is the wall clock, read here through the same entry as the coarse
  // one.
  if (clock_read_ != nullptr) {
    return base::Clock::time_point(std::chrono::duration_cast<base::Clock::duration>(
        std::chrono::nanoseconds(KernelNanos(CLOCK_REALTIME))));
  }
  return clock_->Now();
}

void Writer::Shown(base::Clock::time_point at) {
  shown_at_ = at;
  coarse_due_ = Nanos(at + kWritingInterval - coarse_margin_);
}

bool Writer::HandBlocks(bool final, size_t clean) {
  size_t handed = splitter_.Feed(text_, build_.get(), clean);
  if (final) {
    std::string_view last = WithoutUnfinishedMarker(splitter_.Rest(text_, &rest_));
    if (!IsBlank(last)) {
      build_->Add(last);
      ++handed;
    }
    // The text is complete: nothing of it may be handed over again.
    splitter_.Close(text_.size());
  }
  if (handed == 0) return false;
  blocks_ += static_cast<int>(handed);
  // The event carries the answer so far on loan: it is not copied for every block, and the
  // event's own answer is kept from event to event.
  blocks_event_.step = step_;
  Answer& lent = *blocks_event_.answer;
  build_->Lend(&lent);
  blocks_event_.writing.clear();
  if (!final) AppendWritingText(splitter_.Rest(text_, &rest_), &blocks_event_.writing);
  Shown(Now());
  emit_(blocks_event_);
  build_->Restore(&lent);
  // What was shown last is the text the next writing event is compared with.
  blocks_shown_last_ = true;
  return true;
}

void Writer::ShowWriting(bool final) {
  writing_.clear();
  if (!final) AppendWritingText(splitter_.Rest(text_, &rest_), &writing_);
  if (writing_ == (blocks_shown_last_ ? blocks_event_.writing : shown_.writing)) return;
  blocks_shown_last_ = false;
  shown_.step = step_;
  std::swap(shown_.writing, writing_);
  Shown(Now());
  emit_(shown_);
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
  shown_.writing.clear();
  blocks_event_.writing.clear();
  blocks_shown_last_ = false;
  Shown({});
  started_ = false;
}

}  // namespace ostrel::agent

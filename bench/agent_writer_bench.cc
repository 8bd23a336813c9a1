// Streaming an answer through the writer, 4 bytes at a time, as the model's content watch feeds
// it: the cost must grow linearly with the answer. Baselines in the same run: the floor (growing
// the text the watch hands over, which the completer pays anyway), the builder's floor (that,
// plus building each block once and handing the answer so far to each event that hands blocks
// over) and the naive writer that cuts the whole text into blocks again on every delta.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/evidence.h"
#include "agent/run.h"
#include "agent/writer.h"
#include "agent_alloc.h"
#include "base/clock.h"
#include "runes/runes.h"

namespace ostrel::agent {
namespace {

// A Markdown answer of about `runes` code points: paragraphs with citation markers, a list and
// a table, some accented letters.
std::string AnswerText(size_t runes) {
  static const std::string kParts[] = {
      "Il totale delle fatture è 1.234,56 EUR [S1:0], con IVA inclusa. ",
      "La scadenza è il 30 settembre [S2]. ",
      "\n\n",
      "- prima voce con un importo di 120 EUR [S3:2]\n- seconda voce [S4]\n\n",
      "| voce | importo |\n|---|---|\n| a | 1 [S1] |\n| b | 2 [S2] |\n\n",
  };
  std::string out;
  size_t count = 0;
  for (size_t i = 0; count < runes; ++i) {
    const std::string& p = kParts[i % 5];
    for (unsigned char c : p) {
      if (count >= runes) break;
      out.push_back(static_cast<char>(c));
      if ((c & 0xC0) != 0x80) ++count;
    }
  }
  // Do not end inside a multi-byte sequence.
  while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
  if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0xC0) out.pop_back();
  return out;
}

// Delta ends: every 4 bytes, moved forward to a code point boundary.
std::vector<size_t> Deltas(const std::string& text) {
  std::vector<size_t> ends;
  for (size_t at = 4;; at += 4) {
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
    if (at >= text.size()) break;
    ends.push_back(at);
  }
  ends.push_back(text.size());
  return ends;
}

void Report(benchmark::State& state, const std::string& text, size_t peak) {
  state.counters["peak_bytes"] = static_cast<double>(peak);
  state.counters["bytes"] = static_cast<double>(text.size());
}

void BM_WriterStream(benchmark::State& state) {
  std::string text = AnswerText(static_cast<size_t>(state.range(0)));
  std::vector<size_t> ends = Deltas(text);
  Evidence evidence;
  const Builtins& builtins = DefaultBuiltins();
  size_t peak = 0;
  int64_t events = 0;
  for (auto _ : state) {
    bench::ResetPeak();
    size_t before = bench::LiveBytes();
    Writer writer(
        [&](const Event& e) {
          benchmark::DoNotOptimize(e);
          ++events;
        },
        [&] { return builtins.new_builder(evidence, "question"); }, base::Clock::Real());
    std::string streamed;
    for (size_t end : ends) {
      streamed.append(text, streamed.size(), end - streamed.size());
      writer.Grow(1, streamed);
    }
    Answer answer = writer.Finish(1, streamed);
    benchmark::DoNotOptimize(answer);
    peak = std::max(peak, bench::PeakBytes() - before);
  }
  state.counters["events_per_turn"] = static_cast<double>(events) / state.iterations();
  Report(state, text, peak);
}

// The floor: the text grows and is handed to a watch that does nothing.
void BM_StreamFloor(benchmark::State& state) {
  std::string text = AnswerText(static_cast<size_t>(state.range(0)));
  std::vector<size_t> ends = Deltas(text);
  size_t peak = 0;
  for (auto _ : state) {
    bench::ResetPeak();
    size_t before = bench::LiveBytes();
    std::string streamed;
    for (size_t end : ends) {
      streamed.append(text, streamed.size(), end - streamed.size());
      std::string_view seen = streamed;
      benchmark::DoNotOptimize(seen);
    }
    peak = std::max(peak, bench::PeakBytes() - before);
  }
  Report(state, text, peak);
}

// The floor plus the builder: each block is built once, when the delta that ends it arrives, and
// the answer so far is lent as a writing event carries it.
void BM_BuilderFloor(benchmark::State& state) {
  std::string text = AnswerText(static_cast<size_t>(state.range(0)));
  std::vector<size_t> ends = Deltas(text);
  // Which blocks each delta finishes, found before timing.
  std::vector<std::vector<std::string>> finished(ends.size());
  {
    BlockSplitter splitter;
    for (size_t i = 0; i < ends.size(); ++i) {
      splitter.Feed(std::string_view(text).substr(0, ends[i]), &finished[i]);
    }
    std::string last(WithoutUnfinishedMarker(splitter.Rest(text)));
    if (!runes::TrimSpace(last).empty()) finished.back().push_back(std::move(last));
  }
  Evidence evidence;
  const Builtins& builtins = DefaultBuiltins();
  size_t peak = 0;
  for (auto _ : state) {
    bench::ResetPeak();
    size_t before = bench::LiveBytes();
    std::unique_ptr<AnswerBuilder> builder = builtins.new_builder(evidence, "question");
    std::string streamed;
    Answer answer;  // kept across events, as the writer keeps the event it sends
    for (size_t i = 0; i < ends.size(); ++i) {
      streamed.append(text, streamed.size(), ends[i] - streamed.size());
      std::string_view seen = streamed;
      benchmark::DoNotOptimize(seen);
      if (finished[i].empty()) continue;
      for (const std::string& block : finished[i]) builder->Add(block);
      builder->Lend(&answer);
      benchmark::DoNotOptimize(answer);
      builder->Restore(&answer);
    }
    peak = std::max(peak, bench::PeakBytes() - before);
  }
  Report(state, text, peak);
}

// The trap: cutting the whole text into blocks again on every delta.
void BM_NaiveResplit(benchmark::State& state) {
  std::string text = AnswerText(static_cast<size_t>(state.range(0)));
  std::vector<size_t> ends = Deltas(text);
  size_t peak = 0;
  for (auto _ : state) {
    bench::ResetPeak();
    size_t before = bench::LiveBytes();
    std::string streamed;
    for (size_t end : ends) {
      streamed.append(text, streamed.size(), end - streamed.size());
      SplitResult r = SplitBlocks(streamed);
      std::string shown = WritingText(r.rest);
      benchmark::DoNotOptimize(shown);
    }
    peak = std::max(peak, bench::PeakBytes() - before);
  }
  Report(state, text, peak);
}

BENCHMARK(BM_WriterStream)->Arg(4000)->Arg(16000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamFloor)->Arg(4000)->Arg(16000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuilderFloor)->Arg(4000)->Arg(16000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NaiveResplit)->Arg(4000)->Arg(16000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ostrel::agent

BENCHMARK_MAIN();

// Pages of 64 MiB of mixed Markdown (prose, tables, code blocks, accented and 4-byte letters,
// long lines), beside a memchr count of the lines of the same bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>

#include "ingest/pages.h"

namespace {

// Builds one Markdown text of a little over 64 MiB on first use and times two readers of it. Both
// benchmarks fetch the text before their loops, so building it is not timed, and both report bytes
// of that same text, so their rates compare directly. The seeded generator gives the same sequence
// of blocks on every run.
const std::string& MixedMarkdown() {
  static const std::string* text = [] {
    auto* s = new std::string;
    std::mt19937 rng(11);
    const char* words[] = {"alpha", "beta", "città", "Straße", "\U00020001", "42", "fattura"};
    while (s->size() < (64u << 20)) {
      // Each pass adds one whole block and a blank line. The size is checked only between blocks,
      // so the text never ends inside a table or an open code fence.
      switch (rng() % 4) {
        case 0:
          for (int l = 0; l < 6; ++l) {
            for (int w = 0; w < 14; ++w) *s += std::string(words[rng() % 7]) + " ";
            *s += "\n";
          }
          break;
        case 1:
          *s += "| name | value | note |\n| --- | ---: | --- |\n";
          for (int r = 0; r < 120; ++r) *s += "| row " + std::to_string(r) + " | 12,50 | é |\n";
          break;
        case 2:
          *s += "```js\n";
          for (int l = 0; l < 80; ++l) *s += "  let x = " + std::to_string(l) + ";\n";
          *s += "```\n";
          break;
        case 3:
          // One line of 6,000 bytes (1500 times 4) without a break.
          for (int i = 0; i < 1500; ++i) *s += "abc ";
          *s += "\n";
          break;
      }
      *s += "\n";
    }
    return s;
  }();
  return *text;
}

void BM_Pages(benchmark::State& state) {
  const std::string& text = MixedMarkdown();
  size_t pages = 0;
  for (auto _ : state) {
    auto p = ostrel::ingest::Pages(text);
    pages = p.size();
    benchmark::DoNotOptimize(p);
  }
  state.SetBytesProcessed(state.iterations() * text.size());
  state.counters["pages"] = static_cast<double>(pages);
}
BENCHMARK(BM_Pages)->Unit(benchmark::kMillisecond);

void BM_BaselineMemchrLines(benchmark::State& state) {
  const std::string& text = MixedMarkdown();
  for (auto _ : state) {
    size_t lines = 0;
    const char* p = text.data();
    const char* end = p + text.size();
    // The step past each newline keeps memchr from finding it again. After a final newline p
    // equals end, the length is 0 and memchr returns null, which ends the loop.
    while ((p = static_cast<const char*>(std::memchr(p, '\n', end - p))) != nullptr) {
      ++lines;
      ++p;
    }
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BM_BaselineMemchrLines)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

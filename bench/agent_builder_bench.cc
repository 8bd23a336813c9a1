// Building a cited answer: every block resolves its markers, links its values to the passages
// that state them (searching the cited pages, then every page of the turn) and is checked. The
// cost must grow linearly with the pages read and with the blocks. Baseline in the same run:
// preparing every page once for value search (passages and their plain texts), which any
// builder that links values pays at least once.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "agent/builder.h"
#include "agent/evidence.h"
#include "agent/grounding.h"

namespace ostrel::agent {
namespace {

// An invoice-like page of about 2,500 bytes: prose, amounts in the comma notation, dates, codes.
std::string PageText(int n) {
  std::string out = "# Fattura FT-2024-" + std::to_string(n) + "\n\n";
  for (int p = 0; p < 6; ++p) {
    out += "Il fornitore Rossi S.p.A. ha emesso la fattura FT-2024-" + std::to_string(n) +
           " del 12/03/2024 per un importo di " + std::to_string(1000 + n * 7 + p) +
           ",50 EUR, con IVA al 22% pari a " + std::to_string(220 + n + p) +
           ",11 EUR. Il pagamento è previsto entro 30 giorni dalla data di emissione, "
           "salvo diversi accordi scritti tra le parti e la verifica della merce.\n\n";
  }
  out += "| voce | importo |\n|---|---|\n| servizio | " + std::to_string(500 + n) + ",00 |\n";
  return out;
}

struct Fixture {
  Evidence evidence;
  std::vector<std::string> blocks;
};

// `pages` pages read and as many only listed; `blocks` blocks, each citing two pages with a
// passage and stating four of their values.
Fixture MakeFixture(int pages, int blocks) {
  Fixture f;
  std::vector<SourcePage> read, hidden;
  for (int i = 0; i < pages; ++i) {
    SourcePage p;
    p.citation = {"doc-" + std::to_string(i), 0};
    p.kind = "index";
    p.document_name = "Fattura " + std::to_string(i) + ".pdf";
    p.markdown = PageText(i);
    read.push_back(p);
    p.citation.document_id = "listed-" + std::to_string(i);
    p.markdown = PageText(pages + i);
    hidden.push_back(p);
  }
  f.evidence.Add(read);
  f.evidence.Hide(hidden);
  for (int b = 0; b < blocks; ++b) {
    int n = b % pages;
    int m = (b * 7 + 3) % pages;
    f.blocks.push_back("La fattura FT-2024-" + std::to_string(n) + " del 12/03/2024 vale " +
                       std::to_string(1000 + n * 7) + ",50 EUR con IVA di " +
                       std::to_string(220 + n) + ",11 EUR [S" + std::to_string(n + 1) +
                       ":1], come la FT-2024-" + std::to_string(m) + " [S" + std::to_string(m + 1) +
                       "].");
  }
  return f;
}

void BM_BuildAnswer(benchmark::State& state) {
  Fixture f = MakeFixture(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  size_t links = 0;
  for (auto _ : state) {
    auto builder = NewAnswerBuilder(f.evidence, "Quanto vale la fattura?");
    for (const std::string& b : f.blocks) builder->Add(b);
    Answer a = builder->Result();
    links = 0;
    for (const AnswerBlock& b : a.blocks) {
      for (size_t at = b.markdown.find("(#value-"); at != std::string::npos;
           at = b.markdown.find("(#value-", at + 1)) {
        ++links;
      }
    }
    benchmark::DoNotOptimize(a);
  }
  state.counters["links"] = static_cast<double>(links);
}
BENCHMARK(BM_BuildAnswer)
    ->Args({20, 10})
    ->Args({20, 40})
    ->Args({80, 10})
    ->Args({80, 40})
    ->Unit(benchmark::kMillisecond);

size_t EvidenceBytes(const Fixture& f) {
  size_t bytes = 0;
  for (const SourcePage& p : f.evidence.All()) bytes += p.markdown.size();
  return bytes;
}

// The first block of an answer over P pages read and P listed (P = 70: about 240 KB, what a turn
// takes in at most), which prepares every page it searches.
void BM_FirstBlock(benchmark::State& state) {
  Fixture f = MakeFixture(static_cast<int>(state.range(0)), 1);
  for (auto _ : state) {
    auto builder = NewAnswerBuilder(f.evidence, "Quanto vale la fattura?");
    builder->Add(f.blocks[0]);
    benchmark::DoNotOptimize(builder);
  }
  state.counters["evidence_bytes"] = static_cast<double>(EvidenceBytes(f));
}
BENCHMARK(BM_FirstBlock)->Arg(20)->Arg(70)->Unit(benchmark::kMillisecond);

// Each block after the first, over the same evidence; block_time is the mean time of one block
// and p99_block_us the 99th percentile of the blocks' times (steady clock).
void BM_LaterBlocks(benchmark::State& state) {
  Fixture f = MakeFixture(static_cast<int>(state.range(0)), 40);
  std::vector<double> times;
  for (auto _ : state) {
    state.PauseTiming();
    auto builder = NewAnswerBuilder(f.evidence, "Quanto vale la fattura?");
    builder->Add(f.blocks[0]);
    state.ResumeTiming();
    for (size_t b = 1; b < f.blocks.size(); ++b) {
      const auto start = std::chrono::steady_clock::now();
      builder->Add(f.blocks[b]);
      const std::chrono::duration<double, std::micro> took =
          std::chrono::steady_clock::now() - start;
      times.push_back(took.count());
    }
    benchmark::DoNotOptimize(builder);
  }
  std::sort(times.begin(), times.end());
  state.counters["block_time"] = benchmark::Counter(
      static_cast<double>(f.blocks.size() - 1),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["p99_block_us"] = times.empty() ? 0 : times[times.size() * 99 / 100];
}
BENCHMARK(BM_LaterBlocks)->Arg(70)->Unit(benchmark::kMillisecond);

void BM_BaselineSearchablePages(benchmark::State& state) {
  Fixture f = MakeFixture(static_cast<int>(state.range(0)), 1);
  std::vector<SourcePage> all = f.evidence.All();
  for (auto _ : state) {
    for (const SourcePage& p : all) {
      SearchablePage s = MakeSearchable(p);
      benchmark::DoNotOptimize(s);
    }
  }
}
BENCHMARK(BM_BaselineSearchablePages)->Arg(20)->Arg(70)->Arg(80)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ostrel::agent

BENCHMARK_MAIN();

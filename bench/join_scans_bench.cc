// Joining a scan of N orders with a scan of M deliveries, as join_scans does: every order looked
// up in the deliveries by whole value. Baselines in the same run: normalizing the two columns
// alone, copying the first scan's rows (the floors every join pays), and, up to 1,024 rows, the
// N×M search done with a plain substring find, which ignores word and number boundaries.
#include <benchmark/benchmark.h>

#include <string>
#include <utility>
#include <vector>

#include "agent/checks.h"
#include "agent/join_scans.h"

namespace ostrel::agent {
namespace {

// Orders numbered "INV-<i>" with an amount; deliveries that name one order each, in prose, in a
// shuffled order, with a weight.
std::vector<Scan> Scans(size_t n, size_t m) {
  Scan orders;
  orders.fields = {{"number", "text"}, {"amount", "number"}};
  Scan deliveries;
  deliveries.fields = {{"order", "text"}, {"weight", "number"}};
  for (size_t i = 0; i < n; ++i) {
    ScanRow o;
    o.citation = {"o" + std::to_string(i), 0};
    o.values = {{"number", "INV-" + std::to_string(1000 + i)},
                {"amount", std::to_string(i) + ".50"}};
    orders.rows.push_back(std::move(o));
  }
  for (size_t i = 0; i < m; ++i) {
    ScanRow d;
    size_t k = (i * 7919) % n;
    d.citation = {"d" + std::to_string(i), 0};
    d.values = {{"order", "Delivery note for order **INV-" + std::to_string(1000 + k) +
                              "**, received 12.03.2026"},
                {"weight", std::to_string(k % 97) + ",5"}};
    d.sources["order"] = ScanSource{"", "", 0, "INV-" + std::to_string(1000 + k)};
    deliveries.rows.push_back(std::move(d));
  }
  return {orders, deliveries};
}

std::vector<Scan> Scans(const benchmark::State& state) {
  return Scans(static_cast<size_t>(state.range(0)), static_cast<size_t>(state.range(1)));
}

void Sizes(benchmark::internal::Benchmark* b) {
  for (auto [n, m] : std::vector<std::pair<int64_t, int64_t>>{
           {16, 16}, {256, 256}, {1024, 1024}, {10000, 1000}, {10000, 10000}}) {
    b->Args({n, m});
  }
  b->Unit(benchmark::kMillisecond);
}

void BM_JoinScans(benchmark::State& state) {
  std::vector<Scan> scans = Scans(state);
  JoinArguments args{0, "number", 1, "order", ""};
  for (auto _ : state) {
    auto joined = JoinScans(scans, args);
    benchmark::DoNotOptimize(joined);
  }
}
BENCHMARK(BM_JoinScans)->Apply(Sizes);

void BM_BaselineCopyRows(benchmark::State& state) {
  std::vector<Scan> scans = Scans(state);
  for (auto _ : state) {
    std::vector<ScanRow> rows = scans[0].rows;
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_BaselineCopyRows)->Apply(Sizes);

void BM_BaselineNormalizeColumns(benchmark::State& state) {
  std::vector<Scan> scans = Scans(state);
  for (auto _ : state) {
    size_t bytes = 0;
    for (const ScanRow& r : scans[0].rows) bytes += NormalizeText(r.values.at("number")).size();
    for (const ScanRow& r : scans[1].rows) bytes += NormalizeText(r.values.at("order")).size();
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_BaselineNormalizeColumns)->Apply(Sizes);

void BM_BaselinePlainFind(benchmark::State& state) {
  std::vector<Scan> scans = Scans(state);
  std::vector<std::string> wanted, searched;
  for (const ScanRow& r : scans[0].rows) wanted.push_back(NormalizeText(r.values.at("number")));
  for (const ScanRow& r : scans[1].rows) searched.push_back(NormalizeText(r.values.at("order")));
  for (auto _ : state) {
    size_t matches = 0;
    for (const std::string& w : wanted) {
      for (const std::string& s : searched) matches += s.find(w) != std::string::npos;
    }
    benchmark::DoNotOptimize(matches);
  }
}
BENCHMARK(BM_BaselinePlainFind)
    ->Args({16, 16})
    ->Args({256, 256})
    ->Args({1024, 1024})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ostrel::agent

BENCHMARK_MAIN();

// Joining two scans of N rows each, as join_scans does: every row of the first scan searched in
// every row of the other by whole value. Baselines in the same run: normalizing the two columns
// alone (the floor every join pays), and the same N×N search done with a plain substring find,
// which ignores word and number boundaries.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "agent/checks.h"
#include "agent/join_scans.h"

namespace ostrel::agent {
namespace {

// Orders numbered "INV-<i>" with an amount; deliveries that name one order each, in prose, in a
// shuffled order, with a weight.
std::vector<Scan> Scans(size_t n) {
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

void BM_JoinScans(benchmark::State& state) {
  std::vector<Scan> scans = Scans(static_cast<size_t>(state.range(0)));
  JoinArguments args{0, "number", 1, "order", ""};
  for (auto _ : state) {
    auto joined = JoinScans(scans, args);
    benchmark::DoNotOptimize(joined);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_JoinScans)->RangeMultiplier(4)->Range(16, 1024)->Complexity();

void BM_BaselineNormalizeColumns(benchmark::State& state) {
  std::vector<Scan> scans = Scans(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    size_t bytes = 0;
    for (const ScanRow& r : scans[0].rows) bytes += NormalizeText(r.values.at("number")).size();
    for (const ScanRow& r : scans[1].rows) bytes += NormalizeText(r.values.at("order")).size();
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_BaselineNormalizeColumns)->RangeMultiplier(4)->Range(16, 1024);

void BM_BaselinePlainFind(benchmark::State& state) {
  std::vector<Scan> scans = Scans(static_cast<size_t>(state.range(0)));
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
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_BaselinePlainFind)->RangeMultiplier(4)->Range(16, 1024)->Complexity();

}  // namespace
}  // namespace ostrel::agent

BENCHMARK_MAIN();

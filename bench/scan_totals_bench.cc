// ScanTotals over 10,000 rows with five number fields written as documents write them (both
// notations, currencies, some values that do not read), overall and grouped by a vendor column
// of 50 names in mixed case. Baselines in the same run: finding every value in its row (the floor
// any total pays), and the same totals made with one rational per value (ParseNumber, then mpq
// additions and comparisons).
#include <benchmark/benchmark.h>
#include <gmpxx.h>

#include <optional>
#include <string>
#include <vector>

#include "agent/checks.h"
#include "agent/numbers.h"

namespace ostrel::agent {
namespace {

const std::vector<ScanField>& Fields() {
  static const std::vector<ScanField> f = {{"vendor", "text"},   {"net", "number"},
                                           {"vat", "number"},    {"gross", "number"},
                                           {"weight", "number"}, {"items", "number"}};
  return f;
}

std::vector<ScanRow> Rows(size_t n) {
  std::vector<ScanRow> rows;
  rows.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    ScanRow r;
    r.citation = {"doc" + std::to_string(i), 0};
    const size_t v = i % 50;
    r.values["vendor"] = (i % 3 == 0 ? "ACME " : "Acme ") + std::to_string(v);
    r.values["net"] =
        "EUR " + std::to_string(1000 + i * 37 % 9000) + "," + std::to_string(10 + i % 90);
    r.values["vat"] = std::to_string(i * 13 % 2000) + "." + std::to_string(10 + i % 89);
    r.values["gross"] = std::to_string(i % 7) + "." + std::to_string(100 + i % 800) + ",50";
    r.values["weight"] = i % 11 == 0 ? "n/a" : std::to_string(i % 500) + " kg";
    r.values["items"] = std::to_string(i % 40);
    rows.push_back(std::move(r));
  }
  return rows;
}

void BM_ScanTotals(benchmark::State& state) {
  std::vector<ScanRow> rows = Rows(10000);
  const std::string group_by = state.range(0) ? "vendor" : "";
  for (auto _ : state) {
    std::vector<ScanTotal> totals = ScanTotals(rows, Fields(), group_by);
    benchmark::DoNotOptimize(totals);
  }
  state.SetLabel(state.range(0) ? "grouped" : "overall");
}
BENCHMARK(BM_ScanTotals)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_BaselineFindValues(benchmark::State& state) {
  std::vector<ScanRow> rows = Rows(10000);
  for (auto _ : state) {
    size_t bytes = 0;
    for (const ScanRow& r : rows) {
      for (const ScanField& f : Fields()) {
        if (f.type != "number") continue;
        auto it = r.values.find(f.name);
        if (it != r.values.end()) bytes += it->second.size();
      }
    }
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_BaselineFindValues)->Unit(benchmark::kMillisecond);

void BM_BaselineRationalPerValue(benchmark::State& state) {
  std::vector<ScanRow> rows = Rows(10000);
  for (auto _ : state) {
    for (const ScanField& f : Fields()) {
      if (f.type != "number") continue;
      mpq_class sum = 0;
      std::optional<mpq_class> min, max;
      for (const ScanRow& r : rows) {
        auto it = r.values.find(f.name);
        if (it == r.values.end()) continue;
        auto n = ParseNumber(it->second);
        if (!n) continue;
        sum += n->value;
        if (!min || n->value < *min) min = n->value;
        if (!max || n->value > *max) max = n->value;
      }
      benchmark::DoNotOptimize(sum);
    }
  }
}
BENCHMARK(BM_BaselineRationalPerValue)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ostrel::agent

BENCHMARK_MAIN();

// The next run time of 100,000 rules across six zones and the three frequencies, beside the
// bare date/tz conversions of the same rules: the zone looked up, the starting instant read as
// local time, and the run's local time turned back into an instant.
#include <benchmark/benchmark.h>
#include <date/tz.h>

#include <vector>

#include "schedule/rule.h"

namespace {

using ostrel::schedule::Instant;
using ostrel::schedule::Rule;

constexpr int kRules = 100'000;

const std::vector<Rule>& Rules() {
  static const auto* rules = [] {
    const char* zones[] = {"Europe/Rome",      "America/New_York", "Europe/Dublin",
                           "Australia/Lord_Howe", "America/Santiago", "Pacific/Apia"};
    const char* frequencies[] = {"daily", "weekly", "monthly"};
    auto* out = new std::vector<Rule>;
    for (int i = 0; i < kRules; ++i) {
      out->push_back({.frequency = frequencies[i % 3],
                      .weekday = i % 7,
                      .day = 1 + i % 28,
                      .hour = i % 24,
                      .minute = (i * 7) % 60,
                      .time_zone = zones[(i / 3) % 6]});
    }
    return out;
  }();
  return *rules;
}

// Spread over 2026 to 2045, past the zone files' last listed year too.
Instant From(int i) {
  return Instant(std::chrono::milliseconds(1'767'225'600'000LL + int64_t(i) * 6'311'000'000LL %
                                                                     631'152'000'000LL));
}

void BM_Next(benchmark::State& state) {
  const auto& rules = Rules();
  for (auto _ : state) {
    int64_t sum = 0;
    for (int i = 0; i < kRules; ++i) sum += rules[i].Next(From(i)).time_since_epoch().count();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kRules);
}
BENCHMARK(BM_Next)->Unit(benchmark::kMillisecond);

void BM_BaselineDateTz(benchmark::State& state) {
  const auto& rules = Rules();
  for (auto _ : state) {
    int64_t sum = 0;
    for (int i = 0; i < kRules; ++i) {
      const Rule& r = rules[i];
      const date::time_zone* zone = date::locate_zone(r.time_zone);
      auto from = std::chrono::floor<std::chrono::seconds>(From(i));
      auto local = zone->to_local(from);
      auto day = std::chrono::floor<date::days>(local) + date::days(1);
      auto run = zone->to_sys(day + std::chrono::hours(r.hour) + std::chrono::minutes(r.minute),
                              date::choose::latest);
      sum += run.time_since_epoch().count();
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kRules);
}
BENCHMARK(BM_BaselineDateTz)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// Assembling the connected-app tools of a turn for an organization with 50 connectors of 40
// tools each: unique names, descriptions, argument schemas read from the apps' JSON Schema
// text, the approval gate and the prompt (the cloud's reads are not part of it). Goal: under
// 2 ms per turn. A chat turn keeps the listing from the turn before (`ListingCache`), so most
// turns find it unchanged; the others show a turn without one and a turn after a change.
// Baseline in the same run: the same 2,000 tool definitions built bare, with the names joined
// and the schemas already read.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "connector/connector.h"
#include "connector/listing.h"
#include "toolcatalog/definition.h"

namespace ostrel::connector {
namespace {

constexpr int kServers = 50;
constexpr int kToolsPerServer = 40;

// A schema as apps write them: a few typed properties, one list, a required one, and keywords
// the catalog has no member for.
std::string AppSchema(int n) {
  return R"({"$schema":"https://json-schema.org/draft/2020-12/schema","type":"object",)"
         R"("properties":{"query":{"type":"string","description":"What to look for )" +
         std::to_string(n) +
         R"(","maxLength":500},"limit":{"type":"integer","minimum":1,"maximum":100,"default":10},)"
         R"("labels":{"type":"array","items":{"type":"string"},"maxItems":20},)"
         R"("state":{"type":"string","enum":["open","closed","all"]}},)"
         R"("required":["query"],"additionalProperties":false})";
}

// distinct: every tool's schema text differs (otherwise the 40 tools' texts repeat per server).
std::vector<Server> Organization(bool distinct = false) {
  std::vector<Server> servers;
  for (int s = 0; s < kServers; ++s) {
    Server& server = servers.emplace_back();
    server.id = "c" + std::to_string(s);
    server.name = "Workspace App " + std::to_string(s % 10);  // names collide across servers
    for (int t = 0; t < kToolsPerServer; ++t) {
      server.tools.push_back({.name = "list_items_" + std::to_string(t),
                              .title = "List items " + std::to_string(t),
                              .description = "Lists the items of the workspace that match.",
                              .schema = AppSchema(distinct ? s * kToolsPerServer + t : t),
                              .chosen = t % 3 == 0});
    }
  }
  return servers;
}

void BM_Toolset(benchmark::State& state) {
  ToolsetOptions opts{.servers = Organization(), .prompt = "Mail is unavailable right now."};
  for (auto _ : state) {
    agent::Toolset ts = Toolset(opts);
    benchmark::DoNotOptimize(ts);
  }
  state.counters["tools"] = static_cast<double>(kServers * kToolsPerServer);
}
BENCHMARK(BM_Toolset)->Unit(benchmark::kMillisecond);

// Each of the 2,000 schema texts read once.
void BM_ToolsetDistinctSchemas(benchmark::State& state) {
  ToolsetOptions opts{.servers = Organization(true), .prompt = "Mail is unavailable right now."};
  for (auto _ : state) {
    agent::Toolset ts = Toolset(opts);
    benchmark::DoNotOptimize(ts);
  }
  state.counters["tools"] = static_cast<double>(kServers * kToolsPerServer);
}
BENCHMARK(BM_ToolsetDistinctSchemas)
    ->Name("BM_Toolset/distinct_schemas")
    ->Unit(benchmark::kMillisecond);

// Every turn of a chat: the listing read again from the cloud equals the kept one.
void BM_ToolsetKeptListing(benchmark::State& state) {
  ToolsetOptions opts{.servers = Organization(state.range(0) != 0),
                      .prompt = "Mail is unavailable right now.",
                      .listings = std::make_shared<ListingCache>()};
  Toolset(opts);
  for (auto _ : state) {
    agent::Toolset ts = Toolset(opts);
    benchmark::DoNotOptimize(ts);
  }
  state.counters["tools"] = static_cast<double>(kServers * kToolsPerServer);
}
BENCHMARK(BM_ToolsetKeptListing)
    ->Name("BM_Toolset/kept_listing")
    ->ArgName("distinct_schemas")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);

// A turn after the listing changed: one app's tool reworded, every other schema read before.
void BM_ToolsetChangedListing(benchmark::State& state) {
  std::vector<Server> before = Organization(state.range(0) != 0);
  std::vector<Server> after = before;
  after[0].tools[0].description += " Now with labels.";
  ToolsetOptions opts{.prompt = "Mail is unavailable right now.",
                      .listings = std::make_shared<ListingCache>()};
  bool flip = false;
  for (auto _ : state) {
    state.PauseTiming();
    opts.servers = flip ? before : after;
    flip = !flip;
    state.ResumeTiming();
    agent::Toolset ts = Toolset(opts);
    benchmark::DoNotOptimize(ts);
  }
  state.counters["tools"] = static_cast<double>(kServers * kToolsPerServer);
}
BENCHMARK(BM_ToolsetChangedListing)
    ->Name("BM_Toolset/changed_listing")
    ->ArgName("distinct_schemas")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);

void BM_BareDefinitions(benchmark::State& state) {
  std::vector<Server> servers = Organization();
  std::vector<toolcatalog::SharedSchema> schemas;
  for (int t = 0; t < kToolsPerServer; ++t) schemas.push_back(ArgumentsSchema(AppSchema(t)));
  for (auto _ : state) {
    std::vector<toolcatalog::Definition> defs;
    defs.reserve(kServers * kToolsPerServer);
    for (const Server& s : servers) {
      for (size_t t = 0; t < s.tools.size(); ++t) {
        const Tool& tool = s.tools[t];
        defs.push_back({.name = s.name + "_" + tool.name,
                        .title = tool.title,
                        .description = s.name + ": " + tool.title + ". " + tool.description,
                        .arguments = schemas[t]});
      }
    }
    benchmark::DoNotOptimize(defs);
  }
  state.counters["tools"] = static_cast<double>(kServers * kToolsPerServer);
}
BENCHMARK(BM_BareDefinitions)
    ->Name("BM_Toolset/baseline_bare_definitions")
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ostrel::connector

BENCHMARK_MAIN();

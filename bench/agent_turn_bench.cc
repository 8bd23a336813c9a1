// A whole turn against an instant scripted model: five tool results per round for six rounds,
// then the answer. The engine's own CPU time is the turn minus the floor measured in the same
// run (making the same results and copying their bytes once, which any engine pays).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "agent/run.h"
#include "agent_alloc.h"
#include "base/context.h"
#include "llm/model.h"

namespace ostrel::agent {
namespace {

constexpr int kRounds = 6;
constexpr int kCallsPerRound = 5;

// Replays replies without recording what it was sent.
class InstantCompleter : public llm::Completer {
 public:
  explicit InstantCompleter(std::vector<llm::Message> replies) : replies_(std::move(replies)) {}
  base::Result<llm::Message> Complete(const base::Context& ctx, std::span<const llm::Message>,
                                      std::span<const llm::Tool>,
                                      std::span<const llm::CompleteOption>) override {
    const llm::Message& reply = replies_[next_++ % replies_.size()];
    if (auto watch = llm::ContentWatch(ctx); watch && !reply.content.empty()) {
      watch(reply.content);
    }
    return reply;
  }
  void Rewind() { next_ = 0; }

 private:
  std::vector<llm::Message> replies_;
  size_t next_ = 0;
};

std::vector<llm::Message> Script() {
  std::vector<llm::Message> replies;
  int n = 0;
  for (int round = 0; round < kRounds; ++round) {
    llm::Message m;
    m.role = "assistant";
    for (int i = 0; i < kCallsPerRound; ++i, ++n) {
      m.tool_calls.push_back(
          {"c" + std::to_string(n), "function", {"read", "{\"n\":" + std::to_string(n) + "}"}});
    }
    replies.push_back(std::move(m));
  }
  llm::Message answer;
  answer.role = "assistant";
  answer.content = "The totals are in the pages read [S1:0] and [S30].\n\nThat is all [S2].";
  replies.push_back(std::move(answer));
  return replies;
}

// A page of `bytes` bytes of Markdown in paragraphs.
std::string PageText(size_t bytes, int n) {
  std::string para =
      "Invoice " + std::to_string(n) + " lists goods and services for 1.234,56 EUR, ";
  std::string out;
  while (out.size() + para.size() < bytes) {
    out += para;
    if (out.size() % 900 < para.size()) out += "\n\n";
  }
  out.resize(bytes, '.');
  return out;
}

struct Setup {
  size_t page_bytes;
  bool as_pages;  // read pages (views, refs, evidence) rather than plain content
};

Tool ReadTool(const Setup& s) {
  Tool t;
  t.definition.name = "read";
  t.definition.title = "Read";
  t.definition.description = "Reads a page.";
  t.definition.arguments = toolcatalog::Object({});
  t.stage = "reading_pages";
  t.execute = [s](const base::Context&, std::string_view args) -> base::Result<ToolResult> {
    int n = std::atoi(std::string(args.substr(5)).c_str());
    ToolResult r;
    if (s.as_pages) {
      SourcePage p;
      p.citation.document_id = "doc" + std::to_string(n / 3);
      p.citation.page_index = n % 3;
      p.kind = "index";
      p.document_name = "Invoices " + std::to_string(n / 3) + ".pdf";
      p.markdown = PageText(s.page_bytes, n);
      p.page_count = 3;
      r.content = "{}";
      r.read_pages.push_back(std::move(p));
      r.has_read_pages = true;
    } else {
      r.content = "{\"text\":\"" + PageText(s.page_bytes - 11, n) + "\"}";
    }
    return r;
  };
  return t;
}

void RunTurns(benchmark::State& state, const Setup& setup) {
  auto model = std::make_shared<InstantCompleter>(Script());
  RunOptions opts;
  opts.llm = model;
  opts.plain = model;
  opts.question = "What are the totals of the invoices?";
  Toolset ts;
  ts.tools = {ReadTool(setup)};
  ts.sources = true;
  opts.toolsets = {ts};
  base::Context ctx = base::Context::Background();
  size_t peak = 0;
  int64_t rounds = 0;
  for (auto _ : state) {
    model->Rewind();
    bench::ResetPeak();
    size_t before = bench::LiveBytes();
    RunResult r = Run(ctx, opts);
    if (r.error) state.SkipWithError(r.error->Message().c_str());
    rounds = r.stats.round_count;
    benchmark::DoNotOptimize(r);
    peak = std::max(peak, bench::PeakBytes() - before);
  }
  state.counters["peak_bytes"] = static_cast<double>(peak);
  state.counters["model_calls"] = static_cast<double>(rounds);
}

// Six rounds of five read pages of 7,800 bytes: together they fill the turn's reading budget.
void BM_TurnSixRoundsOfPages(benchmark::State& state) { RunTurns(state, {7800, true}); }
// Five results of 80,000 bytes per round: the budget refuses the fourth, and retrieval stops.
void BM_TurnResultsOf80KB(benchmark::State& state) { RunTurns(state, {80000, false}); }

// The floor: the same tool results made and their bytes copied once into a list of messages.
void Floor(benchmark::State& state, const Setup& setup, int results) {
  Tool tool = ReadTool(setup);
  base::Context ctx = base::Context::Background();
  size_t peak = 0;
  for (auto _ : state) {
    bench::ResetPeak();
    size_t before = bench::LiveBytes();
    std::vector<llm::Message> messages;
    for (int n = 0; n < results; ++n) {
      auto r = tool.execute(ctx, "{\"n\":" + std::to_string(n) + "}");
      llm::Message m;
      m.role = "tool";
      m.content = r->read_pages.empty() ? r->content : r->read_pages[0].markdown;
      messages.push_back(std::move(m));
    }
    benchmark::DoNotOptimize(messages);
    peak = std::max(peak, bench::PeakBytes() - before);
  }
  state.counters["peak_bytes"] = static_cast<double>(peak);
}
void BM_FloorSixRoundsOfPages(benchmark::State& state) {
  Floor(state, {7800, true}, kRounds * kCallsPerRound);
}
void BM_FloorResultsOf80KB(benchmark::State& state) { Floor(state, {80000, false}, 5); }

BENCHMARK(BM_TurnSixRoundsOfPages)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FloorSixRoundsOfPages)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TurnResultsOf80KB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FloorResultsOf80KB)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ostrel::agent

BENCHMARK_MAIN();

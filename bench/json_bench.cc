// The JSON writer on a tool result of about 80 KB (search hits with passages of prose), beside
// two baselines in the same run: copying the same bytes (the floor) and nlohmann::json dumping
// the same data from its own tree. Decoding the same text strictly is measured beside
// nlohmann::json::parse.
#include <benchmark/benchmark.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include "json/json.h"

namespace {

using namespace ostrel;

// Times writing and strictly reading one in-memory result, against a plain copy and
// nlohmann::json. The JsonFields tables of the three structs tell the json library which members
// to handle and under which names, and ToNlohmann builds the same data as a tree. Data and Text
// are made once on first use and shared by the benchmarks. Apart from the scaled benchmark, rates
// are computed from the size of Text(), so they can be compared with each other.
struct Passage {
  int64_t passage_index = 0;
  std::string text;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("passage_index", &Passage::passage_index),
                        json::Field("text", &Passage::text));
  }
};

struct Hit {
  std::string ref;
  std::string document;
  std::string location;
  double score = 0;
  std::vector<Passage> passages;
  std::string note;
  // ToNlohmann repeats these names by hand, so a field added or renamed here must be changed there
  // too for both libraries to write the same data.
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("ref", &Hit::ref), json::Field("document", &Hit::document),
                        json::Field("location", &Hit::location), json::Field("score", &Hit::score),
                        json::Field("passages", &Hit::passages),
                        json::Field("note", &Hit::note, json::kOmitEmpty));
  }
};

struct Result {
  std::string query;
  std::vector<Hit> hits;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("query", &Result::query), json::Field("hits", &Result::hits));
  }
};

Result MakeResult() {
  // The samples hold quotes, a newline, a tab, <, >, & and letters outside ASCII, so a writer
  // meets both characters it must escape and multi-byte text.
  const char* prose[] = {
      "The quarterly revenue rose to €1.2 million, driven by the \"Nord\" contracts; margins held "
      "at 18% despite higher freight costs.\nSee the table below for the regional split.",
      "Il fornitore ha emesso la fattura n. 2024/117 del 15/03/2024 per un importo di 3.450,00 "
      "EUR, con scadenza a 60 giorni data fattura fine mese.",
      "Section 4.2 <Termination>: either party may end this agreement with 90 days' notice & "
      "written confirmation; obligations under 7.1 survive.",
      "Die Lieferung erfolgt frei Haus; Rückfragen bitte an die Einkaufsabteilung (Tel. +49 30 "
      "1234567).\tAnlage: Preisliste 2024.",
  };
  Result r;
  r.query = "revenue and termination terms 2024";
  // Each pass adds one hit, so h runs from 0 to 99.
  for (int h = 0; r.hits.size() < 100; ++h) {
    Hit hit;
    hit.ref = "S" + std::to_string(h + 1);
    // For h = 7 this is "Report 7 – Q4.pdf", since 7 % 4 + 1 is 4.
    hit.document = "Report " + std::to_string(h) + " – Q" + std::to_string(h % 4 + 1) + ".pdf";
    hit.location = "page " + std::to_string(h % 30 + 1);
    // The score falls below zero from h = 74 (0.9 - 0.9102 = -0.0102), so negative numbers are
    // written and read as well.
    hit.score = 0.9 - h * 0.0123;
    // Each hit gets all four samples, starting one further on: h = 1 takes samples 1, 2, 3, 0.
    for (int p = 0; p < 4; ++p) hit.passages.push_back({p, prose[(h + p) % 4]});
    if (h % 5 == 0) hit.note = "older version";
    r.hits.push_back(std::move(hit));
  }
  return r;
}

// nlohmann::json keeps object keys sorted by default, so its dump orders the keys differently from
// Text() while holding the same pairs.
nlohmann::json ToNlohmann(const Result& r) {
  nlohmann::json j;
  j["query"] = r.query;
  j["hits"] = nlohmann::json::array();
  for (const auto& h : r.hits) {
    nlohmann::json jh;
    jh["ref"] = h.ref;
    jh["document"] = h.document;
    jh["location"] = h.location;
    jh["score"] = h.score;
    jh["passages"] = nlohmann::json::array();
    // A braced list of pairs that each start with a string becomes an object in nlohmann, here
    // with two keys, not an array.
    for (const auto& p : h.passages)
      jh["passages"].push_back({{"passage_index", p.passage_index}, {"text", p.text}});
    // Mirrors kOmitEmpty on Hit::note: the key appears only for the 20 hits where h is a multiple
    // of 5.
    if (!h.note.empty()) jh["note"] = h.note;
    j["hits"].push_back(std::move(jh));
  }
  return j;
}

const Result& Data() {
  static const Result r = MakeResult();
  return r;
}

const std::string& Text() {
  // Uses the same escape setting as BM_JsonMarshal, so its size is the size of that benchmark's
  // output. The result is dereferenced without a check and relies on Marshal succeeding for this
  // data.
  static const std::string t = *json::Marshal(Data(), {.escape = json::Escape::kNone});
  return t;
}

void BM_JsonMarshal(benchmark::State& state) {
  const Result& r = Data();
  for (auto _ : state) {
    // 98,304 bytes are asked for, above the size of the result, so growth of the output is kept
    // out of this measurement; BM_JsonMarshalScaled leaves the reserve out.
    auto out = json::Marshal(r, {.escape = json::Escape::kNone, .reserve = 96 * 1024});
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * Text().size());
  state.counters["bytes"] = Text().size();
}
BENCHMARK(BM_JsonMarshal);

void BM_JsonMarshalHtml(benchmark::State& state) {
  const Result& r = Data();
  for (auto _ : state) {
    auto out = json::Marshal(r, {.reserve = 96 * 1024});
    benchmark::DoNotOptimize(out);
  }
  // Counted in bytes of Text(), not of this output, whose length can differ under the default
  // escaping.
  state.SetBytesProcessed(state.iterations() * Text().size());
}
BENCHMARK(BM_JsonMarshalHtml);

// Floor: copying the finished bytes into a fresh string.
void BM_BaselineMemcpy(benchmark::State& state) {
  const std::string& t = Text();
  for (auto _ : state) {
    std::string out;
    // resize allocates and zero-fills before the copy, so the floor includes both.
    out.resize(t.size());
    std::memcpy(out.data(), t.data(), t.size());
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * t.size());
}
BENCHMARK(BM_BaselineMemcpy);

// A common library serialising the same data from its already built tree.
void BM_BaselineNlohmannDump(benchmark::State& state) {
  const nlohmann::json j = ToNlohmann(Data());
  for (auto _ : state) {
    std::string out = j.dump();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * Text().size());
}
BENCHMARK(BM_BaselineNlohmannDump);

void BM_JsonDecodeStrict(benchmark::State& state) {
  const std::string& t = Text();
  for (auto _ : state) {
    // A new Result each time makes every pass allocate its strings and vectors again, and freeing
    // them is timed too.
    Result r;
    auto s = json::Decode(t, &r);
    if (!s) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * t.size());
}
BENCHMARK(BM_JsonDecodeStrict);

void BM_BaselineNlohmannParse(benchmark::State& state) {
  const std::string& t = Text();
  for (auto _ : state) {
    // Called this way, parse throws on malformed input, so there is no result to check.
    auto j = nlohmann::json::parse(t);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(state.iterations() * t.size());
}
BENCHMARK(BM_BaselineNlohmannParse);

// Linearity: the same hits repeated 1x, 4x, 16x.
void BM_JsonMarshalScaled(benchmark::State& state) {
  Result r;
  for (int i = 0; i < state.range(0); ++i) {
    // Copies from the shared Data(), not from r itself, so growth of r.hits cannot invalidate the
    // source iterators. Arg 16 gives 1,600 hits.
    r.hits.insert(r.hits.end(), Data().hits.begin(), Data().hits.end());
  }
  // Measured once outside the loop. If the cost is linear, the byte rate stays about level across
  // the three sizes.
  size_t bytes = json::Marshal(r, {.escape = json::Escape::kNone})->size();
  for (auto _ : state) {
    auto out = json::Marshal(r, {.escape = json::Escape::kNone});
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_JsonMarshalScaled)->Arg(1)->Arg(4)->Arg(16);

}  // namespace

BENCHMARK_MAIN();

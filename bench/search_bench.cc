// Hybrid search of the local index beside its floor in the same run: the FTS5 MATCH by bm25
// through the sqlite3 library, a bare scan of the same vectors with the same eight-sum dot
// product on as many threads as the cache's scan, the top 40 and reading the 10 hits; the vector
// cache load beside a bare read of the chunks table.
//
// OSTREL_BENCH_CHUNKS sets the number of chunks (one per page; 100,000 by default),
// OSTREL_BENCH_DIR the folder of the fixture (the temporary folder by default); with
// OSTREL_BENCH_KEEP set the fixture is kept and a kept one of the same size is reused.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#ifdef OSTREL_BENCH_FAISS
#include <faiss/IndexFlat.h>
#endif

#include "index/index.h"
#include "index/local.h"
#include "ingest/embed.h"

namespace ostrel::index {
namespace {

class Fixed : public llm::Embedder {
 public:
  base::Result<std::vector<std::vector<float>>> Embed(const base::Context&,
                                                      std::span<const std::string> texts,
                                                      int) override {
    return std::vector<std::vector<float>>(texts.size(), query);
  }
  std::vector<float> query;
};

constexpr char kQuery[] = "fattura energia contratto";

// The bare vector scan: a dot product in eight running sums, which the compiler vectorises, on
// as many threads as the cache's own scan takes for this many chunks.
void BareScores(const float* flat, size_t n, std::span<const float> q, std::vector<float>& out) {
  out.resize(n);
  const size_t dims = q.size();
  auto scan = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      const float* v = flat + i * dims;
      float sums[8] = {0, 0, 0, 0, 0, 0, 0, 0};
      for (size_t k = 0; k < dims; k += 8) {
        for (size_t j = 0; j < 8; ++j) sums[j] += v[k + j] * q[k + j];
      }
      float dot = 0;
      for (float s : sums) dot += s;
      out[i] = dot;
    }
  };
  size_t threads =
      std::min({size_t{8}, size_t{std::max(1u, std::thread::hardware_concurrency())}, n / 16384});
  if (threads <= 1) return scan(0, n);
  std::vector<std::thread> workers;
  size_t step = (n + threads - 1) / threads;
  for (size_t from = 0; from < n; from += step) {
    workers.emplace_back(scan, from, std::min(n, from + step));
  }
  for (std::thread& t : workers) t.join();
}

// The 40 best chunks of the bare scan, best first.
void Top40(const ChunkVectors& cached, const std::vector<float>& dots,
           std::vector<std::pair<float, int64_t>>& top) {
  top.resize(dots.size());
  for (size_t i = 0; i < dots.size(); ++i) top[i] = {dots[i], cached.page(i)};
  std::partial_sort(top.begin(), top.begin() + 40, top.end(),
                    [](const auto& a, const auto& b) { return a.first > b.first; });
}

struct World {
  std::string dir;
  std::shared_ptr<Fixed> embedder = std::make_shared<Fixed>();
  std::shared_ptr<Index> index;
  size_t chunks = 0;
  bool keep = std::getenv("OSTREL_BENCH_KEEP") != nullptr;

  World() {
    const char* n = std::getenv("OSTREL_BENCH_CHUNKS");
    chunks = n ? std::strtoull(n, nullptr, 10) : 100000;
    const char* root = std::getenv("OSTREL_BENCH_DIR");
    dir = ((root ? std::filesystem::path(root) : std::filesystem::temp_directory_path()) /
           ("search-bench-" + std::to_string(chunks)))
              .string();
    std::mt19937 rng(1);
    std::normal_distribution<float> normal;
    std::vector<float> q(ingest::kEmbeddingDimensions);
    for (float& x : q) x = normal(rng);
    embedder->query = ingest::Normalized(q);
    bool reuse = keep && std::filesystem::exists(dir + "/complete");
    if (!reuse) {
      std::filesystem::remove_all(dir);
      std::filesystem::create_directories(dir);
    }
    index = Index::Open(dir + "/index.sqlite", embedder, nullptr).value();
    if (reuse) return;
    Fill(rng, normal);
    std::ofstream(dir + "/complete") << chunks;
  }

  void Fill(std::mt19937& rng, std::normal_distribution<float>& normal) {
    std::vector<std::string> words;
    for (int i = 0; i < 2000; ++i) words.push_back("w" + std::to_string(i * 7919 % 100003));
    words[10] = "fattura";
    words[20] = "energia";
    words[30] = "contratto";
    std::uniform_int_distribution<size_t> word(0, words.size() - 1);
    base::Context ctx = base::Context::Background();
    (void)index->database().Exec(
        ctx, "INSERT INTO sources (id, path, added_at) VALUES ('s1', '/bench', 1)");
    const size_t per_file = 10;
    for (size_t start = 0; start < chunks; start += 5000) {
      auto s = index->database().Write(ctx, [&](db::Conn& c) -> base::Status {
        for (size_t p = start; p < std::min(chunks, start + 5000); ++p) {
          std::string file = "f" + std::to_string(p / per_file);
          if (p % per_file == 0) {
            auto r = c.Run(
                "INSERT INTO files (id, source_id, path, name, size, modified, folder, "
                "page_count) VALUES (?, 's1', ?, ?, 1, 1700000000000, 'docs', ?)",
                file, "/bench/" + file, file + ".txt", static_cast<int64_t>(per_file));
            if (!r) return base::Fail(r.error());
          }
          std::string text;
          for (int w = 0; w < 80; ++w) text += words[word(rng)] + " ";
          auto r =
              c.Run("INSERT INTO pages (file_id, number, text, text_hash) VALUES (?, ?, ?, 'h')",
                    file, static_cast<int64_t>(p % per_file), text);
          if (!r) return base::Fail(r.error());
          int64_t page = c.LastInsertRowid();
          // The page's full-text row, as the index writes it beside the page.
          auto t =
              c.Run("INSERT INTO pages_fts (rowid, text, stems) VALUES (?, ?, '')", page, text);
          if (!t) return base::Fail(t.error());
          std::vector<float> v(ingest::kEmbeddingDimensions);
          for (float& x : v) x = normal(rng);
          v = ingest::Normalized(v);
          std::string bytes = ingest::EncodeVector(v);
          auto k = c.Run("INSERT INTO chunks (page_id, number, embedding) VALUES (?, 0, ?)", page,
                         db::Blob{bytes});
          if (!k) return base::Fail(k.error());
        }
        return {};
      });
      if (!s) std::abort();
    }
  }
  ~World() {
    (void)index->Close();
    if (!keep) std::filesystem::remove_all(dir);
  }
};

World& TheWorld() {
  static World w;
  return w;
}

void Percentiles(benchmark::internal::Benchmark* b) {
  // Wall time: the search and the scan of the cache run on several threads.
  b->Repetitions(25)->ReportAggregatesOnly(true)->UseRealTime()->Unit(benchmark::kMillisecond);
  b->ComputeStatistics("p50", [](const std::vector<double>& v) {
    std::vector<double> s = v;
    std::sort(s.begin(), s.end());
    return s[s.size() / 2];
  });
  b->ComputeStatistics("p99", [](const std::vector<double>& v) {
    std::vector<double> s = v;
    std::sort(s.begin(), s.end());
    return s[std::min(s.size() - 1, s.size() * 99 / 100)];
  });
}

void BM_Search(benchmark::State& state) {
  World& w = TheWorld();
  Local local(w.index, "", {});
  base::Context ctx = base::Context::Background();
  (void)w.index->LoadedVectors(ctx);
  for (auto _ : state) benchmark::DoNotOptimize(local.Search(ctx, {.query = kQuery}));
}
BENCHMARK(BM_Search)->Apply(Percentiles);

// The floor: the FTS5 statement by bm25, the bare scan with its top 40, and the 10 hits read
// (page text and file name), alternately from the words and the vectors.
void BM_Fts5AndScan(benchmark::State& state) {
  World& w = TheWorld();
  sqlite3* db = nullptr;
  sqlite3_open_v2((w.dir + "/index.sqlite").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  std::string match = FtsQuery(kQuery);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT rowid FROM pages_fts WHERE pages_fts MATCH ? ORDER BY "
                     "bm25(pages_fts) LIMIT 40",
                     -1, &st, nullptr);
  sqlite3_stmt* hit = nullptr;
  sqlite3_prepare_v2(
      db,
      "SELECT f.name, p.number, p.text FROM pages p JOIN files f ON f.id = p.file_id "
      "WHERE p.id = ?",
      -1, &hit, nullptr);
  base::Context ctx = base::Context::Background();
  auto cached = w.index->LoadedVectors(ctx).value();
  std::vector<float> dots;
  std::vector<std::pair<float, int64_t>> top;
  std::vector<int64_t> words;
  for (auto _ : state) {
    sqlite3_bind_text(st, 1, match.c_str(), -1, SQLITE_STATIC);
    words.clear();
    while (sqlite3_step(st) == SQLITE_ROW) words.push_back(sqlite3_column_int64(st, 0));
    sqlite3_reset(st);
    BareScores(cached->data(), cached->size(), w.embedder->query, dots);
    Top40(*cached, dots, top);
    size_t bytes = 0;
    for (size_t i = 0; i < 10; ++i) {
      int64_t page = i % 2 == 0 && i / 2 < words.size() ? words[i / 2] : top[i].second;
      sqlite3_bind_int64(hit, 1, page);
      if (sqlite3_step(hit) == SQLITE_ROW) bytes += sqlite3_column_bytes(hit, 2);
      sqlite3_reset(hit);
    }
    benchmark::DoNotOptimize(bytes);
    benchmark::DoNotOptimize(top.data());
  }
  sqlite3_finalize(hit);
  sqlite3_finalize(st);
  sqlite3_close(db);
}
BENCHMARK(BM_Fts5AndScan)->Apply(Percentiles);

// The process's resident bytes.
double Rss() {
  std::ifstream statm("/proc/self/statm");
  size_t size = 0, resident = 0;
  statm >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

// The load, and what it adds to the resident bytes beside the vectors' own bytes.
void BM_CacheLoad(benchmark::State& state) {
  World& w = TheWorld();
  base::Context ctx = base::Context::Background();
  double grown = 0, total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    w.index->DropVectors();
    state.ResumeTiming();
    double before = Rss();
    benchmark::DoNotOptimize(w.index->LoadedVectors(ctx));
    total = Rss();
    grown = total - before;
  }
  double bytes = static_cast<double>(w.chunks) * ingest::kEmbeddingDimensions * sizeof(float);
  state.counters["vector_bytes"] = bytes;
  state.counters["rss_growth_ratio"] = grown / bytes;
  state.counters["rss_total_ratio"] = total / bytes;
}
BENCHMARK(BM_CacheLoad)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ReadChunksBare(benchmark::State& state) {
  World& w = TheWorld();
  sqlite3* db = nullptr;
  sqlite3_open_v2((w.dir + "/index.sqlite").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT page_id, embedding FROM chunks", -1, &st, nullptr);
  for (auto _ : state) {
    size_t bytes = 0;
    while (sqlite3_step(st) == SQLITE_ROW) bytes += sqlite3_column_bytes(st, 1);
    sqlite3_reset(st);
    benchmark::DoNotOptimize(bytes);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
}
BENCHMARK(BM_ReadChunksBare)->Unit(benchmark::kMillisecond)->Iterations(3);

// The vector part alone: the scan of the cache against the same scan bare on the same threads,
// each with its top 40.
void BM_ScoresOfCache(benchmark::State& state) {
  World& w = TheWorld();
  base::Context ctx = base::Context::Background();
  auto cached = w.index->LoadedVectors(ctx).value();
  std::vector<std::pair<float, int64_t>> top;
  for (auto _ : state) {
    auto dots = cached->Scores(ctx, w.embedder->query);
    Top40(*cached, *dots, top);
    benchmark::DoNotOptimize(top.data());
  }
}
BENCHMARK(BM_ScoresOfCache)->Apply(Percentiles);

void BM_ScanBare(benchmark::State& state) {
  World& w = TheWorld();
  base::Context ctx = base::Context::Background();
  auto cached = w.index->LoadedVectors(ctx).value();
  std::vector<float> dots;
  std::vector<std::pair<float, int64_t>> top;
  for (auto _ : state) {
    BareScores(cached->data(), cached->size(), w.embedder->query, dots);
    Top40(*cached, dots, top);
    benchmark::DoNotOptimize(top.data());
  }
}
BENCHMARK(BM_ScanBare)->Apply(Percentiles);

#ifdef OSTREL_BENCH_FAISS
// A reference, not a floor: for one query the exact inner-product index scans on one thread.
// Last, since it holds a second copy of the floats: made once, then the cache is dropped.
faiss::IndexFlatIP& TheExactIndex(World& w) {
  static faiss::IndexFlatIP* exact = [&] {
    auto* index = new faiss::IndexFlatIP(ingest::kEmbeddingDimensions);
    auto cached = w.index->LoadedVectors(base::Context::Background()).value();
    index->add(static_cast<faiss::Index::idx_t>(cached->size()), cached->data());
    w.index->DropVectors();
    return index;
  }();
  return *exact;
}

void BM_ExactIndex(benchmark::State& state) {
  World& w = TheWorld();
  faiss::IndexFlatIP& exact = TheExactIndex(w);
  std::vector<float> distances(40);
  std::vector<faiss::Index::idx_t> labels(40);
  for (auto _ : state) {
    exact.search(1, w.embedder->query.data(), 40, distances.data(), labels.data());
    benchmark::DoNotOptimize(labels.data());
  }
}
BENCHMARK(BM_ExactIndex)->Apply(Percentiles);
#endif

}  // namespace
}  // namespace ostrel::index

BENCHMARK_MAIN();

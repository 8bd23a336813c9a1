// The local index's hot paths beside their floors, measured in the same run:
// - the PDF page count of a large PDF beside `qpdf --show-npages` of the same file;
// - a first scan of a folder of text files (no embedder) beside reading the same bytes and a
//   bare insert of the same page texts into an FTS5 table of the same tokenizer;
// - a rescan with nothing changed beside a bare lstat walk of the folder.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "index/estimate.h"
#include "index/index.h"
#include "index/path_error.h"
#include "ingest/kinds.h"
#include "ingest/read.h"

namespace ostrel::index {
namespace {

std::string TempFolder(const char* name) {
  std::string dir = std::string("/tmp/index-bench-") + name + "-" + std::to_string(getpid());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

int Shell(const std::string& command) { return std::system(command.c_str()); }

// A PDF of about 64 MiB: reportlab pages without compression, each with a long text.
const std::string& BigPdf() {
  static const std::string path = [] {
    std::string dir = TempFolder("pdf");
    std::string pdf = dir + "/big.pdf";
    std::ofstream(dir + "/make.py") << "from reportlab.pdfgen import canvas\n"
                                       "c = canvas.Canvas('"
                                    << pdf
                                    << "', pageCompression=0)\n"
                                       "line = 'x' * 200\n"
                                       "for i in range(1400):\n"
                                       "  for y in range(200):\n"
                                       "    c.drawString(10, 10 + y * 4, line)\n"
                                       "  c.showPage()\n"
                                       "c.save()\n";
    Shell("/usr/bin/python3 " + dir + "/make.py");
    return pdf;
  }();
  return path;
}

void BM_PdfPageCount(benchmark::State& state) {
  auto data = ReadWholeFile(BigPdf());
  if (!data) {
    state.SkipWithError("no PDF");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(PdfPageCount(*data));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data->size()));
  state.counters["pages"] = PdfPageCount(*data);
}
BENCHMARK(BM_PdfPageCount)->Unit(benchmark::kMillisecond);

// The peer reads the file itself; so does the count's run here, for a like comparison.
void BM_BaselineQpdfShowNpages(benchmark::State& state) {
  const std::string& pdf = BigPdf();
  for (auto _ : state) benchmark::DoNotOptimize(Shell("qpdf --show-npages " + pdf + " >/dev/null"));
}
BENCHMARK(BM_BaselineQpdfShowNpages)->Unit(benchmark::kMillisecond);

void BM_PdfPageCountWithRead(benchmark::State& state) {
  for (auto _ : state) {
    auto data = ReadWholeFile(BigPdf());
    benchmark::DoNotOptimize(PdfPageCount(*data));
  }
}
BENCHMARK(BM_PdfPageCountWithRead)->Unit(benchmark::kMillisecond);

constexpr int kFiles = 2000;

// kFiles text files of about 20 KB in 20 folders.
const std::string& TextFolder() {
  static const std::string dir = [] {
    std::string root = TempFolder("docs") + "/docs";
    for (int i = 0; i < kFiles; ++i) {
      std::string folder = root + "/f" + std::to_string(i % 20);
      std::filesystem::create_directories(folder);
      std::ofstream out(folder + "/doc" + std::to_string(i) + ".txt");
      for (int line = 0; line < 400; ++line) {
        out << "Documento " << i << " riga " << line << " della fattura per il cliente\n";
      }
    }
    return root;
  }();
  return dir;
}

void BM_FirstScan(benchmark::State& state) {
  const std::string& root = TextFolder();
  base::Context ctx = base::Context::Background();
  int64_t db_bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string db = TempFolder("db") + "/i.sqlite";
    auto index = Index::Open(db, nullptr, nullptr);
    auto id = (*index)->AddSource(ctx, root);
    (void)(*index)->AcceptSource(ctx, *id);
    state.ResumeTiming();
    if (!(*index)->Scan(ctx, *id)) state.SkipWithError("scan failed");
    state.PauseTiming();
    (void)(*index)->Close();
    db_bytes = static_cast<int64_t>(std::filesystem::file_size(db));
    state.ResumeTiming();
  }
  state.counters["db_bytes"] = static_cast<double>(db_bytes);
}
BENCHMARK(BM_FirstScan)->Unit(benchmark::kMillisecond)->Iterations(3);

std::vector<std::string> AllFiles(const std::string& root) {
  std::vector<std::string> files;
  for (auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) files.push_back(e.path().string());
  }
  return files;
}

// Reading the same bytes and inserting the same page texts into a bare FTS5 table.
void BM_BaselineReadAndInsert(benchmark::State& state) {
  std::vector<std::string> files = AllFiles(TextFolder());
  for (auto _ : state) {
    state.PauseTiming();
    std::string db = TempFolder("bare") + "/bare.sqlite";
    sqlite3* s = nullptr;
    sqlite3_open(db.c_str(), &s);
    sqlite3_exec(s,
                 "PRAGMA journal_mode = WAL; CREATE VIRTUAL TABLE t USING fts5(text, tokenize = "
                 "'unicode61 remove_diacritics 2');",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(s, "INSERT INTO t (text) VALUES (?)", -1, &ins, nullptr);
    state.ResumeTiming();
    for (const std::string& f : files) {
      auto data = ReadWholeFile(f);
      auto pages = ingest::ReadWithAttachments(ingest::TypeOf(f).first, *data);
      sqlite3_exec(s, "BEGIN", nullptr, nullptr, nullptr);
      for (const std::string& p : pages->pages) {
        sqlite3_bind_text(ins, 1, p.data(), static_cast<int>(p.size()), SQLITE_STATIC);
        sqlite3_step(ins);
        sqlite3_reset(ins);
      }
      sqlite3_exec(s, "COMMIT", nullptr, nullptr, nullptr);
    }
    state.PauseTiming();
    sqlite3_finalize(ins);
    sqlite3_close(s);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_BaselineReadAndInsert)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Rescan(benchmark::State& state) {
  const std::string& root = TextFolder();
  base::Context ctx = base::Context::Background();
  std::string db = TempFolder("rescan") + "/i.sqlite";
  auto index = Index::Open(db, nullptr, nullptr);
  auto id = (*index)->AddSource(ctx, root);
  (void)(*index)->AcceptSource(ctx, *id);
  (void)(*index)->Scan(ctx, *id);
  for (auto _ : state) {
    if (!(*index)->Scan(ctx, *id)) state.SkipWithError("scan failed");
  }
  (void)(*index)->Close();
}
BENCHMARK(BM_Rescan)->Unit(benchmark::kMillisecond);

void BM_BaselineLstatWalk(benchmark::State& state) {
  const std::string& root = TextFolder();
  for (auto _ : state) {
    int64_t total = 0;
    for (auto& e : std::filesystem::recursive_directory_iterator(root)) {
      struct stat st;
      if (::lstat(e.path().c_str(), &st) == 0) total += st.st_size;
    }
    benchmark::DoNotOptimize(total);
  }
}
BENCHMARK(BM_BaselineLstatWalk)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ostrel::index

BENCHMARK_MAIN();

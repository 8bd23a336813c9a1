// The local index's hot paths beside their floors, measured in the same run:
// - the PDF page count of a large PDF, and of two crafted ones, beside `qpdf --show-npages` of
//   the same files;
// - a first scan of 1,000 and 10,000 text files (20 and 200 MB, an instant embedder) beside
//   reading the same bytes and a bare insert of the same page texts into an FTS5 table of the
//   same tokenizer, committed per file or in batches as the scan commits;
// - the scan's peak RSS at 2,500, 5,000 and 10,000 files;
// - a rescan with nothing changed beside a bare lstat walk plus a bare read of the source's rows;
// - the card run of 16 workers with a completer taking 50 ms a call.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "index/estimate.h"
#include "index/index.h"
#include "index/path_error.h"
#include "index/stems.h"
#include "ingest/kinds.h"
#include "ingest/read.h"
#include "llm/model.h"

namespace ostrel::index {
namespace {

std::string TempFolder(const char* name) {
  std::string dir =
      std::string("/tmp/issue-15/index-bench-") + name + "-" + std::to_string(getpid());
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

// The peer reads the file itself; so does the count's run here, for a like comparison. Both read
// the same file each time, so after the first run it comes from the page cache, not the disk.
void BM_BaselineQpdfShowNpages(benchmark::State& state) {
  const std::string& pdf = BigPdf();
  for (auto _ : state) benchmark::DoNotOptimize(Shell("qpdf --show-npages " + pdf + " >/dev/null"));
}
BENCHMARK(BM_BaselineQpdfShowNpages)->Unit(benchmark::kMillisecond);

// What the peer's figure holds before its own work: a shell started the same way running a
// program that does nothing.
void BM_BaselineShellTrue(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Shell("/bin/true >/dev/null"));
}
BENCHMARK(BM_BaselineShellTrue)->Unit(benchmark::kMillisecond);

void BM_PdfPageCountWithRead(benchmark::State& state) {
  const std::string& pdf = BigPdf();
  int64_t bytes = 0;
  int64_t pages = 0;
  for (auto _ : state) {
    auto data = ReadWholeFile(pdf);
    if (!data) {
      state.SkipWithError("no PDF");
      return;
    }
    pages = PdfPageCount(*data);
    bytes += static_cast<int64_t>(data->size());
    benchmark::DoNotOptimize(pages);
  }
  state.SetBytesProcessed(bytes);
  state.counters["pages"] = static_cast<double>(pages);
}
BENCHMARK(BM_PdfPageCountWithRead)->Unit(benchmark::kMillisecond);

// The read's floor: the whole file in one read() into fresh memory of its size, as any copy of
// the file must be made; the count's run with its read is this plus the count. With 1, into the
// same memory each time, which shows what first touching fresh memory costs.
void BM_BaselineReadWholeFile(benchmark::State& state) {
  const std::string& pdf = BigPdf();
  const bool reuse = state.range(0) == 1;
  std::unique_ptr<char[]> kept;
  int64_t bytes = 0;
  for (auto _ : state) {
    int fd = ::open(pdf.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0) {
      if (fd >= 0) ::close(fd);
      state.SkipWithError("no PDF");
      return;
    }
    auto size = static_cast<size_t>(st.st_size);
    std::unique_ptr<char[]> fresh;
    if (!reuse) fresh.reset(new char[size]);
    if (reuse && !kept) kept.reset(new char[size]);
    char* data = reuse ? kept.get() : fresh.get();
    size_t got = 0;
    while (got < size) {
      ssize_t n = ::read(fd, data + got, size - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    ::close(fd);
    benchmark::DoNotOptimize(data);
    bytes += static_cast<int64_t>(got);
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_BaselineReadWholeFile)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Crafted PDFs whose page count grew with the square of their size: 240 KB of page-tree nodes
// that no dictionary encloses, and an object stream that inflates to the most inflated.
const std::string& HostilePdf(int shape) {
  static const std::vector<std::string> paths = [] {
    std::string dir = TempFolder("hostile-pdf");
    std::string flat = "%PDF-1.4\n";
    while (flat.size() < 240 << 10) flat += "/Type/Pages /Count 3 ";
    std::string inflated;
    while (inflated.size() < kMaxObjectStreamBytes) inflated += "/Type/Pages /Count 9 ";
    uLongf packed_size = compressBound(inflated.size());
    std::string packed(packed_size, '\0');
    compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
              reinterpret_cast<const Bytef*>(inflated.data()), inflated.size(), 9);
    packed.resize(packed_size);
    std::string stream =
        "%PDF-1.5\n1 0 obj\n<< /Type /ObjStm /N 1 /First 0 /Filter /FlateDecode >>\nstream\n" +
        packed + "\nendstream\nendobj\n";
    std::vector<std::string> out = {dir + "/flat.pdf", dir + "/stream.pdf"};
    std::ofstream(out[0]) << flat;
    std::ofstream(out[1]) << stream;
    return out;
  }();
  return paths[static_cast<size_t>(shape)];
}

void BM_PdfPageCountHostile(benchmark::State& state) {
  auto data = ReadWholeFile(HostilePdf(static_cast<int>(state.range(0))));
  if (!data) {
    state.SkipWithError("no PDF");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(PdfPageCount(*data));
  state.counters["bytes"] = static_cast<double>(data->size());
  state.counters["pages"] = PdfPageCount(*data);
}
BENCHMARK(BM_PdfPageCountHostile)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_BaselineQpdfShowNpagesHostile(benchmark::State& state) {
  const std::string& pdf = HostilePdf(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(Shell("qpdf --show-npages " + pdf + " >/dev/null 2>&1"));
  }
}
BENCHMARK(BM_BaselineQpdfShowNpagesHostile)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Folders of text files of about 20 KB (in folders of 100 files) under /tmp/issue-15/, made
// once per run from a vocabulary of 4,000 made-up words drawn with a skew like a language's, so
// the stemmer sees many distinct words and each page a different text.
std::string WordOf(uint32_t word) {
  static const char* const kSyllables[] = {"ca", "te", "ri", "mo",  "su", "la",  "ne", "ghi",
                                           "ta", "po", "fe", "zio", "re", "ssa", "tu", "vi"};
  std::string w;
  uint32_t n = word;
  do {
    w += kSyllables[n % 16];
    n /= 16;
  } while (n > 0);
  w += (word % 3 == 0) ? "ne" : "zioni";
  return w;
}

std::string FixtureRoot() { return "/tmp/issue-15"; }

const std::string& TextFolder(int files) {
  static std::map<int, std::string> made;
  auto [it, fresh] = made.try_emplace(files);
  if (!fresh) return it->second;
  std::string root = FixtureRoot() + "/docs-" + std::to_string(files);
  std::filesystem::remove_all(root);
  uint64_t seed = 42;
  auto next = [&] {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<uint32_t>(seed >> 33);
  };
  static const char* const kCommon[] = {"il", "della", "per", "che", "e", "di", "la", "con"};
  for (int i = 0; i < files; ++i) {
    std::string folder = root + "/f" + std::to_string(i / 100);
    std::filesystem::create_directories(folder);
    std::ofstream out(folder + "/doc" + std::to_string(i) + ".txt");
    size_t written = 0;
    int line = 0;
    while (written < 20000) {
      std::string text = "Documento " + std::to_string(i) + " riga " + std::to_string(line++);
      for (int w = 0; w < 10; ++w) {
        uint32_t r = next();
        text += ' ';
        // Half the words are common ones; the rest skewed towards the first of the vocabulary.
        text += (r & 1) ? kCommon[(r >> 1) % 8] : WordOf((r >> 4) % (1 + (r >> 8) % 4000));
      }
      text += ".\n";
      written += text.size();
      out << text;
    }
  }
  // On disk before any timing: the benchmark that runs first must not wait for its writeback.
  ::sync();
  it->second = root;
  return it->second;
}

// Vectors at once, so the scan's own work is what is measured.
class InstantEmbedder : public llm::Embedder {
 public:
  base::Result<std::vector<std::vector<float>>> Embed(const base::Context&,
                                                      std::span<const std::string> texts,
                                                      int dimensions) override {
    std::vector<float> v(static_cast<size_t>(dimensions), 0.0f);
    v[0] = 1.0f;
    return std::vector<std::vector<float>>(texts.size(), v);
  }
};

std::vector<std::string> AllFiles(const std::string& root) {
  std::vector<std::string> files;
  for (auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) files.push_back(e.path().string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

struct Scanned {
  std::shared_ptr<Index> index;
  std::string source;
};

Scanned OpenWithSource(const std::string& db, const std::string& root) {
  base::Context ctx = base::Context::Background();
  auto index = Index::Open(db, std::make_shared<InstantEmbedder>(), nullptr);
  if (!index) return {};
  auto id = (*index)->AddSource(ctx, root);
  if (!id) return {};
  (void)(*index)->AcceptSource(ctx, *id);
  return {*index, *id};
}

void BM_FirstScan(benchmark::State& state) {
  const std::string& root = TextFolder(static_cast<int>(state.range(0)));
  base::Context ctx = base::Context::Background();
  int64_t db_bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string db = TempFolder("db") + "/i.sqlite";
    Scanned s = OpenWithSource(db, root);
    state.ResumeTiming();
    if (!s.index || !s.index->Scan(ctx, s.source)) state.SkipWithError("scan failed");
    state.PauseTiming();
    if (s.index) (void)s.index->Close();
    db_bytes = static_cast<int64_t>(std::filesystem::file_size(db));
    std::filesystem::remove_all(std::filesystem::path(db).parent_path());
    state.ResumeTiming();
  }
  state.counters["db_MB"] = static_cast<double>(db_bytes) / 1e6;
  // Per file, to see it flat from 1,000 to 10,000 files.
  state.counters["file"] = benchmark::Counter(
      static_cast<double>(state.range(0)),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
// The scan writes on a thread beside the one that reads: CPU of the whole process.
BENCHMARK(BM_FirstScan)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->Iterations(2);

// The floor's first half: the bytes read as `cat` reads them.
void BM_BaselineCat(benchmark::State& state) {
  std::vector<std::string> files = AllFiles(TextFolder(static_cast<int>(state.range(0))));
  std::vector<char> buffer(1 << 17);
  int64_t bytes = 0;
  for (auto _ : state) {
    for (const std::string& f : files) {
      FILE* in = std::fopen(f.c_str(), "rb");
      if (in == nullptr) continue;
      size_t n;
      while ((n = std::fread(buffer.data(), 1, buffer.size(), in)) > 0) bytes += n;
      std::fclose(in);
    }
  }
  benchmark::DoNotOptimize(bytes);
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_BaselineCat)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(2);

// The floor's second half: the same page texts (read beforehand) inserted into a bare FTS5
// table of the same tokenizer. With a second argument of 1, the table also indexes each page's
// stems (made beforehand) as the index does. Third argument 0: a transaction per file; 1: a
// transaction per batch as the scan commits (kScanBatchFiles files, or fewer once the batch's
// first file has waited kScanBatchTime).
void BM_BaselineFtsInsert(benchmark::State& state) {
  std::vector<std::string> files = AllFiles(TextFolder(static_cast<int>(state.range(0))));
  const bool with_stems = state.range(1) == 1;
  const bool batched = state.range(2) == 1;
  std::vector<std::vector<std::pair<std::string, std::string>>> pages;
  for (const std::string& f : files) {
    auto data = ReadWholeFile(f);
    auto read = ingest::ReadWithAttachments(ingest::TypeOf(f).first, *data);
    auto& file = pages.emplace_back();
    for (std::string& p : read->pages) {
      std::string stems = with_stems ? PageStems(p) : "";
      file.emplace_back(std::move(p), std::move(stems));
    }
  }
  for (auto _ : state) {
    state.PauseTiming();
    std::string dir = TempFolder("bare");
    sqlite3* s = nullptr;
    sqlite3_open((dir + "/bare.sqlite").c_str(), &s);
    std::string columns = with_stems ? "text, stems" : "text";
    sqlite3_exec(s,
                 ("PRAGMA journal_mode = WAL; CREATE VIRTUAL TABLE t USING fts5(" + columns +
                  ", tokenize = 'unicode61 remove_diacritics 2');")
                     .c_str(),
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(s,
                       with_stems ? "INSERT INTO t (text, stems) VALUES (?, ?)"
                                  : "INSERT INTO t (text) VALUES (?)",
                       -1, &ins, nullptr);
    state.ResumeTiming();
    size_t in_batch = 0;
    auto began = std::chrono::steady_clock::now();
    for (const auto& file : pages) {
      if (in_batch == 0) {
        sqlite3_exec(s, "BEGIN", nullptr, nullptr, nullptr);
        began = std::chrono::steady_clock::now();
      }
      for (const auto& [text, stems] : file) {
        sqlite3_bind_text(ins, 1, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
        if (with_stems) {
          sqlite3_bind_text(ins, 2, stems.data(), static_cast<int>(stems.size()), SQLITE_STATIC);
        }
        sqlite3_step(ins);
        sqlite3_reset(ins);
      }
      ++in_batch;
      if (!batched || in_batch >= kScanBatchFiles ||
          std::chrono::steady_clock::now() - began >= kScanBatchTime) {
        sqlite3_exec(s, "COMMIT", nullptr, nullptr, nullptr);
        in_batch = 0;
      }
    }
    if (in_batch > 0) sqlite3_exec(s, "COMMIT", nullptr, nullptr, nullptr);
    state.PauseTiming();
    sqlite3_finalize(ins);
    sqlite3_close(s);
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_BaselineFtsInsert)
    ->Args({10000, 0, 0})
    ->Args({10000, 1, 0})
    ->Args({1000, 1, 1})
    ->Args({10000, 1, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

// Peak RSS and CPU time of a first scan, in a child of its own so earlier runs leave nothing
// behind; beside those of a child that only opens the index.
struct ChildUse {
  int64_t peak_kb = -1;
  double cpu_s = 0;
};

ChildUse ChildScan(const std::string& root, bool scan) {
  pid_t pid = fork();
  if (pid == 0) {
    std::string db = FixtureRoot() + "/rss-" + std::to_string(getpid()) + ".sqlite";
    Scanned s = OpenWithSource(db, root);
    bool ok = s.index && (!scan || s.index->Scan(base::Context::Background(), s.source));
    if (s.index) (void)s.index->Close();
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(db + suffix);
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  struct rusage usage {};
  if (pid < 0 || wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    return {};
  }
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return {usage.ru_maxrss, seconds(usage.ru_utime) + seconds(usage.ru_stime)};
}

void BM_FirstScanPeakRss(benchmark::State& state) {
  const std::string& root = TextFolder(static_cast<int>(state.range(0)));
  ChildUse scanned, opened;
  for (auto _ : state) {
    scanned = ChildScan(root, true);
    opened = ChildScan(root, false);
  }
  if (scanned.peak_kb < 0 || opened.peak_kb < 0) state.SkipWithError("child failed");
  state.counters["peak_MB"] = static_cast<double>(scanned.peak_kb) / 1024;
  state.counters["open_MB"] = static_cast<double>(opened.peak_kb) / 1024;
  state.counters["scan_cpu_s"] = scanned.cpu_s;
}
BENCHMARK(BM_FirstScanPeakRss)
    ->Arg(2500)
    ->Arg(5000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
struct RescanWorld {
  std::string db;
  Scanned scanned;
};

RescanWorld& Rescanned(int files) {
  static std::map<int, RescanWorld> worlds;
  auto [it, fresh] = worlds.try_emplace(files);
  if (fresh) {
    it->second.db = TempFolder(("rescan-" + std::to_string(files)).c_str()) + "/i.sqlite";
    it->second.scanned = OpenWithSource(it->second.db, TextFolder(files));
    if (it->second.scanned.index) {
      (void)it->second.scanned.index->Scan(base::Context::Background(), it->second.scanned.source);
    }
  }
  return it->second;
}

void BM_Rescan(benchmark::State& state) {
  RescanWorld& w = Rescanned(static_cast<int>(state.range(0)));
  base::Context ctx = base::Context::Background();
  for (auto _ : state) {
    if (!w.scanned.index || !w.scanned.index->Scan(ctx, w.scanned.source)) {
      state.SkipWithError("scan failed");
    }
  }
}
BENCHMARK(BM_Rescan)->Arg(10000)->Unit(benchmark::kMillisecond);

// A bare lstat walk of the folder plus a bare read of the source's rows.
void BM_BaselineLstatWalkAndRows(benchmark::State& state) {
  const int files = static_cast<int>(state.range(0));
  RescanWorld& w = Rescanned(files);
  const std::string& root = TextFolder(files);
  sqlite3* s = nullptr;
  sqlite3_open_v2(w.db.c_str(), &s, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* q = nullptr;
  sqlite3_prepare_v2(s,
                     "SELECT path, id, size, modified, pages_without_text, error FROM files "
                     "WHERE source_id = ?",
                     -1, &q, nullptr);
  int64_t rows = 0;
  for (auto _ : state) {
    int64_t total = 0;
    for (auto& e : std::filesystem::recursive_directory_iterator(root)) {
      struct stat st;
      if (::lstat(e.path().c_str(), &st) == 0) total += st.st_size;
    }
    benchmark::DoNotOptimize(total);
    sqlite3_bind_text(q, 1, w.scanned.source.data(), static_cast<int>(w.scanned.source.size()),
                      SQLITE_STATIC);
    std::vector<std::string> read;
    while (sqlite3_step(q) == SQLITE_ROW) {
      read.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(q, 0)));
      read.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(q, 1)));
      total += sqlite3_column_int64(q, 2) + sqlite3_column_int64(q, 3);
    }
    sqlite3_reset(q);
    rows = static_cast<int64_t>(read.size() / 2);
    benchmark::DoNotOptimize(total);
  }
  sqlite3_finalize(q);
  sqlite3_close(s);
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_BaselineLstatWalkAndRows)->Arg(10000)->Unit(benchmark::kMillisecond);

// A completer that takes 50 ms a call and always fills a whole card, so each file costs one call.
class SlowDescriber : public llm::Completer {
 public:
  base::Result<llm::Message> Complete(const base::Context& ctx, std::span<const llm::Message>,
                                      std::span<const llm::Tool>,
                                      std::span<const llm::CompleteOption>) override {
    ctx.SleepFor(std::chrono::milliseconds(50));
    calls_.fetch_add(1);
    llm::Message m;
    m.role = "assistant";
    llm::ToolCall call;
    call.id = "c1";
    call.function.name = "save_card";
    call.function.arguments =
        R"({"type":"invoice","title":"Fattura","date":"2024-03-01","date_page":0,)"
        R"("total":{"label":"Totale","value":120.5,"currency":"EUR","page_index":0},)"
        R"("summary":"Una fattura."})";
    m.tool_calls.push_back(call);
    return m;
  }
  int Calls() const { return calls_.load(); }

 private:
  std::atomic<int> calls_{0};
};

void BM_CardRun(benchmark::State& state) {
  const int files = static_cast<int>(state.range(0));
  std::string dir = TempFolder("cards");
  std::string root = dir + "/docs";
  std::filesystem::create_directories(root);
  for (int i = 0; i < files; ++i) {
    std::ofstream(root + "/fattura" + std::to_string(i) + ".txt")
        << "Fattura numero " << i << " del 1 marzo 2024, totale 120,50 euro.\n";
  }
  base::Context ctx = base::Context::Background();
  std::string db = dir + "/i.sqlite";
  Scanned s = OpenWithSource(db, root);
  auto describer = std::make_shared<SlowDescriber>();
  if (!s.index || !s.index->Scan(ctx, s.source)) {
    state.SkipWithError("first scan failed");
    return;
  }
  s.index->UseDescriber(describer);
  sqlite3* side = nullptr;
  sqlite3_open(db.c_str(), &side);
  sqlite3_busy_timeout(side, 5000);
  for (auto _ : state) {
    state.PauseTiming();
    sqlite3_exec(side, "DELETE FROM documents", nullptr, nullptr, nullptr);
    state.ResumeTiming();
    // Nothing changed on disk: the rescan's time is the card run's.
    if (!s.index->Scan(ctx, s.source)) state.SkipWithError("scan failed");
  }
  sqlite3_close(side);
  (void)s.index->Close();
  std::filesystem::remove_all(dir);
  state.counters["calls_per_run"] =
      static_cast<double>(describer->Calls()) / static_cast<double>(state.iterations());
  state.counters["floor_ms"] = files * 50.0 / 16;
}
BENCHMARK(BM_CardRun)->Arg(320)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace ostrel::index

BENCHMARK_MAIN();

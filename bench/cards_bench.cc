// Card queries of the local index over many cards beside parsing the same cards bare: the
// find_documents query (every card read, parsed, filtered and made a row), the entity query
// with the company map built from every card, and the map built alone from cards parsed
// beforehand. The baselines read the card JSON through the sqlite3 library, and parse it.
//
// OSTREL_BENCH_CARDS sets the number of cards (50,000 by default).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include "companymap/companymap.h"
#include "index/index.h"
#include "index/local.h"
#include "json/json.h"

namespace ostrel::index {
namespace {

// Stands on every card as one of its two parties, and is passed as the own name to the entity
// query and the map.
constexpr char kOwn[] = "Acme Servizi Srl";

// Owns a temporary directory with an index database filled by plain SQL inserts. The benchmarks
// share one instance, so the cost of filling it falls outside their timed loops.
struct World {
  std::string dir;
  std::shared_ptr<Index> index;
  size_t cards = 0;

  World() {
    const char* n = std::getenv("OSTREL_BENCH_CARDS");
    cards = n ? std::strtoull(n, nullptr, 10) : 50000;
    dir = (std::filesystem::temp_directory_path() / ("cards-bench-" + std::to_string(cards)))
              .string();
    // The directory name depends on the card count alone, so a run that ended before its
    // destructor leaves rows here. They must go, because BM_FindAll expects exactly `cards`
    // documents.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    index = Index::Open(dir + "/index.sqlite", nullptr, nullptr).value();
    base::Context ctx = base::Context::Background();
    (void)index->database().Exec(
        ctx, "INSERT INTO sources (id, path, added_at) VALUES ('s1', '/bench', 1)");
    // The fixed seed makes the same build produce the same cards on every run, so times can be
    // compared between runs.
    std::mt19937 rng(3);
    // 2,000 counterparties, each with a few spellings and a VAT number written two ways.
    std::vector<std::string> names;
    for (int i = 0; i < 2000; ++i) names.push_back("Fornitore " + std::to_string(i) + " Srl");
    // Days stop at 28, so that any month and day drawn together form a valid date.
    std::uniform_int_distribution<int> party(0, 1999), day(1, 28), month(1, 12), year(2019, 2026);
    std::uniform_real_distribution<double> amount(10, 20000);
    const char* types[] = {"invoice", "receipt", "contract", "statement", "letter"};
    // All the cards go in through one Write call. The first failed insert returns its error from
    // the callback, and the constructor then aborts.
    auto s = index->database().Write(ctx, [&](db::Conn& c) -> base::Status {
      for (size_t i = 0; i < cards; ++i) {
        std::string id = "f" + std::to_string(i);
        ingest::Card card;
        card.type = types[i % 5];
        char date[16];
        std::snprintf(date, sizeof date, "%04d-%02d-%02d", year(rng), month(rng), day(rng));
        card.date = date;
        card.title = card.type + " " + std::to_string(i);
        int other = party(rng);
        // Every third card is a sale: for i = 3 the own company is the supplier and the other
        // party the customer; for i = 4 the roles swap.
        bool sale = i % 3 == 0;
        // Odd cards carry the country prefix: party 17 is IT10000000017 on card 1 and 10000000017
        // on card 2.
        std::string vat = (i % 2 ? "IT" : "") + std::to_string(10000000000LL + other);
        card.parties.push_back({.name = kOwn,
                                .kind = "organization",
                                .role = sale ? "supplier" : "customer",
                                .vat_id = "IT01234567890"});
        // Every fourth card uses the capital spelling without the suffix: "FORNITORE 17" rather
        // than "Fornitore 17 Srl". Those cards have an even i, so this spelling comes with the
        // unprefixed VAT number only.
        card.parties.push_back({.name = i % 4 ? names[other] : "FORNITORE " + std::to_string(other),
                                .kind = "organization",
                                .role = sale ? "customer" : "supplier",
                                .vat_id = vat,
                                .page = 0});
        // 7 and 50 share no factor, so with enough cards all 50 project names occur.
        if (i % 7 == 0) card.projects.push_back({.name = "Progetto " + std::to_string(i % 50)});
        double total = amount(rng);
        card.total = ingest::Amount{.label = "Totale", .value = total, .currency = "EUR"};
        // A total of 122 gives a net of 100.
        card.net = ingest::Amount{.label = "Imponibile", .value = total / 1.22, .currency = "EUR"};
        card.deadlines.push_back({.label = "pagamento", .date = date});
        card.summary = "A " + card.type + " between two companies for ordinary services.";
        std::string json = json::Marshal(card).value();
        auto f = c.Run(
            "INSERT INTO files (id, source_id, path, name, size, modified, folder, page_count, "
            "content_hash) VALUES (?, 's1', ?, ?, 1, 1700000000000, ?, 1, ?)",
            id, "/bench/" + id, id + ".pdf", "docs/" + std::to_string(i % 40),
            "h" + std::to_string(i));
        if (!f) return base::Fail(f.error());
        // The type is stored both inside the JSON and in its own column. The date column is made
        // from i, in steps of 1,000, and not from card.date.
        auto d = c.Run(
            "INSERT INTO documents (file_id, card, type, date, pipeline) VALUES (?, ?, ?, "
            "?, 'p')",
            id, json, card.type, static_cast<int64_t>(1500000000000 + i * 1000));
        if (!d) return base::Fail(d.error());
      }
      return {};
    });
    if (!s) std::abort();
  }
  // The index is closed before its directory is removed, so the database is no longer in use when
  // its files go.
  ~World() {
    (void)index->Close();
    std::filesystem::remove_all(dir);
  }
};

// The static is built by the first benchmark that asks for it, before that benchmark's loop, and
// destroyed at normal exit, which removes the directory.
World& TheWorld() {
  static World w;
  return w;
}

// Argument 1: every call after a write to the index, so no parsed card is kept (as every
// call was before cards were kept); 0: the cards kept from the call before.
void Unchanged(World& w, benchmark::State& state) {
  if (state.range(0) == 0) return;
  // The clock stops for the write, so only the query that follows it is measured. The statement
  // sets each value to itself, leaving the data the same for every iteration.
  state.PauseTiming();
  (void)w.index->database().Exec(base::Context::Background(),
                                 "UPDATE sources SET added_at = added_at");
  state.ResumeTiming();
}

void BM_FindAll(benchmark::State& state) {
  World& w = TheWorld();
  Local local(w.index, "", {});
  base::Context ctx = base::Context::Background();
  for (auto _ : state) {
    Unchanged(w, state);
    auto found = local.FindDocuments(ctx, {.group_by = "supplier"});
    // A failed query, or one that scanned fewer cards than were inserted, ends the run instead of
    // reporting a misleadingly short time.
    if (!found || found->scan.documents != static_cast<int64_t>(w.cards)) std::abort();
  }
}
BENCHMARK(BM_FindAll)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_FindParty(benchmark::State& state) {
  World& w = TheWorld();
  Local local(w.index, "", {});
  base::Context ctx = base::Context::Background();
  for (auto _ : state) {
    Unchanged(w, state);
    benchmark::DoNotOptimize(local.FindDocuments(ctx, {.party = "Fornitore 17"}));
  }
}
BENCHMARK(BM_FindParty)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_CompanySummaryQuery(benchmark::State& state) {
  World& w = TheWorld();
  Local local(w.index, "", {});
  base::Context ctx = base::Context::Background();
  for (auto _ : state) {
    Unchanged(w, state);
    // The name and tax number are the ones World writes for the own company on every card, so the
    // result must have rows; an empty one aborts.
    auto found = local.Entity(ctx, {.own = {.names = {kOwn}, .tax_id = "IT01234567890"}});
    if (!found || found->scan.rows.empty()) std::abort();
  }
}
BENCHMARK(BM_CompanySummaryQuery)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// The cards read and parsed once, for the map alone and for the bare baselines.
std::vector<companymap::Document> ParsedCards(World& w) {
  // Reads through a read-only connection of its own, so neither the index's query code nor any
  // cards it keeps take part in the baseline.
  std::vector<companymap::Document> out;
  sqlite3* db = nullptr;
  sqlite3_open_v2((w.dir + "/index.sqlite").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT file_id, card FROM documents", -1, &st, nullptr);
  while (sqlite3_step(st) == SQLITE_ROW) {
    companymap::Document d;
    d.id = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    // This view points into memory that SQLite keeps only until the next step or finalize, so the
    // card is decoded within the same pass of the loop.
    std::string_view card(reinterpret_cast<const char*>(sqlite3_column_text(st, 1)),
                          sqlite3_column_bytes(st, 1));
    if (!json::Decode(card, &d.card, {.allow_unknown_fields = true})) std::abort();
    out.push_back(std::move(d));
  }
  // The statement is finalized first, because sqlite3_close refuses to close a connection that
  // still has one open.
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

void BM_MapBuildAlone(benchmark::State& state) {
  World& w = TheWorld();
  // Parsing happens before the loop, so the time covers only building the map, describing it and
  // destroying it.
  std::vector<companymap::Document> docs = ParsedCards(w);
  for (auto _ : state) {
    companymap::Map map = companymap::Build(docs, {.names = {kOwn}, .tax_id = "IT01234567890"});
    benchmark::DoNotOptimize(map.Describe("", 200));
  }
}
BENCHMARK(BM_MapBuildAlone)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// Baselines: the card JSON read bare, then read and parsed bare.
void BM_ReadCardsBare(benchmark::State& state) {
  World& w = TheWorld();
  sqlite3* db = nullptr;
  sqlite3_open_v2((w.dir + "/index.sqlite").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  // Opened and prepared once outside the loop, so an iteration pays only for stepping through the
  // rows and the reset.
  sqlite3_prepare_v2(db, "SELECT file_id, card FROM documents", -1, &st, nullptr);
  for (auto _ : state) {
    size_t bytes = 0;
    while (sqlite3_step(st) == SQLITE_ROW) bytes += sqlite3_column_bytes(st, 1);
    // Puts the statement back at its start, so that the next iteration reads all the rows again.
    sqlite3_reset(st);
    benchmark::DoNotOptimize(bytes);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
}
BENCHMARK(BM_ReadCardsBare)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// Each iteration makes the whole ParsedCards call, so opening the database, preparing the
// statement and freeing the parsed cards are timed along with reading and parsing.
void BM_ParseCardsBare(benchmark::State& state) {
  World& w = TheWorld();
  for (auto _ : state) benchmark::DoNotOptimize(ParsedCards(w));
}
BENCHMARK(BM_ParseCardsBare)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace
}  // namespace ostrel::index

BENCHMARK_MAIN();

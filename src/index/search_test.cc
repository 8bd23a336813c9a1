// Hybrid search of the local index, checked against the sqlite3 program's own full-text
// ranking, a numpy brute-force scan of the stored vectors and a reciprocal-rank fusion written
// in Python over both.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <sstream>

#include "index/retrieval_fixture_test.h"

namespace ostrel::index {
namespace {

using testing::RetrievalFixture;
using testing::TestFile;

// Independent normal draws, once normalized, give a direction that favours no axis. The generator
// is taken by reference, so each call moves it on and no two vectors of a run start from the same
// state.
std::vector<float> RandomVector(std::mt19937& rng) {
  std::normal_distribution<float> n;
  std::vector<float> v(ingest::kEmbeddingDimensions);
  for (float& x : v) x = n(rng);
  return ingest::Normalized(v);
}

// The oracle: the lexical and name lists from the sqlite3 program, the semantic list from
// numpy, and their fusion with the best page of each named file.
constexpr char kOracle[] = R"py(
import subprocess, sys, numpy as np
db, fts, names, qfile = sys.argv[1:5]
scope = "f.source_id != 'attachments'"
def cli(sql):
    out = subprocess.run(["sqlite3", "-batch", db, sql], check=True, capture_output=True, text=True).stdout
    return [l for l in out.split("\n") if l]
fts_q = fts.replace("'", "''")
lexical = [int(x) for x in cli(
    "SELECT p.id FROM pages_fts JOIN pages p ON p.id = pages_fts.rowid JOIN files f ON f.id = p.file_id "
    "WHERE pages_fts MATCH '%s' AND %s ORDER BY bm25(pages_fts), p.id LIMIT 40" % (fts_q, scope))]
named = cli("SELECT f.id FROM files_fts JOIN files f ON f.rowid = files_fts.rowid "
    "WHERE files_fts MATCH '%s' AND f.error = '' AND %s ORDER BY bm25(files_fts) LIMIT 40"
    % (names.replace("'", "''"), scope))
q = np.fromfile(qfile, dtype="<f4").astype(np.float64)
q = q / np.linalg.norm(q)
rows = cli("SELECT c.page_id, hex(c.embedding) FROM chunks c JOIN pages p ON p.id = c.page_id "
    "JOIN files f ON f.id = p.file_id WHERE " + scope)
best = {}
for r in rows:
    page, blob = r.split("|")
    v = np.frombuffer(bytes.fromhex(blob), dtype="<f4").astype(np.float64)
    s = float(v @ q)
    best[int(page)] = max(best.get(int(page), -2.0), s)
semantic = [p for p, _ in sorted(best.items(), key=lambda kv: (-kv[1], kv[0]))][:40]
scores = {}
for lst in (lexical, semantic):
    for i, p in enumerate(lst):
        scores[p] = scores.get(p, 0.0) + 1.0 / (60 + i + 1)
for i, fid in enumerate(named):
    pages = [int(x) for x in cli("SELECT id FROM pages WHERE file_id = '%s' ORDER BY number" % fid)]
    if not pages:
        continue
    bp, bs = pages[0], scores.get(pages[0], 0.0)
    for p in pages[1:]:
        if scores.get(p, 0.0) > bs:
            bp, bs = p, scores[p]
    scores[bp] = scores.get(bp, 0.0) + 1.0 / (60 + i + 1)
print(" ".join(map(str, lexical)))
print(" ".join(map(str, semantic)))
print(" ".join(named))
for p, s in sorted(scores.items(), key=lambda kv: (-kv[1], kv[0])):
    print("%d %.12f" % (p, s))
)py";

// An empty line in the middle is kept as an empty string, so an empty list printed by the oracle
// still holds its place among the first three lines. The newline that ends the text adds no extra
// line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Puts a single space between values and none at the ends, as Python's " ".join does, so a whole
// list can be compared with one oracle line. An empty list gives an empty string.
template <typename T>
std::string Joined(const std::vector<T>& v) {
  std::ostringstream out;
  for (size_t i = 0; i < v.size(); ++i) out << (i ? " " : "") << v[i];
  return out.str();
}

class SearchTest : public RetrievalFixture {};

// Runs Rank and the oracle over the same database file and compares the three lists and the fused
// scores line by line. Search is checked after that, on the same corpus, only for its hit count
// and its scope.
TEST_F(SearchTest, RanksAsFullTextVectorsAndFusionComputedApart) {
  // The fixed seed makes a run repeat with the same standard library. The distributions may draw
  // other values under another library, so the expected lists come from the oracle and not from
  // constants.
  std::mt19937 rng(7);
  const std::vector<std::string> vocabulary = {
      "fattura", "fatture",   "acqua",    "contratto", "contratti", "invoice", "water",
      "energia", "pagamento", "bolletta", "servizio",  "cliente",   "rossi",   "milano",
      "verona",  "gennaio",   "marzo",    "totale",    "imposta",   "canone"};
  std::uniform_int_distribution<size_t> word(0, vocabulary.size() - 1);
  std::uniform_int_distribution<int> length(5, 60);
  // 40 files of 1 to 4 pages make 100 pages. Files 9, 19, 29 and 39 are attachments and hold 12 of
  // them, so 88 pages stay in scope, enough to fill a list of 40.
  for (int f = 0; f < 40; ++f) {
    TestFile file;
    file.id = "f" + std::to_string(f);
    file.source = f % 3 == 0 ? "s2" : "s1";
    // Set after the source above, so it overrides s2 for files 9 and 39. These pages have text and
    // vectors like the rest, so only the scope test keeps them out of the lists.
    if (f % 10 == 9) file.source = "attachments";
    // One file in four carries a word of the query in its name, so the list of named files has
    // something to rank.
    file.name = (f % 4 == 0 ? "acqua-" : "doc-") + std::to_string(f) + ".pdf";
    file.folder = f % 5 == 0 ? "contratti/2024" : "varie";
    for (int p = 0; p < 1 + f % 4; ++p) {
      std::string text = "il la ";
      for (int w = length(rng); w > 0; --w) text += vocabulary[word(rng)] + " ";
      file.pages.push_back(text);
    }
    std::vector<int64_t> pages = AddFile(file);
    for (int64_t page : pages) {
      // Pages with an odd id get two chunks and the others one. A page with two must count once,
      // at its better chunk, as the max over chunks in the oracle does.
      for (int c = 0; c < 1 + static_cast<int>(page % 2); ++c) AddChunk(page, c, RandomVector(rng));
    }
  }
  embedder_->query = RandomVector(rng);
  const std::string query = "fatture acqua \"contratto\"";

  // Bound to no source and with nothing attached, which must let through the same files as the
  // oracle's scope, everything but attachments.
  Local local = Bound();
  auto ranked = local.Rank(ctx_, {.query = query});
  ASSERT_TRUE(ranked) << ranked.error().Message();

  std::string qfile = dir_ / "query.f32";
  // The oracle reads this file as little-endian 32-bit floats and normalizes it again in double
  // precision before its scan.
  testing::WriteFile(qfile, ingest::EncodeVector(embedder_->query));
  std::string script = dir_ / "oracle.py";
  testing::WriteFile(script, kOracle);
  // The arguments follow the order in which the script unpacks them: database, text expression,
  // name expression, vector file. Both expressions come from the functions the search uses, so
  // this compares rankings, not how expressions are built; FtsQueryTest covers that.
  auto oracle = testing::Run("/usr/bin/python3 " + testing::Quote(script) + " " +
                             testing::Quote(path()) + " " + testing::Quote(FtsQuery(query)) + " " +
                             testing::Quote(NameQuery(query)) + " " + testing::Quote(qfile));
  ASSERT_EQ(oracle.status, 0) << oracle.out;
  std::vector<std::string> lines = Lines(oracle.out);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(Joined(ranked->lexical), lines[0]);
  EXPECT_EQ(Joined(ranked->semantic), lines[1]);
  EXPECT_EQ(Joined(ranked->named), lines[2]);
  ASSERT_EQ(ranked->fused.size(), lines.size() - 3);
  for (size_t i = 0; i < ranked->fused.size(); ++i) {
    char mine[64];
    // Twelve decimals are enough to tell neighbouring ranks apart. Both sides add the shares in
    // the same order, lexical, semantic, then named, so equal sums tie alike and fall back to the
    // lower page id.
    std::snprintf(mine, sizeof mine, "%lld %.12f", static_cast<long long>(ranked->fused[i].second),
                  ranked->fused[i].first);
    EXPECT_EQ(mine, lines[i + 3]) << "rank " << i;
  }
  EXPECT_EQ(ranked->lexical.size(), 40u);
  EXPECT_EQ(ranked->semantic.size(), 40u);
  EXPECT_FALSE(ranked->named.empty());
  // The query is embedded with its instruction.
  ASSERT_EQ(embedder_->inputs.size(), 1u);
  EXPECT_EQ(embedder_->inputs[0], llm::EmbeddingQuery(query));

  // Comes after the check on the embedder's inputs, because Search ranks anew and embeds the query
  // a second time.
  auto found = local.Search(ctx_, {.query = query});
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(found->hits.size(), static_cast<size_t>(kSearchLimit));
  for (const SearchHit& hit : found->hits) EXPECT_NE(hit.source_id, "attachments");
}

// The words rank both, then words. The vectors rank both and meaning level at cosine 1, then words
// at 0. No file name holds the query, so no share comes from names. The sums are 1/61 + 1/61 for
// both, 1/62 + 1/63 for words and 1/62 for meaning.
TEST_F(SearchTest, PageFirstInBothListsOutranksPagesFirstInOne) {
  std::vector<float> a(ingest::kEmbeddingDimensions), b(ingest::kEmbeddingDimensions);
  a[0] = 1;
  b[1] = 1;
  // Added before the file called meaning, so that its page has the lower id. Their vectors are
  // equal, and the tie in the semantic list goes to the lower id.
  auto both = AddFile({.id = "both", .name = "x.txt", .pages = {"zebra zebra zebra"}});
  auto words = AddFile({.id = "words", .name = "y.txt", .pages = {"zebra alfa beta gamma delta"}});
  auto meaning = AddFile({.id = "meaning", .name = "z.txt", .pages = {"nothing alike"}});
  AddChunk(both[0], 0, a);
  AddChunk(meaning[0], 0, a);
  AddChunk(words[0], 0, b);
  embedder_->query = {1.0f};
  // Pads the single 1 with zeros to the full dimension, which makes the query equal to vector a.
  embedder_->query.resize(ingest::kEmbeddingDimensions);
  auto ranked = Bound().Rank(ctx_, {.query = "zebra"});
  ASSERT_TRUE(ranked) << ranked.error().Message();
  ASSERT_GE(ranked->fused.size(), 3u);
  EXPECT_EQ(ranked->fused[0].second, both[0]);
  EXPECT_DOUBLE_EQ(ranked->fused[0].first, 2.0 / 61);
  // Second in words and third in meaning, beside second in meaning alone.
  EXPECT_EQ(ranked->fused[1].second, words[0]);
  EXPECT_DOUBLE_EQ(ranked->fused[1].first, 1.0 / 62 + 1.0 / 63);
  EXPECT_EQ(ranked->fused[2].second, meaning[0]);
  EXPECT_DOUBLE_EQ(ranked->fused[2].first, 1.0 / 62);
}

// No page text holds the word and there are no vectors, so no page has a score when the named file
// is handled. Rank replaces its choice only for a strictly higher score, so the first page by
// number stays and gets the whole share, 1/61.
TEST_F(SearchTest, NamedFileWithoutScoreGivesItsFirstPage) {
  auto pages = AddFile({.id = "n", .name = "quarzo.txt", .pages = {"alpha", "beta"}});
  auto ranked = Bound().Rank(ctx_, {.query = "quarzo"});
  ASSERT_TRUE(ranked) << ranked.error().Message();
  ASSERT_EQ(ranked->fused.size(), 1u);
  EXPECT_EQ(ranked->fused[0].second, pages[0]);
  EXPECT_DOUBLE_EQ(ranked->fused[0].first, 1.0 / 61);
}

// Search keys a hit by content hash and page index, so the four matching pages fall into two keys
// and the later copy of each is skipped. Were the document id the key, all four would show.
TEST_F(SearchTest, CopiesShowEachPageOnceAndSeriesGoLast) {
  // Two copies of one content: one hit per page index.
  AddFile({.id = "a",
           .name = "a.txt",
           .pages = {"gatto primo", "gatto secondo"},
           .content_hash = "h1"});
  AddFile({.id = "b",
           .name = "b.txt",
           .pages = {"gatto primo", "gatto secondo"},
           .content_hash = "h1"});
  auto found = Bound().Search(ctx_, {.query = "gatto"});
  ASSERT_TRUE(found) << found.error().Message();
  ASSERT_EQ(found->hits.size(), 2u);
  EXPECT_NE(found->hits[0].page_index, found->hits[1].page_index);
}

// The first three invoices find 0, 1 and 2 alike pages already kept and go in; from the fourth on
// there are 3, so they are set aside. The two other pages then enter, making 5 hits, and 5 of the
// 9 set aside fill the list to 10. Without this, ten invoices would fill it and hide the others.
TEST_F(SearchTest, LongSeriesOfAlikePagesIsDeferred) {
  // 12 near-identical invoices and 2 other pages; the others rank lowest.
  for (int i = 0; i < 12; ++i) {
    AddFile({.id = "inv" + std::to_string(i),
             .name = "inv" + std::to_string(i) + ".txt",
             .pages = {"bolletta bolletta bolletta energia elettrica fornitura mensile numero " +
                       std::to_string(i)}});
  }
  AddFile({.id = "o1", .name = "o1.txt", .pages = {"bolletta gas cucina lunga descrizione varia"}});
  AddFile(
      {.id = "o2", .name = "o2.txt", .pages = {"bolletta acqua giardino piscina estate calda"}});
  Local local = Bound();
  auto found = local.Search(ctx_, {.query = "bolletta"});
  ASSERT_TRUE(found) << found.error().Message();
  ASSERT_EQ(found->hits.size(), 10u);
  std::vector<std::string> series, others;
  for (size_t i = 0; i < found->hits.size(); ++i) {
    (found->hits[i].document_id.starts_with("inv") ? series : others).push_back(std::to_string(i));
  }
  // 3 alike pages and the 2 others in score order, then 5 more alike pages at the end.
  ASSERT_EQ(others.size(), 2u);
  for (size_t i = 5; i < 10; ++i) {
    EXPECT_TRUE(found->hits[i].document_id.starts_with("inv")) << i;
  }
  // Only the number of invoices among the first five is fixed here, not which places they hold.
  // Three of them and the two other pages make up the five.
  int alike_before = 0;
  for (size_t i = 0; i < 5; ++i) alike_before += found->hits[i].document_id.starts_with("inv");
  EXPECT_EQ(alike_before, 3);
}

// All four files hold the same text, so which of them come back depends on the scope alone. Ids
// are compared as sets because the order among equal pages is not the point.
TEST_F(SearchTest, ScopeKeepsSourcesAndAttachmentsApart) {
  AddFile({.id = "mine", .source = "s1", .name = "m.txt", .pages = {"orchidea"}});
  AddFile({.id = "theirs", .source = "s2", .name = "t.txt", .pages = {"orchidea"}});
  AddFile({.id = "att1", .source = "attachments", .name = "a1.txt", .pages = {"orchidea"}});
  AddFile({.id = "att2", .source = "attachments", .name = "a2.txt", .pages = {"orchidea"}});
  struct Case {
    std::string source;
    std::vector<std::string> attached;
    std::set<std::string> want;
  };
  // With no source bound, an attached file joins the ordinary sources, but att2, not attached,
  // stays out. Binding s1 leaves out even the attached file. Binding attachments gives just the
  // attached ones, and with none attached it gives nothing.
  const Case cases[] = {
      {"", {}, {"mine", "theirs"}}, {"", {"att1"}, {"mine", "theirs", "att1"}},
      {"s1", {"att1"}, {"mine"}},   {"attachments", {"att2"}, {"att2"}},
      {"attachments", {}, {}},
  };
  for (const Case& c : cases) {
    auto found = Bound(c.source, c.attached).Search(ctx_, {.query = "orchidea"});
    ASSERT_TRUE(found) << found.error().Message();
    std::set<std::string> got;
    for (const SearchHit& h : found->hits) got.insert(h.document_id);
    EXPECT_EQ(got, c.want) << "source " << c.source;
  }
}

TEST_F(SearchTest, PeriodFolderAndNotRead) {
  // Milliseconds in 24 hours, the unit of the stored times.
  const int64_t day = 86400000;
  // Local midnight of 2024-03-10 plus noon, so the days hold in every time zone.
  auto [march10, unused] = PeriodRange({.date_from = "2024-03-10"});
  AddFile({.id = "old",
           .name = "o.txt",
           .folder = "Archivio/2023",
           .pages = {"ninfea"},
           .modified = march10 - 400 * day});
  // Has no document date, so the period test falls back to its modified time, noon of the tenth.
  AddFile({.id = "new",
           .name = "n.txt",
           .folder = "Nuovi",
           .pages = {"ninfea"},
           .modified = march10 + day / 2});
  // Modified as long ago as the first file, but with a document date at noon of the eleventh. The
  // period test takes the document date first, so this file passes where the first one fails.
  AddFile({.id = "dated",
           .name = "d.txt",
           .folder = "Nuovi",
           .pages = {"ninfea"},
           .modified = march10 - 400 * day,
           .card = R"({"type":"invoice","title":"t"})",
           .type = "invoice",
           .date = march10 + day + day / 2});
  // The name holds the query word and the error is set, so the file is left out of the named files
  // and listed among those not read.
  AddFile({.id = "broken",
           .name = "ninfea-scansione.pdf",
           .folder = "Nuovi",
           .error = "the file cannot be read"});
  struct Case {
    SearchArguments args;
    std::set<std::string> want;
  };
  // Both ends of a period count whole days: noon of the tenth passes as first day and as last day.
  // A date that cannot be read leaves the period open. The folder is trimmed, then matched as a
  // part of the path without regard to case, so "  archivio " finds Archivio/2023.
  const Case cases[] = {
      {{.query = "ninfea"}, {"old", "new", "dated"}},
      {{.query = "ninfea", .period = {.date_from = "2024-03-10"}}, {"new", "dated"}},
      {{.query = "ninfea", .period = {.date_to = "2024-03-10"}}, {"old", "new"}},
      {{.query = "ninfea", .period = {.date_from = "2024-03-11", .date_to = "2024-03-11"}},
       {"dated"}},
      {{.query = "ninfea", .period = {.date_from = "not a day"}}, {"old", "new", "dated"}},
      {{.query = "ninfea", .folder = "  archivio "}, {"old"}},
  };
  for (const Case& c : cases) {
    auto found = Bound().Search(ctx_, c.args);
    ASSERT_TRUE(found) << found.error().Message();
    std::set<std::string> got;
    for (const SearchHit& h : found->hits) got.insert(h.document_id);
    EXPECT_EQ(got, c.want) << c.args.period.date_from << ".." << c.args.period.date_to << " "
                           << c.args.folder;
  }
  auto found = Bound().Search(ctx_, {.query = "ninfea"});
  ASSERT_TRUE(found);
  ASSERT_EQ(found->not_read.size(), 1u);
  EXPECT_EQ(found->not_read[0],
            (NotRead{"ninfea-scansione.pdf", "Nuovi", "the file cannot be read"}));
  for (const SearchHit& h : found->hits) {
    if (h.document_id == "dated") {
      EXPECT_EQ(h.type, "invoice");
      EXPECT_EQ(h.date, "2024-03-11");
      // The day added comes from the modified time even when the document has a date of its own.
      EXPECT_EQ(h.added, LocalDay(march10 - 400 * day));
    }
    if (h.document_id == "new") {
      // Without a document the date column is null, and the hit's date stays empty instead of
      // taking the modified day.
      EXPECT_EQ(h.date, "");
      EXPECT_EQ(h.added, "2024-03-10");
    }
  }
}

// Semantic logs an embedder's error and gives an empty list, leaving the words to answer, but only
// while the context is not done.
TEST_F(SearchTest, QuotesAndFailingEmbedderStillAnswerFromWords) {
  auto pages = AddFile({.id = "q", .name = "q.txt", .pages = {"il \"preventivo\" firmato"}});
  std::vector<float> v(ingest::kEmbeddingDimensions, 0.0f);
  v[3] = 1;
  // The chunk is needed: with no vectors loaded, Semantic returns before it calls the embedder,
  // and the failure would not be reached.
  AddChunk(pages[0], 0, v);
  embedder_->failure = "the embedder is down";
  auto found = Bound().Search(ctx_, {.query = "\"preventivo\" \"\"firmato"});
  ASSERT_TRUE(found) << found.error().Message();
  ASSERT_EQ(found->hits.size(), 1u);
  EXPECT_EQ(found->hits[0].document_id, "q");
  EXPECT_NE(found->hits[0].excerpt.find("preventivo"), std::string::npos);

  // With the caller's context ended, the embedding failure fails the search.
  auto [ended, cancel] = base::WithCancel(ctx_);
  cancel();
  EXPECT_FALSE(Bound().Search(ended, {.query = "preventivo"}));
}

// Semantic first keeps 8 * 40 = 320 chunks, all from the other source. It walks them in batches of
// 80 and 160 pages, and the third batch uses up the last 80 kept, so the list must be rebuilt with
// more chunks before any page of the bound source turns up.
TEST_F(SearchTest, SemanticListReachesPastTheBestChunksOutOfScope) {
  // 330 pages of another source lie nearest the query, more than the first chunks taken, then
  // 50 of the bound one, nearer the lower their number; a damaged vector scores nothing.
  auto near = [](double angle) {
    // A unit vector in the plane of the first two axes, so its score against near(0) is the cosine
    // of the angle and falls as the angle grows.
    std::vector<float> v(ingest::kEmbeddingDimensions, 0.0f);
    v[0] = static_cast<float>(std::cos(angle));
    v[1] = static_cast<float>(std::sin(angle));
    return v;
  };
  std::vector<int64_t> mine;
  for (int f = 0; f < 38; ++f) {
    // 33 files of ten pages give the 330 nearest pages to s2; the last 5 files give 50 to s1.
    TestFile file{.id = "f" + std::to_string(f), .source = f < 33 ? "s2" : "s1"};
    file.name = file.id + ".txt";
    file.pages.assign(10, "pagina");
    std::vector<int64_t> pages = AddFile(file);
    for (size_t p = 0; p < pages.size(); ++p) {
      AddChunk(pages[p], 0, near(0.001 * (f * 10 + static_cast<int>(p))));
      if (f >= 33) mine.push_back(pages[p]);
    }
  }
  auto damaged = AddFile({.id = "d", .source = "s1", .name = "d.txt", .pages = {"pagina"}});
  // Seven components instead of the full dimension. The page belongs to the bound source, so the
  // scope would not keep it out if it were given a score.
  AddChunk(damaged[0], 0, std::vector<float>(7, 1.0f));
  embedder_->query = near(0);
  auto ranked = Bound("s1").Rank(ctx_, {.query = "zzz"});
  ASSERT_TRUE(ranked) << ranked.error().Message();
  EXPECT_EQ(ranked->semantic, std::vector<int64_t>(mine.begin(), mine.begin() + 40));
}

// There are 160 matches. The first batch of 80 comes from the limited statement and passes
// nothing; the second statement starts at offset 80 and brings the other 40 foreign pages, then
// the 40 of the bound source.
TEST_F(SearchTest, LexicalListReachesPastTheBestMatchesOutOfScope) {
  // The 120 best matches lie in another source or outside the folder, more than the first
  // batches tested; the bound source's own pages follow, in folders that pass and that do not.
  for (int f = 0; f < 16; ++f) {
    TestFile file{.id = "f" + std::to_string(f), .source = f < 12 ? "s2" : "s1"};
    file.name = file.id + ".txt";
    file.folder = f % 2 ? "Fatture/2024" : "Varie";
    for (int p = 0; p < 10; ++p) {
      std::string text = "gatto";
      // Foreign pages have at most 9 words after the match and the bound source's at least 46, so
      // every foreign page ranks better. Some pages have equal lengths, and those ties are settled
      // by page id.
      for (int w = 0; w < (f < 12 ? p : 10 + f * 3 + p); ++w) text += " parola" + std::to_string(w);
      file.pages.push_back(text);
    }
    AddFile(file);
  }
  // What SQLite gives for the statement that joins every match before its order.
  auto joined = [&](const std::string& source, const std::string& folder) {
    std::vector<int64_t> ids;
    auto s = index_->database().WithConnection(ctx_, [&](db::Conn& c) -> base::Status {
      auto q = c.Query(
          "SELECT p.id FROM pages_fts JOIN pages p ON p.id = pages_fts.rowid JOIN files f ON "
          "f.id = p.file_id WHERE pages_fts MATCH ? AND f.source_id = ? AND "
          "instr(lower(f.folder), lower(?)) > 0 ORDER BY bm25(pages_fts), p.id LIMIT 40");
      if (!q) return base::Fail(q.error());
      q->Bind(FtsQuery("gatto"), source, folder);
      return q->Each([&](db::Statement& row) { ids.push_back(row.Int64(0)); });
    });
    // A gtest ASSERT returns void, which a lambda that returns a list cannot do, hence EXPECT.
    EXPECT_TRUE(s) << s.error().Message();
    return ids;
  };
  for (const std::string folder : {"", "fatture"}) {
    auto ranked = Bound("s1").Rank(ctx_, {.query = "gatto", .folder = folder});
    ASSERT_TRUE(ranked) << ranked.error().Message();
    std::vector<int64_t> want = joined("s1", folder);
    // Checks the size of the expected list too, so that two empty lists cannot pass as equal. Only
    // files 13 and 15 of the bound source lie in a Fatture folder, which gives 20 pages.
    EXPECT_EQ(want.size(), folder.empty() ? 40u : 20u);
    EXPECT_EQ(ranked->lexical, want) << "folder " << folder;
  }
}

// After exactly 80 rows the limited statement cannot tell whether more matches exist, so Lexical
// asks again from offset 80. That gives no row and an empty list, one row and a list of one, or 45
// rows of which the first 40 are kept.
TEST_F(SearchTest, LexicalListAroundTheFirstBatchOutOfScope) {
  // The 80 best matches lie in another source, exactly the first batch the search asks for;
  // the bound source's matches, all worse, number none, one or more than the list holds.
  struct Case {
    std::string word;
    int mine;
  };
  for (const Case& c : {Case{"lince", 0}, Case{"puma", 1}, Case{"tigre", 45}}) {
    SCOPED_TRACE(c.word);
    // The cases share one index. Each has its own word in texts and ids, so earlier files neither
    // match nor clash with later ones.
    for (int f = 0; f < 8; ++f) {
      TestFile file{.id = c.word + std::to_string(f), .source = "s2"};
      file.name = file.id + ".txt";
      for (int p = 0; p < 10; ++p) file.pages.push_back(c.word + " parola" + std::to_string(p));
      AddFile(file);
    }
    TestFile own{.id = c.word + "-mine", .name = c.word + "-mine.txt"};
    for (int p = 0; p < c.mine; ++p) {
      std::string text = c.word;
      // Each page is one word longer than the one before and all are longer than the foreign
      // pages, so the order of the ids is also the expected rank.
      for (int w = 0; w < 20 + p; ++w) text += " riga" + std::to_string(w);
      own.pages.push_back(text);
    }
    std::vector<int64_t> pages = c.mine ? AddFile(own) : std::vector<int64_t>{};
    auto ranked = Bound("s1").Rank(ctx_, {.query = c.word});
    ASSERT_TRUE(ranked) << ranked.error().Message();
    // The longer a page, the lower its bm25 for the one word.
    pages.resize(std::min<size_t>(pages.size(), 40));
    EXPECT_EQ(ranked->lexical, pages);
  }
}

TEST_F(SearchTest, VectorCacheIsLoadedOnceAndDroppedOnChange) {
  auto pages = AddFile({.id = "v", .name = "v.txt", .pages = {"uno"}});
  std::vector<float> v(ingest::kEmbeddingDimensions, 0.0f);
  v[0] = 1;
  AddChunk(pages[0], 0, v);
  auto first = index_->LoadedVectors(ctx_);
  ASSERT_TRUE(first);
  auto again = index_->LoadedVectors(ctx_);
  ASSERT_TRUE(again);
  // The first list is still held, so its address cannot have been reused: equal pointers mean the
  // same list, not a reload.
  EXPECT_EQ(first->get(), again->get());
  ASSERT_EQ((*first)->size(), 1u);
  AddChunk(pages[0], 1, v);  // drops the cache
  auto reloaded = index_->LoadedVectors(ctx_);
  ASSERT_TRUE(reloaded);
  EXPECT_EQ((*reloaded)->size(), 2u);
  EXPECT_EQ((*first)->size(), 1u);  // a holder of the old list keeps it
}

// The expressions need no index. Quotes inside a phrase are doubled, and repeated spaces yield no
// empty word. Blank input gives an empty expression, on which Lexical returns an empty list
// without running a match.
TEST(FtsQueryTest, WordsWithStemsAndQuotes) {
  EXPECT_EQ(FtsPhrase("a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(FtsQuery("  "), "");
  EXPECT_EQ(NameQuery("fatture  acqua"), "\"fatture\" OR \"acqua\"");
  std::string q = FtsQuery("fatture");
  EXPECT_TRUE(q.starts_with("({text} : \"fatture\"")) << q;
  // The stems are asked of QueryStems rather than written out, so the test holds whatever the
  // stemmer gives, as long as each stem is searched in the stems column.
  for (const std::string& stem : QueryStems("fatture")) {
    EXPECT_NE(q.find("{stems} : " + FtsPhrase(stem)), std::string::npos) << q;
  }
}

}  // namespace
}  // namespace ostrel::index

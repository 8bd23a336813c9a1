// Hybrid search of the local index: full-text, semantic and name candidates fused by
// reciprocal rank, one hit per page content, long series of alike pages pushed back.
#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "base/log.h"
#include "index/local.h"
#include "ingest/embed.h"
#include "ingest/words.h"
#include "runes/runes.h"

namespace ostrel::index {

namespace {

constexpr int kRrfK = 60;
constexpr int kSearchCandidates = 40;
constexpr int kSeriesHits = 3;
constexpr double kSeriesShare = 0.75;

// The period and folder tests, then the scope; seven arguments.
const std::string& Filters() {
  static const std::string filters =
      "coalesce(d.date, f.modified) BETWEEN ? AND ? AND instr(lower(f.folder), lower(?)) > 0 "
      "AND " +
      std::string(Local::kScope);
  return filters;
}

// The pages of a list whose file passes the period, folder and scope tests.
constexpr std::string_view kPagesWithin =
    "SELECT p.id FROM pages p JOIN files f ON f.id = p.file_id "
    "LEFT JOIN documents d ON d.file_id = f.id WHERE p.id IN (SELECT value FROM json_each(?)) "
    "AND ";

base::Result<std::unordered_set<int64_t>> Within(const Local& local, db::Statement& q,
                                                 const std::vector<int64_t>& pages,
                                                 std::pair<int64_t, int64_t> range,
                                                 const std::string& folder) {
  std::string list = "[";
  for (size_t i = 0; i < pages.size(); ++i) list += (i ? "," : "") + std::to_string(pages[i]);
  list += "]";
  q.Reset();
  q.Bind(list, range.first, range.second, folder);
  local.BindScope(q, 5);
  std::unordered_set<int64_t> within;
  auto s = q.Each([&](db::Statement& row) { within.insert(row.Int64(0)); });
  if (!s) return base::Fail(s.error());
  return within;
}

// A chunk's score beside its page; ranked by score, then page id.
struct Scored {
  float score;
  int64_t page;
};

bool Better(const Scored& x, const Scored& y) {
  return x.score != y.score ? x.score > y.score : x.page < y.page;
}

// The k best chunks, best first, kept in a heap whose front is the worst kept, so ranking
// holds k entries rather than one per chunk. NaN (a damaged vector) scores nothing.
std::vector<Scored> BestChunks(const ChunkVectors& vectors, const std::vector<float>& scores,
                               size_t k) {
  std::vector<Scored> best;
  best.reserve(std::min(k, scores.size()));
  for (size_t i = 0; i < scores.size(); ++i) {
    if (std::isnan(scores[i])) continue;
    Scored s{scores[i], vectors.page(i)};
    if (best.size() < k) {
      best.push_back(s);
      std::push_heap(best.begin(), best.end(), Better);
    } else if (Better(s, best.front())) {
      std::pop_heap(best.begin(), best.end(), Better);
      best.back() = s;
      std::push_heap(best.begin(), best.end(), Better);
    }
  }
  std::sort_heap(best.begin(), best.end(), Better);
  return best;
}

}  // namespace

base::Result<std::vector<int64_t>> Local::Lexical(db::Conn& c, const SearchArguments& a,
                                                  std::pair<int64_t, int64_t> range,
                                                  const std::string& folder) {
  std::vector<int64_t> ids;
  std::string match = FtsQuery(a.query);
  if (match.empty()) return ids;
  // The matches by bm25 alone, their files tested a batch at a time for the best ones only:
  // joining every match to its file before the order cost as much as the match itself. The
  // first batch is asked for with its limit, so SQLite keeps the best few rather than sorting
  // every match; the rest, needed only when the scope leaves too few, follow in one statement.
  auto q = c.Query(
      "SELECT rowid FROM pages_fts WHERE pages_fts MATCH ? ORDER BY bm25(pages_fts), rowid "
      "LIMIT ? OFFSET ?");
  if (!q) return base::Fail(q.error());
  auto in_scope = c.Query(std::string(kPagesWithin) + Filters());
  if (!in_scope) return base::Fail(in_scope.error());
  const size_t first = 2 * kSearchCandidates;
  size_t batch = first, read = 0;
  bool limited = true;
  q->Bind(match, static_cast<int64_t>(first), int64_t{0});
  bool more = true;
  while (more && static_cast<int>(ids.size()) < kSearchCandidates) {
    std::vector<int64_t> pages;
    while (pages.size() < batch) {
      auto row = q->Step();
      if (!row) return base::Fail(row.error());
      if (!*row) {
        if (!limited || read < first) {
          more = false;
          break;
        }
        // The limited statement ended at its limit: the matches after it, without one.
        limited = false;
        q->Reset();
        q->Bind(match, int64_t{-1}, static_cast<int64_t>(read));
        continue;
      }
      pages.push_back(q->Int64(0));
      ++read;
    }
    if (pages.empty()) break;
    auto within = Within(*this, *in_scope, pages, range, folder);
    if (!within) return base::Fail(within.error());
    for (int64_t page : pages) {
      if (static_cast<int>(ids.size()) == kSearchCandidates) break;
      if (within->contains(page)) ids.push_back(page);
    }
    batch *= 2;
  }
  q->Reset();
  return ids;
}

base::Result<std::vector<int64_t>> Local::Semantic(const base::Context& ctx,
                                                   const SearchArguments& a,
                                                   std::pair<int64_t, int64_t> range,
                                                   const std::string& folder) {
  std::vector<int64_t> ids;
  llm::Embedder* embedder = index_->embedder();
  if (embedder == nullptr) return ids;
  auto vectors = index_->LoadedVectors(ctx);
  if (!vectors) return base::Fail(vectors.error());
  if ((*vectors)->empty()) return ids;
  std::string input = llm::EmbeddingQuery(a.query);
  auto embedded =
      embedder->Embed(ctx, std::span<const std::string>(&input, 1), ingest::kEmbeddingDimensions);
  if (embedded && embedded->size() != 1) {
    embedded = base::Fail("the embedder gave no vector for the query");
  }
  if (!embedded) {
    if (ctx.Done()) return base::Fail(embedded.error());
    base::LogWarn("search by words only", {{"error", embedded.error().Message()}});
    return ids;
  }
  std::vector<float> query = ingest::Normalized((*embedded)[0]);
  // Every chunk scored; a page counts at its best chunk, the first met in rank order. The best
  // chunks are taken a few at a time, more only while pages fall outside the scope.
  const ChunkVectors& cached = **vectors;
  auto scanned = cached.Scores(ctx, query);
  if (!scanned) return base::Fail(scanned.error());
  const std::vector<float>& scores = *scanned;
  size_t taken = std::min(scores.size(), size_t{8 * kSearchCandidates});
  std::vector<Scored> ordered = BestChunks(cached, scores, taken);
  // The scope is tested on batches of the best pages, so only a few pages are looked up
  // however large the index; the batch grows while pages fall outside it.
  std::unordered_set<int64_t> seen;
  size_t batch = 2 * kSearchCandidates;
  auto in_scope = index_->database().WithConnection(ctx, [&](db::Conn& c) -> base::Status {
    auto q = c.Query(std::string(kPagesWithin) + Filters());
    if (!q) return base::Fail(q.error());
    size_t next = 0;
    // Whether a chunk is left to walk, taking more of the best when the kept ones ran out. The
    // longer list starts with the shorter one, since the order is total.
    auto more = [&] {
      while (next == ordered.size() && taken < scores.size()) {
        taken = std::min(scores.size(), taken * 8);
        ordered = BestChunks(cached, scores, taken);
      }
      return next < ordered.size();
    };
    while (static_cast<int>(ids.size()) < kSearchCandidates && more()) {
      // Pages of this batch, in order, each once.
      std::vector<int64_t> pages;
      while (pages.size() < batch && more()) {
        int64_t page = ordered[next++].page;
        if (seen.insert(page).second) pages.push_back(page);
      }
      auto within = Within(*this, *q, pages, range, folder);
      if (!within) return base::Fail(within.error());
      for (int64_t page : pages) {
        if (static_cast<int>(ids.size()) == kSearchCandidates) break;
        if (within->contains(page)) ids.push_back(page);
      }
      batch *= 2;
    }
    return {};
  });
  if (!in_scope) return base::Fail(in_scope.error());
  return ids;
}

base::Result<std::vector<std::string>> Local::Named(db::Conn& c, const std::string& name_query,
                                                    std::pair<int64_t, int64_t> range,
                                                    const std::string& folder) {
  std::vector<std::string> ids;
  if (name_query.empty()) return ids;
  auto q = c.Query(
      "SELECT f.id FROM files_fts JOIN files f ON f.rowid = files_fts.rowid "
      "LEFT JOIN documents d ON d.file_id = f.id "
      "WHERE files_fts MATCH ? AND f.error = '' AND " +
      Filters() + " ORDER BY bm25(files_fts) LIMIT " + std::to_string(kSearchCandidates));
  if (!q) return base::Fail(q.error());
  q->Bind(name_query, range.first, range.second, folder);
  BindScope(*q, 5);
  auto s = q->Each([&](db::Statement& row) { ids.push_back(row.Text(0)); });
  if (!s) return base::Fail(s.error());
  return ids;
}

base::Result<std::vector<NotRead>> Local::FilesNotRead(db::Conn& c, const std::string& name_query,
                                                       const std::string& folder) {
  std::vector<NotRead> out;
  if (name_query.empty()) return out;
  auto q = c.Query(
      "SELECT f.name, f.folder, f.error FROM files_fts JOIN files f ON f.rowid = files_fts.rowid "
      "WHERE files_fts MATCH ? AND f.error != '' AND instr(lower(f.folder), lower(?)) > 0 AND " +
      std::string(kScope) + " ORDER BY bm25(files_fts) LIMIT " + std::to_string(kMaxNotRead));
  if (!q) return base::Fail(q.error());
  q->Bind(name_query, folder);
  BindScope(*q, 3);
  auto s = q->Each([&](db::Statement& row) {
    out.push_back({row.Text(0), row.Text(1), row.Text(2)});
  });
  if (!s) return base::Fail(s.error());
  return out;
}

base::Result<Local::Ranking> Local::Rank(const base::Context& ctx,
                                         const SearchArguments& arguments) {
  auto range = PeriodRange(arguments.period);
  std::string folder(runes::TrimSpace(arguments.folder));
  std::string name_query = NameQuery(arguments.query);
  db::Database& db = index_->database();
  Ranking r;

  auto lexical =
      db.WithConnection(ctx, [&](db::Conn& c) { return Lexical(c, arguments, range, folder); });
  if (!lexical) return base::Fail(lexical.error());
  r.lexical = std::move(*lexical);
  auto semantic = Semantic(ctx, arguments, range, folder);
  if (!semantic) return base::Fail(semantic.error());
  r.semantic = std::move(*semantic);

  std::unordered_map<int64_t, double> scores;
  for (const auto* list : {&r.lexical, &r.semantic}) {
    for (size_t p = 0; p < list->size(); ++p) scores[(*list)[p]] += 1.0 / (kRrfK + p + 1);
  }
  auto named = db.WithConnection(ctx, [&](db::Conn& c) -> base::Status {
    auto files = Named(c, name_query, range, folder);
    if (!files) return base::Fail(files.error());
    r.named = std::move(*files);
    auto pages = c.Query("SELECT id FROM pages WHERE file_id = ? ORDER BY number");
    if (!pages) return base::Fail(pages.error());
    for (size_t p = 0; p < r.named.size(); ++p) {
      pages->Reset();
      pages->Bind(r.named[p]);
      std::optional<int64_t> best;
      double best_score = 0;
      auto s = pages->Each([&](db::Statement& row) {
        int64_t id = row.Int64(0);
        auto it = scores.find(id);
        double score = it == scores.end() ? 0 : it->second;
        if (!best || score > best_score) {
          best = id;
          best_score = score;
        }
      });
      if (!s) return s;
      if (best) scores[*best] += 1.0 / (kRrfK + p + 1);
    }
    return {};
  });
  if (!named) return base::Fail(named.error());

  r.fused.reserve(scores.size());
  for (const auto& [page, score] : scores) r.fused.emplace_back(score, page);
  std::sort(r.fused.begin(), r.fused.end(), [](const auto& x, const auto& y) {
    return x.first != y.first ? x.first > y.first : x.second < y.second;
  });
  return r;
}

base::Result<SearchResults> Local::Search(const base::Context& ctx,
                                          const SearchArguments& arguments) {
  auto ranked = Rank(ctx, arguments);
  if (!ranked) return base::Fail(ranked.error());
  const auto& fused = ranked->fused;
  std::string folder(runes::TrimSpace(arguments.folder));
  std::string name_query = NameQuery(arguments.query);
  db::Database& db = index_->database();
  std::vector<std::string> words = QueryWords(arguments.query);
  SearchResults results;
  auto made = db.WithConnection(ctx, [&](db::Conn& c) -> base::Status {
    auto q = c.Query(
        "SELECT f.source_id, f.id, f.name, f.folder, p.number, f.page_count, f.modified, "
        "f.content_hash, p.text, coalesce(d.type, ''), d.date FROM pages p "
        "JOIN files f ON f.id = p.file_id LEFT JOIN documents d ON d.file_id = f.id "
        "WHERE p.id = ?");
    if (!q) return base::Fail(q.error());
    std::set<std::string, std::less<>> keys;
    std::vector<ingest::WordSet> kept_words;
    std::vector<SearchHit> aside;
    for (const auto& [score, page] : fused) {
      if (static_cast<int>(results.hits.size()) == kSearchLimit) break;
      q->Reset();
      q->Bind(page);
      auto row = q->Step();
      if (!row) return base::Fail(row.error());
      if (!*row) return base::Fail(base::Error(kErrNotFound, "a found page is gone"));
      SearchHit hit;
      hit.source_id = q->Text(0);
      hit.document_id = q->Text(1);
      hit.name = q->Text(2);
      hit.folder = q->Text(3);
      hit.page_index = static_cast<int32_t>(q->Int64(4));
      hit.page_count = static_cast<int32_t>(q->Int64(5));
      hit.added = LocalDay(q->Int64(6));
      std::string content = q->Text(7);
      std::string text = q->Text(8);
      hit.type = q->Text(9);
      if (!q->IsNull(10)) hit.date = LocalDay(q->Int64(10));
      hit.excerpt = ingest::Excerpt(text, words);
      hit.passage = ingest::Passage(text, words);
      std::string key =
          (content.empty() ? hit.document_id : content) + "/" + std::to_string(hit.page_index);
      if (!keys.insert(key).second) continue;
      ingest::WordSet page_words = ingest::PageWords(text);
      int alike = 0;
      for (const ingest::WordSet& w : kept_words) {
        if (ingest::WordShare(w, page_words) >= kSeriesShare) ++alike;
      }
      if (alike < kSeriesHits) {
        results.hits.push_back(std::move(hit));
        kept_words.push_back(std::move(page_words));
      } else {
        aside.push_back(std::move(hit));
      }
    }
    q->Reset();
    for (SearchHit& hit : aside) {
      if (static_cast<int>(results.hits.size()) == kSearchLimit) break;
      results.hits.push_back(std::move(hit));
    }
    auto not_read = FilesNotRead(c, name_query, folder);
    if (!not_read) return base::Fail(not_read.error());
    results.not_read = std::move(*not_read);
    return {};
  });
  if (!made) return base::Fail(made.error());
  return results;
}

}  // namespace ostrel::index

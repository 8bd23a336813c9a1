// The joined retrieval over several locations.
#include "retrieval/multi.h"

#include <algorithm>
#include <optional>
#include <set>

#include "base/log.h"
#include "base/task_group.h"
#include "index/entity.h"
#include "index/errors.h"
#include "index/find.h"

namespace ostrel::retrieval {

namespace {

// Added to a hit's 1-based rank before taking the reciprocal, which keeps neighbouring ranks
// close: first place scores 1/61 (about 0.0164) and second 1/62 (about 0.0161).
constexpr int kRrfK = 60;

// An error that is the end of the call's context (directly, or as the RPC code a client made
// of it), as opposed to a failure of the location itself.
bool EndedByContext(const base::Error& e) {
  if (e.Is(base::kDeadlineExceeded) || e.Is(base::kCanceled)) return true;
  auto code = e.code();
  return code == base::Code::kDeadlineExceeded || code == base::Code::kCanceled;
}

// One location's outcome. `value` counts only while `err` is empty; after a failure it is still
// default-constructed. `timed_out` has meaning only together with `err`.
template <typename T>
struct Answered {
  T value;
  std::optional<base::Error> err;
  bool timed_out = false;
};

// The citations of evidence that some row of the scan rests on.
std::vector<agent::Citation> EvidenceOf(const std::vector<agent::Citation>& evidence,
                                        const agent::Scan& scan) {
  // The set serves only for membership tests; the result keeps the order of `evidence`, and a
  // citation listed twice there stays twice.
  std::set<agent::Citation> rows;
  for (const auto& row : scan.rows) rows.insert(row.citation);
  std::vector<agent::Citation> out;
  for (const auto& c : evidence) {
    if (rows.contains(c)) out.push_back(c);
  }
  return out;
}

// Whether the location gave no answer; such a location is listed as skipped, as timed out or
// as failed (the failure logged under `what`).
template <typename T>
bool Unanswered(const Answered<T>& ans, const Location& l, std::string_view what,
                std::vector<index::Skipped>& skipped) {
  if (!ans.err) return false;
  if (ans.timed_out) {
    skipped.push_back({l.name, std::string(index::kSkippedTimeout)});
  } else {
    // The log names only the kind of location, cloud or local, while the skipped list carries its
    // name.
    base::LogWarn(what, {{"location", KindOf(l.prefix)}, {"error", ans.err->Message()}});
    skipped.push_back({l.name, std::string(index::kSkippedFailed)});
  }
  return true;
}

// Presents several locations as one retrieval. Calls about a single document go to the one
// location that Locate picks from the id, and its answer is passed on as it is. Search,
// FindDocuments and Entity ask all locations through AskAll and merge the answers, matching answer
// i to locations_[i], so the two lists must stay in step.
class Joined : public index::Retrieval {
 public:
  Joined(std::vector<Location> locations, std::shared_ptr<llm::Reranker> reranker)
      : locations_(std::move(locations)), rerank_(std::move(reranker)) {}

  base::Result<std::string> Document(const base::Context& ctx, std::string_view id) override {
    auto r = Locate(id);
    if (!r) return base::Fail(r.error());
    return (*r)->Document(ctx, id);
  }
  base::Result<std::vector<index::Figure>> Figures(const base::Context& ctx, std::string_view id,
                                                   int32_t page) override {
    auto r = Locate(id);
    if (!r) return base::Fail(r.error());
    return (*r)->Figures(ctx, id, page);
  }
  base::Result<std::string> Index(const base::Context& ctx,
                                  const index::IndexArguments& a) override {
    auto r = Locate(a.source_id);
    if (!r) return base::Fail(r.error());
    return (*r)->Index(ctx, a);
  }
  base::Result<std::vector<agent::SourcePage>> ReadPages(
      const base::Context& ctx, std::string_view id, const std::vector<int32_t>& pages) override {
    auto r = Locate(id);
    if (!r) return base::Fail(r.error());
    return (*r)->ReadPages(ctx, id, pages);
  }
  base::Result<index::SearchResults> Search(const base::Context& ctx,
                                            const index::SearchArguments& a) override;
  base::Result<index::FoundDocuments> FindDocuments(const base::Context& ctx,
                                                    const index::FindArguments& a) override;
  base::Result<index::FoundDocuments> Entity(const base::Context& ctx,
                                             const index::EntityArguments& a) override;

 private:
  // Non-empty prefixes are tried in list order and the first match wins. What is left goes to an
  // unprefixed location only if the id is of the local kind, so a cloud id that matches no prefix
  // is not found. The pointer returned is borrowed from locations_.
  base::Result<index::Retrieval*> Locate(std::string_view id) const {
    for (const Location& l : locations_) {
      if (!l.prefix.empty() && id.starts_with(l.prefix)) return l.retrieval.get();
    }
    if (KindOf(id) == "local") {
      // Walks backwards, so with several unprefixed locations the last one gets the id.
      for (auto it = locations_.rbegin(); it != locations_.rend(); ++it) {
        if (it->prefix.empty()) return it->retrieval.get();
      }
    }
    return base::Fail(index::kErrNotFound);
  }

  // Asks every location at once and waits for all; one answer per location, in order.
  template <typename T, typename Call>
  std::vector<Answered<T>> AskAll(const base::Context& ctx, Call call) const {
    // Sized before any task starts, so each task writes to its own slot without a lock and no slot
    // moves. The group is waited for before the answers are returned, which also keeps the
    // captured references valid.
    std::vector<Answered<T>> answers(locations_.size());
    {
      base::TaskGroup group(ctx);
      for (size_t i = 0; i < locations_.size(); ++i) {
        // Always reports success to the group and keeps the error in the slot, so one failing
        // location does not spoil the answers of the others.
        group.Go([&, i](const base::Context&) -> base::Status {
          const Location& l = locations_[i];
          Answered<T>& a = answers[i];
          auto run = [&](const base::Context& c) {
            auto r = call(*l.retrieval, c);
            if (r) {
              a.value = std::move(*r);
            } else {
              a.err = r.error();
              // Only an answer cut by the limit is a time-out: a location that failed on its
              // own failed, even when its limit passed before the failure was looked at.
              auto end = c.Err();
              // Three things must hold: the location's context has ended, it ended by deadline,
              // and the error itself says so. A refused connection noticed after the deadline thus
              // counts as failed, and so does a call cancelled by the caller.
              a.timed_out = end && end->Is(base::kDeadlineExceeded) && EndedByContext(*a.err);
            }
          };
          // A zero or negative timeout means no limit of the location's own; only the caller's
          // context then bounds it.
          if (l.timeout.count() > 0) {
            auto [limited, cancel] = base::WithTimeout(ctx, l.timeout);
            run(limited);
            cancel();
          } else {
            run(ctx);
          }
          return {};
        });
      }
      (void)group.Wait();
    }
    return answers;
  }

  index::FoundDocuments Merged(std::vector<Answered<index::FoundDocuments>>& answers,
                               std::vector<agent::Citation>& evidence,
                               std::vector<agent::ScanRow>& rows) const;
  // Asks every location with `call` and merges what they found; `scan` then makes the joined
  // scan (from the merged matches, or from the locations' rows), and the evidence kept is what
  // its rows rest on.
  template <typename Call, typename Scan>
  base::Result<index::FoundDocuments> FoundEverywhere(const base::Context& ctx, Call call,
                                                      Scan scan) const {
    auto answers = AskAll<index::FoundDocuments>(ctx, call);
    // Once the caller's context has ended, the partial answers are dropped; otherwise locations
    // cut off by it would be listed as skipped in a result that looks complete.
    if (auto end = ctx.Err()) return base::Fail(*end);
    std::vector<agent::Citation> evidence;
    std::vector<agent::ScanRow> rows;
    index::FoundDocuments out = Merged(answers, evidence, rows);
    scan(out, std::move(rows));
    // Filtered after `scan` has run, because that step settles which rows remain.
    out.evidence = EvidenceOf(evidence, out.scan);
    return out;
  }
  std::vector<index::SearchHit> Reranked(const base::Context& ctx, std::string_view query,
                                         std::vector<index::SearchHit> hits) const;

  std::vector<Location> locations_;
  // May be null; hits then keep their fused order.
  std::shared_ptr<llm::Reranker> rerank_;
};

// Reorders the first kRerankCount hits by the reranker's scores and leaves the rest behind them in
// their old order, so `hits` must arrive best first. Reranking is optional: on an error, a
// time-out or an unusable answer the hits come back as they were.
std::vector<index::SearchHit> Joined::Reranked(const base::Context& ctx, std::string_view query,
                                               std::vector<index::SearchHit> hits) const {
  if (!rerank_ || hits.size() < 2) return hits;
  size_t n = std::min(hits.size(), kRerankCount);
  std::vector<std::string> documents;
  documents.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    // The reranker reads the name and then the passage, or the excerpt when there is no passage.
    documents.push_back(hits[i].name + "\n" +
                        (hits[i].passage.empty() ? hits[i].excerpt : hits[i].passage));
  }
  auto [limited, cancel] = base::WithTimeout(ctx, kRerankTimeout);
  auto scores = rerank_->Rerank(limited, query, documents);
  cancel();
  // Scores are matched to hits by position, so a list of another length cannot be used. In that
  // case there is no error to log and its text is empty.
  if (!scores || scores->size() != n) {
    base::LogWarn("search kept its fused order",
                  {{"error", scores ? std::string() : scores.error().Message()}});
    return hits;
  }
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = i;
  // Sorts positions instead of hits, so that the scores can still be looked up by original
  // position. Equal scores keep their fused order: scores {0.2, 0.9, 0.9} give the order 1, 2, 0.
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t x, size_t y) { return (*scores)[x] > (*scores)[y]; });
  std::vector<index::SearchHit> out;
  out.reserve(hits.size());
  for (size_t i : order) out.push_back(std::move(hits[i]));
  for (size_t i = n; i < hits.size(); ++i) out.push_back(std::move(hits[i]));
  return out;
}

base::Result<index::SearchResults> Joined::Search(const base::Context& ctx,
                                                  const index::SearchArguments& a) {
  auto answers = AskAll<index::SearchResults>(
      ctx, [&](index::Retrieval& r, const base::Context& c) { return r.Search(c, a); });
  if (auto end = ctx.Err()) return base::Fail(*end);
  index::SearchResults out;
  std::vector<std::vector<index::SearchHit>> lists;
  std::optional<base::Error> first_failure;
  bool answered = false;
  for (size_t i = 0; i < answers.size(); ++i) {
    const Location& l = locations_[i];
    auto& ans = answers[i];
    if (Unanswered(ans, l, "location not searched", out.skipped)) {
      // Time-outs are not remembered as failures; they show only in the skipped list.
      if (!ans.timed_out && !first_failure) first_failure = ans.err;
    } else {
      answered = true;
      std::vector<index::SearchHit> hits = std::move(ans.value.hits);
      // With a single location the hits keep whatever location they came with, since there is
      // nothing to tell apart.
      if (locations_.size() > 1) {
        for (auto& h : hits) h.location = l.name;
      }
      lists.push_back(std::move(hits));
      for (auto& n : ans.value.not_read) out.not_read.push_back(std::move(n));
      for (auto& s : ans.value.skipped) out.skipped.push_back(std::move(s));
    }
  }
  // An error needs both no answer at all and at least one real failure. One time-out and one
  // failure return that failure; two time-outs return an empty result with two skipped entries.
  if (!answered && first_failure) return base::Fail(*first_failure);
  std::vector<std::pair<double, index::SearchHit>> scored;
  for (auto& list : lists) {
    for (size_t p = 0; p < list.size(); ++p) {
      // Only the place in the location's own list counts, so scores from different locations are
      // never compared. `p` starts at 0, hence the + 1.
      scored.emplace_back(1.0 / (kRrfK + p + 1), std::move(list[p]));
    }
  }
  // Stable, so equal ranks follow the order of the locations: lists [A, B] and [C] score 1/61,
  // 1/62 and 1/61 and fuse to A, C, B.
  std::stable_sort(scored.begin(), scored.end(),
                   [](const auto& x, const auto& y) { return x.first > y.first; });
  std::vector<index::SearchHit> fused;
  fused.reserve(scored.size());
  for (auto& [score, hit] : scored) fused.push_back(std::move(hit));
  out.hits = Reranked(ctx, a.query, std::move(fused));
  // Cut only after reranking, so the limit applies to the final order.
  if (out.hits.size() > static_cast<size_t>(index::kSearchLimit)) {
    out.hits.resize(index::kSearchLimit);
  }
  if (out.not_read.size() > static_cast<size_t>(index::kMaxNotRead)) {
    out.not_read.resize(index::kMaxNotRead);
  }
  return out;
}

// The found documents of the answered locations merged, the others skipped; the scan is left
// to the caller.
index::FoundDocuments Joined::Merged(std::vector<Answered<index::FoundDocuments>>& answers,
                                     std::vector<agent::Citation>& evidence,
                                     std::vector<agent::ScanRow>& rows) const {
  index::FoundDocuments out;
  for (size_t i = 0; i < answers.size(); ++i) {
    const Location& l = locations_[i];
    auto& ans = answers[i];
    if (!Unanswered(ans, l, "location not scanned", out.skipped)) {
      for (auto& m : ans.value.matches) out.matches.push_back(std::move(m));
      // Rows and evidence are gathered apart from `out`, because the caller's scan step decides
      // which of them are used.
      for (auto& r : ans.value.scan.rows) rows.push_back(std::move(r));
      for (auto& c : ans.value.evidence) evidence.push_back(std::move(c));
      for (auto& s : ans.value.skipped) out.skipped.push_back(std::move(s));
      // Counts add up over the locations, and one truncated answer marks the whole result as
      // truncated.
      out.undated += ans.value.undated;
      out.truncated = out.truncated || ans.value.truncated;
    }
  }
  return out;
}

base::Result<index::FoundDocuments> Joined::FindDocuments(const base::Context& ctx,
                                                          const index::FindArguments& a) {
  return FoundEverywhere(
      ctx, [&](index::Retrieval& r, const base::Context& c) { return r.FindDocuments(c, a); },
      [&](index::FoundDocuments& out, std::vector<agent::ScanRow>) {
        // Dates are compared as text, latest first, so "2024-05-01" comes before "2023-12-31". A
        // match without a date gives an empty string and sorts last; equal dates keep the order of
        // the locations.
        auto date = [](const index::Match& m) {
          auto it = m.row.values.find("date");
          return it == m.row.values.end() ? std::string() : it->second;
        };
        std::stable_sort(out.matches.begin(), out.matches.end(),
                         [&](const auto& x, const auto& y) { return date(x) > date(y); });
        // Built after the sort, so the scan is made from the matches in their joined order; the
        // locations' own rows are not used here.
        out.scan = index::FindScan(a, out.matches);
      });
}

base::Result<index::FoundDocuments> Joined::Entity(const base::Context& ctx,
                                                   const index::EntityArguments& a) {
  return FoundEverywhere(
      ctx, [&](index::Retrieval& r, const base::Context& c) { return r.Entity(c, a); },
      [&](index::FoundDocuments& out, std::vector<agent::ScanRow> rows) {
        // An entity result is carried by its scan rows alone, so the merged matches are dropped.
        out.matches.clear();
        // Rows stand in location order, so when there are too many, those of the later locations
        // are cut first.
        if (rows.size() > index::kMaxEntityRows) rows.resize(index::kMaxEntityRows);
        out.scan = index::EntityScan(a, std::move(rows));
      });
}

}  // namespace

// Everything without the cloud prefix is local, including the empty prefix of an unprefixed
// location.
std::string_view KindOf(std::string_view id) {
  return id.starts_with(index::kCloudPrefix) ? "cloud" : "local";
}

// The order of `locations` has effects: it breaks ties between equal ranks, decides which rows
// survive the entity limit and settles which unprefixed location gets local ids.
std::unique_ptr<index::Retrieval> Multi(std::vector<Location> locations,
                                        std::shared_ptr<llm::Reranker> reranker) {
  return std::make_unique<Joined>(std::move(locations), std::move(reranker));
}

}  // namespace ostrel::retrieval

// Document cards of the index: the missing ones made after each scan by 16 workers, identical
// content described once and copied, and the reason cards are missing kept for the app.
#include <atomic>
#include <set>

#include "base/log.h"
#include "base/task_group.h"
#include "index/index.h"
#include "index/schema.h"
#include "ingest/card_fill.h"
#include "ingest/card_request.h"
#include "ingest/keys.h"
#include "ingest/markers.h"
#include "json/json.h"

namespace ostrel::index {

namespace {

constexpr size_t kCardWorkers = 16;

struct MissingCard {
  std::string id;
  std::string path;
  std::string source_path;
  std::string content_hash;
};

}  // namespace

// Sorts an error into the reason kept for the app. The message is searched first, so a capacity or
// credit error is "credits" whatever its code; what matches nothing counts as "connection".
CardFailure CardFailureOf(const base::Error& error) {
  std::string text = error.Message();
  if (text.find("insufficient_credits") != std::string::npos ||
      text.find("index_capacity") != std::string::npos) {
    return "credits";
  }
  if (error.Is(ingest::kErrNoCard) || error.Is(llm::kErrInvalidCompletion) ||
      error.code() == base::Code::kInvalidArgument) {
    return "failed";
  }
  return "connection";
}

// Copies the card of another file with the same content and the current pipeline; false when there
// is none. OR REPLACE lets it take the place of a card that an older pipeline left for this file.
base::Result<bool> Index::CopyCard(const base::Context& ctx, const std::string& file_id,
                                   const std::string& content_hash) {
  // Files without a hash would otherwise all match each other and share one card.
  if (content_hash.empty()) return false;
  auto n = db_->WithConnection(ctx, [&](db::Conn& c) {
    return c.Run(
        "INSERT OR REPLACE INTO documents (file_id, card, type, date, pipeline) "
        "SELECT ?1, d.card, d.type, d.date, d.pipeline FROM documents d JOIN files f ON "
        "f.id = d.file_id WHERE f.content_hash = ?2 AND d.pipeline = ?3 AND f.id != ?1 LIMIT 1",
        file_id, content_hash, kCardPipeline);
  });
  if (!n) return base::Fail(n.error());
  return *n > 0;
}

// One request to the model. ReadCard passes this as a callback, with the same pages from which
// CardFromReply builds the card.
base::Result<ingest::Card> Index::FillCard(const base::Context& ctx, std::string_view input,
                                           std::span<const ingest::CardPage> pages) {
  ingest::CardAsk ask = ingest::CardRequest(input);
  auto reply = describer_->Complete(ctx, ask.messages, ask.tools, {});
  if (!reply) return base::Fail(reply.error());
  return ingest::CardFromReply(*reply, pages);
}

// The pages are copied out first and the connection is given back before the model is asked, so
// that other queries do not wait for the reply.
base::Result<ingest::Card> Index::ReadCard(const base::Context& ctx, const std::string& file_id,
                                           const std::string& source_path) {
  std::vector<ingest::CardPage> pages;
  auto s = db_->WithConnection(ctx, [&](db::Conn& c) -> base::Status {
    auto q = c.Query("SELECT number, text FROM pages WHERE file_id = ? ORDER BY number", file_id);
    if (!q) return base::Fail(q.error());
    return q->Each([&](db::Statement& r) { pages.push_back({r.Int64(0), r.Text(1)}); });
  });
  if (!s) return base::Fail(s.error());
  return ingest::ReadCard(
      ctx, source_path, pages,
      [&](const base::Context& c, std::string_view input) { return FillCard(c, input, pages); });
}

// An empty optional means that the file has no card; a stored card that does not parse is an
// error.
base::Result<std::optional<ingest::Card>> Index::FileCard(const base::Context& ctx,
                                                          std::string_view file_id) {
  auto text =
      db_->WithConnection(ctx, [&](db::Conn& c) -> base::Result<std::optional<std::string>> {
        auto q = c.Query("SELECT card FROM documents WHERE file_id = ?", file_id);
        if (!q) return base::Fail(q.error());
        auto row = q->Step();
        if (!row) return base::Fail(row.error());
        if (!*row) return std::optional<std::string>();
        std::string card = q->Text(0);
        q->Reset();
        return std::optional<std::string>(std::move(card));
      });
  if (!text) return base::Fail(text.error());
  if (!*text) return std::optional<ingest::Card>();
  ingest::Card card;
  if (auto s = json::Decode(**text, &card); !s) return base::Fail(s.error());
  return std::optional<ingest::Card>(std::move(card));
}

// Tries the sources that need no model first: a card in this database, a stored one, then one made
// from the file itself. An empty optional means that the card was copied and is already in the
// table, so the caller has nothing to save.
base::Result<std::optional<ingest::Card>> Index::Describe(const base::Context& ctx,
                                                          const MissingCardRef& file) {
  auto copied = CopyCard(ctx, file.id, file.content_hash);
  if (!copied) return base::Fail(copied.error());
  if (*copied) return std::optional<ingest::Card>();
  if (auto stored = StoredCard(ctx, file.content_hash)) return stored;
  std::optional<ingest::Card> card = InvoiceCardOf(file.path);
  if (!card) {
    base::Context marked =
        ingest::WithIndexing(ctx, ingest::FileID(store_organization_, file.content_hash));
    auto read = ReadCard(marked, file.id, file.source_path);
    if (!read) return base::Fail(read.error());
    card = std::move(*read);
  }
  // Reached only by a card made here; one that came from StoredCard has returned above and is not
  // shared again.
  ShareCard(ctx, file.content_hash, *card);
  return card;
}

// Lists the files without a current card, describes each distinct content once in parallel, saves
// the cards in batches, and then copies them to the duplicates. Failures of single files are
// logged and summed up in `cards_failure_`; the returned error is for a failed listing or a
// cancelled context.
base::Status Index::DescribeMissing(const base::Context& ctx,
                                    const std::function<void(int, int)>& progress) {
  if (!describer_) return {};
  ScanProgress::WaitFor(ProgressOf(ctx), describing_);
  // The mutex is already held when WaitFor returns; adopt_lock takes it over, so that it is
  // released on every return below.
  std::lock_guard lock(describing_, std::adopt_lock);
  std::vector<MissingCardRef> files;
  auto listed = db_->WithConnection(ctx, [&](db::Conn& c) -> base::Status {
    // Files that failed, have pages without text or have no pages at all are left out. A card from
    // another pipeline counts as missing, so a change of kCardPipeline has every card made again.
    auto q = c.Query(
        "SELECT f.id, f.path, f.folder, f.name, f.content_hash FROM files f "
        "WHERE f.source_id != ?1 AND f.error = '' AND f.pages_without_text = 0 "
        "AND EXISTS (SELECT 1 FROM pages p WHERE p.file_id = f.id) "
        "AND NOT EXISTS (SELECT 1 FROM documents d WHERE d.file_id = f.id AND d.pipeline = ?2)",
        kAttachmentsSource, kCardPipeline);
    if (!q) return base::Fail(q.error());
    return q->Each([&](db::Statement& r) {
      files.push_back({r.Text(0), r.Text(1), r.Text(2) + "/" + r.Text(3), r.Text(4)});
    });
  });
  if (!listed) return listed;
  if (files.empty()) {
    // Nothing is missing, so the reason of an earlier run is cleared.
    cards_failure_.store(std::make_shared<const CardFailure>());
    return {};
  }
  std::vector<const MissingCardRef*> queued, copies;
  std::set<std::string> seen;
  // Hashes A, A, B and two empty ones give four queued files and one copy: an empty hash says
  // nothing about equality, so each such file is described itself. Both lists point into `files`,
  // which must not change from here on.
  for (const MissingCardRef& f : files) {
    if (!f.content_hash.empty() && !seen.insert(f.content_hash).second) {
      copies.push_back(&f);
    } else {
      queued.push_back(&f);
    }
  }
  const int total = static_cast<int>(files.size());
  if (progress) progress(0, total);
  std::mutex failures_mu;  // guards failures
  std::set<CardFailure> failures;
  // Called from several workers at once, hence the lock. Errors that follow a cancelled context
  // are not recorded, since they say nothing about credits or the connection.
  auto failed = [&](std::string_view what, const base::Error& error) {
    if (ctx.Done()) return;
    base::LogWarn(what, {{"error", error.Message()}});
    std::lock_guard l(failures_mu);
    failures.insert(CardFailureOf(error));
  };
  // Cards wait here for one worker to save them together with the others that finished
  // meanwhile: the run commits a few times, not once a file on the one connection.
  std::mutex saving_mu;  // guards unsaved and saving
  std::vector<std::pair<std::string, ingest::Card>> unsaved;
  bool saving = false;
  // One worker saves at a time, and the others return at once and leave their cards in `unsaved`.
  // If B and C finish while A is saving, the next call after A writes both together. The swap is
  // done under the lock but SaveCards is not, so workers can go on adding cards meanwhile.
  auto save = [&](const base::Context& c) {
    std::vector<std::pair<std::string, ingest::Card>> cards;
    {
      std::lock_guard l(saving_mu);
      if (saving || unsaved.empty()) return;
      saving = true;
      cards.swap(unsaved);
    }
    if (auto s = SaveCards(c, cards); !s) failed("document cards not saved", s.error());
    std::lock_guard l(saving_mu);
    saving = false;
  };
  std::atomic<int> described{0};
  {
    base::TaskGroup group(ctx, kCardWorkers);
    for (const MissingCardRef* f : queued) {
      group.Go([&, f](const base::Context& c) -> base::Status {
        auto card = Describe(c, *f);
        if (!card) {
          failed("document card not made", card.error());
        } else if (*card) {
          std::lock_guard l(saving_mu);
          unsaved.emplace_back(f->id, std::move(**card));
        }
        // Called even when this file gave no card, since others may have left theirs waiting.
        save(c);
        int done = ++described;
        if (progress) progress(done, total);
        // A file's failure has gone to `failed`, so the task itself reports success.
        return {};
      });
    }
    (void)group.Wait();
  }
  // Picks up cards left by workers that finished during another's save. It must come before the
  // copies, which read the saved rows.
  save(ctx);
  for (const MissingCardRef* f : copies) {
    auto copied = CopyCard(ctx, f->id, f->content_hash);
    // When the original got no card, CopyCard returns false and not an error. The file then stays
    // without a card and is listed again by the next run.
    if (!copied && !ctx.Done()) {
      base::LogWarn("document card not copied", {{"error", copied.error().Message()}});
      failures.insert("failed");
    }
  }
  // A cancelled run returns before the store below, so the reason from the previous run stays.
  if (auto s = ctx.Check(); !s) return s;
  CardFailure failure;
  // One reason is kept, the first in this order: a run with both "failed" and "credits" reports
  // "credits". Without failures the empty value is stored, which clears the old reason.
  for (const char* f : {"credits", "connection", "failed"}) {
    if (failures.contains(f)) {
      failure = f;
      break;
    }
  }
  cards_failure_.store(std::make_shared<const CardFailure>(failure));
  return {};
}

}  // namespace ostrel::index

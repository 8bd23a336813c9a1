#include "sync/syncer.h"

#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <unordered_set>
#include <utility>

namespace ostrel::sync {
namespace {

// One record on its way; a deletion has no write.
struct Outgoing {
  Record record;
  std::optional<v2::RecordWrite> write;
};

using Results = google::protobuf::RepeatedPtrField<v2::RecordResult>;
using Call = std::function<base::Result<Results>(std::span<const Outgoing>)>;

// Codes with which the cloud refuses what was sent rather than failing to take it.
bool Refused(const base::Error& e) {
  auto code = e.code();
  return code == base::Code::kInvalidArgument || code == base::Code::kNotFound ||
         code == base::Code::kPermissionDenied || code == base::Code::kFailedPrecondition;
}

// The conflict clock as seconds and nanoseconds: the content's update time for conversations
// and settings (a missing one is the epoch); before every clock for anything else. Compared as
// numbers, since the cloud's times may lie outside what a time point holds.
std::pair<int64_t, int32_t> ContentUpdatedAt(const Record& r) {
  const google::protobuf::Timestamp* t = nullptr;
  if (auto* c = dynamic_cast<const v2::ConversationContent*>(r.content.get())) {
    t = &c->updated_at();
  } else if (auto* s = dynamic_cast<const v2::SettingContent*>(r.content.get())) {
    t = &s->updated_at();
  }
  if (!t) return {std::numeric_limits<int64_t>::min(), 0};
  return {t->seconds(), t->nanos()};
}

// The conflict rule: whether a dirty local copy wins over a newer pulled record.
bool KeepLocal(const Record& local, const Record& remote) {
  if (remote.deleted) return false;
  if (local.deleted) return true;
  if (remote.type != v2::RECORD_TYPE_CONVERSATION && remote.type != v2::RECORD_TYPE_SETTING) {
    return false;
  }
  return ContentUpdatedAt(local) > ContentUpdatedAt(remote);
}

class SyncRun {
 public:
  SyncRun(const Syncer& syncer, const base::Context& ctx, Counts& counts)
      : s_(syncer), ctx_(ctx), n_(counts) {}

  base::Status Run() {
    for (int round = 0; round < kMaxRounds; ++round) {
      auto conflicts = Push();
      if (!conflicts) return base::Fail(conflicts.error());
      auto rebased = Pull();
      if (!rebased) return base::Fail(rebased.error());
      if (*conflicts == 0 && *rebased == 0) break;
    }
    return {};
  }

 private:
  base::Result<int> Push() {
    std::unordered_set<std::string> seen;
    int conflicts = 0;
    for (;;) {
      auto records = s_.local.Pending(ctx_, static_cast<int>(seen.size()) + kPendingLimit);
      if (!records) return base::Fail(records.error().Wrap("read the pending changes"));
      std::vector<Record> batch;
      for (auto& r : *records) {
        if (batch.size() == kMaxBatchRecords) break;
        if (seen.insert(r.id).second) batch.push_back(std::move(r));
      }
      if (batch.empty()) return conflicts;
      auto c = PushBatch(std::move(batch));
      if (!c) return base::Fail(c.error());
      conflicts += *c;
    }
  }

  base::Result<int> PushBatch(std::vector<Record> batch) {
    std::vector<Outgoing> writes, deletions;
    for (auto& r : batch) {
      if (r.deleted && r.version == 0) {  // never reached the cloud
        if (auto p = s_.local.Pushed(ctx_, r, 0); !p) {
          return base::Fail(p.error().Wrap("mark record " + r.id + " pushed"));
        }
      } else if (r.deleted) {
        deletions.push_back({std::move(r), std::nullopt});
      } else if (auto w = Encode(r); !w) {
        ++n_.held;  // stays pending
      } else {
        writes.push_back({std::move(r), std::move(*w)});
      }
    }
    int conflicts = 0;
    Call put = [this](std::span<const Outgoing> chunk) -> base::Result<Results> {
      v2::PutRecordsRequest req;
      req.set_organization_id(s_.organization_id);
      for (const auto& o : chunk) *req.add_records() = *o.write;
      auto resp = s_.cloud.PutRecords(ctx_, req);
      if (!resp) return base::Fail(resp.error());
      return std::move(*resp->mutable_results());
    };
    size_t start = 0, bytes = 0;
    for (size_t i = 0; i <= writes.size(); ++i) {
      const size_t size = i < writes.size() ? writes[i].write->data().size() : 0;
      const bool close =
          i == writes.size() ||
          (i > start && (i - start == kMaxBatchRecords || bytes + size > kMaxBatchData));
      if (close && i > start) {
        auto c = Send(std::span(writes).subspan(start, i - start), put);
        if (!c) return c;
        conflicts += *c;
        start = i;
        bytes = 0;
      }
      bytes += size;
    }
    Call del = [this](std::span<const Outgoing> chunk) -> base::Result<Results> {
      v2::DeleteRecordsRequest req;
      req.set_organization_id(s_.organization_id);
      for (const auto& o : chunk) {
        auto* d = req.add_records();
        d->set_id(o.record.id);
        d->set_expected_version(o.record.version);
      }
      auto resp = s_.cloud.DeleteRecords(ctx_, req);
      if (!resp) return base::Fail(resp.error());
      return std::move(*resp->mutable_results());
    };
    for (size_t i = 0; i < deletions.size(); i += kMaxBatchRecords) {
      auto c = Send(
          std::span(deletions).subspan(i, std::min(kMaxBatchRecords, deletions.size() - i)), del);
      if (!c) return c;
      conflicts += *c;
    }
    return conflicts;
  }

  base::Result<int> Send(std::span<const Outgoing> chunk, const Call& call) {
    auto results = call(chunk);
    if (!results) {
      const base::Error& e = results.error();
      if (Refused(e) && chunk.size() > 1) {
        int conflicts = 0;
        for (size_t i = 0; i < chunk.size(); ++i) {
          auto c = Send(chunk.subspan(i, 1), call);
          if (!c) return c;
          conflicts += *c;
        }
        return conflicts;
      }
      if (chunk.size() == 1 && chunk[0].record.deleted && e.code() == base::Code::kNotFound) {
        // The cloud no longer has it: the deletion is done.
        const Record& r = chunk[0].record;
        if (auto p = s_.local.Pushed(ctx_, r, r.version); !p) {
          return base::Fail(p.error().Wrap("mark record " + r.id + " pushed"));
        }
        ++n_.pushed;
        return 0;
      }
      if (Refused(e)) {
        ++n_.held;  // stays pending for the next sync
        return 0;
      }
      return base::Fail(e);
    }
    if (static_cast<size_t>(results->size()) != chunk.size()) {
      return base::Fail("sync: " + std::to_string(results->size()) + " results for " +
                        std::to_string(chunk.size()) + " records");
    }
    int conflicts = 0;
    for (size_t i = 0; i < chunk.size(); ++i) {
      const auto& result = (*results)[static_cast<int>(i)];
      if (result.conflict()) {
        ++conflicts;  // the pull brings the cloud's version for the merge
        continue;
      }
      if (auto p = s_.local.Pushed(ctx_, chunk[i].record, result.version()); !p) {
        return base::Fail(p.error().Wrap("mark record " + result.id() + " pushed"));
      }
      ++n_.pushed;
    }
    return conflicts;
  }

  base::Result<int> Pull() {
    auto cursor = s_.local.Cursor(ctx_);
    if (!cursor) return base::Fail(cursor.error().Wrap("read the cursor"));
    int rebased = 0;
    for (;;) {
      v2::ListChangesRequest req;
      req.set_organization_id(s_.organization_id);
      req.set_cursor(*cursor);
      req.set_limit(kPullLimit);
      auto page = s_.cloud.ListChanges(ctx_, req);
      if (!page) return base::Fail(page.error());
      for (const auto& m : page->records()) {
        auto r = PullRecord(m);
        if (!r) return r;
        rebased += *r;
      }
      if (auto s = s_.local.SaveCursor(ctx_, page->next_cursor()); !s) {
        return base::Fail(s.error().Wrap("save the cursor"));
      }
      if (!page->has_more()) return rebased;
      if (page->next_cursor() == *cursor) {
        return base::Fail("sync: more changes without a new cursor");
      }
      *cursor = page->next_cursor();
    }
  }

  base::Result<int> PullRecord(const v2::Record& m) {
    auto remote = Decode(m);
    if (!remote) {
      ++n_.unreadable;
      if (auto s = s_.local.Unreadable(ctx_, m, remote.error()); !s) {
        return base::Fail(s.error().Wrap("keep unreadable record " + m.id()));
      }
      return 0;
    }
    return Merge(*remote);
  }

  // A local write may land between the read of the local copy and the write of the pulled
  // record; the write then does nothing and the record is merged again with what is there now,
  // so that the change made here meets the conflict rule instead of being overwritten.
  base::Result<int> Merge(const Record& remote) {
    bool conflict = false;
    for (int merges = 1;; ++merges) {
      auto local = s_.local.Get(ctx_, remote.id);
      if (!local) return base::Fail(local.error().Wrap("read record " + remote.id));
      if (*local && (*local)->version >= remote.version) return 0;  // has it already
      if (*local && (*local)->dirty) {
        if (!conflict) ++n_.conflicts;
        conflict = true;
        if (KeepLocal(**local, remote)) {
          if (auto s = s_.local.Rebase(ctx_, remote.id, remote.version); !s) {
            return base::Fail(s.error().Wrap("rebase record " + remote.id));
          }
          return 1;
        }
      }
      auto applied = s_.local.ApplyIfUnchanged(ctx_, remote, *local);
      if (!applied) return base::Fail(applied.error().Wrap("apply record " + remote.id));
      if (*applied) {
        ++n_.pulled;
        return 0;
      }
      // The page's cursor is not saved: the next sync pulls the record again.
      if (merges == kMaxMerges) {
        return base::Fail("sync: record " + remote.id + " changed here at every merge");
      }
    }
  }

  const Syncer& s_;
  const base::Context& ctx_;
  Counts& n_;
};

}  // namespace

base::Result<bool> Local::ApplyIfUnchanged(const base::Context& ctx, const Record& record,
                                           const std::optional<Record>&) {
  if (auto s = Apply(ctx, record); !s) return base::Fail(s.error());
  return true;
}

base::Status Syncer::Sync(const base::Context& ctx, Counts& counts) {
  counts = {};
  return SyncRun(*this, ctx, counts).Run();
}

}  // namespace ostrel::sync
